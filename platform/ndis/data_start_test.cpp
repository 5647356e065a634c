// Retreats and advances of a net buffer's data start, with and without the MDL a retreat past the
// chain's head allocates, and the MDLs of NdisAllocateMdl.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "km/control/mdl.h"
#include "km/control/pool.h"
#include "ndis/control/ledger.h"
#include "ndis/control/shapes.h"
#include "ndis/ndis.h"
#include "ndis_test_support.h"

namespace {

using ndis::control::BuiltLists;
using ndis::control::data_of;
using ndis::control::mdl_lengths;
using testing_support::NdisTest;
using testing_support::text_bytes;

// 6 header bytes in an MDL of their own, then the data over two MDLs.
BuiltLists headed_list() {
  return BuiltLists({{{ndis::control::net_buffer("payload-bytes", "HEADER", {6, 10})}}});
}

struct RetreatCase {
  const char* name;
  ULONG delta;
  ULONG backfill;
  std::vector<ULONG> mdls_after;  // the chain's MDL lengths after the retreat
  ULONG offset_after;
};

// Retreats within the headers move offsets only; past them, a new MDL of the missing bytes plus the
// backfill heads the chain. An advance with FreeMdl gives back exactly the chain the list had.
TEST_F(NdisTest, ARetreatAllocatesAnMdlOnlyPastTheChainsHead) {
  const RetreatCase cases[] = {
      {"within the headers", 4, 0, {6, 4, 9}, 2},
      {"to the chain's head", 6, 32, {6, 4, 9}, 0},
      {"past it", 10, 0, {4, 6, 4, 9}, 0},
      {"past it, with backfill", 10, 8, {12, 6, 4, 9}, 8},
  };
  for (const RetreatCase& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltLists lists = headed_list();
    PNET_BUFFER nb = lists.first()->FirstNetBuffer;
    const PMDL original_head = nb->MdlChain;
    const size_t mdls_before = km::control::live_mdl_count();
    ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, c.delta, c.backfill, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mdl_lengths(nb), c.mdls_after);
    EXPECT_EQ(nb->DataOffset, c.offset_after);
    EXPECT_EQ(nb->DataLength, 13u + c.delta);
    EXPECT_EQ(nb->CurrentMdl, nb->MdlChain->ByteCount == c.offset_after ? nb->MdlChain->Next : nb->MdlChain);
    const std::vector<UCHAR> data = data_of(nb);
    ASSERT_EQ(data.size(), 13u + c.delta);
    EXPECT_EQ(std::vector<UCHAR>(data.end() - 13, data.end()), text_bytes("payload-bytes"));

    NdisAdvanceNetBufferDataStart(nb, c.delta, TRUE, nullptr);
    EXPECT_EQ(nb->MdlChain, original_head);
    EXPECT_EQ(mdl_lengths(nb), (std::vector<ULONG>{6, 4, 9}));
    EXPECT_EQ(nb->DataOffset, 6u);
    EXPECT_EQ(data_of(nb), text_bytes("payload-bytes"));
    EXPECT_EQ(km::control::live_mdl_count(), mdls_before);
  }
}

// Without FreeMdl the allocated MDL stays at the head, skipped by the data start; a later advance
// with FreeMdl still frees it, and a stop with it left behind names it.
TEST_F(NdisTest, AnAdvanceWithoutFreeMdlKeepsTheRetreatsMdl) {
  BuiltLists lists = headed_list();
  PNET_BUFFER nb = lists.first()->FirstNetBuffer;
  ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, 8, 0, nullptr), NDIS_STATUS_SUCCESS);
  NdisAdvanceNetBufferDataStart(nb, 8, FALSE, nullptr);
  EXPECT_EQ(mdl_lengths(nb), (std::vector<ULONG>{2, 6, 4, 9}));
  EXPECT_EQ(nb->DataOffset, 8u);
  EXPECT_EQ(nb->CurrentMdl, nb->MdlChain->Next->Next);
  EXPECT_EQ(data_of(nb), text_bytes("payload-bytes"));
  NdisAdvanceNetBufferDataStart(nb, 0, TRUE, nullptr);
  EXPECT_EQ(mdl_lengths(nb), (std::vector<ULONG>{6, 4, 9}));
  EXPECT_EQ(nb->DataOffset, 6u);
}

// The caller's handlers allocate and free the MDL; a larger MDL than asked moves the data offset.
PMDL handler_mdl(PULONG size) {
  static UCHAR space[64];
  *size += 4;
  PMDL mdl = IoAllocateMdl(space, *size, FALSE, FALSE, nullptr);
  if (mdl != nullptr) MmBuildMdlForNonPagedPool(mdl);
  return mdl;
}
int handler_frees = 0;
void handler_free(PMDL mdl) {
  ++handler_frees;
  IoFreeMdl(mdl);
}
PMDL refusing_handler(PULONG) { return nullptr; }

