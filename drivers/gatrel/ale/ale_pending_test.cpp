// The pend itself: what refuses it and what a refusal leaves, the look-up of pended packets by
// endpoint, switching pending off while authorizations wait, and an authorization that cannot
// finish.
#include <functional>

#include "ale_test_support.h"
#include "km/time.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/common/mem_test_support.h"

namespace {

using ale_testing::AlePendingTest;
using ale_testing::callouts;
using ale_testing::kEndpoint;
using ale_testing::kUdp;
using wfp::control::PendState;

using AleRefusedPendTest = AlePendingTest;

// tWpp objects allocated now.
LONG live_packets() {
  // Allocations minus frees on the lookaside behind the tWpp allocator, so it counts the packets
  // still alive.
  const GENERAL_LOOKASIDE& list = mem_testing::lookaside_of(mem_testing::registered_fixed_alloc("tWpp"));
  return static_cast<LONG>(list.TotalAllocates - list.TotalFrees);
}

// prepare breaks the request or the module before the classify. undo restores the module for the
// next case. line, when not null, must be logged exactly once.
struct RefusalCase {
  const char* name;
  std::function<void(wfp::control::ClassifyRequest&)> prepare;
  NTSTATUS status;
  const char* line;
  std::function<void()> undo;
};

TEST_F(AleRefusedPendTest, ARefusedPendLeavesThePermitAndNothingHeldOrPended) {
  const RefusalCase cases[] = {
      {"pending disabled", [](auto&) { WFPSetPendingEnabled(FALSE); }, STATUS_UNSUCCESSFUL, nullptr,
       [] { WFPSetPendingEnabled(TRUE); }},
      {"no completion handle",
       [](auto& r) { r.metadata.currentMetadataValues &= ~FWPS_METADATA_FIELD_COMPLETION_HANDLE; },
       STATUS_INVALID_PARAMETER, nullptr, [] {}},
      {"no process id", [](auto& r) { r.metadata.currentMetadataValues &= ~FWPS_METADATA_FIELD_PROCESS_ID; },
       STATUS_NOT_SUPPORTED, "There is no FIELD_PROCESS_ID in inMetaValues", [] {}},
      {"no compartment", [](auto& r) { r.metadata.currentMetadataValues &= ~FWPS_METADATA_FIELD_COMPARTMENT_ID; },
       STATUS_NOT_SUPPORTED, "There is no FIELD_COMPARTMENT_ID in inMetaValues", [] {}},
      {"a datagram without its endpoint",
       [](auto& r) { r.metadata.currentMetadataValues &= ~FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE; },
       STATUS_NOT_SUPPORTED, "There is no FIELD_TRANSPORT_ENDPOINT_HANDLE in inMetaValues", [] {}},
      {"control data announced without its bytes",
       [](auto& r) {
         // The flag says control data is present while the pointer is null and the length is 16,
         // which the allocation refuses.
         r.metadata.currentMetadataValues |= FWPS_METADATA_FIELD_TRANSPORT_CONTROL_DATA;
         r.metadata.controlData = nullptr;
         r.metadata.controlDataLength = 16;
       },
       STATUS_UNSUCCESSFUL, "Corrupted controlData field", [] {}},
      {"the pool takes no work", [](auto&) { SetThreadPoolAcceptingWork(&stpAuthorizePending, FALSE); },
       STATUS_DEVICE_REMOVED, "ScheduleThreadPoolWorkItem failed: 0xC00002B6",
       [] { SetThreadPoolAcceptingWork(&stpAuthorizePending, TRUE); }},
      {"the platform refuses the pend",
       [](auto&) { wfp::control::fail_call(wfp::control::EngineCall::kPendOperation, STATUS_FWP_CANNOT_PEND, 1); },
       STATUS_FWP_CANNOT_PEND, "FwpsPendOperation0 failed: 0xC0220104", [] {}},
  };
  // Each case clears the debug lines first, so the count after the loop sees only the last case,
  // the one whose item was scheduled before the platform refused the pend.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear_debug_lines();
    ConnObj* connection = new_connection(kConnAccessAllowed);
    wfp::control::ClassifyRequest request = connect_request(kUdp, datagram("query"));
    c.prepare(request);
    wfp::control::ClassifyVerdict verdict;
    EXPECT_EQ(classify_for(connection, request, &verdict), nullptr);
    // Undone straight after the classify, so later cases find pending on and the pool accepting
    // work.
    c.undo();
    EXPECT_EQ(last_pend_status(), c.status);
    // Every refusal leaves the verdict at permit and pends no operation.
    EXPECT_EQ(verdict.action, FWP_ACTION_PERMIT);
    EXPECT_EQ(verdict.pended_operation, 0u);
    if (c.line != nullptr) {
      EXPECT_EQ(count_lines(c.line), 1u);
    }
    run_until_idle();  // a work item scheduled before the pend failed has run by now
    // Any hold the attempt began has ended, whether or not its item ran.
    EXPECT_EQ(holds(connection), 0);
    EXPECT_FALSE(FindPendedPacketsOfEndpoint(kEndpoint, nullptr, nullptr));
    // Neither the refused packet nor the item's reference to it outlives the attempt.
    EXPECT_EQ(live_packets(), 0);
  }
  EXPECT_EQ(count_lines("There is no completion context for packet"), 1u) << "the item of the refused pend";
}

