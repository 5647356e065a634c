/*
 * Checks parse_life_text and Endpoint against literal inputs. One test parses a valid file that
 * mixes comments, blank lines, CRLF endings, escapes, generated bytes and both delay units, then
 * inspects every process, life and step it yields. A parameterized suite feeds malformed texts and
 * expects a LifeTextError that names a given line and holds a given fragment of its message. A
 * last test round-trips endpoints of both families through parse and text, checks v4_host_order
 * and is_loopback, and lists texts that Endpoint::parse refuses.
 */
#include "hostsim/life_text.h"

#include <gtest/gtest.h>

namespace {

using hostsim::LifeTextError;
using hostsim::Step;

// Turns text into the byte vector that Step::bytes holds, so expected data can be written as
// strings.
std::vector<UINT8> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(LifeTextTest, ReadsProcessesAndLivesWithTheirSteps) {
  const hostsim::LifeFile file = hostsim::parse_life_text(
      "# a browser\n"
      "process 1200   C:\\Program Files\\Browser\\browser.exe  \n"
      "\n"
      "life web tcp out process=1200 local=10.0.0.5:49152 remote=93.184.216.34:80 peer=refuse\n"
      "  send \"GET / HTTP/1.1\\r\\n\\x41\\\"\"  # a comment\n"
      "  +5ms recv 3 bytes\n"
      "  +2s fin\n"
      "  peer-rst\n"
      "end\n"
      "life dns udp in process=1200 local=[fe80::1]:53 remote=[fe80::2]:5353\r\n"
      "  recv \"q # not a comment\"\r\n"
      "end\n"
      "life ssh tcp in process=1200 local=10.0.0.5:22 remote=198.51.100.9:50000 syn-retries=2\n"
      "end\n");
  ASSERT_EQ(file.processes.size(), 1u);
  EXPECT_EQ(file.processes[0].process_id, 1200u);
  // The blanks around the path are trimmed, while the one inside "Program Files" survives.
  EXPECT_EQ(file.processes[0].image_file, u"C:\\Program Files\\Browser\\browser.exe");
  ASSERT_EQ(file.lives.size(), 3u);

  const hostsim::LifeScript& web = file.lives[0];
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.protocol, hostsim::Protocol::kTcp);
  EXPECT_EQ(web.direction, hostsim::Direction::kOutbound);
  EXPECT_EQ(web.process_id, 1200u);
  EXPECT_EQ(web.local.text(), "10.0.0.5:49152");
  EXPECT_EQ(web.remote.text(), "93.184.216.34:80");
  EXPECT_EQ(web.peer, hostsim::PeerAnswer::kRefuse);
  ASSERT_EQ(web.steps.size(), 4u);
  EXPECT_EQ(web.steps[0].kind, Step::Kind::kSend);
  // \x41 became 'A' and \" became a literal quote, and the comment after the closing quote was
  // dropped.
  EXPECT_EQ(web.steps[0].bytes, text_bytes("GET / HTTP/1.1\r\nA\""));
  EXPECT_EQ(web.steps[1].kind, Step::Kind::kReceive);
  EXPECT_EQ(web.steps[1].delay, platform::milliseconds(5));
  // "3 bytes" generates the first three letters of the alphabet.
  EXPECT_EQ(web.steps[1].bytes, text_bytes("abc"));
  EXPECT_EQ(web.steps[2].kind, Step::Kind::kFin);
  EXPECT_EQ(web.steps[2].delay, platform::seconds(2));
  EXPECT_EQ(web.steps[3].kind, Step::Kind::kPeerReset);

  const hostsim::LifeScript& dns = file.lives[1];
  EXPECT_EQ(dns.protocol, hostsim::Protocol::kUdp);
  EXPECT_EQ(dns.direction, hostsim::Direction::kInbound);
  EXPECT_EQ(dns.local.text(), "[fe80::1]:53");
  // No peer= was given, so this is the answer LifeScript starts with.
  EXPECT_EQ(dns.peer, hostsim::PeerAnswer::kAccept);
  ASSERT_EQ(dns.steps.size(), 1u);
  // The '#' inside quotes is kept, and the CRLF endings on these lines changed nothing.
  EXPECT_EQ(dns.steps[0].bytes, text_bytes("q # not a comment"));
  EXPECT_EQ(dns.syn_retries, 0u);
  EXPECT_EQ(file.lives[2].syn_retries, 2u);
}

