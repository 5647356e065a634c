// Two hosts through each other's packet transforms, one nphost replay a host: host A
// (examples/hosts/two-hosts-a.txt) replays the plain capture (examples/captures/two-hosts.pcap) and
// its wire output, with B's captured answers, is replayed into host B (two-hosts-b.txt), whose
// stack gets A's frames back as they were; then B's wire output goes to A the same way. Each flow
// of the capture has a transform kind of its own (signing, encryption, marking), both hosts under
// examples/policy/transforms.json.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "captures/capture_file.h"
#include "captures/frame.h"
#include "testing/captures/tshark.h"
#include "testing/captures/tshark_fields.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/support/scratch.h"

namespace replay_transforms_test {

using nphost_child::lines_starting;
using nphost_child::Outcome;
using Frames = std::vector<captures::CapturedFrame>;

const std::string kExamples = NPHOST_EXAMPLES_DIR;
const captures::Address kHostA = captures::Address::v4(10, 77, 0, 1);
const captures::Address kHostB = captures::Address::v4(10, 77, 0, 2);
constexpr UINT8 kAh = 51;
constexpr UINT8 kEsp = 50;
constexpr UINT8 kMarkOption = 130;
constexpr UINT64 kSecond = 1'000'000'000;

enum class Kind { kSigned, kEncrypted, kMarked };

// The transform of flow k (1 to 16) as the example descriptions name it; the ping is signed.
Kind kind_of_flow(unsigned k) { return k <= 9 ? Kind::kSigned : k <= 14 ? Kind::kEncrypted : Kind::kMarked; }

// A flow's SPI from A to B: UDP flow k 0x1000 + k, TCP flow k 0x1100 + k, the ping 0x1200; from B to A
// 0x1000 more.
uint32_t spi_a_to_b(const captures::ParsedFrame& frame) {
  if (frame.udp) return 0x1000 + (frame.udp->source_port == 7 ? frame.udp->destination_port : frame.udp->source_port) - 40000;
  if (frame.tcp) return 0x1100 + (frame.tcp->source_port == 7 ? frame.tcp->destination_port : frame.tcp->source_port) - 41000;
  return 0x1200;
}

Kind kind_of_spi(uint32_t spi) { return (spi & 0xF00) == 0x200 ? Kind::kSigned : kind_of_flow(spi & 0xFF); }

captures::ParsedFrame parsed(const captures::CapturedFrame& frame) {
  std::string fault;
  std::optional<captures::ParsedFrame> parsed = captures::parse_frame(captures::LinkType::kEthernet, frame.bytes, &fault);
  if (!parsed || !parsed->ip) throw std::runtime_error("not an IP frame: " + fault);
  return *parsed;
}

// The IPv4 frames whose source is `source`.
Frames sent_by(const Frames& frames, const captures::Address& source) {
  Frames sent;
  for (const captures::CapturedFrame& frame : frames) {
    const std::optional<captures::ParsedFrame> p = captures::parse_frame(captures::LinkType::kEthernet, frame.bytes);
    if (p && p->ip && p->ip->source == source) sent.push_back(frame);
  }
  return sent;
}

Frames read_frames(const std::filesystem::path& file) { return captures::read_capture(file).frames; }

void write_frames(const std::filesystem::path& file, Frames frames) {
  std::stable_sort(frames.begin(), frames.end(),
                   [](const captures::CapturedFrame& a, const captures::CapturedFrame& b) { return a.time_ns < b.time_ns; });
  captures::CaptureWriter writer(file);
  for (const captures::CapturedFrame& frame : frames) writer.write(frame.time_ns, frame.bytes);
  writer.close();
}

std::vector<std::vector<UINT8>> bytes_of(const Frames& frames) {
  std::vector<std::vector<UINT8>> bytes;
  for (const captures::CapturedFrame& frame : frames) bytes.push_back(frame.bytes);
  return bytes;
}

// The SPI of an AH or ESP frame; nullopt for any other.
std::optional<uint32_t> spi_of(const captures::ParsedFrame& frame) {
  if (frame.ip->protocol != kAh && frame.ip->protocol != kEsp) return std::nullopt;
  const size_t ihl = (frame.network[0] & 0x0Fu) * 4;
  const size_t at = ihl + (frame.ip->protocol == kAh ? 4 : 0);
  if (frame.network.size() < at + 4) return std::nullopt;
  return uint32_t{frame.network[at]} << 24 | uint32_t{frame.network[at + 1]} << 16 | uint32_t{frame.network[at + 2]} << 8 |
         frame.network[at + 3];
}

bool marked(const captures::ParsedFrame& frame) {
  const size_t ihl = (frame.network[0] & 0x0Fu) * 4;
  return ihl > 20 && frame.network[20] == kMarkOption;
}

// nphost replay of the capture on host "a" or "b"; the outputs in <scratch>/<out>. With
// `filter_lines` each frame's packet filter line is printed as well.
Outcome replay(const testing_support::ScratchDir& scratch, const std::string& host, const std::filesystem::path& capture,
               const std::string& out, bool filter_lines = false) {
  std::vector<std::string> arguments{"replay", "--host", kExamples + "/hosts/two-hosts-" + host + ".txt", "--registry",
                                     kExamples + "/registry/base.reg", "--policy", kExamples + "/policy/transforms.json",
                                     "--out", (scratch / out).string()};
  if (filter_lines) arguments.push_back("--filter-lines");
  arguments.push_back(capture.string());
  return nphost_child::run_nphost(scratch, arguments);
}

std::vector<std::string> audit_lines(const Outcome& outcome) { return lines_starting(outcome.out, "  audit: "); }

size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Every frame a host sent leaves transformed as its flow's kind says: AH or ESP with the flow's SPI
// (B's 0x1000 above A's), or marked; as many as it sent of each flow.
void expect_transformed(const Frames& wire, const Frames& plain, uint32_t spi_offset) {
  std::map<uint32_t, size_t> sent;
  for (const captures::CapturedFrame& frame : plain) ++sent[spi_a_to_b(parsed(frame)) + spi_offset];
  std::map<uint32_t, size_t> left;
  for (const captures::CapturedFrame& captured : wire) {
    const captures::ParsedFrame frame = parsed(captured);
    const std::optional<uint32_t> spi = spi_of(frame);
    if (!spi) {
      EXPECT_TRUE(marked(frame)) << "a plain frame left the host: protocol " << int{frame.ip->protocol};
      if (frame.tcp || frame.udp) EXPECT_EQ(kind_of_spi(spi_a_to_b(frame)), Kind::kMarked);
      ++left[spi_a_to_b(frame) + spi_offset];
      continue;
    }
    const Kind kind = kind_of_spi(*spi - spi_offset);
    EXPECT_EQ(frame.ip->protocol, kind == Kind::kSigned ? kAh : kEsp) << "SPI 0x" << std::hex << *spi;
    ++left[*spi];
  }
  EXPECT_EQ(left, sent);
}

// A's replay of the plain capture, once for the suite (in its first test, whose scratch folder
// it takes): its wire output.
class TwoHostTransforms : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete a_wire_;
    delete scratch_;
    delete captured_;
    a_wire_ = nullptr;
    scratch_ = nullptr;
    captured_ = nullptr;
  }

  void SetUp() override {
    if (scratch_ == nullptr) {
      captured_ = new Frames(read_frames(kExamples + "/captures/two-hosts.pcap"));
      scratch_ = new testing_support::ScratchDir();
      const Outcome a = replay(*scratch_, "a", kExamples + "/captures/two-hosts.pcap", "a");
      a_exit_ = a.exit_code;
      a_out_ = a.out;
      a_wire_ = new Frames(read_frames(*scratch_ / "a" / "two-hosts.wire.pcap"));
    }
    ASSERT_EQ(a_exit_, 0) << a_out_;
  }

  static Frames from_a() { return sent_by(*captured_, kHostA); }
  static Frames from_b() { return sent_by(*captured_, kHostB); }

  static inline Frames* captured_ = nullptr;
  static inline testing_support::ScratchDir* scratch_ = nullptr;
  static inline Frames* a_wire_ = nullptr;
  static inline int a_exit_ = -1;
  static inline std::string a_out_;
};

