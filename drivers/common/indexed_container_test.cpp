// The indexed-container check both outside formats share: what it judges in which order, and that
// the caller's check of an entry only ever sees whole entries of at least the minimum length.
#include "common/indexed_container.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Container = std::vector<uint8_t>;

// A header, then a body of 32 bytes with `items` as the index at `index_offset`.
Container container(std::vector<IndexedItem> items, uint32_t index_offset = 0) {
  Container bytes(kIndexedContainerHeaderBytes + 32);
  write_le32(bytes.data() + kIndexedContainerIndexOffsetAt, index_offset);
  write_le32(bytes.data() + kIndexedContainerCountAt, static_cast<ULONG>(items.size()));
  for (size_t n = 0; n < items.size(); ++n) {
    uint8_t* item = bytes.data() + kIndexedContainerHeaderBytes + index_offset + n * kIndexedItemBytes;
    write_le32(item, static_cast<ULONG>(items[n].offset));
    write_le32(item + 4, static_cast<ULONG>(items[n].length));
  }
  return bytes;
}

std::vector<ULONG64> gChecked;  // the lengths the entry check was given, in order

BOOLEAN accept_and_note(const UCHAR*, ULONG64 length) {
  gChecked.push_back(length);
  return length != 13;
}

TEST(IndexedContainerTest, EntriesAreJudgedInIndexOrderAndOnlyWholeOnesReachTheCallersCheck) {
  struct Case {
    const char* what;
    Container bytes;
    ULONG64 body_size;  // what the check may read of the body
    IndexedContainerVerdict verdict;
    std::vector<ULONG64> checked;
  };
  const Case cases[] = {
      {"two sound entries", container({{16, 8}, {24, 8}}), 32, INDEXED_CONTAINER_SOUND, {8, 8}},
      {"no entries, the index anywhere", container({}, 0xFFFFFFF0), 0, INDEXED_CONTAINER_SOUND, {}},
      {"the index a byte beyond the body", container({{0, 4}}, 8), 15, INDEXED_CONTAINER_INDEX_OUTSIDE, {}},
      {"the second entry ends a byte beyond", container({{16, 8}, {24, 9}}), 32, INDEXED_CONTAINER_ENTRY_OUTSIDE, {8}},
      {"an offset near 2^32", container({{0xFFFFFFFF, 8}}), 32, INDEXED_CONTAINER_ENTRY_OUTSIDE, {}},
      {"an empty entry is short, wherever it points",
       container({{0xFFFFFFFF, 0}}),
       32,
       INDEXED_CONTAINER_ENTRY_TOO_SHORT,
       {}},
      {"the caller's check refuses the first",
       container({{16, 13}, {16, 8}}),
       32,
       INDEXED_CONTAINER_ENTRY_REFUSED,
       {13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gChecked.clear();
    EXPECT_EQ(IndexedContainer_Check(c.bytes.data(), c.body_size, 4, accept_and_note), c.verdict);
    EXPECT_EQ(gChecked, c.checked);
  }
}

// In 32 bits, 8 x (2^29 + 1) items would be 8 bytes.
TEST(IndexedContainerTest, TheIndexSizeIsSummedIn64Bits) {
  Container bytes = container({{8, 4}});
  write_le32(bytes.data() + kIndexedContainerCountAt, (1u << 29) + 1);
  EXPECT_EQ(IndexedContainer_Check(bytes.data(), 32, 4, nullptr), INDEXED_CONTAINER_INDEX_OUTSIDE);
}

}  // namespace
