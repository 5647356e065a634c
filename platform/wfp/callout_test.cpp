// Run-time callouts: registration, ids, notify calls and the busy rule of unregistration.

#include <atomic>
#include <vector>

#include "engine_test_support.h"

namespace {

using wfp_testing::EngineTest;
using wfp_testing::kHighSubLayer;
using wfp_testing::kLayer;
using wfp_testing::notify_answer;
using wfp_testing::notify_calls;
using wfp_testing::same_key;
using wfp_testing::test_key;

// A callout's classify spins at DISPATCH_LEVEL on another thread until the test thread has acted.
std::atomic<bool> classify_entered{false};
// classify_while clears both flags before each classify; the callout sets classify_entered and
// then waits on this one, so the test's act always runs while the callout is still inside its
// classify.
std::atomic<bool> test_acted{false};

class CalloutTest : public EngineTest {
 protected:
  // Registers callout test_key(1) with `classify` and calls it from one terminating filter that a
  // dynamic session (`*engine`) adds; answers the filter's id.
  UINT64 call_from_one_filter(FWPS_CALLOUT_CLASSIFY_FN0 classify, HANDLE* engine, UINT32* id) {
    // A version-0 record with no flags and no notify or flow-delete routine: only classifyFn is
    // given, which is all registration requires.
    FWPS_CALLOUT0 callout{test_key(1), 0, classify, nullptr, nullptr};
    // Without a registration, classify_in would block on the terminating filter without calling
    // anything, so the callout must be registered for the spinning classify to run.
    EXPECT_EQ(FwpsCalloutRegister0(device(), &callout, id), STATUS_SUCCESS);
    *engine = open_session();
    // layer_filters leaves out a filter whose sublayer the engine does not know, so the sublayer
    // is added before the filter.
    EXPECT_EQ(add_sublayer(*engine, kHighSubLayer, 1), STATUS_SUCCESS);
    EXPECT_EQ(add_callout(*engine, test_key(1)), STATUS_SUCCESS);
    // A terminating callout's PERMIT or BLOCK can become the verdict, while classify_in never lets
    // an inspection callout's answer decide.
    return add_filter(*engine, filter_record(kHighSubLayer, FWP_ACTION_CALLOUT_TERMINATING, test_key(1)));
  }

