// Lives whose ALE authorization Gatrel holds until the virtual-connection manager's double answers:
// outbound connects waiting in their thread's APC, re-authorized inside the completion or later on
// the engine's thread; inbound connections held by ForceConnectionsSuspend bit 0.

#include <atomic>
#include <memory>
#include <string>

#include "ale/ale_pending.h"
#include "base/scheduler.h"
#include "connections/ale_callouts_test_support.h"
#include "km/control/pool.h"
#include "km/control/system.h"
#include "testing/kernel/background_thread.h"
#include "wfp/control/pend.h"

namespace {

using ale_callouts_testing::AleCalloutsTest;
using ale_callouts_testing::answered_after;
using ale_callouts_testing::Direction;
using ale_callouts_testing::injections;
using ale_callouts_testing::Protocol;
using hostsim::Outcome;
using wfp::control::ReauthorizationMode;
using wfp::control::TransportDirection;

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
  EXPECT_EQ(result.outbound.delivered,
            datagram ? ale_callouts_testing::bytes_of("first datagram") : std::vector<UINT8>{});
  // A refusal disconnects the connection: its re-authorization meets the disconnect filter, whose
  // callout blocks it ahead of the connect callout and settles the held packet.
  EXPECT_EQ(lines_with("Detected outgoing connection, that should be blocked: "), c.refuse ? 1u : 0u);
  EXPECT_EQ(lines_with("Pended packet injection skipped because of inspection result"), c.refuse ? 1u : 0u);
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
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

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
  hostsim::HostConfig config;
  config.pend_timeout = platform::seconds(5);
  start(config);
  wfp::control::set_reauthorization_mode(c.mode);
  hostsim::LifeScript script = life(c.protocol, Direction::kInbound);
  if (c.protocol == Protocol::kTcp) script.syn_retries = 1;
  const hostsim::LifeResult result = run(script);

  ASSERT_EQ(manager().creations().size(), 1u);
  EXPECT_EQ(manager().creations()[0].wait_mode, kVconnWaitSuspended);
  EXPECT_EQ(count_lines("WaitClassifyCompletedAPCRoutine"), 0u) << "no thread waits for an accept";
  const std::vector<hostsim::TraceEntry> entries = authorizations(result);
  if (c.refuse) {
    // Nothing comes back: the listener never sees the packet, and a SYN sent again meets the
    // refused connection.
    EXPECT_EQ(injections(TransportDirection::kReceive), 0u);
    EXPECT_TRUE(result.inbound.delivered.empty());
    if (c.protocol == Protocol::kTcp) {
      EXPECT_EQ(result.outcome, Outcome::kBlocked) << hostsim::outcome_text(result.outcome);
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_FALSE(entries[1].reauthorization);
      EXPECT_EQ(entries[1].verdict.action, FWP_ACTION_BLOCK);
      // By the disconnect callout of the refused connection's five-tuple.
      EXPECT_EQ(lines_with("Detected incoming connection, that should be blocked: "), 1u);
    } else {
      EXPECT_EQ(result.outcome, Outcome::kPended) << hostsim::outcome_text(result.outcome);
      EXPECT_EQ(entries.size(), 1u);
    }
  } else {
    EXPECT_EQ(result.outcome, Outcome::kClosed) << hostsim::outcome_text(result.outcome);
    ASSERT_EQ(injections(TransportDirection::kReceive), 1u);
    // The clone comes back through the accept layer as this driver's own packet.
    EXPECT_EQ(lines_with("is already injected by self"), 1u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[1].reauthorization);
    EXPECT_EQ(entries[1].verdict.action, FWP_ACTION_PERMIT);
    if (c.protocol == Protocol::kUdp) {
      EXPECT_EQ(result.inbound.delivered, ale_callouts_testing::bytes_of("first datagram"));
    }
  }
}

const HeldAcceptCase kHeldAcceptCases[] = {
    {"TCP allowed", Protocol::kTcp, ReauthorizationMode::kInsideCall, false},
    {"UDP allowed", Protocol::kUdp, ReauthorizationMode::kEngineThread, false},
    {"TCP refused", Protocol::kTcp, ReauthorizationMode::kInsideCall, true},
    {"UDP refused", Protocol::kUdp, ReauthorizationMode::kInsideCall, true},
};

