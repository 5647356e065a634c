// The IP black and white lists: the answers of a check for every flag combination, the entry a
// check reports, the copied names and texts, the stored byte order and short arrays, and the
// reload's cases (refused blobs and failed allocations that keep the current base, unchanged and
// disabled reloads, safe mode, the snapshot's enable rule).

#include "policy/bases/ip_lists/ip_lists.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "corbel/config.h"
#include "ip_lists_test_support.h"
#include "km/control/pool.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/status.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/samples.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using namespace ip_lists_testing;
using sd87_testing::RecordFault;

class IPBlackWhiteListsTest : public corbel_testing::CorbelTest {
 protected:
  void TearDown() override {
    // Safe mode is global state that some tests turn on; resetting it before the Corbel fixture
    // tears down keeps it from reaching the next test.
    km::control::set_safe_boot_mode(0);
    CorbelTest::TearDown();
  }

  // Publishes the blob under a value name other than the current one and loads it.
  void load(const Bytes& blob) {
    // Flipping before publishing makes the first load write kSecondName, the next kFirstName, and
    // so on. A reload whose pointer still names the current base's value keeps that base, so two
    // loads in a row under one name would leave the second blob unread.
    second_ = !second_;
    publish(second_ ? kSecondName : kFirstName, blob);
    // An ASSERT inside a void helper only returns from the helper, so a caller that must stop on a
    // failed load has to check HasFatalFailure, as the samples test does.
    ASSERT_EQ(IPBlackWhiteLists_Reload(nullptr, TRUE), STATUS_SUCCESS);
  }

 private:
  // Which of the two names the last load used; it is per test object, so each test's first load
  // uses kSecondName.
  bool second_ = false;
};

// ---- Checks

TEST_F(IPBlackWhiteListsTest, EachFlagCombinationChoosesTheLists) {
  load(black_and_white_blob());
  Current current;
  // 192.0.2.1 black only, 198.51.100.7 black and white, 2001:db8::1 black and white (IPv6),
  // 203.0.113.1 in neither.
  struct Case {
    std::optional<UCHAR> flags;  // none: a null flags pointer
    ULONG black_only;
    ULONG both;
    ULONG both_v6;
    ULONG neither;
  } cases[] = {
      {std::nullopt, kIPListBlackListed, kIPListWhiteListed, kIPListWhiteListed, kIPListNotListed},
      {0x07, kIPListBlackListed, kIPListWhiteListed, kIPListWhiteListed, kIPListNotListed},
      {0x03, kIPListBlackListed, kIPListBlackListed, kIPListBlackListed, kIPListNotListed},
      {0x05, kIPListNotListed, kIPListWhiteListed, kIPListWhiteListed, kIPListNotListed},
      {0x01, kIPListNotListed, kIPListNotListed, kIPListNotListed, kIPListNotListed},
      {0x06, kIPListNotListed, kIPListNotListed, kIPListNotListed, kIPListNotListed},
      {0x00, kIPListNotListed, kIPListNotListed, kIPListNotListed, kIPListNotListed},
      {0xFB, kIPListBlackListed, kIPListBlackListed, kIPListBlackListed, kIPListNotListed},
  };
  // The table bears out this rule: bit 0 must be set for any answer (0x06 lists nothing), bit 1
  // lets the black lists answer and bit 2 the white lists, and the other bits are ignored (0xFB
  // acts as 0x03). A null pointer acts as 0x07, and with both kinds on, a white list outranks a
  // black list holding the same address.
  for (const Case& c : cases) {
    // -1 marks the null-pointer case in the trace, since every real flags value lies in 0 to 255.
    SCOPED_TRACE(c.flags.has_value() ? int{*c.flags} : -1);
    // The pointer aims into the case array, which outlives the four checks that use it.
    const UCHAR* flags = c.flags.has_value() ? &*c.flags : nullptr;
    EXPECT_EQ(check(current.base, "192.0.2.1", flags), c.black_only);
    EXPECT_EQ(check(current.base, "198.51.100.7", flags), c.both);
    EXPECT_EQ(check(current.base, "2001:db8::1", flags), c.both_v6);
    EXPECT_EQ(check(current.base, "203.0.113.1", flags), c.neither);
  }
  // Only white-listed.
  load(ContainerBuilder().add(IPListRecord().addresses({"203.0.113.9"})).build());
  Current white_only;
  EXPECT_EQ(check(white_only.base, "203.0.113.9"), kIPListWhiteListed);
  const UCHAR black_lists = 0x03;
  // Only a white list holds this address, so with the black lists alone enabled it comes back not
  // listed rather than black-listed.
  EXPECT_EQ(check(white_only.base, "203.0.113.9", &black_lists), kIPListNotListed);
}

