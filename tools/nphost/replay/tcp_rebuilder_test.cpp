/*
 * Tests TcpRebuilder by playing scripted steps: the captured three-way handshake, then data, FIN
 * and RST calls for either side. It compares each rebuilt segment's sender, seq, ack, flags,
 * window and payload with a table. Handshake steps must come back exactly as captured. Payloads
 * are checked by size against one running buffer that play fills with position-dependent bytes.
 * Separate tests check 32-bit wraparound and check that calls out of order throw the expected
 * message and leave the numbering as it was.
 */
#include "replay/tcp_rebuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "replay/tcp_flags.h"

namespace nphost::replay {
namespace {

constexpr std::uint32_t kClientIsn = 1000;
// Far from kClientIsn, so a seq or ack taken from the wrong side cannot match by chance.
constexpr std::uint32_t kServerIsn = 0x7000'0000;
constexpr std::uint8_t kAckFlag = kTcpAck;
constexpr std::uint8_t kSynAckFlags = kTcpSyn | kTcpAck;
constexpr std::uint8_t kFinAckFlags = kTcpFin | kTcpAck;
constexpr std::uint8_t kRstAckFlags = kTcpRst | kTcpAck;

std::vector<std::uint8_t> mss_option(std::uint16_t mss) {
  // Kind 2, length 4, value big-endian, which is the layout syn_options reads.
  return {2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)};
}

// a is taken by value and b is appended to it, so kWindowScale7 + mss_option(300) yields NOP,
// window scale, MSS as one list.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::uint8_t> kNoOptions;
const std::vector<std::uint8_t> kWindowScale7 = {1, 3, 3, 7};  // NOP, window scale 7

// What the receiver of a side's direction gets, one step of a case.
struct Received {
  // kSyn, kSynAck and kHandshakeAck replay the captured handshake; the others call data, fin or
  // reset.
  enum Kind { kSyn, kSynAck, kHandshakeAck, kData, kFin, kReset } kind;
  TcpSide sender;
  size_t bytes = 0;  // kData's
};

// A segment expected, its payload by size: the payloads are cut from the bytes in order.
struct Expected {
  TcpSide sender;
  std::uint32_t seq;
  std::uint32_t ack;
  std::uint8_t flags;
  std::uint16_t window;
  // The payload size in bytes, cut from the running buffer after the previous expected segment's
  // bytes.
  size_t payload;
};

struct RebuildCase {
  const char* name;
  IpVersion version;
  std::vector<std::uint8_t> client_syn_options;
  std::vector<std::uint8_t> server_syn_options;
  std::vector<Received> received;
  std::vector<Expected> segments;  // those after the handshake
};

constexpr TcpSide kClient = TcpSide::kClient;
constexpr TcpSide kServer = TcpSide::kServer;
// Client SYN, server SYN-ACK, client ACK.
const std::vector<Received> kHandshake = {
    {Received::kSyn, kClient}, {Received::kSynAck, kServer}, {Received::kHandshakeAck, kClient}};

// Puts the three handshake steps before the case's own steps.
std::vector<Received> after_handshake(std::vector<Received> steps) {
  steps.insert(steps.begin(), kHandshake.begin(), kHandshake.end());
  return steps;
}

// The handshake's windows: the client's SYN 64240, the server's SYN-ACK 65160, the client's
// ACK 502 (scaled, as captured).
const RebuildCase kRebuildCases[] = {
    {"EachSideSendsAtMostTheOthersMss",
     IpVersion::kV4,
     mss_option(1460),
     mss_option(100),
     after_handshake({{Received::kData, kClient, 250}, {Received::kData, kServer, 1500}}),
     {{kClient, kClientIsn + 1, kServerIsn + 1, kAckFlag, 502, 100},
      {kClient, kClientIsn + 101, kServerIsn + 1, kAckFlag, 502, 100},
      {kClient, kClientIsn + 201, kServerIsn + 1, kAckFlag, 502, 50},
      {kServer, kServerIsn + 1, kClientIsn + 251, kAckFlag, 65160, 1460},
      {kServer, kServerIsn + 1461, kClientIsn + 251, kAckFlag, 65160, 40}}},
    {"WithoutAnMssOptionIPv4Takes536",
     IpVersion::kV4,
     kNoOptions,
     kNoOptions,
     after_handshake({{Received::kData, kClient, 1000}}),
     {{kClient, kClientIsn + 1, kServerIsn + 1, kAckFlag, 502, 536},
      {kClient, kClientIsn + 537, kServerIsn + 1, kAckFlag, 502, 464}}},
    {"WithoutAnMssOptionIPv6Takes1220",
     IpVersion::kV6,
     mss_option(1440),
     kNoOptions,
     after_handshake({{Received::kData, kClient, 1500}, {Received::kData, kServer, 1500}}),
     {{kClient, kClientIsn + 1, kServerIsn + 1, kAckFlag, 502, 1220},
      {kClient, kClientIsn + 1221, kServerIsn + 1, kAckFlag, 502, 280},
      {kServer, kServerIsn + 1, kClientIsn + 1501, kAckFlag, 65160, 1440},
      {kServer, kServerIsn + 1441, kClientIsn + 1501, kAckFlag, 65160, 60}}},
    {"AMalformedMssOptionIsNone",
     IpVersion::kV4,
     std::vector<std::uint8_t>{2, 3, 0x05, 0xB4},
     std::vector<std::uint8_t>{1, 1, 2, 4, 0, 0},  // an MSS of 0
     after_handshake({{Received::kData, kClient, 600}, {Received::kData, kServer, 600}}),
     {{kClient, kClientIsn + 1, kServerIsn + 1, kAckFlag, 502, 536},
      {kClient, kClientIsn + 537, kServerIsn + 1, kAckFlag, 502, 64},
      {kServer, kServerIsn + 1, kClientIsn + 601, kAckFlag, 65160, 536},
      {kServer, kServerIsn + 537, kClientIsn + 601, kAckFlag, 65160, 64}}},
    {"AnMssAfterOtherOptionsIsFound",
     IpVersion::kV4,
     kWindowScale7 + mss_option(300),
     kNoOptions,
     after_handshake({{Received::kData, kServer, 400}}),
     {{kServer, kServerIsn + 1, kClientIsn + 1, kAckFlag, 65160, 300},
      {kServer, kServerIsn + 301, kClientIsn + 1, kAckFlag, 65160, 100}}},
    {"AFinTakesASequenceNumberTheOtherSideAcknowledges",
     IpVersion::kV4,
     kNoOptions,
     kNoOptions,
     after_handshake({{Received::kData, kClient, 10},
                      {Received::kFin, kClient},
                      {Received::kData, kServer, 20},
                      {Received::kFin, kServer}}),
     {{kClient, kClientIsn + 1, kServerIsn + 1, kAckFlag, 502, 10},
      {kClient, kClientIsn + 11, kServerIsn + 1, kFinAckFlags, 502, 0},
      {kServer, kServerIsn + 1, kClientIsn + 12, kAckFlag, 65160, 20},
      {kServer, kServerIsn + 21, kClientIsn + 12, kFinAckFlags, 65160, 0}}},
    {"ARstAfterAFinIsNumberedPastIt",
     IpVersion::kV4,
     kNoOptions,
     kNoOptions,
     after_handshake({{Received::kFin, kServer}, {Received::kReset, kServer}}),
     {{kServer, kServerIsn + 1, kClientIsn + 1, kFinAckFlags, 65160, 0},
      {kServer, kServerIsn + 2, kClientIsn + 1, kRstAckFlags, 65160, 0}}},
    {"ARstWhereDelivered",
     IpVersion::kV4,
     kNoOptions,
     kNoOptions,
     after_handshake({{Received::kData, kServer, 5}, {Received::kReset, kClient}}),
     {{kServer, kServerIsn + 1, kClientIsn + 1, kAckFlag, 65160, 5},
      {kClient, kClientIsn + 1, kServerIsn + 6, kRstAckFlags, 502, 0}}},
    {"ARefusedSynsRstIsNumberedZero",
     IpVersion::kV4,
     kNoOptions,
     kNoOptions,
     {{Received::kSyn, kClient}, {Received::kReset, kServer}},
     {{kServer, 0, kClientIsn + 1, kRstAckFlags, 0, 0}}},
    {"TheSynAcksWindowIsScaledWhenBothOfferedScaling",
     IpVersion::kV4,
     kWindowScale7,
     kWindowScale7,
     after_handshake({{Received::kData, kServer, 1}, {Received::kData, kClient, 1}}),
     {{kServer, kServerIsn + 1, kClientIsn + 1, kAckFlag, 65160 >> 7, 1},
      {kClient, kClientIsn + 1, kServerIsn + 2, kAckFlag, 502, 1}}},
    {"OneSideOfferingScalingScalesNothing",
     IpVersion::kV4,
     kWindowScale7,
     kNoOptions,
     after_handshake({{Received::kData, kServer, 1}}),
     {{kServer, kServerIsn + 1, kClientIsn + 1, kAckFlag, 65160, 1}}},
};

// The SYN-ACK acknowledges kClientIsn+1. Every other kind is treated as the client's ACK with seq
// kClientIsn+1 and ack kServerIsn+1. Each SYN's options come from the case, so they set that
// side's MSS and window shift.
TcpHeaderFields captured_handshake(Received::Kind kind, const RebuildCase& c) {
  switch (kind) {
    case Received::kSyn:
      return {kClientIsn, 0, kTcpSyn, 64240, c.client_syn_options};
    case Received::kSynAck:
      return {kServerIsn, kClientIsn + 1, kSynAckFlags, 65160, c.server_syn_options};
    default:
      return {kClientIsn + 1, kServerIsn + 1, kAckFlag, 502, {}};
  }
}

// Plays one step of a case and answers the segments it gives: a handshake step its captured
// segment given back. Data bytes are numbered on from `sent`, which keeps each one given.
std::vector<RebuiltSegment> play(TcpRebuilder& rebuilder, const Received& step, const RebuildCase& c,
                                 std::vector<std::uint8_t>& sent) {
  switch (step.kind) {
    case Received::kData: {
      std::vector<std::uint8_t> bytes(step.bytes);
      // Each byte's value is its position in sent, mod 256. A payload cut from the wrong offset
      // therefore differs unless the offsets are a multiple of 256 apart.
      for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(sent.size() + (&byte - bytes.data()));
      sent.insert(sent.end(), bytes.begin(), bytes.end());
      // One data step may yield several segments, one per MSS-sized piece.
      return rebuilder.data(step.sender, bytes);
    }
    case Received::kFin:
      return {rebuilder.fin(step.sender)};
    case Received::kReset:
      return {rebuilder.reset(step.sender)};
    default:
      // Only the handshake kinds reach here, and each gets its captured segment.
      return {rebuilder.handshake(step.sender, captured_handshake(step.kind, c))};
  }
}

void PrintTo(const RebuildCase& c, std::ostream* out) { *out << c.name; }

class RebuildTest : public ::testing::TestWithParam<RebuildCase> {};

// In EachSideSendsAtMostTheOthersMss, the client's 250 bytes are cut at the server's MSS of 100
// into 100, 100 and 50 at kClientIsn+1, +101 and +201. The server's 1500 are cut at the client's
// 1460 into 1460 and 40, both acknowledging kClientIsn+251. In
// TheSynAcksWindowIsScaledWhenBothOfferedScaling, the server's last handshake window is its
// SYN-ACK's 65160, sent as 65160>>7, while the client keeps the 502 of its ACK.
TEST_P(RebuildTest, NumbersWhatEachSideReceived) {
  const RebuildCase& c = GetParam();
  TcpRebuilder rebuilder(c.version);
  std::vector<std::uint8_t> sent;  // every side's bytes in the order given, payloads cut from them
  std::vector<RebuiltSegment> segments;
  for (const Received& step : c.received) {
    std::vector<RebuiltSegment> given = play(rebuilder, step, c, sent);
    // Handshake steps are checked field by field against what was captured; only later steps add
    // to segments.
    if (step.kind == Received::kSyn || step.kind == Received::kSynAck || step.kind == Received::kHandshakeAck) {
      const TcpHeaderFields captured = captured_handshake(step.kind, c);
      ASSERT_EQ(given.size(), 1u);
      EXPECT_EQ(given[0].sender, step.sender);
      EXPECT_EQ(given[0].header.seq, captured.seq);
      EXPECT_EQ(given[0].header.ack, captured.ack);
      EXPECT_EQ(given[0].header.flags, captured.flags);
      EXPECT_EQ(given[0].header.window, captured.window);
      EXPECT_EQ(given[0].header.options, captured.options);
      EXPECT_TRUE(given[0].payload.empty());
    } else {
      // Segments are collected in call order, so a case lists its expected segments in the order
      // its steps produce them.
      std::move(given.begin(), given.end(), std::back_inserter(segments));
    }
  }
  ASSERT_EQ(segments.size(), c.segments.size());
  size_t payload_at = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const RebuiltSegment& got = segments[i];
    const Expected& want = c.segments[i];
    EXPECT_EQ(got.sender, want.sender) << "segment " << i;
    EXPECT_EQ(got.header.seq, want.seq) << "segment " << i;
    EXPECT_EQ(got.header.ack, want.ack) << "segment " << i;
    EXPECT_EQ(got.header.flags, want.flags) << "segment " << i;
    EXPECT_EQ(got.header.window, want.window) << "segment " << i;
    EXPECT_TRUE(got.header.options.empty()) << "segment " << i;
    // Keeps the slice below within sent before it is compared.
    ASSERT_LE(payload_at + want.payload, sent.size());
    EXPECT_EQ(got.payload,
              std::vector<std::uint8_t>(sent.begin() + payload_at, sent.begin() + payload_at + want.payload))
        << "segment " << i;
    payload_at += want.payload;
  }
  // Every byte given must appear in exactly one expected payload.
  EXPECT_EQ(payload_at, sent.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, RebuildTest, ::testing::ValuesIn(kRebuildCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// The client's ISN is 0xFFFFFFFE, so its data starts at 0xFFFFFFFF. The server's MSS of 2 cuts the
// 5 bytes into pieces at 0xFFFFFFFF, 1 and 3. The server's FIN acknowledges 0xFFFFFFFE + 1 + 5,
// which wraps to 4.
TEST(RebuildTest, SequenceNumbersWrapAround) {
  TcpRebuilder rebuilder(IpVersion::kV4);
  rebuilder.handshake(kClient, {0xFFFF'FFFE, 0, kTcpSyn, 1000, mss_option(2)});
  // Only this segment's seq is kept, as the server's ISN; its ack plays no part in later
  // numbering.
  rebuilder.handshake(kServer, {5, 0xFFFF'FFFF, kSynAckFlags, 1000, mss_option(2)});
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  const std::vector<RebuiltSegment> segments = rebuilder.data(kClient, bytes);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].header.seq, 0xFFFF'FFFFu);
  EXPECT_EQ(segments[1].header.seq, 1u);
  EXPECT_EQ(segments[2].header.seq, 3u);
  EXPECT_EQ(rebuilder.fin(kServer).header.ack, 4u);
}

// A call out of order is the caller's mistake: refused, and what was numbered stays as it was.
struct MisuseCase {
  const char* name;
  std::vector<Received> before;
  Received refused;
  // The exact what() text the refused call must throw.
  const char* fault;
};

// DataBeforeTheSendersSyn plays only the client's SYN, so the server has no ISN.
// AFinBeforeTheSendersSyn plays nothing, and the others play the full handshake first.
const MisuseCase kMisuseCases[] = {
    {"DataBeforeTheSendersSyn",
     {{Received::kSyn, kClient}},
     {Received::kData, kServer, 1},
     "data from the server before its SYN"},
    {"AFinBeforeTheSendersSyn", {}, {Received::kFin, kClient}, "a FIN from the client before its SYN"},
    {"DataAfterTheSendersFin",
     after_handshake({{Received::kFin, kClient}}),
     {Received::kData, kClient, 1},
     "data from the client after its FIN"},
    {"ASecondFin",
     after_handshake({{Received::kFin, kServer}}),
     {Received::kFin, kServer},
     "a FIN from the server after its FIN"},
    {"DataAfterTheSendersRst",
     after_handshake({{Received::kReset, kServer}}),
     {Received::kData, kServer, 1},
     "data from the server after its RST"},
    {"ASecondRst",
     after_handshake({{Received::kReset, kClient}}),
     {Received::kReset, kClient},
     "a RST after the client's RST"},
};

void PrintTo(const MisuseCase& c, std::ostream* out) { *out << c.name; }

class RebuildMisuseTest : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(RebuildMisuseTest, IsRefusedAndChangesNothing) {
  const MisuseCase& c = GetParam();
  // Gives play a handshake with no options over IPv4.
  const RebuildCase plain{"", IpVersion::kV4, kNoOptions, kNoOptions, {}, {}};
  std::vector<std::uint8_t> sent;
  TcpRebuilder rebuilder(IpVersion::kV4);
  TcpRebuilder twin(IpVersion::kV4);  // never given the refused call
  for (const Received& step : c.before) {
    play(rebuilder, step, plain, sent);
    play(twin, step, plain, sent);
  }
  try {
    play(rebuilder, c.refused, plain, sent);
    // Reached only when play did not throw.
    ADD_FAILURE() << "not refused";
  } catch (const std::logic_error& error) {
    // The whole message is compared, so the order of the checks in check_can_send and the wording
    // of side_name both matter.
    EXPECT_STREQ(error.what(), c.fault);
  }
  // The other side's RST acknowledges what the refused side had sent, as if it never asked.
  const TcpSide other = c.refused.sender == kClient ? kServer : kClient;
  // reset works as the probe because it needs no SYN, and in every case the other side has not yet
  // sent a RST.
  const RebuiltSegment probe = rebuilder.reset(other);
  const RebuiltSegment expected = twin.reset(other);
  EXPECT_EQ(probe.header.seq, expected.header.seq);
  EXPECT_EQ(probe.header.ack, expected.header.ack);
  EXPECT_EQ(probe.header.flags, expected.header.flags);
}

// Each instantiated test is named after its misuse case.
INSTANTIATE_TEST_SUITE_P(Cases, RebuildMisuseTest, ::testing::ValuesIn(kMisuseCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace nphost::replay
