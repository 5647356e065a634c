// The Windows Firewall part of nphost's service section (firewall_section.h).

#include "firewall_section.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "base/firewall_products.h"
#include "output/report.h"

namespace nphost {
namespace {

namespace svc = platform::services;
namespace fw = platform::firewall;

constexpr char kFirewallService[] = "MpsSvc";
constexpr char kProductName[] = "Tellmark";
constexpr char kFirewallProductKey[] = "HKLM\\Software\\Halvorn\\Tellmark\\Client\\Network Protection";
constexpr char kFirewallConfigurationKey[] = "HKLM\\Software\\Halvorn\\Tellmark\\Client\\Network Protection\\Configuration";
constexpr uint32_t kFirewallFeature = 0x20;
// The service polls the feature every 10 s on the wall clock: a change is seen within that.
constexpr auto kFeatureWait = std::chrono::seconds(15);
constexpr auto kRegistrationWait = std::chrono::seconds(5);

// The product's registrations in the list, waiting up to `limit` for `listed` to hold.
std::vector<fw::Registration> wait_for_listing(const std::filesystem::path& list, bool listed,
                                               std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<fw::Registration> found;
    for (fw::Registration& registration : fw::ProductList(list).entries()) {
      if (registration.name == kProductName) found.push_back(std::move(registration));
    }
    if (found.empty() != listed || std::chrono::steady_clock::now() >= end) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

FirewallSection::FirewallSection(const svc::ServiceTable& table, platform::Registry& live, std::filesystem::path list)
    : table_(table), live_(live), list_(std::move(list)) {
  if (const std::optional<uint32_t> categories = platform::registry().get_dword(kFirewallProductKey, "EnabledWFwCategories")) {
    live_.put_dword(kFirewallProductKey, "EnabledWFwCategories", *categories);
  }
  features_ = platform::registry().get_dword(kFirewallConfigurationKey, "ActiveFeatures");
  if (!features_) return;
  live_.put_dword(kFirewallConfigurationKey, "ActiveFeatures", *features_);
  if ((*features_ & kFirewallFeature) == 0) return;
  // A table kept from an earlier run holds it already: it starts stopped all the same.
  if (svc::install_processless(table_, kFirewallService) != 0) {
    svc::set_processless_state(table_, kFirewallService, svc::kStopped);
  }
}

std::map<std::string, std::string> FirewallSection::environment() const {
  return {{fw::kProductListVariable, std::filesystem::absolute(list_).string()}};
}

bool FirewallSection::run(int64_t service_pid) {
  if (!features_ || (*features_ & kFirewallFeature) == 0) return true;
  bool ok = report(svc::set_processless_state(table_, kFirewallService, svc::kRunning) == 0,
                   "service: MpsSvc started after Pellhaven");
  const std::vector<fw::Registration> listed = wait_for_listing(list_, true, kRegistrationWait);
  for (const fw::Registration& registration : listed) {
    ok &= report(registration.owner == service_pid,
                 std::string("service: Windows Firewall lists ") + kProductName + ", categories " +
                     fw::category_text(registration.categories) +
                     (registration.owner == service_pid ? ", owned by Pellhaven's process" : ", owned by another process"));
  }
  ok &= report(listed.size() == 1, std::string("service: ") + kProductName + " listed once");
  live_.put_dword(kFirewallConfigurationKey, "ActiveFeatures", *features_ & ~kFirewallFeature);
  // The one long pause of a tour: said before it, and seen at once when the output is a pipe.
  std::printf("nphost: service: waiting up to 10 s for Pellhaven's firewall-feature poll\n");
  std::fflush(stdout);
  ok &= report(wait_for_listing(list_, false, kFeatureWait).empty(),
               std::string("service: ActiveFeatures 0x20 cleared; ") + kProductName + " no longer listed");
  return ok;
}

}  // namespace nphost