// The summary's count of the drivers' error lines that are none of those expected for the replay.
std::string unexpected_errors(const Outcome& outcome) {
  const std::vector<std::string> row = lines_starting(outcome.out, "  driver log ");
  if (row.size() != 1) return "no driver log row";
  const size_t at = row.front().rfind(", ");
  return at == std::string::npos ? row.front() : row.front().substr(at + 2);
}

TEST_F(TwoHostTransforms, EachHostGetsTheOthersFramesBackThroughEveryKind) {
  // A's plain captured answers are refused, as its inbound associations require protection: the
  // audit has a line a flow, and the drivers' error line of each refusal is expected, the peer's
  // packets coming plain.
  EXPECT_EQ(count_containing(lines_starting(a_out_, "  audit: "), "'Unsigned Message'"), 33u);
  EXPECT_EQ(unexpected_errors(Outcome{a_exit_, a_out_, ""}), "0 unexpected error(s)");
  expect_transformed(*a_wire_, from_a(), 0);

  // B takes A's wire output as it stands and answers with its captured frames.
  testing_support::ScratchDir scratch;
  Frames b_input = *a_wire_;
  const Frames b_answers = from_b();
  b_input.insert(b_input.end(), b_answers.begin(), b_answers.end());
  write_frames(scratch / "b-input.pcap", b_input);
  const Outcome b = replay(scratch, "b", scratch / "b-input.pcap", "b");
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_TRUE(audit_lines(b).empty()) << ::testing::PrintToString(audit_lines(b));
  EXPECT_EQ(unexpected_errors(b), "0 unexpected error(s)");
  EXPECT_EQ(bytes_of(sent_by(read_frames(scratch / "b" / "b-input.stack.pcap"), kHostA)), bytes_of(from_a()));
  const Frames b_wire = read_frames(scratch / "b" / "b-input.wire.pcap");
  expect_transformed(b_wire, from_b(), 0x1000);

  // A takes B's wire output.
  const Outcome a = replay(scratch, "a", scratch / "b" / "b-input.wire.pcap", "a");
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  EXPECT_TRUE(audit_lines(a).empty()) << ::testing::PrintToString(audit_lines(a));
  EXPECT_EQ(bytes_of(sent_by(read_frames(scratch / "a" / "b-input.wire.stack.pcap"), kHostB)), bytes_of(from_b()));
}

