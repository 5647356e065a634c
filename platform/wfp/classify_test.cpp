// The classify driver: filter matching and the arbitration of filters and callouts over
// sublayers.

#include <stdexcept>
#include <vector>

#include "engine_test_support.h"

namespace {

using wfp::control::ClassifyField;
using wfp::control::ClassifyVerdict;
using wfp_testing::EngineTest;
using wfp_testing::kHighSubLayer;
using wfp_testing::kLayer;
using wfp_testing::kLayerId;
using wfp_testing::kLowSubLayer;
using wfp_testing::same_key;
using wfp_testing::scripts;
using wfp_testing::test_key;

// What one sublayer holds: nothing, a static filter, or a callout filter and the callout's answer.
enum class Holds {
  // fill returns without adding any filter or callout for this kind.
  kNothing,
  kPermit,
  kBlock,
  kHardPermit,  // a static permit that clears the write right
  kCalloutPermit,
  kCalloutBlock,
  kCalloutHardPermit,  // answers permit and clears the write right
  // Passes the decision on; with nothing below it the verdict stays FWP_ACTION_NONE, as the
  // ContinueAlone row expects.
  kCalloutContinue,
  kInspectionBlock,  // an inspection callout that answers block
  // The callout object is added but never registered, and a terminating filter calls it; the
  // verdict blocks, even over a lighter sublayer's permit.
  kUnregisteredTerminating,
  // Never registered and called by an inspection filter, so it decides nothing and no callout
  // answers.
  kUnregisteredInspection,
  kUnregisteredPermitting,  // the filter permits when its callout is missing
};

// One row of the arbitration table: what each of the two sublayers holds, and what one
// classification over them must produce.
struct ArbitrationCase {
  const char* name;
  Holds high;  // the heavier sublayer, classified first
  Holds low;
  // The verdict's action once both sublayers have been classified.
  FWP_ACTION_TYPE expected;
  // Compared with the size of the verdict's callout list, so a callout that never ran, because it
  // was unregistered or a static filter held the sublayer, counts zero.
  size_t answers;             // callouts classified
  // Read only when the low sublayer's callout appears among the answers; rows where it never runs
  // leave 0 and nothing checks it.
  UINT32 low_callout_rights;  // what the low sublayer's callout saw, when it ran
};

// Each row builds two sublayers on a fresh session and classifies once; callouts registered for
// the row are kept so the teardown unregisters exactly those.
class ArbitrationTest : public EngineTest, public ::testing::WithParamInterface<ArbitrationCase> {
 protected:
  // Adds what the sublayer holds; callout `key` serves it.
  void fill(HANDLE engine, const GUID& sublayer, Holds holds, const GUID& key) {
    // The defaults describe a terminating callout filter whose registered callout keeps the write
    // right; each case below changes only what differs from that.
    FWP_ACTION_TYPE action = FWP_ACTION_CALLOUT_TERMINATING;
    FWP_ACTION_TYPE answer = 0;
    bool clear_write = false;
    bool registered = true;
    UINT32 flags = 0;
    // The static kinds add a plain filter and return at once; the callout kinds only adjust the
    // defaults and fall through to the shared code after the switch.
    switch (holds) {
      case Holds::kNothing:
        return;
      case Holds::kPermit:
        add_filter(engine, filter_record(sublayer, FWP_ACTION_PERMIT));
        return;
      case Holds::kBlock:
        add_filter(engine, filter_record(sublayer, FWP_ACTION_BLOCK));
        return;
      // Same permit as kPermit, with the flag that clears the action write right, so a lighter
      // sublayer's callout block cannot override it (HardPermitThenCalloutBlock ends in permit).
      case Holds::kHardPermit: {
        FWPM_FILTER0 filter = filter_record(sublayer, FWP_ACTION_PERMIT);
        filter.flags = FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
        add_filter(engine, filter);
        return;
      }
      case Holds::kCalloutPermit:
        answer = FWP_ACTION_PERMIT;
        break;
      case Holds::kCalloutBlock:
        answer = FWP_ACTION_BLOCK;
        break;
      case Holds::kCalloutHardPermit:
        answer = FWP_ACTION_PERMIT;
        clear_write = true;
        break;
      case Holds::kCalloutContinue:
        answer = FWP_ACTION_CONTINUE;
        break;
      case Holds::kInspectionBlock:
        action = FWP_ACTION_CALLOUT_INSPECTION;
        answer = FWP_ACTION_BLOCK;
        break;
      case Holds::kUnregisteredTerminating:
        registered = false;
        break;
      case Holds::kUnregisteredInspection:
        registered = false;
        action = FWP_ACTION_CALLOUT_INSPECTION;
        break;
      case Holds::kUnregisteredPermitting:
        registered = false;
        flags = FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED;
        break;
    }
    // Every callout kind adds the callout object first, registered or not, because the filter
    // added below names it by key.
    ASSERT_EQ(add_callout(engine, key), STATUS_SUCCESS);
    // Only a registered callout gets a script; its id is remembered so TearDown can unregister it.
    if (registered) {
      UINT32 id = register_callout(key);
      scripts()[id].answer = answer;
      scripts()[id].clear_write = clear_write;
      registered_.push_back(id);
    }
    FWPM_FILTER0 filter = filter_record(sublayer, action, key);
    // Replaces whatever flags filter_record set, so of the callout kinds only
    // kUnregisteredPermitting carries a flag.
    filter.flags = flags;
    add_filter(engine, filter);
  }

