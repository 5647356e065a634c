/*
 * Checks how packets given back to a connection become stream injections on the platform double. A
 * packet is injected either at once or, with buffered inspection on, queued on the connection's
 * inject_list until WFPExecuteDeferredInjects flushes it. The fixture helpers read the double's
 * records: received joins the bytes delivered per flow and direction, and injections counts the
 * injections recorded. The tests cover the stream flags each packet yields, coalescing on a flush,
 * and byte accounting until completion in each completion mode. They also cover tracing,
 * completions after the object is released, failures, refused packets, the inspector's path and
 * completions that allocate nothing.
 */
#include <string>

#include "connections/connection_test_support.h"
#include "testing/common/log_mask.h"
#include "testing/vconn_manager/vconn_manager_double.h"

namespace {

using wfp::control::CompletionMode;

class StreamInjectionTest : public connection_testing::ConnectionTest {
 protected:
  // Switches between injecting each packet inside the inject call (off) and queuing it on
  // inject_list for a later flush (on).
  static void set_buffered(bool on) { WFPSettings.UseWFPStreamBufferedInspectionCode = on ? 1 : 0; }

  // Every injection on the flow in that direction adds to the same record, so several injections
  // read back as one string.
  static std::string received(UINT64 flow, FWP_DIRECTION direction) {
    const std::vector<UINT8> bytes = wfp::control::stream_log(flow, direction).received;
    return std::string(bytes.begin(), bytes.end());
  }
  // Counts all injections recorded so far, so looping tests compare it with a count taken just
  // before each injection.
  static size_t injections() { return wfp::control::stream_injections().size(); }
};

// One packet and what the platform must see from it: the packet carries size bytes of a running
// pattern with packet_flags, and the result is one injection with stream_flags or none.
struct EdgeCase {
  const char* name;
  size_t size;
  ULONG packet_flags;
  bool injects;
  UINT32 stream_flags;  // of the injection
};

TEST_F(StreamInjectionTest, WhatEachPacketInjectsInEitherMode) {
  // An empty packet injects nothing unless it carries a disconnect marker, which becomes a
  // zero-length injection with the direction's disconnect flag. The inbound bit picks RECEIVE over
  // SEND; push becomes SEND_NODELAY going out and RECEIVE_PUSH coming in.
  const EdgeCase cases[] = {
      {"no data, no flag", 0, 0, false, 0},
      {"an abort marker alone", 0, kVconnPacketAbort, false, 0},
      {"an incoming abort marker alone", 0, kVconnPacketInbound | kVconnPacketAbort, false, 0},
      {"a disconnect marker alone", 0, kVconnPacketDisconnect, true, FWPS_STREAM_FLAG_SEND | FWPS_STREAM_FLAG_SEND_DISCONNECT},
      {"an incoming disconnect marker alone", 0, kVconnPacketInbound | kVconnPacketDisconnect, true,
       FWPS_STREAM_FLAG_RECEIVE | FWPS_STREAM_FLAG_RECEIVE_DISCONNECT},
      {"outgoing data", 3, 0, true, FWPS_STREAM_FLAG_SEND},
      {"outgoing data given back", 3, kVconnPacketPush | kVconnPacketExpedited, true,
       FWPS_STREAM_FLAG_SEND | FWPS_STREAM_FLAG_SEND_NODELAY | FWPS_STREAM_FLAG_SEND_EXPEDITED},
      {"incoming data given back", 3, kVconnPacketInbound | kVconnPacketPush, true,
       FWPS_STREAM_FLAG_RECEIVE | FWPS_STREAM_FLAG_RECEIVE_PUSH},
      {"incoming data with an abort", 2, kVconnPacketInbound | kVconnPacketAbort, true,
       FWPS_STREAM_FLAG_RECEIVE | FWPS_STREAM_FLAG_RECEIVE_ABORT},
  };
  // Every case gets a fresh connection in both modes, so what one case leaves on a connection
  // cannot affect the next.
  for (bool buffered : {false, true}) {
    set_buffered(buffered);
    for (const EdgeCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (buffered ? ", buffered" : ", at once"));
      ConnObj* connection = new_connection();
      const UINT64 flow = connect_flow(connection);
      const size_t before = injections();
      // The fill byte 'a' starts the pattern, so a 3-byte packet carries "abc" and a 2-byte one
      // "ab", as compared below.
      ASSERT_EQ(inject(connection, c.size, c.packet_flags, 'a'), STATUS_SUCCESS);
      // Buffered, the packet only waits on inject_list: nothing reaches the platform until the
      // flush.
      if (buffered) {
        EXPECT_EQ(injections(), before);
        EXPECT_EQ(WFPExecuteDeferredInjects(connection), STATUS_SUCCESS);
      }
      // Both paths end with one injection or none and an empty inject_list, including the cases
      // that inject nothing.
      ASSERT_EQ(injections(), before + (c.injects ? 1 : 0));
      EXPECT_TRUE(IsObjListEmpty(connection->inject_list));
      if (!c.injects) continue;
      const wfp::control::StreamInjection injection = wfp::control::stream_injections().back();
      EXPECT_EQ(injection.stream_flags, c.stream_flags);
      EXPECT_EQ(injection.data_length, c.size);
      EXPECT_EQ(injection.flow_id, flow);
      EXPECT_EQ(injection.callout_id, callout_id());
      EXPECT_EQ(injection.layer_id, FWPS_LAYER_STREAM_V4);
      // The inbound bit of the packet decides which side of the flow's record holds the bytes.
      const FWP_DIRECTION direction =
          (c.packet_flags & kVconnPacketInbound) != 0 ? FWP_DIRECTION_INBOUND : FWP_DIRECTION_OUTBOUND;
      EXPECT_EQ(received(flow, direction), std::string("abc").substr(0, c.size));
      // The record's fin is set exactly when the packet carried the disconnect marker.
      EXPECT_EQ(wfp::control::stream_log(flow, direction).fin, (c.packet_flags & kVconnPacketDisconnect) != 0);
      EXPECT_EQ(queued(connection, kConnIncoming), 0);
      EXPECT_EQ(queued(connection, kConnOutgoing), 0);
    }
  }
  // Once every case in both modes has completed, no object with the twic tag is left.
  EXPECT_EQ(live_objects("twic"), 0);
}