TEST_F(TwoHostTransforms, ASecondPassOfTheSameFramesIsRefusedAsDuplicates) {
  testing_support::ScratchDir scratch;
  Frames twice = *a_wire_;
  for (captures::CapturedFrame frame : *a_wire_) {
    frame.time_ns += 10 * kSecond;
    twice.push_back(std::move(frame));
  }
  write_frames(scratch / "twice.pcap", twice);
  const Outcome b = replay(scratch, "b", scratch / "twice.pcap", "b");
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  // Marking checks no sequence: only its frames pass again. The audit has a line a refused flow.
  Frames expected = from_a();
  std::set<uint32_t> refused;
  for (const captures::CapturedFrame& frame : from_a()) {
    const uint32_t spi = spi_a_to_b(parsed(frame));
    if (kind_of_spi(spi) == Kind::kMarked) {
      expected.push_back(frame);
    } else {
      refused.insert(spi);
    }
  }
  const std::vector<std::string> audit = audit_lines(b);
  EXPECT_EQ(audit.size(), refused.size()) << ::testing::PrintToString(audit);
  EXPECT_EQ(count_containing(audit, "'Duplicate Packet'"), refused.size()) << ::testing::PrintToString(audit);
  EXPECT_EQ(bytes_of(sent_by(read_frames(scratch / "b" / "twice.stack.pcap"), kHostA)), bytes_of(expected));
}

