/*
 * Tests the reference-counting routines through small test classes whose constructor and
 * destructor count their calls and obey shared globals, so each test can make construction fail or
 * act from inside the destructor. Real objects come from create(), obj_create_n and the allocators
 * set up in the fixture. StandingObject instead builds a header on the stack for counts a real
 * object could not hold. The tests judge results by returned counts, the header's count, and the
 * allocators' statistics, which show whether a block went back. Every test starts from reset
 * globals and a freshly initialized fixed allocator.
 */
#include "common/objects.h"

#include <thread>
#include <vector>

#include "km/control/pool.h"
#include "km/status.h"
#include "objects_internal.h"
#include "testing/common/mem_test_support.h"

namespace {

using mem_testing::lookaside_of;

// Separate tags let the pool statistics and fail_nth_allocation pick out the fixed-size class's
// blocks apart from the variable-size ones.
constexpr ULONG kObjectTag = km::pool_tag("tobj");
constexpr ULONG kVariableTag = km::pool_tag("tvob");

// The constructor writes 42 into value, so a test can see that it ran on the memory just past the
// header.
struct Body {
  int value;
};

// What the test classes' routines did, and what they are told to do.
int constructor_calls = 0;
int destructor_calls = 0;
// construct_body returns this status, and obj_create passes it through even when it is a success
// other than STATUS_SUCCESS.
NTSTATUS constructor_result = STATUS_SUCCESS;
// Called from destroy_body, which runs inside obj_destroy before the count is read back, so a test
// can change the count or try to take references while the object dies.
VOID (*on_destroy)(PVOID body) = nullptr;

NTSTATUS construct_body(PVOID body) {
  ++constructor_calls;
  static_cast<Body*>(body)->value = 42;
  return constructor_result;
}

VOID destroy_body(PVOID body) {
  ++destructor_calls;
  if (on_destroy != nullptr) on_destroy(body);
}

// Each block holds the header followed by the Body, because obj_create puts the body right after
// the header in one fixed-size block. It is not const because SetUp initializes it for each test.
FixedAlloc object_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(Body), kObjectTag, 0};
// With kVarAllocSizeClasses, blocks come from size classes that carry their own header.
// pool_objects instead takes plain pool blocks tagged kVariableTag.
const VarAlloc size_class_objects = {kVarAllocDefaultNonPaged, kVariableTag, NormalPoolPriority, kVarAllocSizeClasses};
const VarAlloc pool_objects = {kVarAllocDefaultNonPaged, kVariableTag, NormalPoolPriority, 0};

// The variable-size classes below differ only in their free routine and their VarAlloc.
const ObjClass fixed_class = {kObjClassSignature, construct_body, destroy_body,
                              obj_free_fixed,     &object_blocks, nullptr};
// bare_class has no constructor or destructor, so construct and obj_destroy skip those calls.
const ObjClass bare_class = {kObjClassSignature, nullptr, nullptr, obj_free_fixed, &object_blocks, nullptr};
const ObjClass size_class_class = {kObjClassSignature, construct_body, destroy_body,
                                   obj_free_variable,  nullptr,        &size_class_objects};
const ObjClass pool_class = {kObjClassSignature, construct_body, destroy_body,
                             obj_free_variable,  nullptr,        &pool_objects};

// The memory module and an allocator for the fixed-size test class.
class ObjectsTest : public mem_testing::MemUtilsTest {
 protected:
  // The globals are shared by every test, so they are reset here. Initializing object_blocks again
  // lets tests compare TotalFrees against small absolute numbers.
  void SetUp() override {
    MemUtilsTest::SetUp();
    constructor_calls = 0;
    destructor_calls = 0;
    constructor_result = STATUS_SUCCESS;
    on_destroy = nullptr;
    ASSERT_EQ(FixedAllocInitialize(&object_blocks), STATUS_SUCCESS);
  }
  void TearDown() override {
    FixedAllocCleanup(&object_blocks);
    MemUtilsTest::TearDown();
  }

  // Uses EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. On
  // failure it returns nullptr.
  static PVOID create(const ObjClass& object_class = fixed_class) {
    PVOID body = nullptr;
    EXPECT_EQ(obj_create(&object_class, &body), STATUS_SUCCESS);
    return body;
  }
};

