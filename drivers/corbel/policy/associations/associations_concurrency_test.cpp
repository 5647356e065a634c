// Look-ups, stores and enumerations racing adds and removals: every record found is whole and
// referenced, both lists stay in step, and every association added is heard removed.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "associations_test_support.h"
#include "testing/common/system_threads.h"

namespace associations_testing {
namespace {

constexpr ULONG kRounds = 150;
constexpr ULONG kWriters = 2;

struct RaceWorker {
  ULONG index;
};

struct EventCounts {
  std::atomic<int> added{0};
  std::atomic<int> removed{0};
};

// Runs for every add and removal. The cookie == spi check would fail on a record that was not
// whole.
VOID count_event(PVOID event_data, PVOID context) {
  auto* counts = static_cast<EventCounts*>(context);
  const auto* event = static_cast<const AssociationMgrEvent*>(event_data);
  EXPECT_EQ(event->record->cookie, event->record->spi) << "a whole record";
  (event->event == kAssociationAdded ? counts->added : counts->removed).fetch_add(1);
}

NTSTATUS check_whole(SecurityAssociation* record, PVOID) {
  EXPECT_EQ(record->cookie, record->spi);
  return STATUS_SUCCESS;
}

// Writers add associations of the shared pair with SPIs of their own (the cookie repeats the SPI)
// and delete them again, by SPI or by cookie, keeping a few at a time.
VOID write(ULONG index) {
  for (ULONG round = 0; round < kRounds; ++round) {
    // Writer 1 in round 5 uses 0x2005. The two writers' ranges never overlap within 150 rounds.
    const ULONG spi = (index + 1) * 0x1000 + round;
    EXPECT_EQ(Config_Association_Add(association_records::as_record(
                  RecordBuilder().direction(kInbound).cookie(spi).spi(spi).local(kLocal).remote(kRemote).build())),
              STATUS_SUCCESS);
    // Deleting the SPI from three rounds back leaves three associations per writer after each
    // round. Even rounds delete by SPI and odd rounds by cookie, which equals the SPI.
    if (round >= 3) {
      const ULONG old = spi - 3;
      EXPECT_EQ(round % 2 == 0 ? Config_Association_DeleteBySPI(old) : Config_Association_DeleteByIntCookie(kInbound, old),
                STATUS_SUCCESS);
    }
  }
  // Removes the last three, rounds 147 to 149, so every add is matched by a removal.
  for (ULONG round = kRounds - 3; round < kRounds; ++round) Config_Association_DeleteBySPI((index + 1) * 0x1000 + round);
}

VOID read(ULONG index) {
  for (ULONG round = 0; round < kRounds; ++round) {
    const USHORT id = static_cast<USHORT>(round);
    // Readers 2 and 4 follow writer 0, and reader 3 follows writer 1. The SPI may be gone or not
    // yet added, so a miss is allowed.
    const ULONG spi = (index % kWriters + 1) * 0x1000 + round;
    // SPI 0 takes the address path; the writer's SPI takes the by-SPI path.
    for (ULONG lookup_spi : {0u, spi}) {
      SecurityAssociation* record = nullptr;
      ULONG result = 0;
      EXPECT_EQ(Config_Association_LookupByAddresses(0, kInbound, &kLocal, &kRemote, lookup_spi, &id, &result, &record),
                STATUS_SUCCESS);
      if (record != nullptr) {
        EXPECT_EQ(record->cookie, record->spi);
        EXPECT_NE(result, kSaLookupNone);
        // Each found record carries a reference that the reader must drop.
        obj_release(record);
      }
    }
    EXPECT_EQ(Config_Association_StorePacketsID(0, kInbound, &kLocal, &kRemote, id, static_cast<USHORT>(id + 40)),
              STATUS_SUCCESS);
    SecurityAssociation* by_cookie = nullptr;
    EXPECT_EQ(Config_Association_LookupByCookie(kInbound, spi, &by_cookie), STATUS_SUCCESS);
    if (by_cookie != nullptr) obj_release(by_cookie);
    EXPECT_EQ(Config_Association_Enumerate(check_whole, nullptr), STATUS_SUCCESS);
  }
}

VOID run_race_thread(PVOID context) {
  const ULONG index = static_cast<RaceWorker*>(context)->index;
  if (index < kWriters) {
    write(index);
  } else {
    read(index);
  }
}

TEST_F(AssociationsTest, ConcurrentLookUpsAddsAndRemovalsKeepRecordsWhole) {
  EventCounts counts;
  ULONG64 handle = 0;
  ASSERT_EQ(AssociationMgr_Subscribe_Events(count_event, &counts, &handle), STATUS_SUCCESS);
  std::vector<RaceWorker> workers;
  // Indices 0 and 1 write; indices 2 to 4 read.
  for (ULONG index = 0; index < kWriters + 3; ++index) workers.push_back({index});
  common_testing::run_system_threads(run_race_thread, workers);
  EXPECT_EQ(AssociationMgr_Unsubscribe_Events(handle), STATUS_SUCCESS);

  EXPECT_EQ(entries(), 0);
  // 2 × 150 = 300 adds, and as many removals, since both writers remove all they add.
  EXPECT_EQ(counts.added.load(), static_cast<int>(kWriters * kRounds));
  EXPECT_EQ(counts.removed.load(), static_cast<int>(kWriters * kRounds));
}

}  // namespace
}  // namespace associations_testing
