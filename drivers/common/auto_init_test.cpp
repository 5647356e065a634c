/*
 * Tests the table walks on a hand-built table that mixes three module steps, one item-kind step
 * and five items, with every routine recording its call in the shared init_calls. Each test clears
 * init_calls, builds a TestTable, then runs process_auto_init_table forward for start-up and
 * backward for clean-up. It then compares the recorded order and checks the modules' done flags
 * and the kind's counters. Because every routine writes to the same vector, a test clears it
 * before each phase it checks.
 */
#include "common/auto_init.h"

#include <string>
#include <vector>

#include "km/status.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using AutoInitTest = testing_support::KernelTest;

// What the routines of a test table did, in order.
std::vector<std::string> init_calls;

NTSTATUS init_a() {
  init_calls.push_back("init a");
  return STATUS_SUCCESS;
}
NTSTATUS init_b(void* argument) {
  init_calls.push_back("init b " + std::to_string(*static_cast<int*>(argument)));
  return STATUS_SUCCESS;
}
NTSTATUS init_fails() {
  init_calls.push_back("init fails");
  return STATUS_INSUFFICIENT_RESOURCES;
}
void cleanup_a() { init_calls.push_back("cleanup a"); }
void cleanup_b() { init_calls.push_back("cleanup b"); }
void cleanup_fails() { init_calls.push_back("cleanup fails"); }

struct Item {
  int id;
  NTSTATUS result;
};
// Only its address is used. It differs from &AUTOINIT, so module passes skip the item entries and
// only the kind's walks visit them.
const UCHAR item_marker = 0;

NTSTATUS init_item(void* item) {
  auto* it = static_cast<Item*>(item);
  init_calls.push_back("init item " + std::to_string(it->id));
  // Returning the item's own result lets a test make one chosen item fail.
  return it->result;
}
void cleanup_item(void* item, GvItemKind*) {
  init_calls.push_back("cleanup item " + std::to_string(static_cast<Item*>(item)->id));
}

struct TestTable {
  AutoInitModule a{"Initialize_A", nullptr, init_a, "Cleanup_A", cleanup_a, 0};
  AutoInitModule b{"Initialize_B", init_b, nullptr, "Cleanup_B", cleanup_b, 0};
  AutoInitModule bare{"Initialize_Bare", nullptr, nullptr, "Cleanup_Bare", nullptr, 0};
  GvItemKind kind{"gvTestItems", &item_marker, init_item, cleanup_item, 0, 0};
  AutoInitStep step_a{AutoInitModuleInit, AutoInitModuleCleanup, &a};
  AutoInitStep step_b{AutoInitModuleInit, AutoInitModuleCleanup, &b};
  AutoInitStep step_bare{AutoInitModuleInit, AutoInitModuleCleanup, &bare};
  AutoInitStep step_kind{GvItemKindInit, GvItemKindCleanup, &kind};
  // Every item starts with result 0, STATUS_SUCCESS.
  Item items[5] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
  std::vector<AutoInitEntry> entries;
  std::vector<const AutoInitEntry*> table;

  TestTable() {
    // The items are scattered around the steps, yet the kind's walk finds all five. Start-up
    // therefore records "init a", then items 1 to 5 from the kind step, then "init b 7". Items 1
    // and 2 sit before the kind step and still come in table order.
    entries = {{&AUTOINIT, &step_a},      {&item_marker, &items[0]}, {&AUTOINIT, &step_bare},
               {&item_marker, &items[1]}, {&AUTOINIT, &step_kind},   {&item_marker, &items[2]},
               {&item_marker, &items[3]}, {&AUTOINIT, &step_b},      {&item_marker, &items[4]}};
    // The leading null slot exercises walk's skip of null entries.
    table.push_back(nullptr);  // an empty slot, as the start marker leaves one
    // The pointers point into entries, which is not resized afterwards, so they stay valid for the
    // object's life.
    for (const AutoInitEntry& entry : entries) table.push_back(&entry);
  }
  // The argument is a local whose address init_b reads during the pass; the default 7 shows up as
  // "init b 7".
  NTSTATUS init(int argument = 7) { return process_auto_init_table(table, AutoInitStepInit, &argument, FALSE); }
  NTSTATUS cleanup() { return process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE); }
};