// An object that never came from an allocator, for counts that a real object could not keep
// without being freed.
struct StandingObject {
  ObjHeader header;
  Body body;

  // The flags are ORed into the low bits of the class word beside the class pointer. A release
  // that reached 0 here would hand stack memory to obj_free_fixed, so tests using this type keep
  // every release away from 0.
  StandingObject(ULONG_PTR flags, LONG count) {
    header.class_word = reinterpret_cast<ULONG_PTR>(&fixed_class) | flags;
    header.count = count;
  }
};

// These cover atomic counting, plain counting and no revival, and the tests loop over each of
// them.
constexpr ULONG_PTR kObjectFlagCases[] = {0, kObjPlainCounting, kObjNoRevival};

TEST_F(ObjectsTest, CreateRunsTheConstructorOnABodyWithCountOne) {
  PVOID body = create();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(static_cast<Body*>(body)->value, 42);
  EXPECT_EQ(constructor_calls, 1);
  ObjHeader* header = obj_header(body);
  EXPECT_EQ(obj_class(header), &fixed_class);
  EXPECT_EQ(header->class_word & kObjFlagMask, 0u);
  EXPECT_EQ(header->count, 1);
  // The block's tag is found at the header's address, which shows the header opens the block the
  // class allocated.
  EXPECT_EQ(km::control::pool_block_info(header)->tag, kObjectTag) << "the header opens the class's block";

  EXPECT_EQ(obj_release(body), 0);
  EXPECT_EQ(destructor_calls, 1);
  EXPECT_EQ(lookaside_of(&object_blocks).TotalFrees, 1u) << "the block went back to the class's allocator";
}

TEST_F(ObjectsTest, AClassWithoutConstructorCreatesWithSuccess) {
  PVOID body = create(bare_class);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(obj_release(body), 0);
}

TEST_F(ObjectsTest, TheConstructorsStatusIsTheCreatorsOnSuccessToo) {
  constructor_result = STATUS_OBJECT_NAME_EXISTS;
  PVOID body = nullptr;
  EXPECT_EQ(obj_create(&fixed_class, &body), STATUS_OBJECT_NAME_EXISTS);
  ASSERT_NE(body, nullptr);
  obj_release(body);
}

// The out pointer is preset so the test can show that construct left it untouched when the lambda
// gave the block back.
TEST_F(ObjectsTest, AFailedConstructorReturnsTheBlockWithoutDestructor) {
  constructor_result = STATUS_ACCESS_DENIED;
  PVOID body = reinterpret_cast<PVOID>(0x1234);
  EXPECT_EQ(obj_create(&fixed_class, &body), STATUS_ACCESS_DENIED);
  EXPECT_EQ(body, reinterpret_cast<PVOID>(0x1234)) << "the out pointer stays unset";
  EXPECT_EQ(destructor_calls, 0);
  EXPECT_EQ(lookaside_of(&object_blocks).TotalFrees, 1u);
}