  void TearDown() override {
    // The result is checked, so a classification that still held one of these callouts would fail
    // the test here.
    for (UINT32 id : registered_) EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS);
    EngineTest::TearDown();
  }

  // Ids registered by fill during the current row.
  std::vector<UINT32> registered_;
};

TEST_P(ArbitrationTest, TheVerdictFollowsTheSublayersAndTheirRights) {
  const ArbitrationCase& c = GetParam();
  HANDLE engine = open_session();
  // High gets weight 2 and low weight 1, so the high sublayer is classified first whichever
  // filters are added first.
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 2), STATUS_SUCCESS);
  ASSERT_EQ(add_sublayer(engine, kLowSubLayer, 1), STATUS_SUCCESS);
  // Added low first, so the order comes from the weights.
  fill(engine, kLowSubLayer, c.low, test_key(2));
  fill(engine, kHighSubLayer, c.high, test_key(1));

  ClassifyVerdict verdict = wfp::control::classify(request());
  EXPECT_EQ(verdict.action, c.expected);
  EXPECT_EQ(verdict.callouts.size(), c.answers);
  // Other callouts' answers are skipped; for the low one, the verdict's record and what the
  // callout itself saw must agree on the write right, and it must have run exactly once.
  for (const auto& answer : verdict.callouts) {
    if (!same_key(answer.callout_key, test_key(2))) continue;
    EXPECT_EQ(answer.rights & FWPS_RIGHT_ACTION_WRITE, c.low_callout_rights);
    const wfp_testing::Script& low = scripts()[answer.callout_id];
    ASSERT_EQ(low.seen.size(), 1u);
    EXPECT_EQ(low.seen[0].rights, c.low_callout_rights);
  }
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// Short name for the table; a row whose low callout runs with 0 expects that right cleared by a
// hard permit above it.
constexpr UINT32 kWrite = FWPS_RIGHT_ACTION_WRITE;