  // Classifies on another thread, runs `act` once the callout has entered and lets the callout
  // return; answers the verdict.
  template <typename Act>
  static wfp::control::ClassifyVerdict classify_while(Act act) {
    // Both flags are cleared before the thread starts: an earlier test leaves them true, and the
    // wait below would then end before the callout had entered.
    classify_entered = false;
    test_acted = false;
    wfp::control::ClassifyVerdict verdict;
    // The classify runs on its own thread because the callout blocks until test_acted is set;
    // verdict is written there and read only after the join.
    testing_support::BackgroundThread classifier([&] { verdict = wfp::control::classify(request()); });
    // A plain spin that ends only once the classify reaches the callout; a classify that calls no
    // callout would leave the test waiting here.
    while (!classify_entered) {
    }
    // This is the window the busy and deleted-filter tests check: the callout has entered and has
    // not yet returned.
    act();
    // Set only after act returns, so the callout sees everything act changed.
    test_acted = true;
    classifier.join();
    return verdict;
  }
};

// Key 2 gets a management object first, and registering key 2 then answers that object's id; key 1
// gets an id of its own.
TEST_F(CalloutTest, BothVersionsRegisterUnderTheIdOfTheirKey) {
  HANDLE engine = open_session();
  UINT32 object_id = 0;
  ASSERT_EQ(add_callout(engine, test_key(2), kLayer, &object_id), STATUS_SUCCESS);
  UINT32 first = register_callout(test_key(1), 0);
  UINT32 second = register_callout(test_key(2), 1);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(second, object_id);

  // A local copy of the registrations; the loop below checks each registration's version against
  // its key.
  std::vector<wfp::control::RegistrationInfo> registrations = wfp::control::engine_objects().registrations;
  ASSERT_EQ(registrations.size(), 2u);
  // Key 1 was registered as version 0 and key 2 as version 1.
  for (const auto& r : registrations) EXPECT_EQ(r.version, same_key(r.key, test_key(1)) ? 0 : 1);

  FWPS_CALLOUT0 again{test_key(1), 0, wfp_testing::classify0, nullptr, nullptr};
  UINT32 id = 0;
  // The key maps back to the same id, and that id is already taken, so the engine answers
  // ALREADY_EXISTS.
  EXPECT_EQ(FwpsCalloutRegister0(device(), &again, &id), STATUS_FWP_ALREADY_EXISTS);
  EXPECT_EQ(FwpsCalloutUnregisterById0(first), STATUS_SUCCESS);
  // The second call finds no registration under the id.
  EXPECT_EQ(FwpsCalloutUnregisterById0(first), STATUS_FWP_CALLOUT_NOT_FOUND);
  GUID key = test_key(2);
  // Unregistering by key goes through the same unregistration as by id, only with a different
  // predicate.
  EXPECT_EQ(FwpsCalloutUnregisterByKey0(&key), STATUS_SUCCESS);
  EXPECT_EQ(FwpsCalloutUnregisterByKey0(&key), STATUS_FWP_CALLOUT_NOT_FOUND);
  // Unregistered and registered again, a key keeps its id.
  EXPECT_EQ(register_callout(test_key(1), 1), first);
  EXPECT_EQ(FwpsCalloutUnregisterById0(first), STATUS_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// Each refusal happens before a registration is stored, so the list checked at the end stays
// empty.
TEST_F(CalloutTest, RegistrationChecksItsArguments) {
  FWPS_CALLOUT0 callout{test_key(1), 0, wfp_testing::classify0, nullptr, nullptr};
  UINT32 id = 0;
  // A null device is refused inside register_callout, but a null callout record is refused before
  // it, because the wrapper must read the record's fields.
  EXPECT_EQ(FwpsCalloutRegister0(nullptr, &callout, &id), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FwpsCalloutRegister0(device(), nullptr, &id), STATUS_INVALID_PARAMETER);
  callout.classifyFn = nullptr;
  // With classifyFn cleared, has_classify is false, and the call is refused even though a device
  // is given.
  EXPECT_EQ(FwpsCalloutRegister0(device(), &callout, &id), STATUS_INVALID_PARAMETER);
  FWPS_CALLOUT1 callout1{test_key(1), 0, nullptr, nullptr, nullptr};
  // The version-1 record without classifyFn is refused the same way.
  EXPECT_EQ(FwpsCalloutRegister1(device(), &callout1, &id), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FwpsCalloutUnregisterByKey0(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(wfp::control::engine_objects().registrations.empty());
}

// A key marked absent is refused under the lock before any id is looked up, so id stays 0; an
// unrelated key still registers.
TEST_F(CalloutTest, ACalloutOfAnAbsentLayerIsRefused) {
  GUID release_v4 = test_key(4);
  wfp::control::set_layer_absent(FWPM_LAYER_ALE_RESOURCE_RELEASE_V4, {release_v4});
  FWPS_CALLOUT0 callout{release_v4, 0, wfp_testing::classify0, nullptr, nullptr};
  UINT32 id = 0;
  EXPECT_EQ(FwpsCalloutRegister0(device(), &callout, &id), STATUS_FWP_LAYER_NOT_FOUND);
  EXPECT_EQ(id, 0u);
  UINT32 other = register_callout(test_key(6));
  EXPECT_EQ(FwpsCalloutUnregisterById0(other), STATUS_SUCCESS);
}

// Registrations are held by the engine and not by the service, so the stop and start leave the
// registration and its id in place.
TEST_F(CalloutTest, RegistrationsSurviveAStopOfTheService) {
  UINT32 id = register_callout(test_key(1));
  wfp::control::stop_service();
  wfp::control::start_service();
  ASSERT_EQ(wfp::control::engine_objects().registrations.size(), 1u);
  EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS);
}

// The parameter is the version that register_callout is given: 0 or 1.
class CalloutNotifyTest : public EngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(CalloutNotifyTest, NotifyRunsOnFilterAddAndDeleteWithTheFilter) {
  UINT32 id = register_callout(test_key(1), GetParam());
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  ASSERT_EQ(add_callout(engine, test_key(1)), STATUS_SUCCESS);
  FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_CALLOUT_TERMINATING, test_key(1));
  filter.filterKey = test_key(10);
  // rawContext 99 comes back as the notify call's context.
  filter.rawContext = 99;
  UINT64 filter_id = add_filter(engine, filter);
  // A filter of another action calls nothing.
  add_filter(engine, filter_record(kHighSubLayer, FWP_ACTION_PERMIT));
  // Only the callout filter caused a notify call.
  ASSERT_EQ(notify_calls().size(), 1u);
  EXPECT_EQ(notify_calls()[0].type, FWPS_CALLOUT_NOTIFY_ADD_FILTER);
  EXPECT_TRUE(same_key(notify_calls()[0].filter_key, test_key(10)));
  EXPECT_EQ(notify_calls()[0].filter_id, filter_id);
  EXPECT_EQ(notify_calls()[0].callout_id, id);
  EXPECT_EQ(notify_calls()[0].context, 99u);

  // The delete is heard as DELETE_FILTER, with the same filter id.
  ASSERT_EQ(FwpmFilterDeleteById0(engine, filter_id), STATUS_SUCCESS);
  ASSERT_EQ(notify_calls().size(), 2u);
  EXPECT_EQ(notify_calls()[1].type, FWPS_CALLOUT_NOTIFY_DELETE_FILTER);
  EXPECT_EQ(notify_calls()[1].filter_id, filter_id);

  // A refusing notify routine refuses the add.
  notify_answer() = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(FwpmFilterAdd0(engine, &filter, nullptr, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  // The callout filter was deleted and the refused add stored nothing, so only the permit filter
  // remains: one filter.
  EXPECT_EQ(wfp::control::engine_objects().filters.size(), 1u);
  notify_answer() = STATUS_SUCCESS;

  // Closing the dynamic session deletes its filters, and the callout hears of it.
  add_filter(engine, filter);
  // Cleared so that the close's notify calls are counted on their own; the re-added filter's
  // ADD_FILTER call came before this.
  notify_calls().clear();
  // The close deletes both the re-added callout filter and the permit filter, but only the callout
  // filter notifies: one call.
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
  ASSERT_EQ(notify_calls().size(), 1u);
  EXPECT_EQ(notify_calls()[0].type, FWPS_CALLOUT_NOTIFY_DELETE_FILTER);
  // The session's close removed its filters but not the registration, which still unregisters.
  EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Versions, CalloutNotifyTest, ::testing::Values(0, 1));

// The add inside the transaction notifies ADD_FILTER at once, and the abort then notifies
// DELETE_FILTER: two calls.
TEST_F(CalloutTest, AnAbortedFilterAddIsNotifiedAsADelete) {
  UINT32 id = register_callout(test_key(1));
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  ASSERT_EQ(add_callout(engine, test_key(1)), STATUS_SUCCESS);
  ASSERT_EQ(FwpmTransactionBegin0(engine, 0), STATUS_SUCCESS);
  add_filter(engine, filter_record(kHighSubLayer, FWP_ACTION_CALLOUT_INSPECTION, test_key(1)));
  ASSERT_EQ(FwpmTransactionAbort0(engine), STATUS_SUCCESS);
  ASSERT_EQ(notify_calls().size(), 2u);
  EXPECT_EQ(notify_calls()[0].type, FWPS_CALLOUT_NOTIFY_ADD_FILTER);
  EXPECT_EQ(notify_calls()[1].type, FWPS_CALLOUT_NOTIFY_DELETE_FILTER);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
  EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS);
}

TEST_F(CalloutTest, UnregistrationIsBusyAsOftenAsTheTestSays) {
  UINT32 id = register_callout(test_key(1));
  // With 2, unregister_callout counts busy_answers down once per call: the first call leaves 1,
  // the second leaves 0, and the third goes through.
  wfp::control::answer_busy_on_unregister(test_key(1), 2);
  EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_DEVICE_BUSY);
  GUID key = test_key(1);
  EXPECT_EQ(FwpsCalloutUnregisterByKey0(&key), STATUS_DEVICE_BUSY);
  // After both busy answers the registration is still there.
  EXPECT_EQ(wfp::control::engine_objects().registrations.size(), 1u);
  EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS);
}

// What the flow-delete routine received, in order.
struct DeletedFlow {
  UINT16 layer_id;
  UINT32 callout_id;
  UINT64 context;
  bool operator==(const DeletedFlow&) const = default;
};
// Filled by record_flow_delete; cleared in FlowContextTest::SetUp and again at the start of each
// version's round.
std::vector<DeletedFlow> deleted_flows;

// Takes the parameters of a flow-delete routine, in order: layer id, callout id and the flow's
// context.
void record_flow_delete(UINT16 layer_id, UINT32 callout_id, UINT64 context) {
  deleted_flows.push_back({layer_id, callout_id, context});
}

class FlowContextTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    deleted_flows.clear();
  }
  // Registers with FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW and record_flow_delete, through
  // FwpsCalloutRegister0 for version 0 and FwpsCalloutRegister1 otherwise; association requires
  // the flow-delete routine.
  UINT32 register_with_flow_delete(const GUID& key, int version) {
    UINT32 id = 0;
    if (version == 0) {
      FWPS_CALLOUT0 callout{key, FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW, wfp_testing::classify0, nullptr,
                            record_flow_delete};
      EXPECT_EQ(FwpsCalloutRegister0(device(), &callout, &id), STATUS_SUCCESS);
    } else {
      FWPS_CALLOUT1 callout{key, FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW, wfp_testing::classify1, nullptr,
                            record_flow_delete};
      EXPECT_EQ(FwpsCalloutRegister1(device(), &callout, &id), STATUS_SUCCESS);
    }
    return id;
  }
};

