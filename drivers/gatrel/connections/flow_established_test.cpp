// The flow-established callout and the flow deletions, with Gatrel running: a tracked flow moves its
// connection to the connected list, announces it CONNECTED once and ties it to the flow; the
// stream callout's flow deletion ends it, the stream-inspection callout's only clears its slot.

#include <string>

#include "flow_layers_test_support.h"

namespace {

using flow_layers_testing::Direction;
using flow_layers_testing::Established;
using flow_layers_testing::FlowLayersTest;
using flow_layers_testing::Protocol;

// The connection as a classification of it describes it, for the lists' finds.
ConnectionInfo key_of(const ConnObj* connection) {
  // Zero-initialized so that only the leading kConnectionInfoSharedBytes of the connection's info
  // are filled in; the rest of the key stays zero.
  ConnectionInfo key{};
  std::memcpy(&key, &connection->info, kConnectionInfoSharedBytes);
  return key;
}

// Looks the connection up by its own key in the connected list, or in the connecting list for any
// other list id.
bool in_list(const ConnObj* connection, ConnListId list) {
  const ConnectionInfo key = key_of(connection);
  ConnObj* found = nullptr;
  const NTSTATUS status = list == CONN_LIST_CONNECTED ? FindConnectionInConnectedList(&key, &found)
                                                      : FindConnectionInConnectingList(&key, &found);
  obj_release(found);
  // True only when the find succeeded and returned this very object, not merely some connection
  // with an equal key.
  return NT_SUCCESS(status) && found == connection;
}

// The descriptor's calloutId narrowed to ULONG, the type against which the flow contexts'
// callout_id is compared.
ULONG runtime_id(const WfpCalloutDescriptor& descriptor) { return static_cast<ULONG>(descriptor.calloutId); }

// ---- Establishment

struct EstablishedCase {
  const char* name;
  Protocol protocol;
  Direction direction;
  // Selects the IPv6 addresses in facts and the V6 layers and callouts in the expectations.
  bool v6;
};

class FlowEstablishedTest : public FlowLayersTest, public ::testing::WithParamInterface<EstablishedCase> {};

TEST_P(FlowEstablishedTest, MovesTheConnectionAnnouncesItOnceAndTiesItToTheFlow) {
  const EstablishedCase& c = GetParam();
  start();
  // establish authorizes the attempt first, so the flow-established classification finds the
  // connection in the connecting list.
  const Established e = establish(facts(c.protocol, c.direction, c.v6));
  ASSERT_NE(e.connection, nullptr);
  const bool tcp = c.protocol == Protocol::kTcp;

  // After establishment the connection is in the connected list only, and the manager has recorded
  // exactly one establishment, with this cookie.
  EXPECT_TRUE(in_list(e.connection, CONN_LIST_CONNECTED));
  EXPECT_FALSE(in_list(e.connection, CONN_LIST_CONNECTING));
  EXPECT_EQ(manager().established(), std::vector<ULONG64>{e.cookie});
  EXPECT_EQ(lines_with("[CONNECTED] "), 1u);

  // The stream slot is tied to the flow at the flow-established layer of the family, with the
  // stream callout of that family.
  const ConnFlowContext& stream = e.connection->flow_contexts[kConnStreamSlot];
  EXPECT_EQ(stream.associated, 1);
  EXPECT_EQ(stream.flow_id, e.flow);
  EXPECT_EQ(stream.layer_id, c.v6 ? FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6 : FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4);
  EXPECT_EQ(stream.callout_id, runtime_id(c.v6 ? g_StreamV6Callout : g_StreamV4Callout));

  const ConnFlowContext& inspection = e.connection->flow_contexts[kConnStreamInspectionSlot];
  // Only TCP gets the second association, at the stream layer with the inspection callout; for UDP
  // the slot stays unassociated.
  EXPECT_EQ(inspection.associated, tcp ? 1 : 0);
  if (tcp) {
    EXPECT_EQ(inspection.flow_id, e.flow);
    EXPECT_EQ(inspection.layer_id, c.v6 ? FWPS_LAYER_STREAM_V6 : FWPS_LAYER_STREAM_V4);
    EXPECT_EQ(inspection.callout_id, runtime_id(c.v6 ? g_StreamV6InspectionCallout : g_StreamV4InspectionCallout));
  } else {
    // UDP has no inspector: its flow is never inspected.
    EXPECT_EQ(e.inspector, nullptr);
    // The failed inspector lookup is logged once, with the status shown.
    EXPECT_EQ(lines_with("VconnGetConnectionDataInspector failed: 0xC01C0007"), 1u);
  }
  const auto contexts = wfp::control::engine_objects().flow_contexts;
  // The engine holds one context per association (two for TCP, one for UDP), each on this flow and
  // carrying the connection's flow_cookie.
  ASSERT_EQ(contexts.size(), tcp ? 2u : 1u);
  for (const wfp::control::FlowContextInfo& context : contexts) {
    EXPECT_EQ(context.flow_id, e.flow);
    EXPECT_EQ(context.context, e.connection->flow_cookie);
  }
  EXPECT_EQ(lines_with("HvFlowEstablishedCalloutClassify failed"), 0u);
}

const EstablishedCase kEstablishedCases[] = {
    {"outbound TCP", Protocol::kTcp, Direction::kOutbound, false},
    {"inbound TCP", Protocol::kTcp, Direction::kInbound, false},
    {"outbound TCP over IPv6", Protocol::kTcp, Direction::kOutbound, true},
    {"outbound UDP", Protocol::kUdp, Direction::kOutbound, false},
    {"inbound UDP over IPv6", Protocol::kUdp, Direction::kInbound, true},
};

INSTANTIATE_TEST_SUITE_P(Flows, FlowEstablishedTest, ::testing::ValuesIn(kEstablishedCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

using FlowNotFollowedTest = FlowLayersTest;

// The flow is established without authorize, so the find in the connecting list fails and is
// logged once; nothing is announced and no context is associated.
TEST_F(FlowNotFollowedTest, AFlowWhoseAttemptWasNotTrackedIsLeftAlone) {
  start();
  const UINT64 flow = establish_flow(facts(Protocol::kTcp, Direction::kOutbound));
  EXPECT_NE(flow, 0u);
  EXPECT_TRUE(manager().established().empty());
  EXPECT_TRUE(wfp::control::engine_objects().flow_contexts.empty());
  EXPECT_EQ(lines_with("FindConnectionInConnectingList failed: 0xC0000225"), 1u);
  // Its data reaches nobody's inspection: no context, no classification of the callout.
  const std::vector<UINT8> bytes = flow_layers_testing::bytes_of("data");
  // The stream layer still classifies once, and the bytes arrive unchanged.
  EXPECT_EQ(wfp::control::indicate_stream_bytes(flow, FWP_DIRECTION_OUTBOUND, bytes).classifications.size(), 1u);
  EXPECT_EQ(flow_layers_testing::text_of(wfp::control::stream_log(flow, FWP_DIRECTION_OUTBOUND).received), "data");
}

// ---- A failed association

struct AssociationCase {
  const char* name;
  Protocol protocol;
  int failures;  // of the associations, from the first; -1: all
  bool removed;  // the last association made decides
};

class FlowAssociationTest : public FlowLayersTest, public ::testing::WithParamInterface<AssociationCase> {};

TEST_P(FlowAssociationTest, RemovesTheConnectionWhenTheLastAssociationFails) {
  const AssociationCase& c = GetParam();
  start();
  const hostsim::ConnectionFacts f = facts(c.protocol, Direction::kOutbound);
  authorize(f);
  // Association fails c.failures times counted from the first call, or every time for -1; it is
  // reset to success with 0 once the flow exists.
  wfp::control::fail_call(wfp::control::EngineCall::kFlowAssociateContext, STATUS_INSUFFICIENT_RESOURCES, c.failures);
  establish_flow(f);
  wfp::control::fail_call(wfp::control::EngineCall::kFlowAssociateContext, STATUS_SUCCESS, 0);

  ASSERT_EQ(manager().creations().size(), 1u);
  ConnObj* connection = ConnObjFromControl(manager().creations()[0].control);
  EXPECT_EQ(lines_with("AssociateConnectionFlowContext(StreamCallout) failed: 0xC000009A"), 1u);
  // Traced through the cases: TCP failing once loses only the stream association, and the
  // inspection association that follows succeeds, so the connection stays; UDP makes just that one
  // association, so its failure removes the connection.
  EXPECT_EQ(lines_with("HvFlowEstablishedCalloutClassify failed: 0xC000009A"), c.removed ? 1u : 0u);
  EXPECT_EQ(lines_with("[DISCONNECTED] "), c.removed ? 1u : 0u);
  EXPECT_EQ(manager().closes().size(), c.removed ? 1u : 0u);
  if (!c.removed) {
    EXPECT_TRUE(in_list(connection, CONN_LIST_CONNECTED));
  }
}

// With -1 both TCP associations fail; with 1 only the first, the stream callout's.
const AssociationCase kAssociationCases[] = {
    {"TCP, both fail", Protocol::kTcp, -1, true},
    {"TCP, the stream callout fails", Protocol::kTcp, 1, false},
    {"UDP", Protocol::kUdp, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Flows, FlowAssociationTest, ::testing::ValuesIn(kAssociationCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

// ---- Flow deletion

using FlowDeletionTest = FlowLayersTest;

TEST_F(FlowDeletionTest, TheInspectionSlotOnlyClearsTheStreamSlotEndsTheConnection) {
  start();
  const Established e = establish_tcp();
  ASSERT_NE(e.connection, nullptr);

  // Removing the inspection context runs only the inspection deletion, so that slot clears while
  // the stream slot, the connected list and the announcements are unchanged.
  ASSERT_EQ(FwpsFlowRemoveContext0(e.flow, FWPS_LAYER_STREAM_V4, runtime_id(g_StreamV4InspectionCallout)),
            STATUS_SUCCESS);
  EXPECT_EQ(e.connection->flow_contexts[kConnStreamInspectionSlot].associated, 0);
  EXPECT_EQ(e.connection->flow_contexts[kConnStreamSlot].associated, 1);
  EXPECT_TRUE(in_list(e.connection, CONN_LIST_CONNECTED));
  EXPECT_EQ(lines_with("[DISCONNECTED] "), 0u);
  EXPECT_EQ(lines_with("HvStreamInspectionCalloutFlowDeletion failed"), 0u);

  // Ending the flow removes the remaining context; the stream callout's deletion clears its slot,
  // takes the connection off the connected list, announces DISCONNECTED and closes the cookie with
  // the manager.
  wfp::control::end_flow(e.flow);
  EXPECT_EQ(e.connection->flow_contexts[kConnStreamSlot].associated, 0);
  EXPECT_FALSE(in_list(e.connection, CONN_LIST_CONNECTED));
  EXPECT_EQ(lines_with("[DISCONNECTED] "), 1u);
  EXPECT_EQ(manager().closes(), std::vector<ULONG64>{e.cookie});
  EXPECT_TRUE(wfp::control::engine_objects().flow_contexts.empty());
  EXPECT_EQ(lines_with("HvStreamCalloutFlowDeletion failed"), 0u);
}

TEST_F(FlowDeletionTest, AFlowContextOfNoConnectionIsOnlyLogged) {
  start();
  // Both deletions are given a context value that belongs to no connection; each lookup by cookie
  // fails and is logged, and each deletion logs its own failure once.
  HvStreamCalloutFlowDeletion(FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, runtime_id(g_StreamV4Callout), 0x7777);
  HvStreamInspectionCalloutFlowDeletion(FWPS_LAYER_STREAM_V4, runtime_id(g_StreamV4InspectionCallout), 0x7777);
  EXPECT_EQ(lines_with("FindConnectionInConnectedListByCookie failed: 0xC0000225"), 2u);
  EXPECT_EQ(lines_with("HvStreamCalloutFlowDeletion failed: 0xC0000225"), 1u);
  EXPECT_EQ(lines_with("HvStreamInspectionCalloutFlowDeletion failed: 0xC0000225"), 1u);
}

}  // namespace
