// The list routines: order of insertion and removal, the emptiness answers, splicing, and the
// fast fail on a corrupted neighbour.
#include "km/list.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// A test record with an embedded link. CONTAINING_RECORD turns a LIST_ENTRY pointer back into its
// Item.
struct Item {
  int id;
  LIST_ENTRY link;
};

// Follows Flink from the head until it comes back to the head. The head carries no Item, so it is
// never converted.
std::vector<int> ids_forward(LIST_ENTRY* head) {
  std::vector<int> ids;
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) ids.push_back(CONTAINING_RECORD(e, Item, link)->id);
  return ids;
}

// The same walk through Blink. Comparing both walks checks that the two directions of linkage
// agree.
std::vector<int> ids_backward(LIST_ENTRY* head) {
  std::vector<int> ids;
  for (LIST_ENTRY* e = head->Blink; e != head; e = e->Blink) ids.push_back(CONTAINING_RECORD(e, Item, link)->id);
  return ids;
}

int id_of(LIST_ENTRY* e) { return CONTAINING_RECORD(e, Item, link)->id; }

TEST(ListTest, FreshHeadIsEmpty) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  EXPECT_TRUE(IsListEmpty(&head));
  EXPECT_EQ(head.Flink, &head);
  EXPECT_EQ(head.Blink, &head);
}

TEST(ListTest, HeadAndTailInsertionsKeepTheirOrderBothWays) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  // Each item starts with a zeroed link. The inserts below overwrite it.
  Item a{1, {}}, b{2, {}}, c{3, {}};
  // b goes in first, a goes in front of it, and c goes after it, which gives 1, 2, 3.
  InsertTailList(&head, &b.link);
  InsertHeadList(&head, &a.link);
  InsertTailList(&head, &c.link);
  EXPECT_FALSE(IsListEmpty(&head));
  EXPECT_EQ(ids_forward(&head), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ids_backward(&head), (std::vector<int>{3, 2, 1}));
}

TEST(ListTest, RemoveEntryTellsWhetherTheListIsNowEmpty) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  Item a{1, {}}, b{2, {}};
  InsertTailList(&head, &a.link);
  InsertTailList(&head, &b.link);
  // Returns FALSE because b is still there. It returns TRUE only when the removal leaves the list
  // empty.
  EXPECT_FALSE(RemoveEntryList(&a.link));
  EXPECT_EQ(ids_forward(&head), (std::vector<int>{2}));
  EXPECT_TRUE(RemoveEntryList(&b.link));
  EXPECT_TRUE(IsListEmpty(&head));
}

TEST(ListTest, RemoveHeadAndTailTakeTheEnds) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  Item a{1, {}}, b{2, {}}, c{3, {}};
  for (Item* item : {&a, &b, &c}) InsertTailList(&head, &item->link);
  EXPECT_EQ(id_of(RemoveHeadList(&head)), 1);
  EXPECT_EQ(id_of(RemoveTailList(&head)), 3);
  EXPECT_EQ(ids_forward(&head), (std::vector<int>{2}));
  EXPECT_EQ(ids_backward(&head), (std::vector<int>{2}));
}

TEST(ListTest, RemovingFromAnEmptyListGivesTheHead) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  // An empty list hands back the head itself, not null, so callers must compare the result with
  // the head.
  EXPECT_EQ(RemoveHeadList(&head), &head);
  EXPECT_EQ(RemoveTailList(&head), &head);
  EXPECT_TRUE(IsListEmpty(&head));
}

TEST(ListTest, AppendTailListSplicesAHeadlessRing) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  Item a{1, {}}, b{2, {}}, c{3, {}};
  InsertTailList(&head, &a.link);

  // b and c form a ring of their own, with no head: the shape a detached chain has.
  LIST_ENTRY donor;
  InitializeListHead(&donor);
  InsertTailList(&donor, &b.link);
  InsertTailList(&donor, &c.link);
  // Unlinking the donor head leaves b and c as a closed ring. AppendTailList is then given b, the
  // ring's first entry.
  RemoveEntryList(&donor);

  AppendTailList(&head, &b.link);
  EXPECT_EQ(ids_forward(&head), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ids_backward(&head), (std::vector<int>{3, 2, 1}));
}

TEST(ListTest, AppendTailListOntoAnEmptyList) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  Item a{1, {}};
  // An entry initialized as a head points to itself both ways.
  InitializeListHead(&a.link);  // a ring of one
  AppendTailList(&head, &a.link);
  EXPECT_EQ(ids_forward(&head), (std::vector<int>{1}));
  EXPECT_EQ(ids_backward(&head), (std::vector<int>{1}));
}