// Each round associates contexts for flows 7 and 8 at layer 20. The first unregister deletes both,
// in association order, and answers busy; the next one succeeds without calling the routine again.
TEST_F(FlowContextTest, UnregistrationIsBusyOnceAndDeletesTheContextsOfBothVersions) {
  for (int version : {0, 1}) {
    SCOPED_TRACE(version);
    deleted_flows.clear();
    UINT32 id = register_with_flow_delete(test_key(1), version);
    ASSERT_EQ(FwpsFlowAssociateContext0(7, 20, id, 0x70), STATUS_SUCCESS);
    ASSERT_EQ(FwpsFlowAssociateContext0(8, 20, id, 0x80), STATUS_SUCCESS);
    std::vector<wfp::control::FlowContextInfo> flows = wfp::control::engine_objects().flow_contexts;
    ASSERT_EQ(flows.size(), 2u);
    // Contexts are listed in the order they were associated, so flow 8's comes second.
    EXPECT_EQ(flows[1].flow_id, 8u);
    EXPECT_EQ(flows[1].context, 0x80u);

    // Busy with no classify running: unregister_callout takes the registration's flows out under
    // the lock, deletes them after it, and still answers busy.
    EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_DEVICE_BUSY);
    EXPECT_EQ(deleted_flows, (std::vector<DeletedFlow>{{20, id, 0x70}, {20, id, 0x80}}));
    EXPECT_TRUE(wfp::control::engine_objects().flow_contexts.empty());
    EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS);
    // Still 2: the successful unregister found no flows and called no routine.
    EXPECT_EQ(deleted_flows.size(), 2u);
  }
}

