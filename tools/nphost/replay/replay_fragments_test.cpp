// nphost replay of built captures whose datagrams come in fragments: the host's stack puts them
// together before its transport, so the HTTP gate reads a fragmented request whole, a conversation
// counts whole datagrams, a repeated fragment is ignored and overlapping ones discard their
// datagram, and a datagram whose fragments the drivers drop reaches no transport while one they
// hold and hand up together does.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "captures/capture_file.h"
#include "captures/checksums.h"
#include "captures/frame.h"
#include "testing/captures/builders.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/nphost/output_capture_test_support.h"
#include "testing/support/scratch.h"

namespace replay_fragments_test {

using capture_builders::FragmentOrder;
using capture_builders::Side;
using nphost_child::lines_starting;
using nphost_child::Outcome;
using output_capture_test::payload_between;

const std::string kExamples = NPHOST_EXAMPLES_DIR;
constexpr UINT64 kSecond = 1'000'000'000;

// The frames written to <scratch>/<name>.pcap and replayed on the host the description's text
// makes, under the policy when one is given; the outputs in <scratch>/out.
Outcome replay(const testing_support::ScratchDir& scratch, const std::string& name,
               const std::vector<captures::CapturedFrame>& frames, const std::string& host,
               const std::string& policy = "") {
  const std::filesystem::path capture = scratch / (name + ".pcap");
  capture_builders::write_capture(capture, capture_builders::Format::kPcap, captures::LinkType::kEthernet, frames);
  const std::filesystem::path description = scratch / "host.txt";
  std::ofstream(description) << host;
  std::vector<std::string> arguments{"replay",
                                     "--host",
                                     description.string(),
                                     "--registry",
                                     kExamples + "/registry/base.reg",
                                     "--out",
                                     (scratch / "out").string()};
  if (!policy.empty()) arguments.insert(arguments.end(), {"--policy", policy});
  arguments.push_back(capture.string());
  return nphost_child::run_nphost(scratch, arguments);
}

// The conversation line of the host's end given.
std::string conversation_of(const std::string& out, const std::string& host_end) {
  for (const std::string& line : lines_starting(out, "nphost: conversation ")) {
    if (line.find(" " + host_end + " ") != std::string::npos) return line;
  }
  return "";
}

size_t fragments_in(const std::filesystem::path& output) {
  const captures::Capture capture = captures::read_capture(output);
  size_t fragments = 0;
  for (const captures::CapturedFrame& frame : capture.frames) {
    const std::optional<captures::ParsedFrame> parsed = captures::parse_frame(capture.link, frame.bytes);
    if (parsed && parsed->ip && parsed->ip->fragment) ++fragments;
  }
  return fragments;
}

// The host, a web client, asks for the black-listed page of the example HTTP policy in a request cut
// into fragments, in order and reversed, over IPv4 and IPv6, a conversation each, some with a first
// fragment shorter than the TCP header: the gate reads each request whole, keeps it from the server
// and answers with the block page, reported once a conversation. The rebuilt outputs hold no
// fragment of the conversations.
TEST(NphostReplayFragmentsTest, TheHttpGateReadsAFragmentedRequestWhole) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "http_gate.json");
  ASSERT_FALSE(policy.empty());
  const std::string request = "GET /private/page.html HTTP/1.1\r\nHost: blocked.example\r\nAccept: */*\r\n\r\n";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    capture_builders::Ends ends;
    FragmentOrder order;
    std::string host_end;
    size_t data_per_fragment = 32;
  };
  const std::vector<Case> cases = {
      {"IPv4 in order", capture_builders::v4_ends(0), FragmentOrder::kInOrder, "192.0.2.5:49152"},
      {"IPv4 reversed", capture_builders::v4_ends(1), FragmentOrder::kReversed, "192.0.2.5:49153"},
      {"IPv6 in order", capture_builders::v6_ends(2), FragmentOrder::kInOrder, "[2001:db8::5]:49154"},
      {"IPv6 reversed", capture_builders::v6_ends(3), FragmentOrder::kReversed, "[2001:db8::5]:49155"},
      // The first fragment ends inside the TCP header: the host reads it once the datagram is whole.
      {"IPv4, 8 bytes of TCP first", capture_builders::v4_ends(4), FragmentOrder::kInOrder, "192.0.2.5:49156", 8},
      {"IPv4, 16 bytes of TCP first", capture_builders::v4_ends(5), FragmentOrder::kReversed, "192.0.2.5:49157", 16},
      {"IPv6, 8 bytes of TCP first", capture_builders::v6_ends(6), FragmentOrder::kReversed, "[2001:db8::5]:49158", 8},
      {"IPv6, 16 bytes of TCP first", capture_builders::v6_ends(7), FragmentOrder::kInOrder, "[2001:db8::5]:49159", 16},
  };
  std::vector<std::vector<captures::CapturedFrame>> conversations;
  for (const Case& c : cases) {
    // The request's segment (frame 3) in fragments of 32 bytes (the path spans the first two), or of
    // fewer than the TCP header's 20.
    conversations.push_back(capture_builders::fragmented(capture_builders::request_and_answer(c.ends, request, answer), 3,
                                                         c.data_per_fragment, 0x7100 + c.ends.client_port, c.order));
  }
  const Outcome outcome = replay(scratch, "fragmented-requests", capture_builders::merged(conversations),
                                 "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5 address 2001:db8::5\n"
                                 "peer 198.51.100.20 as 198.51.100.80 mac 02-00-00-00-00-80\n"
                                 "peer 2001:db8:1::20 as 2001:db8:100::80 mac 02-00-00-00-00-80\n"
                                 "process 3100 C:\\Windows\\System32\\curl.exe\n"
                                 "endpoint tcp * process 3100\n",
                                 policy);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::filesystem::path stack = scratch / "out" / "fragmented-requests.stack.pcap";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = conversation_of(outcome.out, c.host_end);
    const std::regex blocked(
        R"(: blocked \(URL black list: http://blocked\.example/private/page\.html, [^)]*\); closed; held 0\.000 s; )"
        "to the peer 0 of " +
        std::to_string(request.size()) + R"( byte\(s\), FIN; to the application 0 of )" + std::to_string(answer.size()) +
        R"( byte\(s\), block page of \d+ byte\(s\) in place of )" + std::to_string(answer.size()) + ", FIN$");
    EXPECT_TRUE(std::regex_search(line, blocked)) << line;
    const std::string page = payload_between(stack, 80, c.ends.client_port);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 403 Forbidden\r\n")) << page;
    EXPECT_NE(page.find("blocked.example"), std::string::npos) << page;
  }
  EXPECT_EQ(lines_starting(outcome.out, "nphost: stream reports: "),
            std::vector<std::string>{"nphost: stream reports: 8, detections 8"});
  EXPECT_NE(outcome.out.find(" 0 unparsable, "), std::string::npos) << outcome.out;
  EXPECT_EQ(lines_starting(outcome.out, "  audit: ").size(), cases.size()) << outcome.out;
  EXPECT_EQ(fragments_in(stack), 0u);
  EXPECT_EQ(fragments_in(scratch / "out" / "fragmented-requests.wire.pcap"), 0u);
}

