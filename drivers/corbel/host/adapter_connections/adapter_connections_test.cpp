// WAN links and LAN records: registration (the derived GUIDs, duplicates, the log lines),
// look-ups by addresses, GUID and name, the notices and unregistration; what bad arguments get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_test_support.h"
#include "km/control/pool.h"
#include "km/irql.h"

namespace {

using adapter_testing::AdapterConnectionsTest;
using adapter_testing::counted;
using adapter_testing::kZeroMac;
using adapter_testing::linked;
using adapter_testing::Mac;
using adapter_testing::Record;
using adapter_testing::same_guid;
using adapter_testing::text_of;

// Six-byte addresses, so both hash lists sum them as three 16-bit words; kOtherLocal differs from
// kLocal only in its last three bytes and is used to reach a link through its remote address
// alone.
constexpr Mac kRemote = {0x02, 0x00, 0x54, 0x55, 0x4E, 0x01};
constexpr Mac kLocal = {0x00, 0x15, 0x5D, 0x01, 0x02, 0x03};
constexpr Mac kOtherLocal = {0x00, 0x15, 0x5D, 0x0A, 0x0B, 0x0C};

// kLanGuid's registry text shows up in the LAN log lines checked below; kOtherLanGuid is a second
// GUID with no class key unless a test writes one.
constexpr GUID kLanGuid = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
constexpr GUID kOtherLanGuid = {0x1E2D3C4B, 0x5A69, 0x7887, {0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0, 0x0F}};

// One derived-GUID case: the suffix of the test name, the name passed to the WAN registration, and
// the expected GUID bytes, where any bytes not listed stay zero.
struct WanGuidCase {
  const char* name;
  std::u16string registration_name;
  std::array<UCHAR, 16> guid;
};

class WanGuidTest : public AdapterConnectionsTest, public ::testing::WithParamInterface<WanGuidCase> {};

// Besides the GUID, this checks what create_wan_record builds: a registration name copied with
// room for its terminator only, status 1, the WAN marker, and two 256-byte RAS buffers left empty
// because no RAS entry carries the GUID. The record is also found through the GUID list, and that
// look-up's reference is dropped at the end.
TEST_P(WanGuidTest, TheConnectionGuidComesFromTheRegistrationName) {
  const WanGuidCase& c = GetParam();
  ASSERT_EQ(register_wan(kRemote, kLocal, c.registration_name), STATUS_SUCCESS);
  const Record link = lookup(kRemote, kLocal);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(same_guid(link->connection_guid, adapter_testing::bytes_guid(c.guid)));
  EXPECT_EQ(text_of(link->registration_name), c.registration_name);
  EXPECT_EQ(link->registration_name.MaximumLength, link->registration_name.Length + 2);
  EXPECT_EQ(link->status, 1u);
  EXPECT_EQ(std::memcmp(&link->interface_key, &kMediumMarkerWAN, sizeof(MediumMarker)), 0);
  EXPECT_EQ(link->ConnectionName.MaximumLength, 256) << "room for the RAS names";
  EXPECT_EQ(link->ConnectionName.Length, 0) << "no RAS entry of that GUID";
  EXPECT_EQ(link->ConnectionString.MaximumLength, 256);
  AdapterConnInfo* by_guid = nullptr;
  ASSERT_EQ(AdapterConnInfo_LookupByConnectionGUID(&link->connection_guid, &by_guid), STATUS_SUCCESS);
  EXPECT_EQ(by_guid, link.get());
  obj_release(by_guid);
}

// Each name's bytes are read as UTF-16 little-endian. "ThirteenCharacters" is 26 bytes, so bytes
// 16 to 25 fold a second time into GUID bytes 0 to 9, while bytes 10 to 15 keep their first pass,
// which is why they still come in equal pairs.
INSTANTIATE_TEST_SUITE_P(
    Names, WanGuidTest,
    ::testing::Values(
        // Bytes 41 00 42 00: the running sum 41, 41, 83, 83.
        WanGuidCase{"TwoCharacters", u"AB", {0x41, 0x41, 0x83, 0x83}},
        // Exactly 16 bytes: the name is the GUID.
        WanGuidCase{
            "EightCharacters", u"ABCDEFGH", {0x41, 0, 0x42, 0, 0x43, 0, 0x44, 0, 0x45, 0, 0x46, 0, 0x47, 0, 0x48, 0}},
        // 18 bytes: the last two fold into bytes 0 and 1 again (0x41 ^ 0x6D, 0x41 ^ 0x2C).
        WanGuidCase{"NineCharacters",
                    u"ABCDEFGHI",
                    {0x2C, 0x6D, 0x83, 0x83, 0xC6, 0xC6, 0x0A, 0x0A, 0x4F, 0x4F, 0x95, 0x95, 0xDC, 0xDC, 0x24, 0x24}},
        WanGuidCase{"ThirteenCharacters",
                    u"VPN to office",
                    {0xBA, 0xEC, 0xF4, 0x52, 0x4F, 0xBB, 0x0A, 0x1E, 0x0B, 0x83, 0xF7, 0xF7, 0x17, 0x17, 0x86, 0x86}}),
    [](const ::testing::TestParamInfo<WanGuidCase>& param) { return std::string(param.param.name); });

// The second registration of the same pair finds the first record under the pair list's lock, logs
// that it exists, drops the found reference and returns success, so the record and its name stay
// as first made.
TEST_F(AdapterConnectionsTest, RegisteringAPairTwiceChangesNothing) {
  ASSERT_EQ(register_wan(kRemote, kLocal, u"First"), STATUS_SUCCESS);
  // No line may carry the GUID of "AB", so the derived GUID really follows the registration name.
  EXPECT_EQ(count_lines("Registered WAN adapter GUID: {83834141-0000-0000-0000-000000000000} Local: "
                        "00:15:5D:01:02:03 Remote: 02:00:54:55:4E:01"),
            0u)
      << "the GUID of \"First\" is not that of \"AB\"";
  EXPECT_EQ(count_lines_containing("Registered WAN adapter GUID: {"), 1u);
  // A different name does not matter: duplicates are detected by addresses alone.
  EXPECT_EQ(register_wan(kRemote, kLocal, u"Second"), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Such adapter is already registered"), 1u);
  EXPECT_EQ(linked("hlAdaptConnByGUID"), 1);
  EXPECT_EQ(linked("hlAdaptConnByAddrPair"), 1);
  EXPECT_EQ(linked("hlAdaptConnByRemoteAddr"), 1);
  EXPECT_EQ(text_of(lookup(kRemote, kLocal)->registration_name), u"First");
}

// The GUID bytes 41 41 83 83 and then zeros print as {83834141-0000-...}: Data1 is read as a
// little-endian ULONG, and the local address is printed before the remote one.
TEST_F(AdapterConnectionsTest, TheRegistrationAndUnregistrationLinesNameTheGuidAndBothAddresses) {
  ASSERT_EQ(register_wan(kRemote, kLocal, u"AB"), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Registered WAN adapter GUID: {83834141-0000-0000-0000-000000000000} Local: "
                        "00:15:5D:01:02:03 Remote: 02:00:54:55:4E:01"),
            1u);
  // Unregistration keeps looking up and unlinking until nothing matches, so afterwards each of the
  // three lists is empty.
  ASSERT_EQ(unregister_wan(kRemote, kLocal), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Unregistered WAN adapter GUID: {83834141-0000-0000-0000-000000000000} Local: "
                        "00:15:5D:01:02:03 Remote: 02:00:54:55:4E:01"),
            1u);
  EXPECT_EQ(lookup(kRemote, kLocal), nullptr);
  EXPECT_EQ(linked("hlAdaptConnByGUID"), 0);
  EXPECT_EQ(linked("hlAdaptConnByAddrPair"), 0);
  EXPECT_EQ(linked("hlAdaptConnByRemoteAddr"), 0);
}

