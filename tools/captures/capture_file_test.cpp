// Capture files: each format and link type read back as written, the files refused with one line,
// a file cut short, timestamps going back, and the writer.

#include "captures/capture_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>

#include "testing/captures/builders.h"
#include "testing/captures/tshark.h"
#include "testing/support/scratch.h"

namespace captures {
namespace {

using capture_builders::Format;
using capture_builders::Side;
using ::testing::HasSubstr;

// Tests read_capture and CaptureWriter against files built byte by byte by the capture builders.
// Parameterised suites cover every accepted link type in pcap and pcapng, files refused with a
// one-line message that starts with the path, and files cut at their end that keep their whole
// frames. Single tests cover frames shortened by a snap length, clamped timestamps, the writer's
// round trip, and the tshark checker some tests depend on. sample_conversation supplies one IPv4
// TCP exchange that most of the tests share.
std::vector<CapturedFrame> sample_conversation() {
  return capture_builders::TcpConversation(capture_builders::v4_ends())
      .handshake()
      .data(Side::kClient, "GET / HTTP/1.1\r\n\r\n")
      .data(Side::kServer, "HTTP/1.1 200 OK\r\n\r\n")
      .fin(Side::kClient)
      .frames();
}

// Only time and bytes are compared, not the cut flag; ASSERT_EQ stops at a count mismatch before
// the loop can index past the shorter vector.
void expect_same_frames(const std::vector<CapturedFrame>& read, const std::vector<CapturedFrame>& written) {
  ASSERT_EQ(read.size(), written.size());
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].time_ns, written[i].time_ns) << "frame " << i;
    EXPECT_EQ(read[i].bytes, written[i].bytes) << "frame " << i;
  }
}

// One link case: the number written into the file's header can differ from the layout it is read
// as, as with the IPv4-only number, which reads as kRawIp.
struct LinkCase {
  const char* name;
  UINT32 file_link;  // as the file names it
  LinkType link;     // as the frames are laid out and read
  Format format;
};

class CaptureLinkTest : public ::testing::TestWithParam<LinkCase> {};

// The frames are laid out for the link, encoded in the case's format, and read back; a clean file
// must report no truncation and no times going back.
TEST_P(CaptureLinkTest, ReadsTheFramesAsWritten) {
  const LinkCase& c = GetParam();
  testing_support::ScratchDir scratch;
  const std::vector<CapturedFrame> frames = capture_builders::on_link(c.link, sample_conversation());
  capture_builders::write_file(scratch / "capture", capture_builders::encode_capture(c.format, c.file_link, frames));

  const Capture capture = read_capture(scratch / "capture");
  EXPECT_EQ(capture.link, c.link);
  EXPECT_FALSE(capture.truncated);
  EXPECT_EQ(capture.times_went_back, 0u);
  expect_same_frames(capture.frames, frames);
}

// Each case's name becomes the test's name, through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Links, CaptureLinkTest,
    ::testing::Values(
        LinkCase{"ethernet_pcap", capture_builders::kLinkEthernet, LinkType::kEthernet, Format::kPcap},
        LinkCase{"ethernet_pcapng", capture_builders::kLinkEthernet, LinkType::kEthernet, Format::kPcapng},
        LinkCase{"cooked_pcap", capture_builders::kLinkCooked, LinkType::kLinuxCooked, Format::kPcap},
        LinkCase{"cooked_pcapng", capture_builders::kLinkCooked, LinkType::kLinuxCooked, Format::kPcapng},
        LinkCase{"cooked2_pcap", capture_builders::kLinkCooked2, LinkType::kLinuxCooked2, Format::kPcap},
        LinkCase{"cooked2_pcapng", capture_builders::kLinkCooked2, LinkType::kLinuxCooked2, Format::kPcapng},
        LinkCase{"raw_pcap", capture_builders::kLinkRaw, LinkType::kRawIp, Format::kPcap},
        LinkCase{"raw_pcapng", capture_builders::kLinkRaw, LinkType::kRawIp, Format::kPcapng},
        LinkCase{"ipv4_only_pcap", capture_builders::kLinkIpv4, LinkType::kRawIp, Format::kPcap}),
    [](const ::testing::TestParamInfo<LinkCase>& param_info) { return std::string(param_info.param.name); });

