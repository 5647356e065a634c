// A packet's runs: collecting them (on the caller's array, then an array of the list's own),
// consuming them through a cursor, and net buffer lists built over them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_chunks.h"
#include "mac_test_support.h"

namespace mac_testing {
namespace {

// Tests that a packet's runs are collected into DataChunks entries pointing at the packet's own
// bytes, that a caller's array is traded for one of the list's own once it is full, and that
// failures leave an array the caller frees with no blocks left over. Further tests cover the
// cursor consuming entries in place, and net buffer lists built over a first chunk plus the
// cursor's entries, including leaving nothing behind on failure. Each collect case starts on a
// caller's array of kLocalRuns entries.
constexpr ULONG kLocalRuns = 5;

// The runs of a frame of `length` bytes split as even as can be.
std::vector<size_t> run_lengths(size_t length, size_t runs) {
  // Each run gets the quotient and the first length % runs runs get one byte more, e.g. 10 bytes
  // in 3 runs gives 4, 3, 3; the test checks the collected lengths against this split.
  std::vector<size_t> lengths(runs, length / runs);
  for (size_t i = 0; i < length % runs; ++i) ++lengths[i];
  return lengths;
}

// The memory module and its size classes started, Gatrel not loaded.
class DataChunksCollectTest : public mem_testing::MemUtilsTest {};

// The capacity expected after collecting `runs` runs on a 5-entry local array, and whether the
// list then owns its array.
struct CollectCase {
  size_t runs;
  ULONG64 capacity;
  bool owned;
};

class CollectRunsTest : public DataChunksCollectTest, public ::testing::WithParamInterface<CollectCase> {};

TEST_P(CollectRunsTest, EveryRunIsAnEntryOverThePacketsOwnBytes) {
  const CollectCase& c = GetParam();
  const Bytes frame = ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(600));
  TestPacket packet(frame, frames::even_runs(frame.size(), c.runs));
  const LONG64 in_use = size_class_blocks_in_use();
  DataChunk local[kLocalRuns];
  DataChunks chunks = {kLocalRuns, local, 0, 0};
  ASSERT_EQ(DataChunks_Collect(packet.handle(), &chunks), STATUS_SUCCESS);
  ASSERT_EQ(chunks.count, c.runs);
  EXPECT_EQ(chunks.capacity, c.capacity);
  EXPECT_EQ(chunks.owned != 0, c.owned);
  EXPECT_EQ(chunks.entries == local, !c.owned);
  const std::vector<size_t> lengths = run_lengths(frame.size(), c.runs);
  size_t offset = 0;
  for (size_t i = 0; i < c.runs; ++i) {
    EXPECT_EQ(chunks.entries[i].data, packet.bytes().data() + offset) << i;
    EXPECT_EQ(chunks.entries[i].length, lengths[i]) << i;
    offset += lengths[i];
  }
  // For 16 runs the list grows twice (5 to 15, then 15 to 25), but grow_chunks frees the array it
  // replaces, so only the last one stays in use.
  EXPECT_EQ(size_class_blocks_in_use(), in_use + (c.owned ? 1 : 0)) << "one array, the last";
  DataChunks_Free(&chunks);
  // DataChunks_Free clears owned, so a second free would release nothing.
  EXPECT_EQ(chunks.owned, 0);
  EXPECT_EQ(size_class_blocks_in_use(), in_use);
}

// 1 and 5 runs fit the local array; 6 runs grows it to 5 + 10 = 15; 16 runs grows again to 25.
INSTANTIATE_TEST_SUITE_P(Runs, CollectRunsTest,
                         ::testing::Values(CollectCase{1, 5, false}, CollectCase{5, 5, false}, CollectCase{6, 15, true},
                                           CollectCase{16, 25, true}),
                         [](const ::testing::TestParamInfo<CollectCase>& param_info) {
                           return std::to_string(param_info.param.runs) + "Runs";
                         });

struct CollectFailureCase {
  const char* name;
  Slots slots;
  bool empty_run;          // the 8th run's offset answers an empty run
  NTSTATUS block_failure;  // or its get block fails so
  NTSTATUS status;
  ULONG64 collected;
};

class CollectFailureTest : public DataChunksCollectTest, public ::testing::WithParamInterface<CollectFailureCase> {};

TEST_P(CollectFailureTest, TheEntriesSoFarStayTheCallersToFree) {
  const CollectFailureCase& c = GetParam();
  const Bytes frame = ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(600));
  // With 10 runs, splits[6] is the offset where the 8th run starts, so 7 entries are collected
  // before the failure; that is past the 5 local entries, so the array is owned.
  const std::vector<ULONG> splits = frames::even_runs(frame.size(), 10);
  TestPacket packet(frame, splits, c.slots);
  if (c.empty_run) packet.answer_empty_run_at(splits[6]);
  if (c.block_failure != STATUS_SUCCESS) packet.fail_block_at(splits[6], c.block_failure);
  const LONG64 in_use = size_class_blocks_in_use();
  DataChunk local[kLocalRuns];
  DataChunks chunks = {kLocalRuns, local, 0, 0};
  EXPECT_EQ(DataChunks_Collect(packet.handle(), &chunks), c.status);
  EXPECT_EQ(chunks.count, c.collected);
  // Without a get block slot nothing is collected and the local array stays; in the other cases
  // the owned array must still be freed by the caller after the failure.
  EXPECT_EQ(chunks.owned != 0, c.collected > kLocalRuns);
  DataChunks_Free(&chunks);
  EXPECT_EQ(size_class_blocks_in_use(), in_use);
}