// Queued packets go out by groups of equal stream flags, each group in queue order, the groups in
// the order of their first packet.
TEST_F(StreamInjectionTest, AFlushCoalescesQueuedPacketsByStreamFlags) {
  set_buffered(true);
  ConnObj* connection = new_connection();
  const UINT64 flow = connect_flow(connection);
  // A and C share the inbound flags, B and E the outgoing ones, and D (inbound and expedited)
  // stands alone, so the flush should send three injections.
  ASSERT_EQ(inject(connection, 2, kVconnPacketInbound, 'a'), STATUS_SUCCESS);  // A
  ASSERT_EQ(inject(connection, 1, 0, 'B'), STATUS_SUCCESS);                    // B
  ASSERT_EQ(inject(connection, 2, kVconnPacketInbound, 'c'), STATUS_SUCCESS);  // C
  ASSERT_EQ(inject(connection, 1, kVconnPacketInbound | kVconnPacketExpedited, 'D'), STATUS_SUCCESS);
  ASSERT_EQ(inject(connection, 1, 0, 'E'), STATUS_SUCCESS);
  // Nothing goes out before the flush: each of the five packets is still its own entry.
  EXPECT_EQ(GetObjListItemsCount(connection->inject_list), 5);
  EXPECT_EQ(injections(), 0u);

  ASSERT_EQ(WFPExecuteDeferredInjects(connection), STATUS_SUCCESS);
  const std::vector<wfp::control::StreamInjection> done = wfp::control::stream_injections();
  ASSERT_EQ(done.size(), 3u);
  // The first group is A's because A was queued first. It joins A's "ab" and C's "cd" into 4 bytes
  // over 2 lists.
  EXPECT_EQ(done[0].stream_flags, FWPS_STREAM_FLAG_RECEIVE);
  EXPECT_EQ(done[0].data_length, 4u);
  EXPECT_EQ(done[0].list_count, 2u);
  EXPECT_EQ(done[1].stream_flags, FWPS_STREAM_FLAG_SEND);
  EXPECT_EQ(done[1].list_count, 2u);
  EXPECT_EQ(done[2].stream_flags, FWPS_STREAM_FLAG_RECEIVE | FWPS_STREAM_FLAG_RECEIVE_EXPEDITED);
  // Inbound bytes arrive in group order: "ab" + "cd" from the first group, then "D".
  EXPECT_EQ(received(flow, FWP_DIRECTION_INBOUND), "abcdD");
  EXPECT_EQ(received(flow, FWP_DIRECTION_OUTBOUND), "BE");
  EXPECT_TRUE(IsObjListEmpty(connection->inject_list));
  EXPECT_EQ(live_objects("twic"), 0);
}

