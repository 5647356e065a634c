// The Windows Firewall part of nphost's service section: with the firewall feature on in the
// run's registry ("ActiveFeatures" 0x20 under the product key's "Configuration"), MpsSvc is
// installed without a process before Pellhaven starts and started a little after it; Pellhaven
// registers "Tellmark" with the categories "EnabledWFwCategories" leaves it, which the section
// lists; then 0x20 is cleared and the registration is shown gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/registry.h"
#include "base/service_table.h"

namespace nphost {

class FirewallSection {
 public:
  // Copies the firewall settings of the run's registry into the live file the service reads
  // (`live`) and, with the feature on, installs MpsSvc, stopped, in `table`. The product list is
  // `list`.
  FirewallSection(const platform::services::ServiceTable& table, platform::Registry& live,
                  std::filesystem::path list);

  // What the service's process needs in its environment.
  std::map<std::string, std::string> environment() const;

  // Once Pellhaven runs: starts MpsSvc, waits for the registration and lists it, clears the
  // feature and waits for the registration to go. True when the feature is off (nothing to show)
  // or every step went as it should.
  bool run(int64_t service_pid);

 private:
  const platform::services::ServiceTable& table_;
  platform::Registry& live_;
  std::filesystem::path list_;
  std::optional<uint32_t> features_;
};

}  // namespace nphost
