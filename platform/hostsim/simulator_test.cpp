// Whole lives through test callouts that permit, block or watch: the layers each life passes, on
// which thread, with which values, and what each side received.
#include "hostsim/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "hostsim_test_support.h"
#include "ndis/control/ledger.h"
#include "ndis/control/shapes.h"
#include "wfp/control/flows.h"
#include "wfp/control/os_profile.h"
#include "wfp/control/transport_injection.h"
#include "wfp/stream.h"
#include "wfp/transport_injection.h"

namespace {

using hostsim::Outcome;
using hostsim::Step;
using hostsim_testing::HostSimTest;
using hostsim_testing::Seen;
using hostsim_testing::answers;
using hostsim_testing::bytes_of;
using hostsim_testing::events;
using hostsim_testing::seen;

using hostsim_testing::kSystemProcess;

// Marks the verdict as a block and clears the write right, so that under the WFP convention no
// later callout may overwrite it. Its shape matches the answers() callbacks, so it can be stored
// there directly.
void block(const Seen&, FWPS_CLASSIFY_OUT0* out) {
  out->actionType = FWP_ACTION_BLOCK;
  out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
}

// Returns the first classification recorded at the layer, in the order seen() keeps them, or
// nullptr if the layer was never reached. Callers that dereference the result rely on the layer
// having been classified.
const Seen* seen_at(UINT16 layer) {
  for (const Seen& s : seen()) {
    if (s.layer_id == layer) return &s;
  }
  return nullptr;
}

// Nothing of the lives is left in the engine or the NDIS stand-in.
void expect_nothing_left() {
  EXPECT_TRUE(ndis::control::ledger().empty());
  EXPECT_TRUE(wfp::control::live_flows().empty());
}

// Each step's second value is a delay before it plays. The send plays at once, the receive 5 ms
// later, the FIN 1 ms after that and the peer's FIN with no further wait, so the life ends 6 ms
// after it starts.
std::vector<Step> conversation() {
  return {{Step::Kind::kSend, 0, bytes_of("GET / HTTP/1.1\r\n\r\n")},
          {Step::Kind::kReceive, platform::milliseconds(5), bytes_of("HTTP/1.1 200 OK\r\n\r\n")},
          {Step::Kind::kFin, platform::milliseconds(1), {}},
          {Step::Kind::kPeerFin, 0, {}}};
}

TEST_F(HostSimTest, AnOutboundTcpLifeConnectsOnTheApplicationsThreadAndCarriesDataBothWays) {
  hostsim::LifeScript life = tcp_out();
  life.steps = conversation();
  hostsim::Simulator simulator;
  const platform::Time start = platform::scheduler().interrupt_time();
  // run plays the whole life before returning and moves the simulated interrupt clock as the
  // steps' delays pass. This is why `start` is read first and the trace times are compared against
  // it.
  hostsim::LifeResult result = simulator.run(life);

  EXPECT_EQ(result.outcome, Outcome::kClosed);
  EXPECT_EQ(result.outbound.delivered, bytes_of("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(result.inbound.delivered, bytes_of("HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_NE(result.flow_id, 0u);
  // The life passes three ALE layers on the way in, then one stream indication for each of the
  // four steps (send, receive, FIN, peer FIN), then closure and release on the way out.
  EXPECT_EQ(seen_layers(), (std::vector<UINT16>{FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, FWPS_LAYER_ALE_AUTH_CONNECT_V4,
                                                FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, FWPS_LAYER_STREAM_V4,
                                                FWPS_LAYER_STREAM_V4, FWPS_LAYER_STREAM_V4, FWPS_LAYER_STREAM_V4,
                                                FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V4,
                                                FWPS_LAYER_ALE_RESOURCE_RELEASE_V4}));
  ASSERT_EQ(result.trace.size(), 9u);  // the ALE layers and each stream indication
  EXPECT_EQ(result.trace[1].layer, "ALE_AUTH_CONNECT_V4");
  EXPECT_EQ(result.trace[1].verdict.action, FWP_ACTION_PERMIT);
  // The connect is classified before any step's delay has passed.
  EXPECT_EQ(result.trace[1].time, start);
  EXPECT_EQ(result.trace[4].layer, "STREAM_V4");
  EXPECT_EQ(result.trace[4].direction, hostsim::Direction::kInbound);
  // trace[4] is the receive, the second stream indication, played after conversation()'s 5 ms
  // delay.
  EXPECT_EQ(result.trace[4].time, start + platform::milliseconds(5));
  // trace[8] is the resource release: 5 ms + 1 ms + 0 ms of step delays gives 6 ms.
  EXPECT_EQ(result.trace[8].time, start + platform::milliseconds(6));

  const Seen& connect = *seen_at(FWPS_LAYER_ALE_AUTH_CONNECT_V4);
  // The connect runs in the application's process at DISPATCH_LEVEL, unlike the established layer,
  // which runs in the system process.
  EXPECT_EQ(connect.process_id, app_id());
  EXPECT_EQ(connect.irql, DISPATCH_LEVEL);
  // A connect carries no packet, whereas the accept in the next test carries the SYN.
  EXPECT_EQ(connect.layer_data, nullptr);
  // IPv4 addresses arrive as plain UINT32 values, not byte arrays; the IPv6 test below checks the
  // other form.
  EXPECT_EQ(connect.values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS].value.uint32, 0xC0000207u);
  EXPECT_EQ(connect.values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS].value.uint32, 0x0A000005u);
  EXPECT_EQ(connect.values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT].value.uint16, 80);
  EXPECT_EQ(connect.values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_PORT].value.uint16, 49152);
  // The protocol field holds 6, TCP, as a single byte.
  EXPECT_EQ(connect.values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL].value.uint8, 6);
  EXPECT_EQ(connect.values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS].value.uint32, 0u);
  EXPECT_EQ(connect.metadata.processId, app_id());
  EXPECT_EQ(connect.metadata.transportEndpointHandle, result.endpoint_handle);
  // Each metadata field must be flagged present, not merely filled in; the streamed `field` names
  // the one that fails.
  for (UINT32 field : {FWPS_METADATA_FIELD_PROCESS_ID, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE,
                       FWPS_METADATA_FIELD_COMPLETION_HANDLE, FWPS_METADATA_FIELD_COMPARTMENT_ID,
                       FWPS_METADATA_FIELD_REMOTE_SCOPE_ID}) {
    EXPECT_TRUE(FWPS_IS_METADATA_FIELD_PRESENT(&connect.metadata, field)) << field;
  }
  // Besides being flagged present, the completion handle must be non-null, so a callout could pend
  // the connect with it.
  EXPECT_NE(connect.metadata.completionHandle, nullptr);

  const Seen& established = *seen_at(FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4);
  EXPECT_EQ(established.process_id, kSystemProcess);
  EXPECT_EQ(established.values[FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_DIRECTION].value.uint32, FWP_DIRECTION_OUTBOUND);
  EXPECT_TRUE(FWPS_IS_METADATA_FIELD_PRESENT(&established.metadata, FWPS_METADATA_FIELD_FLOW_HANDLE));
  // The flow handle the callouts receive is the same value the result reports as flow_id.
  EXPECT_EQ(established.metadata.flowHandle, result.flow_id);
  // The stream layer sees the flow's values, with each indication's direction.
  const Seen& first_chunk = *seen_at(FWPS_LAYER_STREAM_V4);
  // The stream layer repeats the flow's remote port from the connect.
  EXPECT_EQ(first_chunk.values[FWPS_FIELD_STREAM_V4_IP_REMOTE_PORT].value.uint16, 80);
  EXPECT_EQ(first_chunk.metadata.flowHandle, result.flow_id);
  expect_nothing_left();
}