// The bytes count as queued from the injection until the platform hands each list back, wherever
// it does.
TEST_F(StreamInjectionTest, BytesCountUntilTheirCompletionInEachMode) {
  // kInsideCall completes within the inject call, kEngineThread once simulated time passes, and
  // kHeld only when the test releases the completions.
  const CompletionMode modes[] = {CompletionMode::kInsideCall, CompletionMode::kEngineThread, CompletionMode::kHeld};
  for (CompletionMode mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    wfp::control::set_completion_mode(mode);
    ConnObj* connection = new_connection();
    connect_flow(connection);
    ASSERT_EQ(inject(connection, 10, kVconnPacketInbound), STATUS_SUCCESS);
    ASSERT_EQ(inject(connection, 7, 0), STATUS_SUCCESS);
    // Except when completions run inside the call, the bytes stay counted per direction, 10
    // incoming and 7 outgoing, until their list is handed back.
    if (mode != CompletionMode::kInsideCall) {
      EXPECT_EQ(queued(connection, kConnIncoming), 10);
      EXPECT_EQ(queued(connection, kConnOutgoing), 7);
      // Each pending completion keeps one twic object alive.
      EXPECT_EQ(live_objects("twic"), 2) << "the completions hold the contexts";
    }
    // A millisecond of simulated time lets the engine thread run both completions.
    if (mode == CompletionMode::kEngineThread) advance(platform::milliseconds(1));
    if (mode == CompletionMode::kHeld) {
      EXPECT_EQ(wfp::control::release_held_completions(), 2u);
    }
    EXPECT_EQ(queued(connection, kConnIncoming), 0);
    EXPECT_EQ(queued(connection, kConnOutgoing), 0);
    EXPECT_EQ(live_objects("twic"), 0);
    // Both directions complete through the same path, so their completion lines match in number.
    EXPECT_EQ(count_lines("Injected incoming packet"), count_lines("Injected outgoing packet"));
  }
}

