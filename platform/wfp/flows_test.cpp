// Flows: the id ALE_FLOW_ESTABLISHED assigns, the contexts callouts keep with a flow, their
// removal inside and during a classification, their deletion at the flow's end, and callouts
// conditional on a flow.

#include <algorithm>

#include "flow_test_support.h"

namespace {

using flow_testing::FlowClassify;
using flow_testing::FlowDeletion;
using flow_testing::flow_behaviour;
using flow_testing::flow_deletions;
using flow_testing::FlowFixture;
using wfp_testing::test_key;

class FlowTest : public FlowFixture {};

// establish() runs the flow-established callout of its family, v4 by default and v6 with true. Ids
// come from a counter that only grows, so the two differ and are non-zero, and live_flows lists
// them in ascending order from the map.
TEST_F(FlowTest, FlowEstablishedAssignsAFlowIdThatTheMetadataCarries) {
  UINT32 v4 = add_flow_callout(test_key(1), FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, 0, FWP_ACTION_CALLOUT_INSPECTION);
  UINT32 v6 = add_flow_callout(test_key(2), FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, 0, FWP_ACTION_CALLOUT_INSPECTION);
  std::vector<std::pair<UINT32, UINT64>> seen;
  flow_behaviour() = [&](const FlowClassify& c) {
    ASSERT_TRUE(FWPS_IS_METADATA_FIELD_PRESENT(c.metadata, FWPS_METADATA_FIELD_FLOW_HANDLE));
    seen.emplace_back(c.callout_id, c.metadata->flowHandle);
  };
  UINT64 first = establish().flow_id;
  UINT64 second = establish(true).flow_id;
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(seen, (std::vector<std::pair<UINT32, UINT64>>{{v4, first}, {v6, second}}));
  EXPECT_EQ(wfp::control::live_flows(), (std::vector<UINT64>{first, second}));
  // end_flow answers how many contexts it deleted, here none. The flow stays in the table marked
  // ended, which live_flows skips.
  EXPECT_EQ(wfp::control::end_flow(first), 0u);
  EXPECT_EQ(wfp::control::live_flows(), (std::vector<UINT64>{second}));
  EXPECT_EQ(wfp::control::end_flow(second), 0u);
}

// A callout conditional on a flow is classified only for a flow it has a context with at the
// layer being classified, and receives that context.
TEST_F(FlowTest, ConditionalCalloutsSeeOnlyFlowsWithTheirContextAtTheLayer) {
  UINT32 conditional = add_flow_callout(test_key(1), FWPM_LAYER_STREAM_V4);
  UINT32 plain = add_flow_callout(test_key(2), FWPM_LAYER_STREAM_V4, 0, FWP_ACTION_CALLOUT_INSPECTION);
  std::vector<std::pair<UINT32, UINT64>> seen;
  flow_behaviour() = [&](const FlowClassify& c) { seen.emplace_back(c.callout_id, c.flow_context); };
  UINT64 flow = establish().flow_id;
  UINT64 other = establish().flow_id;
  // The three contexts are conditional's on other at the stream layer (0x51), conditional's on
  // flow at the flow-established layer (0x52), and plain's on flow at the stream layer (0x53).
  ASSERT_EQ(FwpsFlowAssociateContext0(other, FWPS_LAYER_STREAM_V4, conditional, 0x51), STATUS_SUCCESS);
  ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, conditional, 0x52), STATUS_SUCCESS);
  ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_STREAM_V4, plain, 0x53), STATUS_SUCCESS);

  struct Case {
    const char* why;
    UINT64 flow;
    std::vector<std::pair<UINT32, UINT64>> expected;
  };
  // Worked through: flow 0 has no contexts, so plain sees 0. flow's only conditional context is at
  // another layer, so only plain runs, with 0x53. other has conditional's 0x51, and plain has no
  // context there, so plain sees 0.
  const Case cases[] = {
      {"no flow: only the plain callout", 0, {{plain, 0}}},
      {"a context at another layer only", flow, {{plain, 0x53}}},
      {"a context at this layer", other, {{conditional, 0x51}, {plain, 0}}},
  };
  for (const Case& c : cases) {
    seen.clear();
    wfp::control::classify(at_layer(FWPM_LAYER_STREAM_V4, FWPS_LAYER_STREAM_V4, c.flow));
    // The order in which callouts are classified is not what is checked, so the pairs are sorted
    // by callout id, then context.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.expected) << c.why;
  }
  // flow carried 0x52 and 0x53; other carried 0x51.
  EXPECT_EQ(wfp::control::end_flow(flow), 2u);
  EXPECT_EQ(wfp::control::end_flow(other), 1u);
}

