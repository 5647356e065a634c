// One classify of the filtering-engine stand-in at a layer holding 20 filters in three sublayers,
// against calling the callouts it reaches directly:
//
//   the classify: 17 block filters whose remote-port condition does not match and one inspection
//   callout filter per sublayer without conditions; the engine matches all 20, sorts the 3 that
//   apply by sublayer and weight, raises to DISPATCH_LEVEL and calls the callout 3 times
//   the reference: the same classify routine called 3 times in a row with the same records
//
// Every iteration runs a batch of classifies and then a batch of direct calls. The reported time
// is the classify's (manual time per batch); "classify_ns" and "direct_call_ns" are the times of
// one of each, "ratio_to_direct_call" classify time / direct time: the cost of the engine's
// matching and arbitration over the callouts' own work.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "bench_kernel.h"
#include "km/km.h"
#include "wfp/control/engine.h"
#include "wfp/fwpmk.h"
#include "wfp/fwpsk.h"
#include "wfp/layers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 100;
constexpr int kCalloutFilters = 3;
constexpr GUID kCallout = {0xbe7c0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

std::atomic<UINT64> classified{0};

void count_classify(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*, const FWPS_FILTER0*,
                    UINT64, FWPS_CLASSIFY_OUT0* out) {
  classified.fetch_add(1, std::memory_order_relaxed);
  out->actionType = FWP_ACTION_CONTINUE;
}

GUID sublayer_key(ULONG n) { return GUID{0xbe7c0100 + n, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}}; }

// Builds the layer's objects; returns the session that holds them and the callout's id.
HANDLE build_layer(UINT32* callout_id, char* device) {
  FWPS_CALLOUT0 callout{kCallout, 0, count_classify, nullptr, nullptr};
  FwpsCalloutRegister0(device, &callout, callout_id);
  FWPM_SESSION0 session{};
  session.flags = FWPM_SESSION_FLAG_DYNAMIC;
  HANDLE engine = nullptr;
  FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
  FWPM_CALLOUT0 object{};
  object.calloutKey = kCallout;
  object.displayData.name = const_cast<WCHAR*>(u"bench callout");
  object.applicableLayer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  FwpmCalloutAdd0(engine, &object, nullptr, nullptr);
  for (ULONG s = 0; s < 3; ++s) {
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = sublayer_key(s);
    sublayer.displayData.name = const_cast<WCHAR*>(u"bench sublayer");
    sublayer.weight = static_cast<UINT16>(s);
    FwpmSubLayerAdd0(engine, &sublayer, nullptr);
  }
  for (int i = 0; i < 20; ++i) {
    GUID sublayer = sublayer_key(static_cast<ULONG>(i % 3));
    FWPM_FILTER_CONDITION0 condition{
        FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, {FWP_UINT16, {.uint16 = static_cast<UINT16>(1000 + i)}}};
    FWPM_FILTER0 filter{};
    filter.displayData.name = const_cast<WCHAR*>(u"bench filter");
    filter.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    filter.subLayerKey = sublayer;
    if (i < kCalloutFilters) {
      filter.action.type = FWP_ACTION_CALLOUT_INSPECTION;
      filter.action.calloutKey = kCallout;
    } else {
      filter.action.type = FWP_ACTION_BLOCK;
      filter.numFilterConditions = 1;
      filter.filterCondition = &condition;
    }
    FwpmFilterAdd0(engine, &filter, nullptr, nullptr);
  }
  return engine;
}

void BM_ClassifyTwentyFiltersInThreeSublayers(benchmark::State& state) {
  char device = 0;
  UINT32 callout_id = 0;
  HANDLE engine = build_layer(&callout_id, &device);

  wfp::control::ClassifyRequest request;
  request.layer_key = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  request.layer_id = FWPS_LAYER_ALE_AUTH_CONNECT_V4;
  request.fields.resize(FWPS_FIELD_ALE_AUTH_CONNECT_V4_MAX);
  request.fields[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT] = {FWPM_CONDITION_IP_REMOTE_PORT,
                                                                   {FWP_UINT16, {.uint16 = 443}}};
  // The direct calls get the records a callout receives.
  std::vector<FWPS_INCOMING_VALUE0> values(request.fields.size());
  for (size_t i = 0; i < values.size(); ++i) values[i].value = request.fields[i].value;
  FWPS_INCOMING_VALUES0 incoming{request.layer_id, static_cast<UINT32>(values.size()), values.data()};
  FWPS_FILTER0 filter{};
  filter.action = {FWP_ACTION_CALLOUT_INSPECTION, callout_id};

  double classify_total = 0;
  double direct_total = 0;
  bool permitted = true;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      permitted &= wfp::control::classify(request).action == FWP_ACTION_NONE;
    }
    Clock::time_point middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      for (int c = 0; c < kCalloutFilters; ++c) {
        FWPS_CLASSIFY_OUT0 out{};
        out.rights = FWPS_RIGHT_ACTION_WRITE;
        count_classify(&incoming, &request.metadata, nullptr, &filter, 0, &out);
        benchmark::DoNotOptimize(out);
      }
    }
    Clock::time_point end = Clock::now();
    double ours = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(ours);
    classify_total += ours;
    direct_total += std::chrono::duration<double>(end - middle).count();
  }
  if (!permitted) state.SkipWithError("a classify decided where no filter should");
  double operations = static_cast<double>(state.iterations()) * kBatch;
  if (operations > 0) {
    state.counters["classify_ns"] = classify_total / operations * 1e9;
    state.counters["direct_call_ns"] = direct_total / operations * 1e9;
    state.counters["ratio_to_direct_call"] = direct_total > 0 ? classify_total / direct_total : 0;
  }
  FwpmEngineClose0(engine);
  FwpsCalloutUnregisterById0(callout_id);
}
BENCHMARK(BM_ClassifyTwentyFiltersInThreeSublayers)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  bench_support::start_kernel();
  wfp::control::start_engine(FWPM_SERVICE_RUNNING);
  bool ran = bench_support::run_benchmarks(argc, argv);
  int result = bench_support::stop_engine();
  result |= bench_support::stop_kernel();
  return ran ? result : 1;
}
