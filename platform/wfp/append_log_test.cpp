// The engine's append-only logs: items across the growing blocks read back whole, in pieces, by
// index and in order, and blocks given back are taken again.

#include "append_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "km/types.h"

namespace {

using wfp::AppendLog;

// A record whose size divides no block size: blocks end with room no record fills.
struct Record {
  UINT64 number;
  UINT32 check;
  UINT8 tail[12];
  bool operator==(const Record&) const = default;
};
static_assert(wfp::kSmallestLogBlock % sizeof(Record) != 0);

Record record(UINT64 n) { return {n, static_cast<UINT32>(n * 2654435761u), {static_cast<UINT8>(n)}}; }

// Bytes up to well past the largest block, so that every size and several largest ones are used.
std::vector<UINT8> pattern(size_t count) {
  std::vector<UINT8> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<UINT8>(i % 251);
  return bytes;
}

size_t span_of_blocks(size_t blocks) {
  size_t bytes = 0;
  for (size_t i = 0; i < blocks; ++i) bytes += wfp::log_block_size(i);
  return bytes;
}

TEST(AppendLogTest, AppendsOfAnySizeReadBackWhole) {
  const std::vector<UINT8> bytes = pattern(span_of_blocks(wfp::kLogBlockSizes + 2) + 123);
  // Pieces that end inside blocks, exactly at their ends and run over several.
  const size_t pieces[] = {1, 4095, 1, 8192, 70000, 3, 300000, 1 << 20};
  AppendLog<UINT8> log;
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    const size_t piece = std::min(pieces[i % std::size(pieces)], bytes.size() - at);
    log.append(bytes.data() + at, piece);
    at += piece;
  }
  EXPECT_EQ(log.size(), bytes.size());
  EXPECT_EQ(log.items(), bytes);
}

TEST(AppendLogTest, ReadsFromAnyOffset) {
  const std::vector<UINT8> bytes = pattern(span_of_blocks(wfp::kLogBlockSizes + 1) + 10);
  AppendLog<UINT8> log;
  log.append(bytes.data(), bytes.size());
  struct Case {
    const char* why;
    size_t offset;
    size_t count;
    size_t expected;  // bytes read
  };
  const size_t second_block = wfp::log_block_size(0);
  const Case cases[] = {
      {"from the start", 0, 10, 10},
      {"across the first block's end", second_block - 3, 7, 7},
      {"from a block's start", second_block, 5, 5},
      {"over several blocks", 100, span_of_blocks(4), span_of_blocks(4)},
      {"past the end of the log", bytes.size() - 4, 10, 4},
      {"at its end", bytes.size(), 10, 0},
      {"beyond it", bytes.size() + 1, 10, 0},
      {"nothing asked", 5, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<UINT8> out(c.count, 0xEE);
    ASSERT_EQ(log.read(c.offset, out.data(), out.size()), c.expected) << c.why;
    for (size_t i = 0; i < c.expected; ++i) ASSERT_EQ(out[i], bytes[c.offset + i]) << c.why << " at " << i;
    for (size_t i = c.expected; i < c.count; ++i) ASSERT_EQ(out[i], 0xEE) << c.why << ": written past what was read";
  }
}

TEST(AppendLogTest, RecordsByIndexAndInOrder) {
  AppendLog<Record> log;
  // Enough for a few blocks of each size.
  const size_t count = span_of_blocks(wfp::kLogBlockSizes + 2) / sizeof(Record);
  for (UINT64 n = 0; n < count; ++n) log.push_back(record(n));
  ASSERT_EQ(log.size(), count);
  // Every index, so that each block's first and last items are found by index too.
  for (UINT64 n = 0; n < count; ++n) ASSERT_EQ(log[n], record(n)) << n;
  EXPECT_EQ(log[count - 1], record(count - 1));
  log[5].check = 7;
  EXPECT_EQ(log[5].check, 7u);
  std::vector<Record> visited;
  log.for_each([&](const Record& r) { visited.push_back(r); });
  std::vector<Record> items = log.items();
  EXPECT_EQ(visited, items);
  ASSERT_EQ(items.size(), count);
  for (UINT64 n = 0; n < count; ++n) {
    if (n != 5) {
      ASSERT_EQ(items[n], record(n)) << n;
    }
  }
}

TEST(AppendLogTest, AMovedLogKeepsItsItemsAndTheSourceIsEmpty) {
  AppendLog<UINT8> log;
  const std::vector<UINT8> bytes = pattern(10000);
  log.append(bytes.data(), bytes.size());
  AppendLog<UINT8> moved(std::move(log));
  EXPECT_EQ(moved.items(), bytes);
  AppendLog<UINT8> assigned;
  assigned.push_back(1);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.items(), bytes);
  // What was moved from starts again.
  log.push_back(9);
  EXPECT_EQ(log.items(), std::vector<UINT8>{9});
}

TEST(AppendLogTest, ABlockGivenBackIsTakenAgain) {
  const size_t size = wfp::log_block_size(wfp::kLogBlockSizes - 1);
  unsigned char* block = wfp::take_log_block(size);
  block[size - 1] = 1;
  wfp::give_log_block(block, size);
  unsigned char* again = wfp::take_log_block(size);
  EXPECT_EQ(again, block);
  again[0] = 2;  // usable whole again
  again[size - 1] = 2;
  wfp::give_log_block(again, size);
}

}  // namespace