// A zero local address is hashed into the pair bucket of (kRemote, zero), so the first look-up
// with kLocal misses the pair list and finds the link through the remote list. Its stored local
// address is all zero and the sought one is not, so the link copies kLocal, is filed again in both
// lists and logs the change once.
TEST_F(AdapterConnectionsTest, ALinkWithoutItsLocalAddressLearnsTheFirstOneItIsFoundWith) {
  ASSERT_EQ(register_wan(kRemote, kZeroMac, u"Dial-up"), STATUS_SUCCESS);
  {
    const Record found = lookup(kRemote, kLocal);
    ASSERT_NE(found, nullptr) << "found through its remote address";
    EXPECT_EQ(std::memcmp(found->local_address, kLocal.data(), 6), 0);
  }
  EXPECT_EQ(count_lines("Updated adapter local address"), 1u);
  // The link now sits in the pair bucket for kLocal and is found there directly, so nothing more
  // is learned.
  EXPECT_NE(lookup(kRemote, kLocal), nullptr);
  EXPECT_EQ(count_lines("Updated adapter local address"), 1u) << "now found by the pair";
  // Found through its remote address with any other local address, which it does not learn.
  for (const Mac& other : {kZeroMac, kOtherLocal}) {
    // Both other local addresses miss the pair list and match on the remote address only; the
    // stored local address is no longer zero, so it stays kLocal.
    const Record found = lookup(kRemote, other);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::memcmp(found->local_address, kLocal.data(), 6), 0);
  }
  EXPECT_EQ(count_lines("Updated adapter local address"), 1u);
  EXPECT_EQ(linked("hlAdaptConnByAddrPair"), 1);
  EXPECT_EQ(linked("hlAdaptConnByRemoteAddr"), 1);
}

