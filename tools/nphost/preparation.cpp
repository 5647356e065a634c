#include "preparation.h"

#include <exception>

namespace nphost {

Preparation prepare(const std::vector<std::string>& arguments, platform::Registry& registry) {
  Preparation prepared;
  try {
    prepared.request = parse_options(arguments, &prepared.options);
    if (prepared.request == Request::run) check_inputs(prepared.options, registry, &prepared.inputs);
  } catch (const UsageError& error) {
    prepared.refusal = "nphost: " + std::string(error.what()) + "\n" + std::string(kUsage);
  } catch (const std::exception& error) {
    prepared.refusal = "nphost: " + std::string(error.what()) + "\n";
  }
  return prepared;
}

}  // namespace nphost