TEST_F(ObjectsTest, CreateWithoutMemoryLeavesTheOutPointerUnset) {
  // The first allocation with this tag fails, so obj_create returns before writing anything or
  // running the constructor.
  km::control::fail_nth_allocation(kObjectTag, 1);
  PVOID body = reinterpret_cast<PVOID>(0x1234);
  EXPECT_EQ(obj_create(&fixed_class, &body), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(body, reinterpret_cast<PVOID>(0x1234));
  EXPECT_EQ(constructor_calls, 0);
}

TEST_F(ObjectsTest, VariableSizeObjectsTakeBodyAndHeaderFromTheClassesVarAlloc) {
  struct Case {
    const ObjClass* object_class;
    SIZE_T body_size;
    ULONG block_tag;
  };
  // A body one byte larger than the first case no longer fits that size class and lands in the
  // next, which the block tag tells apart.
  const Case cases[] = {{&size_class_class, 112, km::pool_tag("tb01")},  // 128 with the header
                        {&size_class_class, 113, km::pool_tag("tb02")},
                        {&pool_class, 300, kVariableTag}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.body_size << " bytes");
    PVOID body = nullptr;
    ASSERT_EQ(obj_create_n(c.object_class, c.body_size, &body), STATUS_SUCCESS);
    ObjHeader* header = obj_header(body);
    EXPECT_EQ(header->count, 1);
    EXPECT_EQ(obj_class(header), c.object_class);
    // A plain pool block records the exact requested size. A size-class block keeps the size in
    // its own header in front of the object's.
    if (c.object_class == &pool_class) {
      EXPECT_EQ(km::control::pool_block_info(header)->size, c.body_size + sizeof(ObjHeader));
    } else {
      EXPECT_EQ(mem_testing::size_class_header(header)->size, c.body_size + sizeof(ObjHeader));
      EXPECT_EQ(km::control::pool_block_info(mem_testing::size_class_header(header))->tag, c.block_tag);
    }
    EXPECT_EQ(obj_release(body), 0);
  }
  EXPECT_EQ(destructor_calls, 3);
  // A live_blocks count of 0 shows that obj_free_variable returned all three blocks.
  EXPECT_EQ(km::control::pool_stats(kVariableTag).live_blocks, 0u);
}

TEST_F(ObjectsTest, VariableSizeCreationFailures) {
  PVOID body = reinterpret_cast<PVOID>(0x1234);
  constructor_result = STATUS_ACCESS_DENIED;
  // The block from mem_alloc_n must go back through mem_free_n when the constructor fails.
  EXPECT_EQ(obj_create_n(&pool_class, 40, &body), STATUS_ACCESS_DENIED);
  EXPECT_EQ(km::control::pool_stats(kVariableTag).live_blocks, 0u) << "the block went back";
  constructor_result = STATUS_SUCCESS;
  km::control::fail_nth_allocation(kVariableTag, 1);
  EXPECT_EQ(obj_create_n(&pool_class, 40, &body), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(body, reinterpret_cast<PVOID>(0x1234));
  EXPECT_EQ(destructor_calls, 0);
}

TEST_F(ObjectsTest, ABodySizeThatWouldWrapWithItsHeaderIsRefused) {
  const VarAlloc unlimited = {kVarAllocDefaultNonPaged, kVariableTag, NormalPoolPriority, kVarAllocNoLimit};
  const ObjClass unlimited_class = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &unlimited};
  PVOID body = nullptr;
  // The test expects refusal before the allocator is called, so the allocations count stays 0.
  EXPECT_EQ(obj_create_n(&unlimited_class, SIZE_MAX - 8, &body), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(km::control::pool_stats(kVariableTag).allocations, 0u);
}

TEST_F(ObjectsTest, AddrefReturnsTheNewCountWhateverTheFlags) {
  for (ULONG_PTR flags : kObjectFlagCases) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    PVOID body = create();
    obj_header(body)->class_word |= flags;
    // The flags are set after creation, and each path returns the new count. The third release
    // reaches 0 and destroys, giving three destructor calls across the loop.
    EXPECT_EQ(obj_addref(body), 2);
    EXPECT_EQ(obj_addref(body), 3);
    EXPECT_EQ(obj_release(body), 2);
    EXPECT_EQ(obj_release(body), 1);
    EXPECT_EQ(obj_release(body), 0);
  }
  EXPECT_EQ(destructor_calls, 3);
}

// add_references returns 0 as soon as it reads a count below 1, before it looks at the flags, so
// the count stays as it was.
TEST_F(ObjectsTest, AddrefOnACountBelowOneTakesNothingWhateverTheFlags) {
  for (ULONG_PTR flags : kObjectFlagCases) {
    for (LONG count : {0, -1}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << ", count " << count);
      StandingObject object(flags, count);
      EXPECT_EQ(obj_addref(&object.body), 0);
      EXPECT_EQ(object.header.count, count);
    }
  }
}