TEST_F(IPBlackWhiteListsTest, TheEntryIsTheBlackListsEvenWhenAWhiteListWins) {
  load(black_and_white_blob());
  Current current;
  // entries[0] is "blocked" and entries[1] is "trusted", since black lists are stored before white
  // ones.
  ASSERT_EQ(current.base->entry_count, 2u);
  const IPBlackWhiteListEntry* blocked = &current.base->entries[0];
  const IPBlackWhiteListEntry* entry = blocked + 1;
  EXPECT_EQ(check(current.base, "198.51.100.7", nullptr, &entry), kIPListWhiteListed);
  EXPECT_EQ(entry, blocked);
  entry = blocked + 1;
  // 2001:db8:1::ff lies only in the black range 2001:db8:1::-2001:db8:1::ffff, so the same black
  // entry is reported with a black answer.
  EXPECT_EQ(check(current.base, "2001:db8:1::ff", nullptr, &entry), kIPListBlackListed);
  EXPECT_EQ(entry, blocked);
  // Cleared first, whatever the answer.
  const UCHAR off = 0x06;
  for (const UCHAR* flags : {static_cast<const UCHAR*>(nullptr), &off}) {
    entry = blocked;
    EXPECT_EQ(check(current.base, "203.0.113.1", flags, &entry), kIPListNotListed);
    EXPECT_EQ(entry, nullptr);
  }
  const UCHAR white_lists = 0x05;
  entry = blocked;
  // With only the white lists enabled (0x05), no black list is consulted, so no entry is reported
  // even though "blocked" holds the address.
  EXPECT_EQ(check(current.base, "198.51.100.7", &white_lists, &entry), kIPListWhiteListed);
  EXPECT_EQ(entry, nullptr);
}

TEST_F(IPBlackWhiteListsTest, ANullOrEmptyBaseListsNothingAndAllowsAll) {
  // The value only has to be non-null so that the check's clearing of it shows; the test never
  // reads through it.
  const IPBlackWhiteListEntry* entry = reinterpret_cast<const IPBlackWhiteListEntry*>(this);
  EXPECT_EQ(check(nullptr, "192.0.2.1", nullptr, &entry), kIPListNotListed);
  EXPECT_EQ(entry, nullptr);
  EXPECT_TRUE(allowed(nullptr, "192.0.2.1"));
  // A black list with no addresses still becomes an entry but gets no table, so entry_count is 1
  // while black_count is 0.
  load(ContainerBuilder().add(IPListRecord().black(true).name(u"nothing")).build());
  Current current;
  EXPECT_EQ(current.base->black_count, 0u);
  EXPECT_EQ(current.base->entry_count, 1u);
  EXPECT_EQ(check(current.base, "192.0.2.1"), kIPListNotListed);
  EXPECT_TRUE(allowed(current.base, "192.0.2.1"));
  // On this base, even a null address with null flags and no entry pointer gives a NotListed
  // answer.
  EXPECT_EQ(IPBlackWhiteLists_CheckAddrEx(current.base, kNetAddrFamilyIPv4, nullptr, nullptr, nullptr),
            kIPListNotListed);
}

