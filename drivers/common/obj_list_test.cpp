/*
 * Tests the object list routines for every mix of embedded or wrapped items with a spin lock, a
 * fast mutex or no lock. Then come the embedded-only and wrapped-only rules, the list object
 * itself, the registration of list classes, and four threads listing and removing at once. Test
 * objects are reference-counted objects of a local class whose destructor records how many died
 * and at which IRQL. The fixture sets up the list, wrapper and test-object allocators, and in
 * TearDown releases the test's own reference on each object it made before cleaning those
 * allocators up.
 */
#include "common/obj_list.h"

#include <cstddef>
#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/irql.h"
#include "km/list.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"
#include "testing/common/system_threads.h"

namespace {

// The wrapper allocations are made under this tag, so failing its next allocation makes a wrapper
// impossible to create.
constexpr ULONG kWrapperTag = km::pool_tag("tApl");
constexpr ULONG kListTag = km::pool_tag("tbol");

// Blocks of the allocator in use now. Blocks given back stay allocated in the lookaside list (the
// pool counts them as live), so the allocator's own counters tell.
ULONG blocks_out(const FixedAlloc* allocator) {
  const GENERAL_LOOKASIDE& lookaside = mem_testing::lookaside_of(allocator);
  // Allocations minus frees: for example, three wrappers made and two given back leaves 1.
  return lookaside.TotalAllocates - lookaside.TotalFrees;
}

// The objects the tests list: the embedded link is not the first field, so its offset counts.
struct TestObject {
  // The value identifies the object when a test reads back the order of a list.
  int value;
  LIST_ENTRY link;
};

int objects_destroyed = 0;
// HIGH_LEVEL until a destructor runs, so a test can tell both that destruction happened and at
// which IRQL.
KIRQL destroyed_at = HIGH_LEVEL;

// Zeroing leaves the embedded link's Flink null, so a new object reads as not listed.
NTSTATUS construct_object(PVOID body) {
  *static_cast<TestObject*>(body) = {};
  return STATUS_SUCCESS;
}

VOID destroy_object(PVOID) {
  ++objects_destroyed;
  // Records the IRQL so a test can check that releases happen after the list's lock is dropped.
  destroyed_at = KeGetCurrentIrql();
}

// Each block holds the object header followed by the body, as obj_create lays them out.
FixedAlloc gTestObjects = {NonPagedPool, sizeof(ObjHeader) + sizeof(TestObject), km::pool_tag("tolo"), 0};
const ObjClass kTestObjectClass = {kObjClassSignature, construct_object, destroy_object,
                                   obj_free_fixed,     &gTestObjects,    nullptr};

// Classes as modules declare them.
OBJ_LIST_CLASS_EMBEDDED(kEmbeddedSpinLock, "ObjListTests.EmbeddedSpinLock", g_RecursiveSpinLockTable, TestObject, link);
OBJ_LIST_CLASS_EMBEDDED(kEmbeddedFastMutex, "ObjListTests.EmbeddedFastMutex", g_RecursiveFastMutexTable, TestObject,
                        link);
OBJ_LIST_CLASS_EMBEDDED(kEmbeddedNoLock, "ObjListTests.EmbeddedNoLock", g_NoLockTable, TestObject, link);
OBJ_LIST_CLASS_WRAPPED(kWrappedSpinLock, "ObjListTests.WrappedSpinLock", g_RecursiveSpinLockTable);
OBJ_LIST_CLASS_WRAPPED(kWrappedFastMutex, "ObjListTests.WrappedFastMutex", g_RecursiveFastMutexTable);
OBJ_LIST_CLASS_WRAPPED(kWrappedNoLock, "ObjListTests.WrappedNoLock", g_NoLockTable);

// The memory module with the list, wrapper and test-object allocators.
class ObjListTest : public mem_testing::MemUtilsTest {
 protected:
  void SetUp() override {
    MemUtilsTest::SetUp();
    // Skips setting up the allocators when the base setup has already failed.
    if (HasFatalFailure()) return;
    objects_destroyed = 0;
    destroyed_at = HIGH_LEVEL;
    list_blocks_ = mem_testing::registered_fixed_alloc("tbol");
    ASSERT_NE(list_blocks_, nullptr);
    for (FixedAlloc* allocator : {list_blocks_, &gObjListWrapperAlloc, &gTestObjects}) {
      ASSERT_EQ(FixedAllocInitialize(allocator), STATUS_SUCCESS);
    }
  }

