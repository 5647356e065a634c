// Lists built to a shape, and what a stop reports of clones and MDLs left behind.
#include "ndis/control/shapes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "ndis/control/ledger.h"
#include "ndis_test_support.h"

namespace {

using ndis::control::BuiltLists;
using ndis::control::data_of;
using ndis::control::data_of_chain;
using ndis::control::mdl_lengths;
using ndis::control::net_buffer;
using ndis::control::NetBufferListShape;
using testing_support::NdisTest;
using testing_support::text_bytes;

struct ShapeCase {
  const char* name;
  std::vector<NetBufferListShape> shape;
  std::vector<std::vector<ULONG>> mdls;  // per net buffer, in chain order
  std::string data;                      // of the whole chain
  size_t lists;
};

TEST_F(NdisTest, BuiltListsHaveTheirShape) {
  const ShapeCase cases[] = {
      {"one list, one MDL", {{{net_buffer("abc")}}}, {{3}}, "abc", 1},
      {"headers before the data", {{{net_buffer("data", "IPHDR")}}}, {{9}}, "data", 1},
      {"a chunk over 3 lists and 5 MDLs",
       {{{net_buffer("0123456789", "", {3, 7})}}, {{net_buffer("abcdef", "", {1})}}, {{net_buffer("XYZ")}}},
       {{3, 4, 3}, {1, 5}, {3}},
       "0123456789abcdefXYZ",
       3},
      {"several net buffers, splits inside the headers",
       {{{net_buffer("first", "HH", {1, 4}), net_buffer("second", "", {2})}}},
       {{1, 3, 3}, {2, 4}},
       "firstsecond",
       1},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltLists lists(c.shape);
    ASSERT_EQ(lists.size(), c.lists);
    EXPECT_EQ(data_of_chain(lists.first()), text_bytes(c.data));
    std::vector<std::vector<ULONG>> mdls;
    size_t count = 0;
    for (PNET_BUFFER_LIST list = lists.first(); list != nullptr; list = list->Next, ++count) {
      EXPECT_EQ(list, lists.list(count));
      for (PNET_BUFFER nb = list->FirstNetBuffer; nb != nullptr; nb = nb->Next) mdls.push_back(mdl_lengths(nb));
    }
    EXPECT_EQ(count, c.lists);
    EXPECT_EQ(mdls, c.mdls);
  }
  EXPECT_TRUE(ndis::control::ledger().empty());
}

// The net buffer's current MDL is where the data starts, past the headers' MDLs.
TEST_F(NdisTest, TheDataStartsAfterTheHeadersInItsOwnMdl) {
  BuiltLists lists({{{net_buffer("payload", "ETH-IP", {6})}}});
  PNET_BUFFER nb = lists.first()->FirstNetBuffer;
  EXPECT_EQ(nb->DataOffset, 6u);
  EXPECT_EQ(nb->DataLength, 7u);
  EXPECT_EQ(nb->CurrentMdl, nb->MdlChain->Next);
  EXPECT_EQ(nb->CurrentMdlOffset, 0u);
  EXPECT_EQ(data_of(nb), text_bytes("payload"));
  const ndis::control::Ledger ledger = ndis::control::ledger();
  EXPECT_EQ(ledger.lists, 1u);
  EXPECT_EQ(ledger.mdls, 2u);
}

TEST_F(NdisTest, ShapesThatCannotBeBuiltAreRefused) {
  ndis::control::NetBufferShape offset_too_far = net_buffer("ab");
  offset_too_far.data_offset = 3;
  const std::vector<std::vector<NetBufferListShape>> bad = {
      {},
      {{}},
      {{{offset_too_far}}},
      {{{net_buffer("abcdef", "", {4, 2})}}},
      {{{net_buffer("abcdef", "", {6})}}},
      {{{net_buffer("abcdef", "", {0})}}},
  };
  for (const auto& shape : bad) EXPECT_THROW(BuiltLists{shape}, std::invalid_argument);
  km::control::fail_nth_allocation(km::pool_tag("NdsB"), 4);
  EXPECT_THROW(BuiltLists({{{net_buffer("a"), net_buffer("b")}}}), std::bad_alloc);
  km::control::reset_pool_failures();
  EXPECT_TRUE(ndis::control::ledger().empty());
}

TEST_F(NdisTest, AStopNamesClonesAndMdlsLeftBehind) {
  PNDIS_GENERIC_OBJECT object = NdisAllocateGenericObject(nullptr, km::pool_tag("Tlkd"), 0);
  NET_BUFFER_LIST_POOL_PARAMETERS parameters = testing_support::list_pool_parameters(true);
  parameters.PoolTag = km::pool_tag("Tlkd");
  NDIS_HANDLE pool = NdisAllocateNetBufferListPool(object, &parameters);
  UCHAR data[8] = {};
  PMDL mdl = NdisAllocateMdl(object, data, sizeof data);
  PNET_BUFFER_LIST list = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, sizeof data);
  ASSERT_NE(list, nullptr);
  PNET_BUFFER_LIST clone = NdisAllocateCloneNetBufferList(list, pool, nullptr, 0);
  ASSERT_NE(clone, nullptr);
  const ndis::control::Ledger ledger = ndis::control::ledger();
  EXPECT_EQ(ledger.lists, 1u);
  EXPECT_EQ(ledger.clones, 1u);
  EXPECT_EQ(ledger.mdls, 1u);
  NdisFreeNetBufferPool(buffer_pool_);
  NdisFreeNetBufferListPool(list_pool_);
  NdisFreeGenericObject(object_);
  buffer_pool_ = list_pool_ = nullptr;
  object_ = nullptr;

  const std::vector<std::string> problems = km::control::stop_kernel();
  km::control::start_kernel(kernel_config());
  EXPECT_THAT(problems, ::testing::ElementsAre("1 NDIS generic object(s) still allocated",
                                               "1 net buffer list pool(s) still allocated, with 2 list(s) out",
                                               "1 net buffer list clone(s) still allocated",
                                               "1 MDL(s) still allocated"));
  EXPECT_TRUE(ndis::control::ledger().empty());
  for (void* block : {static_cast<void*>(clone), static_cast<void*>(list), static_cast<void*>(mdl), pool,
                      static_cast<void*>(object)}) {
    ExFreePool(block);
  }
}

}  // namespace
