// Packet identifications: ranges stored (across the wrap of 65535), consumed once by a look-up,
// their age against option 1 (across the wrap of the stamps), and option 0.
#include <gtest/gtest.h>

#include "associations_test_support.h"
#include "base/clock.h"
#include "corbel/options.h"

namespace associations_testing {
namespace {


// Every test starts with the association of kLocal and kRemote in place, because store() keeps
// nothing for a pair without one. All associations are cleared before the base teardown, so
// identifications stored by one test never reach the next.
class PacketIdsTest : public AssociationsTest {
 protected:
  void SetUp() override {
    AssociationsTest::SetUp();
    ASSERT_EQ(add(pair_record().build()), STATUS_SUCCESS);
  }
  void TearDown() override {
    Config_Association_Clear();
    AssociationsTest::TearDown();
  }

  // Stores the inclusive range first..last for inbound traffic at index 0. A range whose last is
  // below its first wraps, so store(65530, 5) covers 65530..65535 and then 0..5, which is twelve
  // identifications.
  static NTSTATUS store(USHORT first, USHORT last) {
    return Config_Association_StorePacketsID(0, kInbound, &kLocal, &kRemote, first, last);
  }

  // The result is kSaLookupFoundPacketId when a stored, fresh, unconsumed identification matches.
  // It is kSaLookupFound when only the association matches.
  static ULONG result_for(USHORT id) { return lookup(kLocal, kRemote, 0, &id).result; }

