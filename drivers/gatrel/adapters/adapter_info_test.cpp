// The adapter list: WAN detection, creation and deletion by interface rows, address records,
// exclusion, the connection name, the adapter's life past its deletion and the clean-up.
#include <gtest/gtest.h>

#include "adapters_test_support.h"
#include "km/irql.h"

namespace adapters_testing {

// Two distinct interface GUIDs. The log and exclusion texts further down spell kGuidA in its
// braced form, so any change here must be made in those strings too.
constexpr GUID kGuidA = {0x1A2B3C4D, 0x0001, 0x4001, {0x80, 0x01, 0, 0, 0, 0, 0, 0x0A}};
constexpr GUID kGuidB = {0x1A2B3C4D, 0x0002, 0x4002, {0x80, 0x02, 0, 0, 0, 0, 0, 0x0B}};

// Copies the 16 bytes of a medium marker into a GUID, so an adapter's adapter_guid can be compared
// with the WAN marker through same_guid.
GUID guid_of(const MediumMarker& marker) {
  GUID guid;
  std::memcpy(&guid, &marker, sizeof guid);
  return guid;
}

// lan_a leaves the medium and the hardware address to Nic's defaults. lan_b states 802.3 and its
// own address. The two NICs differ in LUID, interface index (11 and 12), GUID and name, so they
// never collide in the lists.
Nic lan_a() { return Nic{0x6000001, 11, kGuidA, u"Ethernet A"}; }
Nic lan_b() { return Nic{0x6000002, 12, kGuidB, u"Ethernet B", NdisMedium802_3, {0x02, 0, 0, 0, 0, 0x02}}; }

// One medium to detect. It gives the flags expected back, whether the adapter GUID is swapped for
// the WAN marker, and the extra detection line expected in the log, if any.
struct WanCase {
  const char* name;
  ULONG media;
  ULONG flags;
  bool wan_marker;
  const char* line;  // the detection line, or null
};

class WanDetectionTest : public AdaptersTest, public ::testing::WithParamInterface<WanCase> {};

// Runs the GUID extraction on one medium. The interface GUID must always come back as kGuidA. Only
// NdisMediumWan replaces the adapter GUID and medium with the WAN marker; WirelessWan keeps kGuidA
// and gets the Ethernet marker. The generic detection line is logged once in every case.
TEST_P(WanDetectionTest, TheMediumChoosesGuidMarkerAndFlags) {
  const WanCase& c = GetParam();
  const std::u16string alias_text = u"link0";
  // UNICODE_STRING lengths are in bytes, so "link0" is 5 UTF-16 units × 2 = 10, with no terminator
  // counted.
  const UNICODE_STRING alias = {10, 10, const_cast<PWCH>(alias_text.data())};
  ULONG flags = 0;
  GUID adapter_guid = kGuidA;
  GUID interface_guid = {};
  MediumMarker medium = {};
  EXPECT_EQ(ExtractAdapterGUIDFromDeviceName(&alias, c.media, &flags, &adapter_guid, &interface_guid, &medium),
            STATUS_SUCCESS);
  EXPECT_EQ(flags, c.flags);
  EXPECT_TRUE(same_guid(interface_guid, kGuidA));
  EXPECT_TRUE(same_guid(adapter_guid, c.wan_marker ? guid_of(kMediumMarkerWAN) : kGuidA));
  EXPECT_EQ(std::memcmp(&medium, c.wan_marker ? &kMediumMarkerWAN : &kMediumMarkerEthernet, 16), 0);
  EXPECT_EQ(count_lines("Detected adapter GUID: {1A2B3C4D-0001-4001-8001-00000000000A}"), 1u);
  if (c.line != nullptr) {
    EXPECT_EQ(count_lines(c.line), 1u);
  }
}

// Each case is named by its name field, so a failure reports "Media/WanDetectionTest.<...>/Wan"
// and so on.
INSTANTIATE_TEST_SUITE_P(
    Media, WanDetectionTest,
    ::testing::Values(WanCase{"Ethernet", NdisMedium802_3, 0, false, nullptr},
                      WanCase{"Wan", NdisMediumWan, kWFPAdaptWan, true, "Detected WAN adapter ('link0')"},
                      WanCase{"WirelessWan", NdisMediumWirelessWan, kWFPAdaptWirelessWan, false,
                              "Detected WirelessWAN adapter ('link0')"}),
    [](const ::testing::TestParamInfo<WanCase>& param_info) { return std::string(param_info.param.name); });

// With the WAN medium, adapter_guid no longer tells two adapters apart, because both carry the
// marker. interface_guid keeps each NIC's own GUID, and both share the "#WAN" connection name.
TEST_F(AdaptersTest, TwoWanAdaptersShareTheWanMarkerAndTheWanConnectionName) {
  Nic first = lan_a();
  first.media = NdisMediumWan;
  Nic second = lan_b();
  second.media = NdisMediumWan;
  ASSERT_EQ(add(first, AF_INET), STATUS_SUCCESS);
  ASSERT_EQ(add(second, AF_INET), STATUS_SUCCESS);
  for (const Nic& nic : {first, second}) {
    Held adapter = get(nic.luid);
    ASSERT_NE(adapter, nullptr);
    EXPECT_TRUE(same_guid(adapter->adapter_guid, guid_of(kMediumMarkerWAN)));
    EXPECT_TRUE(same_guid(adapter->interface_guid, nic.guid));
    EXPECT_EQ(adapter->flags, kWFPAdaptWan);
    EXPECT_EQ(text_of(adapter->conn->ConnectionName), u"#WAN");
  }
}

// WirelessWan is not treated as WAN for the GUID. The adapter keeps kGuidA and the Ethernet medium
// marker, and only its flag differs.
TEST_F(AdaptersTest, AWirelessWanAdapterKeepsItsGuidWithFlagTwoAndTheEthernetMarker) {
  Nic nic = lan_a();
  nic.media = NdisMediumWirelessWan;
  ASSERT_EQ(add(nic, AF_INET), STATUS_SUCCESS);
  Held adapter = get(nic.luid);
  ASSERT_NE(adapter, nullptr);
  EXPECT_TRUE(same_guid(adapter->adapter_guid, kGuidA));
  EXPECT_EQ(adapter->flags, kWFPAdaptWirelessWan);
  EXPECT_EQ(std::memcmp(&adapter->medium_id, &kMediumMarkerEthernet, 16), 0);
}

// Checks what a first add copies from the rows into a fresh adapter. It also checks that all four
// defragmentators are made and that exactly one GUID, kGuidA, is given to the packet pipeline.
TEST_F(AdaptersTest, ANewAdapterCarriesItsRowsIndicesAndDefragmentators) {
  Nic nic = lan_a();
  nic.media_connected = false;
  ASSERT_EQ(add(nic, AF_INET), STATUS_SUCCESS);
  Held adapter = get(nic.luid);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->if_index, 11u);
  EXPECT_EQ(adapter->interface_identifier, nic.luid ^ 0x5555);
  EXPECT_EQ(adapter->link_mtu, 1500u);
  EXPECT_EQ(adapter->ip_mtu, 1480u);
  // media_connected is false here, so both the adapter's connected field and its connection's
  // status must be 0.
  EXPECT_EQ(adapter->connected, 0);
  EXPECT_EQ(adapter->conn->status, 0u);
  // Being the first adapter in an empty list, it gets 1 for both index and index2.
  EXPECT_EQ(adapter->index, 1);
  EXPECT_EQ(adapter->index2, 1);
  EXPECT_EQ(adapter->current_address_length, 6u);
  EXPECT_NE(adapter->defrag_v4_in, nullptr);
  EXPECT_NE(adapter->defrag_v4_out, nullptr);
  EXPECT_NE(adapter->defrag_v6_in, nullptr);
  EXPECT_NE(adapter->defrag_v6_out, nullptr);
  const std::vector<GUID> guids = pipeline_guids();
  ASSERT_EQ(guids.size(), 1u);
  EXPECT_TRUE(same_guid(guids[0], kGuidA));
}