  void TearDown() override {
    // The objects' blocks come from gTestObjects, so they must be released before that allocator
    // is cleaned up.
    for (PVOID object : objects_) obj_release(object);
    for (FixedAlloc* allocator : {list_blocks_, &gObjListWrapperAlloc, &gTestObjects}) {
      // list_blocks_ stays null if SetUp stopped before the lookup.
      if (allocator != nullptr) FixedAllocCleanup(allocator);
    }
    MemUtilsTest::TearDown();
  }

  // An object the test holds one reference on until its tear-down.
  PVOID object(int value) {
    PVOID body = nullptr;
    // The new object carries one reference, which objects_ keeps until tear-down.
    EXPECT_EQ(obj_create(&kTestObjectClass, &body), STATUS_SUCCESS);
    static_cast<TestObject*>(body)->value = value;
    objects_.push_back(body);
    return body;
  }

  static ObjList* create(const ObjListClass& list_class) {
    ObjList* list = nullptr;
    EXPECT_EQ(CreateObjList(&list_class, &list), STATUS_SUCCESS);
    return list;
  }

  static int value_of(PVOID object) { return static_cast<TestObject*>(object)->value; }
  // Reads the header's reference count directly, without adding or dropping a reference.
  static LONG references(PVOID object) { return obj_header(object)->count; }

  static PVOID object_of(const ObjList* list, PVOID item) {
    // For a wrapped list the item is the wrapper, and the listed object is the one it holds.
    return list->list_class->wrapped == 1 ? static_cast<ObjListWrapper*>(item)->object : item;
  }

  // The values of the listed objects, in list order.
  static std::vector<int> values(ObjList* list) {
    struct Walk {
      ObjList* list;
      std::vector<int> seen;
    } walk{list, {}};
    // The lambda captures nothing, so it converts to the callback's function pointer. The list and
    // the results travel through the context instead.
    EXPECT_EQ(ForEachObjListItem(
                  list,
                  [](PVOID item, PVOID context) {
                    auto* w = static_cast<Walk*>(context);
                    w->seen.push_back(value_of(object_of(w->list, item)));
                    return STATUS_SUCCESS;
                  },
                  &walk),
              STATUS_SUCCESS);
    return walk.seen;
  }

  // Inserts the objects of these values at the tail.
  std::vector<PVOID> fill(ObjList* list, std::initializer_list<int> listed) {
    std::vector<PVOID> made;
    for (int value : listed) {
      made.push_back(object(value));
      // Each object ends with two references: the test's and the list's.
      EXPECT_EQ(InsertObjListItem(list, TRUE, made.back()), STATUS_SUCCESS);
    }
    return made;
  }

