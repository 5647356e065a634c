// The management routines: sessions, transactions, providers, sublayers, callout objects, filters
// and their checks, weights and the knobs.

#include <atomic>
#include <functional>

#include "engine_test_support.h"

namespace {

using wfp::control::EngineCall;
using wfp_testing::EngineTest;
using wfp_testing::kHighSubLayer;
using wfp_testing::kLayer;
using wfp_testing::kLowSubLayer;
using wfp_testing::kProvider;
using wfp_testing::same_key;
using wfp_testing::test_key;

class ManagementTest : public EngineTest {};

// Each call breaks one rule: it names a server, uses an authentication service other than
// RPC_C_AUTHN_WINNT, passes no handle out-pointer, or closes a null handle. The final check
// confirms that none of the refused opens was counted as a session.
TEST_F(ManagementTest, OpenChecksItsArguments) {
  HANDLE engine = nullptr;
  EXPECT_EQ(FwpmEngineOpen0(u"server", RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_NONE, nullptr, nullptr, &engine), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, nullptr), STATUS_FWP_NULL_POINTER);
  EXPECT_EQ(FwpmEngineClose0(nullptr), STATUS_INVALID_HANDLE);
  EXPECT_EQ(wfp::control::engine_objects().sessions, 0u);
}

// One session is opened with the flag passed as true and one with false. Only the objects added
// through the first must go when it closes.
TEST_F(ManagementTest, ClosingADynamicSessionRemovesWhatItAdded) {
  HANDLE kept = open_session(false);
  HANDLE dynamic = open_session(true);
  ASSERT_EQ(add_provider(dynamic, kProvider), STATUS_SUCCESS);
  ASSERT_EQ(add_sublayer(dynamic, kHighSubLayer, 5), STATUS_SUCCESS);
  ASSERT_EQ(add_callout(dynamic, test_key(1)), STATUS_SUCCESS);
  // This filter refers to the sublayer and the callout added just above. The close therefore has
  // to take out objects that depend on one another, not only standalone ones.
  add_filter(dynamic, filter_record(kHighSubLayer, FWP_ACTION_CALLOUT_TERMINATING, test_key(1)));
  // This sublayer, added through the session opened with false, must still be there after the
  // other session closes.
  ASSERT_EQ(add_sublayer(kept, kLowSubLayer, 1), STATUS_SUCCESS);

  EXPECT_EQ(FwpmEngineClose0(dynamic), STATUS_SUCCESS);
  wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_TRUE(objects.providers.empty());
  EXPECT_TRUE(objects.callouts.empty());
  EXPECT_TRUE(objects.filters.empty());
  ASSERT_EQ(objects.sublayers.size(), 1u);
  EXPECT_TRUE(same_key(objects.sublayers[0].key, kLowSubLayer));

  // What a session without the flag added outlives it.
  EXPECT_EQ(FwpmEngineClose0(kept), STATUS_SUCCESS);
  EXPECT_EQ(wfp::control::engine_objects().sublayers.size(), 1u);
  // A further session deletes the sublayer the kept session left behind, so the test does not end
  // with it still in the engine.
  HANDLE cleaner = open_session();
  EXPECT_EQ(FwpmSubLayerDeleteByKey0(cleaner, &kLowSubLayer), STATUS_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(cleaner), STATUS_SUCCESS);
}

TEST_F(ManagementTest, AbortRollsTheTransactionBack) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_provider(engine, kProvider), STATUS_SUCCESS);
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  // This filter is added before the transaction begins and is deleted inside it, so the abort has
  // to bring it back under the same id.
  UINT64 before = add_filter(engine, filter_record(kHighSubLayer, FWP_ACTION_PERMIT));

  ASSERT_EQ(FwpmTransactionBegin0(engine, 0), STATUS_SUCCESS);
  ASSERT_EQ(add_sublayer(engine, kLowSubLayer, 2), STATUS_SUCCESS);
  add_filter(engine, filter_record(kLowSubLayer, FWP_ACTION_BLOCK));
  ASSERT_EQ(FwpmFilterDeleteById0(engine, before), STATUS_SUCCESS);
  ASSERT_EQ(add_callout(engine, test_key(1)), STATUS_SUCCESS);
  // Changes are visible before the abort: one filter added and one deleted leave 1 + 1 - 1 = 1
  // filter.
  EXPECT_EQ(wfp::control::engine_objects().filters.size(), 1u);
  EXPECT_EQ(FwpmTransactionAbort0(engine), STATUS_SUCCESS);

  // After the abort only what existed before the begin remains: kHighSubLayer, the filter with id
  // before, the provider, and no callout.
  wfp::control::EngineObjects objects = wfp::control::engine_objects();
  ASSERT_EQ(objects.sublayers.size(), 1u);
  EXPECT_TRUE(same_key(objects.sublayers[0].key, kHighSubLayer));
  ASSERT_EQ(objects.filters.size(), 1u);
  EXPECT_EQ(objects.filters[0].id, before);
  EXPECT_TRUE(objects.callouts.empty());
  EXPECT_EQ(objects.providers.size(), 1u);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// The session is opened with false, so a committed provider survives the close. An uncommitted
