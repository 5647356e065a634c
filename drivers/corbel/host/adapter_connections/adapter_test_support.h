// What the adapter connections' tests share: Corbel running, records held by the test, hardware
// addresses, the Network class key's names, RAS pushes and a look at the lists under their locks.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter_connections_internal.h"
#include "base/registry.h"
#include "base/text.h"
#include "common/objects.h"
#include "corbel/adapter_connections.h"
#include "corbel/ras_connections.h"
#include "km/interlocked.h"
#include "km/rtl.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/corbel_fixture.h"
#include "records/ras_buffers.h"

namespace adapter_testing {

using Mac = std::array<UCHAR, 6>;

inline constexpr Mac kZeroMac = {};

// A counted string over the text (which the caller keeps alive).
inline UNICODE_STRING counted(const std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(char16_t));
  return UNICODE_STRING{bytes, bytes, const_cast<PWCH>(text.data())};
}

inline std::u16string text_of(const UNICODE_STRING& string) {
  return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

inline std::string utf8(const std::u16string& text) { return platform::to_utf8(text); }

inline bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

inline GUID guid_of(const MediumMarker& marker) {
  GUID guid;
  std::memcpy(&guid, &marker, sizeof guid);
  return guid;
}

// A record the test holds: its reference goes back when the holder goes.
struct RecordRelease {
  void operator()(AdapterConnInfo* info) const { obj_release(info); }
};
using Record = std::unique_ptr<AdapterConnInfo, RecordRelease>;

inline HashList* registered_list(const char* name) {
  const GviRegistration* registration = mem_testing::find_registration(name);
  return registration != nullptr ? static_cast<HashList*>(registration->entry.descriptor) : nullptr;
}

// How many records the list links.
inline LONG linked(const char* list_name) { return ReadNoFence(&registered_list(list_name)->count); }

// The ConnectionName of every record, taken under the lock of the list by GUID, in walk order.
inline std::vector<std::u16string> names_under_lock() {
  std::vector<std::u16string> names;
  hash_list_for_each_item(
      &gAdaptConnByGUID,
      [](PVOID entry, PVOID context) {
        static_cast<std::vector<std::u16string>*>(context)->push_back(
            text_of(static_cast<AdapterConnInfo*>(entry)->ConnectionName));
        return NTSTATUS{STATUS_SUCCESS};
      },
      &names, nullptr);
  return names;
}

// The key of the Network class that holds a connection's name.
inline std::u16string connection_key(const std::u16string& guid_text) {
  return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" +
         guid_text + u"\\Connection";
}

// The registry text of a GUID, in upper case.
inline std::u16string registry_text(const GUID& guid) {
  UNICODE_STRING text{};
  EXPECT_EQ(RtlStringFromGUID(guid, &text), STATUS_SUCCESS);
  std::u16string result = text_of(text);
  RtlFreeUnicodeString(&text);
  return result;
}

// The name of the connection of that GUID, as the system's Network class keeps it.
inline void put_connection_name(const GUID& guid, const std::u16string& name) {
  std::vector<uint8_t> bytes((name.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(bytes.data(), name.data(), name.size() * sizeof(char16_t));
  ASSERT_EQ(platform::registry().put_value(connection_key(registry_text(guid)), u"Name", platform::RegType::Sz, bytes),
            platform::RegStatus::Ok);
}

// The connection GUID a WAN link of that registration name gets.
inline GUID bytes_guid(const std::array<UCHAR, 16>& bytes) {
  GUID guid;
  std::memcpy(&guid, bytes.data(), sizeof guid);
  return guid;
}

inline void push_ras(const ras_records::BufferBuilder& builder) {
  const ras_records::Bytes bytes = builder.build();
  ASSERT_EQ(RASConnections_Update(ras_records::as_buffer(bytes)), STATUS_SUCCESS);
}

class AdapterConnectionsTest : public corbel_testing::CorbelTest {
 protected:
  static NTSTATUS register_wan(const Mac& remote, const Mac& local, const std::u16string& name) {
    const UNICODE_STRING counted_name = counted(name);
    return AdapterConnInfo_RegisterWANConnection(remote.data(), local.data(), 6, &counted_name);
  }

  static NTSTATUS unregister_wan(const Mac& remote, const Mac& local) {
    return AdapterConnInfo_UnregisterWANConnection(remote.data(), local.data(), 6);
  }

  // The link of the pair, or null.
  static Record lookup(const Mac& remote, const Mac& local) {
    AdapterConnInfo* info = nullptr;
    AdapterConnInfo_LookupByAddresses(remote.data(), local.data(), 6, &info);
    return Record(info);
  }

  // A LAN record of the GUID with the name given, or read from the registry when there is none.
  static Record register_lan(const GUID& guid, const std::u16string* name = nullptr, const Mac& local = kZeroMac) {
    UNICODE_STRING counted_name = name != nullptr ? counted(*name) : UNICODE_STRING{};
    AdapterConnInfo* info = nullptr;
    EXPECT_EQ(AdapterConnInfo_RegisterNormalConnection(
                  &guid, &kMediumMarkerEthernet, name != nullptr ? &counted_name : nullptr, local.data(), 6, &info),
              STATUS_SUCCESS);
    return Record(info);
  }

  static Record register_lan_named(const GUID& guid, const std::u16string& name) { return register_lan(guid, &name); }

  // Takes the LAN record out of the lists and drops the test's reference.
  static void unregister_lan(Record record) {
    EXPECT_EQ(AdapterConnInfo_UnregisterNormalConnection(record.get()), STATUS_SUCCESS);
  }
};

}  // namespace adapter_testing
