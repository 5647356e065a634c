// The platform's list routines: clones and lists from the caller's pools or the platform's own,
// their refusals and failures, and the references that pin a list.
#include "wfp/net_buffer_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "ndis/control/ledger.h"
#include "ndis/control/shapes.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using ndis::control::BuiltLists;
using ndis::control::data_of;
using ndis::control::net_buffer;

// Blocks from the platform's pools carry this tag, so counting its live blocks shows whether a
// call that passed NULL pools left anything behind.
constexpr ULONG kPlatformTag = km::pool_tag("WfpN");

class NetBufferListsTest : public testing_support::KernelTest {};

// Turns expected text into the byte vector data_of returns, so the two compare directly.
std::vector<UCHAR> list_bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(NetBufferListsTest, ACloneFromThePlatformsPoolsSharesTheDataAndPinsTheOriginal) {
  BuiltLists lists({{{net_buffer("one", "HH", {1}), net_buffer("two"), net_buffer("three")}}});
  PNET_BUFFER_LIST clone = nullptr;
  // DISPATCH_LEVEL is the highest level the routine accepts, so this shows the upper bound passes.
  KIRQL old = KeRaiseIrqlToDpcLevel();
  ASSERT_EQ(FwpsAllocateCloneNetBufferList0(lists.first(), nullptr, nullptr, 0, &clone), STATUS_SUCCESS);
  KeLowerIrql(old);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->ParentNetBufferList, lists.first());
  EXPECT_EQ(data_of(clone), data_of(lists.first()));
  // The original counts its clone until the clone is freed.
  EXPECT_EQ(ndis::control::clones_of(lists.first()), 1);
  // Both pools were NULL, so the clone's blocks come from the platform's pools and show under its
  // tag.
  EXPECT_GT(km::control::pool_stats(kPlatformTag).live_blocks, 0u);
  FwpsFreeCloneNetBufferList0(clone, 0);
  // Freeing the clone returns every block it took and drops its hold on the parent.
  EXPECT_EQ(km::control::pool_stats(kPlatformTag).live_blocks, 0u);
  EXPECT_EQ(lists.first()->ChildRefCount, 0);
}

