// The names of WAN links from the RAS list: what each push gives a link's ConnectionName and
// ConnectionString (texts cut, trailing NUL dropped, short lengths empty), buffers rewritten in
// place or grown with the old one kept, the names a new link finds, and failures that are only
// logged.
#include <gtest/gtest.h>

#include <string>

#include "adapter_test_support.h"
#include "km/control/pool.h"

namespace {

using adapter_testing::AdapterConnectionsTest;
using adapter_testing::Mac;
using adapter_testing::push_ras;
using adapter_testing::Record;
using adapter_testing::text_of;
using ras_records::BufferBuilder;
using ras_records::Bytes;
using ras_records::numbered_guid;

// Each numbered link built by link(n) takes kRasRemote with its last byte replaced by n, so links
// 1 and 2 get distinct remote addresses while all of them share kRasLocal as the local address.
constexpr Mac kRasRemote = {0x02, 0x00, 0x52, 0x41, 0x53, 0x01};
constexpr Mac kRasLocal = {0x00, 0x15, 0x5D, 0x52, 0x41, 0x53};

// A registration name of 16 bytes is the link's GUID itself.
std::u16string name_for_guid(const GUID& guid) {
  // 16 bytes give 8 char16_t units, filled by a raw copy of the GUID's bytes, so units may hold
  // any value, zeros included.
  std::u16string name(sizeof(GUID) / sizeof(char16_t), u'\0');
  std::memcpy(name.data(), &guid, sizeof guid);
  return name;
}

class RasRefreshTest : public AdapterConnectionsTest {
 protected:
  // A WAN link whose GUID is numbered_guid(n), held by the test.
  Record link(uint32_t n) {
    const Mac remote = {kRasRemote[0], kRasRemote[1], kRasRemote[2],
                        kRasRemote[3], kRasRemote[4], static_cast<UCHAR>(n)};
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // Record; a failed registration is reported and the test then goes on to the lookup.
    EXPECT_EQ(register_wan(remote, kRasLocal, name_for_guid(numbered_guid(n))), STATUS_SUCCESS);
    return lookup(remote, kRasLocal);
  }
};

// Copies the units in the host's byte order, two bytes each. A terminator is added only if the
// string itself holds one, which lets cases control trailing NULs exactly.
Bytes utf16_bytes(const std::u16string& text) {
  Bytes bytes(text.size() * sizeof(char16_t));
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

// name_bytes and string_bytes are the raw bytes placed in the entry's name and string fields;
// connection_name and connection_string are the texts the record must hold after the push.
struct TextCase {
  const char* name;
  Bytes name_bytes;
  Bytes string_bytes;
  std::u16string connection_name;
  std::u16string connection_string;
};

class RasTextTest : public RasRefreshTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(RasTextTest, APushSetsTheNamesOfTheLinksOfItsGuids) {
  const TextCase& c = GetParam();
  const Record wan = link(1);
  push_ras(BufferBuilder().entry_bytes(numbered_guid(1), c.name_bytes, c.string_bytes));
  EXPECT_EQ(text_of(wan->ConnectionName), c.connection_name);
  EXPECT_EQ(text_of(wan->ConnectionString), c.connection_string);
  // The unit just past Length must be zero, whether the name was written in place or into a grown
  // buffer.
  EXPECT_EQ(wan->ConnectionName.Buffer[wan->ConnectionName.Length / sizeof(WCHAR)], u'\0');
}

// Traces: "OnlyOneNulDropped" has 8 bytes, whose last two are zero, so 6 bytes are kept and read
// "ab\0". A 1-byte string masks to 0 bytes and is empty. {0x41,0x00,0x42} masks to 2 bytes and
// reads "A", while {0,0} drops its NUL to 0 bytes. 40000 units (80000 bytes) are cut to 65532
// bytes, which is 32766 units. 300 units need 602 bytes, more than the first buffer's 256.
INSTANTIATE_TEST_SUITE_P(
    Texts, RasTextTest,
    ::testing::Values(
        TextCase{"TrailingNulDropped", utf16_bytes(std::u16string(u"Office VPN\0", 11)),
                 utf16_bytes(std::u16string(u"vpn.example.com\0", 16)), u"Office VPN", u"vpn.example.com"},
        TextCase{"WithoutTrailingNul", utf16_bytes(u"Office VPN"), utf16_bytes(u"vpn.example.com"), u"Office VPN",
                 u"vpn.example.com"},
        TextCase{"OnlyOneNulDropped", utf16_bytes(std::u16string(u"ab\0\0", 4)), {}, std::u16string(u"ab\0", 3), u""},
        TextCase{"LengthsZeroAndOneAreEmpty", {}, {0x41}, u"", u""},
        TextCase{"AnOddLastByteIsNoCharacter", {0x41, 0x00, 0x42}, {0x00, 0x00}, u"A", u""},
        TextCase{"GrownBeyondTheFirstBuffer", utf16_bytes(std::u16string(300, u'n')), utf16_bytes(u"s"),
                 std::u16string(300, u'n'), u"s"},
        TextCase{"CutTo65532Bytes", utf16_bytes(std::u16string(40000, u'n')), {}, std::u16string(32766, u'n'), u""}),
    [](const ::testing::TestParamInfo<TextCase>& param) { return std::string(param.param.name); });

TEST_F(RasRefreshTest, ANameIsRewrittenInPlaceUntilItOutgrowsItsBufferWhichThenStays) {
  const Record wan = link(1);
  push_ras(BufferBuilder().entry(numbered_guid(1), u"Dial-up", u"555-0100"));
  const PWCH first = wan->ConnectionName.Buffer;
  push_ras(BufferBuilder().entry(numbered_guid(1), u"VPN", u"555-0100"));
  EXPECT_EQ(wan->ConnectionName.Buffer, first) << "in place";
  EXPECT_EQ(text_of(wan->ConnectionName), u"VPN");
  EXPECT_EQ(wan->ConnectionName.MaximumLength, 256);

  const std::u16string longer(200, u'L');
  push_ras(BufferBuilder().entry(numbered_guid(1), longer, u"555-0100"));
  EXPECT_NE(wan->ConnectionName.Buffer, first);
  EXPECT_EQ(wan->ConnectionName.MaximumLength, (400 + 2) * 3 / 2);
  EXPECT_EQ(text_of(wan->ConnectionName), longer);
  EXPECT_EQ(std::u16string(first), u"VPN") << "a holder of the old buffer still reads a whole name";
}

// Entries are applied in list order, and each one refreshes every record whose GUID matches, so
// GUID 1's second entry overwrites the first. The LAN record registered under GUID 1 is renamed as
// well, and GUID 3 matches no record.
TEST_F(RasRefreshTest, EveryRecordOfTheGuidTakesTheEntriesInOrder) {
  const Record wan = link(1);
  const Record other = link(2);
  const std::u16string lan_name = u"Office LAN";
  Record lan = register_lan(numbered_guid(1), &lan_name);
  push_ras(BufferBuilder()
               .entry(numbered_guid(1), u"First", u"1")
               .entry(numbered_guid(3), u"Nobody's", u"3")
               .entry(numbered_guid(1), u"Second", u"2"));
  EXPECT_EQ(text_of(wan->ConnectionName), u"Second") << "the later entry of the GUID";
  EXPECT_EQ(text_of(wan->ConnectionString), u"2");
  EXPECT_EQ(text_of(lan->ConnectionName), u"Second") << "a LAN record of that GUID too";
  EXPECT_EQ(text_of(other->ConnectionName), u"");

  // Only the GUIDs of listed entries are refreshed; nothing clears the names of the others.
  push_ras(BufferBuilder().entry(numbered_guid(2), u"Other", u"x"));
  EXPECT_EQ(text_of(wan->ConnectionName), u"Second") << "a GUID no longer listed keeps its names";
  EXPECT_EQ(text_of(other->ConnectionName), u"Other");
  unregister_lan(std::move(lan));
}

// The list is pushed before the link exists, so the link must find its names at registration.
// "Home VPN" fits the first buffer, so MaximumLength stays 256.
TEST_F(RasRefreshTest, ANewLinkTakesItsNamesFromTheCurrentList) {
  push_ras(BufferBuilder().entry(numbered_guid(1), u"Home VPN", u"vpn.example.net").index_last().gap(3));
  const Record wan = link(1);
  EXPECT_EQ(text_of(wan->ConnectionName), u"Home VPN");
  EXPECT_EQ(text_of(wan->ConnectionString), u"vpn.example.net");
  EXPECT_EQ(wan->ConnectionName.MaximumLength, 256);
}

// Failing allocations under the strings' tag makes the 6000-byte name's growth fail with
// STATUS_INSUFFICIENT_RESOURCES. The failure is only logged, and "555-0199" has the same length as
// "555-0100", so it is written in place without allocating and still succeeds.
TEST_F(RasRefreshTest, ANameThatCannotGrowIsLoggedAndTheStringStillChanges) {
  const Record wan = link(1);
  push_ras(BufferBuilder().entry(numbered_guid(1), u"Dial-up", u"555-0100"));
  const std::u16string long_name(3000, u'n');  // beyond the size classes: a pool block of the strings' tag
  km::control::fail_allocations(km::pool_tag("tUSn"), true);
  push_ras(BufferBuilder().entry(numbered_guid(1), long_name, u"555-0199"));
  km::control::fail_allocations(km::pool_tag("tUSn"), false);
  EXPECT_EQ(count_lines("UpdateAdapterConnection_US_Field(ConnectionName) failed: 0xC000009A"), 1u);
  EXPECT_EQ(text_of(wan->ConnectionName), u"Dial-up");
  EXPECT_EQ(text_of(wan->ConnectionString), u"555-0199");
}

using AdapterStartTest = corbel_testing::CorbelStoppedTest;

// Failing allocations under this tag makes the subscription fail. The module's init logs the
// failure and returns it, and the start then fails with the same status, logged a second time by
// process_auto_init.
TEST_F(AdapterStartTest, AFailedSubscriptionFailsTheStart) {
  km::control::fail_allocations(km::pool_tag("tbsi"), true);
  const NTSTATUS status = corbel_testing::start_corbel();
  km::control::fail_allocations(km::pool_tag("tbsi"), false);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(count_lines("RASConnections_Updates_Subsribe failed: 0xC000009A"), 1u);
  EXPECT_EQ(count_lines("process_auto_init failed: 0xC000009A"), 1u);
}

}  // namespace