  // Counts the exact warning line for a stale identification. %#x prints 101 as "0x65" but prints
  // 0 as "0", because the # flag adds no prefix to zero.
  size_t stale_lines(USHORT id) const {
    char line[96];
    std::snprintf(line, sizeof line, "| warn | Warning: not found packet with such packet ID (%#x)", id);
    return count_lines(line);
  }
};

TEST_F(PacketIdsTest, ARangeWrapsPast65535AndEachIdentificationIsConsumedOnce) {
  ASSERT_EQ(store(65530, 5), STATUS_SUCCESS);
  // The counter is a ULONG, so it can pass 65535 without wrapping. The cast to USHORT turns
  // 65536..65541 into 0..5, and the loop stops at 65542.
  for (ULONG id = 65530; id != 65536 + 6; ++id) {
    SCOPED_TRACE(id % 65536);
    EXPECT_EQ(result_for(static_cast<USHORT>(id)), kSaLookupFoundPacketId);
    EXPECT_EQ(result_for(static_cast<USHORT>(id)), kSaLookupFound) << "consumed: a repeat finds the association only";
  }
  // The neighbours just outside the range, 65529 and 6, find only the association.
  EXPECT_EQ(result_for(65529), kSaLookupFound);
  EXPECT_EQ(result_for(6), kSaLookupFound);
  // Look-ups of identifications that were never stored log no warning. The warning comes only for
  // a stored identification that is stale.
  EXPECT_EQ(count_lines_containing("Warning: not found packet"), 0u);
}

TEST_F(PacketIdsTest, AnIdentificationOlderThanOption1IsConsumedWithAWarning) {
  ASSERT_EQ(store(100, 101), STATUS_SUCCESS);
  // At 299 s the identification is still inside the default window. One more second makes the age
  // equal to the window, and that age already counts as stale.
  advance(platform::seconds(299));
  EXPECT_EQ(result_for(100), kSaLookupFoundPacketId);
  advance(platform::seconds(1));
  EXPECT_EQ(result_for(101), kSaLookupFound) << "300 s old: the default window is 300000 ms";
  // A stale identification is still consumed, with one warning. The repeat look-up on the next
  // line adds no second warning because the identification is gone.
  EXPECT_EQ(stale_lines(101), 1u);
  EXPECT_EQ(result_for(101), kSaLookupFound);
  EXPECT_EQ(stale_lines(101), 1u) << "consumed with the warning";

  const ULONG64 window_ms = 2000;
  // With the window lowered to 2000 ms, an identification stored afterwards is stale after only 2
  // s.
  ASSERT_EQ(Option_Set_Value(OPTION_PACKET_ID_MATCH_WINDOW_MS, sizeof window_ms, &window_ms), STATUS_SUCCESS);
  ASSERT_EQ(store(200, 200), STATUS_SUCCESS);
  advance(platform::seconds(2));
  EXPECT_EQ(result_for(200), kSaLookupFound);
  EXPECT_EQ(stale_lines(200), 1u);
}

TEST_F(PacketIdsTest, Option0StoresNothing) {
  const UCHAR on = 1;
  // With this option set, store() still succeeds but keeps nothing, so 11 later finds only the
  // association.
  ASSERT_EQ(Option_Set_Value(OPTION_NO_SA_PACKET_IDS, sizeof on, &on), STATUS_SUCCESS);
  EXPECT_EQ(store(10, 12), STATUS_SUCCESS);
  EXPECT_EQ(result_for(11), kSaLookupFound);
}

TEST_F(PacketIdsTest, APairWithoutAssociationStoresNothingAndSucceeds) {
  const NetAddr elsewhere = ipv4(kHostB, 81, kTcp);
  // This remote has no association, so the call succeeds and stores nothing. The look-up of 2 then
  // finds only the kRemote association.
  EXPECT_EQ(Config_Association_StorePacketsID(0, kInbound, &kLocal, &elsewhere, 1, 3), STATUS_SUCCESS);
  EXPECT_EQ(result_for(2), kSaLookupFound);
}

TEST_F(PacketIdsTest, AnSPILookUpConsumesIdentificationsToo) {
  ASSERT_EQ(store(7, 7), STATUS_SUCCESS);
  const USHORT id = 7;
  // A look-up with SPI 0x100 also matches the stored identification and consumes it. The second
  // look-up therefore finds only the association.
  EXPECT_EQ(lookup(kLocal, kRemote, 0x100, &id).result, kSaLookupFoundPacketId);
  EXPECT_EQ(lookup(kLocal, kRemote, 0x100, &id).result, kSaLookupFound);
}

// Stamps count 32 ticks of 15.625 ms (half a second) modulo 65536. This kernel starts with the
// stamp at 65535 + `stamp_offset`.
template <ULONG64 stamp_offset>
class StampClockTest : public PacketIdsTest {
 protected:
  // Each stamp is 32 ticks of 156250 units, which is 5,000,000 units or half a second. A start of
  // (65535 + offset) stamps puts the first stamp at 65535 for offset 0. For offset 1 the start is
  // 65536, which wraps to stamp 0.
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    config.clock.interrupt_time_at_start = static_cast<platform::Time>((65535 + stamp_offset) * 32 * 156250);
    return config;
  }
};

using LastStampClockTest = StampClockTest<0>;
using FirstStampClockTest = StampClockTest<1>;

TEST_F(LastStampClockTest, AnIdentificationStoredJustBeforeTheStampWrapsStaysFresh) {
  ASSERT_EQ(store(42, 43), STATUS_SUCCESS);
  // The store happened at stamp 65535. Two half-second stamps later the age is 2 across the wrap,
  // so the identification is still fresh.
  advance(platform::seconds(1));  // the stamp is 1 now
  EXPECT_EQ(result_for(42), kSaLookupFoundPacketId);
  // 301 s after the store, the age passes the 300 s window just as it would without the wrap.
  advance(platform::seconds(300));
  EXPECT_EQ(result_for(43), kSaLookupFound) << "and ages as any other";
  EXPECT_EQ(stale_lines(43), 1u);
}

TEST_F(FirstStampClockTest, IdentificationZeroWithStampZeroIsNeverFresh) {
  ASSERT_EQ(store(0, 1), STATUS_SUCCESS);
  // No time has passed, yet identification 0 stored at stamp 0 is reported stale and consumed with
  // a warning. Identification 1 from the same store is still found.
  EXPECT_EQ(result_for(0), kSaLookupFound);
  EXPECT_EQ(stale_lines(0), 1u);
  EXPECT_EQ(result_for(1), kSaLookupFoundPacketId) << "another identification of the same slot is";
}

}  // namespace
}  // namespace associations_testing
