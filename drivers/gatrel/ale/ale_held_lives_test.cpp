// Lives whose ALE authorization Gatrel holds until the virtual-connection manager's double answers:
// outbound connects waiting in their thread's APC, re-authorized inside the completion or later on
// the engine's thread; inbound connections held by ForceConnectionsSuspend bit 0.

#include <string>

#include "ale_test_support.h"
#include "wfp/control/pend.h"

namespace {

using ale_testing::AleCalloutsTest;
using ale_testing::answered_after;
using ale_testing::Direction;
using ale_testing::injections;
using ale_testing::Protocol;
using hostsim::Outcome;
using wfp::control::ReauthorizationMode;
using wfp::control::TransportDirection;

std::string held_case_name(const char* name) {
  std::string text = name;
  for (char& ch : text) ch = ch == ' ' || ch == ',' ? '_' : ch;
  return text;
}

// The trace entries of the life at its authorization layer: the first classification and the
// re-authorization, when there was one.
std::vector<hostsim::TraceEntry> authorizations(const hostsim::LifeResult& result) {
  std::vector<hostsim::TraceEntry> entries;
  for (const hostsim::TraceEntry& entry : result.trace) {
    if (entry.layer.starts_with("ALE_AUTH_")) entries.push_back(entry);
  }
  return entries;
}

// ---- Outbound

struct HeldConnectCase {
  const char* name;
  Protocol protocol;
  ReauthorizationMode mode;
  LONGLONG answer_ms;  // the manager's answer after the creation
  bool refuse;
};

class AleHeldConnectTest : public AleCalloutsTest, public ::testing::WithParamInterface<HeldConnectCase> {};

TEST_P(AleHeldConnectTest, WaitsInItsThreadForTheDecisionWhichItsReauthorizationApplies) {
  const HeldConnectCase& c = GetParam();
  manager().create_always(answered_after(c.answer_ms, c.refuse));
  start();
  wfp::control::set_reauthorization_mode(c.mode);
  const hostsim::LifeResult result = run(life(c.protocol, Direction::kOutbound));

  EXPECT_EQ(result.outcome, c.refuse ? Outcome::kBlocked : Outcome::kClosed) << hostsim::outcome_text(result.outcome);
  const std::vector<hostsim::TraceEntry> entries = authorizations(result);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].verdict.pended_operation, 0u);
  EXPECT_EQ(entries[0].out_flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB, FWPS_CLASSIFY_OUT_FLAG_ABSORB);
  EXPECT_TRUE(entries[1].reauthorization);
  EXPECT_EQ(entries[1].verdict.action, c.refuse ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT);
  // The application's thread waited in the APC, in steps of 300 ms, until the authorization was done
  // with the packet: its connect returned once answered.
  EXPECT_EQ(entries[0].time - result.trace.front().time, platform::milliseconds(c.answer_ms));
  const ULONG steps = static_cast<ULONG>(c.answer_ms / 300 + 1);
  EXPECT_EQ(count_lines("WaitClassifyCompletedAPCRoutine waits " + std::to_string(steps) + " times. Status: 0"), 1u);
  EXPECT_EQ(manager().waits().size(), 1u);

  // Re-injected after the completion returned (inside it) or at once (later), and only once.
  const int completion_type = c.mode == ReauthorizationMode::kInsideCall ? 1 : 2;
  EXPECT_EQ(lines_with("(completion type: " + std::to_string(completion_type) + ")"), 1u);
  const bool datagram = c.protocol == Protocol::kUdp && !c.refuse;
  EXPECT_EQ(injections(TransportDirection::kSend), datagram ? 1u : 0u);
  EXPECT_EQ(result.outbound.delivered, datagram ? ale_testing::bytes_of("first datagram") : std::vector<UINT8>{});
  EXPECT_EQ(count_lines("Connection blocked"), c.refuse ? 1u : 0u);
  EXPECT_EQ(lines_with("Pended packet injection skipped because of inspection result"), c.refuse ? 1u : 0u);
  EXPECT_EQ(lines_with(" dropped (in disconnecting state)"), c.refuse ? 1u : 0u);
  EXPECT_EQ(lines_with("FindConnection for ALE_AUTH_CONNECT layer re-authorization failed"), 0u);
}

