// Lists built to a shape.
#include "ndis/control/shapes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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

// One shape to build and what it must yield. net_buffer takes the data, the headers before it and
// cut offsets over headers plus data, so the cuts {3, 7} over ten bytes give MDLs of 3, 4 and 3.
struct ShapeCase {
  const char* name;
  std::vector<NetBufferListShape> shape;
  std::vector<std::vector<ULONG>> mdls;  // per net buffer, in chain order
  std::string data;                      // of the whole chain
  // How many lists the built chain holds, counted along Next.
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
    // Headers are not data: the second case's single MDL holds 9 bytes (5 of headers, 4 of data)
    // but yields only "data".
    EXPECT_EQ(data_of_chain(lists.first()), text_bytes(c.data));
    std::vector<std::vector<ULONG>> mdls;
    size_t count = 0;
    for (PNET_BUFFER_LIST list = lists.first(); list != nullptr; list = list->Next, ++count) {
      // list(i) must name the same list as the i-th step along Next.
      EXPECT_EQ(list, lists.list(count));
      for (PNET_BUFFER nb = list->FirstNetBuffer; nb != nullptr; nb = nb->Next) mdls.push_back(mdl_lengths(nb));
    }
    EXPECT_EQ(count, c.lists);
    EXPECT_EQ(mdls, c.mdls);
  }
  // Every BuiltLists has gone out of scope by now, so an empty ledger means destruction gave back
  // each list and MDL it built.
  EXPECT_TRUE(ndis::control::ledger().empty());
}

// The net buffer's current MDL is where the data starts, past the headers' MDLs.
TEST_F(NdisTest, TheDataStartsAfterTheHeadersInItsOwnMdl) {
  BuiltLists lists({{{net_buffer("payload", "ETH-IP", {6})}}});
  PNET_BUFFER nb = lists.first()->FirstNetBuffer;
  EXPECT_EQ(nb->DataOffset, 6u);
  EXPECT_EQ(nb->DataLength, 7u);
  // The cut at 6 ends the headers' MDL exactly, so the data begins at offset 0 of the chain's
  // second MDL.
  EXPECT_EQ(nb->CurrentMdl, nb->MdlChain->Next);
  EXPECT_EQ(nb->CurrentMdlOffset, 0u);
  EXPECT_EQ(data_of(nb), text_bytes("payload"));
  // While the lists live, the ledger counts them: one list, plus one MDL for the headers and one
  // for the data.
  const ndis::control::Ledger ledger = ndis::control::ledger();
  EXPECT_EQ(ledger.lists, 1u);
  EXPECT_EQ(ledger.mdls, 2u);
}

TEST_F(NdisTest, ShapesThatCannotBeBuiltAreRefused) {
  ndis::control::NetBufferShape offset_too_far = net_buffer("ab");
  offset_too_far.data_offset = 3;
  // Refused in turn: no list, a list with no net buffer, a data offset past the data, cuts out of
  // order, a cut at the end and a cut at the start.
  const std::vector<std::vector<NetBufferListShape>> bad = {
      {},
      {{}},
      {{{offset_too_far}}},
      {{{net_buffer("abcdef", "", {4, 2})}}},
      {{{net_buffer("abcdef", "", {6})}}},
      {{{net_buffer("abcdef", "", {0})}}},
  };
  for (const auto& shape : bad) EXPECT_THROW(BuiltLists{shape}, std::invalid_argument);
  // An allocation failing partway through must throw bad_alloc and still release what was built
  // before it, as the empty ledger below checks.
  km::control::fail_nth_allocation(km::pool_tag("NdsB"), 4);
  EXPECT_THROW(BuiltLists({{{net_buffer("a"), net_buffer("b")}}}), std::bad_alloc);
  km::control::reset_pool_failures();
  EXPECT_TRUE(ndis::control::ledger().empty());
}

}  // namespace