// Flow 7 gets three contexts (first at layers 20 and 21, second at 20) and flow 9 gets one (second
// at 20).
TEST_F(FlowContextTest, RemovingAContextOrEndingAFlowDeletesOnlyItsContexts) {
  UINT32 first = register_with_flow_delete(test_key(1), 0);
  UINT32 second = register_with_flow_delete(test_key(2), 0);
  ASSERT_EQ(FwpsFlowAssociateContext0(7, 20, first, 1), STATUS_SUCCESS);
  ASSERT_EQ(FwpsFlowAssociateContext0(7, 21, first, 2), STATUS_SUCCESS);
  ASSERT_EQ(FwpsFlowAssociateContext0(7, 20, second, 3), STATUS_SUCCESS);
  ASSERT_EQ(FwpsFlowAssociateContext0(9, 20, second, 4), STATUS_SUCCESS);

  // Removal by flow, layer and callout calls the routine for that one context only.
  EXPECT_EQ(FwpsFlowRemoveContext0(7, 21, first), STATUS_SUCCESS);
  EXPECT_EQ(deleted_flows, (std::vector<DeletedFlow>{{21, first, 2}}));
  EXPECT_EQ(FwpsFlowRemoveContext0(7, 21, first), STATUS_FWP_NOT_FOUND);

  // Ending flow 7 deletes its two remaining contexts, first's and then second's as they were
  // associated, and answers 2.
  EXPECT_EQ(wfp::control::end_flow(7), 2u);
  EXPECT_EQ(deleted_flows, (std::vector<DeletedFlow>{{21, first, 2}, {20, first, 1}, {20, second, 3}}));
  EXPECT_EQ(wfp::control::end_flow(7), 0u);
  ASSERT_EQ(wfp::control::engine_objects().flow_contexts.size(), 1u);
  EXPECT_EQ(wfp::control::engine_objects().flow_contexts[0].flow_id, 9u);

  // first has no contexts left and unregisters at once; second still holds flow 9's, so it is busy
  // once and then succeeds.
  EXPECT_EQ(FwpsCalloutUnregisterById0(first), STATUS_SUCCESS) << "no contexts left";
  EXPECT_EQ(FwpsCalloutUnregisterById0(second), STATUS_DEVICE_BUSY);
  EXPECT_EQ(FwpsCalloutUnregisterById0(second), STATUS_SUCCESS);
}

