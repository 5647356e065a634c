/*
 * Tests TcpReassembler by feeding it segments one at a time and comparing each Delivery, written
 * as text, with the expected text, then comparing the final ReassemblyCounts. A table of named
 * cases covers reordering, repeats, overlaps, sequence wraparound, FIN and RST handling, streams
 * picked up mid-way without a SYN, and a small receive window. Each case builds a fresh
 * reassembler with its own window. A seeded property test then cuts random streams into shuffled,
 * repeated and overlapping pieces and checks that each stream comes out once, in order, with
 * exactly one FIN.
 */
#include "replay/tcp_reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "replay/tcp_flags.h"

namespace nphost::replay {

// gtest prints a ReassemblyCounts through this overload, so a failed comparison of counts shows
// every field by name.
void PrintTo(const ReassemblyCounts& c, std::ostream* out) {
  *out << "{repeated_segments " << c.repeated_segments << ", repeated_bytes " << c.repeated_bytes
       << ", beyond_window_bytes " << c.beyond_window_bytes << ", beyond_fin_bytes " << c.beyond_fin_bytes
       << ", dropped_at_reset_bytes " << c.dropped_at_reset_bytes << ", after_reset_segments " << c.after_reset_segments
       << "}";
}

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  // The span points into the string's own buffer, so the string must outlive every use of the
  // span. Both callers pass strings that live through the add call.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What a delivery gives the receiver, written as text: its bytes, then "<FIN>" or "<RST>".
std::string text_of(const Delivery& delivery) {
  std::string text(delivery.bytes.begin(), delivery.bytes.end());
  if (delivery.fin) text += "<FIN>";
  if (delivery.reset) text += "<RST>";
  return text;
}

// One segment as it is fed to the reassembler, together with what that add call must return. The
// expected text is empty when the segment delivers nothing yet, for example while it waits behind
// a gap.
struct CapturedSegment {
  std::uint32_t seq;
  std::uint8_t flags;
  std::string payload;
  std::string delivers;  // text_of what adding it gives
};

// The counts expected once every segment has been added; {} expects all zero. Only the two window
// cases change the window.
struct ReassemblyCase {
  const char* name;
  std::vector<CapturedSegment> segments;
  ReassemblyCounts counts;
  std::uint32_t window = TcpReassembler::kDefaultWindow;
};

constexpr std::uint8_t kSynFlag = kTcpSyn;
// FIN segments carry ACK, like captured segments after the handshake; plain data carries ACK
// alone.
constexpr std::uint8_t kFinFlags = kTcpFin | kTcpAck;
constexpr std::uint8_t kRstFlag = kTcpRst;
constexpr std::uint8_t kDataFlags = kTcpAck;

// Sequence numbers work as in TCP: a SYN and a FIN each take one number. After a SYN at 1000,
// "abc" sits at 1001..1003 and the next byte is 1004. In InAnOverlapTheFirstCopyWins, the late
// segment spans 1001..1009; its XY at 1003..1004 and ZZ at 1007..1008 land on bytes already held,
// which are kept, so 4 bytes are repeated. With window 8, the window after "abc" covers
// 1004..1011, so XYZ at 1012 and the l of ijkl at 1012 make up the 4 bytes dropped.
const ReassemblyCase kReassemblyCases[] = {
    {"InOrderFromTheSyn",
     {{1000, kSynFlag, "", ""},
      {1001, kDataFlags, "abc", "abc"},
      {1004, kDataFlags, "def", "def"},
      {1007, kFinFlags, "", "<FIN>"}},
     {}},
    {"DataOnTheSynStartsAfterIt", {{1000, kSynFlag, "ab", "ab"}, {1003, kDataFlags, "c", "c"}}, {}},
    {"ReorderedBytesWaitForTheGap",
     {{1000, kSynFlag, "", ""},
      {1007, kDataFlags, "ghi", ""},
      {1004, kDataFlags, "def", ""},
      {1001, kDataFlags, "abc", "abcdefghi"}},
     {}},
    {"ARepeatIsDeliveredOnce",
     {{1000, kSynFlag, "", ""},
      {1001, kDataFlags, "abc", "abc"},
      {1001, kDataFlags, "abc", ""},
      {1004, kDataFlags, "d", "d"}},
     {.repeated_segments = 1, .repeated_bytes = 3}},
    {"ARepeatOfHeldBytesIsHeldOnce",
     {{1000, kSynFlag, "", ""},
      {1004, kDataFlags, "def", ""},
      {1004, kDataFlags, "def", ""},
      {1001, kDataFlags, "abc", "abcdef"}},
     {.repeated_segments = 1, .repeated_bytes = 3}},
    {"AnOverlapWithDeliveredBytesGivesOnlyTheNewOnes",
     {{1000, kSynFlag, "", ""}, {1001, kDataFlags, "abc", "abc"}, {1002, kDataFlags, "bcde", "de"}},
     {.repeated_bytes = 2}},
    {"InAnOverlapTheFirstCopyWins",
     {{1000, kSynFlag, "", ""},
      {1003, kDataFlags, "cd", ""},
      {1007, kDataFlags, "gh", ""},
      {1001, kDataFlags, "abXYefZZi", "abcdefghi"}},
     {.repeated_bytes = 4}},
    {"ALaterCopyOfDeliveredBytesChangesNothing",
     {{1000, kSynFlag, "", ""},
      {1001, kDataFlags, "abc", "abc"},
      {1001, kDataFlags, "XYZ", ""},
      {1004, kDataFlags, "d", "d"}},
     {.repeated_segments = 1, .repeated_bytes = 3}},
    {"SequenceNumbersWrapAround",
     {{0xFFFF'FFFD, kSynFlag, "", ""},
      {0x0000'0001, kDataFlags, "def", ""},
      {0xFFFF'FFFE, kDataFlags, "abc", "abcdef"},
      {0x0000'0004, kFinFlags, "g", "g<FIN>"}},
     {}},
    {"AGapThenARstDropsWhatWasHeld",
     {{1000, kSynFlag, "", ""},
      {1001, kDataFlags, "abc", "abc"},
      {1007, kDataFlags, "ghi", ""},
      {1010, kRstFlag, "", "<RST>"},
      {1004, kDataFlags, "def", ""}},
     {.dropped_at_reset_bytes = 3, .after_reset_segments = 1}},
    {"ARstIsReportedAtOnceEvenOutOfOrder", {{1000, kSynFlag, "", ""}, {1004, kRstFlag, "", "<RST>"}}, {}},
    {"ARstsPayloadIsNoStreamData", {{1000, kSynFlag, "", ""}, {1001, kRstFlag, "why", "<RST>"}}, {}},
    {"AFinBeforeMissingBytesWaitsForThem",
     {{1000, kSynFlag, "", ""}, {1004, kFinFlags, "def", ""}, {1001, kDataFlags, "abc", "abcdef<FIN>"}},
     {}},
    {"AFinThenARst", {{1000, kSynFlag, "", ""}, {1001, kFinFlags, "ab", "ab<FIN>"}, {1004, kRstFlag, "", "<RST>"}}, {}},
    {"ARepeatedSynOrFinIsARepeat",
     {{1000, kSynFlag, "", ""},
      {1000, kSynFlag, "", ""},
      {1001, kFinFlags, "ab", "ab<FIN>"},
      {1001, kFinFlags, "ab", ""}},
     {.repeated_segments = 2, .repeated_bytes = 2}},
    {"BytesPastTheFinAreDropped",
     {{1000, kSynFlag, "", ""}, {1001, kFinFlags, "abc", "abc<FIN>"}, {1004, kDataFlags, "def", ""}},
     {.beyond_fin_bytes = 3}},
    {"AFinLearnedLateDropsWhatWasHeldPastIt",
     {{1000, kSynFlag, "", ""}, {1006, kDataFlags, "fgh", ""}, {1001, kFinFlags, "abcdefg", "abcdefg<FIN>"}},
     {.repeated_bytes = 2, .beyond_fin_bytes = 1}},
    {"TheFirstFinWins",
     {{1000, kSynFlag, "", ""}, {1004, kFinFlags, "", ""}, {1001, kFinFlags, "abcdef", "abc<FIN>"}},
     {.beyond_fin_bytes = 3}},
    {"MidWayTheStreamStartsAtTheFirstSegment",
     {{5000, kDataFlags, "abc", "abc"}, {5003, kDataFlags, "def", "def"}, {4998, kDataFlags, "zz", ""}},
     {.repeated_segments = 1, .repeated_bytes = 2}},
    {"MidWayAnEarlierSegmentGivesOnlyItsNewBytes",
     {{5000, kDataFlags, "cd", "cd"}, {4998, kDataFlags, "abcdef", "ef"}},
     {.repeated_bytes = 4}},
    {"MidWayARstFirst", {{5000, kRstFlag, "", "<RST>"}, {5000, kDataFlags, "a", ""}}, {.after_reset_segments = 1}},
    {"BytesBeyondTheWindowAreDropped",
     {{1000, kSynFlag, "", ""},
      {1001, kDataFlags, "abc", "abc"},
      {1012, kDataFlags, "XYZ", ""},
      {1009, kDataFlags, "ijkl", ""},
      {1004, kDataFlags, "defgh", "defghijk"}},
     {.beyond_window_bytes = 4},
     8},
    {"TheWindowMovesWithTheDeliveredPoint",
     {{1000, kSynFlag, "", ""}, {1001, kDataFlags, "abcdefgh", "abcdefgh"}, {1012, kDataFlags, "lmno", ""}},
     {},
     8},
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const ReassemblyCase& c, std::ostream* out) { *out << c.name; }

class ReassemblyTest : public ::testing::TestWithParam<ReassemblyCase> {};

TEST_P(ReassemblyTest, DeliversEachByteOnceInOrder) {
  const ReassemblyCase& c = GetParam();
  TcpReassembler reassembler(c.window);
  for (size_t i = 0; i < c.segments.size(); ++i) {
    const CapturedSegment& segment = c.segments[i];
    // Every segment's delivery is checked, not just the final stream; the index shows which add
    // call went wrong.
    EXPECT_EQ(text_of(reassembler.add({segment.seq, segment.flags, bytes_of(segment.payload)})), segment.delivers)
        << "segment " << i;
  }
  // Counts are compared only once, after the last segment, so a wrong count cannot be tied to a
  // single segment here.
  EXPECT_EQ(reassembler.counts(), c.counts);
}

// Each instantiated test is named after its case, so case names must be distinct and usable as
// gtest test names.
INSTANTIATE_TEST_SUITE_P(Cases, ReassemblyTest, ::testing::ValuesIn(kReassemblyCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// With the SYN at 99, "abc" fills 100..102 and the FIN takes 103. delivered() counts only the 3
// data bytes, and the RST at 104 lies just past the FIN.
TEST(ReassemblyStateTest, SaysWhatWasDeliveredAndHowItEnded) {
  TcpReassembler reassembler;
  const std::string abc = "abc";
  reassembler.add({99, kSynFlag, {}});
  reassembler.add({100, kFinFlags, bytes_of(abc)});
  EXPECT_EQ(reassembler.delivered(), 3u);
  EXPECT_TRUE(reassembler.fin_delivered());
  EXPECT_FALSE(reassembler.reset());
  reassembler.add({104, kRstFlag, {}});
  EXPECT_TRUE(reassembler.reset());
}

// Any order of a stream's segments, with repeats and overlapping copies among them, delivers the
// stream once, in order, its FIN last.
TEST(ReassemblyPropertyTest, AnyOrderDeliversTheStreamOnce) {
  // A fixed seed makes every round repeat exactly, so a failing round number can be rerun.
  std::mt19937 random(20240611);
  // Yields a value in 0..bound-1, so bound must not be zero. Every call below passes at least 1.
  const auto below = [&random](size_t bound) { return static_cast<size_t>(random() % bound); };
  for (int round = 0; round < 300; ++round) {
    // The stream is 1 to 4000 random bytes, zeros included.
    std::string stream(1 + below(4000), '\0');
    for (char& byte : stream) byte = static_cast<char>(random());
    // Odd rounds start within 3000 of 0xFFFFFFFF, so longer streams cross the 32-bit wraparound.
    // Even rounds start anywhere.
    const std::uint32_t isn = round % 2 == 0 ? static_cast<std::uint32_t>(random()) : 0xFFFF'FFFF - below(3000);

    struct Piece {
      size_t at;
      size_t size;
      bool fin;
    };
    std::vector<Piece> pieces;
    // The first pieces tile the stream exactly, with no gaps or overlaps, and only the last one
    // carries the FIN.
    for (size_t at = 0; at < stream.size();) {
      const size_t size = std::min(1 + below(300), stream.size() - at);
      pieces.push_back({at, size, at + size == stream.size()});
      at += size;
    }
    // The number of extra rounds is fixed from the original piece count. Each round adds an exact
    // repeat of any piece so far, which may be the FIN piece or an earlier extra, and a FIN-less
    // span inside the stream; stream.size() - at is at least 1 because at < stream.size().
    for (size_t copies = below(pieces.size() + 1); copies > 0; --copies) {
      pieces.push_back(pieces[below(pieces.size())]);
      const size_t at = below(stream.size());
      pieces.push_back({at, 1 + below(stream.size() - at), false});
    }
    // After the shuffle the FIN piece can arrive before the bytes ahead of it, which exercises a
    // held FIN.
    std::shuffle(pieces.begin(), pieces.end(), random);

    TcpReassembler reassembler;
    std::string delivered;
    int fins = 0;
    const Delivery syn = reassembler.add({isn, kSynFlag, {}});
    EXPECT_TRUE(syn.bytes.empty());
    for (const Piece& piece : pieces) {
      const std::string payload = stream.substr(piece.at, piece.size);
      const Delivery delivery = reassembler.add(
          {isn + 1 + static_cast<std::uint32_t>(piece.at), piece.fin ? kFinFlags : kDataFlags, bytes_of(payload)});
      // Once a FIN has been delivered, no later delivery may carry bytes.
      EXPECT_TRUE(fins == 0 || delivery.bytes.empty()) << "bytes after the FIN";
      delivered.append(delivery.bytes.begin(), delivery.bytes.end());
      fins += delivery.fin ? 1 : 0;
    }
    // ASSERT ends the test at the first bad round instead of reporting 300 failures.
    ASSERT_EQ(delivered, stream) << "round " << round;
    EXPECT_EQ(fins, 1) << "round " << round;
    // Every piece lies inside the stream and none resets, so nothing may be counted as past the
    // window, past the FIN or dropped at a reset. Repeats are allowed.
    EXPECT_EQ(reassembler.counts().beyond_window_bytes + reassembler.counts().beyond_fin_bytes +
                  reassembler.counts().dropped_at_reset_bytes,
              0u);
  }
}

}  // namespace
}  // namespace nphost::replay