TEST_F(HostSimTest, AnInboundTcpLifeIsAcceptedOnASystemThreadWithTheSynAsLayerData) {
  hostsim::LifeScript life = tcp_in();
  life.steps = {{Step::Kind::kReceive, 0, bytes_of("hello")}, {Step::Kind::kSend, 0, bytes_of("welcome")}};
  std::vector<UINT8> syn_headers;
  ULONG data_offset = 0;
  // At the accept, layer_data is a NET_BUFFER_LIST whose data start sits past the IP and TCP
  // headers. The callout retreats by the data offset to copy the headers, then advances by the
  // same amount so the list goes back as it came. It records the offset it found.
  answers()[FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4] = [&](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
    auto* nb = NET_BUFFER_LIST_FIRST_NB(static_cast<NET_BUFFER_LIST*>(s.layer_data));
    data_offset = NET_BUFFER_DATA_OFFSET(nb);
    NdisRetreatNetBufferDataStart(nb, data_offset, 0, nullptr);
    syn_headers = ndis::control::data_of(nb);
    NdisAdvanceNetBufferDataStart(nb, data_offset, FALSE, nullptr);
    out->actionType = FWP_ACTION_PERMIT;
  };
  hostsim::Simulator simulator;
  hostsim::LifeResult result = simulator.run(life);

  EXPECT_EQ(result.outcome, Outcome::kClosed);
  EXPECT_EQ(result.inbound.delivered, bytes_of("hello"));
  EXPECT_EQ(result.outbound.delivered, bytes_of("welcome"));
  const Seen& accept = *seen_at(FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4);
  EXPECT_EQ(accept.process_id, kSystemProcess);
  EXPECT_EQ(accept.metadata.processId, app_id());  // the listener
  EXPECT_EQ(accept.metadata.ipHeaderSize, 20u);
  EXPECT_EQ(accept.metadata.transportHeaderSize, 20u);
  EXPECT_EQ(accept.metadata.packetDirection, FWP_DIRECTION_INBOUND);
  // The offset of 40 is the 20-byte IP header plus the 20-byte TCP header, matching the two header
  // sizes in the metadata.
  EXPECT_EQ(data_offset, 40u);
  ASSERT_EQ(syn_headers.size(), 40u);
  EXPECT_EQ(syn_headers[0], 0x45);
  EXPECT_EQ(syn_headers[9], 6);                   // TCP
  EXPECT_EQ(syn_headers[12], 198);                // from the peer
  EXPECT_EQ(syn_headers[20 + 13], 0x02);          // SYN
  EXPECT_EQ(accept.values[FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_REMOTE_PORT].value.uint16, 50123);
  const Seen& established = *seen_at(FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4);
  EXPECT_EQ(established.values[FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_DIRECTION].value.uint32, FWP_DIRECTION_INBOUND);
  expect_nothing_left();
}

