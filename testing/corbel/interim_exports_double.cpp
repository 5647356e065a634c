// The double's state lives behind one lock with the routines' answers, so a routine called on
// another thread never sees a double half installed or half removed.

#include "testing/corbel/interim_exports_double.h"

#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "km/status.h"

namespace corbel_testing {

namespace {

struct TelemetryHit {
  USHORT family;
  UCHAR address[kNetAddrBytes];
  ULONG action;
  std::string list_name;
  ANSI_STRING entry;  // over list_name; its address is the hit's list entry
};

struct InstalledState {
  std::list<TelemetryHit> hits;  // a list, so the entries never move
  std::vector<LearningModeMessage> learning_mode_messages;
  std::vector<TelemetryCheck> telemetry_checks;
};

std::mutex state_mutex;
InstalledState* installed = nullptr;  // under state_mutex

InstalledState& installed_state() {
  if (installed == nullptr) throw std::logic_error("no interim exports double is installed");
  return *installed;
}

}  // namespace

InterimExportsDouble::InterimExportsDouble() {
  std::lock_guard lock(state_mutex);
  if (installed != nullptr) throw std::logic_error("an interim exports double is installed already");
  installed = new InstalledState;
}

InterimExportsDouble::~InterimExportsDouble() {
  std::lock_guard lock(state_mutex);
  delete std::exchange(installed, nullptr);
}

void InterimExportsDouble::add_telemetry_hit(USHORT family, const NetAddr& address, ULONG action,
                                             std::string list_name) {
  if (list_name.size() > 0xFFFF) throw std::invalid_argument("a list name longer than a counted string");
  std::lock_guard lock(state_mutex);
  auto& hits = installed_state().hits;
  for (auto hit = hits.begin(); hit != hits.end(); ++hit) {
    if (hit->family == family && std::memcmp(hit->address, address.address, kNetAddrBytes) == 0) {
      hits.erase(hit);
      break;
    }
  }
  TelemetryHit& hit = hits.emplace_back(TelemetryHit{family, {}, action, std::move(list_name), {}});
  std::memcpy(hit.address, address.address, kNetAddrBytes);
  const auto length = static_cast<USHORT>(hit.list_name.size());
  hit.entry = {length, length, hit.list_name.data()};
}

std::vector<LearningModeMessage> InterimExportsDouble::learning_mode_messages() const {
  std::lock_guard lock(state_mutex);
  return installed_state().learning_mode_messages;
}

std::vector<TelemetryCheck> InterimExportsDouble::telemetry_checks() const {
  std::lock_guard lock(state_mutex);
  return installed_state().telemetry_checks;
}

}  // namespace corbel_testing

using corbel_testing::installed;
using corbel_testing::state_mutex;

// Weak: Corbel's archive, linked whole into Corbel's own tests, defines the engine's routine.
__attribute__((weak)) NTSTATUS Report_Learning_Mode_Message(LearningModeMessage* message) {
  std::lock_guard lock(state_mutex);
  if (installed != nullptr && message != nullptr) installed->learning_mode_messages.push_back(*message);
  return STATUS_SUCCESS;
}

// Weak: Corbel's archive, linked whole into Corbel's own tests, defines the real check.
__attribute__((weak)) BOOLEAN WinTMBases_CheckAddrEx(AuthModCfg*, USHORT family, const NetAddr* address, ULONG* action,
                                                     ULONG64* entry) {
  if (action != nullptr) *action = 0;
  if (entry != nullptr) *entry = 0;
  std::lock_guard lock(state_mutex);
  if (installed == nullptr || address == nullptr) return TRUE;
  installed->telemetry_checks.push_back({family, *address});
  for (const auto& hit : installed->hits) {
    if (hit.family != family || std::memcmp(hit.address, address->address, kNetAddrBytes) != 0) continue;
    if (action != nullptr) *action = hit.action;
    if (entry != nullptr) *entry = reinterpret_cast<ULONG64>(&hit.entry);
    return FALSE;
  }
  return TRUE;
}