TEST_F(AutoInitTest, EmptyTableDoesNothing) {
  // A table of null slots and an empty span both visit nothing and give STATUS_SUCCESS.
  std::vector<const AutoInitEntry*> empty = {nullptr, nullptr};
  EXPECT_EQ(process_auto_init_table(empty, AutoInitStepInit, nullptr, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(process_auto_init_table({}, AutoInitStepInit, nullptr, FALSE), STATUS_SUCCESS);
}

TEST_F(AutoInitTest, InitRunsForwardCleanupBackwardOnce) {
  init_calls.clear();
  TestTable t;
  ASSERT_EQ(t.init(), STATUS_SUCCESS);
  EXPECT_EQ(init_calls, (std::vector<std::string>{"init a", "init item 1", "init item 2", "init item 3", "init item 4",
                                                  "init item 5", "init b 7"}));
  EXPECT_EQ(t.bare.done, 1) << "a module without init routines is marked done without a call";
  // kind.done 5 and kind.pending 0: every item's init ran and moved its count.
  EXPECT_EQ(t.kind.done, 5u);
  EXPECT_EQ(t.kind.pending, 0u);
  init_calls.clear();
  EXPECT_EQ(t.cleanup(), STATUS_SUCCESS);
  EXPECT_EQ(init_calls, (std::vector<std::string>{"cleanup b", "cleanup item 5", "cleanup item 4", "cleanup item 3",
                                                  "cleanup item 2", "cleanup item 1", "cleanup a"}));
  EXPECT_EQ(t.bare.done, 0);
  init_calls.clear();
  EXPECT_EQ(t.cleanup(), STATUS_SUCCESS);
  EXPECT_TRUE(init_calls.empty()) << "a second clean-up pass init_calls nothing";
}

TEST_F(AutoInitTest, FailingItemCleansUpOnlyTheItemsBeforeIt) {
  init_calls.clear();
  TestTable t;
  // The third item fails, leaving done 2 and pending 3. The pass stops at the kind step, so module
  // b never runs and stays undone.
  t.items[2].result = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(t.init(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(init_calls.back(), "init item 3");
  init_calls.clear();
  t.cleanup();
  // Backward, items 5, 4 and 3 only use up pending. Items 2 and 1 are cleaned up, b's clean-up is
  // skipped because b is not done, bare has no routine, and a is cleaned.
  EXPECT_EQ(init_calls, (std::vector<std::string>{"cleanup item 2", "cleanup item 1", "cleanup a"}));
  init_calls.clear();
  t.cleanup();
  EXPECT_TRUE(init_calls.empty());
}

TEST_F(AutoInitTest, FailingModuleStopsThePassAndStaysNotDone) {
  init_calls.clear();
  TestTable t;
  AutoInitModule failing{"Initialize_Fails", nullptr, init_fails, "Cleanup_Fails", cleanup_fails, 0};
  AutoInitStep step_failing{AutoInitModuleInit, AutoInitModuleCleanup, &failing};
  AutoInitEntry failing_entry{&AUTOINIT, &step_failing};
  // Index 0 is the null slot and index 1 is module a, so begin() + 2 puts the failing module right
  // after a and ahead of bare, the kind and b.
  t.table.insert(t.table.begin() + 2, &failing_entry);  // right after module a
  EXPECT_EQ(t.init(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(init_calls, (std::vector<std::string>{"init a", "init fails"}));
  // The failed init leaves done at 0, so clean-up skips cleanup_fails.
  EXPECT_EQ(failing.done, 0);
  init_calls.clear();
  t.cleanup();
  EXPECT_EQ(init_calls, (std::vector<std::string>{"cleanup a"})) << "the kind never ran, so its clean-up does nothing";
}

}  // namespace
