// The detectors' entry lists and their index by key, through an entry of the test's own: a key of
// one number whose hash counts its calls, and buckets under a tag of their own, so that a growth's
// attempts show in the pool's failures.

#include "ids_entry_index.h"

#include <gtest/gtest.h>

#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"

namespace {

struct TestEntry {
  IDSIndexedEntry links;
  ULONG64 key;
  LONG64 time;
};

constexpr ULONG kEntryTag = km::pool_tag("tTie");
constexpr ULONG kBucketTag = km::pool_tag("tTib");

ULONG64 gHashes = 0;  // keys hashed so far

TestEntry* entry_of(IDSIndexedEntry* links) { return reinterpret_cast<TestEntry*>(links); }
const TestEntry* entry_of(const IDSIndexedEntry* links) { return reinterpret_cast<const TestEntry*>(links); }

ULONG64 key_hash(const VOID* key) {
  ++gHashes;
  const ULONG64 h = *static_cast<const ULONG64*>(key) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}
bool same_key(const IDSIndexedEntry* entry, const VOID* key) {
  return entry_of(entry)->key == *static_cast<const ULONG64*>(key);
}
VOID set_key(IDSIndexedEntry* entry, const VOID* key) { entry_of(entry)->key = *static_cast<const ULONG64*>(key); }
LONG64 entry_time(const IDSIndexedEntry* entry) { return entry_of(entry)->time; }

FixedAlloc gEntryBlocks;
const VarAlloc gBucketMemory = {kVarAllocDefaultNonPaged, kBucketTag, NormalPoolPriority, 0};
const IDSEntryIndexClass kClass = {&gEntryBlocks, &gBucketMemory, key_hash, same_key, set_key, entry_time};

class IdsEntryIndexTest : public mem_testing::MemUtilsTest {
 protected:
  void SetUp() override {
    MemUtilsTest::SetUp();
    gEntryBlocks = FixedAlloc{NonPagedPool, sizeof(TestEntry), kEntryTag, kFixedAllocZero};
    ASSERT_EQ(FixedAllocInitialize(&gEntryBlocks), STATUS_SUCCESS);
    gHashes = 0;
  }
  void TearDown() override {
    km::control::reset_pool_failures();
    IDSEntryIndexClear(&index_, &kClass);
    FixedAllocCleanup(&gEntryBlocks);
    MemUtilsTest::TearDown();
  }

  // The entry of `key`, made at `time` when there was none.
  TestEntry* add(ULONG64 key, LONG64 time = 0) {
    IDSIndexedEntry* links = nullptr;
    EXPECT_EQ(IDSEntryIndexFindOrAdd(&index_, &kClass, &key, &links), STATUS_SUCCESS) << key;
    TestEntry* entry = entry_of(links);
    if (entry != nullptr && entry->time == 0) entry->time = time;
    return entry;
  }
  TestEntry* find(ULONG64 key) { return entry_of(IDSEntryIndexFind(&index_, &kClass, &key)); }
  // Every key in [first, last] has its own entry.
  void expect_found(ULONG64 first, ULONG64 last) {
    for (ULONG64 key = first; key <= last; ++key) {
      const TestEntry* entry = find(key);
      ASSERT_NE(entry, nullptr) << key;
      EXPECT_EQ(entry->key, key);
    }
  }

  IDSEntryIndex index_{};
};

// A key is hashed where it is sought; the entry keeps its hash, so the growths on the way, its
// removal and its expiry hash nothing again.
TEST_F(IdsEntryIndexTest, AKeyIsHashedOnlyWhereItIsSought) {
  constexpr ULONG64 kEntries = 1000;
  for (ULONG64 key = 1; key <= kEntries; ++key) add(key, static_cast<LONG64>(key));
  EXPECT_EQ(gHashes, kEntries) << "one find per added entry, through seven growths";
  EXPECT_EQ(index_.bucket_count, 1024u);
  expect_found(1, kEntries);
  EXPECT_EQ(gHashes, 2 * kEntries);

  gHashes = 0;
  for (ULONG64 key = 1; key <= kEntries; key += 2) {
    TestEntry* entry = find(key);
    IDSEntryIndexRemove(&index_, &entry->links);
    fixed_free(&gEntryBlocks, entry);
  }
  EXPECT_EQ(gHashes, kEntries / 2) << "the finds only";
  IDSEntryIndexFree(&kClass, IDSEntryIndexTakeOlder(&index_, &kClass, 501));
  EXPECT_EQ(gHashes, kEntries / 2) << "an expiry hashes nothing";

  EXPECT_EQ(index_.count.load(), 250u);
  for (ULONG64 key = 1; key <= kEntries; ++key) {
    EXPECT_EQ(find(key) != nullptr, key > 500 && key % 2 == 0) << key;
  }
}

// A growth that fails keeps the buckets and is tried again once the entries have doubled since,
// not for every entry added meanwhile; once memory is back the index catches up, a doubling per
// entry, and every entry stays found throughout.
TEST_F(IdsEntryIndexTest, AFailedGrowthIsTriedAgainOnceTheEntriesHaveDoubled) {
  add(1);
  ASSERT_EQ(index_.bucket_count, 8u);
  km::control::fail_allocations(kBucketTag, true);
  for (ULONG64 key = 2; key <= 40; ++key) add(key);
  EXPECT_EQ(km::control::pool_stats(kBucketTag).failures, 3u) << "at 8, 16 and 32 entries";
  EXPECT_EQ(index_.bucket_count, 8u);
  expect_found(1, 40);

  km::control::fail_allocations(kBucketTag, false);
  for (ULONG64 key = 41; key <= 64; ++key) add(key);
  EXPECT_EQ(index_.bucket_count, 8u) << "not tried again before 64 entries";
  add(65);
  EXPECT_EQ(index_.bucket_count, 16u);
  for (ULONG64 key = 66; key <= 68; ++key) add(key);
  EXPECT_EQ(index_.bucket_count, 128u);
  EXPECT_EQ(km::control::pool_stats(kBucketTag).failures, 3u);
  expect_found(1, 68);
}

}  // namespace