INSTANTIATE_TEST_SUITE_P(Lives, AleHeldAcceptTest, ::testing::ValuesIn(kHeldAcceptCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

}  // namespace

namespace {

using ale_callouts_testing::AleCalloutsTest;
using ale_callouts_testing::answered_after;
using ale_callouts_testing::Direction;
using ale_callouts_testing::Protocol;
using hostsim::Outcome;

// ---- The connecting thread's wait, when it cannot be had

BOOLEAN refuse_insertion(PKAPC, PVOID, PVOID, KPRIORITY) { return FALSE; }

enum class ApcFault { kInsertion, kRecord, kApcObject };

struct ApcFaultCase {
  const char* name;
  ApcFault fault;
};

class AleApcFaultTest : public AleCalloutsTest, public ::testing::WithParamInterface<ApcFaultCase> {};

TEST_P(AleApcFaultTest, LeavesTheConnectHeldWithoutItsThreadWaiting) {
  const ApcFaultCase& c = GetParam();
  manager().create_always(answered_after(1000));
  // The thread has ended, as far as the insertion can tell.
  if (c.fault == ApcFault::kInsertion) {
    km::control::set_system_routine("KeInsertQueueApc", reinterpret_cast<void*>(&refuse_insertion));
  }
  start();
  const ULONG tag = km::pool_tag(c.fault == ApcFault::kRecord ? "tWwc" : "tbqa");
  if (c.fault != ApcFault::kInsertion) km::control::fail_allocations(tag, true);
  const hostsim::LifeResult result = run(life(Protocol::kTcp, Direction::kOutbound));
  if (c.fault != ApcFault::kInsertion) km::control::fail_allocations(tag, false);

  EXPECT_EQ(result.outcome, Outcome::kClosed) << hostsim::outcome_text(result.outcome);
  const std::vector<hostsim::TraceEntry> entries = authorizations(result);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].time, result.trace.front().time) << "the connect returned at once";
  EXPECT_EQ(entries[1].time - entries[0].time, platform::seconds(1)) << "decided when answered";
  EXPECT_EQ(count_lines("KeInsertQueueApc failed: 0xC0000001"), c.fault == ApcFault::kInsertion ? 1u : 0u);
  EXPECT_EQ(lines_with("WaitClassifyCompletedAPCRoutine"), 0u);
  // The record went once: the packet it held was released once, and nothing is left (tear-down).
  EXPECT_EQ(lines_with("-- Cleaned pended packet: "), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, AleApcFaultTest,
                         ::testing::Values(ApcFaultCase{"InsertionRefused", ApcFault::kInsertion},
                                           ApcFaultCase{"NoRecord", ApcFault::kRecord},
                                           ApcFaultCase{"NoApcObject", ApcFault::kApcObject}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Pending disabled while authorizations wait

class AlePendingDisabledTest : public AleCalloutsTest {
 protected:
  // Disables pending `after` from now on a thread of its own; the interrupt time it returned at.
  void disable_pending_after(platform::Time after) {
    disabler_ = std::make_unique<testing_support::BackgroundThread>([this, after] {
      LARGE_INTEGER delay;
      delay.QuadPart = -after;
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
      WFPSetPendingEnabled(FALSE);
      returned_at_ = platform::scheduler().interrupt_time();
    });
  }
  platform::Time disabled_returned_at() {
    disabler_->join();
    return returned_at_;
  }

  std::unique_ptr<testing_support::BackgroundThread> disabler_;
  std::atomic<platform::Time> returned_at_{0};
};

TEST_F(AlePendingDisabledTest, WaitsForARunningAuthorization) {
  manager().create_always(answered_after(3000));
  start();
  const platform::Time start_time = platform::scheduler().interrupt_time();
  disable_pending_after(platform::seconds(1));
  const hostsim::LifeResult result = run(life(Protocol::kTcp, Direction::kOutbound));
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  EXPECT_EQ(disabled_returned_at() - start_time, platform::seconds(3));
  EXPECT_EQ(count_lines("WaitClassifyCompletedAPCRoutine waits 11 times. Status: 0"), 1u);

  // Later connects are decided without a hold.
  const hostsim::LifeResult later = run(life(Protocol::kTcp, Direction::kOutbound));
  EXPECT_EQ(later.outcome, Outcome::kClosed);
  EXPECT_EQ(count_lines("WFPPendOperation failed: 0xC0000001"), 1u);
}

TEST_F(AlePendingDisabledTest, DropsAQueuedAuthorizationAndLetsItsConnectingThreadGo) {
  // Eight held connects whose answers never come keep every thread of stpAuthorizePending waiting
  // for the reply time-out; the life's authorization is queued behind them.
  for (int i = 0; i < 8; ++i) manager().create_next(ale_callouts_testing::never_answered());
  manager().create_always(answered_after(30000));
  start();
  const platform::Time start_time = platform::scheduler().interrupt_time();
  for (int i = 1; i <= 8; ++i) {
    EXPECT_NE(classify(attempt("10.0.0.5:40000", "192.0.2." + std::to_string(i) + ":80")).pended_operation, 0u);
  }
  disable_pending_after(platform::seconds(1));
  const hostsim::LifeResult result = run(life(Protocol::kTcp, Direction::kOutbound));

  // Its thread waited until the authorization was dropped; the held operation is completed as its
  // packet goes, without a decision, and the connection is permitted as the announcement left it.
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  const std::vector<hostsim::TraceEntry> entries = authorizations(result);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].time - start_time, platform::seconds(1));
  EXPECT_EQ(count_lines("WaitClassifyCompletedAPCRoutine waits 4 times. Status: 0"), 1u);
  EXPECT_EQ(entries[1].verdict.action, FWP_ACTION_PERMIT);
  // The running ones were waited for, to the end of their reply time-out.
  EXPECT_EQ(disabled_returned_at() - start_time, platform::milliseconds(vconn_testing::kReplyTimeoutMs));
  EXPECT_EQ(manager().waits().size(), 8u);
}

}  // namespace