// FwpsFlowRemoveContext0: not found, deleted inside the call, or pending while a classification of
// that callout and flow runs, deleted once when it returns.
TEST_F(FlowTest, EachRemoveOutcome) {
  UINT32 callout = add_flow_callout(test_key(1), FWPM_LAYER_STREAM_V4);
  UINT32 other_callout = add_flow_callout(test_key(2), FWPM_LAYER_STREAM_V4, 0, FWP_ACTION_CALLOUT_INSPECTION);
  UINT64 flow = establish().flow_id;
  const wfp::control::ClassifyRequest stream = at_layer(FWPM_LAYER_STREAM_V4, FWPS_LAYER_STREAM_V4, flow);

  // Outside any classification: deleted before the call returns.
  ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_STREAM_V4, callout, 1), STATUS_SUCCESS);
  // No classification of this callout and flow is counted, so the flow-delete routine runs before
  // the call returns.
  EXPECT_EQ(FwpsFlowRemoveContext0(flow, FWPS_LAYER_STREAM_V4, callout), STATUS_SUCCESS);
  EXPECT_EQ(flow_deletions(), (std::vector<FlowDeletion>{{FWPS_LAYER_STREAM_V4, callout, 1}}));
  // The context left the registration's list on the first removal, so nothing matches now.
  EXPECT_EQ(FwpsFlowRemoveContext0(flow, FWPS_LAYER_STREAM_V4, callout), STATUS_FWP_NOT_FOUND);

  // From inside the callout's own classification: pending, deleted after it returns; a second
  // removal finds nothing.
  flow_deletions().clear();
  ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_STREAM_V4, callout, 2), STATUS_SUCCESS);
  std::vector<NTSTATUS> answers;
  // 99 cannot arise from the behaviour, so it still being 99 would show the behaviour never ran.
  size_t deletions_inside = 99;
  flow_behaviour() = [&](const FlowClassify& c) {
    // The behaviour runs for every callout classified, including the plain one, so only this
    // callout's own classification acts.
    if (c.callout_id != callout) return;
    // begin_flow_classify counted this callout and flow, so the context is queued in
    // pending_removals and STATUS_PENDING comes back. The repeat finds the context already gone
    // from the list, so it is never queued twice.
    answers.push_back(FwpsFlowRemoveContext0(flow, FWPS_LAYER_STREAM_V4, callout));
    answers.push_back(FwpsFlowRemoveContext0(flow, FWPS_LAYER_STREAM_V4, callout));
    deletions_inside = flow_deletions().size();
  };
  wfp::control::classify(stream);
  EXPECT_EQ(answers, (std::vector<NTSTATUS>{STATUS_PENDING, STATUS_FWP_NOT_FOUND}));
  EXPECT_EQ(deletions_inside, 0u);
  // end_flow_classify moved the queued removal into `due`, and its single deletion ran after the
  // classification returned.
  EXPECT_EQ(flow_deletions(), (std::vector<FlowDeletion>{{FWPS_LAYER_STREAM_V4, callout, 2}}));

  // From a classification of another callout of the flow: this callout's context goes at once.
  flow_deletions().clear();
  answers.clear();
  // The running count is kept per callout and flow. other_callout's classification therefore does
  // not hold back a removal of callout's context, which is deleted inside the call.
  ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, callout, 3), STATUS_SUCCESS);
  flow_behaviour() = [&](const FlowClassify& c) {
    if (c.callout_id != other_callout) return;
    answers.push_back(FwpsFlowRemoveContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, callout));
    deletions_inside = flow_deletions().size();
  };
  wfp::control::classify(stream);
  EXPECT_EQ(answers, (std::vector<NTSTATUS>{STATUS_SUCCESS}));
  EXPECT_EQ(deletions_inside, 1u);
  // Every context was removed earlier, so none is left to delete.
  EXPECT_EQ(wfp::control::end_flow(flow), 0u);
}

