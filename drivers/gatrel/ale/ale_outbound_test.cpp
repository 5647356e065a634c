// Held connects: authorized on the pool, completed, re-authorized by the platform inside the
// completion or later on another thread, and re-injected once when allowed.
#include "ale_test_support.h"

namespace {

using ale_testing::AlePendingTest;
using ale_testing::callouts;
using ale_testing::kEndpoint;
using ale_testing::kRemoteAddress;
using ale_testing::kTcp;
using ale_testing::kUdp;
using ale_testing::network_bytes;
using ale_testing::Reauthorization;
using wfp::control::ReauthorizationMode;
using wfp::control::TransportDirection;

using AleOutboundTest = AlePendingTest;

// One held connect; injections counts the send injections the case expects on top of those already
// made.
struct OutboundCase {
  const char* name;
  UCHAR protocol;
  bool refuse;     // the manager's late answer
  bool anonymous;  // the re-authorization names no connection: found by its completing thread
  size_t injections;
  size_t skipped;  // "injection skipped" lines
};

// The manager answers 5 s after the connection's announcement: meanwhile the work item waits and the
// attempt counts as held, and the classification has long returned when the completion comes.
TEST_F(AleOutboundTest, AReauthorizationInsideTheCompletionReinjectsOnceTheCompletionHasReturned) {
  // TCP has no datagram to re-inject, so even an allowed TCP connect makes no injection; each
  // refusal logs one skipped line instead.
  const OutboundCase cases[] = {
      {"UDP, allowed", kUdp, false, false, 1, 0},
      {"UDP, allowed, no connection named", kUdp, false, true, 1, 0},
      {"UDP, refused", kUdp, true, false, 0, 1},
      {"TCP, allowed: no datagram to send", kTcp, false, false, 0, 0},
      {"TCP, refused", kTcp, true, false, 0, 1},
  };
  // Twelve bytes of control data, passed through the metadata and expected back unchanged on the
  // send injection.
  const UCHAR control[12] = {12, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  for (const OutboundCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear_debug_lines();
    callouts().anonymous = c.anonymous;
    vconn_testing::CreationScript script;
    // The manager answers 5000 ms after the announcement, refusing or allowing as the case says.
    script.async = vconn_testing::AsyncAnswer{.delay_ms = 5000, .refuse = c.refuse};
    manager().create_next(script);
    ConnObj* connection = new_connection(kConnAccessUnchecked, c.protocol);
    conn_lists_testing::request_connecting(connection);
    ASSERT_NE(notify_of(connection), nullptr);
    wfp::control::ClassifyRequest request =
        connect_request(c.protocol, c.protocol == kUdp ? datagram("query") : nullptr);
    // Marking the field present is what makes the capture copy controlData.
    request.metadata.currentMetadataValues |= FWPS_METADATA_FIELD_TRANSPORT_CONTROL_DATA;
    request.metadata.controlData = reinterpret_cast<WSACMSGHDR*>(const_cast<UCHAR*>(control));
    request.metadata.controlDataLength = sizeof control;
    const size_t injections_before = injections().size();

    wfp::control::ClassifyVerdict verdict;
    ALEPendedPacket* packet = classify_for(connection, request, &verdict);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(verdict.action, FWP_ACTION_BLOCK) << "absorbed while pended";
    EXPECT_NE(verdict.pended_operation, 0u);
    EXPECT_EQ(holds(connection), 1);
    // 4 s is short of the 5 s answer, so the hold is still there.
    advance(platform::seconds(4));
    EXPECT_EQ(holds(connection), 1);
    EXPECT_EQ(KeReadStateEvent(ALEPendedPacketDoneEvent(packet)), 0) << "still waiting for the answer";
    EXPECT_TRUE(callouts().seen().empty());

    // Taken before the wait so the stamp can be checked to have moved past it.
    const ULONG64 tick_before = CurrentTickCount();
    wait_authorized(packet);
    EXPECT_EQ(holds(connection), 0);
    // tick is read under the connection's pump lock.
    recursive_spinlock_acquire(&connection->pump_lock);
    EXPECT_GT(connection->tick, tick_before) << "stamped when the hold ended";
    recursive_spinlock_release(&connection->pump_lock);
    EXPECT_EQ(notify_of(connection), nullptr) << "waited for and dropped";

    const std::vector<Reauthorization> seen = callouts().seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].thread, KeGetCurrentThread()) << "on the pool's thread, inside the completion";
    // The re-authorization saw no more injections than existed before the classification:
    // re-injection waits until the completion returns.
    EXPECT_EQ(seen[0].injections_before, injections_before) << "re-injected only after the completion returned";
    EXPECT_TRUE(seen[0].found_owner) << "the packet completing on this thread";
    EXPECT_EQ(seen[0].action, c.refuse ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT);
    EXPECT_EQ(count_lines("Reauthorization completed for packet " + pointer_text(packet) + " (completion type: 1)"),
              1u);

    const auto made = injections();
    ASSERT_EQ(made.size(), injections_before + c.injections);
    // Only the allowed UDP cases inject, and their injection carries what CaptureOutbound kept:
    // endpoint, remote address and scope, control data, family and compartment.
    if (c.injections == 1) {
      const auto& sent = made.back();
      EXPECT_EQ(sent.direction, TransportDirection::kSend);
      EXPECT_EQ(sent.endpoint_handle, kEndpoint);
      EXPECT_EQ(sent.remote_address, network_bytes(kRemoteAddress));
      EXPECT_EQ(sent.remote_scope_id, 3u);
      EXPECT_EQ(sent.control_data, std::vector<UCHAR>(control, control + sizeof control));
      EXPECT_EQ(sent.family, AF_INET);
      EXPECT_EQ(sent.compartment_id, ale_testing::kCompartment);
      EXPECT_EQ(wfp::control::lists_in_flight(), 0u) << "the clone handed back";
    }
    EXPECT_EQ(count_lines("Pended packet injection skipped because of inspection result"), c.skipped);
    release_packet(packet);
    callouts().reset();
  }
}