TEST_F(IPBlackWhiteListsTest, AnAddressIsAllowedUnlessOnlyABlackListHoldsIt) {
  load(black_and_white_blob());
  Current current;
  EXPECT_FALSE(allowed(current.base, "192.0.2.1"));
  EXPECT_FALSE(allowed(current.base, "198.51.100.8"));
  EXPECT_TRUE(allowed(current.base, "198.51.100.7"));
  EXPECT_TRUE(allowed(current.base, "2001:db8::1"));
  EXPECT_TRUE(allowed(current.base, "203.0.113.1"));
  // The family argument decides the tables, not the address's own field.
  NetAddr address = sd87::writer::parse_net_addr("192.0.2.1");
  address.family = kNetAddrFamilyIPv6;
  EXPECT_FALSE(IPBlackWhiteLists_CheckAddr(current.base, kNetAddrFamilyIPv4, &address));
  // With family 0 the same bytes are allowed, so no black list answers for this address under that
  // family.
  EXPECT_TRUE(IPBlackWhiteLists_CheckAddr(current.base, 0, &address));
}

TEST_F(IPBlackWhiteListsTest, OverlapsOfBlackListsReportTheListWhoseRangeStartsFirst) {
  const std::vector<std::pair<std::string, Bytes>> samples = sd87_testing::sample_ip_lists();
  const auto overlapping =
      std::find_if(samples.begin(), samples.end(), [](const auto& s) { return s.first == "overlapping"; });
  ASSERT_NE(overlapping, samples.end());
  load(overlapping->second);
  Current current;
  ASSERT_EQ(current.base->entry_count, 2u);
  const IPBlackWhiteListEntry* a = &current.base->entries[0];
  const IPBlackWhiteListEntry* b = &current.base->entries[1];
  const std::pair<const char*, const IPBlackWhiteListEntry*> cases[] = {
      {"10.0.0.127", a},
      {"10.0.0.200", a},  // a single address of b inside a's range: the ranges are searched
                          // first
      {"10.0.0.255", a},
      {"10.0.1.0", b},
      {"::ffff:ffff:ffff:ffff", a},
      {"::1:0:0:0:0", b},
      {"::1:0:0:0:5", b},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", b},
      {"10.0.1.1", nullptr},
      {"::1:0:0:0:6", nullptr},
  };
  for (const auto& [address, expected] : cases) {
    const IPBlackWhiteListEntry* entry = nullptr;
    EXPECT_EQ(check(current.base, address, nullptr, &entry),
              expected != nullptr ? kIPListBlackListed : kIPListNotListed)
        << address;
    EXPECT_EQ(entry, expected) << address;
  }
}

// ---- What a load keeps

TEST_F(IPBlackWhiteListsTest, EntriesHoldBlackListsThenWhiteListsInBlobOrder) {
  // The lists come as white, black, white, black; the load stores black lists first and each kind
  // in blob order, giving black one, black two, white one, white two.
  load(ContainerBuilder()
           .add(IPListRecord().name(u"white one").text(u"w1"))
           .add(IPListRecord().black(true).name(u"black one").text(u"b1"))
           .add(IPListRecord().name(u"white two"))
           .add(IPListRecord().black(true).name(u"black two").text(u"b2"))
           .build());
  Current current;
  ASSERT_EQ(current.base->entry_count, 4u);
  const std::pair<std::u16string, std::u16string> expected[] = {
      {u"black one", u"b1"}, {u"black two", u"b2"}, {u"white one", u"w1"}, {u"white two", u""}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(text_of(current.base->entries[i].name), expected[i].first);
    // A list given no text comes out with an empty text, as "white two" shows.
    EXPECT_EQ(text_of(current.base->entries[i].text), expected[i].second);
  }
  // No list holds an address: no table is kept.
  EXPECT_EQ(current.base->black_count, 0u);
  EXPECT_EQ(current.base->white_count, 0u);
}