TEST_F(ObjectsTest, NoRevivalAddrefGivesOneWhenTheCountFellBelowOneMeanwhile) {
  // The caller saw a count of 1; before its compare-exchange the last reference went.
  StandingObject fell(kObjNoRevival, 0);
  // Trace: seen is 1 but the count is 0, so the exchange finds 0, the loop ends, and the result is
  // 1 with the count untouched.
  EXPECT_EQ(obj_addref_no_revival(&fell.header, 1, 1), 1);
  EXPECT_EQ(fell.header.count, 0) << "not revived";
  // A count that changed but stayed alive is taken on the next round of the loop.
  StandingObject moved(kObjNoRevival, 1);
  // Trace: seen is 3 but the count is 1, so the exchange fails and finds 1. The next round
  // exchanges 1 for 2.
  EXPECT_EQ(obj_addref_no_revival(&moved.header, 3, 1), 2);
  EXPECT_EQ(moved.header.count, 2);
  // Several references at once, by the same loop.
  EXPECT_EQ(obj_addref_no_revival(&moved.header, 2, 3), 5);
  // seen is 4 while the count is 0, so the loop ends at once and returns 1.
  EXPECT_EQ(obj_addref_no_revival(&fell.header, 4, 3), 1);
  EXPECT_EQ(fell.header.count, 0);
}

// Inside the destructor the count is already 0. obj_addref therefore returns 0, and objex_assign
// clears found and refuses. found starts as body to prove it gets cleared.
TEST_F(ObjectsTest, ADyingObjectGivesNoReferenceToAWeakHolder) {
  // While the last release runs the destructor, a weak holder may still find the object.
  static PVOID found;
  // The results are static because the lambda captures nothing, which lets it convert to the
  // function pointer on_destroy.
  static NTSTATUS assigned;
  static LONG addref_result;
  on_destroy = [](PVOID body) {
    addref_result = obj_addref(body);
    assigned = objex_assign(body, &found);
  };
  PVOID body = create();
  obj_set_no_revival(body);
  found = body;
  EXPECT_EQ(obj_release(body), 0);
  EXPECT_EQ(addref_result, 0);
  EXPECT_EQ(assigned, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(lookaside_of(&object_blocks).TotalFrees, 1u) << "freed all the same";
}

TEST_F(ObjectsTest, ReleaseIgnoresNullAndObjectsAlreadyAtZero) {
  EXPECT_EQ(obj_release(nullptr), 0);
  for (LONG count : {0, -1}) {
    StandingObject object(0, count);
    EXPECT_EQ(obj_release(&object.body), 0);
    EXPECT_EQ(object.header.count, count);
  }
  EXPECT_EQ(destructor_calls, 0);
}

// obj_set_plain_counting leaves a no-revival object's flags alone and keeps the class pointer
// intact.
TEST_F(ObjectsTest, PlainCountingIsSetOnlyOnAnObjectWithoutFlags) {
  PVOID body = create();
  obj_set_no_revival(body);
  obj_set_plain_counting(body);
  EXPECT_EQ(obj_header(body)->class_word & kObjFlagMask, kObjNoRevival);
  obj_release(body);

  body = create();
  obj_set_plain_counting(body);
  EXPECT_EQ(obj_header(body)->class_word & kObjFlagMask, kObjPlainCounting);
  EXPECT_EQ(obj_class(obj_header(body)), &fixed_class);
  obj_release(body);
}

// After the destructor sets the count to 1, obj_destroy reads 1, which is neither below nor at 0,
// so it does not free. The first release still returns 0. The second goes from 1 to 0 with no hook
// and frees.
TEST_F(ObjectsTest, ADestructorThatRaisesTheCountKeepsTheMemory) {
  for (ULONG_PTR flags : kObjectFlagCases) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    on_destroy = [](PVOID destroyed) { obj_header(destroyed)->count = 1; };
    PVOID body = create();
    obj_header(body)->class_word |= flags;
    const ULONG frees = lookaside_of(&object_blocks).TotalFrees;
    EXPECT_EQ(obj_release(body), 0);
    EXPECT_EQ(obj_header(body)->count, 1);
    EXPECT_EQ(lookaside_of(&object_blocks).TotalFrees, frees) << "kept";
    on_destroy = nullptr;
    EXPECT_EQ(obj_release(body), 0);
    EXPECT_EQ(lookaside_of(&object_blocks).TotalFrees, frees + 1);
  }
}

