#include "connections/connection_test_support.h"

namespace {

using FlowContextTest = connection_testing::ConnectionTest;

size_t contexts_on_flows() { return wfp::control::engine_objects().flow_contexts.size(); }

TEST_F(FlowContextTest, AssociatingTwiceMakesNoSecondPlatformCall) {
  ConnObj* connection = new_connection();
  const UINT64 flow = connect_flow(connection);
  EXPECT_EQ(connection->flow_contexts[kConnStreamInspectionSlot].associated, 1);
  EXPECT_EQ(count_lines("Associated flow context"), 1u);
  // Were the platform asked, it would answer this.
  wfp::control::fail_call(wfp::control::EngineCall::kFlowAssociateContext, STATUS_FWP_ALREADY_EXISTS, 1);
  EXPECT_EQ(AssociateConnectionFlowContext(connection, kConnStreamInspectionSlot, flow, FWPS_LAYER_STREAM_V4,
                                           callout_id()),
            STATUS_UNSUCCESSFUL);
  wfp::control::fail_call(wfp::control::EngineCall::kFlowAssociateContext, STATUS_SUCCESS);
  EXPECT_EQ(contexts_on_flows(), 1u);

  EXPECT_EQ(DisassociateConnectionFlowContext(connection, kConnStreamInspectionSlot), STATUS_SUCCESS);
  EXPECT_EQ(contexts_on_flows(), 0u);
  EXPECT_EQ(connection->flow_contexts[kConnStreamInspectionSlot].associated, 0);
  EXPECT_EQ(count_lines("Disassociated flow context"), 1u);
  // A slot not associated: nothing to do.
  EXPECT_EQ(DisassociateConnectionFlowContext(connection, kConnStreamInspectionSlot), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Disassociated flow context"), 1u);
}

TEST_F(FlowContextTest, AFailedAssociationIsRolledBack) {
  ConnObj* connection = new_connection();
  wfp::control::ClassifyRequest request;
  request.layer_key = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4;
  request.layer_id = FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4;
  const UINT64 flow = wfp::control::classify(request).flow_id;

  wfp::control::fail_call(wfp::control::EngineCall::kFlowAssociateContext, STATUS_FWP_NOT_FOUND, 1);
  EXPECT_EQ(AssociateConnectionFlowContext(connection, kConnStreamSlot, flow, FWPS_LAYER_STREAM_V4, callout_id()),
            STATUS_FWP_NOT_FOUND);
  EXPECT_EQ(connection->flow_contexts[kConnStreamSlot].associated, 0);
  EXPECT_EQ(count_lines("FwpsFlowAssociateContext0 failed: 0xC0220008"), 1u);
  EXPECT_EQ(contexts_on_flows(), 0u);

  EXPECT_EQ(AssociateConnectionFlowContext(connection, kConnStreamSlot, flow, FWPS_LAYER_STREAM_V4, callout_id()),
            STATUS_SUCCESS);
  EXPECT_EQ(contexts_on_flows(), 1u);
}

// The platform ended the flow and dropped the context: the slot is free and the object's
// destruction asks the platform nothing more.
TEST_F(FlowContextTest, AContextTheFlowEndRemovedIsNotRemovedAgain) {
  ConnObj* connection = new_connection();
  const UINT64 flow = connect_flow(connection);
  wfp::control::end_flow(flow);
  EXPECT_EQ(connection_testing::callout_state().flow_deletions.load(), 1);
  EXPECT_EQ(connection->flow_contexts[kConnStreamInspectionSlot].associated, 0);

  wfp::control::fail_call(wfp::control::EngineCall::kFlowRemoveContext, STATUS_FWP_NOT_FOUND);
  EXPECT_EQ(DisassociateConnectionFlowContext(connection, kConnStreamInspectionSlot), STATUS_SUCCESS);
  EXPECT_EQ(ConnectionFlowContextRemoved(connection, kConnStreamInspectionSlot), STATUS_SUCCESS);
  forget(connection);
  obj_release(connection);
  wfp::control::fail_call(wfp::control::EngineCall::kFlowRemoveContext, STATUS_SUCCESS);
  EXPECT_EQ(count_lines("FwpsFlowRemoveContext0 failed"), 0u);
  EXPECT_EQ(count_lines("Disassociated flow context"), 1u);
}

// A context the platform no longer has (deleted through a flow-delete routine that left the slot
// set, as the unregistration of a callout with flows does) counts as removed.
TEST_F(FlowContextTest, AContextThePlatformNoLongerHasCountsAsRemoved) {
  for (NTSTATUS answer : {STATUS_FWP_NOT_FOUND, STATUS_FWP_CALLOUT_NOT_FOUND}) {
    SCOPED_TRACE(answer);
    ConnObj* connection = new_connection();
    connect_flow(connection);
    clear_debug_lines();
    wfp::control::fail_call(wfp::control::EngineCall::kFlowRemoveContext, answer, 1);
    EXPECT_EQ(DisassociateConnectionFlowContext(connection, kConnStreamInspectionSlot), STATUS_SUCCESS);
    EXPECT_EQ(connection->flow_contexts[kConnStreamInspectionSlot].associated, 0);
    EXPECT_EQ(count_lines("Disassociated flow context"), 1u);
    EXPECT_EQ(count_lines("failed"), 0u);
    EXPECT_EQ(DisassociateConnectionFlowContext(connection, kConnStreamInspectionSlot), STATUS_SUCCESS);
    EXPECT_EQ(count_lines("Disassociated flow context"), 1u) << "once";
  }
  // The contexts the answers left go with their flows (whose delete routine only frees the slot).
  for (UINT64 flow : wfp::control::live_flows()) wfp::control::end_flow(flow);
}

// A removal the platform refuses is logged by the destructor, which goes on.
TEST_F(FlowContextTest, TheDestructorLogsARefusedRemoval) {
  ConnObj* connection = new_connection();
  connect_flow(connection);
  wfp::control::fail_call(wfp::control::EngineCall::kFlowRemoveContext, STATUS_INSUFFICIENT_RESOURCES, 1);
  forget(connection);
  obj_release(connection);
  EXPECT_EQ(count_lines("FwpsFlowRemoveContext0 failed: 0xC000009A"), 1u);
  EXPECT_EQ(count_lines("DisassociateConnectionFlowContext failed: 0xC000009A"), 1u);
  EXPECT_EQ(live_objects("tWco"), 0);
  // The context the refusal left goes with the flow (whose delete routine no longer finds the object).
  connection_testing::callout_state().connections.clear();
  for (UINT64 flow : wfp::control::live_flows()) wfp::control::end_flow(flow);
}

}  // namespace