// Contexts left when the flow ends are deleted once each, whatever removed some of them first,
// and an ended flow takes no new context.
TEST_F(FlowTest, FlowEndDeletesEachContextOnce) {
  UINT32 first = add_flow_callout(test_key(1), FWPM_LAYER_STREAM_V4);
  UINT32 second = add_flow_callout(test_key(2), FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, 0, FWP_ACTION_CALLOUT_INSPECTION);
  UINT64 flow = 0;
  // The flow-established callout associates inside its own classification, as drivers do.
  flow_behaviour() = [&](const FlowClassify& c) {
    // The flow is live while its establishment is classified, so associating with it passes the
    // ended-flow check.
    flow = c.metadata->flowHandle;
    EXPECT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, first, 10), STATUS_SUCCESS);
    EXPECT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_STREAM_V4, first, 11), STATUS_SUCCESS);
    EXPECT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, second, 20), STATUS_SUCCESS);
  };
  ASSERT_EQ(establish().flow_id, flow);
  // With no behaviour set, the second flow gets nothing associated during its establishment.
  flow_behaviour() = nullptr;
  UINT64 untouched = establish().flow_id;
  // untouched keeps one context to show that end_flow takes only the contexts of the flow it ends.
  ASSERT_EQ(FwpsFlowAssociateContext0(untouched, FWPS_LAYER_STREAM_V4, first, 30), STATUS_SUCCESS);

  // The context 11 is deleted here, which is why it comes first in the deletions.
  EXPECT_EQ(FwpsFlowRemoveContext0(flow, FWPS_LAYER_STREAM_V4, first), STATUS_SUCCESS);
  // finish_flow erases 10 and 20 under the lock and deletes them after it, giving 2. The second
  // call finds none left, giving 0.
  EXPECT_EQ(wfp::control::end_flow(flow), 2u);
  EXPECT_EQ(wfp::control::end_flow(flow), 0u);
  EXPECT_EQ(flow_deletions(), (std::vector<FlowDeletion>{{FWPS_LAYER_STREAM_V4, first, 11},
                                                         {FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, first, 10},
                                                         {FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, second, 20}}));
  // The id is not above last_flow_id and its record has ended, so live_flow_record is null and the
  // association is refused.
  EXPECT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_STREAM_V4, first, 12), STATUS_INVALID_PARAMETER);
  // finish_flow already took second's context out of its list.
  EXPECT_EQ(FwpsFlowRemoveContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, second), STATUS_FWP_NOT_FOUND);
  ASSERT_EQ(wfp::control::engine_objects().flow_contexts.size(), 1u);
  EXPECT_EQ(wfp::control::engine_objects().flow_contexts[0].flow_id, untouched);
  EXPECT_EQ(wfp::control::end_flow(untouched), 1u);
}

// A flow whose establishment is blocked never lives: what its callouts associated goes at once.
TEST_F(FlowTest, ABlockedFlowEndsAtOnce) {
  UINT32 callout = add_flow_callout(test_key(1), FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, 0, FWP_ACTION_CALLOUT_INSPECTION);
  add_static_filter(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, FWP_ACTION_BLOCK);
  flow_behaviour() = [&](const FlowClassify& c) {
    EXPECT_EQ(FwpsFlowAssociateContext0(c.metadata->flowHandle, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, callout, 5),
              STATUS_SUCCESS);
  };
  wfp::control::ClassifyVerdict verdict = establish();
  EXPECT_EQ(verdict.action, FWP_ACTION_BLOCK);
  EXPECT_EQ(flow_deletions(), (std::vector<FlowDeletion>{{FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, callout, 5}}));
  EXPECT_TRUE(wfp::control::live_flows().empty());
}