TEST_F(TwoHostTransforms, AFlippedByteIsAnInvalidSignatureAndTheGenuineFrameStillPasses) {
  // A signed (scope 3, HMAC-SHA-1) and an encrypted (AES-128, HMAC-SHA-1) datagram, each forged
  // by a flipped last byte and fed just before the genuine frame of the same sequence number.
  for (const uint32_t spi : {0x1008u, 0x100Cu}) {
    SCOPED_TRACE(spi);
    testing_support::ScratchDir scratch;
    Frames input = *a_wire_;
    const auto genuine = std::find_if(input.begin(), input.end(), [spi](const captures::CapturedFrame& frame) {
      return spi_of(parsed(frame)) == spi;
    });
    ASSERT_NE(genuine, input.end());
    captures::CapturedFrame forged = *genuine;
    forged.bytes.back() ^= 0x01;
    forged.time_ns -= 1;
    input.push_back(forged);
    write_frames(scratch / "forged.pcap", input);
    const Outcome b = replay(scratch, "b", scratch / "forged.pcap", "b");
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
    const std::vector<std::string> audit = audit_lines(b);
    EXPECT_EQ(audit.size(), 1u) << ::testing::PrintToString(audit);
    EXPECT_EQ(count_containing(audit, "'Invalid Signature'"), 1u) << ::testing::PrintToString(audit);
    // The forgery's error lines (its validation, the filter's finalization, the refusal) are none
    // the replay expects: the refusal is expected only where a peer's packets come plain.
    EXPECT_EQ(unexpected_errors(b), "3 unexpected error(s)");
    EXPECT_EQ(bytes_of(sent_by(read_frames(scratch / "b" / "forged.stack.pcap"), kHostA)), bytes_of(from_a()));
  }
}

// A forgery among a peer's plain packets: each plain packet's refusal is expected, one a packet,
// but the forgery's error lines are not, however many plain packets came.
TEST_F(TwoHostTransforms, AForgeryAmongAPeersPlainPacketsIsUnexpected) {
  testing_support::ScratchDir scratch;
  Frames b_input = *a_wire_;
  const Frames b_answers = from_b();
  b_input.insert(b_input.end(), b_answers.begin(), b_answers.end());
  write_frames(scratch / "b-input.pcap", b_input);
  const Outcome b = replay(scratch, "b", scratch / "b-input.pcap", "b");
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  const Frames b_wire = read_frames(scratch / "b" / "b-input.wire.pcap");
  const auto signed_answer = std::find_if(b_wire.begin(), b_wire.end(), [](const captures::CapturedFrame& frame) {
    return spi_of(parsed(frame)) == 0x2008u;
  });
  ASSERT_NE(signed_answer, b_wire.end());
  captures::CapturedFrame forged = *signed_answer;
  forged.bytes.back() ^= 0x01;
  Frames input = *captured_;
  forged.time_ns = input.back().time_ns + 1;
  input.push_back(forged);
  write_frames(scratch / "plain-and-forged.pcap", input);
  const Outcome a = replay(scratch, "a", scratch / "plain-and-forged.pcap", "a");
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  const std::vector<std::string> audit = audit_lines(a);
  EXPECT_EQ(count_containing(audit, "'Unsigned Message'"), 33u) << ::testing::PrintToString(audit);
  EXPECT_EQ(count_containing(audit, "'Invalid Signature'"), 1u) << ::testing::PrintToString(audit);
  // The forgery's validation and the filter's finalization.
  EXPECT_EQ(unexpected_errors(a), "2 unexpected error(s)");
}

// The Debian python3 with python3-scapy (scripts/setup installs it): the tests that need it fail
// without it, saying so.
bool scapy_present() { return std::system("/usr/bin/python3 -c 'import scapy.all' > /dev/null 2>&1") == 0; }
constexpr const char* kNoScapy = "python3-scapy is not installed (scripts/setup installs it)";

// esp_with_scapy.py with the words; its exit status and what it printed.
std::pair<int, std::string> esp_with_scapy(const testing_support::ScratchDir& scratch, const std::string& words) {
  const std::filesystem::path printed = scratch / "scapy.out";
  const std::string command = std::string(NP_SOURCE_DIR) + "/tools/nphost/replay/esp_with_scapy.py " + words + " > " +
                              printed.string() + " 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, nphost_child::file_text(printed)};
}