// Gathers the owners FindPendedPacketsOfEndpoint reports, answering `more` to each.
struct OwnerWalk {
  std::vector<ConnObj*> owners;
  BOOLEAN more = TRUE;

  // Records each owner and answers more; FALSE makes FindPendedPacketsOfEndpoint stop after the
  // first match.
  static BOOLEAN visit(ConnObj* owner, PVOID context) {
    auto* walk = static_cast<OwnerWalk*>(context);
    walk->owners.push_back(owner);
    return walk->more;
  }
};

using AleDisablingTest = AlePendingTest;

// Two attempts of one connection: the first item waits 10 s for the manager's answer, the second
// is queued behind it (one connection's items run one at a time).
TEST_F(AleDisablingTest, DisablingDropsQueuedAuthorizationsAndWaitsForTheRunningOne) {
  vconn_testing::CreationScript script;
  // The manager answers only after 10 s, which keeps the first item running while the second waits
  // behind it.
  script.async = vconn_testing::AsyncAnswer{.delay_ms = 10000};
  manager().create_next(script);
  ConnObj* connection = new_connection(kConnAccessUnchecked);
  conn_lists_testing::request_connecting(connection);
  ALEPendedPacket* running = classify_for(connection, connect_request(kUdp, datagram("first")));
  ALEPendedPacket* queued = classify_for(connection, connect_request(kUdp, datagram("second")));
  ASSERT_NE(running, nullptr);
  ASSERT_NE(queued, nullptr);
  run_until_idle();  // the first item waits for the answer, the second behind it
  // Each pended packet keeps a hold on the owner until its item is done, hence two.
  EXPECT_EQ(holds(connection), 2);

  EXPECT_TRUE(FindPendedPacketsOfEndpoint(kEndpoint, nullptr, nullptr));
  // Packets match by their exact endpoint handle only.
  EXPECT_FALSE(FindPendedPacketsOfEndpoint(kEndpoint + 8, nullptr, nullptr));
  OwnerWalk all;
  EXPECT_TRUE(FindPendedPacketsOfEndpoint(kEndpoint, OwnerWalk::visit, &all));
  EXPECT_EQ(all.owners, (std::vector<ConnObj*>{connection, connection}));
  OwnerWalk first_only{.more = FALSE};
  // Stopping after the first owner still reports a match.
  EXPECT_TRUE(FindPendedPacketsOfEndpoint(kEndpoint, OwnerWalk::visit, &first_only));
  EXPECT_EQ(first_only.owners.size(), 1u);

  const ULONG64 start = KeQueryInterruptTime();
  EXPECT_EQ(WFPSetPendingEnabled(FALSE), STATUS_SUCCESS);
  // 100'000'000 interrupt-time units of 100 ns are 10 s: disabling returned only after the running
  // item had its answer.
  EXPECT_GE(KeQueryInterruptTime() - start, 100'000'000u) << "waited for the running item";
  // Both done events are signaled: the running item finished, and the queued one was removed from
  // the pool without running.
  EXPECT_NE(KeReadStateEvent(ALEPendedPacketDoneEvent(queued)), 0);
  EXPECT_NE(KeReadStateEvent(ALEPendedPacketDoneEvent(running)), 0);
  EXPECT_EQ(count_lines("Entering function (IndicatePendedPacket) packet: " + pointer_text(running)), 1u);
  EXPECT_EQ(count_lines("Entering function (IndicatePendedPacket) packet: " + pointer_text(queued)), 0u)
      << "dropped unrun";
  run_until_idle();
  EXPECT_EQ(holds(connection), 0);
  EXPECT_EQ(injections().size(), 1u);
  // The look-up answers FALSE whenever pending is off, before reading the list.
  EXPECT_FALSE(FindPendedPacketsOfEndpoint(kEndpoint, nullptr, nullptr)) << "pending is off";
  // A new pend is refused for the same reason, with STATUS_UNSUCCESSFUL.
  EXPECT_EQ(classify_for(connection, connect_request(kUdp, datagram("third"))), nullptr);
  EXPECT_EQ(last_pend_status(), STATUS_UNSUCCESSFUL);

  // The dropped one's operation is completed when its packet goes.
  const auto operations = wfp::control::pended_operations();
  ASSERT_EQ(operations.size(), 2u);
  // The queued packet's operation, the second pended, was never completed by an item and stays
  // parked.
  EXPECT_EQ(operations[1].state, PendState::kParked);
  // Its last release runs the packet's destructor, whose clean-up completes the operation with no
  // list.
  release_packet(queued);
  EXPECT_EQ(count_lines("Finalizing pended operation (cleanup)."), 1u);
  EXPECT_EQ(wfp::control::pended_operations()[1].state, PendState::kReauthorized);
  // That completion injects nothing: the one injection is still the running item's.
  EXPECT_EQ(injections().size(), 1u);
  release_packet(running);
}