TEST_F(HostSimTest, IPv6LivesUseTheV6LayersAndByteArrayAddresses) {
  hostsim::LifeScript life = tcp_out();
  // parse yields a value the test dereferences at once; both addresses are IPv6, so the life is
  // not mixed.
  life.local = *hostsim::Endpoint::parse("[2001:db8::5]:49152");
  life.remote = *hostsim::Endpoint::parse("[2001:db8::7]:443");
  life.steps = conversation();
  hostsim::Simulator simulator;
  EXPECT_EQ(simulator.run(life).outcome, Outcome::kClosed);
  const Seen* connect = seen_at(FWPS_LAYER_ALE_AUTH_CONNECT_V6);
  ASSERT_NE(connect, nullptr);
  const FWP_VALUE0& remote = connect->values[FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_REMOTE_ADDRESS].value;
  // IPv6 addresses come as 16-byte arrays, not integers.
  EXPECT_EQ(remote.type, FWP_BYTE_ARRAY16_TYPE);
  // An IPv6 life classifies nothing at the V4 layers.
  EXPECT_EQ(seen_at(FWPS_LAYER_ALE_AUTH_CONNECT_V4), nullptr);
}

// Lives that end before any data: who refuses, and what the lives still pass on their way out.
struct RefusalCase {
  const char* name;
  hostsim::Direction direction;
  hostsim::PeerAnswer peer;
  UINT16 blocking_layer;  // 0: no callout blocks
  Outcome outcome;
  // The exact order of classifications the life must produce, compared whole against
  // seen_layers().
  std::vector<UINT16> layers;
};

class RefusalTest : public HostSimTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, EndsTheLifeAndStillClosesTheEndpoint) {
  const RefusalCase& c = GetParam();
  hostsim::LifeScript life = c.direction == hostsim::Direction::kOutbound ? tcp_out() : tcp_in();
  life.peer = c.peer;
  life.steps = conversation();
  // Only the named layer blocks; every other layer keeps the fixture's default answer.
  if (c.blocking_layer != 0) answers()[c.blocking_layer] = block;
  hostsim::Simulator simulator;
  const platform::Time start = platform::scheduler().interrupt_time();
  hostsim::LifeResult result = simulator.run(life);
  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(seen_layers(), c.layers);
  EXPECT_TRUE(result.outbound.delivered.empty());
  EXPECT_TRUE(result.inbound.delivered.empty());
  // No refusal leaves a flow id, not even FlowBlocked, where the established layer was classified
  // but blocked.
  EXPECT_EQ(result.flow_id, 0u);
  const platform::Time waited = platform::scheduler().interrupt_time() - start;
  // Only a silent peer costs simulated time, exactly the configured connect timeout; every other
  // refusal ends at the start time.
  EXPECT_EQ(waited, c.outcome == Outcome::kTimedOut ? simulator.config().connect_timeout : 0);
  expect_nothing_left();
}

// Short names for the V4 ALE layers, used by the cases and by the event tails below.
constexpr UINT16 kAssign = FWPS_LAYER_ALE_RESOURCE_ASSIGNMENT_V4;
constexpr UINT16 kConnect = FWPS_LAYER_ALE_AUTH_CONNECT_V4;
constexpr UINT16 kAccept = FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
constexpr UINT16 kEstablished = FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4;
constexpr UINT16 kClosure = FWPS_LAYER_ALE_ENDPOINT_CLOSURE_V4;
constexpr UINT16 kRelease = FWPS_LAYER_ALE_RESOURCE_RELEASE_V4;

