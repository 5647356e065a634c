/*
 * Tests the dictionary's lookup-or-add routine against a hash list that has its own lock and keeps
 * a reference on each entry. Every lookup computes its bucket with key_bucket, the same function
 * the list uses for stored entries through entry_bucket, so a sought key and its entry meet in one
 * bucket. Reference counts are read straight from the object header: the list holds one, and each
 * successful lookup with an out pointer hands the caller another, which the test must release.
 * Injected allocation failures, bad arguments and several threads adding one key are checked as
 * well.
 */
#include "common/dictionary.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "common/objects.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"
#include "testing/common/system_threads.h"

namespace {

// Must stay a power of two, because key_bucket masks with kBuckets - 1.
constexpr ULONG64 kBuckets = 16;
constexpr ULONG kValueSize = 32;

// The bucket of a key: its length plus its bytes taken as signed, as the drivers' dictionary of
// names does it.
ULONG64 key_bucket(const void* key, ULONG length) {
  // Starting from the length makes keys of different lengths land in different buckets more often;
  // "ab" gives 2 + 97 + 98 = 197, and 197 & 15 = 5.
  LONG64 sum = length;
  for (ULONG i = 0; i < length; ++i) sum += static_cast<signed char>(static_cast<const UCHAR*>(key)[i]);
  // A negative sum still maps into 0..15 through the cast and mask: one byte 0xFF gives 1 + (-1) =
  // 0, which is bucket 0.
  return static_cast<ULONG64>(sum) & (kBuckets - 1);
}

// The list's bucket callback; it must agree with key_bucket on the same bytes, or a stored entry
// is never found.
ULONG64 entry_bucket(PVOID entry) {
  auto* dic_entry = static_cast<DicEntry*>(entry);
  return key_bucket(DicEntryKey(dic_entry), dic_entry->key_length);
}

// Reads the count without taking a reference, so calling it changes nothing it checks.
LONG refs(PVOID entry) { return obj_header(entry)->count; }

// A locked dictionary that holds a reference on each entry, over the memory module.
class DictionaryTest : public mem_testing::MemUtilsTest {
 protected:
  void SetUp() override {
    MemUtilsTest::SetUp();
    // kHashListReferences makes the list take its own reference on insert, which every refs
    // expectation below counts on.
    list_ = HASH_LIST_RECORD("dicTest_hash_list", kBuckets, kHashListOwnLock | kHashListReferences, DicEntry, link,
                             entry_bucket);
    ASSERT_EQ(HashListInitialize(&list_), STATUS_SUCCESS);
  }
  void TearDown() override {
    HashListCleanup(&list_);
    MemUtilsTest::TearDown();
  }

  bool lookup(std::string_view key, BOOLEAN add, DicEntry** entry) {
    return DicLookupOrAddItem(&dictionary_, key_bucket(key.data(), key.size()), static_cast<ULONG>(key.size()),
                              key.data(), add, entry);
  }

  HashList list_{};
  // Declared after list_, so the list it points to already exists when it is built.
  Dictionary dictionary_{&list_, kValueSize};
};

TEST_F(DictionaryTest, TheSameKeyTwiceWithTheAddFlagGivesTheSameEntry) {
  DicEntry* first = nullptr;
  ASSERT_TRUE(lookup("TDI&WFP", TRUE, &first));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(refs(first), 2) << "the caller's creation reference and the list's";
  EXPECT_EQ(list_.count, 1);

  DicEntry* second = nullptr;
  ASSERT_TRUE(lookup("TDI&WFP", TRUE, &second));
  EXPECT_EQ(second, first);
  EXPECT_EQ(refs(first), 3) << "the find took one more for the caller";
  EXPECT_EQ(list_.count, 1) << "nothing added";

  obj_release(first);
  obj_release(second);
  EXPECT_EQ(refs(first), 1) << "the list keeps it";
}

TEST_F(DictionaryTest, AnEntryHoldsItsDictionaryKeyAndAZeroedValueArea) {
  DicEntry* entry = nullptr;
  ASSERT_TRUE(lookup("NDIS_Auth", TRUE, &entry));
  EXPECT_EQ(entry->dictionary, &dictionary_);
  EXPECT_EQ(entry->key_length, 9u);
  EXPECT_EQ(std::memcmp(DicEntryKey(entry), "NDIS_Auth", 9), 0);
  // Pins the key at byte 28 of the entry, with the value area directly after the key and no
  // padding: 28 + 9 = 37.
  EXPECT_EQ(DicEntryKey(entry), reinterpret_cast<PUCHAR>(entry) + 28);
  EXPECT_EQ(DicEntryValue(entry), DicEntryKey(entry) + 9);
  for (ULONG i = 0; i < kValueSize; ++i) EXPECT_EQ(DicEntryValue(entry)[i], 0) << "byte " << i;

  const ObjClass* entry_class = obj_class(obj_header(entry));
  ASSERT_NE(entry_class->var_alloc, nullptr);
  EXPECT_EQ(entry_class->var_alloc->tag, km::pool_tag("tLwo"));
  // A size-class block: its 8-byte header records what was asked for, the object header included.
  auto* block = reinterpret_cast<SizeClassHeader*>(obj_header(entry)) - 1;
  // The requested size is the object header plus 28 + 9 + 32 = 69 bytes.
  EXPECT_EQ(block->size, sizeof(ObjHeader) + 28 + 9 + kValueSize);
  EXPECT_EQ(block->owner_tag, km::pool_tag("tLwo"));
  obj_release(entry);
}

TEST_F(DictionaryTest, WithoutAnOutPointerALookupOnlyTellsWhetherTheKeyExists) {
  DicEntry* entry = nullptr;
  ASSERT_TRUE(lookup("Pipes", TRUE, &entry));
  // With no out pointer the found entry's new reference is released inside the call, so the count
  // stays at 2.
  EXPECT_TRUE(lookup("Pipes", TRUE, nullptr));
  EXPECT_EQ(refs(entry), 2) << "the find's reference was dropped again";
  EXPECT_FALSE(lookup("SMBFolders", TRUE, nullptr)) << "nothing is added without an out pointer";
  EXPECT_EQ(list_.count, 1);
  obj_release(entry);
}

TEST_F(DictionaryTest, AMissingKeyWithoutTheAddFlagIsNotAdded) {
  // Preset to a non-null pointer so the test shows that the routine clears it.
  DicEntry* entry = reinterpret_cast<DicEntry*>(&list_);
  EXPECT_FALSE(lookup("ISAKMP", FALSE, &entry));
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(list_.count, 0);
}

TEST_F(DictionaryTest, KeysMatchByLengthAndEveryByte) {
  struct Case {
    std::string_view key;
    const char* why;
  };
  // "ab" and "ba" share a bucket: only the bytes themselves tell them apart.
  const Case cases[] = {{"ab", "the first key"},
                        {"ba", "same bytes in another order"},
                        {std::string_view("ab\0", 3), "one byte longer"},
                        {"AB", "another case"},
                        {"", "the empty key"}};
  std::vector<DicEntry*> entries;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DicEntry* entry = nullptr;
    ASSERT_TRUE(lookup(c.key, TRUE, &entry));
    for (DicEntry* other : entries) EXPECT_NE(entry, other);
    entries.push_back(entry);
  }
  EXPECT_EQ(list_.count, static_cast<LONG>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    DicEntry* again = nullptr;
    ASSERT_TRUE(lookup(cases[i].key, FALSE, &again));
    EXPECT_EQ(again, entries[i]) << cases[i].why;
    obj_release(again);
    obj_release(entries[i]);
  }
}