TEST_F(IPBlackWhiteListsTest, TextsLoseOnlyAFinalZeroUnitAndAreCutToWhatAStringHolds) {
  IPListRecord record;
  record.black(true);
  // Name: "ab" without a zero unit, and an odd byte; text: 40000 units and a zero unit.
  record.blob(kIPListNameRef, Bytes{'a', 0, 'b', 0, 'c'});
  // 80000 bytes hold 40000 UTF-16 units of 'x' (low byte set, high byte zero); the two zero bytes
  // appended next form the final zero unit.
  Bytes long_text(80000, 0);
  for (size_t i = 0; i < long_text.size(); i += 2) long_text[i] = 'x';
  long_text.insert(long_text.end(), {0, 0});
  record.blob(kIPListTextRef, long_text);
  load(ContainerBuilder().add(record).add(IPListRecord().name(std::u16string(u"a\0b", 3))).build());
  Current current;
  ASSERT_EQ(current.base->entry_count, 2u);
  // The bytes a,0,b,0,c give the units 'a' and 'b'; the odd last byte makes no unit, and there is
  // no zero unit to drop.
  EXPECT_EQ(text_of(current.base->entries[0].name), u"ab");
  // Dropping the final zero leaves 40000 units, which is 80000 bytes and more than a 16-bit Length
  // holds; the text is cut to 65534 bytes, or 32767 units.
  EXPECT_EQ(current.base->entries[0].text.Length, 65534u);
  EXPECT_EQ(current.base->entries[0].text.Buffer[0], u'x');
  // A zero unit inside the text stays; only the final one goes.
  EXPECT_EQ(text_of(current.base->entries[1].name), std::u16string(u"a\0b", 3));
}

TEST_F(IPBlackWhiteListsTest, AddressesAreReadInTheirStoredByteOrder) {
  IPListRecord record;
  record.black(true);
  // 192.0.2.1 is the little-endian u32 0xC0000201; 2001:db8::7 is in network order.
  record.blob(IPListRecord::array_ref(0), Bytes{0x01, 0x02, 0x00, 0xC0});
  record.blob(IPListRecord::array_ref(2), Bytes{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07});
  load(ContainerBuilder().add(record).build());
  Current current;
  EXPECT_EQ(check(current.base, "192.0.2.1"), kIPListBlackListed);
  EXPECT_EQ(check(current.base, "1.2.0.192"), kIPListNotListed);
  EXPECT_EQ(check(current.base, "2001:db8::7"), kIPListBlackListed);
  // This address is the sixteen stored bytes reversed; it is not listed, so IPv6 bytes are read in
  // their stored order.
  EXPECT_EQ(check(current.base, "700:0:0:0:0:0:b80d:120"), kIPListNotListed);
}

TEST_F(IPBlackWhiteListsTest, ASixByteArrayHoldsOneAddress) {
  IPListRecord record;
  record.black(true);
  record.blob(IPListRecord::array_ref(0), Bytes{4, 3, 2, 1, 9, 9});
  record.blob(IPListRecord::array_ref(1), Bytes{0, 0, 0, 10, 255, 0, 0, 10, 1, 2, 3, 4});
  // Thirty-one bytes hold no whole IPv6 range, so that group stays empty.
  record.blob(IPListRecord::array_ref(3), Bytes(31, 0xFF));
  load(ContainerBuilder().add(record).build());
  Current current;
  ASSERT_EQ(current.base->black_count, 1u);
  const IPRangeTable* table = current.base->black_tables[0];
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV4_ADDRESSES].count, 1u);
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV4_RANGES].count, 1u);
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV6_RANGES].count, 0u);
  EXPECT_EQ(check(current.base, "1.2.3.4"), kIPListBlackListed);
  EXPECT_EQ(check(current.base, "10.0.0.255"), kIPListBlackListed);
  EXPECT_EQ(check(current.base, "10.0.1.0"), kIPListNotListed);
}