// A second add for the same LUID is an update, not a new adapter. The new MAC must reach both
// current_address and the connection's local_address, the MTU becomes 9000, and the list still
// holds one entry.
TEST_F(AdaptersTest, AnUpdateStoresANewHardwareAddressAndTheConnectedState) {
  Nic nic = lan_a();
  ASSERT_EQ(add(nic, AF_INET), STATUS_SUCCESS);
  nic.mac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  nic.mtu = 9000;
  ASSERT_EQ(add(nic, AF_INET), STATUS_SUCCESS);
  Held adapter = get(nic.luid);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(std::memcmp(adapter->current_address, nic.mac.data(), 6), 0);
  EXPECT_EQ(std::memcmp(adapter->conn->local_address, nic.mac.data(), 6), 0);
  EXPECT_EQ(adapter->link_mtu, 9000u);
  EXPECT_EQ(adapter->conn->status, 1u);
  EXPECT_EQ(linked(&gAdaptList), 1u);
}

// Each family's add makes its own interface record, which is one entry in gAdaptInterfaceList. The
// adapter stays in gAdaptList until its last record is removed. That last removal also drops its
// pipeline GUID and its connection info.
TEST_F(AdaptersTest, AnAdapterLivesWhileOneOfItsFamiliesHasARecord) {
  const Nic nic = lan_a();
  ASSERT_EQ(add(nic, AF_INET), STATUS_SUCCESS);
  ASSERT_EQ(add(nic, AF_INET6), STATUS_SUCCESS);
  {
    // The scope ends the Held reference before the removal. An adapter still held past its last
    // delete keeps its connection info, and that would break the NOT_FOUND check at the end.
    Held adapter = get(nic.luid);
    ASSERT_NE(adapter, nullptr);
    EXPECT_NE(adapter->ipv4, nullptr);
    EXPECT_NE(adapter->ipv6, nullptr);
  }
  EXPECT_EQ(linked(&gAdaptList), 1u);
  EXPECT_EQ(linked(&gAdaptInterfaceList), 2u);

  // Removing IPv4 clears only the ipv4 record; the IPv6 record keeps the adapter alive.
  ASSERT_EQ(remove(nic, AF_INET), STATUS_SUCCESS);
  {
    Held adapter = get(nic.luid);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->ipv4, nullptr);
    EXPECT_NE(adapter->ipv6, nullptr);
  }
  ASSERT_EQ(remove(nic, AF_INET6), STATUS_SUCCESS);
  EXPECT_EQ(get(nic.luid), nullptr);
  EXPECT_EQ(linked(&gAdaptInterfaceList), 0u);
  EXPECT_TRUE(pipeline_guids().empty());
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionGUID(&kGuidA, nullptr), STATUS_NOT_FOUND);
}

