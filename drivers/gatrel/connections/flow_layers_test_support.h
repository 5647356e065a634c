// What the tests of the flow layers share: Gatrel running with its callouts and the manager's
// double, connections attempted and established through Gatrel's ALE and flow-established callouts,
// and their streams indicated at the stream layer, where the stream-inspection callout hands them
// to the connection's inspector double.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connections/connection_internal.h"
#include "connections/connection_test_support.h"
#include "connections/ale_callouts_test_support.h"
#include "connections/connection_lists.h"
#include "connections/flow_layers.h"
#include "hostsim/layer_values.h"
#include "km/control/pool.h"
#include "wfp/control/flows.h"
#include "wfp/control/transport_injection.h"
#include "wfp/wfp_objects.h"

namespace flow_layers_testing {

using ale_callouts_testing::Direction;
using ale_callouts_testing::Endpoint;
using ale_callouts_testing::Protocol;
using vconn_testing::InspectAnswer;
using wfp::control::StreamEvent;

inline std::vector<UINT8> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const std::vector<UINT8>& bytes) { return {bytes.begin(), bytes.end()}; }

inline InspectAnswer answer(ULONG result, NTSTATUS status = STATUS_SUCCESS) {
  InspectAnswer a;
  a.result = result;
  a.status = status;
  return a;
}

// A connection whose flow was established through Gatrel's callouts.
struct Established {
  UINT64 flow = 0;
  ConnObj* connection = nullptr;  // referenced by the fixture until its tear-down
  ULONG64 cookie = 0;
  vconn_testing::InspectorDouble* inspector = nullptr;  // null for UDP
  FWP_DIRECTION sent = FWP_DIRECTION_OUTBOUND;          // the application's data
  FWP_DIRECTION received = FWP_DIRECTION_INBOUND;       // the peer's

  wfp::control::StreamLog log(FWP_DIRECTION direction) const { return wfp::control::stream_log(flow, direction); }
};

class FlowLayersTest : public ale_callouts_testing::AleCalloutsTest {
 protected:
  void TearDown() override {
    wfp::control::set_completion_mode(wfp::control::CompletionMode::kInsideCall);
    wfp::control::release_held_completions();
    release_connections();
    AleCalloutsTest::TearDown();
  }

  // Gives back the references the fixture took on the connections it established.
  void release_connections() {
    for (ConnObj* connection : held_) obj_release(connection);
    held_.clear();
  }

  // The facts of a connection of the application: outbound from 10.0.0.5:49152 to 192.0.2.7:80,
  // inbound to 10.0.0.5:443 from 198.51.100.9:50123, or the same ports on IPv6 addresses.
  static hostsim::ConnectionFacts facts(Protocol protocol, Direction direction, bool v6 = false) {
    const bool out = direction == Direction::kOutbound;
    hostsim::ConnectionFacts f;
    f.protocol = protocol;
    f.direction = direction;
    f.local = *Endpoint::parse(v6 ? (out ? "[2001:db8::5]:49152" : "[2001:db8::5]:443")
                                  : (out ? "10.0.0.5:49152" : "10.0.0.5:443"));
    f.remote = *Endpoint::parse(v6 ? (out ? "[2001:db8::7]:80" : "[2001:db8::9]:50123")
                                   : (out ? "192.0.2.7:80" : "198.51.100.9:50123"));
    return f;
  }

  // The classification at a layer of the connection the facts describe, by the application.
  wfp::control::ClassifyVerdict classify_at(hostsim::LayerKind kind, const hostsim::ConnectionFacts& f) const {
    Attempt a;
    a.kind = kind;
    a.facts = f;
    a.process_id = app_id();
    a.endpoint_handle = 0x2000;
    return classify(a);
  }

  // The attempt at its authorization layer: Gatrel creates and announces the connection.
  void authorize(const hostsim::ConnectionFacts& f) const {
    const hostsim::LayerKind kind =
        f.direction == Direction::kOutbound ? hostsim::LayerKind::kAuthConnect : hostsim::LayerKind::kAuthRecvAccept;
    ASSERT_FALSE(blocked(classify_at(kind, f)));
  }

  // The flow made at ALE_FLOW_ESTABLISHED, with the stream layer's values for its data.
  UINT64 establish_flow(const hostsim::ConnectionFacts& f) {
    const UINT64 flow = classify_at(hostsim::LayerKind::kFlowEstablished, f).flow_id;
    EXPECT_NE(flow, 0u);
    stream_values_.push_back(std::make_unique<hostsim::LayerValues>(hostsim::LayerKind::kStream, f));
    EXPECT_TRUE(wfp::control::set_stream_fields(flow, stream_values_.back()->fields()));
    return flow;
  }

  // Attempted and established; the connection of the manager's last creation.
  Established establish(const hostsim::ConnectionFacts& f) {
    Established e;
    authorize(f);
    e.flow = establish_flow(f);
    const std::vector<vconn_testing::CreateRecord> creations = manager().creations();
    EXPECT_FALSE(creations.empty());
    if (creations.empty()) return e;
    e.connection = ConnObjFromControl(creations.back().control);
    obj_addref(e.connection);
    held_.push_back(e.connection);
    e.cookie = creations.back().cookie;
    e.inspector = manager().inspector(e.cookie);
    if (f.direction == Direction::kInbound) std::swap(e.sent, e.received);
    return e;
  }
  Established establish_tcp(Direction direction = Direction::kOutbound) {
    return establish(facts(Protocol::kTcp, direction));
  }

  static wfp::control::StreamResult send(const Established& e, FWP_DIRECTION direction, std::string_view text,
                                         UINT32 flags = 0) {
    const std::vector<UINT8> bytes = bytes_of(text);
    return wfp::control::indicate_stream_bytes(e.flow, direction, bytes, flags);
  }

  // The stream-inspection callout's answer in a verdict of the stream layer.
  static const wfp::control::CalloutAnswer* inspection_answer(const wfp::control::ClassifyVerdict& verdict) {
    for (const wfp::control::CalloutAnswer& a : verdict.callouts) {
      if (a.callout_id == static_cast<UINT32>(g_StreamV4InspectionCallout.calloutId) ||
          a.callout_id == static_cast<UINT32>(g_StreamV6InspectionCallout.calloutId)) {
        return &a;
      }
    }
    return nullptr;
  }

  static size_t events(const wfp::control::StreamLog& log, StreamEvent event) {
    size_t found = 0;
    for (const wfp::control::StreamLogEntry& entry : log.entries) found += entry.event == event ? 1 : 0;
    return found;
  }

  static ULONG incoming_state(ConnObj* connection) {
    recursive_spinlock_acquire(&connection->lock);
    const ULONG state = connection->incoming_state;
    recursive_spinlock_release(&connection->lock);
    return state;
  }
  static LONG queued(ConnObj* connection, ULONG direction) {
    recursive_spinlock_acquire(&connection->lock);
    const LONG bytes = connection->queued_bytes[direction];
    recursive_spinlock_release(&connection->lock);
    return bytes;
  }

  // Continue items allocated now (from the pool, under the work items' tag).
  static uint64_t continue_items() { return km::control::pool_stats(km::pool_tag("tbtw")).live_blocks; }

 private:
  std::vector<ConnObj*> held_;
  std::vector<std::unique_ptr<hostsim::LayerValues>> stream_values_;
};

}  // namespace flow_layers_testing