// A UDP conversation of 3000-byte datagrams over each family, each datagram cut into three
// fragments: the host's in order, the peer's first answer reversed with 3 s between its fragments
// (longer than the drivers wait, within the host's time limit), its second with a fragment repeated,
// its third with another fragment at the place of one (another byte): each conversation counts the
// whole datagrams, its third answer discarded and named on the replay's line.
TEST(NphostReplayFragmentsTest, AConversationCountsWholeDatagramsAndAnOverlapDiscardsOne) {
  const testing_support::ScratchDir scratch;
  const std::string datagram(3000, 'd');
  std::vector<std::vector<captures::CapturedFrame>> conversations;
  for (const auto& [ends, data_per_fragment] :
       {std::pair{capture_builders::v4_ends(0), 1480}, std::pair{capture_builders::v6_ends(1), 1232}}) {
    std::vector<captures::CapturedFrame> frames = capture_builders::UdpExchange(ends)
                                                      .datagram(Side::kClient, datagram)
                                                      .datagram(Side::kServer, datagram)
                                                      .wait(7 * kSecond)
                                                      .datagram(Side::kServer, datagram)
                                                      .datagram(Side::kServer, datagram)
                                                      .frames();
    frames = capture_builders::fragmented(frames, 3, data_per_fragment, 0x5003);
    captures::CapturedFrame other = frames[4];
    other.bytes.back() ^= 0xFF;
    frames.insert(frames.begin() + 5, other);
    frames = capture_builders::repeated(capture_builders::fragmented(frames, 2, data_per_fragment, 0x5002), 3);
    frames = capture_builders::fragmented(frames, 1, data_per_fragment, 0x5001, FragmentOrder::kReversed, 3 * kSecond);
    conversations.push_back(capture_builders::fragmented(frames, 0, data_per_fragment, 0x5000));
    ASSERT_EQ(conversations.back().size(), 14u);
  }
  const Outcome outcome = replay(scratch, "udp-fragments", capture_builders::merged(conversations),
                                 "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5 address 2001:db8::5\n"
                                 "peer 198.51.100.20 as 198.51.100.80 mac 02-00-00-00-00-80\n"
                                 "peer 2001:db8:1::20 as 2001:db8:100::80 mac 02-00-00-00-00-80\n"
                                 "process 3100 C:\\Tools\\udp-client.exe\n"
                                 "endpoint udp * process 3100\n");
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  for (const char* host_end : {"192.0.2.5:49152", "[2001:db8::5]:49153"}) {
    EXPECT_TRUE(conversation_of(outcome.out, host_end)
                    .ends_with("closed; held 0.000 s; to the peer 3000 of 3000 byte(s); to the application 6000 of "
                               "6000 byte(s)"))
        << host_end << "\n"
        << outcome.out;
  }
  // Each third answer's four fragments reached no transport.
  EXPECT_NE(outcome.out.find("nphost: replayed udp-fragments: 28 frame(s), 8 at the MAC layer only, 0 unparsable, 0 "
                             "cut by the snap length, 0 not re-addressed, 0 answer(s) withheld, 2 datagram(s) of "
                             "overlapping fragments discarded; 2 conversation(s), 2 tracked;"),
            std::string::npos)
      << outcome.out;
  // The stack took each of the peers' fragments in as it came.
  EXPECT_EQ(fragments_in(scratch / "out" / "udp-fragments.stack.pcap"), 22u);
}

