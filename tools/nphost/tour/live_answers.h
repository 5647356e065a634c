// What the Rovan stand-in answers in nphost's live reports: the components' proxies made from what
// the running drivers say (docs/reports.md "Live reports in nphost" gives the shapes). The facts
// are read from Corbel when a proxy is made; the answers are made of them here, apart from the
// drivers, so that the tests shape them from facts of their own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/driver_image.h"
#include "km/types.h"
#include "rovan/rovan.h"

namespace nphost {

struct RegisteredComponent {
  ULONG number;
  ULONG64 instance;
  ULONG status;  // ComponentStatus
};

struct DriverFacts {
  // Corbel's component registry, in registration order.
  std::vector<RegisteredComponent> components;
  // The signatures of the active configuration's IDS bases, and the value "USN-IDSSIG" names
  // (empty without one).
  uint64_t ids_signatures = 0;
  std::string ids_base;
  // The value "USN" names and its configuration in sd87c's dump form; null without a policy or
  // when the blob does not dump.
  std::string policy_name;
  nlohmann::ordered_json policy;
};

// The registry, the IDS signature count and the published policy, read now.
DriverFacts read_driver_facts(const DriverImage& corbel);

// The fixture of "FW", "NIPS", "NETAUTH" or "NETPROTECTION" made from the facts; nullopt for any
// other name (it offers no reporting).
std::optional<peers::rovan::ComponentFixture> live_component(std::u16string_view component, const DriverFacts& facts);

// The number of the component whose registration makes a report's component active: the
// connection helper (6) for FW, Corbel's service component (0x11) for NETAUTH, the packet library's
// control component (0xF) for NIPS.
std::optional<ULONG> activity_component(std::u16string_view component);

}  // namespace nphost
