// nphost: a translation lookup, through Corbel's exports.

#include "translation.h"

#include <cstdio>
#include <string>

#include "corbel/translation_rules.h"
#include "host/access_checks.h"
#include "km/status.h"
#include "sd87/net_addr_text.h"

namespace nphost {

// Fetches the export by name from the loaded image, typed as the declared signature of
// Config_TranslationRule_Lookup, so a signature mismatch shows up at compile time rather than at
// the call.
bool report_translation(const DriverImage& corbel, const TranslationQuery& query) {
  auto* lookup = corbel.routine<decltype(Config_TranslationRule_Lookup)>("Config_TranslationRule_Lookup");
  const NetAddr traffic = sd87::writer::parse_net_addr(query.traffic);
  // The pipeline hands in the packet's bare address; only that part of an endpoint is read.
  const TranslationEndpoint packet = sd87::writer::parse_translation_endpoint(query.packet);
  // Starts zeroed and is read only after a successful lookup. The not-found and failure paths
  // return before it is formatted.
  TranslationEndpoint translated{};
  const UCHAR* actions = nullptr;
  // The lookup fills this closure. It is run only on the success path, after the endpoint and rule
  // identifier are printed. The not-found and failure returns leave it unrun.
  CfgReleaseClosure closure = {};
  const NTSTATUS status = lookup(&traffic, &packet, query.direction, &translated, &actions, &closure);
  std::printf("nphost: translation of %s for %s, direction %u: ", query.packet.c_str(), query.traffic.c_str(),
              query.direction);
  // No matching rule still counts as a successful report and returns true. Any other failing
  // status prints as eight hex digits and returns false.
  if (status == STATUS_NOT_FOUND) {
    std::printf("no rule\n");
    return true;
  }
  if (!NT_SUCCESS(status)) {
    std::printf("0x%08X\n", static_cast<unsigned>(status));
    return false;
  }
  const auto text = sd87::writer::format_translation_endpoint(translated);
  // An endpoint the formatter cannot render prints a fixed placeholder. A null actions pointer
  // prints "without RuleActions" instead of a GUID.
  std::printf("%s, rule %s\n", text ? text->c_str() : "(an endpoint no text gives)",
              actions != nullptr ? guid_text(actions).c_str() : "without RuleActions");
  CfgReleaseClosure_Run(&closure);
  return true;
}

}  // namespace nphost