// The second registration's look-up falls back to the remote list, finds the first link and makes
// it learn kLocal, so no second record is created.
TEST_F(AdapterConnectionsTest, ARemoteAddressKnownWithoutLocalIsOneLink) {
  // A link of the same remote address refuses another registration whatever its local address:
  // the second one learns the local address instead.
  ASSERT_EQ(register_wan(kRemote, kZeroMac, u"First"), STATUS_SUCCESS);
  ASSERT_EQ(register_wan(kRemote, kLocal, u"Second"), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Such adapter is already registered"), 1u);
  EXPECT_EQ(linked("hlAdaptConnByGUID"), 1);
  EXPECT_EQ(text_of(lookup(kRemote, kLocal)->registration_name), u"First");
  // Known by its remote address: unregistering with another local address finds it too.
  ASSERT_EQ(unregister_wan(kRemote, kOtherLocal), STATUS_SUCCESS);
  EXPECT_EQ(linked("hlAdaptConnByGUID"), 0);
  EXPECT_EQ(linked("hlAdaptConnByAddrPair"), 0);
  EXPECT_EQ(linked("hlAdaptConnByRemoteAddr"), 0);
}

// With no match the unregistration loop never runs and still returns success, and nothing is
// logged.
TEST_F(AdapterConnectionsTest, UnregisteringAnUnknownPairSucceeds) {
  EXPECT_EQ(unregister_wan(kRemote, kLocal), STATUS_SUCCESS);
  ASSERT_EQ(register_wan(kRemote, kLocal, u"Link"), STATUS_SUCCESS);
  // Swapped, kLocal becomes the remote address, and no link has that remote address.
  EXPECT_EQ(unregister_wan(kLocal, kRemote), STATUS_SUCCESS);
  EXPECT_EQ(linked("hlAdaptConnByGUID"), 1) << "the reversed pair is another one";
  EXPECT_EQ(count_lines_containing("Unregistered WAN adapter"), 0u);
}

// For these lengths both buckets are plain byte sums. For length 2 the pair bucket is 1 + 2 + 8 ×
// (32 + 31) = 507, and 507 & 63 = 59, while the remote bucket is 1 + 2 = 3.
TEST_F(AdapterConnectionsTest, AddressLengthsOtherThanSixHashByteByByte) {
  const UCHAR remote[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  const UCHAR local[32] = {32, 31, 30};
  const std::u16string name = u"Long";
  const UNICODE_STRING counted_name = counted(name);
  // Each length makes its own link, because both matchers compare the stored length first. All
  // four share one GUID, derived from "Long", and the GUID list does not check for duplicates.
  for (ULONG length : {1u, 2u, 8u, 32u}) {
    SCOPED_TRACE(length);
    ASSERT_EQ(AdapterConnInfo_RegisterWANConnection(remote, local, length, &counted_name), STATUS_SUCCESS);
    AdapterConnInfo* info = nullptr;
    ASSERT_EQ(AdapterConnInfo_LookupByAddresses(remote, local, length, &info), STATUS_SUCCESS);
    EXPECT_EQ(info->address_length, length);
    obj_release(info);
  }
  EXPECT_EQ(linked("hlAdaptConnByGUID"), 4) << "one link per length";
  for (ULONG length : {1u, 2u, 8u, 32u}) {
    ASSERT_EQ(AdapterConnInfo_UnregisterWANConnection(remote, local, length), STATUS_SUCCESS);
  }
  EXPECT_EQ(linked("hlAdaptConnByGUID"), 0);
}

TEST_F(AdapterConnectionsTest, BadArgumentsAreRefused) {
  const std::u16string name = u"Link";
  const UNICODE_STRING good = counted(name);
  // WAN registration refuses an empty name, whereas the LAN path accepts a null one.
  const UNICODE_STRING empty = {};
  // Length 8 with no buffer fails the readability check.
  const UNICODE_STRING unreadable = {8, 8, nullptr};
  const UCHAR* r = kRemote.data();
  const UCHAR* l = kLocal.data();
  EXPECT_EQ(AdapterConnInfo_RegisterWANConnection(nullptr, l, 6, &good), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_RegisterWANConnection(r, nullptr, 6, &good), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_RegisterWANConnection(r, l, 0, &good), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_RegisterWANConnection(r, l, 33, &good), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_RegisterWANConnection(r, l, 6, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_RegisterWANConnection(r, l, 6, &empty), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_RegisterWANConnection(r, l, 6, &unreadable), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_UnregisterWANConnection(nullptr, l, 6), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_UnregisterWANConnection(r, l, 33), STATUS_INVALID_PARAMETER);
  // The non-null sentinel shows that *info is cleared before the other arguments are checked.
  AdapterConnInfo* info = reinterpret_cast<AdapterConnInfo*>(1);
  EXPECT_EQ(AdapterConnInfo_LookupByAddresses(r, nullptr, 6, &info), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(info, nullptr) << "cleared first";
  EXPECT_EQ(AdapterConnInfo_LookupByAddresses(r, l, 0, &info), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_LookupByAddresses(r, l, 6, nullptr), STATUS_INVALID_PARAMETER);
  // With valid arguments and empty lists, both hash lists miss and the result is STATUS_NOT_FOUND.
  EXPECT_EQ(AdapterConnInfo_LookupByAddresses(r, l, 6, &info), STATUS_NOT_FOUND);

  info = reinterpret_cast<AdapterConnInfo*>(1);
  EXPECT_EQ(AdapterConnInfo_RegisterNormalConnection(&kLanGuid, &kMediumMarkerEthernet, &good, l, 33, &info),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(AdapterConnInfo_RegisterNormalConnection(nullptr, &kMediumMarkerEthernet, &good, l, 6, &info),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_RegisterNormalConnection(&kLanGuid, nullptr, &good, l, 6, &info), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_RegisterNormalConnection(&kLanGuid, &kMediumMarkerEthernet, &good, l, 6, nullptr),
            STATUS_INVALID_PARAMETER);
  // An unreadable name is refused, whereas a null name sends the LAN path to read the name from
  // the system.
  EXPECT_EQ(AdapterConnInfo_RegisterNormalConnection(&kLanGuid, &kMediumMarkerEthernet, &unreadable, l, 6, &info),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionGUID(nullptr, &info), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionName(nullptr, 0, &info), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionNameWildcard(&unreadable, 1, &info), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(AdapterConnInfo_EnsureConnectionExistsByGUID(nullptr, 0));
  EXPECT_EQ(linked("hlAdaptConnByGUID"), 0);
}

// With "taci" allocations failing, obj_create fails first and RegisterWANConnection gets a null
// record back, which it releases and then returns the failure.
TEST_F(AdapterConnectionsTest, AWanRecordThatCannotBeBuiltLeavesNothing) {
  const std::u16string name = u"Link";
  const UNICODE_STRING counted_name = counted(name);
  km::control::fail_allocations(km::pool_tag("taci"), true);
  EXPECT_EQ(AdapterConnInfo_RegisterWANConnection(kRemote.data(), kLocal.data(), 6, &counted_name),
            STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("taci"), false);
  // A name whose buffer is too large for the size classes comes from the pool under the strings' tag.
  const std::u16string long_name(3000, u'x');
  const UNICODE_STRING counted_long = counted(long_name);
  // Here the record exists but duplicating the 6000-byte name fails; create_wan_record releases
  // the record and its destructor frees whatever names were made, so nothing is linked or logged.
  km::control::fail_allocations(km::pool_tag("tUSn"), true);
  EXPECT_EQ(AdapterConnInfo_RegisterWANConnection(kRemote.data(), kLocal.data(), 6, &counted_long),
            STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tUSn"), false);
  EXPECT_EQ(linked("hlAdaptConnByGUID"), 0);
  EXPECT_EQ(lookup(kRemote, kLocal), nullptr);
  EXPECT_EQ(count_lines_containing("Registered WAN adapter"), 0u);
  EXPECT_EQ(register_wan(kRemote, kLocal, long_name), STATUS_SUCCESS) << "and with memory it is registered";
}

// ---- LAN records

TEST_F(AdapterConnectionsTest, ALanRecordIsInTheGuidListAloneAndTheCallerHoldsItsOwnReference) {
  // The address is used only for a look-up by addresses, which cannot find a LAN record because
  // LAN records are linked into the GUID list only.
  const Mac address = {0x00, 0x15, 0x5D, 0x00, 0x00, 0x01};
  Record lan = register_lan_named(kLanGuid, u"Ethernet 2");
  ASSERT_NE(lan, nullptr);
  EXPECT_EQ(count_lines("Registered adapter GUID: {6B29FC40-CA47-1067-B31D-00DD010662DA}"), 1u);
  EXPECT_EQ(lan->status, 0u);
  EXPECT_EQ(lan->address_length, 6);
  EXPECT_EQ(lan->registration_name.Buffer, nullptr);
  EXPECT_EQ(text_of(lan->ConnectionName), u"Ethernet 2");
  EXPECT_EQ(lan->ConnectionName.MaximumLength, lan->ConnectionName.Length + 2);
  // obj_create's reference is handed to the caller, and the GUID list holds one of its own.
  EXPECT_EQ(obj_header(lan.get())->count, 2) << "the caller's and the list's";
  EXPECT_EQ(linked("hlAdaptConnByGUID"), 1);
  EXPECT_EQ(linked("hlAdaptConnByAddrPair"), 0);
  EXPECT_EQ(linked("hlAdaptConnByRemoteAddr"), 0);

  // RegisterNormalConnection inserts without searching, so the same GUID gives a second record.
  Record again = register_lan_named(kLanGuid, u"Ethernet 2");
  EXPECT_EQ(linked("hlAdaptConnByGUID"), 2) << "no duplicate check";

  AdapterConnInfo* info = reinterpret_cast<AdapterConnInfo*>(1);
  EXPECT_EQ(AdapterConnInfo_LookupByAddresses(kZeroMac.data(), address.data(), 6, &info), STATUS_NOT_FOUND);
  unregister_lan(std::move(again));
  EXPECT_EQ(AdapterConnInfo_UnregisterNormalConnection(lan.get()), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Unregistered adapter GUID: {6B29FC40-CA47-1067-B31D-00DD010662DA}"), 2u);
  EXPECT_EQ(linked("hlAdaptConnByGUID"), 0);
  // Unlinking dropped the list's reference; the caller's is released when `lan` goes.
  EXPECT_EQ(obj_header(lan.get())->count, 1) << "the caller's own, dropped when it is done";
  // A second unregistration removes nothing, because the record is no longer in any list, but it
  // still returns success.
  EXPECT_EQ(AdapterConnInfo_UnregisterNormalConnection(lan.get()), STATUS_SUCCESS) << "twice";
  EXPECT_EQ(AdapterConnInfo_UnregisterNormalConnection(nullptr), STATUS_SUCCESS);
}

// `logged` is the exact line that must appear once: the detected name or the failed query.
struct LanNameCase {
  const char* name;
  GUID guid;
  const char16_t* class_key_name;  // null: no key
  std::u16string expected;
  const char* logged;
};

class LanNameTest : public AdapterConnectionsTest, public ::testing::WithParamInterface<LanNameCase> {};

// With no name given, registration asks Internal_Query_Interface_Name; whatever the query returns,
// the record is inserted, at worst with an empty name.
TEST_P(LanNameTest, ALanRecordWithoutANameTakesTheOneTheSystemKeeps) {
  const LanNameCase& c = GetParam();
  if (c.class_key_name != nullptr) adapter_testing::put_connection_name(c.guid, c.class_key_name);
  const Record lan = register_lan(c.guid);
  ASSERT_NE(lan, nullptr) << "registered whatever the name";
  EXPECT_EQ(text_of(lan->ConnectionName), c.expected);
  EXPECT_EQ(count_lines(c.logged), 1u);
  EXPECT_EQ(AdapterConnInfo_UnregisterNormalConnection(lan.get()), STATUS_SUCCESS);
}

// The WAN marker's GUID gets "#WAN" without a class key; an unknown GUID fails the registry read,
// the status is logged and the name stays empty.
INSTANTIATE_TEST_SUITE_P(
    Names, LanNameTest,
    ::testing::Values(LanNameCase{"FromTheNetworkClassKey", kLanGuid, u"Local Area Connection",
                                  u"Local Area Connection", "Detected connection name: 'Local Area Connection'"},
                      LanNameCase{"TheWanAdapter", adapter_testing::guid_of(kMediumMarkerWAN), nullptr, u"#WAN",
                                  "Detected connection name: '#WAN'"},
                      LanNameCase{"NoKeyIsAFailedReadAndAnEmptyName", kOtherLanGuid, nullptr, u"",
                                  "Internal_Query_Interface_Name failed: 0xC0000034"}),
    [](const ::testing::TestParamInfo<LanNameCase>& param) { return std::string(param.param.name); });

// The connection key exists but has no "Name" value, so the query succeeds with an empty string
// and the detected-name line prints it empty.
TEST_F(AdapterConnectionsTest, AKeyWithoutANameValueGivesAnEmptyName) {
  ASSERT_EQ(platform::registry().create_key(adapter_testing::connection_key(adapter_testing::registry_text(kLanGuid))),
            platform::RegStatus::Created);
  const Record lan = register_lan(kLanGuid);
  EXPECT_EQ(lan->ConnectionName.Length, 0);
  EXPECT_EQ(count_lines("Detected connection name: ''"), 1u);
  EXPECT_EQ(AdapterConnInfo_UnregisterNormalConnection(lan.get()), STATUS_SUCCESS);
}

// The registry is read only at PASSIVE_LEVEL, so at DISPATCH_LEVEL the query fails and its status
// is logged. The record is still registered, and with a length of 0 and no address it keeps a zero
// address length.
TEST_F(AdapterConnectionsTest, AboveAPassiveLevelTheNameIsNotReadAndStaysEmpty) {
  adapter_testing::put_connection_name(kLanGuid, u"Local Area Connection");
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  AdapterConnInfo* info = nullptr;
  const NTSTATUS status =
      AdapterConnInfo_RegisterNormalConnection(&kLanGuid, &kMediumMarkerEthernet, nullptr, nullptr, 0, &info);
  KeLowerIrql(old_irql);
  ASSERT_EQ(status, STATUS_SUCCESS);
  // The Record takes over the caller's reference returned through info.
  const Record lan(info);
  EXPECT_EQ(lan->ConnectionName.Length, 0);
  EXPECT_EQ(lan->address_length, 0);
  EXPECT_EQ(count_lines("Internal_Query_Interface_Name failed: 0xC0000148"), 1u);
  EXPECT_EQ(AdapterConnInfo_UnregisterNormalConnection(lan.get()), STATUS_SUCCESS);
}

// ---- Look-ups

TEST_F(AdapterConnectionsTest, LookupsWithoutAnOutPointerOnlyTellWhetherARecordIsThere) {
  Record lan = register_lan_named(kLanGuid, u"Office LAN");
  const LONG held = obj_header(lan.get())->count;
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionGUID(&kLanGuid, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionGUID(&kOtherLanGuid, nullptr), STATUS_NOT_FOUND);
  const std::u16string name = u"Office LAN";
  const std::u16string other = u"Home LAN";
  const UNICODE_STRING counted_name = counted(name);
  const UNICODE_STRING counted_other = counted(other);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionName(&counted_name, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionName(&counted_other, 0, nullptr), STATUS_NOT_FOUND);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionNameWildcard(&counted_name, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(AdapterConnInfo_LookupByConnectionNameWildcard(&counted_other, 0, nullptr), STATUS_NOT_FOUND);
  EXPECT_EQ(obj_header(lan.get())->count, held) << "every reference a look-up took is back";
  unregister_lan(std::move(lan));
}

// A require_status of 0 asks only whether the GUID is listed; any other value also needs a
// non-zero status, and a LAN record starts at 0 from its zero-filled block.
TEST_F(AdapterConnectionsTest, EnsureConnectionExistsAsksForANonZeroStatusWhenTold) {
  Record lan = register_lan_named(kLanGuid, u"Office LAN");
  EXPECT_TRUE(AdapterConnInfo_EnsureConnectionExistsByGUID(&kLanGuid, 0));
  EXPECT_FALSE(AdapterConnInfo_EnsureConnectionExistsByGUID(&kLanGuid, 1)) << "status 0";
  AdapterConnInfo_NotifyStatusChanged(lan.get(), 1);
  EXPECT_TRUE(AdapterConnInfo_EnsureConnectionExistsByGUID(&kLanGuid, 1));
  // The status byte is written into a LONG field, so 0xFF reads back as 255.
  AdapterConnInfo_NotifyStatusChanged(lan.get(), 0xFF);
  EXPECT_EQ(lan->status, 0xFFu) << "the byte, widened";
  AdapterConnInfo_NotifyStatusChanged(nullptr, 1);
  EXPECT_FALSE(AdapterConnInfo_EnsureConnectionExistsByGUID(&kOtherLanGuid, 0));
  unregister_lan(std::move(lan));
  // Once the record is unlinked, the GUID look-up fails and the answer is FALSE.
  EXPECT_FALSE(AdapterConnInfo_EnsureConnectionExistsByGUID(&kLanGuid, 0));
}

// `flags` goes to the exact form as its ignore-case byte (cut to a UCHAR) or to the wildcard form
// as it is.
struct NameLookupCase {
  const char* name;
  std::u16string sought;
  bool wildcard;
  ULONG flags;  // the ignore-case byte, or the wildcard form's flags
  int found;    // index of the record found (0 "Office LAN", 1 "Домашняя сеть"), -1 for none
};

class NameLookupTest : public AdapterConnectionsTest, public ::testing::WithParamInterface<NameLookupCase> {};

// Each sought text matches at most one of the two names, so the record found does not depend on
// the order of the list.
TEST_P(NameLookupTest, FindsTheFirstRecordWhoseNameMatches) {
  const NameLookupCase& c = GetParam();
  std::vector<Record> lans;
  lans.push_back(register_lan_named(kLanGuid, u"Office LAN"));
  lans.push_back(register_lan_named(kOtherLanGuid, u"Домашняя сеть"));
  const UNICODE_STRING sought = counted(c.sought);
  AdapterConnInfo* info = nullptr;
  const NTSTATUS status = c.wildcard
                              ? AdapterConnInfo_LookupByConnectionNameWildcard(&sought, c.flags, &info)
                              : AdapterConnInfo_LookupByConnectionName(&sought, static_cast<UCHAR>(c.flags), &info);
  if (c.found < 0) {
    EXPECT_EQ(status, STATUS_NOT_FOUND);
    EXPECT_EQ(info, nullptr);
  } else {
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(info, lans[c.found].get());
    obj_release(info);
  }
  for (Record& lan : lans) unregister_lan(std::move(lan));
}

// The wildcard form tests only the low byte: 0x80 ignores case, while 0x100 has a zero low byte
// and stays case-sensitive. The Cyrillic cases rely on str_equal_nocase_w and the wildcard matcher
// folding beyond ASCII.
INSTANTIATE_TEST_SUITE_P(
    Lookups, NameLookupTest,
    ::testing::Values(NameLookupCase{"Exact", u"Office LAN", false, 0, 0},
                      NameLookupCase{"ExactIsCaseSensitive", u"office lan", false, 0, -1},
                      NameLookupCase{"IgnoringCase", u"office lan", false, 1, 0},
                      NameLookupCase{"IgnoringCaseCyrillic", u"ДОМАШНЯЯ СЕТЬ", false, 1, 1},
                      NameLookupCase{"APrefixIsNoName", u"Office", false, 1, -1},
                      NameLookupCase{"WildcardStar", u"Office*", true, 0, 0},
                      NameLookupCase{"WildcardQuestionMark", u"Office?LAN", true, 0, 0},
                      NameLookupCase{"WildcardIsCaseSensitiveWithoutTheFlag", u"office*", true, 0, -1},
                      NameLookupCase{"WildcardIgnoresCaseWithLowByteOne", u"office*", true, 1, 0},
                      NameLookupCase{"WildcardAnyLowBitIgnoresCase", u"*СЕТЬ", true, 0x80, 1},
                      NameLookupCase{"WildcardHigherBitsAloneKeepCase", u"office*", true, 0x100, -1},
                      NameLookupCase{"WildcardNoMatch", u"*WAN*", true, 1, -1}),
    [](const ::testing::TestParamInfo<NameLookupCase>& param) { return std::string(param.param.name); });

// ---- Notices

TEST_F(AdapterConnectionsTest, ALocalAddressNoticeNeverShortensTheStoredLength) {
  // The notice copies `length` bytes and only ever raises address_length.
  Record lan = register_lan_named(kLanGuid, u"Office LAN");
  const UCHAR longer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const UCHAR shorter[4] = {9, 9, 9, 9};
  AdapterConnInfo_NotifyLocalAddressChanged(lan.get(), longer, 8);
  EXPECT_EQ(lan->address_length, 8);
  // After the 8-byte notice the address is 1..8; the 4-byte one overwrites bytes 0 to 3 only,
  // giving 9 9 9 9 5 6 7 8, and the length stays 8.
  AdapterConnInfo_NotifyLocalAddressChanged(lan.get(), shorter, 4);
  EXPECT_EQ(lan->address_length, 8) << "the length never shrinks";
  const UCHAR expected[8] = {9, 9, 9, 9, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(lan->local_address, expected, 8), 0);
  // 33 bytes is above the maximum address length, so this notice, like the two with a null
  // argument after it, returns before writing.
  const UCHAR too_long[33] = {};
  AdapterConnInfo_NotifyLocalAddressChanged(lan.get(), too_long, 33);
  AdapterConnInfo_NotifyLocalAddressChanged(lan.get(), nullptr, 4);
  AdapterConnInfo_NotifyLocalAddressChanged(nullptr, longer, 4);
  EXPECT_EQ(std::memcmp(lan->local_address, expected, 8), 0) << "ignored";
  unregister_lan(std::move(lan));
}

}  // namespace