TEST_F(NdisTest, TheCallersHandlersAllocateAndFreeTheRetreatsMdl) {
  BuiltLists lists = headed_list();
  PNET_BUFFER nb = lists.first()->FirstNetBuffer;
  ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, 9, 2, handler_mdl), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mdl_lengths(nb), (std::vector<ULONG>{9, 6, 4, 9}));  // 3 missing + 2 backfill + 4 granted
  EXPECT_EQ(nb->DataOffset, 6u);
  handler_frees = 0;
  NdisAdvanceNetBufferDataStart(nb, 9, TRUE, handler_free);
  EXPECT_EQ(handler_frees, 1);
  EXPECT_EQ(mdl_lengths(nb), (std::vector<ULONG>{6, 4, 9}));
}

// A retreat that cannot have its MDL answers NDIS_STATUS_RESOURCES and changes nothing.
TEST_F(NdisTest, ARetreatWithoutItsMdlChangesNothing) {
  struct Case {
    const char* name;
    ULONG failing_tag;
    NET_BUFFER_ALLOCATE_MDL_HANDLER handler;
  };
  const Case cases[] = {
      {"the handler refuses", 0, refusing_handler},
      {"no pool for the bytes", km::pool_tag("NdsR"), nullptr},
      {"no pool for the MDL", km::pool_tag("Mdl "), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltLists lists = headed_list();
    PNET_BUFFER nb = lists.first()->FirstNetBuffer;
    const NET_BUFFER before = *nb;
    const size_t mdls = km::control::live_mdl_count();
    if (c.failing_tag != 0) km::control::fail_nth_allocation(c.failing_tag, 1);
    EXPECT_EQ(NdisRetreatNetBufferDataStart(nb, 7, 0, c.handler), NDIS_STATUS_RESOURCES);
    km::control::reset_pool_failures();
    EXPECT_EQ(std::memcmp(&before, nb, sizeof before), 0);
    EXPECT_EQ(km::control::live_mdl_count(), mdls);
  }
}

TEST_F(NdisTest, NdisAllocateMdlDescribesMappedMemoryOfTheObject) {
  UCHAR buffer[100] = {};
  PMDL mdl = NdisAllocateMdl(object_, buffer + 3, 90);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer + 3);
  EXPECT_EQ(mdl->ByteCount, 90u);
  EXPECT_NE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL, 0);
  km::control::fail_mdl_mappings(true);  // built for non-paged pool: nothing left to map
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer + 3);
  km::control::fail_mdl_mappings(false);
  EXPECT_EQ(ndis::control::ledger().mdls, 1u);
  NdisFreeMdl(mdl);
  EXPECT_EQ(ndis::control::ledger().mdls, 0u);

  km::control::fail_nth_allocation(km::pool_tag("Mdl "), 1);
  EXPECT_EQ(NdisAllocateMdl(object_, buffer, 10), nullptr);
  km::control::reset_pool_failures();
}

// Data over locked pages that are not mapped yet is read by mapping them, which can fail.
TEST_F(NdisTest, UnmappedDataIsReadOnlyWhenItsMappingSucceeds) {
  ndis::control::NetBufferShape shape = ndis::control::net_buffer("0123456789", "", {4});
  shape.mapped = false;
  BuiltLists lists({{{shape}}});
  PNET_BUFFER nb = lists.first()->FirstNetBuffer;
  UCHAR storage[10];
  km::control::fail_mdl_mappings(true);
  EXPECT_EQ(NdisGetDataBuffer(nb, 2, nullptr, 1, 0), nullptr);
  EXPECT_EQ(NdisGetDataBuffer(nb, 8, storage, 1, 0), nullptr);
  km::control::fail_mdl_mappings(false);
  ASSERT_EQ(NdisGetDataBuffer(nb, 8, storage, 1, 0), storage);
  EXPECT_EQ(std::memcmp(storage, "01234567", 8), 0);
  EXPECT_NE(nb->MdlChain->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
}

using NdisDataStartDeathTest = NdisTest;

TEST_F(NdisDataStartDeathTest, MisusedMdlsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BuiltLists lists = headed_list();
  PNET_BUFFER nb = lists.first()->FirstNetBuffer;
  ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, 8, 0, handler_mdl), NDIS_STATUS_SUCCESS);
  EXPECT_DEATH(NdisAdvanceNetBufferDataStart(nb, 8, TRUE, nullptr), "without a free handler");
  UCHAR buffer[4];
  EXPECT_DEATH(NdisAllocateMdl(list_pool_, buffer, 4), "no generic object");
  NdisAdvanceNetBufferDataStart(nb, 8, TRUE, handler_free);
}

}  // namespace