// `line` is the line the error must name, and `reason` is a fragment its message must contain.
struct FaultCase {
  const char* text;
  size_t line;
  const char* reason;
};

class LifeTextFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LifeTextFaultTest, NamesTheLineAndTheFault) {
  try {
    hostsim::parse_life_text(GetParam().text);
    // Reached only if parsing succeeded. Errors of any other type escape the catch and fail the
    // test too.
    FAIL() << "parsed";
  } catch (const LifeTextError& error) {
    EXPECT_EQ(error.line(), GetParam().line);
    // A substring match, so each case names just the distinctive part of the message.
    EXPECT_NE(std::string(error.what()).find(GetParam().reason), std::string::npos) << error.what();
  }
}

constexpr const char* kHeader = "life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, LifeTextFaultTest,
    ::testing::Values(
        FaultCase{"stray\n", 1, "expected process or life"},
        FaultCase{"process 6 C:\\a.exe\n", 1, "multiple of 4"},
        FaultCase{"process 8\n", 1, "image path"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1\nend\n", 1, "needs process=, local= and remote="},
        FaultCase{"life a sctp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\nend\n", 1, "tcp or udp"},
        FaultCase{"life a tcp sideways process=8 local=10.0.0.1:1 remote=10.0.0.2:2\nend\n", 1, "out or in"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:0 remote=10.0.0.2:2\nend\n", 1, "not an endpoint"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1 remote=[::2]:2\nend\n", 1, "different families"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2 peer=maybe\nend\n", 1, "peer="},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2 colour=red\nend\n", 1, "unknown key"},
        FaultCase{"life a tcp in process=8 local=10.0.0.1:1 remote=10.0.0.2:2 syn-retries=11\nend\n", 1, "0..10"},
        FaultCase{"life a udp in process=8 local=10.0.0.1:1 remote=10.0.0.2:2 syn-retries=1\nend\n", 1,
                  "inbound TCP"},
        FaultCase{"life a tcp out process=8 local=1:2:3:4 remote=10.0.0.2:2\nend\n", 1, "not an endpoint"},
        FaultCase{"\n\nlife a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n  send \"x\"\n", 3, "no end"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n  jump\nend\n", 2, "unknown step"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n  fin \"x\"\nend\n", 2, "no data"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n  send\nend\n", 2, "takes"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n  send \"x\nend\n", 2, "unterminated"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n  send \"\\q\"\nend\n", 2, "escape"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n  send \"\\x4\"\nend\n", 2, "hex"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n  send 0 bytes\nend\n", 2, "byte count"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n  +5min fin\nend\n", 2, "delay"},
        FaultCase{"life a tcp out process=8 local=10.0.0.1:1 remote=10.0.0.2:2\n  +5ms\nend\n", 2, "needs a verb"}));

TEST(EndpointTest, ParsesAndPrintsBothFamiliesAndRefusesTheRest) {
  EXPECT_EQ(hostsim::Endpoint::parse("192.0.2.1:80")->text(), "192.0.2.1:80");
  EXPECT_EQ(hostsim::Endpoint::parse("[2001:db8::1]:443")->text(), "[2001:db8::1]:443");
  // The bytes 192, 0, 2, 1 packed with the first one highest.
  EXPECT_EQ(hostsim::Endpoint::parse("192.0.2.1:80")->address.v4_host_order(), 0xC0000201u);
  // Any IPv4 address whose first byte is 127 is loopback.
  EXPECT_TRUE(hostsim::Endpoint::parse("127.3.0.1:1")->address.is_loopback());
  EXPECT_TRUE(hostsim::Endpoint::parse("[::1]:1")->address.is_loopback());
  EXPECT_FALSE(hostsim::Endpoint::parse("[::2]:1")->address.is_loopback());
  // In order: no port, empty port, port above 65535, trailing junk, IPv4 in brackets, bare IPv6,
  // no colon after the bracket, and a host name, which is never resolved.
  for (const char* bad : {"192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "192.0.2.1:8x", "[192.0.2.1]:80", "::1:80",
                          "[::1]80", "host:80"}) {
    EXPECT_FALSE(hostsim::Endpoint::parse(bad)) << bad;
  }
}

}  // namespace