// The "dbg" trace of an injection gives the direction's queue with the injected bytes in it; with
// the trace off nothing of it is written and the bytes count all the same.
TEST_F(StreamInjectionTest, TheInjectionTraceGivesTheQueueSize) {
  // Holding completions keeps the first 10 bytes counted while the second injection is traced.
  wfp::control::set_completion_mode(CompletionMode::kHeld);
  ConnObj* connection = new_connection();
  connect_flow(connection);
  ASSERT_EQ(inject(connection, 10, kVconnPacketInbound), STATUS_SUCCESS);
  ASSERT_EQ(inject(connection, 7, kVconnPacketInbound), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Injecting incoming packet"), 2u);
  // The size given includes the bytes being injected: the 10 still held plus 7 make 17, and the
  // preparing line and the injecting line each carry it.
  EXPECT_EQ(count_lines("(7 bytes). Current queue size: 17 bytes"), 2u) << "the preparing and the injecting line";

  // With the debug level off the injection writes no trace. Clearing first keeps the earlier lines
  // from being counted.
  common_testing::set_log_mask(LOG_LEVEL_ERR | LOG_LEVEL_WARN | LOG_LEVEL_INFO);
  clear_debug_lines();
  ASSERT_EQ(inject(connection, 5, kVconnPacketInbound), STATUS_SUCCESS);
  // Only the injection's lines: the driver's own threads may log at the levels left on meanwhile.
  EXPECT_EQ(count_lines("Injecting incoming packet"), 0u);
  EXPECT_EQ(count_lines("Current queue size"), 0u);
  // 10 + 7 + 5 = 22 bytes are counted, though the last injection was not traced.
  EXPECT_EQ(queued(connection, kConnIncoming), 22);
  // Releasing the three held lists gives back all 22 bytes.
  EXPECT_EQ(wfp::control::release_held_completions(), 3u);
  EXPECT_EQ(queued(connection, kConnIncoming), 0);
}

// Injections in flight do not keep the object: their completions find it gone and account nothing.
TEST_F(StreamInjectionTest, ACompletionAfterTheObjectIsGoneChangesNothing) {
  wfp::control::set_completion_mode(CompletionMode::kHeld);
  ConnObj* connection = new_connection();
  connect_flow(connection);
  ASSERT_EQ(inject(connection, 10, kVconnPacketInbound), STATUS_SUCCESS);
  forget(connection);
  // The last reference goes: the tWco count drops to 0 while the one twic object stays with the
  // held completion.
  obj_release(connection);
  EXPECT_EQ(live_objects("tWco"), 0);
  EXPECT_EQ(live_objects("twic"), 1);

  EXPECT_EQ(wfp::control::release_held_completions(), 1u);
  EXPECT_EQ(live_objects("twic"), 0);
  EXPECT_EQ(live_objects("tbWp"), 0);
  // The completion still logs its flags, but with no object left to account against it logs no
  // Injected line.
  EXPECT_EQ(count_lines("(bSuccess=1; bDecrementInjectedBytesOnComplete=1)"), 1u);
  EXPECT_EQ(count_lines("Injected incoming packet"), 0u);
}

// A failure before or at the platform leaves nothing counted and nothing allocated.
TEST_F(StreamInjectionTest, FailedInjectionsGiveTheirBytesBack) {
  // One way to make a step fail, the status the caller then gets and the log line naming the
  // failing step.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    NTSTATUS status;
    const char* line;
  };
  const Case cases[] = {
      {"no context", [] { km::control::fail_nth_allocation(km::pool_tag("twic"), 1); }, STATUS_INSUFFICIENT_RESOURCES,
       "PrepareInjectCtx failed: 0xC000009A"},
      {"no MDL", [] { km::control::fail_nth_allocation(km::pool_tag("Mdl "), 1); }, STATUS_NO_MEMORY,
       "PrepareInjectCtx failed: 0xC0000017"},
      {"no list", [] { km::control::fail_nth_allocation(km::pool_tag("tWse"), 1); }, STATUS_INSUFFICIENT_RESOURCES,
       "FwpsAllocateNetBufferAndNetBufferList failed: 0xC000009A"},
      {"the platform refuses",
       [] {
         wfp::control::fail_call(wfp::control::EngineCall::kStreamInject, STATUS_FWP_NOT_FOUND, 1);
       },
       STATUS_FWP_NOT_FOUND, "FwpsStreamInjectAsync failed: 0xC0220008"},
  };
  for (bool buffered : {false, true}) {
    set_buffered(buffered);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (buffered ? ", buffered" : ", at once"));
      clear_debug_lines();
      ConnObj* connection = new_connection();
      connect_flow(connection);
      c.arrange();
      NTSTATUS status = inject(connection, 5, kVconnPacketInbound);
      // In buffered mode a failure can come from the inject call or from the flush, so the first
      // failing status of the two is the one checked.
      if (buffered && NT_SUCCESS(status)) status = WFPExecuteDeferredInjects(connection);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(count_lines(c.line), 1u);
      // In every case and mode nothing stays counted, no twic object remains and no injection is
      // recorded.
      EXPECT_EQ(queued(connection, kConnIncoming), 0);
      EXPECT_EQ(live_objects("twic"), 0);
      EXPECT_EQ(injections(), 0u);
    }
  }
}

// A packet whose length promises bytes it cannot show.
VconnAppPacketData* hollow_packet() {
  // The packet is built with a length of 4, yet its block operation answers every request with no
  // data and nothing available.
  static const VconnAppPacketDataOps ops = {
      [](VconnAppPacketData*) { return LONG{1}; },
      [](VconnAppPacketData*) { return LONG{2}; },
      [](VconnAppPacketData*, ULONG, ULONG64, PUCHAR* data, ULONG64* available) {
        *data = nullptr;
        *available = 0;
        return STATUS_SUCCESS;
      },
      [](VconnAppPacketData*, ULONG64) { return STATUS_SUCCESS; },
      [](VconnAppPacketData* packet) { return packet->length; },
      [](VconnAppPacketData* packet) { return &packet->flags; },
      [](VconnAppPacketData*) { return kVconnAppPacketDataKind; },
  };
  // The packet is static and shared, so every call resets it before handing it out.
  static VconnAppPacketData packet;
  packet = {&ops, kVconnPacketInbound, 0, nullptr, 4, 4};
  return &packet;
}