TEST_F(AleOutboundTest, AReauthorizationOnAnotherThreadReinjectsAtOnceAndOnlyOnce) {
  // The platform re-authorizes on its engine thread rather than inside the completion, so nothing
  // happens until time advances.
  wfp::control::set_reauthorization_mode(ReauthorizationMode::kEngineThread);
  ConnObj* connection = new_connection(kConnAccessAllowed);
  ALEPendedPacket* packet = classify_for(connection, connect_request(kUdp, datagram("query")));
  wait_authorized(packet);
  EXPECT_TRUE(callouts().seen().empty()) << "the engine's thread has not run yet";
  EXPECT_TRUE(injections().empty());

  // Waiting for its re-authorization, the packet names its owner to a re-authorization of the same
  // endpoint and remote address that finds the connection in no list.
  ConnectionInfo info = connection->info;
  ConnObj* owner = FindReauthorizedPacketOwner(kEndpoint, &info);
  EXPECT_EQ(owner, connection);
  // The owner comes back referenced and is released here.
  obj_release(owner);
  EXPECT_EQ(FindReauthorizedPacketOwner(kEndpoint + 8, &info), nullptr) << "another endpoint";
  info.remote.address[0] ^= 1;
  EXPECT_EQ(FindReauthorizedPacketOwner(kEndpoint, &info), nullptr) << "another remote address";
  // A null info finds nothing.
  EXPECT_EQ(FindReauthorizedPacketOwner(kEndpoint, nullptr), nullptr);

  // One millisecond lets the engine thread run the re-authorization, which re-injects at once.
  advance(platform::milliseconds(1));
  const std::vector<Reauthorization> seen = callouts().seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].found_owner) << "no packet completes on the engine's thread";
  EXPECT_EQ(count_lines("Reauthorization completed for packet " + pointer_text(packet) + " (completion type: 2)"),
            1u);
  ASSERT_EQ(injections().size(), 1u);
  EXPECT_EQ(injections()[0].direction, TransportDirection::kSend);
  info = connection->info;
  EXPECT_EQ(FindReauthorizedPacketOwner(kEndpoint, &info), nullptr) << "re-injected, off the list";

  // Whoever comes next finds it gone.
  ReinjectReauthorizedPacket(packet);
  EXPECT_EQ(count_lines("Pended packet already reinjected (packet=" + pointer_text(packet)), 1u);
  EXPECT_EQ(injections().size(), 1u);
  release_packet(packet);
}

}  // namespace