// An unregistration while the callout has contexts deletes them (once: the flow's end finds none)
// and answers busy; the next attempt succeeds.
TEST_F(FlowTest, UnregistrationWithLiveContextsIsBusyOnce) {
  // The record names the callout key, the conditional-on-flow flag, the classify function, no
  // notify function and a flow-delete function. Associating requires the flow-delete function;
  // without it the call answers STATUS_INVALID_PARAMETER.
  FWPS_CALLOUT0 record{test_key(9), FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW, flow_testing::flow_classify, nullptr,
                       flow_testing::record_flow_deletion};
  UINT32 callout = 0;
  ASSERT_EQ(FwpsCalloutRegister0(device(), &record, &callout), STATUS_SUCCESS);
  UINT64 flow = establish().flow_id;
  ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_STREAM_V4, callout, 1), STATUS_SUCCESS);
  ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, callout, 2), STATUS_SUCCESS);
  // The busy answer still deletes both contexts. The later end_flow then finds none, so the
  // deletion count stays at 2.
  EXPECT_EQ(FwpsCalloutUnregisterById0(callout), STATUS_DEVICE_BUSY);
  EXPECT_EQ(flow_deletions(), (std::vector<FlowDeletion>{{FWPS_LAYER_STREAM_V4, callout, 1},
                                                         {FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, callout, 2}}));
  EXPECT_EQ(FwpsCalloutUnregisterById0(callout), STATUS_SUCCESS);
  EXPECT_EQ(wfp::control::end_flow(flow), 0u);
  EXPECT_EQ(flow_deletions().size(), 2u);
}

TEST_F(FlowTest, TheLedgerListsContextsLeftBehind) {
  UINT32 callout = add_flow_callout(test_key(1), FWPM_LAYER_STREAM_V4);
  UINT64 flow = establish().flow_id;
  ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_STREAM_V4, callout, 1), STATUS_SUCCESS);
  ASSERT_EQ(wfp::control::engine_objects().flow_contexts.size(), 1u);
  // stop_flows counts the contexts still in registration lists plus the pending removals, here 1.
  // It then resets the flow table, which is why no flow is live afterwards.
  std::vector<std::string> problems = restart_engine();
  EXPECT_NE(std::find(problems.begin(), problems.end(), "1 flow context(s) still associated"), problems.end());
  EXPECT_TRUE(wfp::control::live_flows().empty());
  // The restart also dropped the registration.
  EXPECT_EQ(FwpsCalloutUnregisterById0(callout), STATUS_FWP_CALLOUT_NOT_FOUND);
}

// The gate holds the classifier thread inside its callout while this thread removes the context.
// The removal sees the running classification and answers STATUS_PENDING.
TEST_F(FlowTest, ARemovalFromAnotherThreadWaitsForTheRunningClassification) {
  flow_testing::SpinGate gate;
  UINT32 callout = add_flow_callout(test_key(1), FWPM_LAYER_STREAM_V4);
  UINT64 flow = establish().flow_id;
  ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_STREAM_V4, callout, 4), STATUS_SUCCESS);
  // This stays 99 unless the callout recorded the deletion count before returning, which must be 0
  // because the deletion waits for the return.
  size_t deletions_before_return = 99;
  flow_behaviour() = [&](const FlowClassify&) {
    gate.enter_and_wait();
    deletions_before_return = flow_deletions().size();
  };
  testing_support::BackgroundThread classifier(
      [&] { wfp::control::classify(at_layer(FWPM_LAYER_STREAM_V4, FWPS_LAYER_STREAM_V4, flow)); });
  gate.wait_until_entered();
  EXPECT_EQ(FwpsFlowRemoveContext0(flow, FWPS_LAYER_STREAM_V4, callout), STATUS_PENDING);
  gate.release();
  classifier.join();
  EXPECT_EQ(deletions_before_return, 0u);
  EXPECT_EQ(flow_deletions(), (std::vector<FlowDeletion>{{FWPS_LAYER_STREAM_V4, callout, 4}}));
  EXPECT_EQ(wfp::control::end_flow(flow), 0u);
}

}  // namespace