// Under a policy denying UDP from 10.0.0.66 at the MAC layer, the drivers hold each datagram's
// fragments until it is whole: the one from 10.0.0.53 they hand up to the stack, whose transport
// opens its conversation with the whole datagram; the one from 10.0.0.66 they drop with all its
// fragments, and its conversation never opens.
TEST(NphostReplayFragmentsTest, ADatagramTheDriversDropReachesNoTransport) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "fragments.json");
  ASSERT_FALSE(policy.empty());
  const captures::EndAddressing host_end = capture_builders::v4_ends(0).client;
  const std::string query(2000, 'q');
  std::vector<std::vector<captures::CapturedFrame>> conversations;
  for (UINT8 n : {53, 66}) {
    const capture_builders::Ends ends{
        {captures::Address::v4(198, 51, 100, n), {0x02, 0, 0, 0, 0, n}}, host_end, static_cast<UINT16>(40000 + n), 53};
    conversations.push_back(capture_builders::fragmented(
        capture_builders::UdpExchange(ends).datagram(Side::kClient, query).frames(), 0, 1000, 0x6000u + n));
  }
  const Outcome outcome = replay(scratch, "denied-fragments", capture_builders::merged(conversations),
                                 "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n"
                                 "peer 198.51.100.53 as 10.0.0.53 mac 02-00-00-00-00-53\n"
                                 "peer 198.51.100.66 as 10.0.0.66 mac 02-00-00-00-00-66\n"
                                 "serve udp 53\n"
                                 "process 3300 C:\\Tools\\name-server.exe\n"
                                 "endpoint udp * process 3300\n",
                                 policy);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::string> lines = lines_starting(outcome.out, "nphost: conversation ");
  ASSERT_EQ(lines.size(), 2u) << outcome.out;
  const auto line_from = [&](const std::string& peer) {
    for (const std::string& line : lines) {
      if (line.find(" <- " + peer + ":") != std::string::npos) return line;
    }
    return std::string();
  };
  EXPECT_TRUE(line_from("10.0.0.53")
                  .ends_with(": closed; held 0.000 s; to the peer 0 of 0 byte(s); to the application "
                             "2000 of 2000 byte(s)"))
      << outcome.out;
  EXPECT_TRUE(line_from("10.0.0.66")
                  .ends_with(": kept from the stack at the MAC layer; held 0.000 s; to the peer 0 of "
                             "0 byte(s); to the application 0 of 0 byte(s)"))
      << outcome.out;
}

// The host a client of two peers over each family: UDP and HTTP.
const std::string kClientOfBothFamilies =
    "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5 address 2001:db8::5\n"
    "peer 198.51.100.20 as 198.51.100.80 mac 02-00-00-00-00-80\n"
    "peer 2001:db8:1::20 as 2001:db8:100::80 mac 02-00-00-00-00-80\n"
    "process 3100 C:\\Tools\\client.exe\n"
    "endpoint udp * process 3100\n"
    "endpoint tcp * process 3100\n";

