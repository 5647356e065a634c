// Connection tracking's rules: the TCP state table as sequences of segments, the SEQ/ACK window of
// strict checking with its log lines, the address list that excuses unlisted addresses, the window
// the policy sets, and the flow key.

#include <string>
#include <vector>

#include "netpkt/adapter_host.h"
#include "netpkt/filter/conn_track_test_support.h"

namespace {

using conn_track_testing::ConnTrackTest;
using conn_track_testing::host_condition;
using conn_track_testing::kAck;
using conn_track_testing::kFin;
using conn_track_testing::kRst;
using conn_track_testing::kSyn;
using conn_track_testing::kTrackList;
using conn_track_testing::kTrackOn;
using conn_track_testing::kTrackStrict;
using conn_track_testing::Peer;
using conn_track_testing::segment_frame;
using conn_track_testing::Tracked;

// ---- The state table

struct Step {
  // Side that sends the segment: 0 is the side of the first segment, 1 the other.
  ULONG direction;
  UCHAR flags;
  ULONG state;  // after the segment
  bool valid_when_strict;
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
};

// The three-way handshake: a SYN from side 0 moves New to 3, the SYN+ACK answer from side 1 moves
// it to 4, and the ACK from side 0 moves it to 5. Most sequences below begin with it.
const std::vector<Step> kHandshake = {{0, kSyn, 3, true}, {1, kSyn | kAck, 4, true}, {0, kAck, 5, true}};

// Takes `rest` by value and puts the handshake steps in front of it, so each case lists only what
// follows the established state.
std::vector<Step> after_handshake(std::vector<Step> rest) {
  std::vector<Step> steps = kHandshake;
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

// Each case runs twice, strict and loose. Every segment is valid when loose; the expected state is
// the same either way.
const SequenceCase kSequences[] = {
    {"Handshake", kHandshake},
    {"SynRepeatedBeforeTheAnswer", {{0, kSyn, 3, true}, {0, kSyn, 3, true}, {1, kSyn | kAck, 4, true}}},
    {"SimultaneousOpen", {{0, kSyn, 3, true}, {1, kSyn, 4, true}, {1, kSyn, 4, true}, {0, kAck, 5, true}}},
    {"AckFromTheListenerBeforeItsSynAck", {{0, kSyn, 3, true}, {1, kAck, 3, true}}},
    {"DataBothWays", after_handshake({{0, kAck, 5, true}, {1, kAck, 5, true}})},
    {"CloseFromTheFirstSide",
     after_handshake({{0, kFin | kAck, 6, true}, {1, kAck, 8, true}, {1, kFin | kAck, 8, true}, {0, kAck, 13, true}})},
    {"CloseFromTheSecondSide",
     after_handshake({{1, kFin | kAck, 7, true}, {0, kAck, 9, true}, {0, kFin | kAck, 9, true}, {1, kAck, 13, true}})},
    {"SimultaneousClose", after_handshake({{0, kFin | kAck, 6, true}, {1, kFin | kAck, 13, true}})},
    {"BothClosesInTurn", after_handshake({{1, kFin | kAck, 7, true}, {0, kFin | kAck, 13, true}, {1, kAck, 13, true}})},
    {"RstAfterSyn", {{0, kSyn, 3, true}, {1, kRst | kAck, 3, true}}},
    {"RstAfterSynAck", {{0, kSyn, 3, true}, {1, kSyn | kAck, 4, true}, {0, kRst, 13, true}}},
    {"RstWhenEstablished", after_handshake({{1, kRst, 13, true}})},
    {"RstAfterFin", after_handshake({{0, kFin | kAck, 6, true}, {1, kRst, 13, true}})},
    {"RstAfterFinAcked", after_handshake({{1, kFin | kAck, 7, true}, {0, kAck, 9, true}, {0, kRst, 13, true}})},
    {"RstWhenClosed", after_handshake({{0, kRst, 13, true}, {1, kRst, 13, true}})},
    // Rows without a matching rule: invalid only with strict checking, the state kept.
    {"FirstSegmentWithoutSyn", {{0, kAck, 1, false}}},
    {"AnswerBeforeAnySyn", {{1, kSyn | kAck, 1, false}}},
    {"AckFromTheOpenerBeforeTheAnswer", {{0, kSyn, 3, true}, {0, kAck, 3, false}}},
    {"SynAckFromTheOpener", {{0, kSyn, 3, true}, {1, kSyn | kAck, 4, true}, {0, kSyn | kAck, 4, false}}},
    {"SynWhenEstablished", after_handshake({{1, kSyn, 5, false}})},
    {"SynAfterFin", after_handshake({{0, kFin | kAck, 6, true}, {0, kSyn, 6, false}})},
    {"SynWhenClosed", after_handshake({{0, kRst, 13, true}, {0, kSyn, 13, false}})},
};

// Both sides number their segments as a real stack would: a SYN or FIN takes one number, and
// every ACK acknowledges everything the other side sent.
struct StackModel {
  // Next sequence number of each side, indexed by direction. The two starts lie far apart, so an
  // acknowledgement can never be taken for the other side's own number.
  ULONG next[2] = {1000, 500000};
  TcpSegmentInfo segment(ULONG direction, UCHAR flags) {
    TcpSegmentInfo info = {};
    info.present = 1;
    info.flags = flags;
    info.sequence = next[direction];
    // An ACK acknowledges the other side's next number, so it covers that side's SYN or FIN too:
    // after a SYN at 1000, the SYN+ACK carries seq 500000 and ack 1001.
    info.acknowledgement = (flags & kAck) != 0 ? next[direction ^ 1] : 0;
    // The increment comes after the fields are filled, so the SYN or FIN carries the number it
    // takes and the next segment carries one more.
    if ((flags & (kSyn | kFin)) != 0) ++next[direction];
    return info;
  }
};

// The parameter pairs a sequence with the strict flag.
class StateTableTest : public ConnTrackTest, public ::testing::WithParamInterface<std::tuple<SequenceCase, bool>> {};

TEST_P(StateTableTest, SegmentsMoveTheStateAsTheTableSays) {
  const auto& [sequence, strict] = GetParam();
  track(kTrackOn | (strict ? kTrackStrict : 0));
  ConnTrackTcpBlock tcp = {};
  // Every sequence starts from state 1 (New), with both direction windows at zero.
  tcp.state = kTcpStateNew;
  StackModel stack;
  for (size_t i = 0; i < sequence.steps.size(); ++i) {
    const Step& step = sequence.steps[i];
    const TcpSegmentInfo segment = stack.segment(step.direction, step.flags);
    const BOOLEAN valid = ConnTrack_CheckTcpSegment(&tcp, &segment, step.direction);
    // Without strict checking every segment must be valid. With it, only the steps marked
    // valid_when_strict.
    EXPECT_EQ(valid != FALSE, !strict || step.valid_when_strict) << "step " << i;
    EXPECT_EQ(tcp.state, step.state) << "step " << i;
  }
}

// Combine runs every sequence in both modes. The name joins the case name with "Strict" or
// "Loose", e.g. "HandshakeStrict".
INSTANTIATE_TEST_SUITE_P(Sequences, StateTableTest,
                         ::testing::Combine(::testing::ValuesIn(kSequences), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<StateTableTest::ParamType>& named) {
                           return std::string(std::get<0>(named.param).name) +
                                  (std::get<1>(named.param) ? "Strict" : "Loose");
                         });

// States 0, 2, 10, 11 and 12 have empty rows in both directions. With no rule to match, an ACK is
// valid (no strict checking here) and leaves the state as it was.
TEST_F(ConnTrackTest, EveryStateWithoutRulesKeepsItsState) {
  track(kTrackOn);
  for (ULONG state : {0u, 2u, 10u, 11u, 12u}) {
    for (ULONG direction : {0u, 1u}) {
      ConnTrackTcpBlock tcp = {};
      tcp.state = state;
      // Fields in order: present, flags, sequence 100, acknowledgement 0, payload length 0.
      TcpSegmentInfo segment = {1, kAck, 100, 0, 0};
      EXPECT_TRUE(ConnTrack_CheckTcpSegment(&tcp, &segment, direction));
      EXPECT_EQ(tcp.state, state);
      EXPECT_EQ(TcpConnTrackStateTable[state][direction].count, 0u);
    }
  }
}

// ---- The window of strict checking

// A connection established in both directions: direction 0 has sent up to 1000 and had 1000
// acknowledged, direction 1 up to 6000 with 5000 acknowledged.
ConnTrackTcpBlock established_block() {
  // Both directions are filled as a finished handshake would leave them. The window cases measure
  // their diffs from these four numbers.
  ConnTrackTcpBlock tcp = {};
  tcp.state = kTcpStateEstablished;
  tcp.direction[0] = {1000, 1000};
  tcp.direction[1] = {6000, 5000};
  return tcp;
}

struct WindowCase {
  const char* name;
  // Sent from direction 0, so its sequence is checked against direction 0's highest, 1000, and its
  // acknowledgement against direction 1's lowest, 5000, and highest, 6000.
  TcpSegmentInfo segment;  // in direction 0
  bool valid;
  // Text expected in the single "[SEQACK " line; null when the segment is valid and nothing is
  // logged.
  const char* line;  // the "dbg2" line's text, or null
  ULONG highest0;    // afterwards
  ULONG lowest1;
};

// Lies within kConnTrackMinimumWindow and kConnTrackMaximumWindow, so the policy keeps it
// unchanged.
constexpr ULONG kWindow = 4096;

// Worked numbers: TooOldSeq sends 1000-4097, 4097 below the highest, so diff=-4097. TooNewEnd
// sends 5086 with 20 bytes, ending at 5106, 4106 past 1000. TooOldAck sends ACK 903 (0x387)
// against 5000 (0x1388). AckInTheFuture sends ACK 6001 (0x1771) against the top, 6000 (0x1770). In
// both ACK cases the sequence part has already raised highest0 to 1001.
const WindowCase kWindowCases[] = {
    {"InOrderData", {1, kAck, 1000, 5000, 100}, true, nullptr, 1100, 5000},
    {"AckAdvances", {1, kAck, 1000, 5500, 0}, true, nullptr, 1001, 5500},
    {"OlderAckKeepsTheLowest", {1, kAck, 1000, 4990, 0}, true, nullptr, 1001, 5000},
    {"OldButInsideTheWindow", {1, kAck, 1000 - kWindow, 5000, 0}, true, nullptr, 1000, 5000},
    {"TooOldSeq", {1, kAck, 1000 - kWindow - 1, 5000, 0}, false, "Too old SEQ in TCP packet: diff=-4097", 1000, 5000},
    {"NewestInsideTheWindow", {1, 0, 1000 + kWindow, 0, 0}, true, nullptr, 1000 + kWindow, 5000},
    {"TooNewSeq", {1, kAck, 1000 + kWindow + 1, 5000, 0}, false, "Too new SEQ in TCP packet: diff=4097", 1000, 5000},
    {"TooNewEnd", {1, kAck, 1000 + kWindow - 10, 5000, 20}, false, "Too new SEQ in TCP packet: diff=4106", 1000, 5000},
    {"TooOldAck", {1, kAck, 1000, 5000 - kWindow - 1, 0}, false,
     "Too old ACK in TCP packet: ACK=0x387; PrevACK=0x1388; diff=-4097", 1001, 5000},
    {"AckInTheFuture", {1, kAck, 1000, 6001, 0}, false, "ACK for some SEQ in future: ACK=0x1771; TOP=0x1770; diff=-1",
     1001, 5000},
};

class WindowTest : public ConnTrackTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowTest, ASegmentOutsideTheWindowIsInvalidWithItsLine) {
  const WindowCase& window_case = GetParam();
  // Strict checking with the 4096 window is needed; without strict checking no window check runs
  // at all.
  track(kTrackOn | kTrackStrict, kWindow);
  ConnTrackTcpBlock tcp = established_block();
  EXPECT_EQ(ConnTrack_CheckTcpSegment(&tcp, &window_case.segment, 0) != FALSE, window_case.valid);
  EXPECT_EQ(tcp.direction[0].highest, window_case.highest0);
  EXPECT_EQ(tcp.direction[1].lowest, window_case.lowest1);
  // An invalid segment writes exactly one "[SEQACK " line, and a valid one writes none.
  EXPECT_EQ(lines_with("[SEQACK "), window_case.line != nullptr ? 1u : 0u);
  if (window_case.line != nullptr) {
    EXPECT_EQ(lines_with(window_case.line), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Segments, WindowTest, ::testing::ValuesIn(kWindowCases),
                         [](const ::testing::TestParamInfo<WindowCase>& named) { return named.param.name; });

// A lowest of 0 means direction 1 has had nothing acknowledged. So an ACK 0x8FFFFFF0 far beyond
// any window is adopted as the lowest. It lies below direction 1's highest, 0x90000000, so it is
// not in the future either.
TEST_F(ConnTrackTest, AFarAckIsAdoptedWhileNothingWasAcknowledged) {
  track(kTrackOn | kTrackStrict, kWindow);
  ConnTrackTcpBlock tcp = established_block();
  tcp.direction[1] = {0x90000000, 0};
  const TcpSegmentInfo segment = {1, kAck, 1000, 0x8FFFFFF0, 0};
  EXPECT_TRUE(ConnTrack_CheckTcpSegment(&tcp, &segment, 0));
  EXPECT_EQ(tcp.direction[1].lowest, 0x8FFFFFF0u);
  EXPECT_EQ(lines_with("[SEQACK "), 0u);
}

// The SYN+ACK in SYN-seen sets both sides from itself. Its SYN takes one number, so direction 1's
// highest becomes 0x70000001, and its ACK becomes direction 0's lowest. No window check runs,
// although direction 1's highest was still 0.
TEST_F(ConnTrackTest, ASynAnswerSetsBothSidesWithoutWindowChecks) {
  track(kTrackOn | kTrackStrict, kWindow);
  ConnTrackTcpBlock tcp = {};
  tcp.state = kTcpStateSynSeen;
  tcp.direction[0].highest = 0x10000001;
  const TcpSegmentInfo answer = {1, kSyn | kAck, 0x70000000, 0x10000001, 0};
  EXPECT_TRUE(ConnTrack_CheckTcpSegment(&tcp, &answer, 1));
  EXPECT_EQ(tcp.state, kTcpStateSynAckSeen);
  EXPECT_EQ(tcp.direction[1].highest, 0x70000001u);
  EXPECT_EQ(tcp.direction[0].lowest, 0x10000001u);
}

// The far segment is valid, and direction 0's highest stays at 1000. Loose checking neither checks
// nor updates the window fields.
TEST_F(ConnTrackTest, WithoutStrictCheckingTheWindowIsNotLookedAt) {
  track(kTrackOn, kWindow);
  ConnTrackTcpBlock tcp = established_block();
  const TcpSegmentInfo far = {1, kAck, 0x40000000, 0x50000000, 0};
  EXPECT_TRUE(ConnTrack_CheckTcpSegment(&tcp, &far, 0));
  EXPECT_EQ(tcp.direction[0].highest, 1000u);
  EXPECT_EQ(lines_with("[SEQACK "), 0u);
}

// ---- Settings from the policy

struct PolicyCase {
  const char* name;
  // Server policy flags. The value 2 is gateway mode, which tracks without TCP states.
  uint8_t policy_flags;
  // The tracking bits: kTrackOn, kTrackStrict, kTrackList.
  uint8_t tracking;
  // 0 keeps the window already set. The default applies on a fresh start.
  uint32_t window;
  ConnTrackSettings expected;
};

// Expected fields in order: enabled, tcp_state, strict, address_list, window. The strict bit alone
// turns nothing on, except in gateway mode. A window of 100 is raised to 1024, and 0x7FFFFFFF is
// cut to 0x40000000. The list bit counts even with no conditions.
const PolicyCase kPolicyCases[] = {
    {"Off", 0, 0, 0, {0, 0, 0, 0, kConnTrackDefaultWindow}},
    {"On", 0, kTrackOn, 0, {1, 1, 0, 0, kConnTrackDefaultWindow}},
    {"Strict", 0, kTrackOn | kTrackStrict, 0, {1, 1, 1, 0, kConnTrackDefaultWindow}},
    {"GatewayModeTracksWithoutStates", 2, kTrackStrict, 0, {1, 0, 1, 0, kConnTrackDefaultWindow}},
    {"StrictAloneIsOff", 0, kTrackStrict, 0, {0, 0, 0, 0, kConnTrackDefaultWindow}},
    {"WindowTaken", 0, kTrackOn, 5000, {1, 1, 0, 0, 5000}},
    {"WindowRaised", 0, kTrackOn, 100, {1, 1, 0, 0, kConnTrackMinimumWindow}},
    {"WindowCut", 0, kTrackOn, 0x7FFFFFFF, {1, 1, 0, 0, kConnTrackMaximumWindow}},
    {"EmptyListEnabled", 0, kTrackOn | kTrackList, 0, {1, 1, 0, 1, kConnTrackDefaultWindow}},
};

class PolicyTest : public ConnTrackTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyTest, TheServerPolicySetsTracking) {
  const PolicyCase& policy = GetParam();
  track(policy.tracking, policy.window, {}, policy.policy_flags);
  const ConnTrackSettings settings = ConnTrack_GetSettings();
  EXPECT_EQ(settings.enabled, policy.expected.enabled);
  EXPECT_EQ(settings.tcp_state, policy.expected.tcp_state);
  EXPECT_EQ(settings.strict, policy.expected.strict);
  EXPECT_EQ(settings.address_list, policy.expected.address_list);
  EXPECT_EQ(settings.window, policy.expected.window);
}

INSTANTIATE_TEST_SUITE_P(Policies, PolicyTest, ::testing::ValuesIn(kPolicyCases),
                         [](const ::testing::TestParamInfo<PolicyCase>& named) { return named.param.name; });

// A second policy with window 0 still changes the strict flag, but keeps the 5000 of the first.
TEST_F(ConnTrackTest, AWindowOfZeroKeepsTheWindowBefore) {
  track(kTrackOn, 5000);
  track(kTrackOn | kTrackStrict, 0);
  EXPECT_EQ(ConnTrack_GetSettings().window, 5000u);
  EXPECT_EQ(ConnTrack_GetSettings().strict, 1);
}

// ---- Packets

TEST_F(ConnTrackTest, AFirstSegmentWithoutSynIsInvalidAndMakesNoRecordWhenStrict) {
  track(kTrackOn | kTrackStrict);
  // The frame is an incoming ACK with sequence 1000 and acknowledgement 2000, and no SYN before
  // it.
  const Tracked tracked = process(segment_frame(true, kAck, 1000, 2000), true);
  // An invalid packet still returns success. Only `invalid` marks it, and no record is made.
  EXPECT_EQ(tracked.status, STATUS_SUCCESS);
  EXPECT_EQ(tracked.invalid, 1);
  EXPECT_FALSE(tracked.recorded);
  EXPECT_EQ(record_count(), 0u);
}

TEST_F(ConnTrackTest, AFirstSegmentWithoutSynIsTrackedWhenNotStrict) {
  track(kTrackOn);
  const Tracked tracked = process(segment_frame(true, kAck, 1000, 2000), true);
  EXPECT_EQ(tracked.invalid, 0);
  EXPECT_TRUE(tracked.recorded);
  EXPECT_EQ(tracked.is_new, 1);
  EXPECT_EQ(tracked.state, kTcpStateNew);
}

// Gateway mode turns TCP state tracking off. The ACK is valid despite the strict bit, and its
// record starts in state 5.
TEST_F(ConnTrackTest, WithoutStateTrackingTcpStartsEstablished) {
  track(kTrackStrict, 0, {}, 2);  // gateway mode
  const Tracked tracked = process(segment_frame(true, kAck, 1000, 2000), true);
  EXPECT_EQ(tracked.invalid, 0);
  EXPECT_EQ(tracked.state, kTcpStateEstablished);
}

// The outgoing SYN (seq 100) creates the record as direction 0. The incoming SYN+ACK (seq 900, ack
// 101) has the reversed addresses, yet finds the same record as direction 1. The closing ACK (101,
// 901) reaches state 5 with still a single record.
TEST_F(ConnTrackTest, TheReplyFindsTheFlowInTheOtherDirection) {
  track(kTrackOn | kTrackStrict);
  const Tracked syn = process(segment_frame(false, kSyn, 100, 0), false);
  EXPECT_EQ(syn.is_new, 1);
  EXPECT_EQ(syn.direction, 0u);
  const Tracked answer = process(segment_frame(true, kSyn | kAck, 900, 101), true);
  EXPECT_EQ(answer.invalid, 0);
  EXPECT_EQ(answer.is_new, 0);
  EXPECT_EQ(answer.direction, 1u);
  EXPECT_EQ(answer.state, kTcpStateSynAckSeen);
  const Tracked ack = process(segment_frame(false, kAck, 101, 901), false);
  EXPECT_EQ(ack.direction, 0u);
  EXPECT_EQ(ack.state, kTcpStateEstablished);
  EXPECT_EQ(record_count(), 1u);
  // The counter runs since start, so earlier tests may already have added to it.
  EXPECT_EQ(ConnTrack_ProcessedPackets() >= 3, true);
}

// The handshake leaves direction 0's highest at 101, so a sequence 8192 past it breaks the 4096
// window.
TEST_F(ConnTrackTest, AnInvalidSegmentOfAFlowIsNotSeen) {
  track(kTrackOn | kTrackStrict, kWindow);
  process(segment_frame(false, kSyn, 100, 0), false);
  process(segment_frame(true, kSyn | kAck, 900, 101), true);
  const Tracked before = process(segment_frame(false, kAck, 101, 901), false);
  // One second passes, so a stale segment that updated the time would change last_seen.
  advance(platform::seconds(1));
  const Tracked stale = process(segment_frame(false, kAck, 101 + 2 * kWindow, 901), false);
  EXPECT_EQ(stale.invalid, 1);
  // An invalid segment leaves the direction's last-seen tick as the valid segment before it set
  // it.
  EXPECT_EQ(stale.last_seen[0], before.last_seen[0]);
  EXPECT_EQ(lines_with("Too new SEQ in TCP packet"), 1u);
}

TEST_F(ConnTrackTest, TheAddressListExcusesUnlistedAddresses) {
  const Peer listed = {0xC6336408, 443};
  const Peer unlisted = {0xC6336409, 443};
  // Strict checking with the list bit: only listed addresses are held to the checks.
  track(kTrackOn | kTrackStrict | kTrackList, 0, {host_condition(listed.address)});
  // The same lone ACK is refused for the listed peer and recorded for the unlisted one.
  const Tracked from_listed = process(segment_frame(true, kAck, 1000, 2000, 0, listed), true);
  EXPECT_EQ(from_listed.invalid, 1);
  EXPECT_FALSE(from_listed.recorded);
  const Tracked from_unlisted = process(segment_frame(true, kAck, 1000, 2000, 0, unlisted), true);
  EXPECT_EQ(from_unlisted.invalid, 0);
  EXPECT_TRUE(from_unlisted.recorded);
  // An invalid segment of an existing flow: invalid for the listed, excused for the unlisted.
  process(segment_frame(true, kSyn, 1000, 0, 0, listed), true);
  // The listed opener now answers its own SYN with a SYN+ACK. That is invalid for it.
  EXPECT_EQ(process(segment_frame(true, kSyn | kAck, 1000, 0, 0, listed), true).invalid, 1);
  // The unlisted peer's existing flow gets the same SYN+ACK, and it is excused.
  EXPECT_EQ(process(segment_frame(true, kSyn | kAck, 1000, 0, 0, unlisted), true).invalid, 0);
}

TEST_F(ConnTrackTest, TheAddressListMatchesEitherAddress) {
  // Enables the list with the local address as its only condition.
  track(kTrackOn | kTrackList, 0, {host_condition(conn_track_testing::kLocalIp)});
  UCHAR checked = 0;
  ConnTrackKey key = {};
  key.kind = kConnTrackKeyIPv4;
  key.protocol = 17;
  const uint32_t local = conn_track_testing::kLocalIp;
  // The key keeps addresses in network order, so the host-order constant is written most
  // significant byte first.
  const uint8_t local_bytes[4] = {static_cast<uint8_t>(local >> 24), static_cast<uint8_t>(local >> 16),
                                  static_cast<uint8_t>(local >> 8), static_cast<uint8_t>(local)};
  std::memcpy(key.destination, local_bytes, 4);
  EXPECT_TRUE(ConnTrack_IsAddressListed(&key, &checked));
  EXPECT_EQ(checked, 1);
  std::memset(key.destination, 0, 4);
  std::memcpy(key.source, local_bytes, 4);
  EXPECT_TRUE(ConnTrack_IsAddressListed(&key, &checked));
  std::memset(key.source, 0, 4);
  // Neither address is set now, so the key is not listed. *checked stays 1, since a list is
  // enabled.
  EXPECT_FALSE(ConnTrack_IsAddressListed(&key, &checked));
  EXPECT_EQ(checked, 1);
  // Without the list bit no list is consulted: FALSE, and *checked is 0.
  track(kTrackOn);
  EXPECT_FALSE(ConnTrack_IsAddressListed(&key, &checked));
  EXPECT_EQ(checked, 0);
}

TEST_F(ConnTrackTest, TheKeyHoldsTheHeadersBytesAndTheAdaptersIndex) {
  // The hook answers 0x0102 as the adapter's index, so its two bytes are recognisable in the key.
  gExternalAdaptOps.ExternalAdaptGetIndex2 = [](PVOID) { return USHORT{0x0102}; };
  track(kTrackOn);
  const Tracked tracked = process(segment_frame(true, kSyn, 1000, 0), true);
  // Laid out as ConnTrackKey: EtherType 0x0800 and kind 2 in host order, protocol 6, the source
  // address, port 0x01BB, the destination, port 0xC350, and adapter index 0x0102 in host order.
  const uint8_t expected[19] = {0x00, 0x08, 0x02, 0x00, 6,    198, 51,   100, 7, 0x01,
                                0xBB, 192,  0,    2,    10,   0xC3, 0x50, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(&tracked.key, expected, sizeof expected));
  // The adapter's reference count must be back at 0 once the packet has been processed.
  EXPECT_EQ(adapter().references, 0);
}

TEST_F(ConnTrackTest, APacketOtherThanIPv4HasNoKey) {
  track(kTrackOn);
  // An ARP frame: EtherType 0x0806 with 28 zero bytes.
  const frames::Bytes arp = packet_filter_testing::ethernet(frames::Bytes(28, 0), 0x0806);
  auto test_packet = packet(arp, true);
  // Fields: incoming, protocol 0, transport offset 14 (right after the Ethernet header), no header
  // read yet.
  ConnTrackTransportInfo transport = {1, 0, 14, nullptr};
  ConnTrackKey key;
  TcpSegmentInfo segment;
  EXPECT_EQ(ConnTrack_BuildKey(test_packet->get(), &transport, &key, &segment), STATUS_NOT_SUPPORTED);
  // Both outputs are preset to non-default values, so the test shows that the call resets them to
  // 0 and null.
  UCHAR invalid = 1;
  ConnTrackInfo* record = nullptr;
  // Null is_new and direction pointers are accepted.
  EXPECT_EQ(ConnTrackMgr_ProcessPacket(test_packet->get(), &transport, &invalid, &record, nullptr, nullptr),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(invalid, 0);
  EXPECT_EQ(record, nullptr);
}

TEST_F(ConnTrackTest, TheSegmentCarriesItsNumbersAndPayloadLength) {
  track(kTrackOn);
  auto test_packet = packet(segment_frame(true, kAck | kFin, 0x01020304, 0x0A0B0C0D, 37), true);
  // The transport header starts at 34: the 14-byte Ethernet header plus a 20-byte IPv4 header.
  ConnTrackTransportInfo transport = {1, 6, 34, nullptr};
  ConnTrackKey key;
  TcpSegmentInfo segment;
  ASSERT_EQ(ConnTrack_BuildKey(test_packet->get(), &transport, &key, &segment), STATUS_SUCCESS);
  EXPECT_EQ(segment.present, 1);
  EXPECT_EQ(segment.flags, kAck | kFin);
  EXPECT_EQ(segment.sequence, 0x01020304u);
  EXPECT_EQ(segment.acknowledgement, 0x0A0B0C0Du);
  // The payload length comes from the IPv4 total length less both header lengths. Here it is the
  // 37 bytes the frame carries.
  EXPECT_EQ(segment.payload_length, 37u);
}

}  // namespace