TEST_F(ObjectsTest, ADestructorThatLowersTheCountBelowZeroDefersTheFreeByOneStep) {
  for (ULONG_PTR flags : kObjectFlagCases) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    const ULONG frees = lookaside_of(&object_blocks).TotalFrees;
    // At -1 the tail's own increment reaches 0: freed at once.
    on_destroy = [](PVOID destroyed) { obj_header(destroyed)->count = -1; };
    PVOID body = create();
    obj_header(body)->class_word |= flags;
    EXPECT_EQ(obj_release(body), 0);
    EXPECT_EQ(lookaside_of(&object_blocks).TotalFrees, frees + 1);

    // At -2 it reaches only -1, and the next run of the tail frees.
    on_destroy = [](PVOID destroyed) {
      // destructor_calls is reset just before this release, so only the first destructor run
      // lowers the count. The later obj_destroy call leaves it at -1, and its increment then
      // reaches 0.
      if (destructor_calls == 1) obj_header(destroyed)->count = -2;
    };
    body = create();
    obj_header(body)->class_word |= flags;
    destructor_calls = 0;
    EXPECT_EQ(obj_release(body), 0);
    EXPECT_EQ(obj_header(body)->count, -1);
    EXPECT_EQ(lookaside_of(&object_blocks).TotalFrees, frees + 1);
    // Calling obj_destroy again runs the destructor and the tail once more, this time taking -1 to
    // 0 and freeing the block.
    obj_destroy(body);
    EXPECT_EQ(lookaside_of(&object_blocks).TotalFrees, frees + 2);
    on_destroy = nullptr;
  }
}

// Adding and dropping several references at once, by flag and starting count: only a live object
// changes, and no release here reaches 0.
struct CountChangeCase {
  const char* why;
  // Both obj_addref_n and obj_release_n fit this pointer. result is the return value and
  // count_after is the count left in the header.
  LONG (*change)(PVOID body, LONG n);
  ULONG_PTR flags;
  LONG count;
  LONG n;
  LONG result;
  LONG count_after;
};

TEST_F(ObjectsTest, CountsChangeByNOnlyOnALiveObject) {
  // obj_addref_n returns 0 whenever it takes nothing or the new count is not above 1.
  // obj_release_n returns 0 for no references, a count already at or below 0, or a null body.
  const CountChangeCase cases[] = {
      {"add, atomic", obj_addref_n, 0, 1, 3, 4, 4},
      {"add, plain", obj_addref_n, kObjPlainCounting, 2, 3, 5, 5},
      {"add, no revival", obj_addref_n, kObjNoRevival, 1, 3, 4, 4},
      {"add one", obj_addref_n, 0, 5, 1, 6, 6},
      {"add to the dead, atomic", obj_addref_n, 0, 0, 2, 0, 0},
      {"add to the dead, plain", obj_addref_n, kObjPlainCounting, 0, 2, 0, 0},
      {"add to the dead, no revival", obj_addref_n, kObjNoRevival, 0, 2, 0, 0},
      {"add below zero", obj_addref_n, 0, -1, 2, 0, -1},
      {"add no references", obj_addref_n, 0, 1, 0, 0, 1},
      {"add a negative number", obj_addref_n, kObjNoRevival, 3, -2, 0, 3},
      {"release, atomic", obj_release_n, 0, 5, 2, 3, 3},
      {"release, plain", obj_release_n, kObjPlainCounting, 5, 4, 1, 1},
      {"release, no revival", obj_release_n, kObjNoRevival, 4, 1, 3, 3},
      {"release at zero", obj_release_n, 0, 0, 1, 0, 0},
      {"release below zero", obj_release_n, kObjPlainCounting, -1, 1, 0, -1},
      {"release no references", obj_release_n, 0, 3, 0, 0, 3},
      {"release a negative number", obj_release_n, 0, 3, -2, 0, 3},
  };
  for (const CountChangeCase& c : cases) {
    SCOPED_TRACE(c.why);
    StandingObject object(c.flags, c.count);
    EXPECT_EQ(c.change(&object.body, c.n), c.result);
    EXPECT_EQ(object.header.count, c.count_after);
  }
  EXPECT_EQ(obj_release_n(nullptr, 1), 0);
  EXPECT_EQ(destructor_calls, 0);
}

