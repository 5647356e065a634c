// What the tests of the telemetry bases share: value names, blobs of address and DNS lists, the
// publishing of a blob under "USN-WINTM" and of a configuration whose IDSConfig sets bytes 207
// and 208, checks against a snapshot, and an owned reference to the current base.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/registry.h"
#include "common/objects.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "policy/bases/telemetry/telemetry_bases.h"
#include "sd87/telemetry_writer.h"
#include "sd87/writer.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/net_addr.h"

namespace telemetry_testing {

using sd87::writer::Bytes;
using sd87::writer::ContainerBuilder;
using sd87::writer::TelemetryAddressListRecord;
using sd87::writer::TelemetryDNSListRecord;
using sd87::writer::TelemetryInformationRecord;
using sd87::writer::TrieForm;
using sd87::writer::TrieName;
using sd87_testing::TrieFault;

inline constexpr char kBaseName[] = "{00000000-0000-0000-0000-000000005701}";
inline constexpr char kOtherName[] = "{00000000-0000-0000-0000-000000005702}";
inline constexpr char kConfigName[] = "{00000000-0000-0000-0000-000000005711}";
inline constexpr char kOtherConfigName[] = "{00000000-0000-0000-0000-000000005712}";

inline constexpr UCHAR kExact = kNameTrieExact;
inline constexpr UCHAR kEnd = kNameTrieEnd;

// Every switch of byte 207 on.
inline constexpr UCHAR kAllChecks = kWinTMOn | kWinTMCheckAddresses | kWinTMCheckNames;

// A DNS list of the names.
inline TelemetryDNSListRecord dns_list(const std::string& name, const std::vector<TrieName>& names,
                                       TrieForm form = TrieForm::Tails, TrieFault fault = TrieFault::None) {
  TelemetryDNSListRecord record;
  sd87_testing::set_broken_names(record, names, form, fault).list_name(name);
  return record;
}

// The IPv4 number of a dotted address (first octet most significant).
inline uint32_t ipv4(const char* text) {
  const NetAddr address = sd87_testing::net_addr(text);
  uint32_t value = 0;
  std::memcpy(&value, address.address, sizeof value);
  return value;
}

inline sd87::writer::IPv6Bytes ipv6(const char* text) {
  const NetAddr address = sd87_testing::net_addr(text);
  sd87::writer::IPv6Bytes bytes{};
  std::memcpy(bytes.data(), address.address, bytes.size());
  return bytes;
}

// Stores the blob under `name` and points "USN-WINTM" at it.
inline void publish(const char* name, const Bytes& blob) {
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob), platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-WINTM", name), platform::RegStatus::Ok);
}

// Stores a configuration whose IDSConfig has `flags` at 207 and `action` at 208 under `name` and
// points "USN" at it.
inline void publish_configuration(const char* name, UCHAR flags, ULONG action) {
  sd87::writer::IDSConfigRecord ids;
  ids.telemetry_bases_on((flags & kWinTMOn) != 0)
      .telemetry_address_check((flags & kWinTMCheckAddresses) != 0)
      .telemetry_name_check((flags & kWinTMCheckNames) != 0)
      .telemetry_action(action);
  const Bytes blob = ContainerBuilder().add(sd87::writer::CurrentServerPolicyRecord().IDSConfig(ids)).build();
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob), platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name), platform::RegStatus::Ok);
}

// An owned reference to the current base.
struct Current {
  Current() : base(WinTMBases_GetCurrent()) {}
  ~Current() { obj_release(base); }
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;
  WinTMBases* base;
};

// A check's answer.
struct Answer {
  bool allowed;
  ULONG action;
  std::optional<std::string> list;  // the entry's name; none for entry 0

  bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.allowed ? "allowed" : "listed") << " action " << answer.action << " list "
       << (answer.list ? *answer.list : "(none)");
}

inline Answer answer_of(BOOLEAN allowed, ULONG action, ULONG64 entry) {
  std::optional<std::string> list;
  if (entry != 0) {
    const ANSI_STRING* name = WinTMBases_EntryName(entry);
    list = std::string(name->Buffer == nullptr ? "" : name->Buffer, name->Length);
  }
  return {allowed != FALSE, action, list};
}

inline Answer check_name(AuthModCfg* cfg, const std::string& name) {
  ULONG action = 0xEEEEEEEE;
  ULONG64 entry = 0xEEEEEEEE;
  const BOOLEAN allowed =
      WinTMBases_CheckDNSName(cfg, reinterpret_cast<const UCHAR*>(name.data()), name.size(), &action, &entry);
  return answer_of(allowed, action, entry);
}

inline Answer check_address(AuthModCfg* cfg, const char* text) {
  const NetAddr address = sd87_testing::net_addr(text, 443, 6);
  ULONG action = 0xEEEEEEEE;
  ULONG64 entry = 0xEEEEEEEE;
  const BOOLEAN allowed = WinTMBases_CheckAddrEx(cfg, address.family, &address, &action, &entry);
  return answer_of(allowed, action, entry);
}

inline Answer allowed() { return {true, 0, std::nullopt}; }
inline Answer listed(ULONG action, const std::string& list) { return {false, action, list}; }

}  // namespace telemetry_testing