// sublayer must not survive it.
TEST_F(ManagementTest, CommitKeepsTheChangesAndClosingAbortsAnOpenTransaction) {
  HANDLE engine = open_session(false);
  ASSERT_EQ(FwpmTransactionBegin0(engine, 0), STATUS_SUCCESS);
  ASSERT_EQ(add_provider(engine, kProvider), STATUS_SUCCESS);
  ASSERT_EQ(FwpmTransactionCommit0(engine), STATUS_SUCCESS);
  ASSERT_EQ(FwpmTransactionBegin0(engine, 0), STATUS_SUCCESS);
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  // Closing while the second transaction is still open aborts that transaction. That is why the
  // sublayer is missing afterwards while the provider committed earlier is kept.
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);

  wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_EQ(objects.providers.size(), 1u);
  EXPECT_TRUE(objects.sublayers.empty());
  // The committed provider outlives its session and is deleted here through a new one.
  HANDLE cleaner = open_session();
  EXPECT_EQ(FwpmProviderDeleteByKey0(cleaner, &kProvider), STATUS_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(cleaner), STATUS_SUCCESS);
}

// The order of calls matters here. Commit and abort are refused while no transaction is open. A
// read-only transaction then refuses a nested begin and any write, yet it stays open until the
// commit.
TEST_F(ManagementTest, TransactionMisuseIsRefused) {
  HANDLE engine = open_session();
  EXPECT_EQ(FwpmTransactionCommit0(engine), STATUS_FWP_NO_TXN_IN_PROGRESS);
  EXPECT_EQ(FwpmTransactionAbort0(engine), STATUS_FWP_NO_TXN_IN_PROGRESS);
  // A flags value that begin does not accept is refused before any transaction starts, which is
  // why the read-only begin below still succeeds.
  EXPECT_EQ(FwpmTransactionBegin0(engine, 0x2), STATUS_FWP_INVALID_FLAGS);
  ASSERT_EQ(FwpmTransactionBegin0(engine, FWPM_TXN_READ_ONLY), STATUS_SUCCESS);
  EXPECT_EQ(FwpmTransactionBegin0(engine, 0), STATUS_FWP_TXN_IN_PROGRESS);
  // The refused write does not end the read-only transaction, because the commit that follows
  // still succeeds.
  EXPECT_EQ(add_provider(engine, kProvider), STATUS_FWP_INCOMPATIBLE_TXN);
  EXPECT_EQ(FwpmTransactionCommit0(engine), STATUS_SUCCESS);
  EXPECT_EQ(FwpmTransactionBegin0(nullptr, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// Provider keys are unique. A provider needs a display name. A provider cannot be deleted while a
// sublayer names it.
TEST_F(ManagementTest, ProvidersAreKeyedAndRefusedWhileInUse) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_provider(engine, kProvider), STATUS_SUCCESS);
  EXPECT_EQ(add_provider(engine, kProvider), STATUS_FWP_ALREADY_EXISTS);
  FWPM_PROVIDER0 unnamed{};
  EXPECT_EQ(FwpmProviderAdd0(engine, &unnamed, nullptr), STATUS_FWP_NULL_DISPLAY_NAME);
  EXPECT_EQ(FwpmProviderAdd0(engine, nullptr, nullptr), STATUS_FWP_NULL_POINTER);

  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = kHighSubLayer;
  sublayer.displayData.name = const_cast<WCHAR*>(u"s");
  // The record holds a non-const GUID pointer, so the constant key is copied into a local first.
  GUID provider = kProvider;
  sublayer.providerKey = &provider;
  ASSERT_EQ(FwpmSubLayerAdd0(engine, &sublayer, nullptr), STATUS_SUCCESS);
  // The sublayer added above still names this provider, so the delete is refused. Once the
  // sublayer is gone the delete succeeds, and a second delete finds nothing.
  EXPECT_EQ(FwpmProviderDeleteByKey0(engine, &kProvider), STATUS_FWP_IN_USE);
  ASSERT_EQ(FwpmSubLayerDeleteByKey0(engine, &kHighSubLayer), STATUS_SUCCESS);
  EXPECT_EQ(FwpmProviderDeleteByKey0(engine, &kProvider), STATUS_SUCCESS);
  EXPECT_EQ(FwpmProviderDeleteByKey0(engine, &kProvider), STATUS_FWP_PROVIDER_NOT_FOUND);

  // A sublayer that names a provider the engine does not hold is refused with provider-not-found.
  GUID unknown = test_key(77);
  sublayer.providerKey = &unknown;
  EXPECT_EQ(FwpmSubLayerAdd0(engine, &sublayer, nullptr), STATUS_FWP_PROVIDER_NOT_FOUND);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// Only the outer pointer is passed to FwpmFreeMemory0. For that reason the strings, the provider
// key and the provider data that the copy points to are all read before that call and never after
// it.
TEST_F(ManagementTest, SubLayerCopiesCarryTheStoredWeightAndAreFreedByFreeMemory) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_provider(engine, kProvider), STATUS_SUCCESS);
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = kHighSubLayer;
  sublayer.displayData.name = const_cast<WCHAR*>(u"Inspect Sub-Layer");
  sublayer.displayData.description = const_cast<WCHAR*>(u"what it is for");
  GUID provider = kProvider;
  sublayer.providerKey = &provider;
  UINT8 data[3] = {1, 2, 3};
  sublayer.providerData = {3, data};
  // The weight is stored exactly as given, and the copy must return 0xFFFE unchanged.
  sublayer.weight = 0xFFFE;
  ASSERT_EQ(FwpmSubLayerAdd0(engine, &sublayer, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(FwpmSubLayerAdd0(engine, &sublayer, nullptr), STATUS_FWP_ALREADY_EXISTS);

  FWPM_SUBLAYER0* copy = nullptr;
  ASSERT_EQ(FwpmSubLayerGetByKey0(engine, &kHighSubLayer, &copy), STATUS_SUCCESS);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->weight, 0xFFFE);
  EXPECT_TRUE(same_key(copy->subLayerKey, kHighSubLayer));
  ASSERT_NE(copy->providerKey, nullptr);
  EXPECT_TRUE(same_key(*copy->providerKey, kProvider));
  EXPECT_EQ(std::u16string(copy->displayData.name), u"Inspect Sub-Layer");
  EXPECT_EQ(std::u16string(copy->displayData.description), u"what it is for");
  ASSERT_EQ(copy->providerData.size, 3u);
  EXPECT_EQ(copy->providerData.data[2], 3);
  void* block = copy;
  // FwpmFreeMemory0 takes the address of the pointer and clears it, so calling it again finds a
  // null pointer and does nothing.
  FwpmFreeMemory0(&block);
  EXPECT_EQ(block, nullptr);
  FwpmFreeMemory0(&block);  // a cleared pointer is left alone

  // These cover the failing lookups: an unknown key, a null out-pointer, and deleting a sublayer
  // that was never added.
  EXPECT_EQ(FwpmSubLayerGetByKey0(engine, &kLowSubLayer, &copy), STATUS_FWP_SUBLAYER_NOT_FOUND);
  EXPECT_EQ(FwpmSubLayerGetByKey0(engine, &kHighSubLayer, nullptr), STATUS_FWP_NULL_POINTER);
  EXPECT_EQ(FwpmSubLayerDeleteByKey0(engine, &kLowSubLayer), STATUS_FWP_SUBLAYER_NOT_FOUND);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// A sublayer or filter added with a zero key gets a fresh key from the engine, and each one gets a
// different key.
TEST_F(ManagementTest, ZeroKeysAreAssignedByTheEngine) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, GUID{}, 1), STATUS_SUCCESS);
  ASSERT_EQ(add_sublayer(engine, GUID{}, 2), STATUS_SUCCESS);
  wfp::control::EngineObjects objects = wfp::control::engine_objects();
  ASSERT_EQ(objects.sublayers.size(), 2u);
  EXPECT_FALSE(same_key(objects.sublayers[0].key, GUID{}));
  EXPECT_FALSE(same_key(objects.sublayers[0].key, objects.sublayers[1].key));

  // The same record is added twice. Both adds succeed with distinct keys and rising nonzero ids,
  // so a repeated record is not refused as a duplicate.
  FWPM_FILTER0 filter = filter_record(objects.sublayers[0].key, FWP_ACTION_PERMIT);
  UINT64 first = add_filter(engine, filter);
  UINT64 second = add_filter(engine, filter);
  EXPECT_NE(first, 0u);
  EXPECT_GT(second, first);
  objects = wfp::control::engine_objects();
  ASSERT_EQ(objects.filters.size(), 2u);
  EXPECT_FALSE(same_key(objects.filters[0].key, objects.filters[1].key));
  // A filter can be deleted either by key or by id. A second delete through either route answers
  // filter-not-found.
  EXPECT_EQ(FwpmFilterDeleteByKey0(engine, &objects.filters[1].key), STATUS_SUCCESS);
  EXPECT_EQ(FwpmFilterDeleteById0(engine, first), STATUS_SUCCESS);
  EXPECT_EQ(FwpmFilterDeleteById0(engine, first), STATUS_FWP_FILTER_NOT_FOUND);
  EXPECT_EQ(FwpmFilterDeleteByKey0(engine, &objects.filters[1].key), STATUS_FWP_FILTER_NOT_FOUND);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// A callout gets a nonzero id when it is added. It cannot be deleted while a filter invokes it,