TEST_F(DictionaryTest, AnEntryThatCannotBeMadeIsNotAdded) {
  // Fails only the first allocation under this tag, so the second try below goes through.
  km::control::fail_nth_allocation(km::pool_tag("tb01"), 1);
  DicEntry* entry = reinterpret_cast<DicEntry*>(&list_);
  EXPECT_FALSE(lookup("CONFIG_GP", TRUE, &entry));
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(list_.count, 0);
  ASSERT_TRUE(lookup("CONFIG_GP", TRUE, &entry)) << "the next try succeeds";
  obj_release(entry);
}

TEST_F(DictionaryTest, BadArgumentsFindAndAddNothing) {
  DicEntry* entry = reinterpret_cast<DicEntry*>(&list_);
  EXPECT_FALSE(DicLookupOrAddItem(nullptr, 0, 1, "a", TRUE, &entry));
  EXPECT_EQ(entry, nullptr);
  EXPECT_FALSE(DicLookupOrAddItem(&dictionary_, 0, 4, nullptr, TRUE, &entry)) << "no key bytes";
  // Bucket 16 is one past the last: the find fails with a status other than STATUS_NOT_FOUND, so
  // nothing is added.
  EXPECT_FALSE(DicLookupOrAddItem(&dictionary_, kBuckets, 1, "a", TRUE, &entry)) << "a bucket out of range";
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(list_.count, 0);
  // Only this call reached the lock, and the routine returns to PASSIVE_LEVEL afterwards.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the lock was released";
}

// Several threads register the same key at once: all of them get the one entry.
struct Registrar {
  Dictionary* dictionary;
  std::vector<DicEntry*> got;
};

// Each round that succeeds keeps the entry with the reference that lookup gave it, to be released
// by the test.
void register_key(PVOID context) {
  auto& registrar = *static_cast<Registrar*>(context);
  constexpr std::string_view kKey = "SMBClient";
  for (int round = 0; round < 100; ++round) {
    DicEntry* entry = nullptr;
    if (DicLookupOrAddItem(registrar.dictionary, key_bucket(kKey.data(), kKey.size()), static_cast<ULONG>(kKey.size()),
                           kKey.data(), TRUE, &entry)) {
      registrar.got.push_back(entry);
    }
  }
}

TEST_F(DictionaryTest, ConcurrentAddsOfOneKeyMakeOneEntry) {
  // Each thread gets its own Registrar, so no two threads push into the same vector.
  std::vector<Registrar> registrars(4, Registrar{&dictionary_, {}});
  common_testing::run_system_threads(register_key, registrars);
  EXPECT_EQ(list_.count, 1);
  // Taken from the first registrar; every other entry is compared with it.
  DicEntry* the_entry = registrars[0].got.empty() ? nullptr : registrars[0].got[0];
  ASSERT_NE(the_entry, nullptr);
  for (Registrar& registrar : registrars) {
    EXPECT_EQ(registrar.got.size(), 100u);
    for (DicEntry* entry : registrar.got) {
      EXPECT_EQ(entry, the_entry);
      obj_release(entry);
    }
  }
  // 400 references were released, leaving only the one the list holds.
  EXPECT_EQ(refs(the_entry), 1);
}

}  // namespace