TEST(ListTest, SingleListIsLastInFirstOut) {
  // Next being null means the list is empty, and popping from it returns null.
  SINGLE_LIST_ENTRY head{nullptr};
  SINGLE_LIST_ENTRY a{}, b{};
  EXPECT_EQ(PopEntryList(&head), nullptr);
  PushEntryList(&head, &a);
  PushEntryList(&head, &b);
  EXPECT_EQ(PopEntryList(&head), &b);
  EXPECT_EQ(PopEntryList(&head), &a);
  EXPECT_EQ(PopEntryList(&head), nullptr);
  EXPECT_EQ(head.Next, nullptr);
}

// Each case builds head <-> a <-> b <-> c, breaks one link the operation relies on, and expects
// the operation to stop the process instead of relinking.
struct CorruptionCase {
  const char* what;
  std::function<void(LIST_ENTRY& head, Item& a, Item& b, Item& c)> corrupt_and_operate;
};

// Builds a fresh list for every case, so one case's corruption never carries into the next.
void build_corrupt_and_operate(const CorruptionCase& test_case) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  Item a{1, {}}, b{2, {}}, c{3, {}};
  for (Item* item : {&a, &b, &c}) InsertTailList(&head, &item->link);
  test_case.corrupt_and_operate(head, a, b, c);
}

TEST(ListDeathTest, CorruptNeighbourLinksFailFast) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A LIST_ENTRY that is in no list. Pointing a link at it makes the two neighbours disagree.
  LIST_ENTRY stray;
  const CorruptionCase cases[] = {
      {"removing an entry whose successor points elsewhere",
       [&](LIST_ENTRY&, Item&, Item& b, Item& c) {
         // c, the successor of b, no longer points back at b.
         c.link.Blink = &stray;
         RemoveEntryList(&b.link);
       }},
      {"removing an entry whose predecessor points elsewhere",
       [&](LIST_ENTRY&, Item& a, Item& b, Item&) {
         a.link.Flink = &stray;
         RemoveEntryList(&b.link);
       }},
      {"removing an entry twice",
       [&](LIST_ENTRY&, Item&, Item& b, Item&) {
         // After the first removal, a and c point at each other, but b still points at them. The
         // second removal finds that its neighbours no longer point at b.
         RemoveEntryList(&b.link);
         RemoveEntryList(&b.link);
       }},
      {"removing the head entry when the second one lost its back link",
       [&](LIST_ENTRY& head, Item&, Item& b, Item&) {
         // RemoveHeadList unlinks a, and a's successor b must point back at a.
         b.link.Blink = &stray;
         RemoveHeadList(&head);
       }},
      {"removing the head entry when it does not point back at the head",
       [&](LIST_ENTRY& head, Item& a, Item&, Item&) {
         a.link.Blink = &stray;
         RemoveHeadList(&head);
       }},
      {"removing the tail entry when the one before lost its forward link",
       [&](LIST_ENTRY& head, Item&, Item& b, Item&) {
         // RemoveTailList unlinks c, and c's predecessor b must point forward at c.
         b.link.Flink = &stray;
         RemoveTailList(&head);
       }},
      {"inserting at the head when the first entry lost its back link",
       [&](LIST_ENTRY& head, Item& a, Item&, Item&) {
         // The new entry goes between the head and a, and that requires a to point back at the
         // head.
         a.link.Blink = &stray;
         static Item d{4, {}};  // outlives the call: the fast fail may come after it is linked
         InsertHeadList(&head, &d.link);
       }},
      {"inserting at the tail when the last entry lost its forward link",
       [&](LIST_ENTRY& head, Item&, Item&, Item& c) {
         c.link.Flink = &stray;
         static Item d{4, {}};  // outlives the call: the fast fail may come after it is linked
         InsertTailList(&head, &d.link);
       }},
      {"appending onto a list whose last entry lost its forward link",
       [&](LIST_ENTRY& head, Item&, Item&, Item& c) {
         c.link.Flink = &stray;
         static Item d{4, {}};  // outlives the call: the fast fail may come after it is linked
         InitializeListHead(&d.link);
         AppendTailList(&head, &d.link);
       }},
  };
  for (const CorruptionCase& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    // The pattern accepts spellings such as "Fast fail", "fastfail" and "FAST_FAIL".
    EXPECT_DEATH(build_corrupt_and_operate(test_case), "[Ff]ast.?[Ff]ail|FAST_FAIL");
  }
}

}  // namespace