// and it gets the same id back when its key is added again.
TEST_F(ManagementTest, CalloutObjectsCarryTheirIdAndAreRefusedWhileAFilterUsesThem) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  UINT32 id = 0;
  ASSERT_EQ(add_callout(engine, test_key(1), kLayer, &id), STATUS_SUCCESS);
  EXPECT_NE(id, 0u);
  // A second add of the same key is refused even though the first callout is unused.
  EXPECT_EQ(add_callout(engine, test_key(1)), STATUS_FWP_ALREADY_EXISTS);
  // A zero layer key names no layer, so the callout is refused before any other check.
  EXPECT_EQ(add_callout(engine, test_key(2), GUID{}), STATUS_FWP_LAYER_NOT_FOUND);
  UINT64 filter = add_filter(engine, filter_record(kHighSubLayer, FWP_ACTION_CALLOUT_INSPECTION, test_key(1)));
  EXPECT_EQ(FwpmCalloutDeleteById0(engine, id), STATUS_FWP_IN_USE);
  ASSERT_EQ(FwpmFilterDeleteById0(engine, filter), STATUS_SUCCESS);
  EXPECT_EQ(FwpmCalloutDeleteById0(engine, id), STATUS_SUCCESS);
  EXPECT_EQ(FwpmCalloutDeleteById0(engine, id), STATUS_FWP_CALLOUT_NOT_FOUND);
  // A key keeps its id.
  UINT32 again = 0;
  ASSERT_EQ(add_callout(engine, test_key(1), kLayer, &again), STATUS_SUCCESS);
  EXPECT_EQ(again, id);
  // Deleting a callout by a key that belongs to a provider answers callout-not-found, because each
  // kind of object is looked up only among its own kind.
  EXPECT_EQ(FwpmCalloutDeleteByKey0(engine, &wfp_testing::kProvider), STATUS_FWP_CALLOUT_NOT_FOUND);
  GUID key = test_key(1);
  EXPECT_EQ(FwpmCalloutDeleteByKey0(engine, &key), STATUS_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// The layer is marked absent before the session opens. Callouts and filters at that layer are then
// refused, while the sublayer, which names no layer, is still added.
TEST_F(ManagementTest, AnAbsentLayerRefusesItsObjects) {
  GUID layer = FWPM_LAYER_ALE_RESOURCE_RELEASE_V4;
  wfp::control::set_layer_absent(layer);
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  EXPECT_EQ(add_callout(engine, test_key(1), layer), STATUS_FWP_LAYER_NOT_FOUND);
  FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_BLOCK);
  // Only the layer is changed from the valid record that filter_record builds, so the refusal can
  // come only from the absent layer.
  filter.layerKey = layer;
  EXPECT_EQ(FwpmFilterAdd0(engine, &filter, nullptr, nullptr), STATUS_FWP_LAYER_NOT_FOUND);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// A filter record that breaks one rule, and the status the add answers.
struct FilterCase {
  // The generator at the end of the instantiation turns this into the test's name, so each value
  // must be unique and hold only letters, digits and underscores.
  const char* name;
  // This edits an otherwise valid record so that exactly one rule is broken.
  std::function<void(FWPM_FILTER0&)> change;
  // A success status here means the add must store one filter and report a nonzero id. Any other
  // status means nothing may be stored.
  NTSTATUS expected;
};

// These values sit at namespace scope because the records keep only pointers to them. Those
// pointers must stay valid until the add reads them, well after the capture-free lambdas have
// returned.
UINT64 big_weight = 7;
FWP_V4_ADDR_AND_MASK address = {0x0A000000, 0xFF000000};
// The low bound is FWP_UINT16 and the high bound is FWP_UINT32, so the two ends of the range
// differ in type.
FWP_RANGE0 mixed_range = {{FWP_UINT16, {.uint16 = 1}}, {FWP_UINT32, {.uint32 = 2}}};
// Entries are chosen by index through with_condition. The trailing numbers give each entry's
// index, and entry 0 is the one valid condition that other tests reuse.
FWPM_FILTER_CONDITION0 condition_cases[] = {
    {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, {FWP_UINT16, {.uint16 = 80}}},       // 0: valid
    {GUID{}, FWP_MATCH_EQUAL, {FWP_UINT16, {.uint16 = 80}}},                              // 1: no field
    {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_TYPE_MAX, {FWP_UINT16, {.uint16 = 80}}},    // 2: bad match
    {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_RANGE, {FWP_UINT16, {.uint16 = 80}}},       // 3: range, no range
    {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_FLAGS_ALL_SET, {FWP_INT32, {.int32 = 1}}},  // 4: flags, signed
    {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, {FWP_UINT64, {.uint64 = nullptr}}},  // 5: null value
    {FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_GREATER, {FWP_V4_ADDR_MASK, {.v4AddrMask = &address}}},  // 6
    {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_RANGE, {FWP_RANGE_TYPE, {.rangeValue = &mixed_range}}},     // 7
    {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, {FWP_EMPTY, {.uint8 = 0}}},      // 8: empty value
    {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_PREFIX, {FWP_UINT16, {.uint16 = 80}}},  // 9: prefix, integer
};

// The index is captured by value. The filter is pointed at an entry of the static array, so the
// pointer stays valid after the lambda returns.
std::function<void(FWPM_FILTER0&)> with_condition(size_t index) {
  return [index](FWPM_FILTER0& f) {
    f.numFilterConditions = 1;
    f.filterCondition = &condition_cases[index];
  };
}

class FilterValidationTest : public EngineTest, public ::testing::WithParamInterface<FilterCase> {};

// Every case starts from a valid record that invokes callout test_key(1) in kHighSubLayer. The
// callout test_key(2) at the stream layer exists only so the CalloutOfAnotherLayer case has a
// callout at a different layer.
TEST_P(FilterValidationTest, TheAddAnswersTheRuleBroken) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  ASSERT_EQ(add_callout(engine, test_key(1)), STATUS_SUCCESS);
  ASSERT_EQ(add_callout(engine, test_key(2), FWPM_LAYER_STREAM_V4), STATUS_SUCCESS);
  FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_CALLOUT_TERMINATING, test_key(1));
  filter.filterKey = test_key(50);
  GetParam().change(filter);
  // The id starts at zero, so an add that is refused and leaves it untouched reads as having no
  // id.
  UINT64 id = 0;
  EXPECT_EQ(FwpmFilterAdd0(engine, &filter, nullptr, &id), GetParam().expected);
  // NT_SUCCESS is true for non-negative statuses. A refused add must leave no filter behind, which
  // shows the engine checks the whole record before it stores anything.
  size_t expected_filters = NT_SUCCESS(GetParam().expected) ? 1 : 0;
  EXPECT_EQ(wfp::control::engine_objects().filters.size(), expected_filters);
  EXPECT_EQ(id != 0, expected_filters == 1);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterValidationTest,
    ::testing::Values(
        FilterCase{"Valid", [](FWPM_FILTER0&) {}, STATUS_SUCCESS},
        FilterCase{"ValidCondition", with_condition(0), STATUS_SUCCESS},
        FilterCase{"NoName", [](FWPM_FILTER0& f) { f.displayData.name = nullptr; }, STATUS_FWP_NULL_DISPLAY_NAME},
        FilterCase{"UnknownFlag", [](FWPM_FILTER0& f) { f.flags = 0x1000; }, STATUS_FWP_INVALID_FLAGS},
        FilterCase{"ZeroLayer", [](FWPM_FILTER0& f) { f.layerKey = GUID{}; }, STATUS_FWP_LAYER_NOT_FOUND},
        FilterCase{"UnknownSubLayer", [](FWPM_FILTER0& f) { f.subLayerKey = kLowSubLayer; },
                   STATUS_FWP_SUBLAYER_NOT_FOUND},
        FilterCase{"ZeroSubLayer", [](FWPM_FILTER0& f) { f.subLayerKey = GUID{}; }, STATUS_FWP_SUBLAYER_NOT_FOUND},
        FilterCase{"UnknownProvider", [](FWPM_FILTER0& f) { f.providerKey = const_cast<GUID*>(&kProvider); },
                   STATUS_FWP_PROVIDER_NOT_FOUND},
        FilterCase{"ContinueIsNoFilterAction", [](FWPM_FILTER0& f) { f.action.type = FWP_ACTION_CONTINUE; },
                   STATUS_FWP_INVALID_ACTION_TYPE},
        FilterCase{"UnknownAction", [](FWPM_FILTER0& f) { f.action.type = 0x77; }, STATUS_FWP_INVALID_ACTION_TYPE},
        FilterCase{"UnknownCallout", [](FWPM_FILTER0& f) { f.action.calloutKey = test_key(9); },
                   STATUS_FWP_CALLOUT_NOT_FOUND},
        FilterCase{"CalloutOfAnotherLayer", [](FWPM_FILTER0& f) { f.action.calloutKey = test_key(2); },
                   STATUS_FWP_INCOMPATIBLE_LAYER},
        FilterCase{"WeightRangeTooHigh",
                   [](FWPM_FILTER0& f) {
                     // A FWP_UINT8 weight is a weight range, and the accepted ranges are 0 through
                     // 15, so 16 is one past the top.
                     f.weight.type = FWP_UINT8;
                     f.weight.uint8 = 16;
                   },
                   STATUS_FWP_INVALID_WEIGHT},
        FilterCase{"WeightOfAnotherType",
                   [](FWPM_FILTER0& f) {
                     // Weights are accepted only as a FWP_UINT8 range or a FWP_UINT64 exact value,
                     // so a FWP_UINT32 weight is refused even though its value is small.
                     f.weight.type = FWP_UINT32;
                     f.weight.uint32 = 1;
                   },
                   STATUS_FWP_INVALID_WEIGHT},
        FilterCase{"ExactWeightWithoutValue", [](FWPM_FILTER0& f) { f.weight.type = FWP_UINT64; },
                   STATUS_FWP_NULL_POINTER},
        FilterCase{"ExactWeight",
                   [](FWPM_FILTER0& f) {
                     // An exact weight is passed by pointer. The pointer goes to the
                     // namespace-scope big_weight so that it outlives this lambda.
                     f.weight.type = FWP_UINT64;
                     f.weight.uint64 = &big_weight;
                   },
                   STATUS_SUCCESS},
        FilterCase{"ConditionsWithoutArray", [](FWPM_FILTER0& f) { f.numFilterConditions = 2; },
                   STATUS_FWP_NULL_POINTER},
        FilterCase{"ConditionWithoutField", with_condition(1), STATUS_FWP_CONDITION_NOT_FOUND},
        FilterCase{"UnknownMatchType", with_condition(2), STATUS_FWP_INVALID_ENUMERATOR},
        FilterCase{"RangeMatchOfASingleValue", with_condition(3), STATUS_FWP_MATCH_TYPE_MISMATCH},
        FilterCase{"FlagsMatchOfASignedValue", with_condition(4), STATUS_FWP_MATCH_TYPE_MISMATCH},
        FilterCase{"ConditionValueWithoutData", with_condition(5), STATUS_FWP_NULL_POINTER},
        FilterCase{"OrderedMatchOfAnAddressMask", with_condition(6), STATUS_FWP_MATCH_TYPE_MISMATCH},
        FilterCase{"RangeOfTwoTypes", with_condition(7), STATUS_FWP_TYPE_MISMATCH},
        FilterCase{"EmptyConditionValue", with_condition(8), STATUS_FWP_INVALID_ENUMERATOR},
        FilterCase{"PrefixMatchOfAnInteger", with_condition(9), STATUS_FWP_MATCH_TYPE_MISMATCH}),
    [](const ::testing::TestParamInfo<FilterCase>& param_info) { return std::string(param_info.param.name); });