// Every case still passes closure and release. A blocked bind never reaches the connect, outbound
// lives never see the accept and inbound lives never see the connect. Each case's name becomes its
// test suffix.
INSTANTIATE_TEST_SUITE_P(Lives, RefusalTest,
                         ::testing::Values(RefusalCase{"BindBlocked",
                                                       hostsim::Direction::kOutbound,
                                                       hostsim::PeerAnswer::kAccept,
                                                       kAssign,
                                                       Outcome::kBlocked,
                                                       {kAssign, kClosure, kRelease}},
                                           RefusalCase{"ConnectBlocked",
                                                       hostsim::Direction::kOutbound,
                                                       hostsim::PeerAnswer::kAccept,
                                                       kConnect,
                                                       Outcome::kBlocked,
                                                       {kAssign, kConnect, kClosure, kRelease}},
                                           RefusalCase{"PeerRefuses",
                                                       hostsim::Direction::kOutbound,
                                                       hostsim::PeerAnswer::kRefuse,
                                                       0,
                                                       Outcome::kRefused,
                                                       {kAssign, kConnect, kClosure, kRelease}},
                                           RefusalCase{"PeerSilent",
                                                       hostsim::Direction::kOutbound,
                                                       hostsim::PeerAnswer::kSilent,
                                                       0,
                                                       Outcome::kTimedOut,
                                                       {kAssign, kConnect, kClosure, kRelease}},
                                           RefusalCase{"FlowBlocked",
                                                       hostsim::Direction::kOutbound,
                                                       hostsim::PeerAnswer::kAccept,
                                                       kEstablished,
                                                       Outcome::kBlocked,
                                                       {kAssign, kConnect, kEstablished, kClosure, kRelease}},
                                           RefusalCase{"AcceptBlocked",
                                                       hostsim::Direction::kInbound,
                                                       hostsim::PeerAnswer::kAccept,
                                                       kAccept,
                                                       Outcome::kBlocked,
                                                       {kAssign, kAccept, kClosure, kRelease}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The close order, for TCP and UDP lives of both directions: the flow's deletion (its contexts'
// flow-delete routine) and the endpoint's closure swap with the knob; the resource goes last.
enum class LifeKind { kTcpOut, kTcpIn, kUdpOut, kUdpIn };

class CloseOrderTest : public HostSimTest,
                       public ::testing::WithParamInterface<std::tuple<hostsim::CloseOrder, LifeKind>> {
 protected:
  // Inbound kinds start from tcp_in() even for UDP, which only switches the protocol. A UDP life
  // sends its first datagram in its own direction, which opens it, and the reply goes the other
  // way. Both directions therefore carry data, as the test requires.
  hostsim::LifeScript life(LifeKind kind) const {
    const bool inbound = kind == LifeKind::kTcpIn || kind == LifeKind::kUdpIn;
    hostsim::LifeScript script = inbound ? tcp_in() : tcp_out();
    if (kind == LifeKind::kTcpOut || kind == LifeKind::kTcpIn) {
      script.steps = conversation();
      return script;
    }
    script.protocol = hostsim::Protocol::kUdp;
    script.steps = {{inbound ? Step::Kind::kReceive : Step::Kind::kSend, 0, bytes_of("first")},
                    {inbound ? Step::Kind::kSend : Step::Kind::kReceive, 0, bytes_of("reply")}};
    return script;
  }
};

TEST_P(CloseOrderTest, FollowsTheKnob) {
  const auto [order, kind] = GetParam();
  // Associating a context (7) with the flow at the established layer makes the flow's deletion run
  // the callout's flow-delete routine. That routine appears in events() as "flow-delete", beside
  // the layer ids recorded as decimal strings.
  answers()[kEstablished] = [this](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
    EXPECT_EQ(FwpsFlowAssociateContext0(s.metadata.flowHandle, kEstablished, callout_at(kEstablished), 7),
              STATUS_SUCCESS);
    out->actionType = FWP_ACTION_PERMIT;
  };
  hostsim::HostConfig config;
  config.close_order = order;
  hostsim::Simulator simulator(config);
  hostsim::LifeResult result = simulator.run(life(kind));
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  EXPECT_FALSE(result.outbound.delivered.empty());
  EXPECT_FALSE(result.inbound.delivered.empty());
  // The last three events expected. For kFlowFirst they are "flow-delete", then the closure layer
  // id, then the release layer id; kEndpointFirst swaps the first two, and the release stays last.
  const std::vector<std::string> tail =
      order == hostsim::CloseOrder::kFlowFirst
          ? std::vector<std::string>{"flow-delete", std::to_string(kClosure), std::to_string(kRelease)}
          : std::vector<std::string>{std::to_string(kClosure), "flow-delete", std::to_string(kRelease)};
  // Guards the `end() - 3` below against a shorter event log.
  ASSERT_GE(events().size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events().end() - 3, events().end()), tail);
  // The flow-delete routine runs exactly once, whichever order the knob picks.
  EXPECT_EQ(std::count(events().begin(), events().end(), "flow-delete"), 1);
  expect_nothing_left();
}

// Builds names such as "FlowFirstTcpOut". Indexing kKinds by the enum's value relies on LifeKind's
// declaration order matching the array.
std::string close_order_case_name(const ::testing::TestParamInfo<std::tuple<hostsim::CloseOrder, LifeKind>>& info) {
  static const char* const kKinds[] = {"TcpOut", "TcpIn", "UdpOut", "UdpIn"};
  const bool flow_first = std::get<0>(info.param) == hostsim::CloseOrder::kFlowFirst;
  return std::string(flow_first ? "FlowFirst" : "EndpointFirst") + kKinds[static_cast<int>(std::get<1>(info.param))];
}

// The two orders times the four kinds give eight cases.
INSTANTIATE_TEST_SUITE_P(Lives, CloseOrderTest,
                         ::testing::Combine(::testing::Values(hostsim::CloseOrder::kFlowFirst,
                                                              hostsim::CloseOrder::kEndpointFirst),
                                            ::testing::Values(LifeKind::kTcpOut, LifeKind::kTcpIn, LifeKind::kUdpOut,
                                                              LifeKind::kUdpIn)),
                         close_order_case_name);

// An RST ends the flow when it arrives: its contexts go then, once, whatever the close order.
TEST_F(HostSimTest, AResetDeletesTheFlowWhenItArrives) {
  answers()[kEstablished] = [this](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
    EXPECT_EQ(FwpsFlowAssociateContext0(s.metadata.flowHandle, kEstablished, callout_at(kEstablished), 7),
              STATUS_SUCCESS);
    out->actionType = FWP_ACTION_PERMIT;
  };
  hostsim::LifeScript life = tcp_in();
  // One inbound byte arrives, then the life is reset.
  life.steps = {{Step::Kind::kReceive, 0, bytes_of("x")}, {Step::Kind::kReset, 0, {}}};
  hostsim::HostConfig config;
  // With the endpoint first, a flow deleted only at close would come after the closure. Here it
  // comes before, because the RST deletes the flow at once.
  config.close_order = hostsim::CloseOrder::kEndpointFirst;
  hostsim::Simulator simulator(config);
  EXPECT_EQ(simulator.run(life).outcome, Outcome::kReset);
  // The last four events are the RST's stream indication, the flow's deletion, then closure and
  // release.
  EXPECT_EQ(std::vector<std::string>(events().end() - 4, events().end()),
            (std::vector<std::string>{std::to_string(FWPS_LAYER_STREAM_V4), "flow-delete", std::to_string(kClosure),
                                      std::to_string(kRelease)}));
  EXPECT_EQ(std::count(events().begin(), events().end(), "flow-delete"), 1);
  expect_nothing_left();
}

TEST_F(HostSimTest, ASystemWithoutTheOptionalLayersClosesWithoutThem) {
  // The named profile lacks the closure and release layers, as the two checks below show.
  wfp::control::apply_os_profile(*wfp::control::named_os_profile("6.0.6002"));
  hostsim::LifeScript life = tcp_out();
  life.steps = conversation();
  hostsim::Simulator simulator;
  hostsim::LifeResult result = simulator.run(life);
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  EXPECT_EQ(seen_at(kClosure), nullptr);
  EXPECT_EQ(seen_at(kRelease), nullptr);
  EXPECT_EQ(result.trace.back().layer, "STREAM_V4");  // the last FIN, then nothing
  expect_nothing_left();
}

// What the stream layer's callouts decide shows in each direction's log.
TEST_F(HostSimTest, StreamVerdictsAndResetsShowInTheDirectionLogs) {
  // Reads the direction from each stream indication, blocking inbound data and permitting outbound
  // data.
  answers()[FWPS_LAYER_STREAM_V4] = [](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
    const bool inbound = s.values[FWPS_FIELD_STREAM_V4_DIRECTION].value.uint32 == FWP_DIRECTION_INBOUND;
    out->actionType = inbound ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
  };
  hostsim::LifeScript life = tcp_out();
  // Outbound data passes, inbound data is blocked, then the peer's RST arrives and a later send is
  // still attempted.
  life.steps = {{Step::Kind::kSend, 0, bytes_of("request")},
                {Step::Kind::kReceive, 0, bytes_of("refused!")},
                {Step::Kind::kPeerReset, 0, {}},
                {Step::Kind::kSend, 0, bytes_of("late")}};
  hostsim::Simulator simulator;
  hostsim::LifeResult result = simulator.run(life);
  EXPECT_EQ(result.outcome, Outcome::kReset);
  EXPECT_EQ(result.outbound.delivered, bytes_of("request"));
  EXPECT_TRUE(result.inbound.delivered.empty());
  // "refused!" is 8 bytes, all counted as blocked and none delivered.
  EXPECT_EQ(result.inbound.blocked, 8u);
  EXPECT_EQ(result.outbound.after_close, 4u);  // "late", after the peer's RST
  expect_nothing_left();
}

// A peer whose SYN is not accepted sends it again, each time a new classification of the accept.
struct SynRetryCase {
  const char* name;
  int blocked_syns;  // the accept blocks this many SYNs, then permits
  Outcome outcome;
  // How many accept classifications the life should make.
  size_t accepts;
};

class SynRetryTest : public HostSimTest, public ::testing::WithParamInterface<SynRetryCase> {};

TEST_P(SynRetryTest, SendsTheSynAgainUntilAcceptedOrOutOfRetries) {
  const SynRetryCase& c = GetParam();
  // Counts every accept classification. The first blocked_syns are blocked; after that, `out` is
  // left as given.
  int blocked = 0;
  answers()[FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4] = [&](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
    if (blocked++ < c.blocked_syns) block(s, out);
  };
  hostsim::LifeScript life = tcp_in();
  // Two retries allow the first SYN plus two more, so at most three accepts.
  life.syn_retries = 2;
  life.steps = {{Step::Kind::kReceive, 0, bytes_of("hello")}};
  hostsim::Simulator simulator;
  const platform::Time start = platform::scheduler().interrupt_time();
  hostsim::LifeResult result = simulator.run(life);
  EXPECT_EQ(result.outcome, c.outcome);
  std::vector<platform::Time> accepts;
  for (const hostsim::TraceEntry& entry : result.trace) {
    if (entry.layer_id == FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4) {
      // Each resent SYN is a fresh classification, not a reauthorization.
      EXPECT_FALSE(entry.reauthorization);
      accepts.push_back(entry.time - start);
    }
  }
  ASSERT_EQ(accepts.size(), c.accepts);
  // Accept i comes 3 s × i after the start. For AcceptedOnTheSecondRetry the accepts fall at 0 s,
  // 3 s and 6 s, and the third one permits.
  for (size_t i = 0; i < accepts.size(); ++i) EXPECT_EQ(accepts[i], platform::seconds(3) * static_cast<int>(i));
  EXPECT_EQ(result.inbound.delivered, c.outcome == Outcome::kClosed ? bytes_of("hello") : std::vector<UINT8>{});
  expect_nothing_left();
}

// NeverAccepted blocks all three SYNs. With the retries spent, the life ends blocked after three
// accepts and delivers nothing.
INSTANTIATE_TEST_SUITE_P(Lives, SynRetryTest,
                         ::testing::Values(SynRetryCase{"AcceptedAtOnce", 0, Outcome::kClosed, 1},
                                           SynRetryCase{"AcceptedOnTheSecondRetry", 2, Outcome::kClosed, 3},
                                           SynRetryCase{"NeverAccepted", 3, Outcome::kBlocked, 3}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The callout at the resource release sends two lists, as a driver sends what it kept back from
// the connection; how they come back decides whether the engine's work settles by the life's end.
struct SettleCase {
  const char* name;
  wfp::control::CompletionMode mode;
  bool slow_first_completion;  // the first completion routine takes a second, the other waits behind it
  // The backlog the result should report, or nullopt when the engine's work had settled by the
  // life's end.
  std::optional<hostsim::EngineBacklog> unsettled;
};

// Kept in globals because the completion routine is a plain function with a null context; SetUp
// resets them for each case.
std::atomic<bool> first_completion_slow{false};
std::atomic<int> sends_completed{0};

// Only the first call sleeps, since exchange clears the flag, so a second completion queued behind
// it must wait. The negative interval makes KeDelayExecutionThread wait relative to now.
VOID complete_send(PVOID, NET_BUFFER_LIST*, BOOLEAN) {
  if (first_completion_slow.exchange(false)) {
    LARGE_INTEGER second;
    second.QuadPart = -platform::seconds(1);
    KeDelayExecutionThread(KernelMode, FALSE, &second);
  }
  ++sends_completed;
}

class SettleTest : public HostSimTest, public ::testing::WithParamInterface<SettleCase> {
 protected:
  // Creates a transport injection handle for the release callout and picks how completions come
  // back, both before the life runs.
  void SetUp() override {
    HostSimTest::SetUp();
    first_completion_slow = GetParam().slow_first_completion;
    sends_completed = 0;
    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET, FWPS_INJECTION_TYPE_TRANSPORT, &injection_), STATUS_SUCCESS);
    wfp::control::set_completion_mode(GetParam().mode);
  }
  // Destroys the injection handle before the fixture's own teardown.
  void TearDown() override {
    EXPECT_EQ(FwpsInjectionHandleDestroy0(injection_), STATUS_SUCCESS);
    HostSimTest::TearDown();
  }

  HANDLE injection_ = nullptr;
};

TEST_P(SettleTest, ALifeSaysWhenItEndedWithTheEnginesWorkStillQueued) {
  ndis::control::BuiltLists first = ndis::control::single_list("kept back");
  ndis::control::BuiltLists second = ndis::control::single_list("and more");
  // At the resource release, the callout injects both lists with the endpoint handle it receives
  // there, each completing through complete_send.
  answers()[kRelease] = [&](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
    UCHAR remote[4] = {192, 0, 2, 7};
    FWPS_TRANSPORT_SEND_PARAMS0 send{};
    send.remoteAddress = remote;
    for (NET_BUFFER_LIST* list : {first.first(), second.first()}) {
      EXPECT_EQ(FwpsInjectTransportSendAsync0(injection_, nullptr, s.metadata.transportEndpointHandle, 0, &send,
                                              AF_INET, 1, list, complete_send, nullptr),
                STATUS_SUCCESS);
    }
    out->actionType = FWP_ACTION_PERMIT;
  };
  hostsim::Simulator simulator;
  const hostsim::LifeResult result = simulator.run(tcp_out());
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  // The result states what engine work was still queued when the life ended.
  EXPECT_EQ(result.unsettled, GetParam().unsettled);
  // Whatever was left comes back in time, or when the test hands it back.
  advance(platform::seconds(1));
  wfp::control::release_held_completions();
  // Both sends complete in every mode, and no list stays in flight.
  EXPECT_EQ(sends_completed, 2);
  EXPECT_EQ(wfp::control::lists_in_flight(), 0u);
}

// Only the slow first completion leaves work unsettled. The completion inside the call, the engine
// thread without a delay, and the held lists, which wait for the test, all leave nothing the
// result counts.
INSTANTIATE_TEST_SUITE_P(
    Completions, SettleTest,
    ::testing::Values(SettleCase{"InsideTheCall", wfp::control::CompletionMode::kInsideCall, false, std::nullopt},
                      SettleCase{"OnTheEnginesThread", wfp::control::CompletionMode::kEngineThread, false,
                                 std::nullopt},
                      // Held lists wait for the test, not for the engine's thread.
                      SettleCase{"HeldByTheTest", wfp::control::CompletionMode::kHeld, false, std::nullopt},
                      SettleCase{"BehindASlowCompletion", wfp::control::CompletionMode::kEngineThread, true,
                                 hostsim::EngineBacklog{1, 0}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(HostSimTest, AScriptThatCannotBePlayedIsRefusedBeforeAnyLayer) {
  hostsim::Simulator simulator;
  // A life whose local and remote addresses are of different families.
  hostsim::LifeScript mixed = tcp_out();
  mixed.remote = *hostsim::Endpoint::parse("[2001:db8::7]:443");
  hostsim::LifeScript no_process = tcp_out();
  // A process id the simulator refuses.
  no_process.process_id = 0x7FFC;
  hostsim::LifeScript udp_fin = tcp_out();
  udp_fin.protocol = hostsim::Protocol::kUdp;
  // A FIN in a UDP life.
  udp_fin.steps = {{Step::Kind::kFin, 0, {}}};
  hostsim::LifeScript outbound_retries = tcp_out();
  // SYN retries given to an outbound life, which both run and open refuse.
  outbound_retries.syn_retries = 1;
  // run and open each throw std::invalid_argument for every script.
  for (const hostsim::LifeScript& life : {mixed, no_process, udp_fin, outbound_retries}) {
    EXPECT_THROW(simulator.run(life), std::invalid_argument);
    EXPECT_THROW(simulator.open(life), std::invalid_argument);
  }
  // A connection opens without steps, UDP with at most its opening datagram.
  hostsim::LifeScript tcp_steps = tcp_out();
  tcp_steps.steps = {{Step::Kind::kSend, 0, bytes_of("x")}};
  hostsim::LifeScript udp_steps = tcp_out();
  udp_steps.protocol = hostsim::Protocol::kUdp;
  // Both scripts pass run's checks but not open's: TCP with a step, and UDP with two datagrams.
  udp_steps.steps = {{Step::Kind::kSend, 0, bytes_of("x")}, {Step::Kind::kSend, 0, bytes_of("y")}};
  for (const hostsim::LifeScript& life : {tcp_steps, udp_steps}) {
    EXPECT_THROW(simulator.open(life), std::invalid_argument);
  }
  // No refused script reached any layer.
  EXPECT_TRUE(seen().empty());
}

// A UDP connection opens with its first datagram and then carries datagrams either way; one that
// opened without a datagram plays none, and a UDP datagram has no FIN or RST.
TEST_F(HostSimTest, AUdpConnectionCarriesDatagramsAfterTheOneThatOpenedIt) {
  hostsim::Simulator simulator;
  hostsim::LifeScript life = tcp_out();
  life.protocol = hostsim::Protocol::kUdp;
  life.steps = {{Step::Kind::kSend, 0, bytes_of("query")}};
  // open returns at once. The loop waits with a deadline one simulated second ahead until the
  // connection leaves kOpening; the ASSERT stops the test if the wait reports failure.
  std::unique_ptr<hostsim::Connection> connection = simulator.open(life);
  while (connection->state() == hostsim::ConnectionState::kOpening) {
    ASSERT_TRUE(simulator.wait_for_opening(platform::scheduler().interrupt_time() + platform::seconds(1)));
  }
  ASSERT_EQ(connection->state(), hostsim::ConnectionState::kOpen);
  connection->play({Step::Kind::kReceive, 0, bytes_of("answer")});
  // The FIN is refused with std::invalid_argument and plays nothing; the bytes checked below show
  // the life carried on.
  EXPECT_THROW(connection->play({Step::Kind::kFin, 0, {}}), std::invalid_argument);
  connection->play({Step::Kind::kSend, 0, bytes_of("thanks")});
  hostsim::LifeResult result = connection->close();
  EXPECT_EQ(result.outcome, Outcome::kClosed);
  // The opening datagram and the later send arrive in order as one byte run.
  EXPECT_EQ(result.outbound.delivered, bytes_of("querythanks"));
  EXPECT_EQ(result.inbound.delivered, bytes_of("answer"));

  life.steps.clear();
  // The second life moves to the next local port, so its endpoint differs from the first one's.
  life.local.port += 1;
  std::unique_ptr<hostsim::Connection> unopened = simulator.open(life);
  while (unopened->state() == hostsim::ConnectionState::kOpening) {
    ASSERT_TRUE(simulator.wait_for_opening(platform::scheduler().interrupt_time() + platform::seconds(1)));
  }
  // A UDP connection opened without a datagram refuses to play any step with std::logic_error, yet
  // still closes normally.
  EXPECT_THROW(unopened->play({Step::Kind::kSend, 0, bytes_of("x")}), std::logic_error);
  EXPECT_EQ(unopened->close().outcome, Outcome::kClosed);
  expect_nothing_left();
}

// The stream callout absorbs data that starts with 'a' and injects it again in capitals.
class StreamSinkTest : public HostSimTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    HostSimTest::SetUp();
    // A stream injection handle, used to put the capitalised copy back into the flow.
    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET, FWPS_INJECTION_TYPE_STREAM, &injection_), STATUS_SUCCESS);
    constexpr UINT16 kStream = FWPS_LAYER_STREAM_V4;
    // The established callout associates a context with the flow at the stream layer, naming the
    // stream callout.
    answers()[FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4] = [this](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
      EXPECT_EQ(FwpsFlowAssociateContext0(s.metadata.flowHandle, kStream, callout_at(kStream), 1), STATUS_SUCCESS);
      out->actionType = FWP_ACTION_PERMIT;
    };
    answers()[kStream] = [this](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
      // At the stream layer, layer_data is the stream IO packet. The indication's bytes are copied
      // out whole before being looked at.
      auto* io = static_cast<FWPS_STREAM_CALLOUT_IO_PACKET0*>(s.layer_data);
      std::string data(io->streamData->dataLength, '\0');
      SIZE_T copied = 0;
      FwpsCopyStreamDataToBuffer0(io->streamData, data.data(), data.size(), &copied);
      out->actionType = FWP_ACTION_PERMIT;
      // Data that is empty or does not start with 'a' is permitted unchanged.
      if (data.empty() || data[0] != 'a') return;
      std::transform(data.begin(), data.end(), data.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
      // The built lists are kept in injected_ so they outlive the asynchronous injection; the test
      // and TearDown clear them.
      auto chain = std::make_unique<ndis::control::BuiltLists>(ndis::control::single_list(data));
      // Only the send/receive flags are kept, so the copy goes back in the direction it came from.
      const UINT32 flags = io->streamData->flags & (FWPS_STREAM_FLAG_SEND | FWPS_STREAM_FLAG_RECEIVE);
      EXPECT_EQ(FwpsStreamInjectAsync0(injection_, nullptr, 0, s.metadata.flowHandle, callout_at(kStream), kStream,
                                       flags, chain->first(), data.size(), [](PVOID, NET_BUFFER_LIST*, BOOLEAN) {},
                                       nullptr),
                STATUS_SUCCESS);
      injected_.push_back(std::move(chain));
      // Block with absorb drops the original bytes from the stream, leaving the injected copy in
      // their place.
      out->actionType = FWP_ACTION_BLOCK;
      out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
    };
  }
  void TearDown() override {
    EXPECT_EQ(FwpsInjectionHandleDestroy0(injection_), STATUS_SUCCESS);
    // The injected lists are dropped after the handle is destroyed.
    injected_.clear();
    HostSimTest::TearDown();
  }

  HANDLE injection_ = nullptr;
  std::vector<std::unique_ptr<ndis::control::BuiltLists>> injected_;
};

// A life's stream sink sees what each direction's receiver gets, in order and on the thread that
// caused it: delivered and injected bytes, the FIN and the RST. The result is the same, its bytes
// aside when the stream logs keep none.
TEST_P(StreamSinkTest, SeesWhatEachReceiverGetsInOrder) {
  // Chooses whether the stream logs keep bytes; the sink sees bytes either way.
  const bool bytes_kept = GetParam();
  wfp::control::set_stream_bytes_kept(bytes_kept);
  struct Told {
    hostsim::Direction direction;
    wfp::control::StreamEvent event;
    std::string bytes;
    ULONG_PTR process_id;
    // Defaulted equality lets the whole record be compared at once.
    bool operator==(const Told&) const = default;
  };
  std::vector<Told> told;
  hostsim::LifeScript life = tcp_out();
  // Each call also records the current process, showing which side's thread caused the chunk.
  life.stream_sink = [&told](hostsim::Direction direction, const wfp::control::StreamChunk& chunk) {
    told.push_back({direction, chunk.event, {chunk.bytes.begin(), chunk.bytes.end()},
                    reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())});
  };
  // "a1" and "ax" start with 'a' and are replaced by capitals; "p2" and "in" pass. The FIN goes
  // out, then the peer resets.
  life.steps = {{Step::Kind::kSend, 0, bytes_of("a1")},     {Step::Kind::kSend, 0, bytes_of("p2")},
                {Step::Kind::kReceive, 0, bytes_of("in")},  {Step::Kind::kReceive, 0, bytes_of("ax")},
                {Step::Kind::kFin, 0, {}},                  {Step::Kind::kPeerReset, 0, {}}};
  hostsim::Simulator simulator;
  hostsim::LifeResult result = simulator.run(life);
  using hostsim::Direction;
  using wfp::control::StreamEvent;
  // Outbound chunks are told in the application's process, inbound ones in the system process. The
  // FIN and RST carry no bytes.
  const std::vector<Told> expected = {
      {Direction::kOutbound, StreamEvent::kInjected, "A1", app_id()},
      {Direction::kOutbound, StreamEvent::kDelivered, "p2", app_id()},
      {Direction::kInbound, StreamEvent::kDelivered, "in", kSystemProcess},
      {Direction::kInbound, StreamEvent::kInjected, "AX", kSystemProcess},
      {Direction::kOutbound, StreamEvent::kFin, "", app_id()},
      {Direction::kInbound, StreamEvent::kReset, "", kSystemProcess},
  };
  EXPECT_EQ(told, expected);
  EXPECT_EQ(result.outcome, Outcome::kReset);
  // Without kept bytes the delivered logs are empty, even though the sink saw every byte.
  EXPECT_EQ(result.outbound.delivered, bytes_kept ? bytes_of("A1p2") : std::vector<UINT8>{});
  EXPECT_EQ(result.inbound.delivered, bytes_kept ? bytes_of("inAX") : std::vector<UINT8>{});
  // Each direction absorbed one two-byte chunk: "a1" outbound and "ax" inbound.
  EXPECT_EQ(result.outbound.absorbed, 2u);
  EXPECT_EQ(result.inbound.absorbed, 2u);
  // Cleared here, not only in TearDown, so the built lists are gone before expect_nothing_left
  // checks the ledger.
  injected_.clear();
  expect_nothing_left();
}

// The case names follow the bool parameter.
INSTANTIATE_TEST_SUITE_P(Logs, StreamSinkTest, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "BytesKept" : "NoBytesKept"; });

}  // namespace
