/*
 * Turns a subcommand's command line into a preparation by running the parse and, for a run, the
 * input checks inside refusal_of. refusal_of catches the first error thrown and words it as the
 * text for standard error. A usage error gets the subcommand's usage after its line; any other
 * error is one line. Replay and relay differ only in the options, inputs, usage, parse and check
 * functions they hand to the shared template.
 */
#include "nphost/preparation.h"

#include <exception>
#include <functional>

namespace nphost {

// Returns an empty string when check throws nothing. An exception that does not derive from
// std::exception is not caught here and leaves the function.
std::string refusal_of(std::string_view usage, const std::function<void()>& check) {
  try {
    check();
  } catch (const UsageError& error) {
    return "nphost: " + std::string(error.what()) + "\n" + std::string(usage);
  } catch (const std::exception& error) {
    return "nphost: " + std::string(error.what()) + "\n";
  }
  return "";
}

namespace {

// The lambda writes into `prepared` by reference, so fields set before a throw keep their values;
// refusal is assigned only once refusal_of has returned.
template <typename Preparation, typename Parse, typename Check>
Preparation prepare_subcommand(const std::vector<std::string>& arguments, platform::Registry& registry,
                               std::string_view usage, Parse parse, Check check) {
  Preparation prepared;
  prepared.refusal = refusal_of(usage, [&] {
    prepared.request = parse(arguments, &prepared.options);
    // Inputs are checked only when the parse asks for a run, so a help or version request never
    // reads the files named beside it.
    if (prepared.request == Request::run) check(prepared.options, registry, &prepared.host_run, &prepared.inputs);
  });
  return prepared;
}

}  // namespace

ReplayPreparation prepare_replay(const std::vector<std::string>& arguments, platform::Registry& registry) {
  return prepare_subcommand<ReplayPreparation>(arguments, registry, kReplayUsage, parse_replay_options,
                                               check_replay_inputs);
}

RelayPreparation prepare_relay(const std::vector<std::string>& arguments, platform::Registry& registry) {
  return prepare_subcommand<RelayPreparation>(arguments, registry, kRelayUsage, parse_relay_options,
                                              check_relay_inputs);
}

}  // namespace nphost