// A filter key may be used only once. A sublayer that still holds a filter cannot be deleted.
TEST_F(ManagementTest, AFilterKeyIsTakenOnce) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_BLOCK);
  filter.filterKey = test_key(5);
  add_filter(engine, filter);
  EXPECT_EQ(FwpmFilterAdd0(engine, &filter, nullptr, nullptr), STATUS_FWP_ALREADY_EXISTS);
  EXPECT_EQ(FwpmSubLayerDeleteByKey0(engine, &kHighSubLayer), STATUS_FWP_IN_USE);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

TEST_F(ManagementTest, AutomaticWeightsRankFiltersWithMoreConditionsHigher) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  // Both entries start as copies of the valid port condition. The second is then turned into a
  // protocol condition with value 6.
  FWPM_FILTER_CONDITION0 conditions[2] = {condition_cases[0], condition_cases[0]};
  conditions[1].fieldKey = FWPM_CONDITION_IP_PROTOCOL;
  conditions[1].conditionValue = {FWP_UINT8, {.uint8 = 6}};
  FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_BLOCK);
  std::vector<UINT64> ids;
  // The filters are added with 2, then 0, then 1 conditions. If the weights simply followed the
  // order of adding, the comparisons below would fail. The readout lists filters in the order they
  // were added, so filters[0] has 2 conditions, filters[1] has none and filters[2] has 1.
  for (UINT32 count : {2u, 0u, 1u}) {
    filter.numFilterConditions = count;
    filter.filterCondition = count == 0 ? nullptr : conditions;
    ids.push_back(add_filter(engine, filter));
  }
  // This filter has no conditions but uses weight range 1. It must still outrank the two-condition
  // filter that sits in range 0.
  filter.numFilterConditions = 0;
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = 1;
  ids.push_back(add_filter(engine, filter));
  // An exact weight is stored as given, with no ranking applied.
  UINT64 exact = 0x123;
  filter.weight.type = FWP_UINT64;
  filter.weight.uint64 = &exact;
  ids.push_back(add_filter(engine, filter));

  std::vector<wfp::control::FilterInfo> filters = wfp::control::engine_objects().filters;
  ASSERT_EQ(filters.size(), 5u);
  EXPECT_GT(filters[0].weight, filters[2].weight);  // two conditions over one
  EXPECT_GT(filters[2].weight, filters[1].weight);  // one over none
  EXPECT_GT(filters[3].weight, filters[0].weight);  // weight range 1 over range 0
  // The range occupies the top four bits of the 64-bit weight. Range 1 therefore gives a weight
  // whose value shifted right by 60 is 1.
  EXPECT_EQ(filters[3].weight >> 60, 1u);
  EXPECT_EQ(filters[4].weight, 0x123u);
  ASSERT_EQ(filters[0].conditions.size(), 2u);
  // Condition values are read out as decimal text: port 80 gives "80", and protocol 6 gives "6"
  // with its FWP_UINT8 type kept.
  EXPECT_EQ(filters[0].conditions[0].value, "80");
  EXPECT_EQ(filters[0].conditions[1].value, "6");
  EXPECT_EQ(filters[0].conditions[1].type, FWP_UINT8);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