// Each failure case's name also names its test.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectFailureTest,
    ::testing::Values(CollectFailureCase{"NoGetBlockSlot", Slots{.get_block = false}, false, STATUS_SUCCESS,
                                         STATUS_NOT_IMPLEMENTED, 0},
                      CollectFailureCase{"GetBlockFails", {}, false, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED, 7},
                      // An empty run would keep the collection at the same offset for ever.
                      CollectFailureCase{"EmptyRun", {}, true, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 7}),
    [](const ::testing::TestParamInfo<CollectFailureCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(DataChunksCollectTest, AnEmptyRunIsRefusedAtOnce) {
  const Bytes frame = ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(100));
  TestPacket packet(frame, {40});
  packet.answer_empty_run_at(40);
  DataChunk local[kLocalRuns];
  DataChunks chunks = {kLocalRuns, local, 0, 0};
  EXPECT_EQ(DataChunks_Collect(packet.handle(), &chunks), STATUS_INVALID_PARAMETER);
  // One call gives the 40-byte run, the second answers empty at offset 40, and the collection
  // stops there with no retry.
  EXPECT_EQ(packet.block_calls(), 2u);
  DataChunks_Free(&chunks);
}

// ---- The cursor

struct SkipCase {
  const char* name;
  ULONG64 n;
  bool skipped;
  // When `left` is 0 the cursor has passed every entry and `current_offset` is not checked.
  ULONG64 left;          // entries left
  ULONG current_offset;  // bytes consumed of the current entry
};

class SkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipTest, ConsumesEntriesInPlace) {
  const SkipCase& c = GetParam();
  UCHAR bytes[35] = {};
  // The entries hold 10, 0, 5 and 20 bytes, 35 in all, with an empty entry in the second place.
  DataChunk entries[] = {{bytes, 10}, {bytes + 10, 0}, {bytes + 10, 5}, {bytes + 15, 20}};
  // Skipping changes the entries in place, so the expected addresses come from this copy.
  const DataChunk original[] = {entries[0], entries[1], entries[2], entries[3]};
  DataChunks cursor = {0, entries, 4, 0};
  EXPECT_EQ(DataChunks_Skip(&cursor, c.n) != 0, c.skipped);
  EXPECT_EQ(cursor.count, c.left);
  EXPECT_EQ(cursor.entries, entries + (4 - c.left));
  if (c.left == 0) return;
  const DataChunk& was = original[4 - c.left];
  EXPECT_EQ(cursor.entries->data, was.data + c.current_offset);
  EXPECT_EQ(cursor.entries->length, was.length - c.current_offset);
}

// OverAnEmptyEntry: 12 bytes take all 10 of the first entry, then the empty entry is stepped over
// with nothing consumed, then 2 of the third's 5, leaving 2 entries with the current one at offset
// 2. MoreThanThere runs out of entries with 1 byte still owed, so Skip answers FALSE.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkipTest,
    ::testing::Values(SkipCase{"Nothing", 0, true, 4, 0}, SkipCase{"WithinTheFirst", 4, true, 4, 4},
                      SkipCase{"TheFirstWhole", 10, true, 3, 0}, SkipCase{"OverAnEmptyEntry", 12, true, 2, 2},
                      SkipCase{"Everything", 35, true, 0, 0}, SkipCase{"MoreThanThere", 36, false, 0, 0}),
    [](const ::testing::TestParamInfo<SkipCase>& param_info) { return std::string(param_info.param.name); });

// ---- Net buffer lists over the runs

class PrepareListTest : public MacLayerTest {
 protected:
  // Entries over a buffer of 60 bytes: 20, 0, 15, 25.
  void SetUp() override {
    MacLayerTest::SetUp();
    // Distinct fill values for the body and the header let the data comparison tell where each
    // byte came from.
    for (size_t i = 0; i < sizeof bytes_; ++i) bytes_[i] = static_cast<UCHAR>(i);
    for (size_t i = 0; i < sizeof header_; ++i) header_[i] = static_cast<UCHAR>(0xF0 + i);
    entries_[0] = {bytes_, 20};
    entries_[1] = {bytes_ + 20, 0};
    entries_[2] = {bytes_ + 20, 15};
    entries_[3] = {bytes_ + 35, 25};
  }

