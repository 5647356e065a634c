// The table of live handles: what a routine that remembers the last handle it found answers once
// the table changes.

#include "kernel/live_handles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace {

// Handles whose addresses the table only compares.
alignas(16) char first_object[16];
alignas(16) char second_object[16];

// A table and what one thread remembers of it.
struct Checker {
  // The handle's word when the table finds it, -1 when it does not.
  int64_t found(const void* handle) {
    uint64_t word = 0;
    return table->find(handle, &word, remembered) ? static_cast<int64_t>(word) : -1;
  }

  std::unique_ptr<km::LiveHandles> table = std::make_unique<km::LiveHandles>("full");
  km::LiveHandles::Remembered remembered;
};

TEST(LiveHandlesTest, ARememberedHandleIsFoundWithItsWordUntilItIsErased) {
  Checker checker;
  checker.table->insert(first_object, 7);
  checker.table->insert(second_object, 9);
  EXPECT_EQ(checker.found(first_object), 7);
  EXPECT_EQ(checker.found(first_object), 7);  // from what the checker remembers
  EXPECT_EQ(checker.found(second_object), 9);
  EXPECT_EQ(checker.found(first_object), 7);
  checker.table->erase(second_object);  // another handle's erasure: searched again, and found
  EXPECT_EQ(checker.found(first_object), 7);
  checker.table->erase(first_object);
  EXPECT_EQ(checker.found(first_object), -1);
}

// A change to the table right after a handle was found, and what the next check of it answers.
TEST(LiveHandlesTest, EachChangeOfTheTableReachesTheHandleJustFound) {
  struct Case {
    const char* why;
    std::function<void(km::LiveHandles&)> change;
    int64_t expected;
  };
  const Case cases[] = {
      {"erased", [](km::LiveHandles& t) { t.erase(first_object); }, -1},
      {"made again at the same address, of another kind",
       [](km::LiveHandles& t) {
         t.erase(first_object);
         t.insert(first_object, 2);
       },
       2},
      {"cleared", [](km::LiveHandles& t) { t.clear(); }, -1},
      {"another handle inserted", [](km::LiveHandles& t) { t.insert(second_object, 3); }, 1},
  };
  for (const Case& c : cases) {
    Checker checker;
    checker.table->insert(first_object, 1);
    ASSERT_EQ(checker.found(first_object), 1) << c.why;
    c.change(*checker.table);
    EXPECT_EQ(checker.found(first_object), c.expected) << c.why;
  }
}

TEST(LiveHandlesTest, NullIsNeverLive) {
  Checker checker;
  EXPECT_EQ(checker.found(nullptr), -1);
}

}  // namespace
