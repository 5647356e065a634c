#include "preparation.h"

#include <exception>
#include <functional>

namespace nphost {

namespace {

// What `check` refuses, worded for standard error; empty when it takes the command line.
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

}  // namespace

Preparation prepare(const std::vector<std::string>& arguments, platform::Registry& registry) {
  Preparation prepared;
  prepared.refusal = refusal_of(kUsage, [&] {
    prepared.request = parse_options(arguments, &prepared.options);
    if (prepared.request == Request::run) check_inputs(prepared.options, registry, &prepared.inputs);
  });
  return prepared;
}

ReplayPreparation prepare_replay(const std::vector<std::string>& arguments, platform::Registry& registry) {
  ReplayPreparation prepared;
  prepared.refusal = refusal_of(kReplayUsage, [&] {
    prepared.request = parse_replay_options(arguments, &prepared.options);
    if (prepared.request == Request::run) {
      check_replay_inputs(prepared.options, registry, &prepared.host_run, &prepared.inputs);
    }
  });
  return prepared;
}

RelayPreparation prepare_relay(const std::vector<std::string>& arguments, platform::Registry& registry) {
  RelayPreparation prepared;
  prepared.refusal = refusal_of(kRelayUsage, [&] {
    prepared.request = parse_relay_options(arguments, &prepared.options);
    if (prepared.request == Request::run) {
      check_relay_inputs(prepared.options, registry, &prepared.host_run, &prepared.inputs);
    }
  });
  return prepared;
}

}  // namespace nphost