TEST_F(TwoHostTransforms, ScapyDecryptsWhatALeftAndBAcceptsWhatScapyEncrypts) {
  if (!scapy_present()) FAIL() << kNoScapy;
  testing_support::ScratchDir scratch;
  const std::string a_host = kExamples + "/hosts/two-hosts-a.txt";
  const std::string capture = kExamples + "/captures/two-hosts.pcap";
  // The encrypted flows with an HMAC digest or none: UDP and TCP of flows 10, 11, 12 and 14.
  const auto read_by_scapy = [](uint32_t spi) {
    const unsigned k = spi & 0xFF;
    return kind_of_spi(spi) == Kind::kEncrypted && k != 13;
  };
  size_t encrypted = 0;
  Frames expected;
  for (const captures::CapturedFrame& frame : from_a()) {
    if (!read_by_scapy(spi_a_to_b(parsed(frame)))) continue;
    ++encrypted;
    expected.push_back(frame);
  }

  const auto [checked, check_out] =
      esp_with_scapy(scratch, "check " + a_host + " " + (*scratch_ / "a" / "two-hosts.wire.pcap").string() + " " + capture);
  EXPECT_EQ(checked, 0) << check_out;
  EXPECT_EQ(check_out, "esp_with_scapy: " + std::to_string(encrypted) + " ESP frame(s) verified and decrypted\n");

  const auto [built, build_out] =
      esp_with_scapy(scratch, "build " + a_host + " " + capture + " 10.77.0.1 " + (scratch / "scapy.pcap").string());
  ASSERT_EQ(built, 0) << build_out;
  const Outcome b = replay(scratch, "b", scratch / "scapy.pcap", "b");
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_TRUE(audit_lines(b).empty()) << ::testing::PrintToString(audit_lines(b));
  EXPECT_EQ(bytes_of(sent_by(read_frames(scratch / "b" / "scapy.stack.pcap"), kHostA)), bytes_of(expected));
}

// tshark reads A's wire output without a fault, checksums validated (the IPv4 headers, and the TCP
// and UDP inside the authentication headers and under the marks), and finds each AH frame's SPI
// and sequence number and the flow inside it, and each mark.
TEST_F(TwoHostTransforms, TsharkDissectsTheHeadersAndTheMarkedAndSignedTraffic) {
  const std::filesystem::path wire = *scratch_ / "a" / "two-hosts.wire.pcap";
  const std::optional<std::vector<std::string>> problems = capture_builders::tshark_problems(wire);
  if (!problems) FAIL() << "tshark is not installed (scripts/setup installs it)";
  EXPECT_TRUE(problems->empty()) << ::testing::PrintToString(*problems);
  const std::optional<std::vector<std::vector<std::string>>> rows = capture_builders::tshark_fields(
      wire, {"ah.spi", "ah.sequence", "ip.opt.type", "tcp.srcport", "udp.srcport", "icmp.type"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), a_wire_->size());
  std::map<uint32_t, uint32_t> last_sequence;
  for (size_t i = 0; i < rows->size(); ++i) {
    const captures::ParsedFrame frame = parsed((*a_wire_)[i]);
    const std::vector<std::string>& row = (*rows)[i];
    SCOPED_TRACE(::testing::PrintToString(row));
    if (frame.ip->protocol == kAh) {
      const uint32_t spi = static_cast<uint32_t>(std::stoul(row[0], nullptr, 0));
      EXPECT_EQ(spi, *spi_of(frame));
      EXPECT_EQ(std::stoul(row[1]), ++last_sequence[spi]);
      EXPECT_FALSE(row[3].empty() && row[4].empty() && row[5].empty());
    } else if (frame.ip->protocol != kEsp) {
      EXPECT_EQ(row[2].substr(0, 3), "130");
      EXPECT_FALSE(row[3].empty() && row[4].empty());
    }
  }
  EXPECT_EQ(last_sequence.size(), 19u);  // flows 1 to 9, UDP and TCP, and the ping
}

// Fragmented datagrams between the two hosts (examples/captures/two-hosts-fragments.pcap): flow 2's
// (signed) and flow 12's (encrypted), 3000 bytes each way, cut for a 1500-byte MTU.
const std::string kFragmentsCapture = kExamples + "/captures/two-hosts-fragments.pcap";
constexpr UINT16 kIpFlagMoreFragments = 0x2000;
constexpr size_t kLargestFrame = 14 + 1500;