// Each row's name becomes its test name, so names must stay unique and usable as test identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArbitrationTest,
    ::testing::Values(
        ArbitrationCase{"NoFilters", Holds::kNothing, Holds::kNothing, FWP_ACTION_NONE_NO_MATCH, 0, 0},
        ArbitrationCase{"Permit", Holds::kPermit, Holds::kNothing, FWP_ACTION_PERMIT, 0, 0},
        ArbitrationCase{"PermitThenBlock", Holds::kPermit, Holds::kBlock, FWP_ACTION_BLOCK, 0, 0},
        ArbitrationCase{"BlockThenPermit", Holds::kBlock, Holds::kPermit, FWP_ACTION_BLOCK, 0, 0},
        ArbitrationCase{"SoftPermitThenCalloutBlock", Holds::kPermit, Holds::kCalloutBlock, FWP_ACTION_BLOCK, 1,
                        kWrite},
        ArbitrationCase{"HardPermitThenCalloutBlock", Holds::kHardPermit, Holds::kCalloutBlock, FWP_ACTION_PERMIT, 1,
                        0},
        ArbitrationCase{"CalloutPermitThenCalloutBlock", Holds::kCalloutPermit, Holds::kCalloutBlock, FWP_ACTION_BLOCK,
                        2, kWrite},
        ArbitrationCase{"CalloutHardPermitThenCalloutBlock", Holds::kCalloutHardPermit, Holds::kCalloutBlock,
                        FWP_ACTION_PERMIT, 2, 0},
        ArbitrationCase{"CalloutBlockThenPermit", Holds::kCalloutBlock, Holds::kPermit, FWP_ACTION_BLOCK, 1, 0},
        ArbitrationCase{"ContinueAlone", Holds::kCalloutContinue, Holds::kNothing, FWP_ACTION_NONE, 1, 0},
        ArbitrationCase{"ContinueThenCalloutPermit", Holds::kCalloutContinue, Holds::kCalloutPermit, FWP_ACTION_PERMIT,
                        2, kWrite},
        ArbitrationCase{"InspectionNeverDecides", Holds::kInspectionBlock, Holds::kNothing, FWP_ACTION_NONE, 1, 0},
        ArbitrationCase{"InspectionThenPermit", Holds::kInspectionBlock, Holds::kPermit, FWP_ACTION_PERMIT, 1, 0},
        ArbitrationCase{"UnregisteredTerminatingBlocks", Holds::kUnregisteredTerminating, Holds::kNothing,
                        FWP_ACTION_BLOCK, 0, 0},
        ArbitrationCase{"UnregisteredTerminatingBeatsAPermit", Holds::kUnregisteredTerminating, Holds::kPermit,
                        FWP_ACTION_BLOCK, 0, 0},
        ArbitrationCase{"UnregisteredInspectionDecidesNothing", Holds::kUnregisteredInspection, Holds::kNothing,
                        FWP_ACTION_NONE, 0, 0},
        ArbitrationCase{"UnregisteredInspectionThenCalloutPermit", Holds::kUnregisteredInspection,
                        Holds::kCalloutPermit, FWP_ACTION_PERMIT, 1, kWrite},
        ArbitrationCase{"UnregisteredWithThePermitFlag", Holds::kUnregisteredPermitting, Holds::kNothing,
                        FWP_ACTION_PERMIT, 0, 0}),
    [](const ::testing::TestParamInfo<ArbitrationCase>& param_info) { return std::string(param_info.param.name); });

// Unregisters every registration the engine still lists, rather than keeping a list of its own.
class ClassifyTest : public EngineTest {
 protected:
  void TearDown() override {
    for (const auto& r : wfp::control::engine_objects().registrations) {
      EXPECT_EQ(FwpsCalloutUnregisterById0(r.id), STATUS_SUCCESS);
    }
    EngineTest::TearDown();
  }
};

TEST_F(ClassifyTest, TheHeaviestFilterOfASublayerDecidesAndEndsIt) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  ASSERT_EQ(add_callout(engine, test_key(1)), STATUS_SUCCESS);
  ASSERT_EQ(add_callout(engine, test_key(2)), STATUS_SUCCESS);
  UINT32 light = register_callout(test_key(1));
  UINT32 heavy = register_callout(test_key(2), 1);
  scripts()[light].answer = FWP_ACTION_PERMIT;
  scripts()[heavy].answer = FWP_ACTION_BLOCK;
  // One record serves both filters, changed between the two add_filter calls: weight 3 calls the
  // light callout, weight 4 the heavy one.
  FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_CALLOUT_TERMINATING, test_key(1));
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = 3;
  add_filter(engine, filter);
  filter.action.calloutKey = test_key(2);
  filter.weight.uint8 = 4;
  // Only the heavier filter's id is kept: it is evaluated first and its block ends the sublayer,
  // so the verdict must name it.
  UINT64 heavy_filter = add_filter(engine, filter);

  ClassifyVerdict verdict = wfp::control::classify(request());
  EXPECT_EQ(verdict.action, FWP_ACTION_BLOCK);
  EXPECT_EQ(verdict.filter_id, heavy_filter);
  ASSERT_EQ(verdict.callouts.size(), 1u);
  EXPECT_EQ(verdict.callouts[0].callout_id, heavy);
  EXPECT_TRUE(same_key(verdict.callouts[0].callout_key, test_key(2)));
  EXPECT_EQ(verdict.callouts[0].filter_id, heavy_filter);
  EXPECT_EQ(verdict.callouts[0].action, FWP_ACTION_BLOCK);
  // With a single sublayer nothing above has cleared the write right when the callout runs.
  EXPECT_EQ(verdict.callouts[0].rights, FWPS_RIGHT_ACTION_WRITE);
  // The light callout must never run at all, not merely lose the arbitration.
  EXPECT_TRUE(scripts()[light].seen.empty());
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