const HeldConnectCase kHeldConnectCases[] = {
    {"TCP allowed inside the completion", Protocol::kTcp, ReauthorizationMode::kInsideCall, 1000, false},
    {"TCP allowed later", Protocol::kTcp, ReauthorizationMode::kEngineThread, 1000, false},
    {"UDP allowed inside the completion", Protocol::kUdp, ReauthorizationMode::kInsideCall, 1000, false},
    {"UDP allowed later", Protocol::kUdp, ReauthorizationMode::kEngineThread, 1000, false},
    {"TCP refused", Protocol::kTcp, ReauthorizationMode::kInsideCall, 1000, true},
    {"UDP refused later", Protocol::kUdp, ReauthorizationMode::kEngineThread, 1000, true},
    // Past the connecting checker's 21 s: a held attempt is left alone until decided.
    {"TCP refused 30 s into the hold", Protocol::kTcp, ReauthorizationMode::kInsideCall, 30000, true},
    {"UDP refused 30 s into the hold", Protocol::kUdp, ReauthorizationMode::kEngineThread, 30000, true},
};

INSTANTIATE_TEST_SUITE_P(Lives, AleHeldConnectTest, ::testing::ValuesIn(kHeldConnectCases),
                         [](const auto& info) { return held_case_name(info.param.name); });

// ---- Inbound

struct HeldAcceptCase {
  const char* name;
  Protocol protocol;
  ReauthorizationMode mode;
  bool refuse;
};

class AleHeldAcceptTest : public AleCalloutsTest, public ::testing::WithParamInterface<HeldAcceptCase> {};

TEST_P(AleHeldAcceptTest, IsDecidedByTheManagerAndItsPacketComesBackOnlyWhenAllowed) {
  const HeldAcceptCase& c = GetParam();
  put_setting("ForceConnectionsSuspend", 1);
  manager().create_always(answered_after(2000, c.refuse));
  start();
  wfp::control::set_reauthorization_mode(c.mode);
  const hostsim::LifeResult result = run(life(c.protocol, Direction::kInbound));

  ASSERT_EQ(manager().creations().size(), 1u);
  EXPECT_EQ(manager().creations()[0].wait_mode, kVconnWaitSuspended);
  EXPECT_EQ(count_lines("WaitClassifyCompletedAPCRoutine"), 0u) << "no thread waits for an accept";
  if (c.refuse) {
    EXPECT_EQ(result.outcome, Outcome::kBlocked) << hostsim::outcome_text(result.outcome);
    EXPECT_EQ(injections(TransportDirection::kReceive), 0u);
    EXPECT_TRUE(result.inbound.delivered.empty());
  } else {
    EXPECT_EQ(result.outcome, Outcome::kClosed) << hostsim::outcome_text(result.outcome);
    ASSERT_EQ(injections(TransportDirection::kReceive), 1u);
    // The clone comes back through the accept layer as this driver's own packet.
    EXPECT_EQ(lines_with("is already injected by self"), 1u);
    const std::vector<hostsim::TraceEntry> entries = authorizations(result);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[1].reauthorization);
    EXPECT_EQ(entries[1].verdict.action, FWP_ACTION_PERMIT);
    if (c.protocol == Protocol::kUdp) EXPECT_EQ(result.inbound.delivered, ale_testing::bytes_of("first datagram"));
  }
}

const HeldAcceptCase kHeldAcceptCases[] = {
    {"TCP allowed", Protocol::kTcp, ReauthorizationMode::kInsideCall, false},
    {"UDP allowed", Protocol::kUdp, ReauthorizationMode::kEngineThread, false},
    {"TCP refused", Protocol::kTcp, ReauthorizationMode::kInsideCall, true},
    {"UDP refused", Protocol::kUdp, ReauthorizationMode::kInsideCall, true},
};

INSTANTIATE_TEST_SUITE_P(Lives, AleHeldAcceptTest, ::testing::ValuesIn(kHeldAcceptCases),
                         [](const auto& info) { return held_case_name(info.param.name); });

}  // namespace
