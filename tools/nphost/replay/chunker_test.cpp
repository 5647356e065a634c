/*
 * Tests the chunking parser against a table of accepted and refused texts, and tests the Chunker's
 * cuts by their sizes and by the addresses of the pieces. Every cut is checked to lie end to end
 * over its input with no empty piece, no gap and no overlap. Random mode is also checked to stay
 * within the largest allowed piece, to repeat for a repeated seed, to change with a different seed
 * and to give one fixed list of sizes for seed 1.
 */
#include "replay/chunker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace nphost::replay {
namespace {

struct ParseCase {
  const char* text;
  std::optional<Chunking> chunking;  // none: refused
  const char* fault;                 // a part of the refusal's words
};

// Refused entries give only part of the expected reason. The test also looks for the quoted input,
// so "random" and "random:" are told apart by the reason's words.
const ParseCase kParseCases[] = {
    {"captured", Chunking{ChunkingMode::kCaptured, 0}, ""},
    {"bytes", Chunking{ChunkingMode::kBytes, 0}, ""},
    {"random:0", Chunking{ChunkingMode::kRandom, 0}, ""},
    {"random:42", Chunking{ChunkingMode::kRandom, 42}, ""},
    {"random:4294967295", Chunking{ChunkingMode::kRandom, 4294967295u}, ""},
    {"random:", std::nullopt, "the seed is not a decimal number"},
    {"random:x1", std::nullopt, "the seed is not a decimal number"},
    {"random:12x", std::nullopt, "the seed is not a decimal number"},
    {"random:4294967296", std::nullopt, "the seed is not a decimal number"},
    {"random:-1", std::nullopt, "the seed is not a decimal number"},
    {"random:+1", std::nullopt, "the seed is not a decimal number"},
    {"random: 1", std::nullopt, "the seed is not a decimal number"},
    {"random", std::nullopt, "not captured, random:<seed> or bytes"},
    {"", std::nullopt, "not captured, random:<seed> or bytes"},
    {"Captured", std::nullopt, "not captured, random:<seed> or bytes"},
    {"bytes ", std::nullopt, "not captured, random:<seed> or bytes"},
};

// gtest prints a case with this when it fails, showing the input text and not the struct's raw
// bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ParseChunkingTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseChunkingTest, TakesTheThreeModesOnly) {
  const ParseCase& c = GetParam();
  std::string fault;
  const std::optional<Chunking> chunking = parse_chunking(c.text, &fault);
  // On a mismatch the fault is printed, so a wrongly refused text shows why it was refused.
  ASSERT_EQ(chunking.has_value(), c.chunking.has_value()) << fault;
  if (chunking) {
    EXPECT_EQ(chunking->mode, c.chunking->mode);
    EXPECT_EQ(chunking->seed, c.chunking->seed);
    // An accepted text must leave the fault string untouched.
    EXPECT_EQ(fault, "");
  } else {
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    EXPECT_NE(fault.find('"' + std::string(c.text) + '"'), std::string::npos) << fault;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseChunkingTest, ::testing::ValuesIn(kParseCases));

std::vector<std::uint8_t> numbered_bytes(size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // The uint8_t values wrap after 255, so 300 bytes hold 0 to 255 and then 0 to 43; the tests
  // compare addresses, so repeated values do no harm.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

std::vector<size_t> sizes_of(const std::vector<std::span<const std::uint8_t>>& pieces) {
  std::vector<size_t> sizes;
  for (const auto& piece : pieces) sizes.push_back(piece.size());
  return sizes;
}

// The pieces lie end to end over the bytes they were cut from.
void expect_cover(const std::vector<std::span<const std::uint8_t>>& pieces, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* at = bytes.data();
  for (const auto& piece : pieces) {
    ASSERT_FALSE(piece.empty());
    ASSERT_EQ(piece.data(), at);
    at += piece.size();
  }
  EXPECT_EQ(at, bytes.data() + bytes.size());
}

TEST(ChunkerTest, CapturedGivesEachDeliveryWhole) {
  Chunker chunker({ChunkingMode::kCaptured, 0});
  const std::vector<std::uint8_t> bytes = numbered_bytes(3000);
  const auto pieces = chunker.cut(bytes);
  ASSERT_EQ(pieces.size(), 1u);
  expect_cover(pieces, bytes);
}

TEST(ChunkerTest, BytesGivesEveryByteOnceInOrder) {
  Chunker chunker({ChunkingMode::kBytes, 0});
  const std::vector<std::uint8_t> bytes = numbered_bytes(300);
  const auto pieces = chunker.cut(bytes);
  EXPECT_EQ(pieces.size(), bytes.size());
  expect_cover(pieces, bytes);
}

TEST(ChunkerTest, NoBytesNoPieces) {
  for (const ChunkingMode mode : {ChunkingMode::kCaptured, ChunkingMode::kRandom, ChunkingMode::kBytes}) {
    Chunker chunker({mode, 1});
    EXPECT_TRUE(chunker.cut({}).empty());
  }
}

TEST(ChunkerTest, RandomPiecesCoverTheBytesInAllowedSizes) {
  Chunker chunker({ChunkingMode::kRandom, 5});
  const std::vector<std::uint8_t> bytes = numbered_bytes(20000);
  // One Chunker cuts all four inputs, so each cut begins where the previous one left the
  // generator; a single byte gives one piece of size 1.
  for (const size_t size : {size_t{1}, size_t{7}, size_t{1460}, size_t{20000}}) {
    const std::span<const std::uint8_t> delivery(bytes.data(), size);
    const auto pieces = chunker.cut(delivery);
    expect_cover(pieces, delivery);
    for (const size_t piece : sizes_of(pieces)) EXPECT_LE(piece, Chunker::kLargestRandomPiece);
  }
}

TEST(ChunkerTest, RandomCutsFollowTheSeedAlone) {
  const std::vector<std::uint8_t> bytes = numbered_bytes(5000);
  Chunker first({ChunkingMode::kRandom, 77});
  Chunker again({ChunkingMode::kRandom, 77});
  Chunker other({ChunkingMode::kRandom, 78});
  const auto cuts = sizes_of(first.cut(bytes));
  EXPECT_EQ(sizes_of(again.cut(bytes)), cuts);
  // Assumes seeds 77 and 78 give different sizes over 5000 bytes.
  EXPECT_NE(sizes_of(other.cut(bytes)), cuts);
}

// The sizes std::mt19937 gives for one seed are fixed by the standard, and so, through the mapping
// written here, are the cuts: a replay cuts the same on every build.
TEST(ChunkerTest, RandomCutsAreTheSameOnEveryBuild) {
  Chunker chunker({ChunkingMode::kRandom, 1});
  const std::vector<std::uint8_t> bytes = numbered_bytes(400);
  // The sizes add to 400: 38, 108, 13, 73, 128 and 10 reach 370, and the last piece is at most the
  // 30 bytes left.
  EXPECT_EQ(sizes_of(chunker.cut(bytes)), (std::vector<size_t>{38, 108, 13, 73, 128, 10, 30}));
}

}  // namespace
}  // namespace nphost::replay