TEST_F(ClassifyTest, CalloutsRunAtDispatchLevelOnTheChosenProcessorWithTheIncomingValues) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  ASSERT_EQ(add_callout(engine, test_key(1)), STATUS_SUCCESS);
  UINT32 id = register_callout(test_key(1));
  add_filter(engine, filter_record(kHighSubLayer, FWP_ACTION_CALLOUT_INSPECTION, test_key(1)));
  wfp::control::ClassifyRequest r = request();
  // The callouts must run on processor 3, and each records where it ran.
  r.processor = 3;
  // Sizing the fields to the layer's field count lets value_count be checked against the same
  // constant.
  r.fields.resize(FWPS_FIELD_ALE_AUTH_CONNECT_V4_MAX);
  wfp::control::classify(r);
  ASSERT_EQ(scripts()[id].seen.size(), 1u);
  EXPECT_EQ(scripts()[id].seen[0].irql, DISPATCH_LEVEL);
  EXPECT_EQ(scripts()[id].seen[0].processor, 3u);
  EXPECT_EQ(scripts()[id].seen[0].value_count, static_cast<UINT32>(FWPS_FIELD_ALE_AUTH_CONNECT_V4_MAX));
  // The classification raised the thread for the callouts and must leave it back at PASSIVE_LEVEL.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