TEST_F(NetBufferListsTest, ACloneIsRefusedOrFailsWithoutALeftover) {
  BuiltLists lists({{{net_buffer("one"), net_buffer("two")}}});
  struct Case {
    const char* name;
    PNET_BUFFER_LIST original;
    ULONG flags;
    uint64_t failing_allocation;  // of the platform's pools, 0 for none
    NTSTATUS expected;
  };
  // The last two cases fail the first and then the second block the clone asks of the platform's
  // pools; the second shows a half-built clone is undone, since no live block may remain.
  const Case cases[] = {
      {"no list", nullptr, 0, 0, STATUS_INVALID_PARAMETER},
      {"flags", lists.first(), 1, 0, STATUS_INVALID_PARAMETER},
      {"no list block", lists.first(), 0, 1, STATUS_INSUFFICIENT_RESOURCES},
      {"no second net buffer", lists.first(), 0, 2, STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failing_allocation != 0) km::control::fail_nth_allocation(kPlatformTag, c.failing_allocation);
    // Starts non-NULL so each case proves the routine clears the output even when it refuses.
    PNET_BUFFER_LIST clone = reinterpret_cast<PNET_BUFFER_LIST>(0x1);
    EXPECT_EQ(FwpsAllocateCloneNetBufferList0(c.original, nullptr, nullptr, c.flags, &clone), c.expected);
    // Reset straight after the call so an armed failure that was never reached cannot hit the next
    // case.
    km::control::reset_pool_failures();
    EXPECT_EQ(clone, nullptr);
    EXPECT_EQ(km::control::pool_stats(kPlatformTag).live_blocks, 0u);
  }
  // A NULL output pointer is refused before anything is allocated.
  EXPECT_EQ(FwpsAllocateCloneNetBufferList0(lists.first(), nullptr, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(NetBufferListsTest, AListOverTheCallersMdlChain) {
  UCHAR data[24];
  // The 24 bytes run from 'a' to 'x' and are split over two chained MDLs of 10 and 14 bytes.
  for (int i = 0; i < 24; ++i) data[i] = static_cast<UCHAR>('a' + i);
  PMDL first = IoAllocateMdl(data, 10, FALSE, FALSE, nullptr);
  PMDL second = IoAllocateMdl(data + 10, 14, FALSE, FALSE, nullptr);
  ASSERT_TRUE(first != nullptr && second != nullptr);
  MmBuildMdlForNonPagedPool(first);
  MmBuildMdlForNonPagedPool(second);
  first->Next = second;
  struct Case {
    const char* name;
    ULONG offset;
    SIZE_T length;
    uint64_t failing_allocation;
    NTSTATUS expected;
    std::string data;
  };
  // Offset 8 with length 4 takes bytes 8 and 9 from the first MDL and 10 and 11 from the second,
  // giving "ijkl"; offset 24 with length 0 sits exactly at the end and is accepted, while 20 plus
  // 5 reaches 25 and offset 25 starts past the end, so both are refused.
  const Case cases[] = {
      {"the whole chain", 0, 24, 0, STATUS_SUCCESS, "abcdefghijklmnopqrstuvwx"},
      {"across the MDLs", 8, 4, 0, STATUS_SUCCESS, "ijkl"},
      {"at the very end", 24, 0, 0, STATUS_SUCCESS, ""},
      {"longer than the chain", 20, 5, 0, STATUS_INVALID_PARAMETER, ""},
      {"an offset beyond it", 25, 0, 0, STATUS_INVALID_PARAMETER, ""},
      {"the pool refuses", 0, 24, 1, STATUS_INSUFFICIENT_RESOURCES, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failing_allocation != 0) km::control::fail_nth_allocation(kPlatformTag, c.failing_allocation);
    PNET_BUFFER_LIST list = nullptr;
    // The NULL handle goes to the platform's list pool, and the 16 asked for is checked below as
    // the list's context size.
    EXPECT_EQ(FwpsAllocateNetBufferAndNetBufferList0(nullptr, 16, 0, first, c.offset, c.length, &list), c.expected);
    km::control::reset_pool_failures();
    if (c.expected != STATUS_SUCCESS) {
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(data_of(list), list_bytes(c.data));
    EXPECT_EQ(NET_BUFFER_LIST_CONTEXT_DATA_SIZE(list), 16u);
    FwpsFreeNetBufferList0(list);
  }
  EXPECT_EQ(FwpsAllocateNetBufferAndNetBufferList0(nullptr, 0, 0, first, 0, 1, nullptr), STATUS_INVALID_PARAMETER);
  // Checked once after all cases, so a list any case failed to free shows here.
  EXPECT_EQ(km::control::pool_stats(kPlatformTag).live_blocks, 0u);
  // The MDLs are freed last, after every list that described them.
  IoFreeMdl(second);
  IoFreeMdl(first);
}

TEST_F(NetBufferListsTest, AReferencedListIsPinnedUntilItsLastDereference) {
  // Kept in a unique_ptr so the lists are destroyed at a chosen point, after the last dereference.
  auto lists = std::make_unique<BuiltLists>(ndis::control::single_list("data"));
  PNET_BUFFER_LIST list = lists->first();
  FwpsReferenceNetBufferList0(list, FALSE);
  // The intendToModify value makes no difference: both calls count.
  FwpsReferenceNetBufferList0(list, TRUE);
  EXPECT_EQ(ndis::control::references(list), 2);
  FwpsDereferenceNetBufferList0(list, FALSE);
  EXPECT_EQ(ndis::control::references(list), 1);
  FwpsDereferenceNetBufferList0(list, FALSE);
  EXPECT_EQ(ndis::control::references(list), 0);
  lists.reset();
}

TEST_F(NetBufferListsTest, AStopNamesReferencesAndThePlatformsListsLeftBehind) {
  PNET_BUFFER_LIST list = nullptr;
  // A list with no MDL chain, offset 0 and length 0 is accepted.
  ASSERT_EQ(FwpsAllocateNetBufferAndNetBufferList0(nullptr, 0, 0, nullptr, 0, 0, &list), STATUS_SUCCESS);
  FwpsReferenceNetBufferList0(list, FALSE);
  EXPECT_EQ(ndis::control::ledger().lists, 1u);
  // stop_kernel returns the leftovers as text; the kernel is started again at once so the fixture
  // keeps a running kernel.
  const std::vector<std::string> problems = km::control::stop_kernel();
  km::control::start_kernel(kernel_config());
  EXPECT_THAT(problems, ::testing::ElementsAre("1 list(s) and 0 net buffer(s) of the filtering platform's pools "
                                               "still allocated",
                                               "1 reference(s) on net buffer lists still held"));
  EXPECT_TRUE(ndis::control::ledger().empty());
  // Freed only after the stop, so the stop still found it allocated.
  ExFreePool(list);
}

using NetBufferListsDeathTest = NetBufferListsTest;

TEST_F(NetBufferListsDeathTest, PinnedListsAndUnbalancedDereferencesStop) {
  // The threadsafe style re-runs this test in a child process up to each death statement, so the
  // reference taken before it is set up again there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto lists = std::make_unique<BuiltLists>(ndis::control::single_list("data"));
  FwpsReferenceNetBufferList0(lists->first(), FALSE);
  // Destroying lists that still hold a reference stops the system.
  EXPECT_DEATH(lists.reset(), "still referenced");
  FwpsDereferenceNetBufferList0(lists->first(), FALSE);
  // The one reference is already balanced, so this second dereference stops.
  EXPECT_DEATH(FwpsDereferenceNetBufferList0(lists->first(), FALSE), "without a reference");
  PNET_BUFFER_LIST clone = nullptr;
  ASSERT_EQ(FwpsAllocateCloneNetBufferList0(lists->first(), nullptr, nullptr, 0, &clone), STATUS_SUCCESS);
  EXPECT_DEATH(FwpsFreeCloneNetBufferList0(clone, 1), "flags other than 0");
  // The original cannot be freed while its clone is outstanding; the clone is then freed with
  // flags 0.
  EXPECT_DEATH(FwpsFreeNetBufferList0(lists->first()), "whose clones are not freed");
  FwpsFreeCloneNetBufferList0(clone, 0);
}

}  // namespace