TEST_F(IPBlackWhiteListsTest, MoreListsThanAnnouncedJoinOneByOne) {
  // The information records announce one black list and later three white ones, yet the blob holds
  // three black lists and one white; every list is loaded, black ones first, so the black list "4"
  // lands at entries[2].
  load(ContainerBuilder()
           .add(IPListsInformationRecord().expected(1, 0))
           .add(IPListRecord().black(true).name(u"1").addresses({"203.0.113.5"}))
           .add(IPListRecord().black(true).name(u"2").addresses({"203.0.113.6"}))
           .add(IPListsInformationRecord().expected(0, 3))
           .add(IPListRecord().name(u"3").addresses({"203.0.113.6"}))
           .add(IPListRecord().black(true).name(u"4").addresses({"203.0.113.7"}))
           .build());
  Current current;
  ASSERT_EQ(current.base->entry_count, 4u);
  EXPECT_EQ(text_of(current.base->entries[2].name), u"4");
  const IPBlackWhiteListEntry* entry = nullptr;
  EXPECT_EQ(check(current.base, "203.0.113.7", nullptr, &entry), kIPListBlackListed);
  EXPECT_EQ(entry, &current.base->entries[2]);
  EXPECT_EQ(check(current.base, "203.0.113.6", nullptr, &entry), kIPListWhiteListed);
  EXPECT_EQ(entry, &current.base->entries[1]);
}

// ---- Refused blobs and failures