  // The ByteCount of every MDL, walking the chain through Next.
  static std::vector<ULONG> mdl_lengths(PMDL chain) {
    std::vector<ULONG> lengths;
    for (PMDL mdl = chain; mdl != nullptr; mdl = mdl->Next) lengths.push_back(mdl->ByteCount);
    return lengths;
  }

  UCHAR bytes_[60];
  UCHAR header_[6];
  DataChunk entries_[4];
};

TEST_F(PrepareListTest, TheFirstChunkThenTheCursorsEntriesEachAnMdlOverItsOwnBytes) {
  const DataChunk first = {header_, sizeof header_};
  const DataChunks cursor = {0, entries_, 4, 0};
  PMDL chain = nullptr;
  PNET_BUFFER_LIST list = nullptr;
  // 46 bytes are the 6 header bytes, then 20 and 15 from the entries, then only 5 of the last
  // entry's 25.
  ASSERT_EQ(DataChunks_PrepareMDLAndNBL(&first, &cursor, 6 + 40, &chain, &list), STATUS_SUCCESS);
  EXPECT_EQ(mdl_lengths(chain), (std::vector<ULONG>{6, 20, 15, 5})) << "the empty entry gives no MDL";
  EXPECT_EQ(MmGetMdlVirtualAddress(chain), header_);
  EXPECT_EQ(MmGetMdlVirtualAddress(chain->Next), bytes_);
  Bytes expected(header_, header_ + 6);
  expected.insert(expected.end(), bytes_, bytes_ + 40);
  EXPECT_EQ(ndis::control::data_of(list), expected);
  EXPECT_EQ(NET_BUFFER_LIST_FIRST_NB(list)->MdlChain, chain);
  EXPECT_EQ(cursor.entries, entries_);
  EXPECT_EQ(entries_[0].length, 20u) << "the cursor is not moved";

  PMDL whole_chain = nullptr;
  PNET_BUFFER_LIST whole = nullptr;
  // With no first chunk and all 60 bytes, the chain follows the three non-empty entries whole.
  ASSERT_EQ(DataChunks_PrepareMDLAndNBL(nullptr, &cursor, 60, &whole_chain, &whole), STATUS_SUCCESS);
  EXPECT_EQ(mdl_lengths(whole_chain), (std::vector<ULONG>{20, 15, 25}));
  EXPECT_EQ(ndis::control::data_of(whole), Bytes(bytes_, bytes_ + 60));

  for (PNET_BUFFER_LIST made : {list, whole}) FwpsFreeNetBufferList0(made);
  DataChunks_FreeMdlChain(chain);
  DataChunks_FreeMdlChain(whole_chain);
  // The empty ledger shows that the lists and both MDL chains freed here were everything the two
  // calls allocated.
  EXPECT_TRUE(ndis::control::ledger().empty());
}

struct PrepareFailureCase {
  const char* name;
  ULONG64 length;
  ULONG failing_tag;  // the n-th allocation of this tag fails
  uint64_t nth;
  NTSTATUS status;
};

class PrepareFailureTest : public PrepareListTest, public ::testing::WithParamInterface<PrepareFailureCase> {};

TEST_P(PrepareFailureTest, LeavesNothing) {
  const PrepareFailureCase& c = GetParam();
  const DataChunk first = {header_, sizeof header_};
  const DataChunks cursor = {0, entries_, 4, 0};
  if (c.nth != 0) km::control::fail_nth_allocation(c.failing_tag, c.nth);
  // Both outputs start non-null so the test can see that a failure sets them back to nullptr.
  PMDL chain = reinterpret_cast<PMDL>(1);
  PNET_BUFFER_LIST list = reinterpret_cast<PNET_BUFFER_LIST>(1);
  EXPECT_EQ(DataChunks_PrepareMDLAndNBL(&first, &cursor, c.length, &chain, &list), c.status);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(ndis::control::ledger().empty());
  // Reached on every path, as the checks above do not abort, so an armed failure never carries
  // into a later test.
  km::control::reset_pool_failures();
}

// PastTheLastEntry asks 67 bytes of 66 available. NoMdl fails the third MDL of the four the chain
// would need (6, 20, 15, 25), so the two made before it must be freed. NoList fails the first
// allocation under the list's tag after the MDLs are built.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareFailureTest,
    ::testing::Values(PrepareFailureCase{"PastTheLastEntry", 6 + 61, 0, 0, STATUS_INVALID_PARAMETER},
                      PrepareFailureCase{"NoMdl", 6 + 60, km::pool_tag("Mdl "), 3, STATUS_INSUFFICIENT_RESOURCES},
                      PrepareFailureCase{"NoList", 6 + 60, km::pool_tag("tWNP"), 1, STATUS_INSUFFICIENT_RESOURCES}),
    [](const ::testing::TestParamInfo<PrepareFailureCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mac_testing
