/*
 * Tests the hash list: bucket arrays and the lock chosen by flags, references taken and dropped
 * under kHashListReferences, the order list, walks and finds that resume after an entry, list
 * objects made from templates, fast-fail on corrupt links, and concurrent use. Entries are
 * kTestEntryClass objects whose destructor only counts, so entries_destroyed shows when a list
 * dropped the last reference. The fixture starts the memory module, the "thlo" and "tHle"
 * allocators, the gvHashLists kind and the static list through the module table, and stops them
 * again. Most tests loop over flag combinations, rebuilding list_ with set_up and cleaning it up
 * before the next pass. Keys hash to key modulo 8, so keys 1, 9 and 17 share bucket 1.
 */
#include "common/hash_list.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/list.h"
#include "km/status.h"
#include "testing/common/log_mask.h"
#include "testing/common/mem_test_support.h"
#include "testing/common/system_threads.h"

namespace {

using mem_testing::find_registration;

// bucket_of takes keys modulo this count, so keys that differ by 8 collide.
constexpr ULONG64 kHashListBuckets = 8;
constexpr ULONG kEntryTag = km::pool_tag("tHle");
// These match the tags hash_list.cpp gives bucket arrays and list objects, so pool_block_info and
// fail_nth_allocation reach those blocks.
constexpr ULONG kBucketTag = km::pool_tag("thli");
constexpr ULONG kListObjectTag = km::pool_tag("thlo");

// Entries are objects; lists that keep an order list use the link that follows the bucket link.
struct TestEntry {
  // Only the key decides the bucket and the matches.
  ULONG key;
  // link_offset points at this field through HASH_LIST_RECORD.
  LIST_ENTRY link;
  // This must follow link directly, because the list takes the order link as the LIST_ENTRY after
  // the bucket link.
  LIST_ENTRY order;
};

// It is atomic because the thread test destroys entries from several threads at once.
std::atomic<int> entries_destroyed{0};
VOID destroy_entry(PVOID) { ++entries_destroyed; }

// kFixedAllocZero gives every new entry null links. An entry that was never inserted then counts
// as unlinked for the list's checks and for linked().
FixedAlloc gTestEntries = {NonPagedPool, sizeof(ObjHeader) + sizeof(TestEntry), kEntryTag, kFixedAllocZero};
GVI_FIXED_ALLOC("tHle", gTestEntries);
const ObjClass kTestEntryClass = {kObjClassSignature, nullptr, destroy_entry, obj_free_fixed, &gTestEntries, nullptr};

ULONG64 bucket_of(PVOID entry) { return static_cast<TestEntry*>(entry)->key % kHashListBuckets; }
// Overshoots for keys of 8 and more.
ULONG64 key_as_bucket(PVOID entry) { return static_cast<TestEntry*>(entry)->key; }

// A list as a module declares one: the module table sets it up and empties it.
HASH_LIST(gStaticList, "hlTestStatic", kHashListBuckets, kHashListOwnLock | kHashListReferences, TestEntry, link,
          bucket_of);

// NOT_FOUND on a mismatch lets a find go on to the next entry, and SUCCESS ends it on this one.
NTSTATUS match_key(PVOID entry, PVOID key) {
  return static_cast<TestEntry*>(entry)->key == *static_cast<ULONG*>(key) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

// Matches every entry in the given bucket, so repeated finds can list a bucket one entry at a
// time.
NTSTATUS match_bucket(PVOID entry, PVOID bucket) {
  return bucket_of(entry) == *static_cast<ULONG64*>(bucket) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

// Walk callbacks take a std::function through their context.
using Visitor = std::function<NTSTATUS(TestEntry*)>;
// Adapts the list's callback signature to the Visitor passed as context.
NTSTATUS visit(PVOID entry, PVOID context) { return (*static_cast<Visitor*>(context))(static_cast<TestEntry*>(entry)); }

// Reads the object's reference count from its header.
LONG entry_refs(PVOID entry) { return obj_header(entry)->count; }

// The list nulls both pointers of each link it unlinks, so an entry taken off every chain has all
// four pointers null.
bool linked(const TestEntry* entry) {
  return entry->link.Flink != nullptr || entry->link.Blink != nullptr || entry->order.Flink != nullptr ||
         entry->order.Blink != nullptr;
}

// The memory module with the library's allocators, "thlo" and the test entries' allocator, and the
// kind "gvHashLists" with the test's static list, started as the module table starts them.
class HashListTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    entries_destroyed = 0;
    saved_mask_ = common_testing::log_mask();
    std::vector<const char*> names = mem_testing::kMemUtilsTable;
    names.insert(names.end(), {"thlo", "tHle", "gvHashLists", "hlTestStatic"});
    table_ = mem_testing::registered_table(names);
    // Every name must resolve to a registration, otherwise the table is short and the init step
    // would run without some parts.
    ASSERT_EQ(table_.size(), names.size());
    ASSERT_EQ(process_auto_init_table(table_, AutoInitStepInit, nullptr, FALSE), STATUS_SUCCESS);
  }
  void TearDown() override {
    // list_ is cleaned while the module table still stands, so its entries go back to their
    // allocator before that allocator is torn down.
    if (list_.buckets != nullptr) HashListCleanup(&list_);
    process_auto_init_table(table_, AutoInitStepCleanup, nullptr, TRUE);
    common_testing::set_log_mask(saved_mask_);
    KernelTest::TearDown();
  }

  // Overwrites list_ without cleaning it up. A test that calls this again must first call
  // HashListCleanup on the previous list.
  HashList* set_up(ULONG flags, const char* name = "hlTest", HashListHashRoutine hash = bucket_of) {
    list_ = HASH_LIST_RECORD(name, kHashListBuckets, flags, TestEntry, link, hash);
    EXPECT_EQ(HashListInitialize(&list_), STATUS_SUCCESS);
    return &list_;
  }

  static TestEntry* make(ULONG key) {
    // The new entry holds one reference, the creator's.
    PVOID body = nullptr;
    EXPECT_EQ(obj_create(&kTestEntryClass, &body), STATUS_SUCCESS);
    auto* entry = static_cast<TestEntry*>(body);
    entry->key = key;
    return entry;
  }

  // Entries linked in the order of `keys`; without kHashListReferences the test keeps them.
  std::vector<TestEntry*> insert(HashList* list, std::initializer_list<ULONG> keys) {
    std::vector<TestEntry*> entries;
    for (ULONG key : keys) {
      TestEntry* entry = make(key);
      EXPECT_EQ(HashListInsertHead(list, entry), STATUS_SUCCESS);
      entries.push_back(entry);
    }
    return entries;
  }

  static std::vector<ULONG> walk(HashList* list, PVOID start_after = nullptr) {
    // Keys come back in the walk's visiting order.
    std::vector<ULONG> keys;
    Visitor record = [&](TestEntry* entry) {
      keys.push_back(entry->key);
      return STATUS_SUCCESS;
    };
    EXPECT_EQ(hash_list_for_each_item(list, visit, &record, start_after), STATUS_SUCCESS);
    return keys;
  }

  static void release_all(const std::vector<TestEntry*>& entries) {
    for (TestEntry* entry : entries) obj_release(entry);
  }

  std::vector<std::string> lines_with(const std::string& text) const {
    // Searches the captured debug output and returns every line that contains text.
    std::vector<std::string> found;
    for (const std::string& line : debug_lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  HashList list_{};

 private:
  std::vector<const AutoInitEntry*> table_;
  ULONG saved_mask_ = 0;
};

using HashListDeathTest = HashListTest;

// Covers no flags, each flag alone, and the pairs and the triple that include kHashListOwnLock.
constexpr ULONG kFlagCases[] = {0,
                                kHashListOwnLock,
                                kHashListReferences,
                                kHashListOrderList,
                                kHashListOwnLock | kHashListReferences,
                                kHashListOwnLock | kHashListOrderList,
                                kHashListOwnLock | kHashListReferences | kHashListOrderList};

// Lists that lock themselves and own their entries, with and without an order list.
constexpr ULONG kLockedWithReferences[] = {kHashListOwnLock | kHashListReferences,
                                           kHashListOwnLock | kHashListReferences | kHashListOrderList};

TEST_F(HashListTest, TheKindSetsUpAStaticListAndItsCleanUpEmptiesIt) {
  // The init step run by SetUp set the list up.
  ASSERT_NE(gStaticList.buckets, nullptr) << "set up by the kind's step";
  std::vector<TestEntry*> entries = insert(&gStaticList, {1, 2});
  release_all(entries);
  EXPECT_EQ(entries_destroyed, 0) << "the list holds its references";

  // The list works as declared: entries linked through `link`, in the buckets its hash gives,
  // walked under its own lock.
  for (TestEntry* entry : entries) {
    EXPECT_NE(entry->link.Flink, nullptr);
    // Each entry is in the bucket bucket_of gives it, and the find returns it with a reference for
    // the caller.
    PVOID found = nullptr;
    EXPECT_EQ(HashListFindEntryInBucket(&gStaticList, bucket_of(entry), match_key, &entry->key, nullptr, &found),
              STATUS_SUCCESS);
    EXPECT_EQ(found, entry);
    obj_release(found);
  }
  KIRQL walked_at = PASSIVE_LEVEL;
  Visitor note_irql = [&](TestEntry*) {
    walked_at = KeGetCurrentIrql();
    return STATUS_SUCCESS;
  };
  EXPECT_EQ(hash_list_for_each_item(&gStaticList, visit, &note_irql, nullptr), STATUS_SUCCESS);
  // A list with its own lock raises to DISPATCH_LEVEL while the callback runs.
  EXPECT_EQ(walked_at, DISPATCH_LEVEL);

  // Debug logging is turned on so the cleanup's "Removed" line is captured.
  common_testing::set_log_mask(LOG_LEVEL_DBG);
  // Only these two steps are cleaned up, leaving the allocators running. The list's references are
  // now the entries' last ones, so both entries are destroyed.
  const AutoInitEntry* kind_steps[] = {&find_registration("gvHashLists")->entry,
                                       &find_registration("hlTestStatic")->entry};
  EXPECT_EQ(process_auto_init_table(kind_steps, AutoInitStepCleanup, nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(gStaticList.buckets, nullptr);
  EXPECT_EQ(entries_destroyed, 2);
  EXPECT_EQ(lines_with("Removed 2 of 2 items from hashlist hlTestStatic").size(), 1u);
}

TEST_F(HashListTest, SetUpMakesEmptyBucketsAndChoosesTheLockByTheFlags) {
  for (ULONG flags : kFlagCases) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    list_ = HASH_LIST_RECORD("hlTest", kHashListBuckets, flags, TestEntry, link, bucket_of);
    const bool own_lock = (flags & kHashListOwnLock) != 0;
    // A template copied from a list in use carries a lock state that must not survive.
    if (own_lock) {
      // A stale lock depth, owner and count stand in for a template copied while in use.
      // Initialization must reset all three.
      list_.internal_lock.depth = 3;
      list_.internal_lock.owner = KeGetCurrentThread();
    }
    list_.count = 5;
    ASSERT_EQ(HashListInitialize(&list_), STATUS_SUCCESS);

    std::optional<km::control::PoolBlockInfo> block = km::control::pool_block_info(list_.buckets);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->tag, kBucketTag);
    // The bucket array is one zero-tagged "thli" block of exactly eight list heads in the default
    // non-paged pool type.
    EXPECT_EQ(block->size, kHashListBuckets * sizeof(LIST_ENTRY));
    EXPECT_EQ(block->type, mem_default_nonpaged_pool_type());
    for (ULONG64 bucket = 0; bucket < kHashListBuckets; ++bucket) {
      EXPECT_EQ(list_.buckets[bucket].Flink, &list_.buckets[bucket]);
      EXPECT_EQ(list_.buckets[bucket].Blink, &list_.buckets[bucket]);
    }
    EXPECT_EQ(list_.count, 0);
    if ((flags & kHashListOrderList) != 0) {
      EXPECT_TRUE(IsListEmpty(&list_.order));
    } else {
      EXPECT_EQ(list_.order.Flink, nullptr);
      EXPECT_EQ(list_.order.Blink, nullptr);
    }

    if (own_lock) {
      EXPECT_EQ(list_.internal_lock.depth, 0u);
      EXPECT_EQ(list_.internal_lock.owner, nullptr);
    }
    // With its own lock, locking raises to DISPATCH_LEVEL and records this thread as owner.
    // Without one, the lock routine does nothing.
    list_.lock(&list_);
    EXPECT_EQ(KeGetCurrentIrql(), own_lock ? DISPATCH_LEVEL : PASSIVE_LEVEL);
    EXPECT_EQ(list_.internal_lock.owner, own_lock ? KeGetCurrentThread() : nullptr);
    list_.unlock(&list_);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // The pointer is kept to check that the pool no longer knows the block after cleanup.
    LIST_ENTRY* buckets = list_.buckets;
    HashListCleanup(&list_);
    EXPECT_EQ(list_.buckets, nullptr);
    EXPECT_FALSE(km::control::pool_block_info(buckets).has_value()) << "the bucket array is freed";
  }
}

TEST_F(HashListTest, SetUpReturnsTheAllocatorsFailure) {
  list_ = HASH_LIST_RECORD("hlTest", kHashListBuckets, kHashListOwnLock, TestEntry, link, bucket_of);
  // Only the bucket array allocation fails, and its status comes back unchanged.
  km::control::fail_nth_allocation(kBucketTag, 1);
  EXPECT_EQ(HashListInitialize(&list_), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(list_.buckets, nullptr);
  // Cleanup of a list whose set-up failed finds no buckets and nothing to remove.
  HashListCleanup(&list_);

  // 2^62 buckets times a 16-byte LIST_ENTRY would be 2^66 bytes, which wraps a 64-bit size.
  // Initialization refuses it before calling the allocator.
  list_.bucket_count = ULONG64{1} << 62;
  EXPECT_EQ(HashListInitialize(&list_), STATUS_INSUFFICIENT_RESOURCES) << "a size that would wrap is no size";
  EXPECT_EQ(list_.buckets, nullptr);
}

TEST_F(HashListTest, InsertFindRemoveAndPopUnderTheOwnLockHoldReferencesForTheListAndTheCaller) {
  for (ULONG flags : kLockedWithReferences) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    entries_destroyed = 0;
    HashList* list = set_up(flags);
    // The keys 1, 9 and 2 land in buckets 1, 1 and 2.
    std::vector<TestEntry*> entries = insert(list, {1, 9, 2});  // 1 and 9 share bucket 1
    EXPECT_EQ(list->count, 3);
    // The list takes its own reference on insert, on top of make's one.
    for (TestEntry* entry : entries) EXPECT_EQ(entry_refs(entry), 2) << "the creator's and the list's";

    ULONG key = 9;
    PVOID found = nullptr;
    EXPECT_EQ(HashListFindEntry(list, match_key, &key, nullptr, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, entries[1]);
    EXPECT_EQ(entry_refs(found), 3) << "the find took one for the caller";
    obj_release(found);

    key = 1;
    EXPECT_EQ(HashListFindEntryInBucket(list, 1, match_key, &key, nullptr, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, entries[0]);
    obj_release(found);
    // A bucket-limited find does not look past its bucket, even though key 1 exists elsewhere.
    EXPECT_EQ(HashListFindEntryInBucket(list, 2, match_key, &key, nullptr, &found), STATUS_NOT_FOUND)
        << "key 1 is not in bucket 2";
    EXPECT_EQ(found, nullptr);
    key = 17;
    // found is preset to a non-null value to show that a failed find clears it.
    found = entries[0];
    EXPECT_EQ(HashListFindEntry(list, match_key, &key, nullptr, &found), STATUS_NOT_FOUND);
    EXPECT_EQ(found, nullptr);

    EXPECT_EQ(HashListRemoveEntry(list, entries[1]), STATUS_SUCCESS);
    // The entry is now off both the bucket chain and, where kept, the order list.
    EXPECT_EQ(entry_refs(entries[1]), 1) << "the list's reference went";
    EXPECT_FALSE(linked(entries[1])) << "both links cleared";
    EXPECT_EQ(list->count, 2);

    PVOID popped = nullptr;
    // Without an order list the first entry of the lowest bucket is popped, which is key 1 in
    // bucket 1. With the order list the newest entry is popped, which is key 2. That is why the
    // remaining key checked below depends on which entry was popped.
    EXPECT_EQ(HashListPopEntry(list, &popped, TRUE), STATUS_SUCCESS);
    ASSERT_NE(popped, nullptr);
    EXPECT_EQ(entry_refs(popped), 2) << "the creator's and the caller's; the list's went";
    EXPECT_FALSE(linked(static_cast<TestEntry*>(popped)));
    obj_release(popped);
    EXPECT_EQ(list->count, 1);

    std::vector<ULONG> left = walk(list);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], popped == entries[0] ? 2u : 1u);

    // Releasing the creators' references destroys the two unlinked entries. The entry still linked
    // lives until cleanup drops the list's reference.
    release_all(entries);
    EXPECT_EQ(entries_destroyed, 2) << "the entry still linked lives on the list's reference";
    HashListCleanup(list);
    EXPECT_EQ(entries_destroyed, 3);
  }
}

TEST_F(HashListTest, CallbacksAndMatchRoutinesRunUnderTheListsOwnLock) {
  // Without kHashListOwnLock the callbacks run at the caller's PASSIVE_LEVEL.
  for (ULONG flags : {0u, kHashListOwnLock}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    HashList* list = set_up(flags);
    std::vector<TestEntry*> entries = insert(list, {3});
    KIRQL seen = HIGH_LEVEL;
    Visitor record_irql = [&](TestEntry*) {
      seen = KeGetCurrentIrql();
      return STATUS_SUCCESS;
    };
    EXPECT_EQ(hash_list_for_each_item(list, visit, &record_irql, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(seen, flags != 0 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // The match routine must be a captureless lambda to convert to a function pointer, so it
    // records the IRQL through a static.
    static KIRQL match_irql;
    match_irql = HIGH_LEVEL;
    auto match_recording_irql = [](PVOID, PVOID) {
      match_irql = KeGetCurrentIrql();
      return STATUS_NOT_FOUND;
    };
    PVOID found;
    EXPECT_EQ(HashListFindEntry(list, match_recording_irql, nullptr, nullptr, &found), STATUS_NOT_FOUND);
    EXPECT_EQ(match_irql, flags != 0 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
    HashListCleanup(list);
    release_all(entries);
  }
}

// The walk reads each entry's next link before calling back, so the callback may unlink the entry
// it is given. With an order list the walk follows the order links, which removal also unlinks.
TEST_F(HashListTest, ACallbackMayRemoveTheEntryItVisitsAndTheWalkGoesOn) {
  for (ULONG flags : kFlagCases) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    entries_destroyed = 0;
    HashList* list = set_up(flags);
    // Keys 1, 9 and 17 share bucket 1, while 4 and 7 have buckets of their own.
    std::vector<TestEntry*> entries = insert(list, {1, 9, 17, 4, 7});
    const bool references = (flags & kHashListReferences) != 0;
    // With references, the list's reference is each entry's only one, so every removal destroys an
    // entry during the walk.
    if (references) release_all(entries);

    int visits = 0;
    Visitor remove = [&](TestEntry* entry) {
      ++visits;
      // Re-enters the list on the same thread: its own lock is recursive.
      return HashListRemoveEntry(list, entry);
    };
    EXPECT_EQ(hash_list_for_each_item(list, visit, &remove, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(visits, 5);
    EXPECT_EQ(list->count, 0);
    if (references) {
      EXPECT_EQ(entries_destroyed, 5) << "each removal dropped the list's last reference";
    } else {
      for (TestEntry* entry : entries) EXPECT_FALSE(linked(entry));
      release_all(entries);
    }

    // Keys 2, 10 and 18 all fall in bucket 2.
    entries = insert(list, {2, 10, 18});
    if (references) release_all(entries);
    visits = 0;
    EXPECT_EQ(hash_list_for_each_item_in_bucket(list, 2, visit, &remove, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(visits, 3);
    EXPECT_EQ(list->count, 0);
    if (!references) release_all(entries);
    HashListCleanup(list);
  }
}

TEST_F(HashListTest, PoppingTheLastEntryWithoutAnOrderListScansFromTheHighestBucket) {
  HashList* list = set_up(kHashListReferences);
  // Bucket 1: [1]; bucket 5: [5]; bucket 6: [14, 6] (the newer at the head).
  std::vector<TestEntry*> entries = insert(list, {5, 1, 6, 14});
  // The list now holds the only reference to each entry.
  release_all(entries);

  struct Pop {
    BOOLEAN first;
    ULONG key;
    const char* why;
  };
  // Taking the last entry scans down from bucket 7 and takes the tail of the first non-empty
  // bucket. Taking the first entry scans up from bucket 0 and takes the head.
  const Pop pops[] = {{FALSE, 6, "the last entry of the highest non-empty bucket"},
                      {FALSE, 14, "then the one left in that bucket"},
                      {TRUE, 1, "the first entry of the lowest bucket"},
                      {FALSE, 5, "the highest bucket is now 5"}};
  for (const Pop& pop : pops) {
    SCOPED_TRACE(pop.why);
    PVOID entry = nullptr;
    ASSERT_EQ(HashListPopEntry(list, &entry, pop.first), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<TestEntry*>(entry)->key, pop.key);
    // The pop took a reference for the caller before removal dropped the list's.
    EXPECT_EQ(entry_refs(entry), 1) << "only the caller's reference is left";
    obj_release(entry);
  }
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(entries_destroyed, 4);
}

TEST_F(HashListTest, PoppingWithAnOrderListTakesTheNewestOrTheOldestEntry) {
  HashList* list = set_up(kHashListOrderList);
  // Inserts go to the head, so the order list reads 3, 5, 1, 6.
  std::vector<TestEntry*> entries = insert(list, {6, 1, 5, 3});
  PVOID entry = nullptr;
  ASSERT_EQ(HashListPopEntry(list, &entry, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(entry, entries[3]) << "inserted last, first in the order list";
  ASSERT_EQ(HashListPopEntry(list, &entry, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(entry, entries[0]) << "inserted first, last in the order list";
  // After popping 3 from the front and 6 from the back, the order list holds 5 then 1.
  EXPECT_EQ(walk(list), (std::vector<ULONG>{5, 1}));
  HashListCleanup(list);
  release_all(entries);
}

TEST_F(HashListTest, PoppingAnEmptyListGivesNotFoundAndANullEntry) {
  for (ULONG flags : kFlagCases) {
    for (BOOLEAN first : {TRUE, FALSE}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << ", first " << int{first});
      HashList* list = set_up(flags);
      // A non-null start value shows that the pop clears the out pointer before it fails.
      TestEntry stale{};
      PVOID entry = &stale;
      EXPECT_EQ(HashListPopEntry(list, &entry, first), STATUS_NOT_FOUND);
      EXPECT_EQ(entry, nullptr);
      EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the lock was released";
      HashListCleanup(list);
    }
  }
  // Without an out pointer the pop refuses, and with a null list it refuses after clearing the out
  // pointer.
  EXPECT_EQ(HashListPopEntry(&list_, nullptr, TRUE), STATUS_INVALID_PARAMETER);
  PVOID entry = &list_;
  EXPECT_EQ(HashListPopEntry(nullptr, &entry, TRUE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(entry, nullptr);
}

TEST_F(HashListTest, RemovingAnEntryTwiceFailsTheSecondTimeAndLeavesTheCount) {
  for (ULONG flags : kFlagCases) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    entries_destroyed = 0;
    HashList* list = set_up(flags);
    std::vector<TestEntry*> entries = insert(list, {4, 12});
    EXPECT_EQ(HashListRemoveEntry(list, entries[0]), STATUS_SUCCESS);
    EXPECT_EQ(list->count, 1);
    // The entry's bucket link is already null, so the second removal fails before locking and
    // leaves the count alone.
    EXPECT_EQ(HashListRemoveEntry(list, entries[0]), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(list->count, 1);
    EXPECT_EQ(entry_refs(entries[0]), 1) << "the list's reference was released once";
    EXPECT_EQ(walk(list), std::vector<ULONG>{12});
    EXPECT_EQ(HashListRemoveEntry(list, nullptr), STATUS_INVALID_PARAMETER);
    HashListCleanup(list);
    release_all(entries);
    // Both entries die once the creators' references go, so no removal dropped a reference twice.
    EXPECT_EQ(entries_destroyed, 2);
  }
}

TEST_F(HashListTest, AMatchStatusOtherThanNotFoundStopsTheFindAtOnce) {
  struct Case {
    NTSTATUS status;
    const char* why;
  };
  // The find stops on the first entry for any status other than NOT_FOUND. It returns that status
  // unchanged, with a null entry and no reference taken.
  const Case cases[] = {{STATUS_UNSUCCESSFUL, "a failure"},
                        {STATUS_ACCESS_DENIED, "another failure"},
                        {static_cast<NTSTATUS>(1), "a positive status is no match either"}};
  HashList* list = set_up(kHashListOwnLock | kHashListReferences);
  std::vector<TestEntry*> entries = insert(list, {1, 9, 17});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int calls = 0;
    // The lambda must stay captureless, so the wanted status and the call counter reach it through
    // the key argument.
    struct Matcher {
      NTSTATUS status;
      int* calls;
    } matcher{c.status, &calls};
    auto match = [](PVOID, PVOID key) {
      auto* m = static_cast<Matcher*>(key);
      ++*m->calls;
      return m->status;
    };
    PVOID found = entries[0];
    EXPECT_EQ(HashListFindEntry(list, match, &matcher, nullptr, &found), c.status);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(found, nullptr);
    calls = 0;
    // Bucket 1 holds all three entries, so the bucket-limited find also calls the match routine
    // only once.
    EXPECT_EQ(HashListFindEntryInBucket(list, 1, match, &matcher, nullptr, &found), c.status);
    EXPECT_EQ(calls, 1);
  }
  for (TestEntry* entry : entries) EXPECT_EQ(entry_refs(entry), 2) << "no reference taken";
  release_all(entries);
}

TEST_F(HashListTest, AFindResumesAfterTheStartAfterEntry) {
  for (ULONG flags : {kHashListReferences, kHashListReferences | kHashListOrderList}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    HashList* list = set_up(flags);
    // With an order list the whole order reads 19, 11, 4, 3, and match_bucket skips key 4 either
    // way.
    std::vector<TestEntry*> entries = insert(list, {3, 4, 11, 19});  // bucket 3: [19, 11, 3]
    release_all(entries);
    ULONG64 bucket = 3;
    std::vector<ULONG> found_keys;
    // Each find resumes after the entry the previous one returned, until NOT_FOUND ends the loop.
    for (PVOID after = nullptr;;) {
      PVOID found;
      NTSTATUS status = HashListFindEntry(list, match_bucket, &bucket, after, &found);
      if (status == STATUS_NOT_FOUND) break;
      ASSERT_EQ(status, STATUS_SUCCESS);
      found_keys.push_back(static_cast<TestEntry*>(found)->key);
      obj_release(found);  // still linked: the list keeps its own
      after = found;
    }
    EXPECT_EQ(found_keys, (std::vector<ULONG>{19, 11, 3}));

    PVOID found;
    // entries[3] is key 19. Resuming after it inside bucket 3 reaches key 11, which is entries[2].
    EXPECT_EQ(HashListFindEntryInBucket(list, 3, match_bucket, &bucket, entries[3], &found), STATUS_SUCCESS);
    EXPECT_EQ(found, entries[2]);
    obj_release(found);
    HashListCleanup(list);
  }
}

TEST_F(HashListTest, FindAndWalkRefuseNullArguments) {
  HashList* list = set_up(0);
  ULONG key = 1;
  PVOID found = &key;
  // A null out pointer is refused before anything else. The other null arguments still clear
  // found.
  EXPECT_EQ(HashListFindEntry(list, match_key, &key, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HashListFindEntry(nullptr, match_key, &key, nullptr, &found), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(found, nullptr);
  found = &key;
  EXPECT_EQ(HashListFindEntry(list, nullptr, &key, nullptr, &found), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(hash_list_for_each_item(list, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(hash_list_for_each_item(nullptr, visit, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HashListInsertHead(list, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HashListInitialize(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(HashListTest, AnInsertWhoseHashOvershootsTheBucketsIsRefused) {
  HashList* list = set_up(kHashListOwnLock | kHashListReferences, "hlTest", key_as_bucket);
  // Key 8 hashes to bucket 8 with key_as_bucket, one past the last bucket.
  TestEntry* entry = make(kHashListBuckets);
  EXPECT_EQ(HashListInsertHead(list, entry), STATUS_INVALID_PARAMETER);
  // The bucket is checked before any reference is taken or any lock held.
  EXPECT_EQ(entry_refs(entry), 1) << "no reference taken";
  EXPECT_EQ(list->count, 0);
  EXPECT_FALSE(linked(entry));
  obj_release(entry);
}

TEST_F(HashListTest, CleanUpLogsTheEntriesItRemovedAndReleasesTheListsReferences) {
  // Both lists log the removal count. Only the referencing list destroys entries on cleanup.
  common_testing::set_log_mask(LOG_LEVEL_DBG);
  for (ULONG flags : {kHashListOwnLock | kHashListReferences, 0u}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    entries_destroyed = 0;
    clear_debug_lines();
    HashList* list = set_up(flags, "hlTestCleanup");
    std::vector<TestEntry*> entries = insert(list, {1, 2, 10});
    if (flags != 0) release_all(entries);

    HashListCleanup(list);
    std::vector<std::string> lines = lines_with("Removed");
    ASSERT_EQ(lines.size(), 1u);
    // The log line carries the debug level column, followed by the removed count, the count at the
    // start and the list's name.
    EXPECT_NE(lines[0].find("| dbg  | Removed 3 of 3 items from hashlist hlTestCleanup"), std::string::npos)
        << lines[0];
    if (flags != 0) {
      EXPECT_EQ(entries_destroyed, 3) << "the list's references were the last";
    } else {
      EXPECT_EQ(entries_destroyed, 0) << "entries without references are only unlinked";
      for (TestEntry* entry : entries) EXPECT_FALSE(linked(entry));
      release_all(entries);
    }
  }

  clear_debug_lines();
  // A count of zero at cleanup means no line is logged.
  set_up(kHashListOwnLock, "hlEmpty");
  HashListCleanup(&list_);
  EXPECT_TRUE(lines_with("Removed").empty()) << "an empty list says nothing";
}

TEST_F(HashListTest, TheWalkGoesBucketByBucketOrAlongTheOrderList) {
  struct Case {
    ULONG flags;
    std::vector<ULONG> expected;
    const char* why;
  };
  // Keys 5, 2, 10 and 7 fall in buckets 5, 2, 2 and 7. Buckets are walked in rising order with the
  // newest entry first in each. The order list runs from the newest insert back to the oldest.
  const Case cases[] = {
      {0, {10, 2, 5, 7}, "bucket 2 (newest first), then 5, then 7"},
      {kHashListOrderList, {7, 10, 2, 5}, "newest first across buckets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HashList* list = set_up(c.flags);
    std::vector<TestEntry*> entries = insert(list, {5, 2, 10, 7});
    EXPECT_EQ(walk(list), c.expected);

    // The last result is what the walk returns; the first negative one stops it.
    Visitor key_as_status = [](TestEntry* entry) { return static_cast<NTSTATUS>(entry->key); };
    // Every key is a positive status, so no callback stops the walk. The result is the last key
    // visited, 7 for the bucket walk and 5 for the order list.
    EXPECT_EQ(hash_list_for_each_item(list, visit, &key_as_status, nullptr), static_cast<NTSTATUS>(c.expected.back()));
    int visits = 0;
    Visitor stop_at_second = [&](TestEntry*) { return ++visits == 2 ? STATUS_ACCESS_DENIED : STATUS_SUCCESS; };
    EXPECT_EQ(hash_list_for_each_item(list, visit, &stop_at_second, nullptr), STATUS_ACCESS_DENIED);
    EXPECT_EQ(visits, 2);

    HashListCleanup(list);
    release_all(entries);
  }
  // An empty list never runs the callback, so both walks return STATUS_SUCCESS.
  HashList* empty = set_up(0);
  Visitor fail = [](TestEntry*) { return STATUS_UNSUCCESSFUL; };
  EXPECT_EQ(hash_list_for_each_item(empty, visit, &fail, nullptr), STATUS_SUCCESS) << "nothing ran";
  EXPECT_EQ(hash_list_for_each_item_in_bucket(empty, 0, visit, &fail, nullptr), STATUS_SUCCESS);
}

TEST_F(HashListTest, WalksResumeAfterTheStartAfterEntry) {
  for (ULONG flags : {0u, kHashListOrderList}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    HashList* list = set_up(flags);
    // Keys 5, 2, 10, 7, 0, 13 and 15 fall in buckets 5, 2, 2, 7, 0, 5 and 7.
    std::vector<TestEntry*> entries = insert(list, {5, 2, 10, 7, 0, 13, 15});
    std::vector<ULONG> whole = walk(list);
    ASSERT_EQ(whole.size(), entries.size());

    // Two entries at a time, each chunk resuming after the last entry the previous one saw.
    std::vector<ULONG> chunked;
    TestEntry* last = nullptr;
    constexpr NTSTATUS kChunkFull = STATUS_UNSUCCESSFUL;
    // The seven entries take four calls: three full chunks of two, then one that sees the last
    // entry and ends with success.
    for (int chunk = 0; chunk < 10; ++chunk) {
      int taken = 0;
      Visitor take_two = [&](TestEntry* entry) {
        chunked.push_back(entry->key);
        last = entry;
        return ++taken == 2 ? kChunkFull : STATUS_SUCCESS;
      };
      NTSTATUS status = hash_list_for_each_item(list, visit, &take_two, last);
      if (status == STATUS_SUCCESS) break;
      ASSERT_EQ(status, kChunkFull);
    }
    EXPECT_EQ(chunked, whole);

    // Bucket 5: [13, 5]; bucket 7: [15, 7].
    std::vector<ULONG> in_bucket;
    Visitor record = [&](TestEntry* entry) {
      in_bucket.push_back(entry->key);
      return STATUS_SUCCESS;
    };
    // entries[5] is key 13, at the head of bucket 5, so resuming after it leaves only key 5.
    EXPECT_EQ(hash_list_for_each_item_in_bucket(list, 5, visit, &record, entries[5]), STATUS_SUCCESS);
    EXPECT_EQ(in_bucket, std::vector<ULONG>{5});
    in_bucket.clear();
    EXPECT_EQ(hash_list_for_each_item_in_bucket(list, 5, visit, &record, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(in_bucket, (std::vector<ULONG>{13, 5}));

    HashListCleanup(list);
    release_all(entries);
  }
}

TEST_F(HashListTest, AWalkCannotResumeAfterAnEntryThatIsNotThere) {
  for (ULONG flags : {0u, kHashListOrderList}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    HashList* list = set_up(flags);
    // Key 21 is never inserted, so its zeroed links mark it as unlinked.
    std::vector<TestEntry*> entries = insert(list, {5, 13, 7});
    TestEntry* removed = make(21);
    int visits = 0;
    Visitor count = [&](TestEntry*) {
      ++visits;
      return STATUS_SUCCESS;
    };
    PVOID found = entries[0];
    ULONG key = 5;

    struct Case {
      std::function<NTSTATUS()> call;
      const char* why;
    };
    const Case cases[] = {
        {[&] { return hash_list_for_each_item(list, visit, &count, removed); }, "an unlinked start-after entry"},
        {[&] { return hash_list_for_each_item_in_bucket(list, 5, visit, &count, removed); },
         "an unlinked start-after entry in a bucket"},
        {[&] { return hash_list_for_each_item_in_bucket(list, 5, visit, &count, entries[2]); },
         "a start-after entry of another bucket"},
        {[&] { return hash_list_for_each_item_in_bucket(list, kHashListBuckets, visit, &count, nullptr); },
         "a bucket out of range"},
        {[&] { return HashListFindEntryInBucket(list, kHashListBuckets, match_key, &key, nullptr, &found); },
         "a find in a bucket out of range"},
        {[&] { return HashListFindEntry(list, match_key, &key, removed, &found); }, "a find after an unlinked entry"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      EXPECT_EQ(c.call(), STATUS_INVALID_PARAMETER);
      EXPECT_EQ(visits, 0);
      EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
    // Each refused find still cleared found before the walk was refused.
    EXPECT_EQ(found, nullptr);
    obj_release(removed);
    HashListCleanup(list);
    release_all(entries);
  }
}

TEST_F(HashListTest, ATemplateMakesAHashListObjectHandedOutWithOneReference) {
  // The template is never initialized, so it owns no buckets.
  const HashList list_template = HASH_LIST_RECORD("hltTest", kHashListBuckets, kHashListReferences | kHashListOrderList,
                                                  TestEntry, link, bucket_of);
  HashList* list = nullptr;
  ASSERT_EQ(HashListCreateFromTemplate(&list_template, &list), STATUS_SUCCESS);
  ASSERT_NE(list, nullptr);
  std::optional<km::control::PoolBlockInfo> block = km::control::pool_block_info(obj_header(list));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->tag, kListObjectTag) << "a block of \"thlo\"";
  // The block holds the object header followed by the HashList, as the "thlo" allocator's size
  // says.
  EXPECT_EQ(block->size, sizeof(ObjHeader) + sizeof(HashList));
  EXPECT_EQ(entry_refs(list), 1);
  EXPECT_STREQ(list->name, "hltTest");
  EXPECT_EQ(list->flags, kHashListReferences | kHashListOrderList);
  EXPECT_EQ(list->bucket_count, kHashListBuckets);
  EXPECT_EQ(list->link_offset, offsetof(TestEntry, link));
  ASSERT_NE(list->buckets, nullptr);
  EXPECT_TRUE(IsListEmpty(&list->order));
  EXPECT_EQ(list_template.buckets, nullptr) << "the template stays a template";

  std::vector<TestEntry*> entries = insert(list, {1, 2});
  release_all(entries);
  common_testing::set_log_mask(LOG_LEVEL_DBG);
  // Releasing the only reference runs the object's destructor, which is HashListCleanup, so the
  // entries and the log line follow.
  EXPECT_EQ(obj_release(list), 0);
  EXPECT_EQ(entries_destroyed, 2) << "the destructor is the list's clean-up";
  EXPECT_EQ(lines_with("Removed 2 of 2 items from hashlist hltTest").size(), 1u);
}

TEST_F(HashListTest, ATemplateListThatCannotBeSetUpIsDestroyed) {
  // The template is a list in use: a failed copy must leave its buckets and entries alone.
  HashList* in_use = set_up(kHashListOwnLock | kHashListReferences, "hltInUse");
  std::vector<TestEntry*> entries = insert(in_use, {1, 2});
  release_all(entries);

  FixedAlloc* thlo = mem_testing::registered_fixed_alloc("thlo");
  ASSERT_NE(thlo, nullptr);
  // Frees into "thlo" are counted from here, to show that the failed object went back to that
  // allocator.
  const ULONG frees_before = mem_testing::lookaside_of(thlo).TotalFrees;
  // The copy's bucket array fails. The copy was made to own nothing, so destroying it leaves the
  // template's buckets and entries intact.
  km::control::fail_nth_allocation(kBucketTag, 1);
  HashList* list = in_use;
  EXPECT_EQ(HashListCreateFromTemplate(in_use, &list), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(mem_testing::lookaside_of(thlo).TotalFrees, frees_before + 1) << "the object went back to \"thlo\"";
  EXPECT_EQ(entries_destroyed, 0);
  EXPECT_EQ(in_use->count, 2);
  EXPECT_TRUE(km::control::pool_block_info(in_use->buckets).has_value());
  EXPECT_EQ(walk(in_use), (std::vector<ULONG>{1, 2}));

  // Now the object itself cannot be had, and the out pointer is still cleared.
  km::control::fail_nth_allocation(kListObjectTag, 1);
  list = in_use;
  EXPECT_EQ(HashListCreateFromTemplate(in_use, &list), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(list, nullptr);

  EXPECT_EQ(HashListCreateFromTemplate(in_use, nullptr), STATUS_INVALID_PARAMETER);
  list = in_use;
  EXPECT_EQ(HashListCreateFromTemplate(nullptr, &list), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(list, nullptr);
}

// The linked list a corruption case breaks, and the operation that must notice.
struct CorruptionCase {
  // Names the case in the trace.
  const char* what;
  // These flags set up the list before the corruption.
  ULONG flags;
  // Damages one link of the entries and then runs the operation that must notice.
  std::function<void(HashList*, std::vector<TestEntry*>&)> corrupt_and_operate;
};

TEST_F(HashListDeathTest, ACorruptLinkEndsTheSystemWithFastFail3) {
  // Each death case runs in a child that re-executes the test. stray is static so the corrupt
  // links point at memory that stays valid.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static LIST_ENTRY stray;
  // Entries 1, 9, 17 share bucket 1: [17, 9, 1].
  const CorruptionCase cases[] = {
      {"removing an entry whose successor lost its back link", 0,
       [](HashList* list, std::vector<TestEntry*>& e) {
         // e[0] is key 1, the tail after 9, and removing 9 checks that its successor points back
         // to 9.
         e[0]->link.Blink = &stray;
         HashListRemoveEntry(list, e[1]);
       }},
      {"removing an entry whose predecessor lost its forward link", kHashListOwnLock,
       [](HashList* list, std::vector<TestEntry*>& e) {
         // e[2] is key 17, the head before 9, and removing 9 checks that its predecessor points on
         // to 9.
         e[2]->link.Flink = &stray;
         HashListRemoveEntry(list, e[1]);
       }},
      {"inserting at the head of a bucket whose first entry lost its back link", 0,
       [](HashList* list, std::vector<TestEntry*>& e) {
         // Key 25 of e[3] also hashes to bucket 1, so inserting it at the head checks the current
         // first entry, 17.
         e[2]->link.Blink = &stray;
         HashListInsertHead(list, e[3]);
       }},
      {"popping an entry whose neighbour is corrupt", 0,
       [](HashList* list, std::vector<TestEntry*>& e) {
         // Popping the first entry takes 17 from bucket 1, and its successor 9 no longer points
         // back.
         e[1]->link.Blink = &stray;
         PVOID entry;
         HashListPopEntry(list, &entry, TRUE);
       }},
      {"removing an entry whose order-list neighbour is corrupt", kHashListOrderList,
       [](HashList* list, std::vector<TestEntry*>& e) {
         // The order list is also 17, 9, 1, so removing 9 checks key 1's order back link.
         e[0]->order.Blink = &stray;
         HashListRemoveEntry(list, e[1]);
       }},
  };
  for (const CorruptionCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          HashList* list = set_up(c.flags);
          std::vector<TestEntry*> entries = insert(list, {1, 9, 17});
          entries.push_back(make(25));
          c.corrupt_and_operate(list, entries);
        },
        "FAST_FAIL code 3");
  }
}

// Threads that each link their own entries, find them again and unlink them, while one more
// thread walks the list all along.
struct Worker {
  // Every worker shares this one list.
  HashList* list;
  // The first of this worker's keys; the walker creates none.
  ULONG first_key;
  // True for the thread that only walks.
  bool walker;
  // Counts calls that failed, and for the walker the walks that saw key 0.
  int failures = 0;
  // Counts the walks done, which should reach 50.
  int walks = 0;
};

constexpr ULONG kEntriesPerThread = 1000;
constexpr int kWorkers = 4;

void work_on_list(PVOID context) {
  auto& worker = *static_cast<Worker*>(context);
  if (worker.walker) {
    for (int round = 0; round < 50; ++round) {
      // Keys start at 1, so a key of 0 could only come from a broken entry.
      auto count = [](PVOID entry, PVOID) {
        return static_cast<TestEntry*>(entry)->key != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
      };
      if (!NT_SUCCESS(hash_list_for_each_item(worker.list, count, nullptr, nullptr))) ++worker.failures;
      ++worker.walks;
    }
    return;
  }
  for (ULONG i = 0; i < kEntriesPerThread; ++i) {
    PVOID body;
    if (!NT_SUCCESS(obj_create(&kTestEntryClass, &body))) {
      ++worker.failures;
      continue;
    }
    static_cast<TestEntry*>(body)->key = worker.first_key + i;
    if (!NT_SUCCESS(HashListInsertHead(worker.list, body))) ++worker.failures;
    // From here the list's reference keeps the entry alive until its removal.
    obj_release(body);  // the list keeps it
  }
  for (ULONG i = 0; i < kEntriesPerThread; ++i) {
    ULONG key = worker.first_key + i;
    PVOID found;
    if (!NT_SUCCESS(HashListFindEntry(worker.list, match_key, &key, nullptr, &found))) {
      ++worker.failures;
      continue;
    }
    // The removal drops the list's reference, and the release below drops the find's, which
    // destroys the entry.
    if (!NT_SUCCESS(HashListRemoveEntry(worker.list, found))) ++worker.failures;
    obj_release(found);
  }
}

TEST_F(HashListTest, ThreadsInsertFindAndRemoveTogetherUnderTheOwnLock) {
  for (ULONG flags : kLockedWithReferences) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    entries_destroyed = 0;
    HashList* list = set_up(flags);
    std::vector<Worker> workers;
    // Inserting workers get key ranges 1 to 1000, 1001 to 2000 and so on. No worker can find or
    // remove another's entry.
    for (int i = 0; i < kWorkers; ++i) workers.push_back({list, 1 + i * kEntriesPerThread, false});
    workers.push_back({list, 0, true});
    common_testing::run_system_threads(work_on_list, workers);
    for (const Worker& worker : workers) EXPECT_EQ(worker.failures, 0);
    EXPECT_EQ(workers.back().walks, 50);
    EXPECT_EQ(list->count, 0);
    // Four workers of 1000 entries each destroy 4000 entries in all, and every bucket must end
    // empty.
    EXPECT_EQ(entries_destroyed, kWorkers * static_cast<int>(kEntriesPerThread));
    for (ULONG64 bucket = 0; bucket < kHashListBuckets; ++bucket) EXPECT_TRUE(IsListEmpty(&list->buckets[bucket]));
    HashListCleanup(list);
  }
}

}  // namespace