TEST_F(IPBlackWhiteListsTest, ABlobWithAnUnknownTypeIsRefusedWholeAndTheBaseStays) {
  load(black_and_white_blob());
  Current kept;
  clear_debug_lines();
  // The first record is a valid black list with a new address and the second has the unknown type
  // 18; nothing from the blob is taken, so the kept base answers as before.
  publish(
      kRefusedName,
      ContainerBuilder().add(IPListRecord().black(true).addresses({"203.0.113.1"})).add(18, IPListRecord()).build());
  EXPECT_EQ(IPBlackWhiteLists_Reload(nullptr, TRUE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Current().base, kept.base);
  EXPECT_EQ(count_lines("IP BWL deserialization error info: 11 {1-18}"), 1u);
  EXPECT_EQ(count_lines("DeserializeAuthModConfiguration failed: 0xC0000001"), 1u);
  EXPECT_EQ(count_lines("IPBlackWhiteLists_Reload failed: 0xC0000001"), 1u);
  EXPECT_EQ(check(kept.base, "203.0.113.1"), kIPListNotListed);
  EXPECT_EQ(check(kept.base, "192.0.2.1"), kIPListBlackListed);
}

TEST_F(IPBlackWhiteListsTest, RecordsThatBreakTheirLayoutsAreRefused) {
  load(black_and_white_blob());
  Current kept;
  // Each blob breaks one rule: a record below its minimum size (twice), a name reference past the
  // record's end, an IPv6-range reference whose length wraps, a variable length at the limit, and
  // a bad container checksum.
  const Bytes blobs[] = {
      ContainerBuilder()
          .add(IPListsInformationRecord::kType, broken(IPListsInformationRecord(), RecordFault::BelowMinimumSize))
          .build(),
      ContainerBuilder().add(IPListRecord::kType, broken(IPListRecord(), RecordFault::BelowMinimumSize)).build(),
      ContainerBuilder()
          .add(IPListRecord::kType, broken(IPListRecord().name(u"x"), RecordFault::ReferenceBeyondEnd, kIPListNameRef))
          .build(),
      ContainerBuilder()
          .add(IPListRecord::kType, broken(IPListRecord().addresses({"192.0.2.9"}), RecordFault::ReferenceLengthWraps,
                                           IPListRecord::array_ref(3)))
          .build(),
      ContainerBuilder().add(IPListRecord::kType, broken(IPListRecord(), RecordFault::VariableLengthAtLimit)).build(),
      broken(ContainerBuilder().add(IPListRecord()), sd87_testing::ContainerFault::BadChecksum),
  };
  for (const Bytes& blob : blobs) {
    clear_debug_lines();
    publish(kRefusedName, blob);
    EXPECT_EQ(IPBlackWhiteLists_Reload(nullptr, TRUE), STATUS_UNSUCCESSFUL);
    // The current base is still named kSecondName from the first load, so the kRefusedName pointer
    // differs from it on every round and each broken blob is actually read.
    EXPECT_EQ(Current().base, kept.base);
    EXPECT_EQ(count_lines("DeserializeAuthModConfiguration failed: 0xC0000001"), 1u);
  }
}

TEST_F(IPBlackWhiteListsTest, AFailedAllocationKeepsTheCurrentBaseAndLeavesNothing) {
  load(black_and_white_blob());
  // Each allocation of each owner the load reaches, one at a time, until a load goes through; the
  // kernel fixture's leak check sees what a failed load would leave.
  const ULONG tags[] = {km::pool_tag("tArc"), km::pool_tag("tAbw"), km::pool_tag("tUSn"),
                        km::pool_tag("tilt"), km::pool_tag("tist"), km::pool_tag("tban")};
  // attempt numbers every reload across all tags so each one gets its own value name; failed_loads
  // counts the reloads that an injected failure stopped.
  unsigned attempt = 0;
  unsigned failed_loads = 0;
  for (const ULONG tag : tags) {
    // For each tag, the 1st, 2nd, 3rd and later allocations under it are made to fail in turn,
    // until nth passes the number of allocations one load makes under that tag.
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message() << std::hex << tag << std::dec << " " << nth);
      // A value name of its own each time, so that every attempt reads the blob.
      char name[40];
      // A 25-character prefix, 12 digits and the closing brace make 38 characters, which fit the
      // 40-byte buffer with the terminating zero; attempt 1 gives
      // {00000000-0000-0000-0000-000000000001}.
      std::snprintf(name, sizeof(name), "{00000000-0000-0000-0000-%012u}", ++attempt);
      publish(name, black_and_white_blob());
      Current before;
      // The tag's failure count is read before the reload; if it has not moved afterwards, the
      // load made fewer than nth allocations under this tag.
      const uint64_t failures = km::control::pool_stats(tag).failures;
      km::control::fail_nth_allocation(tag, nth);
      const NTSTATUS status = IPBlackWhiteLists_Reload(nullptr, TRUE);
      km::control::fail_nth_allocation(tag, 0);
      Current after;
      if (km::control::pool_stats(tag).failures == failures) {
        // Nothing failed: the load went through.
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_NE(after.base, before.base);
        EXPECT_EQ(check(after.base, "192.0.2.1"), kIPListBlackListed);
        break;
      }
      EXPECT_FALSE(NT_SUCCESS(status));
      // A failed allocation fails the reload and leaves the earlier base current.
      EXPECT_EQ(after.base, before.base);
      ++failed_loads;
      // This bounds the allocations tried per tag, so a load that always hits the injected failure
      // ends the test instead of looping forever.
      ASSERT_LT(nth, 50u);
    }
  }
  // The strings, the entries, the base, the records and the tables each failed at least once.
  EXPECT_GE(failed_loads, 5u);
}

// ---- The reload

