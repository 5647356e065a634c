// Clones: they share the parent's data and MDLs, pin the parent until freed, and fail whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "km/control/pool.h"
#include "ndis/control/ledger.h"
#include "ndis/control/shapes.h"
#include "ndis/ndis.h"
#include "ndis_test_support.h"

namespace {

using ndis::control::BuiltLists;
using ndis::control::data_of;
using ndis::control::net_buffer;
using testing_support::NdisTest;
using testing_support::text_bytes;

// Two net buffers, the first with headers and its data over two MDLs.
BuiltLists two_buffer_list() {
  return BuiltLists({{{net_buffer("first-data", "HDR", {5}), net_buffer("second")}}});
}

TEST_F(NdisTest, ACloneSharesTheParentsDataAndPinsIt) {
  BuiltLists lists = two_buffer_list();
  PNET_BUFFER_LIST parent = lists.first();
  parent->NetBufferListInfo[TcpIpChecksumNetBufferListInfo] = reinterpret_cast<PVOID>(0x28);
  PNET_BUFFER_LIST clone = NdisAllocateCloneNetBufferList(parent, list_pool_, buffer_pool_, 0);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->ParentNetBufferList, parent);
  EXPECT_EQ(parent->ChildRefCount, 1);
  EXPECT_EQ(ndis::control::clones_of(parent), 1);
  EXPECT_EQ(clone->NetBufferListInfo[TcpIpChecksumNetBufferListInfo], reinterpret_cast<PVOID>(0x28));

  PNET_BUFFER original = parent->FirstNetBuffer;
  PNET_BUFFER copy = clone->FirstNetBuffer;
  for (; original != nullptr && copy != nullptr; original = original->Next, copy = copy->Next) {
    EXPECT_NE(copy, original);
    EXPECT_EQ(copy->MdlChain, original->MdlChain);
    EXPECT_EQ(copy->DataOffset, original->DataOffset);
    EXPECT_EQ(copy->CurrentMdl, original->CurrentMdl);
  }
  EXPECT_EQ(original, nullptr);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(data_of(clone), text_bytes("first-datasecond"));
  // One memory: a change through the parent shows through the clone.
  PNET_BUFFER first = parent->FirstNetBuffer;
  static_cast<UCHAR*>(MmGetMdlVirtualAddress(first->CurrentMdl))[first->CurrentMdlOffset + 1] = 'X';
  EXPECT_EQ(data_of(clone), text_bytes("fXrst-datasecond"));

  // Moving the clone's data start leaves the parent's alone.
  ASSERT_EQ(NdisRetreatNetBufferDataStart(clone->FirstNetBuffer, 3, 0, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(parent->FirstNetBuffer->DataOffset, 3u);
  NdisAdvanceNetBufferDataStart(clone->FirstNetBuffer, 3, TRUE, nullptr);

  const ndis::control::Ledger ledger = ndis::control::ledger();
  EXPECT_EQ(ledger.clones, 1u);
  EXPECT_EQ(ledger.lists, 1u);        // the parent; the clone counts as a clone
  EXPECT_EQ(ledger.net_buffers, 2u);  // the parent's second, the clone's second
  NdisFreeCloneNetBufferList(clone, 0);
  EXPECT_EQ(parent->ChildRefCount, 0);
  EXPECT_EQ(ndis::control::ledger().clones, 0u);
}

// A clone of a clone pins its own parent; the first list stays pinned through the middle one.
TEST_F(NdisTest, ClonesOfClonesAreFreedYoungestFirst) {
  BuiltLists lists = two_buffer_list();
  PNET_BUFFER_LIST middle = NdisAllocateCloneNetBufferList(lists.first(), list_pool_, buffer_pool_, 0);
  ASSERT_NE(middle, nullptr);
  PNET_BUFFER_LIST youngest =
      NdisAllocateCloneNetBufferList(middle, list_pool_, buffer_pool_, NDIS_CLONE_FLAGS_USE_ORIGINAL_MDLS);
  ASSERT_NE(youngest, nullptr);
  EXPECT_EQ(youngest->ParentNetBufferList, middle);
  EXPECT_EQ(data_of(youngest), data_of(lists.first()));
  NdisFreeCloneNetBufferList(youngest, 0);
  NdisFreeCloneNetBufferList(middle, 0);
  EXPECT_TRUE(ndis::control::ledger().clones == 0);
}

// Each allocation of a clone failing in turn, and the clones refused outright: NULL, nothing left.
TEST_F(NdisTest, AFailedCloneLeavesNothing) {
  BuiltLists lists = two_buffer_list();
  const ndis::control::Ledger before = ndis::control::ledger();
  for (uint64_t nth = 1; nth <= 2; ++nth) {
    SCOPED_TRACE(nth);
    km::control::fail_nth_allocation(testing_support::kTag, nth);
    EXPECT_EQ(NdisAllocateCloneNetBufferList(lists.first(), list_pool_, buffer_pool_, 0), nullptr);
    km::control::reset_pool_failures();
    const ndis::control::Ledger after = ndis::control::ledger();
    EXPECT_EQ(after.lists, before.lists);
    EXPECT_EQ(after.net_buffers, before.net_buffers);
    EXPECT_EQ(after.clones, 0u);
  }
  EXPECT_EQ(NdisAllocateCloneNetBufferList(lists.first(), list_pool_, buffer_pool_, 0x1), nullptr);
  EXPECT_EQ(NdisAllocateCloneNetBufferList(lists.first(), list_pool_, nullptr, 0), nullptr);  // 2 buffers
  PNET_BUFFER_LIST empty = NdisAllocateNetBufferList(list_pool_, 0, 0);
  ASSERT_NE(empty, nullptr);
  PNET_BUFFER own = empty->FirstNetBuffer;
  empty->FirstNetBuffer = nullptr;
  EXPECT_EQ(NdisAllocateCloneNetBufferList(empty, list_pool_, buffer_pool_, 0), nullptr);
  empty->FirstNetBuffer = own;
  NdisFreeNetBufferList(empty);
  EXPECT_EQ(lists.first()->ChildRefCount, 0);
}

using NdisCloneDeathTest = NdisTest;

TEST_F(NdisCloneDeathTest, ThePinnedParentAndMisfreedClonesStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto lists = std::make_unique<BuiltLists>(two_buffer_list());
  PNET_BUFFER_LIST clone = NdisAllocateCloneNetBufferList(lists->first(), list_pool_, buffer_pool_, 0);
  ASSERT_NE(clone, nullptr);
  EXPECT_DEATH(NdisFreeNetBufferList(lists->first()), "whose clones are not freed");
  EXPECT_DEATH(lists.reset(), "whose clones are not freed");
  EXPECT_DEATH(NdisFreeNetBufferList(clone), "of a clone");
  EXPECT_DEATH(NdisFreeCloneNetBufferList(lists->first(), 0), "no clone");
  NdisFreeCloneNetBufferList(clone, 0);
}

}  // namespace