TEST_F(ClassifyTest, AProcessorTheKernelLacksIsRefused) {
  wfp::control::ClassifyRequest r = request();
  // Processors are numbered from 0, so the active count is the first index past the last; with 4
  // processors, index 4 is refused.
  r.processor = KeQueryActiveProcessorCountEx(0);
  EXPECT_THROW(wfp::control::classify(r), std::out_of_range);
  // The refusal leaves the caller's IRQL as it was.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// A callout that fails by throwing; the exception stands for any that leaves a classification
// early, the stand-in's own under a callout included.
void throwing_classify(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*, const FWPS_FILTER0*,
                       UINT64, FWPS_CLASSIFY_OUT0*) {
  // Thrown from inside the callout, so it passes out through the classification's own frames.
  throw std::runtime_error("the callout failed");
}

// Filled by the flow-delete function below and emptied before each exception case, so one case's
// removals never show in the next.
std::vector<UINT64> deleted_contexts;

// Serves as the callout's flow-delete function, recording the context value handed back when a
// flow's context is removed.
void record_deleted_context(UINT16, UINT32, UINT64 context) { deleted_contexts.push_back(context); }

// The calling thread's affinity in group 0: setting it answers the one before, set back at once.
KAFFINITY thread_affinity() {
  // Called before and after a classification that moves the thread to processor 2, so equal
  // results show the move was undone.
  const KAFFINITY affinity = KeSetSystemAffinityThreadEx(KeQueryActiveProcessors());
  KeRevertToUserAffinityThreadEx(affinity);
  return affinity;
}

struct ThrowCase {
  const char* name;
  bool caller_at_dispatch;  // the caller holds its processor (an injection from a DPC)
  bool on_a_flow;           // the callout has a context of the classified flow
};

class ClassifyExceptionTest : public ClassifyTest, public ::testing::WithParamInterface<ThrowCase> {
 protected:
  void SetUp() override {
    ClassifyTest::SetUp();
    deleted_contexts.clear();
  }
};

// The exception leaves the classification with the thread's IRQL and processor as they were, the
// callout free to unregister and the flow free of running classifications.
TEST_P(ClassifyExceptionTest, AThrowingCalloutLeavesNothingHeld) {
  const ThrowCase& c = GetParam();
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  ASSERT_EQ(add_callout(engine, test_key(1)), STATUS_SUCCESS);
  // In order: the callout key, flags 0, the throwing classify function, no notify function, and
  // record_deleted_context as the flow-delete function.
  FWPS_CALLOUT0 callout{test_key(1), 0, throwing_classify, nullptr, record_deleted_context};
  UINT32 id = 0;
  ASSERT_EQ(FwpsCalloutRegister0(device(), &callout, &id), STATUS_SUCCESS);
  add_filter(engine, filter_record(kHighSubLayer, FWP_ACTION_CALLOUT_TERMINATING, test_key(1)));
  wfp::control::ClassifyRequest r = request();
  // Processor 2 makes the classification move the thread, so the affinity check below shows the
  // move is undone despite the throw.
  r.processor = 2;
  if (c.on_a_flow) {
    r.flow_id = 7;
    // The associated context must come back unchanged through the flow-delete function once the
    // context is removed below.
    ASSERT_EQ(FwpsFlowAssociateContext0(7, kLayerId, id, 0x70), STATUS_SUCCESS);
  }
  const KAFFINITY affinity = thread_affinity();
  KIRQL before = PASSIVE_LEVEL;
  // before stays PASSIVE_LEVEL when the caller does not raise, so the lowering below runs only if
  // the classification left the IRQL changed.
  if (c.caller_at_dispatch) KeRaiseIrql(DISPATCH_LEVEL, &before);

  EXPECT_THROW(wfp::control::classify(r), std::runtime_error);
  // The throw must leave the caller's own IRQL: DISPATCH_LEVEL for a caller that raised,
  // PASSIVE_LEVEL otherwise.
  EXPECT_EQ(KeGetCurrentIrql(), c.caller_at_dispatch ? DISPATCH_LEVEL : PASSIVE_LEVEL);
  // PASSIVE_LEVEL again whatever the classification left, for the checks that follow.
  if (KeGetCurrentIrql() != before) KeLowerIrql(before);
  EXPECT_EQ(thread_affinity(), affinity);
  if (c.on_a_flow) {
    EXPECT_EQ(FwpsFlowRemoveContext0(7, kLayerId, id), STATUS_SUCCESS) << "no classification of the flow runs";
    // The delete function ran exactly once, with the value associated above.
    EXPECT_EQ(deleted_contexts, std::vector<UINT64>{0x70});
  }
  EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS) << "no classification of the callout runs";
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Callers, ClassifyExceptionTest,
                         ::testing::Values(ThrowCase{"AtPassiveLevel", false, false},
                                           ThrowCase{"AtDispatchLevel", true, false},
                                           ThrowCase{"OnAFlow", false, true}),
                         [](const ::testing::TestParamInfo<ThrowCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(ClassifyTest, FlowConditionedCalloutsAndDisabledFiltersAreSkipped) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  ASSERT_EQ(add_callout(engine, test_key(1)), STATUS_SUCCESS);
  // With FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW the callout runs only on a flow it has a context on;
  // the default request carries none, so its filter is passed over.
  UINT32 id = register_callout(test_key(1), 0, FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW);
  scripts()[id].answer = FWP_ACTION_BLOCK;
  add_filter(engine, filter_record(kHighSubLayer, FWP_ACTION_CALLOUT_TERMINATING, test_key(1)));
  FWPM_FILTER0 disabled = filter_record(kHighSubLayer, FWP_ACTION_BLOCK);
  // The disabled filter would block, so a block verdict would show it had been consulted.
  disabled.flags = FWPM_FILTER_FLAG_DISABLED;
  add_filter(engine, disabled);
  ClassifyVerdict verdict = wfp::control::classify(request());
  // FWP_ACTION_NONE, and not the FWP_ACTION_NONE_NO_MATCH that a layer without filters gives, is
  // what these skipped filters leave.
  EXPECT_EQ(verdict.action, FWP_ACTION_NONE);
  EXPECT_TRUE(verdict.callouts.empty());
  EXPECT_TRUE(scripts()[id].seen.empty());
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

TEST_F(ClassifyTest, FiltersOfOtherLayersAreNotConsulted) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_BLOCK);
  // Same sublayer and action, but on a layer other than the one request() classifies.
  filter.layerKey = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
  add_filter(engine, filter);
  EXPECT_EQ(wfp::control::classify(request()).action, FWP_ACTION_NONE_NO_MATCH);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// The engine keeps a layer's filters in their order from one classification to the next: every
// change of the filters, their sublayers or the callouts they call must reach the next one.
TEST_F(ClassifyTest, EachChangeOfTheLayersObjectsReachesTheNextClassify) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kLowSubLayer, 1), STATUS_SUCCESS);
  ASSERT_EQ(add_callout(engine, test_key(1)), STATUS_SUCCESS);
  UINT32 id = register_callout(test_key(1));
  scripts()[id].answer = FWP_ACTION_PERMIT;
  const UINT64 calling = add_filter(engine, filter_record(kLowSubLayer, FWP_ACTION_CALLOUT_TERMINATING, test_key(1)));
  // Captures nothing: every check classifies the same default request and names its step in the
  // failure trace.
  const auto expect_verdict = [](const char* after, FWP_ACTION_TYPE action, UINT64 filter_id, size_t callouts) {
    SCOPED_TRACE(after);
    const ClassifyVerdict verdict = wfp::control::classify(request());
    EXPECT_EQ(verdict.action, action);
    EXPECT_EQ(verdict.filter_id, filter_id);
    EXPECT_EQ(verdict.callouts.size(), callouts);
  };
  expect_verdict("the first classify", FWP_ACTION_PERMIT, calling, 1);

  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 2), STATUS_SUCCESS);
  // The heavier sublayer is added only now, so the layer's kept order must take in a new sublayer
  // ahead of the existing one.
  const UINT64 blocking = add_filter(engine, filter_record(kHighSubLayer, FWP_ACTION_BLOCK));
  // Block beats the lighter sublayer's permit, whose callout still runs.
  expect_verdict("a heavier sublayer's block added", FWP_ACTION_BLOCK, blocking, 1);
  ASSERT_EQ(FwpmFilterDeleteById0(engine, blocking), STATUS_SUCCESS);
  expect_verdict("the block deleted", FWP_ACTION_PERMIT, calling, 1);

  ASSERT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS);
  // With its callout gone the terminating filter still decides: it blocks, and no callout answers.
  expect_verdict("the callout unregistered", FWP_ACTION_BLOCK, calling, 0);
  // Registering again yields a new id, so the script is set up again under it.
  id = register_callout(test_key(1));
  scripts()[id].answer = FWP_ACTION_PERMIT;
  expect_verdict("the callout registered again", FWP_ACTION_PERMIT, calling, 1);

  ASSERT_EQ(FwpmTransactionBegin0(engine, 0), STATUS_SUCCESS);
  ASSERT_EQ(FwpmFilterDeleteById0(engine, calling), STATUS_SUCCESS);
  // The deletion reaches classification before the transaction is committed.
  expect_verdict("the filter deleted in a transaction", FWP_ACTION_NONE_NO_MATCH, 0, 0);
  ASSERT_EQ(FwpmTransactionAbort0(engine), STATUS_SUCCESS);
  // Aborting brings the filter back with the same id.
  expect_verdict("the transaction aborted", FWP_ACTION_PERMIT, calling, 1);

  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
  // The filters this session added leave with it, so the layer is empty again.
  expect_verdict("the dynamic session closed", FWP_ACTION_NONE_NO_MATCH, 0, 0);
}