UINT16 ip_word(const captures::ParsedFrame& frame, size_t at) {
  return static_cast<UINT16>(frame.network[at] << 8 | frame.network[at + 1]);
}

// A host's transformed fragments as they leave: every frame a fragment of AH or ESP within the
// MTU, the first fragment of each datagram (by identification) with the SPI its flow has.
void expect_transformed_fragments(const Frames& wire, const std::map<UINT16, uint32_t>& spi_by_identification) {
  std::map<UINT16, uint32_t> first_spis;
  std::map<UINT16, size_t> last_fragments;
  for (const captures::CapturedFrame& captured : wire) {
    const captures::ParsedFrame frame = parsed(captured);
    const UINT16 identification = ip_word(frame, 4);
    SCOPED_TRACE(identification);
    EXPECT_LE(captured.bytes.size(), kLargestFrame);
    ASSERT_TRUE(frame.ip->fragment) << "a datagram left whole";
    const uint32_t spi = spi_by_identification.at(identification);
    EXPECT_EQ(frame.ip->protocol, kind_of_spi(spi & 0xFFF) == Kind::kSigned ? kAh : kEsp);
    if (!frame.ip->later_fragment) first_spis[identification] = spi_of(frame).value_or(0);
    if ((ip_word(frame, 6) & kIpFlagMoreFragments) == 0) ++last_fragments[identification];
  }
  EXPECT_EQ(first_spis, spi_by_identification);
  for (const auto& [identification, spi] : spi_by_identification) EXPECT_EQ(last_fragments[identification], 1u);
}

// A's datagrams leave as fragments of the signed and the encrypted datagram, never in clear, and
// B's plain ones are refused; B restores A's fragments as captured, and A restores B's.
TEST(TwoHostFragments, TransformedFragmentsLeaveAndThePeersFragmentsAreRestored) {
  testing_support::ScratchDir scratch;
  const Frames captured = read_frames(kFragmentsCapture);
  const Frames from_a = sent_by(captured, kHostA);
  const Frames from_b = sent_by(captured, kHostB);

  const Outcome a = replay(scratch, "a", kFragmentsCapture, "a", true);
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  // The fragment that completes an inbound datagram carries its verdict.
  const std::vector<std::string> lines = lines_starting(a.out, "nphost: frame ");
  for (const char* frame : {"6", "12"}) {
    EXPECT_EQ(count_containing(lines, std::string("nphost: frame ") + frame +
                                          ": FastMatch filter; stop 2 (IPv4 fragment); in; audit NDIS_Auth denied, "
                                          "reason 0; drop 0xC0000001"),
              1u)
        << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(count_containing(audit_lines(a), "'Unsigned Message'"), 2u) << ::testing::PrintToString(audit_lines(a));
  EXPECT_TRUE(read_frames(scratch / "a" / "two-hosts-fragments.stack.pcap").empty());
  const Frames a_wire = read_frames(scratch / "a" / "two-hosts-fragments.wire.pcap");
  expect_transformed_fragments(a_wire, {{0x3002, 0x1002}, {0x300C, 0x100C}});

  Frames b_input = a_wire;
  b_input.insert(b_input.end(), from_b.begin(), from_b.end());
  write_frames(scratch / "b-input.pcap", b_input);
  const Outcome b = replay(scratch, "b", scratch / "b-input.pcap", "b");
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_TRUE(audit_lines(b).empty()) << ::testing::PrintToString(audit_lines(b));
  EXPECT_EQ(bytes_of(sent_by(read_frames(scratch / "b" / "b-input.stack.pcap"), kHostA)), bytes_of(from_a));
  const Frames b_wire = read_frames(scratch / "b" / "b-input.wire.pcap");
  expect_transformed_fragments(b_wire, {{0x4002, 0x2002}, {0x400C, 0x200C}});

  const Outcome back = replay(scratch, "a", scratch / "b" / "b-input.wire.pcap", "back");
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_TRUE(audit_lines(back).empty()) << ::testing::PrintToString(audit_lines(back));
  EXPECT_EQ(bytes_of(sent_by(read_frames(scratch / "back" / "b-input.wire.stack.pcap"), kHostB)), bytes_of(from_b));
}

}  // namespace replay_transforms_test