// Corbel running: the process look-up of a client is Corbel's.
class AleAuthorizationTest : public AlePendingTest {
 protected:
  // Corbel must start before the module for the fixture to go on, and its DLL must unload after
  // the module stops.
  void before_start() override { ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS); }
  void after_stop() override { EXPECT_EQ(DllUnload(), STATUS_SUCCESS); }
};

// The connection's client is not known and cannot be found: the item gives up without completing,
// and the operation is completed, nothing injected, when the packet goes.
TEST_F(AleAuthorizationTest, AnAuthorizationThatCannotNameTheClientLeavesTheCompletionToThePacketsEnd) {
  ConnObj* connection = new_connection(kConnAccessAllowed, kUdp, false);
  wfp::control::ClassifyRequest request = connect_request(kUdp, datagram("query"));
  // A process id the client look-up cannot resolve, so FillClientInfo fails.
  request.metadata.processId = 0xFFF0;
  wfp::control::ClassifyVerdict verdict;
  ALEPendedPacket* packet = classify_for(connection, request, &verdict);
  wait_authorized(packet);
  EXPECT_EQ(count_lines("FillClientInfo failed: 0x"), 1u);
  EXPECT_EQ(count_lines("Entering function (IndicatePendedPacket)"), 0u);
  // The item gave up without completing, so the operation stays parked.
  EXPECT_EQ(wfp::control::pended_operations().at(0).state, PendState::kParked);
  // The hold still ends with the item, even without a completion.
  EXPECT_EQ(holds(connection), 0);

  release_packet(packet);
  // Releasing the packet completes the operation from its clean-up, and nothing is injected.
  EXPECT_EQ(wfp::control::pended_operations().at(0).state, PendState::kReauthorized);
  EXPECT_TRUE(injections().empty());
}

}  // namespace