// One condition against one incoming value.
struct MatchCase {
  const char* name;
  FWP_MATCH_TYPE match;
  FWP_CONDITION_VALUE0 condition;
  FWP_VALUE0 incoming;
  // Whether the filter should apply and block.
  bool matches;
};

// The mask keeps only the top byte, so 0x0A010203 matches through its top byte 0x0A while
// 0x0B010203 differs there; these are globals because condition values hold plain pointers that
// the cases use after the test bodies start.
FWP_V4_ADDR_AND_MASK ten_net = {0x0A000000, 0xFF000000};
FWP_RANGE0 port_range = {{FWP_UINT16, {.uint16 = 1000}}, {FWP_UINT16, {.uint16 = 2000}}};
FWP_BYTE_ARRAY16 v6_address = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
FWP_BYTE_ARRAY16 other_v6_address = {{0x20, 0x01, 0x0d, 0xb9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
// A 32-bit prefix covers the first four bytes; the two addresses above differ in the fourth, so
// only v6_address lies inside.
FWP_V6_ADDR_AND_MASK v6_net = {{0x20, 0x01, 0x0d, 0xb8}, 32};
WCHAR app_path[] = u"\\device\\harddiskvolume1\\app.exe";
WCHAR app_path_upper[] = u"\\DEVICE\\HARDDISKVOLUME1\\APP.EXE";
WCHAR volume_prefix[] = u"\\device\\harddiskvolume1\\";
// Both exceed 32 bits, so the Wide case needs the comparison to read the full 64-bit values behind
// their pointers.
UINT64 big = 1ull << 40;
UINT64 bigger = (1ull << 40) + 1;

// Two pairs of helpers, because incoming values and condition values are different structures
// built from the same integer.
FWP_VALUE0 u16(UINT16 v) { return {FWP_UINT16, {.uint16 = v}}; }
FWP_VALUE0 u32(UINT32 v) { return {FWP_UINT32, {.uint32 = v}}; }
FWP_CONDITION_VALUE0 c_u16(UINT16 v) { return {FWP_UINT16, {.uint16 = v}}; }
FWP_CONDITION_VALUE0 c_u32(UINT32 v) { return {FWP_UINT32, {.uint32 = v}}; }

class ConditionMatchTest : public EngineTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(ConditionMatchTest, AFilterAppliesExactlyWhenItsConditionHolds) {
  const MatchCase& c = GetParam();
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  // The single condition always tests the remote port; only the match type and the two values vary
  // by row.
  FWPM_FILTER_CONDITION0 condition{FWPM_CONDITION_IP_REMOTE_PORT, c.match, c.condition};
  FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_BLOCK);
  filter.numFilterConditions = 1;
  filter.filterCondition = &condition;
  add_filter(engine, filter);
  wfp::control::ClassifyRequest r = request();
  // The port is not the first of the request's fields, so matching has to find it by its key, not
  // by its position.
  r.fields = {{GUID{}, u16(0)}, {FWPM_CONDITION_IP_REMOTE_PORT, c.incoming}};
  // A match blocks; no match leaves the layer with no applicable filter.
  EXPECT_EQ(wfp::control::classify(r).action, c.matches ? FWP_ACTION_BLOCK : FWP_ACTION_NONE_NO_MATCH);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// Worked rows: OtherIntegerType fails although both sides hold 80, since the types differ; the
// range includes 2000 and excludes 2001; against flags 0x5, 0x7 has all set, 0x4 only some, and
// 0x2 none.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConditionMatchTest,
    ::testing::Values(
        MatchCase{"Equal", FWP_MATCH_EQUAL, c_u16(80), u16(80), true},
        MatchCase{"NotEqual", FWP_MATCH_EQUAL, c_u16(80), u16(81), false},
        MatchCase{"OtherIntegerType", FWP_MATCH_EQUAL, c_u32(80), u16(80), false},
        MatchCase{"NotEqualMatch", FWP_MATCH_NOT_EQUAL, c_u16(80), u16(81), true},
        MatchCase{"Greater", FWP_MATCH_GREATER, c_u16(80), u16(81), true},
        MatchCase{"GreaterAtTheValue", FWP_MATCH_GREATER, c_u16(80), u16(80), false},
        MatchCase{"LessOrEqual", FWP_MATCH_LESS_OR_EQUAL, c_u16(80), u16(80), true},
        MatchCase{"Less", FWP_MATCH_LESS, c_u16(80), u16(80), false},
        MatchCase{"SignedLess", FWP_MATCH_LESS, {FWP_INT32, {.int32 = 0}}, {FWP_INT32, {.int32 = -5}}, true},
        MatchCase{"Wide", FWP_MATCH_LESS, {FWP_UINT64, {.uint64 = &bigger}}, {FWP_UINT64, {.uint64 = &big}}, true},
        MatchCase{"InRange", FWP_MATCH_RANGE, {FWP_RANGE_TYPE, {.rangeValue = &port_range}}, u16(2000), true},
        MatchCase{"OutOfRange", FWP_MATCH_RANGE, {FWP_RANGE_TYPE, {.rangeValue = &port_range}}, u16(2001), false},
        MatchCase{"AllFlagsSet", FWP_MATCH_FLAGS_ALL_SET, c_u32(0x5), u32(0x7), true},
        MatchCase{"NotAllFlagsSet", FWP_MATCH_FLAGS_ALL_SET, c_u32(0x5), u32(0x4), false},
        MatchCase{"AnyFlagSet", FWP_MATCH_FLAGS_ANY_SET, c_u32(0x5), u32(0x4), true},
        MatchCase{"NoFlagSet", FWP_MATCH_FLAGS_NONE_SET, c_u32(0x5), u32(0x2), true},
        MatchCase{"InTheNetwork", FWP_MATCH_EQUAL, {FWP_V4_ADDR_MASK, {.v4AddrMask = &ten_net}}, u32(0x0A010203), true},
        MatchCase{
            "OutsideTheNetwork", FWP_MATCH_EQUAL, {FWP_V4_ADDR_MASK, {.v4AddrMask = &ten_net}}, u32(0x0B010203), false},
        MatchCase{"InTheV6Network",
                  FWP_MATCH_EQUAL,
                  {FWP_V6_ADDR_MASK, {.v6AddrMask = &v6_net}},
                  {FWP_BYTE_ARRAY16_TYPE, {.byteArray16 = &v6_address}},
                  true},
        MatchCase{"OutsideTheV6Network",
                  FWP_MATCH_EQUAL,
                  {FWP_V6_ADDR_MASK, {.v6AddrMask = &v6_net}},
                  {FWP_BYTE_ARRAY16_TYPE, {.byteArray16 = &other_v6_address}},
                  false},
        MatchCase{"SameV6Address",
                  FWP_MATCH_EQUAL,
                  {FWP_BYTE_ARRAY16_TYPE, {.byteArray16 = &v6_address}},
                  {FWP_BYTE_ARRAY16_TYPE, {.byteArray16 = &v6_address}},
                  true},
        MatchCase{"TextCaseInsensitive",
                  FWP_MATCH_EQUAL_CASE_INSENSITIVE,
                  {FWP_UNICODE_STRING_TYPE, {.unicodeString = app_path_upper}},
                  {FWP_UNICODE_STRING_TYPE, {.unicodeString = app_path}},
                  true},
        MatchCase{"TextCaseSensitive",
                  FWP_MATCH_EQUAL,
                  {FWP_UNICODE_STRING_TYPE, {.unicodeString = app_path_upper}},
                  {FWP_UNICODE_STRING_TYPE, {.unicodeString = app_path}},
                  false},
        MatchCase{"TextPrefix",
                  FWP_MATCH_PREFIX,
                  {FWP_UNICODE_STRING_TYPE, {.unicodeString = volume_prefix}},
                  {FWP_UNICODE_STRING_TYPE, {.unicodeString = app_path}},
                  true},
        MatchCase{"NoValue", FWP_MATCH_EQUAL, c_u16(80), {FWP_EMPTY, {.uint8 = 0}}, false}),
    [](const ::testing::TestParamInfo<MatchCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(ClassifyTest, ConditionsOnOneFieldAlternateAndOnDifferentFieldsCombine) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  // The two port conditions share a field, so either value matches; the protocol condition is on
  // another field and must hold as well.
  FWPM_FILTER_CONDITION0 conditions[] = {
      {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, c_u16(80)},
      {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, c_u16(443)},
      {FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, {FWP_UINT8, {.uint8 = 6}}},
  };
  FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_BLOCK);
  filter.numFilterConditions = 3;
  filter.filterCondition = conditions;
  add_filter(engine, filter);
  struct {
    UINT16 port;
    UINT8 protocol;
    bool blocked;
  } cases[] = {{80, 6, true}, {443, 6, true}, {8080, 6, false}, {443, 17, false}};
  for (const auto& c : cases) {
    wfp::control::ClassifyRequest r = request();
    r.fields = {{FWPM_CONDITION_IP_PROTOCOL, {FWP_UINT8, {.uint8 = c.protocol}}},
                {FWPM_CONDITION_IP_REMOTE_PORT, u16(c.port)}};
    EXPECT_EQ(wfp::control::classify(r).action == FWP_ACTION_BLOCK, c.blocked) << c.port << "/" << int(c.protocol);
  }
  // A field the classify does not carry matches no condition.
  EXPECT_EQ(wfp::control::classify(request()).action, FWP_ACTION_NONE_NO_MATCH);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

}  // namespace