TEST_F(ManagementTest, TheReadOutListsWhatEachObjectHolds) {
  HANDLE engine = open_session();
  FWPM_PROVIDER0 provider{};
  provider.providerKey = kProvider;
  provider.displayData = {const_cast<WCHAR*>(u"Name"), const_cast<WCHAR*>(u"Description")};
  provider.serviceName = const_cast<WCHAR*>(u"Service");
  ASSERT_EQ(FwpmProviderAdd0(engine, &provider, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 9), STATUS_SUCCESS);
  UINT32 callout_id = 0;
  ASSERT_EQ(add_callout(engine, test_key(1), kLayer, &callout_id), STATUS_SUCCESS);
  FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_CALLOUT_INSPECTION, test_key(1));
  GUID provider_key = kProvider;
  filter.providerKey = &provider_key;
  // The raw context is not interpreted by the engine and must be read back as 42.
  filter.rawContext = 42;
  filter.numFilterConditions = 1;
  filter.filterCondition = &condition_cases[0];
  UINT64 id = add_filter(engine, filter);

  wfp::control::EngineObjects objects = wfp::control::engine_objects();
  ASSERT_EQ(objects.providers.size(), 1u);
  EXPECT_EQ(objects.providers[0].name, u"Name");
  EXPECT_EQ(objects.providers[0].description, u"Description");
  EXPECT_EQ(objects.providers[0].service_name, u"Service");
  ASSERT_EQ(objects.sublayers.size(), 1u);
  // The weight 9 passed to add_sublayer must show up unchanged in the readout.
  EXPECT_EQ(objects.sublayers[0].weight, 9);
  ASSERT_EQ(objects.callouts.size(), 1u);
  EXPECT_EQ(objects.callouts[0].id, callout_id);
  EXPECT_TRUE(same_key(objects.callouts[0].layer, kLayer));
  ASSERT_EQ(objects.filters.size(), 1u);
  const wfp::control::FilterInfo& f = objects.filters[0];
  EXPECT_EQ(f.id, id);
  EXPECT_TRUE(same_key(f.layer, kLayer));
  EXPECT_TRUE(same_key(f.sublayer, kHighSubLayer));
  EXPECT_EQ(f.action, FWP_ACTION_CALLOUT_INSPECTION);
  EXPECT_TRUE(same_key(f.callout_key, test_key(1)));
  ASSERT_TRUE(f.provider.has_value());
  EXPECT_TRUE(same_key(*f.provider, kProvider));
  EXPECT_EQ(f.raw_context, 42u);
  ASSERT_EQ(f.conditions.size(), 1u);
  EXPECT_TRUE(same_key(f.conditions[0].field_key, FWPM_CONDITION_IP_REMOTE_PORT));
  EXPECT_EQ(f.conditions[0].match_type, FWP_MATCH_EQUAL);
  EXPECT_EQ(FwpmFilterDeleteById0(engine, id), STATUS_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

TEST_F(ManagementTest, AFailingCallAnswersItsStatusAndChangesNothing) {
  // With a count of 2, only the next two sublayer adds answer the status, and neither stores
  // anything. The third add goes through normally.
  wfp::control::fail_call(EngineCall::kSubLayerAdd, STATUS_INSUFFICIENT_RESOURCES, 2);
  HANDLE engine = open_session();
  EXPECT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(wfp::control::engine_objects().sublayers.empty());
  EXPECT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);

  // When no count is given, the failure lasts: both closes are refused and the session stays open.
  // Setting STATUS_SUCCESS afterwards lets the close report success.
  wfp::control::fail_call(EngineCall::kEngineClose, STATUS_ACCESS_DENIED);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_ACCESS_DENIED);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_ACCESS_DENIED);
  wfp::control::fail_call(EngineCall::kEngineClose, STATUS_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

TEST_F(ManagementTest, AHeldCallWaitsUntilReleased) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  // From here on, filter adds block inside the engine until release_held_calls is called.
  wfp::control::hold_calls(EngineCall::kFilterAdd);
  // The status is written on the background thread and read here, so it is atomic. STATUS_PENDING
  // marks that the add has not yet returned.
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_BLOCK);
  testing_support::BackgroundThread thread([&] { status = FwpmFilterAdd0(engine, &filter, nullptr, nullptr); });
  // Running until idle lets the background add reach its hold, so the held count is 1 and no
  // filter has been stored yet.
  run_until_idle();
  EXPECT_EQ(wfp::control::held_call_count(), 1u);
  EXPECT_EQ(status.load(), STATUS_PENDING);
  EXPECT_TRUE(wfp::control::engine_objects().filters.empty());
  wfp::control::release_held_calls();
  // The thread is joined before the status is read again, so the add's write has finished.
  thread.join();
  EXPECT_EQ(status.load(), STATUS_SUCCESS);
  EXPECT_EQ(wfp::control::engine_objects().filters.size(), 1u);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

using ManagementDeathTest = ManagementTest;

TEST_F(ManagementDeathTest, AFilterAddAbovePassiveLevelStops) {
  // The threadsafe style runs the child by re-executing the test binary rather than forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  FWPM_FILTER0 filter = filter_record(kHighSubLayer, FWP_ACTION_BLOCK);
  EXPECT_DEATH(
      {
        KIRQL old_irql;
        KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        FwpmFilterAdd0(engine, &filter, nullptr, nullptr);
      },
      "FwpmFilterAdd0 above PASSIVE_LEVEL");
  // The parent's session is untouched by the child's stop and closes normally.
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

}  // namespace