 private:
  FixedAlloc* list_blocks_ = nullptr;
  std::vector<PVOID> objects_;
};

// ---- Every class: the routines over each lock table, embedded and wrapped.

struct ClassCase {
  const char* name;
  const ObjListClass* list_class;
  // The IRQL a callback sees while the lock is held: DISPATCH_LEVEL for the spin lock, APC_LEVEL
  // for the fast mutex, and unchanged for no lock.
  KIRQL held_irql;  // while the list's lock is held
};

const ClassCase kClasses[] = {
    {"EmbeddedSpinLock", &kEmbeddedSpinLock, DISPATCH_LEVEL}, {"EmbeddedFastMutex", &kEmbeddedFastMutex, APC_LEVEL},
    {"EmbeddedNoLock", &kEmbeddedNoLock, PASSIVE_LEVEL},      {"WrappedSpinLock", &kWrappedSpinLock, DISPATCH_LEVEL},
    {"WrappedFastMutex", &kWrappedFastMutex, APC_LEVEL},      {"WrappedNoLock", &kWrappedNoLock, PASSIVE_LEVEL},
};

void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class ObjListClassTest : public ObjListTest, public ::testing::WithParamInterface<ClassCase> {
 protected:
  ObjList* create_list() { return create(*GetParam().list_class); }
};

INSTANTIATE_TEST_SUITE_P(ObjListClasses, ObjListClassTest, ::testing::ValuesIn(kClasses),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(ObjListClassTest, InsertsAtTheTailTheHeadAndBeforeAnItem) {
  ObjList* list = create_list();
  EXPECT_TRUE(IsObjListEmpty(list));
  fill(list, {2, 4});
  PVOID first = object(1);
  // FALSE means at the head: the list goes from [2, 4] to [1, 2, 4].
  ASSERT_EQ(InsertObjListItem(list, FALSE, first), STATUS_SUCCESS);
  PVOID last_item = nullptr;
  // Walking backward from the head (a null item) gives the last item, 4, with a reference added
  // for the test.
  ASSERT_EQ(GetNextObjListItem(list, FALSE, nullptr, &last_item), STATUS_SUCCESS);
  // Inserting 3 before 4 gives [1, 2, 3, 4]. Its reference from GetNextObjListItem is dropped
  // right after.
  ASSERT_EQ(InsertObjListItemBefore(list, last_item, object(3)), STATUS_SUCCESS);
  obj_release(last_item);
  ASSERT_EQ(InsertObjListItemBefore(list, nullptr, object(5)), STATUS_SUCCESS) << "no item: at the tail";

  EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(GetObjListItemsCount(list), 5);
  EXPECT_FALSE(IsObjListEmpty(list));
  EXPECT_EQ(references(first), 2) << "the test's and the list's";
  obj_release(list);
  // The list's last release runs its destroy routine, which removes every item and drops the
  // list's reference on each object.
  EXPECT_EQ(references(first), 1) << "the last release of a list empties it";
}

TEST_P(ObjListClassTest, RemovesTheFirstAndTheLastItemHandingOutTheirObjects) {
  ObjList* list = create_list();
  std::vector<PVOID> listed = fill(list, {1, 2, 3});

  PVOID removed = nullptr;
  // FALSE takes the first item. The list's reference passes through, and one reference is handed
  // out to the caller.
  ASSERT_EQ(RemoveObjListItem(list, FALSE, &removed), STATUS_SUCCESS);
  EXPECT_EQ(removed, listed[0]);
  EXPECT_EQ(references(listed[0]), 2) << "the test's and the one handed out";
  obj_release(removed);
  // TRUE takes the last item. With no out pointer, only the list's reference on object 3 is
  // dropped.
  ASSERT_EQ(RemoveObjListItem(list, TRUE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(references(listed[2]), 1);

  EXPECT_EQ(values(list), std::vector<int>{2});
  EXPECT_EQ(GetObjListItemsCount(list), 1);
  ASSERT_EQ(RemoveObjListItem(list, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(IsObjListEmpty(list));
  removed = nullptr;
  EXPECT_EQ(RemoveObjListItem(list, FALSE, &removed), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(RemoveObjListItem(list, TRUE, &removed), STATUS_NO_MORE_ENTRIES);
  // On an empty list the out pointer is not written.
  EXPECT_EQ(removed, nullptr);
  obj_release(list);
}

TEST_P(ObjListClassTest, WalksForwardAndBackward) {
  ObjList* list = create_list();
  fill(list, {1, 2, 3});
  for (BOOLEAN forward : {TRUE, FALSE}) {
    std::vector<int> seen;
    PVOID item = nullptr;
    PVOID next = nullptr;
    NTSTATUS status;
    while ((status = GetNextObjListItem(list, forward, item, &next)) == STATUS_SUCCESS) {
      seen.push_back(value_of(object_of(list, next)));
      // Each successful step adds a reference to the next item, so the item left behind is
      // released.
      obj_release(item);
      item = next;
    }
    obj_release(item);
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(seen, forward ? (std::vector<int>{1, 2, 3}) : (std::vector<int>{3, 2, 1}));
  }
  obj_release(list);
}

TEST_P(ObjListClassTest, WalkingOnFromAnItemTakenOffIsRefused) {
  ObjList* list = create_list();
  fill(list, {1, 2});
  PVOID item = nullptr;
  ASSERT_EQ(GetNextObjListItem(list, TRUE, nullptr, &item), STATUS_SUCCESS);
  // Unlinks the item and drops the list's reference. The test's reference from GetNextObjListItem
  // keeps it alive.
  RemoveObjListEntry(list, item);
  EXPECT_EQ(GetObjListItemsCount(list), 1);
  PVOID next = nullptr;
  // An unlinked item no longer knows its neighbours, so the walk is refused and next is left
  // untouched.
  EXPECT_EQ(GetNextObjListItem(list, TRUE, item, &next), STATUS_NOT_FOUND);
  EXPECT_EQ(next, nullptr);
  // unlink_item finds the link not listed, so nothing is released a second time.
  RemoveObjListEntry(list, item);
  EXPECT_EQ(GetObjListItemsCount(list), 1) << "an item that is not listed is left alone";
  obj_release(item);
  obj_release(list);
}

struct FindContext {
  int wanted;
  int fail_at;  // a value whose visit fails, or 0
  int visits;
  KIRQL irql;
  ObjList* list;
};

NTSTATUS find_value(PVOID item, PVOID context, BOOLEAN* found) {
  auto* find = static_cast<FindContext*>(context);
  ++find->visits;
  find->irql = KeGetCurrentIrql();
  int value =
      static_cast<TestObject*>(find->list->list_class->wrapped == 1 ? static_cast<ObjListWrapper*>(item)->object : item)
          ->value;
  if (value == find->fail_at) return STATUS_ACCESS_DENIED;
  *found = value == find->wanted ? TRUE : FALSE;
  // STATUS_MORE_ENTRIES is a success code, so a match ends the search with this status and not a
  // plain STATUS_SUCCESS.
  return value == find->wanted ? STATUS_MORE_ENTRIES : STATUS_SUCCESS;
}

TEST_P(ObjListClassTest, FindCallsBackUnderTheLockUntilFoundOrFailed) {
  ObjList* list = create_list();
  std::vector<PVOID> listed = fill(list, {1, 2, 3});
  PVOID untouched = reinterpret_cast<PVOID>(0x1234);

  // Values 1 and 2 are visited, and the search stops at 2.
  FindContext found_case{2, 0, 0, HIGH_LEVEL, list};
  PVOID item = untouched;
  EXPECT_EQ(FindObjListItem(list, find_value, &found_case, &item), STATUS_MORE_ENTRIES);
  ASSERT_NE(item, untouched);
  EXPECT_EQ(object_of(list, item), listed[1]);
  EXPECT_EQ(found_case.visits, 2);
  EXPECT_EQ(found_case.irql, GetParam().held_irql);
  obj_release(item);

  // Value 7 is absent: all three items are visited, and the item is set to null.
  FindContext missing{7, 0, 0, HIGH_LEVEL, list};
  item = untouched;
  EXPECT_EQ(FindObjListItem(list, find_value, &missing, &item), STATUS_SUCCESS);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(missing.visits, 3);

  // Visit 1 does not match and visit 2 fails, so the search returns before it writes the item.
  FindContext failing{3, 2, 0, HIGH_LEVEL, list};
  item = untouched;
  EXPECT_EQ(FindObjListItem(list, find_value, &failing, &item), STATUS_ACCESS_DENIED);
  EXPECT_EQ(item, untouched);
  EXPECT_EQ(failing.visits, 2);
  // The failure path also releases the lock, bringing the IRQL back to PASSIVE_LEVEL.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  obj_release(list);
}

struct ForEachContext {
  ObjList* list;
  int visits;
  int fail_at_visit;
  KIRQL irql;
};

NTSTATUS take_off_each(PVOID item, PVOID context) {
  auto* walk = static_cast<ForEachContext*>(context);
  walk->irql = KeGetCurrentIrql();
  if (++walk->visits == walk->fail_at_visit) return STATUS_ACCESS_DENIED;
  // The recursive locks let the callback take the lock again. ForEachObjListItem reads next before
  // calling back, so removing the current item does not break the walk.
  RemoveObjListEntry(walk->list, item);
  return STATUS_MORE_ENTRIES;
}

TEST_P(ObjListClassTest, ForEachLetsTheCallbackTakeItsItemOffAndStopsAtAFailure) {
  ObjList* list = create_list();
  fill(list, {1, 2, 3, 4});

  // Visits 1 and 2 remove items 1 and 2. Visit 3 fails before removing anything, leaving [3, 4].
  ForEachContext stopped{list, 0, 3, HIGH_LEVEL};
  EXPECT_EQ(ForEachObjListItem(list, take_off_each, &stopped), STATUS_ACCESS_DENIED);
  EXPECT_EQ(stopped.visits, 3);
  EXPECT_EQ(stopped.irql, GetParam().held_irql);
  EXPECT_EQ(values(list), (std::vector<int>{3, 4}));

  ForEachContext all{list, 0, 0, HIGH_LEVEL};
  // The walk returns the last callback's status, even though that status is not plain
  // STATUS_SUCCESS.
  EXPECT_EQ(ForEachObjListItem(list, take_off_each, &all), STATUS_MORE_ENTRIES) << "the last status";
  EXPECT_TRUE(IsObjListEmpty(list));
  // An empty list makes no visits and returns the initial STATUS_SUCCESS.
  EXPECT_EQ(ForEachObjListItem(list, take_off_each, &all), STATUS_SUCCESS) << "nothing visited";
  obj_release(list);
}

TEST_P(ObjListClassTest, RemovingAllReleasesTheObjectsAfterTheLock) {
  ObjList* list = create(*GetParam().list_class);
  for (int value : {1, 2, 3}) {
    PVOID body = nullptr;
    ASSERT_EQ(obj_create(&kTestObjectClass, &body), STATUS_SUCCESS);
    static_cast<TestObject*>(body)->value = value;
    ASSERT_EQ(InsertObjListItem(list, TRUE, body), STATUS_SUCCESS);
    // The list now holds the only reference, so removing all items destroys each object.
    obj_release(body);  // the list's reference is the last
  }
  RemoveAllObjListItems(list);
  EXPECT_EQ(objects_destroyed, 3);
  // The destructors ran at PASSIVE_LEVEL, which shows the releases happen after the lock is
  // dropped, even for the spin-lock classes.
  EXPECT_EQ(destroyed_at, PASSIVE_LEVEL);
  EXPECT_EQ(GetObjListItemsCount(list), 0);
  EXPECT_TRUE(IsObjListEmpty(list));
  fill(list, {4});
  EXPECT_EQ(values(list), std::vector<int>{4}) << "the list goes on";
  obj_release(list);
}

TEST_P(ObjListClassTest, InsertingNoObjectOrADyingOneChangesNothing) {
  ObjList* list = create_list();
  EXPECT_EQ(InsertObjListItem(list, TRUE, nullptr), STATUS_INVALID_PARAMETER);

  struct {
    ObjHeader header;
    TestObject body;
  } dying{};  // its last reference is going: count 0
  dying.header.class_word = reinterpret_cast<ULONG_PTR>(&kTestObjectClass);
  // An embedded item fails when obj_addref returns below 2. A wrapped item fails in objex_assign,
  // and its new wrapper is released again.
  EXPECT_EQ(InsertObjListItem(list, TRUE, &dying.body), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(InsertObjListItemBefore(list, nullptr, &dying.body), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(dying.header.count, 0);
  EXPECT_EQ(dying.body.link.Flink, nullptr);
  EXPECT_TRUE(IsObjListEmpty(list));
  EXPECT_EQ(blocks_out(&gObjListWrapperAlloc), 0u) << "no wrapper left behind";
  obj_release(list);
}

// ---- Embedded links

TEST_F(ObjListTest, AnObjectWhoseEmbeddedLinkIsListedIsNotInsertedAgain) {
  ObjList* list = create(kEmbeddedSpinLock);
  ObjList* other = create(kEmbeddedSpinLock);
  PVOID listed = object(1);
  ASSERT_EQ(InsertObjListItem(list, TRUE, listed), STATUS_SUCCESS);
  EXPECT_NE(static_cast<TestObject*>(listed)->link.Flink, nullptr) << "listed through its own link";

  EXPECT_EQ(InsertObjListItem(list, TRUE, listed), STATUS_OBJECT_NAME_EXISTS);
  EXPECT_EQ(InsertObjListItem(list, FALSE, listed), STATUS_OBJECT_NAME_EXISTS);
  EXPECT_EQ(InsertObjListItemBefore(list, nullptr, listed), STATUS_OBJECT_NAME_EXISTS);
  // Insertion is refused for a second list too, because the object's single embedded link can be
  // on only one list.
  EXPECT_EQ(InsertObjListItem(other, TRUE, listed), STATUS_OBJECT_NAME_EXISTS) << "the link is one";
  EXPECT_EQ(GetObjListItemsCount(list), 1);
  EXPECT_TRUE(IsObjListEmpty(other));
  // Each refused insert released the reference make_item had taken, so the count stays at the
  // test's plus the list's.
  EXPECT_EQ(references(listed), 2);

  ASSERT_EQ(RemoveObjListItem(list, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<TestObject*>(listed)->link.Flink, nullptr) << "a removed object's link is cleared";
  EXPECT_EQ(InsertObjListItem(other, TRUE, listed), STATUS_SUCCESS) << "and it may be listed again";
  obj_release(other);
  obj_release(list);
}

TEST_F(ObjListTest, RemovingByObjectTakesAListedEmbeddedObjectOff) {
  ObjList* list = create(kEmbeddedFastMutex);
  std::vector<PVOID> listed = fill(list, {1, 2});
  PVOID stranger = object(3);

  // The object's own link identifies it, so it is unlinked and the list's reference on it is
  // dropped.
  EXPECT_EQ(RemoveObjListItemsByObj(list, listed[0]), STATUS_SUCCESS);
  EXPECT_EQ(values(list), std::vector<int>{2});
  EXPECT_EQ(references(listed[0]), 1);
  // A link that is not listed, whether already removed or never inserted, gives STATUS_NOT_FOUND.
  EXPECT_EQ(RemoveObjListItemsByObj(list, listed[0]), STATUS_NOT_FOUND);
  EXPECT_EQ(RemoveObjListItemsByObj(list, stranger), STATUS_NOT_FOUND);
  EXPECT_EQ(RemoveObjListItemsByObj(list, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RemoveObjListItemsByObj(nullptr, listed[1]), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(GetObjListItemsCount(list), 1);
  obj_release(list);
}

// ---- Wrapped lists

TEST_F(ObjListTest, AWrappedListHoldsAnObjectTwiceAndRemovingByObjectTakesBothOff) {
  ObjList* list = create(kWrappedSpinLock);
  PVOID twice = object(1);
  PVOID other = object(2);
  ASSERT_EQ(InsertObjListItem(list, TRUE, twice), STATUS_SUCCESS);
  ASSERT_EQ(InsertObjListItem(list, TRUE, other), STATUS_SUCCESS);
  ASSERT_EQ(InsertObjListItem(list, TRUE, twice), STATUS_SUCCESS);
  EXPECT_EQ(values(list), (std::vector<int>{1, 2, 1}));
  // Each wrapper holds its own reference: one from the test plus two from wrappers.
  EXPECT_EQ(references(twice), 3);
  EXPECT_EQ(blocks_out(&gObjListWrapperAlloc), 3u);

  // Every wrapper holding the object is taken off in one call, which leaves [2].
  EXPECT_EQ(RemoveObjListItemsByObj(list, twice), STATUS_SUCCESS);
  EXPECT_EQ(values(list), std::vector<int>{2});
  EXPECT_EQ(GetObjListItemsCount(list), 1);
  EXPECT_EQ(references(twice), 1);
  // The wrapped path walks the list and reports success even when nothing matches, unlike the
  // embedded path.
  EXPECT_EQ(RemoveObjListItemsByObj(list, twice), STATUS_SUCCESS) << "nothing left to take off is no failure";
  EXPECT_EQ(blocks_out(&gObjListWrapperAlloc), 1u);
  obj_release(list);
  // Releasing the list released the last wrapper, and with it that wrapper's reference on the
  // other object.
  EXPECT_EQ(references(other), 1);
}

TEST_F(ObjListTest, AWrapperThatCannotBeAllocatedChangesNothing) {
  ObjList* list = create(kWrappedFastMutex);
  PVOID listed = object(1);
  km::control::fail_nth_allocation(kWrapperTag, 1);
  EXPECT_EQ(InsertObjListItem(list, TRUE, listed), STATUS_INSUFFICIENT_RESOURCES);
  // Reset so the allocations after this check succeed.
  km::control::reset_pool_failures();
  EXPECT_TRUE(IsObjListEmpty(list));
  EXPECT_EQ(references(listed), 1);
  obj_release(list);
}

// ---- The list object and its class

TEST_F(ObjListTest, AListIsAnObjectOfItsOwnAllocator) {
  ObjList* list = nullptr;
  EXPECT_EQ(CreateObjList(nullptr, &list), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CreateObjList(&kEmbeddedSpinLock, nullptr), STATUS_INVALID_PARAMETER);
  // Both bad arguments are rejected before any list block is taken.
  EXPECT_EQ(km::control::pool_stats(kListTag).live_blocks, 0u);

  list = create(kWrappedNoLock);
  ASSERT_NE(list, nullptr);
  // The creation reference is already released, so only the caller's reference remains.
  EXPECT_EQ(references(list), 1);
  EXPECT_EQ(list->list_class, &kWrappedNoLock);
  EXPECT_EQ(list->lock_table, &g_NoLockTable);
  EXPECT_EQ(km::control::pool_stats(kListTag).live_blocks, 1u);
  EXPECT_EQ(km::control::pool_stats(kListTag).live_bytes, sizeof(ObjHeader) + sizeof(ObjList));
  obj_release(list);

  list = nullptr;
  km::control::fail_all_allocations(true);
  EXPECT_EQ(CreateObjList(&kEmbeddedSpinLock, &list), STATUS_INSUFFICIENT_RESOURCES);
  km::control::reset_pool_failures();
  // Creation fails before the out pointer is written, so it stays null.
  EXPECT_EQ(list, nullptr);
}

TEST_F(ObjListTest, ClassesAreItemsOfAKindThatDoesNothingWithThem) {
  std::vector<const AutoInitEntry*> table;
  for (const char* name : {"gvObjListClasses", "ObjListTests.EmbeddedSpinLock", "ObjListTests.WrappedNoLock"}) {
    const GviRegistration* registration = mem_testing::find_registration(name);
    ASSERT_NE(registration, nullptr) << name;
    table.push_back(&registration->entry);
  }
  ULONG done_before = gvObjListClasses.done;  // the kind keeps its counts: it cleans nothing up
  EXPECT_EQ(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE), STATUS_SUCCESS);
  // The two list classes in the table each count once. The kind's own entry does not count.
  EXPECT_EQ(gvObjListClasses.done, done_before + 2);
  EXPECT_EQ(process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE), STATUS_SUCCESS);
}

// ---- Several threads at once

struct ObjListWorker {
  ObjList* list;
  std::vector<PVOID> objects;
  int removed;
};

VOID insert_and_remove(PVOID context) {
  auto* worker = static_cast<ObjListWorker*>(context);
  for (PVOID listed : worker->objects) EXPECT_EQ(InsertObjListItem(worker->list, TRUE, listed), STATUS_SUCCESS);
  for (PVOID listed : worker->objects) {
    // The removal only counts if it took the object off, so a miscounted or lost item shows up as
    // a worker total below 50.
    if (RemoveObjListItemsByObj(worker->list, listed) == STATUS_SUCCESS) ++worker->removed;
  }
}

TEST_F(ObjListTest, ThreadsListingAndRemovingAtOnceKeepTheListWhole) {
  for (const ObjListClass* list_class : {&kEmbeddedSpinLock, &kEmbeddedFastMutex, &kWrappedSpinLock}) {
    ObjList* list = create(*list_class);
    std::vector<ObjListWorker> workers(4);
    for (size_t w = 0; w < workers.size(); ++w) {
      workers[w].list = list;
      // The values w*100+i are distinct across the four workers.
      for (int i = 0; i < 50; ++i) workers[w].objects.push_back(object(static_cast<int>(w * 100 + i)));
    }
    common_testing::run_system_threads(insert_and_remove, workers);
    for (const ObjListWorker& worker : workers) {
      EXPECT_EQ(worker.removed, 50);
      // Every object is back to only the test's reference, so no list reference leaked or was
      // dropped twice.
      for (PVOID listed : worker.objects) EXPECT_EQ(references(listed), 1);
    }
    EXPECT_EQ(GetObjListItemsCount(list), 0);
    // Both the counter and the ring itself must show empty, so concurrent updates kept the two in
    // step.
    EXPECT_TRUE(IsListEmpty(&list->items));
    obj_release(list);
  }
}

}  // namespace
