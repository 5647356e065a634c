// The adapter operations of the host operations table.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "adapters/host_operations.h"
#include "adapters_test_support.h"

namespace adapters_testing {

// kLanGuid is the GUID of the fixture's interface. kOtherGuid is never registered, so it serves as
// the absent GUID.
constexpr GUID kLanGuid = {0x2A2B3C4D, 0x0001, 0x4001, {0x80, 0x01, 0, 0, 0, 0, 0, 0x0A}};
constexpr GUID kOtherGuid = {0x2A2B3C4D, 0x0002, 0x4002, {0x80, 0x02, 0, 0, 0, 0, 0, 0x0B}};
constexpr UCHAR kMacA[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

class HostOperationsTest : public AdaptersTest {
 protected:
  void SetUp() override {
    AdaptersTest::SetUp();
    if (HasFatalFailure()) return;
    // Each test starts with one IPv4 interface, whose adapter the fixture then holds.
    ASSERT_EQ(add(lan(), AF_INET), STATUS_SUCCESS);
    adapter_ = get(lan().luid);
    ASSERT_NE(adapter_, nullptr);
  }

  void TearDown() override {
    // The held reference is dropped before the base teardown, while Gatrel is still loaded.
    adapter_.reset();
    AdaptersTest::TearDown();
  }

  static Nic lan() { return Nic{0x6000010, 21, kLanGuid, u"lan", NdisMedium802_3, {kMacA, kMacA + 6}}; }

  PVOID handle() const { return adapter_.get(); }
  // Tests compare against a base read at their start, because the fixture and the list already
  // hold references.
  LONG count() const { return obj_header(adapter_.get())->count; }

  Held adapter_;
};

TEST_F(HostOperationsTest, ReferenceSlotsCountAndRefuseNullArguments) {
  const LONG base = count();
  PVOID out = nullptr;
  EXPECT_EQ(ExternalAdaptAddRef(nullptr, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ExternalAdaptAddRef(handle(), nullptr), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(ExternalAdaptAddRef(handle(), &out), STATUS_SUCCESS);
  EXPECT_EQ(out, handle());
  EXPECT_EQ(count(), base + 1);
  ExternalAdaptRelease(&out);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count(), base);
  // Releasing a null slot and then an already cleared slot must neither fault nor change the
  // count.
  ExternalAdaptRelease(nullptr);
  ExternalAdaptRelease(&out);
  EXPECT_EQ(ExternalAdaptAddRefs(handle(), 5), base + 5);
  EXPECT_EQ(ExternalAdaptReleaseRefs(handle(), 5), base);
}

// Each case gives the bytes to search for, whether to pass a null pointer in their place, and the
// expected status.
struct FindCase {
  const char* name;
  std::vector<UCHAR> address;
  bool null_address;
  NTSTATUS status;
};

class FindByMacTest : public HostOperationsTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindByMacTest, FindsOnlyTheExactAddress) {
  const FindCase& c = GetParam();
  // The non-null sentinel proves that every path, failures included, writes *out.
  PVOID out = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(ExternalAdaptFindByMacAddress(c.null_address ? nullptr : c.address.data(),
                                                static_cast<ULONG>(c.address.size()), &out, nullptr),
            c.status);
  EXPECT_EQ(out, c.status == STATUS_SUCCESS ? handle() : nullptr);
  // On a miss out is null, so this release does nothing. On a hit it gives back the reference the
  // find took.
  ExternalAdaptRelease(&out);
}

INSTANTIATE_TEST_SUITE_P(Cases, FindByMacTest,
                         ::testing::Values(FindCase{"Exact", {kMacA, kMacA + 6}, false, STATUS_SUCCESS},
                                           FindCase{"ShorterPrefix", {kMacA, kMacA + 5}, false, STATUS_NOT_FOUND},
                                           FindCase{"OtherAddress", {0x02, 0, 0, 0, 0, 9}, false, STATUS_NOT_FOUND},
                                           FindCase{"LengthZero", {}, false, STATUS_INVALID_PARAMETER},
                                           FindCase{"NullAddress", {kMacA, kMacA + 6}, true, STATUS_INVALID_PARAMETER}),
                         [](const ::testing::TestParamInfo<FindCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(HostOperationsTest, FindByMacRefusesANullOutPointer) {
  EXPECT_EQ(ExternalAdaptFindByMacAddress(kMacA, 6, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(HostOperationsTest, FieldSlotsReadTheAdapter) {
  EXPECT_TRUE(same_guid(*ExternalAdaptGetGUID(handle()), kLanGuid));
  EXPECT_EQ(std::memcmp(ExternalAdaptGetMediumId(handle()), &kMediumMarkerEthernet, 16), 0);
  EXPECT_EQ(ExternalAdaptGetIndex(handle()), adapter_->index);
  EXPECT_EQ(ExternalAdaptGetIndex2(handle()), adapter_->index2);
  // An 802.3 medium is neither WAN kind, so no flag bit is set.
  EXPECT_EQ(ExternalAdaptGetFlags(handle()), 0u);
  EXPECT_EQ(ExternalAdaptGetConnInfo(handle()), adapter_->conn);
  ULONG length = 0;
  EXPECT_EQ(ExternalAdaptGetMacAddress(handle(), &length), adapter_->current_address);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(ExternalAdaptGetMacAddress(handle(), nullptr), adapter_->current_address);
  // With the current length zeroed, the getter returns null and overwrites the preset 9 with 0.
  adapter_->current_address_length = 0;
  length = 9;
  EXPECT_EQ(ExternalAdaptGetMacAddress(handle(), &length), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST_F(HostOperationsTest, GuidPresenceFollowsTheListAndTheConnectionStatus) {
  EXPECT_TRUE(ExternalAdaptIsGUIDPresent(&kLanGuid, 0));
  EXPECT_TRUE(ExternalAdaptIsGUIDPresent(&kLanGuid, 1));
  EXPECT_FALSE(ExternalAdaptIsGUIDPresent(&kOtherGuid, 0));
  // A status of 0 keeps the GUID present when no status is required, but not when one is.
  AdapterConnInfo_NotifyStatusChanged(adapter_->conn, 0);
  EXPECT_TRUE(ExternalAdaptIsGUIDPresent(&kLanGuid, 0));
  EXPECT_FALSE(ExternalAdaptIsGUIDPresent(&kLanGuid, 1));
}

TEST_F(HostOperationsTest, TheConnectionIdComesFromAWanLink) {
  const UCHAR remote[] = {0x20, 0x41, 0x53, 0x59, 0x4E, 0x00};
  const UCHAR local[] = {0x20, 0x41, 0x53, 0x59, 0x4E, 0x01};
  const std::u16string name_text = u"VPN link";
  // "VPN link" is 8 UTF-16 units, so its Length and MaximumLength are 16 bytes.
  const UNICODE_STRING name = {16, 16, const_cast<PWCH>(name_text.data())};
  ASSERT_EQ(AdapterConnInfo_RegisterWANConnection(remote, local, 6, &name), STATUS_SUCCESS);
  AdapterConnInfo* link = nullptr;
  // This lookup returns a reference, which is released after the GUID comparison.
  ASSERT_EQ(AdapterConnInfo_LookupByAddresses(remote, local, 6, &link), STATUS_SUCCESS);
  GUID guid = {};
  EXPECT_EQ(ExternalAdaptGetConnIdByAddresses(remote, local, 6, &guid), STATUS_SUCCESS);
  EXPECT_TRUE(same_guid(guid, link->connection_guid));
  obj_release(link);

  const UCHAR other[] = {0x20, 0x41, 0x53, 0x59, 0x4E, 0x07};
  GUID untouched = kOtherGuid;
  // An unregistered address pair gives STATUS_NOT_FOUND, and the GUID passed in is left as it was.
  EXPECT_EQ(ExternalAdaptGetConnIdByAddresses(other, other, 6, &untouched), STATUS_NOT_FOUND);
  EXPECT_TRUE(same_guid(untouched, kOtherGuid));
  EXPECT_EQ(ExternalAdaptGetConnIdByAddresses(remote, local, 0, &untouched), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ExternalAdaptGetConnIdByAddresses(remote, local, 6, nullptr), STATUS_INVALID_PARAMETER);
  // Unregistering keeps this WAN connection from reaching later tests.
  EXPECT_EQ(AdapterConnInfo_UnregisterWANConnection(remote, local, 6), STATUS_SUCCESS);
}

using Calls = std::vector<std::pair<ULONG, std::vector<UCHAR>>>;

VOID record_call(PVOID context, ULONG kind, ULONG length, const UCHAR* address) {
  // The bytes are copied, because the callback's pointer refers into the adapter.
  static_cast<Calls*>(context)->push_back({kind, std::vector<UCHAR>(address, address + length)});
}

struct EnumCase {
  const char* name;
  ULONG flags;
  ULONG current_length;
  ULONG permanent_length;
  size_t calls;
  bool permanent;
};

class EnumMacTest : public HostOperationsTest, public ::testing::WithParamInterface<EnumCase> {};

TEST_P(EnumMacTest, CallsOnceWithTheCurrentOrPermanentAddress) {
  const EnumCase& c = GetParam();
  adapter_->current_address_length = c.current_length;
  adapter_->permanent_address_length = c.permanent_length;
  // The last byte differs from kMacA's 0x55, so the test can tell which address was passed.
  adapter_->permanent_address[5] = 0x99;
  Calls calls;
  ExternalAdaptEnumMacAddresses(handle(), c.flags, record_call, &calls);
  ASSERT_EQ(calls.size(), c.calls);
  if (c.calls == 0) return;
  EXPECT_EQ(calls[0].first, 1u);
  const UCHAR* expected = c.permanent ? adapter_->permanent_address : adapter_->current_address;
  EXPECT_EQ(calls[0].second, std::vector<UCHAR>(expected, expected + 6));
}

INSTANTIATE_TEST_SUITE_P(Cases, EnumMacTest,
                         ::testing::Values(EnumCase{"Current", 1, 6, 6, 1, false},
                                           EnumCase{"PermanentWhenNoCurrent", 3, 0, 6, 1, true},
                                           EnumCase{"NothingWithoutBitZero", 2, 6, 6, 0, false},
                                           EnumCase{"NothingWhenBothEmpty", 1, 0, 0, 0, false}),
                         [](const ::testing::TestParamInfo<EnumCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace adapters_testing
