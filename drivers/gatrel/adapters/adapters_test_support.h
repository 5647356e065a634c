// What the adapter list's tests share: Gatrel running, the interface rows and held adapters of
// adapters/interface_rows_test_support.h, the adapter list looked at under its lock, and the GUID
// list of the packet pipeline.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter_lists.h"
#include "adapters/adapter_info.h"
#include "adapters/interface_rows_test_support.h"
#include "base/registry.h"
#include "km/control/pool.h"
#include "km/rtl.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "settings/gatrel_test_support.h"
#include "testing/common/system_threads.h"

namespace adapters_testing {

inline WFPAdaptAddressKey ipv4_key(ULONG host_order) {
  WFPAdaptAddressKey key = {AF_INET, {}};
  std::memcpy(key.address, &host_order, sizeof host_order);
  return key;
}

// How many entries each list links.
inline size_t linked(PLIST_ENTRY list) {
  recursive_spinlock_acquire(&gAdaptListsLock);
  size_t count = 0;
  for (PLIST_ENTRY entry = list->Flink; entry != list; entry = entry->Flink) ++count;
  recursive_spinlock_release(&gAdaptListsLock);
  return count;
}

// The interface GUIDs of the pipeline's adapter list, in registration order.
inline std::vector<GUID> pipeline_guids() {
  std::vector<UCHAR> buffer(4 + 64 * sizeof(GUID));
  ULONG needed = 0;
  const AdapterGUIDsRequest request = {buffer.data(), static_cast<ULONG>(buffer.size()), &needed};
  EXPECT_EQ(AdapterCommonList_GetGUIDs(&request), STATUS_SUCCESS);
  ULONG count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  std::vector<GUID> guids(count);
  if (count != 0) std::memcpy(guids.data(), buffer.data() + 4, count * sizeof(GUID));
  return guids;
}

inline bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

inline std::u16string text_of(const UNICODE_STRING& string) {
  return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

// The name of the connection of that GUID, as the system's Network class keeps it.
inline void put_connection_name(const GUID& guid, const std::u16string& name) {
  UNICODE_STRING text{};
  ASSERT_EQ(RtlStringFromGUID(guid, &text), STATUS_SUCCESS);
  const std::u16string key =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" +
      text_of(text) + u"\\Connection";
  RtlFreeUnicodeString(&text);
  std::vector<uint8_t> bytes((name.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(bytes.data(), name.data(), name.size() * sizeof(char16_t));
  ASSERT_EQ(platform::registry().put_value(key, u"Name", platform::RegType::Sz, bytes), platform::RegStatus::Ok);
}

// Gatrel loaded for every test.
class AdaptersTest : public gatrel_testing::GatrelTest {
 protected:
  void SetUp() override {
    GatrelTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  }
};

}  // namespace adapters_testing
