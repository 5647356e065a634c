#include "common/current_obj.h"

#include <atomic>

#include "common/objects.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"
#include "testing/kernel/background_thread.h"

namespace {

// Objects that count their destructions, as the bases a module keeps current.
struct Generation {
  int number;
};

std::atomic<int> generations_destroyed = 0;

VOID destroy_generation(PVOID) { ++generations_destroyed; }

FixedAlloc generation_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(Generation), km::pool_tag("tcgn"), 0};
const ObjClass generation_class = {kObjClassSignature, nullptr, destroy_generation, obj_free_fixed,
                                   &generation_blocks, nullptr};

class CurrentObjTest : public mem_testing::MemUtilsTest {
 protected:
  void SetUp() override {
    MemUtilsTest::SetUp();
    if (HasFatalFailure()) return;
    generations_destroyed = 0;
    ASSERT_EQ(FixedAllocInitialize(&generation_blocks), STATUS_SUCCESS);
  }
  void TearDown() override {
    FixedAllocCleanup(&generation_blocks);
    MemUtilsTest::TearDown();
  }

  static PVOID make_generation(int number) {
    PVOID body = nullptr;
    EXPECT_EQ(obj_create(&generation_class, &body), STATUS_SUCCESS);
    if (body != nullptr) static_cast<Generation*>(body)->number = number;
    return body;
  }
  static LONG count_of(PVOID body) { return obj_header(body)->count; }

  CurrentObj current_ = {};
};

TEST_F(CurrentObjTest, AnEmptyHolderGivesNothing) {
  EXPECT_EQ(current_obj_get_referenced(&current_), nullptr);
  EXPECT_EQ(current_obj_exchange(&current_, nullptr), nullptr);
  EXPECT_EQ(current_obj_get_referenced(&current_), nullptr);
}

// The exchange moves references without adding any: the holder takes the caller's, the caller
// gets the holder's; only a read adds one.
TEST_F(CurrentObjTest, ExchangesHandReferencesOverAndReadsAddOne) {
  PVOID first = make_generation(1);
  PVOID second = make_generation(2);
  EXPECT_EQ(current_obj_exchange(&current_, first), nullptr);
  EXPECT_EQ(count_of(first), 1) << "the creator's reference is now the holder's";

  PVOID read = current_obj_get_referenced(&current_);
  EXPECT_EQ(read, first);
  EXPECT_EQ(count_of(first), 2);
  obj_release(read);

  EXPECT_EQ(current_obj_exchange(&current_, second), first);
  EXPECT_EQ(count_of(first), 1) << "the holder's reference came back with it";
  obj_release(first);
  EXPECT_EQ(generations_destroyed, 1);

  EXPECT_EQ(current_obj_exchange(&current_, nullptr), second) << "emptying gives the last one back";
  EXPECT_EQ(current_obj_get_referenced(&current_), nullptr);
  obj_release(second);
  EXPECT_EQ(generations_destroyed, 2);
}

// A reader keeps the object it took alive after a reload has replaced and released it.
TEST_F(CurrentObjTest, AReadersReferenceOutlivesTheReplacement) {
  current_obj_exchange(&current_, make_generation(1));
  PVOID held = current_obj_get_referenced(&current_);
  obj_release(current_obj_exchange(&current_, make_generation(2)));
  EXPECT_EQ(generations_destroyed, 0);
  EXPECT_EQ(static_cast<Generation*>(held)->number, 1);
  obj_release(held);
  EXPECT_EQ(generations_destroyed, 1);
  obj_release(current_obj_exchange(&current_, nullptr));
  EXPECT_EQ(generations_destroyed, 2);
}

// Readers on two threads against a thread that replaces the object over and over: every read is
// an object of a generation already published, still alive, and every generation is destroyed once.
TEST_F(CurrentObjTest, ReadersRacingReplacementsAlwaysHoldALiveObject) {
  constexpr int kGenerations = 500;
  current_obj_exchange(&current_, make_generation(0));
  std::atomic<int> published = 0;
  std::atomic<bool> done = false;
  std::atomic<int> bad = 0;
  auto read_until_done = [&] {
    while (!done.load()) {
      PVOID read = current_obj_get_referenced(&current_);
      const int seen_published = published.load();
      if (read == nullptr || static_cast<Generation*>(read)->number > seen_published) ++bad;
      obj_release(read);
    }
  };
  testing_support::BackgroundThread first_reader(read_until_done);
  testing_support::BackgroundThread second_reader(read_until_done);
  testing_support::BackgroundThread reloader([&] {
    for (int n = 1; n <= kGenerations; ++n) {
      PVOID next = make_generation(n);
      published = n;
      obj_release(current_obj_exchange(&current_, next));
    }
  });
  reloader.join();
  done = true;
  first_reader.join();
  second_reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(generations_destroyed, kGenerations);
  obj_release(current_obj_exchange(&current_, nullptr));
  EXPECT_EQ(generations_destroyed, kGenerations + 1);
}

}  // namespace