// Deletes, address adds and address deletes for a LUID with no adapter all return success and
// create nothing.
TEST_F(AdaptersTest, DeletingOrChangingAnInterfaceWithoutRecordSucceedsAndChangesNothing) {
  const Nic nic = lan_a();
  EXPECT_EQ(remove(nic, AF_INET), STATUS_SUCCESS);
  const WFPAdaptAddressKey key = ipv4_key(0x0A000001);
  EXPECT_EQ(WFPAdapt_IP_Create(nic.luid, &key), STATUS_SUCCESS);
  EXPECT_EQ(WFPAdapt_IP_Delete(nic.luid, &key), STATUS_SUCCESS);
  EXPECT_EQ(linked(&gAdaptInterfaceList), 0u);
  EXPECT_EQ(linked(&gAdaptList), 0u);
}

// Each entry point refuses a null row, null key or null out-pointer.
TEST_F(AdaptersTest, MissingArgumentsAreRefused) {
  const Nic nic = lan_a();
  const MIB_IPINTERFACE_ROW ip_row = ip_row_of(nic, AF_INET);
  const MIB_IF_ROW2 if_row = if_row_of(nic);
  EXPECT_EQ(WFPAdapt_CreateOrUpdate(nullptr, &if_row), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WFPAdapt_CreateOrUpdate(&ip_row, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WFPAdapt_Delete(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WFPAdapt_IP_Create(nic.luid, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WFPAdapt_IP_Delete(nic.luid, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(WFPAdapt_GetByLUID(nullptr, nic.luid));
  // The out-pointer starts as a non-null sentinel, so the check below proves that a failed lookup
  // writes null into it.
  WFPAdapt* adapter = reinterpret_cast<WFPAdapt*>(1);
  EXPECT_FALSE(WFPAdapt_GetByLUID(&adapter, nic.luid));
  EXPECT_EQ(adapter, nullptr);
  EXPECT_EQ(linked(&gAdaptList), 0u);
}

// Address records are replaced by copies rather than edited in place. Adding a duplicate leaves
// two entries in insertion order. Deleting an absent address still swaps in an equal copy.
// Deleting the first entry leaves the second in slot 0.
TEST_F(AdaptersTest, AddressesAreAddedOnceAndRemovedByCopies) {
  const Nic nic = lan_a();
  ASSERT_EQ(add(nic, AF_INET), STATUS_SUCCESS);
  Held adapter = get(nic.luid);
  ASSERT_NE(adapter, nullptr);
  const WFPAdaptAddressKey first = ipv4_key(0x0A000001);
  const WFPAdaptAddressKey second = ipv4_key(0x0A000002);
  ASSERT_EQ(WFPAdapt_IP_Create(nic.luid, &first), STATUS_SUCCESS);
  ASSERT_EQ(WFPAdapt_IP_Create(nic.luid, &second), STATUS_SUCCESS);
  ASSERT_EQ(WFPAdapt_IP_Create(nic.luid, &first), STATUS_SUCCESS);
  const WFPAdaptInterface* record = adapter->ipv4;
  ASSERT_EQ(record->count, 2u);
  EXPECT_EQ(std::memcmp(record->addresses[0], first.address, 16), 0);
  EXPECT_EQ(std::memcmp(record->addresses[1], second.address, 16), 0);

  const WFPAdaptAddressKey absent = ipv4_key(0x0A000009);
  ASSERT_EQ(WFPAdapt_IP_Delete(nic.luid, &absent), STATUS_SUCCESS);
  EXPECT_NE(adapter->ipv4, record);  // a new record of the same content
  record = adapter->ipv4;
  EXPECT_EQ(record->count, 2u);

  ASSERT_EQ(WFPAdapt_IP_Delete(nic.luid, &first), STATUS_SUCCESS);
  record = adapter->ipv4;
  ASSERT_EQ(record->count, 1u);
  EXPECT_EQ(std::memcmp(record->addresses[0], second.address, 16), 0);
  EXPECT_EQ(linked(&gAdaptInterfaceList), 1u);
}

// fe80::1 and fe80::2 differ only in the last byte. Two entries after both adds, and the right one
// left after the delete, show that the comparison covers all 16 bytes.
TEST_F(AdaptersTest, AnIPv6AddressComparesAllSixteenBytes) {
  const Nic nic = lan_a();
  ASSERT_EQ(add(nic, AF_INET6), STATUS_SUCCESS);
  WFPAdaptAddressKey first = {AF_INET6, {0xFE, 0x80}};
  first.address[15] = 1;
  WFPAdaptAddressKey second = first;
  second.address[15] = 2;
  ASSERT_EQ(WFPAdapt_IP_Create(nic.luid, &first), STATUS_SUCCESS);
  ASSERT_EQ(WFPAdapt_IP_Create(nic.luid, &second), STATUS_SUCCESS);
  Held adapter = get(nic.luid);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->ipv6->count, 2u);
  ASSERT_EQ(WFPAdapt_IP_Delete(nic.luid, &second), STATUS_SUCCESS);
  ASSERT_EQ(adapter->ipv6->count, 1u);
  EXPECT_EQ(std::memcmp(adapter->ipv6->addresses[0], first.address, 16), 0);
}

// When allocation under this pool tag fails, the create reports STATUS_INSUFFICIENT_RESOURCES. The
// adapter keeps pointing at its old, still empty record.
TEST_F(AdaptersTest, AFailedAddressCopyKeepsTheOldRecord) {
  const Nic nic = lan_a();
  ASSERT_EQ(add(nic, AF_INET), STATUS_SUCCESS);
  Held adapter = get(nic.luid);
  ASSERT_NE(adapter, nullptr);
  const WFPAdaptInterface* record = adapter->ipv4;
  const WFPAdaptAddressKey key = ipv4_key(0x0A000001);
  km::control::fail_allocations(km::pool_tag("tWaf"), true);
  EXPECT_EQ(WFPAdapt_IP_Create(nic.luid, &key), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tWaf"), false);
  EXPECT_EQ(adapter->ipv4, record);
  EXPECT_EQ(record->count, 0u);
}

// The connection name comes from the name stored for kGuidA before the add. The wildcard lookup
// with a lower-case pattern must find the same connection object. It returns a reference, which is
// released at the end.
TEST_F(AdaptersTest, ALanAdapterHasItsConnectionNameAndIsFoundByIt) {
  put_connection_name(kGuidA, u"Local Area Connection 3");
  ASSERT_EQ(add(lan_a(), AF_INET), STATUS_SUCCESS);
  Held adapter = get(lan_a().luid);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(text_of(adapter->conn->ConnectionName), u"Local Area Connection 3");
  const std::u16string pattern_text = u"local area*";
  // 11 UTF-16 units × 2 = 22 bytes for both Length and MaximumLength.
  const auto bytes = static_cast<USHORT>(pattern_text.size() * 2);
  const UNICODE_STRING pattern = {bytes, bytes, const_cast<PWCH>(pattern_text.data())};
  AdapterConnInfo* found = nullptr;
  ASSERT_EQ(AdapterConnInfo_LookupByConnectionNameWildcard(&pattern, 1, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, adapter->conn);
  obj_release(found);
}

class AdapterExclusionTest : public AdaptersTest {
 protected:
  // Writes kGuidA's braced text as a REG_SZ exclusion list before Gatrel starts. The buffer is (38
  // + 1) × 2 bytes, zero-filled, with only the characters copied, so the last two bytes form the
  // terminator.
  void prepare_gatrel_system() override {
    const std::u16string text = u"{1A2B3C4D-0001-4001-8001-00000000000A}";
    std::vector<uint8_t> bytes((text.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    ASSERT_EQ(platform::registry().put_value(kCorbelParametersKey, u"AdapterListExclude", platform::RegType::Sz, bytes),
              platform::RegStatus::Ok);
  }
};

// lan_a is added for two families, yet the exclusion line appears exactly once. lan_b, which is
// not in the list, stays included.
TEST_F(AdapterExclusionTest, AnAdapterOfTheExcludeListIsExcludedAndLoggedOnce) {
  ASSERT_EQ(add(lan_a(), AF_INET), STATUS_SUCCESS);
  ASSERT_EQ(add(lan_a(), AF_INET6), STATUS_SUCCESS);
  ASSERT_EQ(add(lan_b(), AF_INET), STATUS_SUCCESS);
  EXPECT_EQ(get(lan_a().luid)->excluded, 1);
  EXPECT_EQ(get(lan_b().luid)->excluded, 0);
  EXPECT_EQ(count_lines("AdapterMonitor. Adapter was excluded from traffic filtration: IF_INDEX: 11; "
                        "AdapterGUID: {1A2B3C4D-0001-4001-8001-00000000000A}"),
            1u);
  EXPECT_EQ(count_lines_containing("Adapter was excluded"), 1u);
}

// Each thread delivers the same add at once.
struct RaceContext {
  // Each thread's family and the status its add returned.
  ADDRESS_FAMILY family;
  // Starts as STATUS_UNSUCCESSFUL, so a thread that never ran shows up as a failure.
  NTSTATUS status;
};

VOID race_add(PVOID context) {
  auto* race = static_cast<RaceContext*>(context);
  race->status = add(lan_a(), race->family);
}

// Three threads add lan_a at once: IPv4, IPv6, then IPv4 again. They must end with one adapter,
// two family records (the duplicate IPv4 add merges), one pipeline GUID and findable connection
// info.
TEST_F(AdaptersTest, OneInterfaceNotifiedOnTwoThreadsAtOnceGetsOneAdapter) {
  std::vector<RaceContext> contexts = {{AF_INET, STATUS_UNSUCCESSFUL}, {AF_INET6, STATUS_UNSUCCESSFUL},
                                       {AF_INET, STATUS_UNSUCCESSFUL}};
  common_testing::run_system_threads(race_add, contexts);
  for (const RaceContext& context : contexts) EXPECT_EQ(context.status, STATUS_SUCCESS);
  EXPECT_EQ(linked(&gAdaptList), 1u);
  EXPECT_EQ(linked(&gAdaptInterfaceList), 2u);
  EXPECT_EQ(pipeline_guids().size(), 1u);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionGUID(&kGuidA, nullptr), STATUS_SUCCESS);
}

// WFPAdapt_GetByLUID returns a reference that the raw pointer keeps past the last delete. The
// adapter leaves the list at once, but its connection info survives until that reference is
// released.
TEST_F(AdaptersTest, AnAdapterHeldPastItsLastDeleteLeavesTheListAndDiesAtItsLastReleaseAtDispatch) {
  const Nic nic = lan_a();
  ASSERT_EQ(add(nic, AF_INET), STATUS_SUCCESS);
  WFPAdapt* adapter = nullptr;
  ASSERT_TRUE(WFPAdapt_GetByLUID(&adapter, nic.luid));
  PVOID defragmentators[] = {adapter->defrag_v4_in, adapter->defrag_v4_out, adapter->defrag_v6_in,
                             adapter->defrag_v6_out};
  // Extra references let the test read each defragmentator's count after the adapter is gone.
  for (PVOID defragmentator : defragmentators) obj_addref(defragmentator);

  ASSERT_EQ(remove(nic, AF_INET), STATUS_SUCCESS);
  EXPECT_EQ(get(nic.luid), nullptr);
  EXPECT_EQ(linked(&gAdaptList), 0u);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionGUID(&kGuidA, nullptr), STATUS_SUCCESS);

  KIRQL irql;
  // Runs the final release at DISPATCH_LEVEL, to show that the last release can free the adapter
  // there. The release also clears the caller's pointer.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  gExternalAdaptOps.ExternalAdaptRelease(reinterpret_cast<PVOID*>(&adapter));
  KeLowerIrql(irql);
  EXPECT_EQ(adapter, nullptr);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionGUID(&kGuidA, nullptr), STATUS_NOT_FOUND);
  EXPECT_TRUE(pipeline_guids().empty());
  for (PVOID defragmentator : defragmentators) {
    // Freeing the adapter dropped exactly its own reference on each defragmentator.
    EXPECT_EQ(obj_header(defragmentator)->count, 1);  // only the test's reference is left
    obj_release(defragmentator);
  }
}

// The clean-up unlinks every adapter from both lists. lan_b, which nobody holds, loses its
// connection info at once. The held lan_a keeps its info until its Held reference is reset.
TEST_F(AdaptersTest, TheCleanUpEmptiesBothListsAndAHeldAdapterDiesAtItsLastRelease) {
  ASSERT_EQ(add(lan_a(), AF_INET), STATUS_SUCCESS);
  ASSERT_EQ(add(lan_a(), AF_INET6), STATUS_SUCCESS);
  ASSERT_EQ(add(lan_b(), AF_INET), STATUS_SUCCESS);
  Held held = get(lan_a().luid);
  ASSERT_NE(held, nullptr);
  Cleanup_WFPPacketProcessing();
  EXPECT_EQ(linked(&gAdaptList), 0u);
  EXPECT_EQ(linked(&gAdaptInterfaceList), 0u);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionGUID(&kGuidB, nullptr), STATUS_NOT_FOUND);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionGUID(&kGuidA, nullptr), STATUS_SUCCESS);
  held.reset();
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionGUID(&kGuidA, nullptr), STATUS_NOT_FOUND);
  EXPECT_TRUE(pipeline_guids().empty());
}

TEST_F(AdaptersTest, AFailedCreationLeavesNothing) {
  // Allocation failure under this tag makes the first add fail. The test then checks that no list
  // entry, connection info or pipeline GUID is left behind, and that a later add still succeeds.
  km::control::fail_allocations(km::pool_tag("tpdo"), true);
  EXPECT_EQ(add(lan_a(), AF_INET), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tpdo"), false);
  EXPECT_EQ(linked(&gAdaptList), 0u);
  EXPECT_EQ(linked(&gAdaptInterfaceList), 0u);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionGUID(&kGuidA, nullptr), STATUS_NOT_FOUND);
  EXPECT_TRUE(pipeline_guids().empty());
  // The next notification creates it.
  EXPECT_EQ(add(lan_a(), AF_INET), STATUS_SUCCESS);
  EXPECT_NE(get(lan_a().luid), nullptr);
}

}  // namespace adapters_testing