// Under a policy whose packet filter sees every frame, the drivers hold the fragments of a datagram
// coming in until it is whole, 2 s at most, and then hand them to the stack as they are. A UDP
// answer and an HTTP answer, each cut into three fragments 3 s apart, over each family: the stack
// gets each whole after the drivers let the last fragment go, and its conversation then counts
// it, every byte to the application.
TEST(NphostReplayFragmentsTest, FragmentsTheDriversHoldPastTheirTimeReachTheTransportLater) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "packet_filter.json");
  ASSERT_FALSE(policy.empty());
  const std::string datagram(3000, 'u');
  const std::string request = "GET /page.html HTTP/1.1\r\nHost: www.example\r\n\r\n";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'h');
  std::vector<std::vector<captures::CapturedFrame>> conversations;
  for (const auto& [ends, data_per_fragment] :
       {std::pair{capture_builders::v4_ends(0), 1480}, std::pair{capture_builders::v6_ends(1), 1232}}) {
    conversations.push_back(capture_builders::fragmented(capture_builders::UdpExchange(ends)
                                                             .datagram(Side::kClient, "ask")
                                                             .datagram(Side::kServer, datagram)
                                                             .frames(),
                                                         1, data_per_fragment, 0x4100, FragmentOrder::kInOrder,
                                                         3 * kSecond));
  }
  for (const capture_builders::Ends& ends : {capture_builders::v4_ends(2), capture_builders::v6_ends(3)}) {
    // The answer (frame 4) in three fragments.
    conversations.push_back(capture_builders::fragmented(capture_builders::request_and_answer(ends, request, answer), 4, 800, 0x4200,
                                                         FragmentOrder::kReversed, 3 * kSecond));
  }
  const Outcome outcome =
      replay(scratch, "late-fragments", capture_builders::merged(conversations), kClientOfBothFamilies, policy);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  for (const char* host_end : {"192.0.2.5:49152", "[2001:db8::5]:49153"}) {
    EXPECT_TRUE(conversation_of(outcome.out, host_end)
                    .ends_with("closed; held 0.000 s; to the peer 3 of 3 byte(s); to the application 3000 of 3000 "
                               "byte(s)"))
        << host_end << "\n"
        << outcome.out;
  }
  for (const char* host_end : {"192.0.2.5:49154", "[2001:db8::5]:49155"}) {
    EXPECT_TRUE(conversation_of(outcome.out, host_end)
                    .ends_with("closed; held 0.000 s; to the peer " + std::to_string(request.size()) + " of " +
                               std::to_string(request.size()) + " byte(s), FIN; to the application " +
                               std::to_string(answer.size()) + " of " + std::to_string(answer.size()) +
                               " byte(s), FIN"))
        << host_end << "\n"
        << outcome.out;
  }
}

// RFC 8200 keys an IPv6 datagram by its addresses and identification, and takes what follows the
// fragment header from its first fragment: later fragments whose fragment headers name another
// next header (TCP here) still make the UDP answer whole. Over IPv4 the protocol is part of the
// key: later fragments of another protocol belong to another datagram, and the answer never
// completes.
TEST(NphostReplayFragmentsTest, OverIpv6TheFirstFragmentNamesTheProtocol) {
  const testing_support::ScratchDir scratch;
  const std::string datagram(3000, 'n');
  std::vector<std::vector<captures::CapturedFrame>> conversations;
  for (const auto& [ends, data_per_fragment] :
       {std::pair{capture_builders::v4_ends(0), 1480}, std::pair{capture_builders::v6_ends(1), 1232}}) {
    std::vector<captures::CapturedFrame> frames = capture_builders::fragmented(
        capture_builders::UdpExchange(ends).datagram(Side::kClient, "ask").datagram(Side::kServer, datagram).frames(),
        1, data_per_fragment, 0x4300);
    for (size_t later : {2, 3}) {
      std::vector<UINT8>& bytes = frames[later].bytes;
      if (ends.client.ip.version == captures::IpVersion::k4) {
        bytes[14 + 9] = captures::kProtocolTcp;
        captures::fill_ipv4_header_checksum(std::span(bytes).subspan(14, 20));
      } else {
        bytes[14 + 40] = captures::kProtocolTcp;  // the fragment header's next header
      }
    }
    conversations.push_back(std::move(frames));
  }
  const Outcome outcome =
      replay(scratch, "next-headers", capture_builders::merged(conversations), kClientOfBothFamilies);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_TRUE(conversation_of(outcome.out, "[2001:db8::5]:49153")
                  .ends_with("to the peer 3 of 3 byte(s); to the application 3000 of 3000 byte(s)"))
      << outcome.out;
  EXPECT_TRUE(conversation_of(outcome.out, "192.0.2.5:49152")
                  .ends_with("to the peer 3 of 3 byte(s); to the application 0 of 0 byte(s)"))
      << outcome.out;
}

}  // namespace replay_fragments_test