// The IPv6-only number is checked with a UDP datagram between IPv6 ends, written as pcapng, and
// must also read as kRawIp.
TEST(CaptureFileTest, IPv6OnlyLinkReadsAsRawIp) {
  testing_support::ScratchDir scratch;
  const std::vector<CapturedFrame> frames = capture_builders::on_link(
      LinkType::kRawIp, capture_builders::UdpExchange(capture_builders::v6_ends()).datagram(Side::kClient, "q").frames());
  capture_builders::write_file(scratch / "capture",
                               capture_builders::encode_capture(Format::kPcapng, capture_builders::kLinkIpv6, frames));
  const Capture capture = read_capture(scratch / "capture");
  EXPECT_EQ(capture.link, LinkType::kRawIp);
  expect_same_frames(capture.frames, frames);
}

// Each refusal is one line naming the file and the fault.
struct BadFileCase {
  const char* name;
  // An empty vector means no file is written, so read_capture meets a missing path.
  std::vector<UINT8> bytes;  // none: the file is missing
  const char* fault;
};

class BadCaptureFileTest : public ::testing::TestWithParam<BadFileCase> {};

// read_capture must throw CaptureError; reaching FAIL means the bad file was read.
TEST_P(BadCaptureFileTest, IsRefusedInOneLineNamingTheFile) {
  testing_support::ScratchDir scratch;
  const std::filesystem::path file = scratch / "capture";
  if (!GetParam().bytes.empty()) capture_builders::write_file(file, GetParam().bytes);
  try {
    read_capture(file);
    FAIL() << "read";
  } catch (const CaptureError& error) {
    const std::string what = error.what();
    // rfind from position 0 finding the text at 0 means the message begins with the path and ": ".
    EXPECT_EQ(what.rfind(file.string() + ": ", 0), 0u) << what;
    EXPECT_THAT(what, HasSubstr(GetParam().fault));
    // line turns libpcap's newlines into spaces, so none may remain.
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

// Gives a string's characters as bytes, to make a file that is not a capture.
std::vector<UINT8> text(const std::string& s) { return {s.begin(), s.end()}; }

// Lowest byte first: 0xFFFFFFF0 is appended as F0 FF FF FF.
void append_le32(std::vector<UINT8>& bytes, UINT32 value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<UINT8>(value >> shift));
}

// An Ethernet capture of the sample conversation, with `tail` after its frames.
std::vector<UINT8> sample_capture_and(Format format, const std::vector<UINT8>& tail) {
  std::vector<UINT8> bytes = capture_builders::encode_capture(format, capture_builders::kLinkEthernet, sample_conversation());
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// A second interface description, of raw IP, after the Ethernet one's frames.
std::vector<UINT8> pcapng_with_a_second_link_type() {
  // A pcapng file of raw IP with no frames, which holds only a section header block and an
  // interface description block.
  const std::vector<UINT8> raw = capture_builders::encode_capture(Format::kPcapng, capture_builders::kLinkRaw, {});
  // Bytes 4 and 5 are the low half of the block's total length, lowest byte first, which is enough
  // for a small section header block.
  const size_t section = raw[4] | raw[5] << 8;  // the section header block's length
  // Skipping the section header keeps the raw IP interface description, which follows the Ethernet
  // file's frames and is refused by libpcap.
  return sample_capture_and(Format::kPcapng, {raw.begin() + static_cast<std::ptrdiff_t>(section), raw.end()});
}

// A record whose header claims 4,294,967,280 bytes, followed by a few.
std::vector<UINT8> huge_record(Format format) {
  std::vector<UINT8> tail;
  if (format == Format::kPcap) {
    // A pcap record header is four words: seconds, the sub-second part, captured length and wire
    // length.
    append_le32(tail, 1);  // seconds
    append_le32(tail, 0);  // nanoseconds
    append_le32(tail, 0xFFFFFFF0);
    append_le32(tail, 0xFFFFFFF0);
  } else {
    append_le32(tail, 6);  // an enhanced packet block
    // The block's total length, 0xFFFFFFF0, which is the 4294967280 the message must name.
    append_le32(tail, 0xFFFFFFF0);
  }
  // Sixty-four zero bytes follow the header, so libpcap refuses the length before end of file and
  // read_capture throws rather than reporting a cut file.
  tail.resize(tail.size() + 64);
  return sample_capture_and(format, tail);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadCaptureFileTest,
    ::testing::Values(
        BadFileCase{"missing", {}, "No such file"},
        BadFileCase{"not_a_capture", text("GET / HTTP/1.1\r\nHost: example\r\n\r\n"), "unknown file format"},
        BadFileCase{"wireless_pcap",
                    capture_builders::encode_capture(Format::kPcap, capture_builders::kLinkIeee80211, {}),
                    "link type IEEE802_11 (105) is none of Ethernet, Linux cooked and raw IP"},
        BadFileCase{"wireless_pcapng",
                    capture_builders::encode_capture(Format::kPcapng, capture_builders::kLinkIeee80211, {}),
                    "link type IEEE802_11 (105)"},
        // Faults inside a file that goes on after them: no end of the file cut it short.
        BadFileCase{"pcapng_second_link_type", pcapng_with_a_second_link_type(), "different from the type of the first"},
        BadFileCase{"pcapng_huge_block", huge_record(Format::kPcapng), "4294967280"},
        BadFileCase{"pcap_huge_record", huge_record(Format::kPcap), "4294967280"}),
    [](const ::testing::TestParamInfo<BadFileCase>& param_info) { return std::string(param_info.param.name); });

// A file cut inside its last frame keeps the whole frames before it and says what libpcap found.
struct TruncatedCase {
  const char* name;
  Format format;
  // Bytes removed from the end of the encoded file.
  size_t cut;                 // bytes taken off the end
  bool and_last_frame_bytes;  // and as many more as the last frame has
};

class TruncatedCaptureTest : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedCaptureTest, EndsAfterItsWholeFrames) {
  testing_support::ScratchDir scratch;
  const std::vector<CapturedFrame> frames = sample_conversation();
  std::vector<UINT8> bytes = capture_builders::encode_capture(GetParam().format, capture_builders::kLinkEthernet, frames);
  // In pcap_in_the_record_header, removing the last frame's bytes and 6 more leaves 10 of its
  // 16-byte header; in pcap_in_the_data, 10 of the last frame's bytes go.
  bytes.resize(bytes.size() - GetParam().cut - (GetParam().and_last_frame_bytes ? frames.back().bytes.size() : 0));
  capture_builders::write_file(scratch / "capture", bytes);

  const Capture capture = read_capture(scratch / "capture");
  EXPECT_TRUE(capture.truncated);
  EXPECT_EQ(capture.fault.rfind((scratch / "capture").string() + ": ", 0), 0u) << capture.fault;
  EXPECT_THAT(capture.fault, HasSubstr("truncated"));
  // Every case cuts only inside the last record, so all frames but that one must come back whole.
  expect_same_frames(capture.frames, std::vector<CapturedFrame>(frames.begin(), frames.end() - 1));
}

INSTANTIATE_TEST_SUITE_P(Cuts, TruncatedCaptureTest,
                         ::testing::Values(TruncatedCase{"pcap_in_the_data", Format::kPcap, 10, false},
                                           // 10 bytes of its 16-byte record header left
                                           TruncatedCase{"pcap_in_the_record_header", Format::kPcap, 6, true},
                                           TruncatedCase{"pcapng_in_the_block", Format::kPcapng, 10, false}),
                         [](const ::testing::TestParamInfo<TruncatedCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A record whose bytes are fewer than the frame had on the wire (a snap length cut it) is read as
// captured and marked cut; so are only those.
TEST(CaptureFileTest, AFrameTheSnapLengthCutIsMarked) {
  testing_support::ScratchDir scratch;
  const std::vector<CapturedFrame> frames = sample_conversation();
  // A snap length of 60 bytes, below the sample's longer frames.
  constexpr UINT32 kSnapLength = 60;
  capture_builders::write_file(scratch / "capture",
                               capture_builders::encode_cut_capture(capture_builders::kLinkEthernet, frames, kSnapLength));

  const Capture capture = read_capture(scratch / "capture");
  ASSERT_EQ(capture.frames.size(), frames.size());
  size_t cut = 0;
  // Each frame longer than 60 bytes must come back as 60 bytes and marked cut; the others must
  // come back whole and unmarked.
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool longer = frames[i].bytes.size() > kSnapLength;
    cut += longer ? 1 : 0;
    EXPECT_EQ(capture.frames[i].cut, longer) << "frame " << i;
    EXPECT_EQ(capture.frames[i].bytes.size(), std::min<size_t>(frames[i].bytes.size(), kSnapLength)) << "frame " << i;
  }
  // These two checks require the sample to hold both kinds, so both branches of the cut flag are
  // exercised.
  EXPECT_GT(cut, 0u);
  EXPECT_LT(cut, frames.size());
}

TEST(CaptureFileTest, ATimeGoingBackCountsAsTheLatest) {
  testing_support::ScratchDir scratch;
  std::vector<CapturedFrame> frames = sample_conversation();
  const UINT64 t = frames[0].time_ns;
  // The largest time reaches t + 5000 at frame 1; frames 2 and 3 fall below it and are each raised
  // to t + 5000, so two are counted.
  frames[1].time_ns = t + 5000;
  frames[2].time_ns = t + 3000;  // back
  frames[3].time_ns = t + 4000;  // still before the latest
  frames[4].time_ns = t + 6000;
  capture_builders::write_capture(scratch / "capture", Format::kPcap, LinkType::kEthernet, frames);

  const Capture capture = read_capture(scratch / "capture");
  EXPECT_EQ(capture.times_went_back, 2u);
  std::vector<UINT64> times;
  for (const CapturedFrame& frame : capture.frames) times.push_back(frame.time_ns);
  // Frame 5 keeps its own time from the sample.
  EXPECT_THAT(times, ::testing::ElementsAre(t, t + 5000, t + 5000, t + 5000, t + 6000, frames[5].time_ns));
}

TEST(CaptureWriterTest, WritesEthernetFramesWithNanosecondTimes) {
  testing_support::ScratchDir scratch;
  std::vector<CapturedFrame> frames = sample_conversation();
  // 123 nanoseconds that microsecond precision would lose, so the round trip proves the writer
  // keeps nanoseconds.
  frames[1].time_ns += 123;  // not a whole microsecond
  {
    CaptureWriter writer(scratch / "out.pcap");
    for (const CapturedFrame& frame : frames) writer.write(frame.time_ns, frame.bytes);
    writer.close();
    // close nulls the dumper, so a write afterwards throws; the scope then ends with the
    // destructor finding nothing more to close.
    EXPECT_THROW(writer.write(0, frames[0].bytes), CaptureError);
  }
  const Capture capture = read_capture(scratch / "out.pcap");
  EXPECT_EQ(capture.link, LinkType::kEthernet);
  expect_same_frames(capture.frames, frames);

  // No value means tshark could not be run at all, and the test is skipped with kNoTshark's
  // message.
  const std::optional<std::vector<std::string>> problems = capture_builders::tshark_problems(scratch / "out.pcap");
  if (!problems) {
    GTEST_SKIP() << capture_builders::kNoTshark;
  }
  EXPECT_THAT(*problems, ::testing::IsEmpty());
}

TEST(CaptureWriterTest, ClosesAnOpenFileWhenItGoes) {
  testing_support::ScratchDir scratch;
  const std::vector<CapturedFrame> frames = sample_conversation();
  {
    CaptureWriter writer(scratch / "out.pcap");
    // The writer is not closed here, so the frame reaches the file only through the destructor's
    // pcap_dump_close.
    writer.write(frames[0].time_ns, frames[0].bytes);
  }
  expect_same_frames(read_capture(scratch / "out.pcap").frames, {frames[0]});
}

TEST(CaptureWriterTest, AFileThatCannotBeMadeIsRefusedNamingIt) {
  testing_support::ScratchDir scratch;
  // The missing directory makes pcap_dump_open fail in the constructor.
  const std::filesystem::path file = scratch / "missing" / "out.pcap";
  try {
    CaptureWriter writer(file);
    FAIL() << "opened";
  } catch (const CaptureError& error) {
    // The message must begin with the path the writer was given.
    EXPECT_EQ(std::string(error.what()).rfind(file.string() + ": ", 0), 0u) << error.what();
  }
}

// The checker the other tests lean on finds what it must: a bad TCP checksum and a malformed frame.
TEST(TsharkCheckTest, FindsBadChecksumsAndMalformedFrames) {
  testing_support::ScratchDir scratch;
  std::vector<CapturedFrame> frames = sample_conversation();
  // Flipping the last payload bit of frame 3 makes its TCP checksum wrong while the frame stays
  // well formed.
  frames[3].bytes.back() ^= 0x01;  // in the request's payload
  for (const capture_builders::MalformedFrame& malformed : capture_builders::malformed_frames()) {
    // Only the malformed frame of that name is appended, one nanosecond after the last frame.
    if (malformed.name == "TCP options beyond the packet") frames.push_back({frames.back().time_ns + 1, malformed.bytes});
  }
  capture_builders::write_capture(scratch / "bad.pcap", Format::kPcap, LinkType::kEthernet, frames);

  const std::optional<std::vector<std::string>> problems = capture_builders::tshark_problems(scratch / "bad.pcap");
  if (!problems) {
    GTEST_SKIP() << capture_builders::kNoTshark;
  }
  EXPECT_THAT(*problems, ::testing::Contains(HasSubstr("Bad checksum")));
  EXPECT_THAT(*problems, ::testing::Contains(HasSubstr("Malformed")));
  // A file that is not there must yield a result holding a single "tshark failed" entry, not an
  // empty result.
  EXPECT_THAT(capture_builders::tshark_problems(scratch / "missing.pcap").value_or(std::vector<std::string>{}),
              ::testing::ElementsAre(HasSubstr("tshark failed")));
}

}  // namespace
}  // namespace captures
