// What the adapter list's tests share: Gatrel running, interface rows built from a few facts, the
// adapter list looked at under its lock, and the GUID list of the packet pipeline.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter_lists.h"
#include "adapters/adapter_info.h"
#include "base/registry.h"
#include "km/control/pool.h"
#include "km/rtl.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "settings/gatrel_test_support.h"
#include "testing/common/system_threads.h"

namespace adapters_testing {

// The facts an interface's rows are built from.
struct Nic {
  ULONG64 luid;
  ULONG index;
  GUID guid;
  std::u16string alias;
  NDIS_MEDIUM media = NdisMedium802_3;
  std::vector<UCHAR> mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  ULONG mtu = 1500;
  bool media_connected = true;
};

inline MIB_IF_ROW2 if_row_of(const Nic& nic) {
  MIB_IF_ROW2 row = {};
  row.InterfaceLuid.Value = nic.luid;
  row.InterfaceIndex = nic.index;
  row.InterfaceGuid = nic.guid;
  std::memcpy(row.Alias, nic.alias.data(), nic.alias.size() * sizeof(char16_t));
  row.PhysicalAddressLength = static_cast<ULONG>(nic.mac.size());
  std::memcpy(row.PhysicalAddress, nic.mac.data(), nic.mac.size());
  std::memcpy(row.PermanentPhysicalAddress, nic.mac.data(), nic.mac.size());
  row.Mtu = nic.mtu;
  row.Type = IF_TYPE_ETHERNET_CSMACD;
  row.MediaType = nic.media;
  row.InterfaceAndOperStatusFlags.NotMediaConnected = nic.media_connected ? 0 : 1;
  return row;
}

inline MIB_IPINTERFACE_ROW ip_row_of(const Nic& nic, ADDRESS_FAMILY family) {
  MIB_IPINTERFACE_ROW row = {};
  row.Family = family;
  row.InterfaceLuid.Value = nic.luid;
  row.InterfaceIndex = nic.index;
  row.InterfaceIdentifier = nic.luid ^ 0x5555;
  row.NlMtu = nic.mtu - 20;
  return row;
}

inline NTSTATUS add(const Nic& nic, ADDRESS_FAMILY family) {
  const MIB_IPINTERFACE_ROW ip_row = ip_row_of(nic, family);
  const MIB_IF_ROW2 if_row = if_row_of(nic);
  return WFPAdapt_CreateOrUpdate(&ip_row, &if_row);
}

inline NTSTATUS remove(const Nic& nic, ADDRESS_FAMILY family) {
  const MIB_IPINTERFACE_ROW ip_row = ip_row_of(nic, family);
  return WFPAdapt_Delete(&ip_row);
}

inline WFPAdaptAddressKey ipv4_key(ULONG host_order) {
  WFPAdaptAddressKey key = {AF_INET, {}};
  std::memcpy(key.address, &host_order, sizeof host_order);
  return key;
}

// An adapter the test holds; its reference goes back when the holder goes.
struct AdapterRelease {
  void operator()(WFPAdapt* adapter) const { obj_release(adapter); }
};
using Held = std::unique_ptr<WFPAdapt, AdapterRelease>;

inline Held get(ULONG64 luid) {
  WFPAdapt* adapter = nullptr;
  WFPAdapt_GetByLUID(&adapter, luid);
  return Held(adapter);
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