TEST_F(StreamInjectionTest, ABadPacketIsRefused) {
  ConnObj* connection = new_connection();
  connect_flow(connection);
  // A null packet is refused by the control's own inject operation.
  EXPECT_EQ(connection->control.ops->inject_data(&connection->control, nullptr, 0), STATUS_INVALID_PARAMETER);
  // The hollow packet is refused as well, leaving no injection and no context behind.
  EXPECT_EQ(inject(connection, hollow_packet()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(injections(), 0u);
  EXPECT_EQ(live_objects("twic"), 0);
}

// The inspector gives data back through the control, inside InspectData or later.
TEST_F(StreamInjectionTest, AnInspectorGivesDataBackThroughTheControl) {
  vconn_testing::VconnManagerDouble manager;
  ConnObj* connection = new_connection();
  const UINT64 flow = connect_flow(connection);
  const ULONG64 cookie = open_vconn(connection);
  // The callout looks up the inspector through conn_cookie, so it must name the virtual connection
  // just opened.
  connection->conn_cookie = static_cast<LONG64>(cookie);
  vconn_testing::InspectorDouble* inspector = manager.inspector(cookie);
  ASSERT_NE(inspector, nullptr);
  vconn_testing::Injection later;
  later.bytes = {'o', 'k'};
  later.flags = kVconnPacketPush;
  // The inspector injects outside any classification; its push flag on outgoing data becomes
  // SEND_NODELAY, as in the edge cases.
  EXPECT_EQ(inspector->inject(later), STATUS_SUCCESS);
  EXPECT_EQ(received(flow, FWP_DIRECTION_OUTBOUND), "ok");
  EXPECT_EQ(wfp::control::stream_injections().back().stream_flags, FWPS_STREAM_FLAG_SEND | FWPS_STREAM_FLAG_SEND_NODELAY);
  // The destructor closes the virtual connection, which gives the control back.
  const LONG64 taken = InterlockedExchange64(&connection->conn_cookie, 0);
  VconnCloseConnection(static_cast<ULONG64>(taken));
  // Every reference the manager handed out has been returned.
  EXPECT_EQ(manager.references_held(), 0);
}

// The platform hands lists back without the driver allocating anything, resume included.
TEST_F(StreamInjectionTest, CompletionsAllocateNothing) {
  wfp::control::set_completion_mode(CompletionMode::kHeld);
  ConnObj* connection = new_connection();
  const UINT64 flow = connect_flow(connection);
  // Filling incoming to the pause threshold with a held completion, then indicating more incoming
  // bytes, pauses the incoming stream.
  ASSERT_EQ(inject(connection, kIncomingPauseThreshold, kVconnPacketInbound), STATUS_SUCCESS);
  ASSERT_EQ(inject(connection, 100, 0), STATUS_SUCCESS);
  const UINT8 more[] = {1, 2, 3};
  wfp::control::indicate_stream_bytes(flow, FWP_DIRECTION_INBOUND, more);
  ASSERT_EQ(incoming_state(connection), INCOMING_STREAM_PAUSED);

  // The object's lock keeps the scheduled continue from running before the count is read.
  recursive_spinlock_acquire(&connection->lock);
  // The pausing classification already preallocated the continue item, so releasing both held
  // lists must leave the allocation count as it was.
  const uint64_t before = allocations();
  EXPECT_EQ(wfp::control::release_held_completions(), 2u);
  EXPECT_EQ(allocations(), before);
  // The completions only move the state to SWITCHING_TO_ACTIVE; it becomes ACTIVE once the
  // scheduled continue runs.
  EXPECT_EQ(connection->incoming_state, INCOMING_STREAM_SWITCHING_TO_ACTIVE);
  recursive_spinlock_release(&connection->lock);
  // Running the pool lets the continue item run now that the lock is free.
  run_until_idle();
  EXPECT_EQ(incoming_state(connection), INCOMING_STREAM_ACTIVE);
}

}  // namespace