TEST_F(ObjectsTest, ReleaseNThatReachesZeroDestroysOnce) {
  for (ULONG_PTR flags : kObjectFlagCases) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    destructor_calls = 0;
    const ULONG frees = lookaside_of(&object_blocks).TotalFrees;
    PVOID body = create();
    obj_header(body)->class_word |= flags;
    // From a count of 1, adding 2 gives 3, and releasing 3 at once reaches 0, which destroys and
    // frees the object once.
    EXPECT_EQ(obj_addref_n(body, 2), 3);
    EXPECT_EQ(obj_release_n(body, 3), 0);
    EXPECT_EQ(destructor_calls, 1);
    EXPECT_EQ(lookaside_of(&object_blocks).TotalFrees, frees + 1);
  }
}

TEST_F(ObjectsTest, ReleaseAndClearEmptiesThePointerBeforeReleasing) {
  static PVOID* held;
  static PVOID seen_in_destructor;
  PVOID body = create();
  // held points at body itself, so the destructor can see whether obj_release_and_clear nulled the
  // pointer before releasing.
  held = &body;
  on_destroy = [](PVOID) { seen_in_destructor = *held; };
  obj_addref(body);
  PVOID other = body;
  // The extra reference keeps this release at 1, and the copy is still cleared.
  EXPECT_EQ(obj_release_and_clear(&other), 1);
  EXPECT_EQ(other, nullptr);
  seen_in_destructor = reinterpret_cast<PVOID>(0x1234);
  EXPECT_EQ(obj_release_and_clear(&body), 0);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(seen_in_destructor, nullptr) << "the pointer was cleared before the destructor ran";
  EXPECT_EQ(destructor_calls, 1);
  // The pointer is already null, so obj_release receives null and returns 0.
  EXPECT_EQ(obj_release_and_clear(&body), 0) << "a cleared pointer releases nothing";
}

TEST_F(ObjectsTest, ObjexAssignTakesAReferenceOrSaysWhyNot) {
  PVOID live = create();
  // A count of 0 makes obj_addref return 0, which is below 2, so objex_assign refuses with out set
  // to null and takes no reference.
  StandingObject dying(0, 0);
  struct Case {
    const char* why;
    PVOID body;
    bool with_out;
    NTSTATUS status;
    PVOID out;
    LONG count_after;  // of the live object
  };
  const Case cases[] = {
      {"a live object", live, true, STATUS_SUCCESS, live, 2},
      {"no out pointer", live, false, STATUS_INVALID_PARAMETER, nullptr, 1},
      {"no object", nullptr, true, STATUS_INVALID_PARAMETER, nullptr, 1},
      {"a dying object", &dying.body, true, STATUS_UNSUCCESSFUL, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PVOID out = reinterpret_cast<PVOID>(0x1234);
    EXPECT_EQ(objex_assign(c.body, c.with_out ? &out : nullptr), c.status);
    if (c.with_out) {
      EXPECT_EQ(out, c.out);
    }
    // Each successful case releases its reference below, so every case starts from the live
    // object's count of 1.
    EXPECT_EQ(obj_header(live)->count, c.count_after);
    if (c.status == STATUS_SUCCESS) obj_release(out);
  }
  EXPECT_EQ(dying.header.count, 0);
  obj_release(live);
}

TEST_F(ObjectsTest, CountsStayExactUnderConcurrentReferences) {
  // Plain counting is left out because it is not atomic. The test's own reference keeps the count
  // at 1 or more, so no thread's release reaches 0.
  for (ULONG_PTR flags : {ULONG_PTR{0}, kObjNoRevival}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    PVOID body = create();
    obj_header(body)->class_word |= flags;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([body] {
        for (int i = 0; i < 20000; ++i) {
          obj_addref(body);
          obj_release(body);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // 80000 addref and release pairs, and the count must come back exactly to 1 with no destructor
    // call.
    EXPECT_EQ(obj_header(body)->count, 1);
    EXPECT_EQ(destructor_calls, 0);
    obj_release(body);
    destructor_calls = 0;
  }
}

}  // namespace