TEST_F(IPBlackWhiteListsTest, NoBaseIsCurrentUntilTheFirstEnabledReload) {
  EXPECT_EQ(Current().base, nullptr);
  // A disabled reload with no current base installs nothing, not even an empty base.
  EXPECT_EQ(IPBlackWhiteLists_Reload(nullptr, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Current().base, nullptr);
  load(black_and_white_blob());
  EXPECT_NE(Current().base, nullptr);
}

TEST_F(IPBlackWhiteListsTest, AnUnchangedPointerKeepsTheBase) {
  publish(kFirstName, black_and_white_blob());
  ASSERT_EQ(IPBlackWhiteLists_Reload(nullptr, TRUE), STATUS_SUCCESS);
  Current first;
  // A loaded base is named after the value it was read from.
  EXPECT_EQ(text_of(first.base->name), u"{00000000-0000-0000-0000-000000001071}");
  // The value may change under the same name: the pointer decides.
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kFirstName, ContainerBuilder().build()),
            platform::RegStatus::Ok);
  // The pointer still names kFirstName, so this reload keeps the first base even though that value
  // now holds an empty container.
  ASSERT_EQ(IPBlackWhiteLists_Reload(nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(Current().base, first.base);
  // An empty container under a new name is still loaded, giving a base with no entries.
  publish(kSecondName, ContainerBuilder().build());
  ASSERT_EQ(IPBlackWhiteLists_Reload(nullptr, TRUE), STATUS_SUCCESS);
  Current second;
  EXPECT_NE(second.base, first.base);
  EXPECT_EQ(second.base->entry_count, 0u);
  // The replaced base stays whole for whoever holds it.
  EXPECT_EQ(check(first.base, "192.0.2.1"), kIPListBlackListed);
}

TEST_F(IPBlackWhiteListsTest, ADisabledReloadEmptiesALoadedBaseOnce) {
  load(black_and_white_blob());
  Current loaded;
  // Disabling replaces the loaded base with a new empty base that has an empty name.
  ASSERT_EQ(IPBlackWhiteLists_Reload(nullptr, FALSE), STATUS_SUCCESS);
  Current emptied;
  ASSERT_NE(emptied.base, nullptr);
  EXPECT_NE(emptied.base, loaded.base);
  EXPECT_EQ(emptied.base->name.Length, 0u);
  EXPECT_EQ(emptied.base->entry_count, 0u);
  EXPECT_EQ(check(emptied.base, "192.0.2.1"), kIPListNotListed);
  // Already empty: kept.
  ASSERT_EQ(IPBlackWhiteLists_Reload(nullptr, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Current().base, emptied.base);
  // Enabled again, the same value is read anew.
  ASSERT_EQ(IPBlackWhiteLists_Reload(nullptr, TRUE), STATUS_SUCCESS);
  Current reloaded;
  EXPECT_NE(reloaded.base, emptied.base);
  EXPECT_EQ(check(reloaded.base, "192.0.2.1"), kIPListBlackListed);
}

TEST_F(IPBlackWhiteListsTest, ReloadsRunOnlyAtPassiveLevelAndNotInSafeMode) {
  KIRQL previous = 0;
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  // At DISPATCH_LEVEL the reload refuses with STATUS_INVALID_LEVEL; the IRQL is lowered before
  // anything else runs.
  EXPECT_EQ(IPBlackWhiteLists_Reload(nullptr, TRUE), STATUS_INVALID_LEVEL);
  KeLowerIrql(previous);
  publish(kFirstName, black_and_white_blob());
  km::control::set_safe_boot_mode(1);
  // In safe mode the reload reports success and logs one line, yet installs no base even though a
  // valid blob is published.
  EXPECT_EQ(IPBlackWhiteLists_Reload(nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("We are in safe mode => all rules are turned off"), 1u);
  EXPECT_EQ(Current().base, nullptr);
}

TEST_F(IPBlackWhiteListsTest, AMissingPointerValueFailsTheLoad) {
  clear_debug_lines();
  // Nothing was published, so the pointer value is missing; that status is returned by the reload
  // and logged by both the registry read and the reload.
  EXPECT_EQ(IPBlackWhiteLists_Reload(nullptr, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(count_lines("Config_ReadConfigValueFromRegistry failed: 0xC0000034"), 1u);
  EXPECT_EQ(count_lines("IPBlackWhiteLists_Reload failed: 0xC0000034"), 1u);
  EXPECT_EQ(Current().base, nullptr);
}

TEST_F(IPBlackWhiteListsTest, ChecksRunAtDispatchLevel) {
  load(black_and_white_blob());
  Current current;
  KIRQL previous = 0;
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  const ULONG black = check(current.base, "192.0.2.1");
  const ULONG white = check(current.base, "2001:db8::1");
  // The results are saved and compared only after the IRQL is lowered, so the EXPECT macros run at
  // passive level.
  KeLowerIrql(previous);
  EXPECT_EQ(black, kIPListBlackListed);
  EXPECT_EQ(white, kIPListWhiteListed);
}

// ---- Snapshots

TEST_F(IPBlackWhiteListsTest, EachSnapshotReloadsByItsFlagsAndHoldsTheBase) {
  publish(kFirstName, black_and_white_blob());
  struct Case {
    UCHAR group;         // IDSConfig byte 14
    UCHAR second_group;  // IDSConfig byte 134
    bool loaded;
  } cases[] = {
      {14, 14, false},  // the defaults: bit 0 clear in both
      {0x03, 14, true},    {0x05, 14, true},   {14, 0x03, true},    {0x0E, 0x05, true},
      {0x01, 0x01, false}, {0x07, 0x00, true}, {0x00, 0x00, false}, {0x06, 0x06, false},
  };
  bool other = false;
  AuthModCfg* earlier = nullptr;
  // Traced through the table: the lists load when either byte has bit 0 and at least one of bits 1
  // and 2 set. 0x0E with 0x05 loads through the second byte, while 0x01 with 0x01 and 0x06 with
  // 0x06 do not.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.group} << " " << int{c.second_group});
    other = !other;
    // Alternating between kSecondName and kRefusedName gives each round's refresh a configuration
    // value under a new name.
    const char* config_name = other ? kSecondName : kRefusedName;
    sd87::writer::IDSConfigRecord ids;
    ids.ip_list_group_flags(c.group).second_ip_list_group_flags(c.second_group);
    const Bytes blob = ContainerBuilder().add(sd87::writer::CurrentServerPolicyRecord().IDSConfig(ids)).build();
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, config_name, blob), platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", config_name), platform::RegStatus::Ok);
    ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
    AuthModCfg* cfg = nullptr;
    ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
    const IPBlackWhiteLists* base = IPBlackWhiteLists_OfConfig(cfg);
    EXPECT_EQ(base, Current().base);
    // Where the lists are off, the base is either null (before any enabled round) or an emptied
    // base, and both list nothing.
    EXPECT_EQ(check(base, "192.0.2.1") == kIPListBlackListed, c.loaded);
    // The snapshot before keeps the base it took.
    if (earlier != nullptr) {
      const IPBlackWhiteLists* held = IPBlackWhiteLists_OfConfig(earlier);
      if (held != nullptr) {
        EXPECT_EQ(held->name.Length == 0, check(held, "192.0.2.1") == kIPListNotListed);
      }
      Config_Release_Cfg(&earlier);
    }
    earlier = cfg;
  }
  // The last round's snapshot is still held when the loop ends.
  Config_Release_Cfg(&earlier);
}

// The samples load, and the fuzz seeds are the samples. With NP_UPDATE_IP_LISTS_SEEDS=1 in the
// environment the test writes the seeds instead.
TEST_F(IPBlackWhiteListsTest, TheSamplesLoadAndAreTheFuzzSeeds) {
  for (const auto& [name, blob] : sd87_testing::sample_ip_lists()) {
    load(blob);
    // An ASSERT inside load only returns from load, so HasFatalFailure is checked here to name the
    // sample that failed.
    EXPECT_FALSE(HasFatalFailure()) << name;
  }
  testing_support::expect_seeds_are_samples(IP_LISTS_SEED_DIR, ".blob", "NP_UPDATE_IP_LISTS_SEEDS",
                                            sd87_testing::sample_ip_lists());
}

}  // namespace