TEST_F(FlowContextTest, AssociationChecksItsArguments) {
  UINT32 with_routine = register_with_flow_delete(test_key(1), 0);
  UINT32 without_routine = register_callout(test_key(2));
  struct Case {
    const char* why;
    UINT64 flow;
    UINT32 callout;
    NTSTATUS expected;
  };
  // Each case associates at layer 20 with context 1. The second case repeats the first case's flow
  // and layer, which succeeded; the last uses an id built from both registered ids plus 100.
  const Case cases[] = {
      {"first association", 7, with_routine, STATUS_SUCCESS},
      {"the same flow and layer again", 7, with_routine, STATUS_FWP_ALREADY_EXISTS},
      {"no flow", 0, with_routine, STATUS_INVALID_PARAMETER},
      {"no flow-delete routine", 7, without_routine, STATUS_INVALID_PARAMETER},
      {"no such callout", 7, without_routine + with_routine + 100, STATUS_FWP_CALLOUT_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(FwpsFlowAssociateContext0(c.flow, 20, c.callout, 1), c.expected) << c.why;
  // Removal with an unknown callout answers FWP_NOT_FOUND, not CALLOUT_NOT_FOUND.
  EXPECT_EQ(FwpsFlowRemoveContext0(7, 20, without_routine + with_routine + 100), STATUS_FWP_NOT_FOUND);
  // The one successful association makes with_routine busy once before it unregisters.
  EXPECT_EQ(FwpsCalloutUnregisterById0(with_routine), STATUS_DEVICE_BUSY);
  EXPECT_EQ(FwpsCalloutUnregisterById0(with_routine), STATUS_SUCCESS);
  EXPECT_EQ(FwpsCalloutUnregisterById0(without_routine), STATUS_SUCCESS);
}

// The callout spins until the test thread has tried to unregister it.
void spinning_classify(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*, const FWPS_FILTER0*,
                       UINT64, FWPS_CLASSIFY_OUT0* out) {
  // Set first, so that classify_while's act runs while this call is still counted in its
  // registration's classifies_in_flight.
  classify_entered = true;
  while (!test_acted) {
  }
  // PERMIT becomes the verdict through the terminating filter, which shows the classify ran to its
  // end after the busy answer.
  out->actionType = FWP_ACTION_PERMIT;
}

// The busy answer comes from the classify in flight, not from busy answers or flow contexts; the
// session is closed before the final unregister.
TEST_F(CalloutTest, UnregistrationIsBusyWhileAClassifyOfTheCalloutRuns) {
  HANDLE engine = nullptr;
  UINT32 id = 0;
  call_from_one_filter(spinning_classify, &engine, &id);
  const wfp::control::ClassifyVerdict verdict =
      classify_while([&] { EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_DEVICE_BUSY); });
  EXPECT_EQ(verdict.action, FWP_ACTION_PERMIT);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
  EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS);
}

// The callout spins until the test thread has deleted the filter that called it, then reads the
// filter's record: it stays whole until the classification returns.
UINT64 filter_id_seen = 0;

void filter_reading_classify(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*,
                             const FWPS_FILTER0* filter, UINT64, FWPS_CLASSIFY_OUT0* out) {
  classify_entered = true;
  while (!test_acted) {
  }
  // Read after the delete: the classification's hold keeps the replaced filters alive until it
  // releases, so the record is still whole.
  filter_id_seen = filter->filterId;
  out->actionType = FWP_ACTION_BLOCK;
}

TEST_F(CalloutTest, AFilterDeletedWhileItsCalloutRunsStaysWholeUntilTheClassifyReturns) {
  HANDLE engine = nullptr;
  UINT32 id = 0;
  const UINT64 filter = call_from_one_filter(filter_reading_classify, &engine, &id);
  const wfp::control::ClassifyVerdict verdict =
      classify_while([&] { EXPECT_EQ(FwpmFilterDeleteById0(engine, filter), STATUS_SUCCESS); });
  EXPECT_EQ(filter_id_seen, filter);
  EXPECT_EQ(verdict.action, FWP_ACTION_BLOCK);
  // decided_by is the deleted filter's id, and it reaches the verdict.
  EXPECT_EQ(verdict.filter_id, filter);
  // The deleted filter is gone from the rebuilt layer filters, and with no candidate classify_in
  // never sets FWP_ACTION_NONE.
  EXPECT_EQ(wfp::control::classify(request()).action, FWP_ACTION_NONE_NO_MATCH) << "the next classify lacks it";
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
  EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS);
}

}  // namespace
