/*
 * Tests weak references using a target class whose destructor detaches its weak reference, as
 * owners do. Creation must leave the target with no-revival set and plain counting cleared.
 * Refused arguments and failed creations must leave the target untouched. A strong reference must
 * come only from a live target, and the weak reference must outlive its target. The final test
 * races holders taking strong references against the owner's last release on real threads.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "common/objects.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"

namespace {

// The weak references' own allocator tag, used to check where their blocks come from and to inject
// allocation failures.
constexpr ULONG kWeakTag = km::pool_tag("tbWp");

// An object reachable through a weak reference, made and destroyed the way owners do it.
struct WeakTarget {
  // Set by obj_weak_create, then detached and cleared by the target's destructor.
  ObjWeakRef* weak;
};

// Counts destructor runs and is reset in SetUp, so a test can check that each target died exactly
// once.
int weak_target_destructions = 0;
// Runs inside the destructor, before the weak reference is detached.
VOID (*before_detach)(PVOID body) = nullptr;

// The hook runs before the detach, while weak->target still names the dying object, so a test can
// probe the gap between the count reaching zero and the detach.
VOID destroy_weak_target(PVOID body) {
  ++weak_target_destructions;
  if (before_detach != nullptr) before_detach(body);
  obj_weak_detach(&static_cast<WeakTarget*>(body)->weak);
}

FixedAlloc weak_target_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(WeakTarget), km::pool_tag("twkt"), 0};
// The class has no constructor, so make_target clears the weak field itself before creating the
// reference.
const ObjClass weak_target_class = {kObjClassSignature,  nullptr, destroy_weak_target, obj_free_fixed,
                                    &weak_target_blocks, nullptr};

// The memory module with the library's "tbWp" allocator and one for the targets.
class WeakRefsTest : public mem_testing::MemUtilsTest {
 protected:
  // Returning on a fatal failure of the base set-up keeps the test from initialising allocators in
  // a memory module that was never set up.
  void SetUp() override {
    MemUtilsTest::SetUp();
    if (HasFatalFailure()) return;
    weak_target_destructions = 0;
    before_detach = nullptr;
    weak_blocks_ = mem_testing::registered_fixed_alloc("tbWp");
    ASSERT_NE(weak_blocks_, nullptr);
    for (FixedAlloc* allocator : {weak_blocks_, &weak_target_blocks}) {
      ASSERT_EQ(FixedAllocInitialize(allocator), STATUS_SUCCESS);
    }
  }
  // The null check covers a SetUp that failed before it found the tbWp allocator.
  void TearDown() override {
    for (FixedAlloc* allocator : {weak_blocks_, &weak_target_blocks}) {
      if (allocator != nullptr) FixedAllocCleanup(allocator);
    }
    MemUtilsTest::TearDown();
  }

  // A target with its weak reference, as its owner makes it.
  static PVOID make_target() {
    // Uses EXPECT rather than ASSERT, because googletest's ASSERT cannot return from a function
    // that returns a value.
    PVOID body = nullptr;
    EXPECT_EQ(obj_create(&weak_target_class, &body), STATUS_SUCCESS);
    auto* target = static_cast<WeakTarget*>(body);
    target->weak = nullptr;
    EXPECT_EQ(obj_weak_create(body, &target->weak), STATUS_SUCCESS);
    return body;
  }
  static ObjWeakRef* weak_of(PVOID body) { return static_cast<WeakTarget*>(body)->weak; }

  FixedAlloc* weak_blocks_ = nullptr;
};

TEST_F(WeakRefsTest, CreationNamesTheTargetAndMakesItRefuseRevival) {
  // Whichever flags the target starts with, creation must leave exactly kObjNoRevival among them.
  for (ULONG_PTR flags : {ULONG_PTR{0}, kObjPlainCounting, kObjNoRevival}) {
    SCOPED_TRACE(testing::Message() << "flags before " << flags);
    PVOID body = nullptr;
    ASSERT_EQ(obj_create(&weak_target_class, &body), STATUS_SUCCESS);
    obj_header(body)->class_word |= flags;
    auto* target = static_cast<WeakTarget*>(body);
    target->weak = reinterpret_cast<ObjWeakRef*>(0x1234);
    ASSERT_EQ(obj_weak_create(body, &target->weak), STATUS_SUCCESS);
    ASSERT_NE(target->weak, nullptr);
    EXPECT_EQ(target->weak->target, body);
    // A zero lock is the released state in which KeInitializeSpinLock leaves a spin lock.
    EXPECT_EQ(target->weak->lock, 0u);
    EXPECT_EQ(obj_header(body)->class_word & kObjFlagMask, kObjNoRevival) << "plain counting cleared";
    EXPECT_EQ(obj_class(obj_header(body)), &weak_target_class);
    // The weak reference starts with a single reference, which belongs to the target.
    EXPECT_EQ(obj_header(target->weak)->count, 1);
    EXPECT_EQ(km::control::pool_block_info(obj_header(target->weak))->tag, kWeakTag);
    EXPECT_EQ(obj_release(body), 0);
  }
  EXPECT_EQ(weak_target_destructions, 3);
}

// The out pointer is cleared before the target is checked, so a caller sees null even when
// refused. A null out pointer is refused before anything touches the target.
TEST_F(WeakRefsTest, CreationRefusesMissingArgumentsAndClearsTheOutPointer) {
  PVOID body = nullptr;
  ASSERT_EQ(obj_create(&weak_target_class, &body), STATUS_SUCCESS);
  static_cast<WeakTarget*>(body)->weak = nullptr;
  ObjWeakRef* weak = reinterpret_cast<ObjWeakRef*>(0x1234);
  EXPECT_EQ(obj_weak_create(nullptr, &weak), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(weak, nullptr);
  EXPECT_EQ(obj_weak_create(body, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(obj_header(body)->class_word & kObjFlagMask, 0u) << "the target is left as it was";
  obj_release(body);
}

// The failing tbWp allocation returns before the flags change, so plain counting survives. The
// weak field reads null only because of the up-front clear.
TEST_F(WeakRefsTest, AFailedCreationLeavesTheTargetAsItWas) {
  PVOID body = nullptr;
  ASSERT_EQ(obj_create(&weak_target_class, &body), STATUS_SUCCESS);
  auto* target = static_cast<WeakTarget*>(body);
  target->weak = reinterpret_cast<ObjWeakRef*>(0x1234);
  obj_set_plain_counting(body);
  km::control::fail_allocations(kWeakTag, true);
  EXPECT_EQ(obj_weak_create(body, &target->weak), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(kWeakTag, false);
  EXPECT_EQ(target->weak, nullptr);
  EXPECT_EQ(obj_header(body)->class_word & kObjFlagMask, kObjPlainCounting);
  EXPECT_EQ(obj_release(body), 0) << "a destructor without a weak reference detaches nothing";
  EXPECT_EQ(weak_target_destructions, 1);
}

// The strong reference is an extra count on the target itself, bringing it to 2, and is released
// like any other.
TEST_F(WeakRefsTest, AStrongReferenceComesFromALiveTarget) {
  PVOID body = make_target();
  PVOID strong = nullptr;
  EXPECT_EQ(obj_weak_get_strong(weak_of(body), &strong), STATUS_SUCCESS);
  EXPECT_EQ(strong, body);
  EXPECT_EQ(obj_header(body)->count, 2);
  EXPECT_EQ(obj_release(strong), 1);
  EXPECT_EQ(obj_release(body), 0);
}

TEST_F(WeakRefsTest, GetStrongRefusesMissingArguments) {
  PVOID body = make_target();
  EXPECT_EQ(obj_weak_get_strong(weak_of(body), nullptr), STATUS_INVALID_PARAMETER);
  PVOID strong = reinterpret_cast<PVOID>(0x1234);
  EXPECT_EQ(obj_weak_get_strong(nullptr, &strong), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(strong, nullptr);
  EXPECT_EQ(obj_header(body)->count, 1);
  obj_release(body);
}

// The last release runs the destructor, whose hook asks the still-attached weak reference for a
// strong reference. obj_addref on the finished target cannot return 2 or more, so the request
// reports not found and leaves the out pointer null.
TEST_F(WeakRefsTest, ATargetWhoseCountReachedZeroIsNotFoundBeforeItsDestructorDetaches) {
  // These are static so that the captureless lambda, stored in a plain function pointer, can write
  // them.
  static NTSTATUS status_in_destructor;
  static PVOID strong_in_destructor;
  before_detach = [](PVOID body) {
    strong_in_destructor = reinterpret_cast<PVOID>(0x1234);
    status_in_destructor = obj_weak_get_strong(weak_of(body), &strong_in_destructor);
  };
  PVOID body = make_target();
  EXPECT_EQ(obj_release(body), 0);
  EXPECT_EQ(status_in_destructor, STATUS_NOT_FOUND);
  EXPECT_EQ(strong_in_destructor, nullptr);
  EXPECT_EQ(weak_target_destructions, 1) << "not revived";
}

// The holder's extra reference keeps the weak object alive after the destructor has detached it
// and given back the target's reference, leaving a count of 1.
TEST_F(WeakRefsTest, AWeakReferenceOutlivesItsTargetAndFindsNothingAfterTheDestructor) {
  PVOID body = make_target();
  ObjWeakRef* weak = weak_of(body);
  EXPECT_EQ(obj_addref(weak), 2) << "a holder keeps the weak reference";
  EXPECT_EQ(obj_release(body), 0);
  EXPECT_EQ(weak_target_destructions, 1);
  EXPECT_EQ(weak->target, nullptr);
  EXPECT_EQ(obj_header(weak)->count, 1) << "the target gave its reference back";
  PVOID strong = reinterpret_cast<PVOID>(0x1234);
  EXPECT_EQ(obj_weak_get_strong(weak, &strong), STATUS_NOT_FOUND);
  EXPECT_EQ(strong, nullptr);
  EXPECT_EQ(obj_release(weak), 0);
}

// Detaching a null pointer returns before any lock or release.
TEST_F(WeakRefsTest, DetachingNothingChangesNothing) {
  ObjWeakRef* weak = nullptr;
  obj_weak_detach(&weak);
  EXPECT_EQ(weak, nullptr);
}

// Holders take strong references while the owner drops the last one: each either gets the live
// target or nothing, and the target is destroyed once, after the last strong reference.
TEST_F(WeakRefsTest, HoldersRacingTheLastReleaseNeverReviveTheTarget) {
  // Many short rounds, so that holders' attempts fall on both sides of the last release.
  constexpr int kRounds = 200;
  constexpr int kHolders = 3;
  for (int round = 0; round < kRounds; ++round) {
    PVOID body = make_target();
    ObjWeakRef* weak = weak_of(body);
    // The test's own reference keeps the weak object alive past the detach, so holders can go on
    // calling obj_weak_get_strong.
    obj_addref(weak);
    std::atomic<int> found{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> holders;
    for (int h = 0; h < kHolders; ++h) {
      holders.emplace_back([&] {
        // The holders spin on go, so their attempts start together with the owner's release.
        while (!go.load()) {
        }
        for (int i = 0; i < 20; ++i) {
          PVOID strong = nullptr;
          if (obj_weak_get_strong(weak, &strong) == STATUS_SUCCESS) {
            EXPECT_EQ(strong, body);
            found.fetch_add(1);
            // A holder that got the target releases it, so the destructor runs in whichever thread
            // drops the last reference.
            obj_release(strong);
          } else {
            EXPECT_EQ(strong, nullptr);
          }
        }
      });
    }
    go.store(true);
    obj_release(body);
    for (std::thread& holder : holders) holder.join();
    // Exactly one destruction per round, whichever thread released last.
    EXPECT_EQ(weak_target_destructions, round + 1);
    EXPECT_EQ(weak->target, nullptr);
    PVOID strong = nullptr;
    EXPECT_EQ(obj_weak_get_strong(weak, &strong), STATUS_NOT_FOUND);
    EXPECT_EQ(obj_release(weak), 0);
  }
}

}  // namespace
