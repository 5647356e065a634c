// Gatrel's stream injection: inspected packets given back to a connection (its VConnControl inject
// operation) and injected into the flow of the filtering-engine stand-in, whose completions run
// inside the call.
//
//   unbuffered  every packet injected as it is given (the reference)
//   queued:N    the driver setting UseWFPStreamBufferedInspectionCode on: N packets of the same
//               direction queued, then one WFPExecuteDeferredInjects, which injects them as one
//               chain (N = 1, 8, 64)
//
// Every iteration injects a batch of 64 packets of 16 bytes the case's way and then the same batch
// unbuffered, so both see the machine alike. "injections_per_s" counts packets;
// "ratio_to_unbuffered" is the case's time over the unbuffered batch's; "allocations_per_injection"
// counts the pool's allocations and those the module's allocators serve from their lookaside
// lists, per packet, and "allocation_ratio_to_unbuffered" compares it with the unbuffered batch's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_connections.h"
#include "bench_kernel.h"
#include "common/auto_init.h"
#include "connections/connection.h"
#include "km/control/pool.h"
#include "km/km.h"
#include "settings/wfp_driver_settings.h"
#include "wfp/control/engine.h"
#include "wfp/fwpsk.h"
#include "wfp/layers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 64;
constexpr size_t kPacketBytes = 16;
constexpr GUID kCallout = {0xbe7c0201, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

const GviRegistration* registration(const char* name) {
  for (const GviRegistration* r = gvi_registrations(); r != nullptr; r = r->next) {
    if (std::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

void flow_deleted(UINT16, UINT32, UINT64) {}
void permit(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*, const FWPS_FILTER0*, UINT64,
            FWPS_CLASSIFY_OUT0* out) {
  out->actionType = FWP_ACTION_PERMIT;
}

// Pool allocations, with the module's fixed-size allocators counted where they serve a block.
uint64_t allocations() {
  const FixedAlloc* contexts = static_cast<const FixedAlloc*>(registration("twic")->entry.descriptor);
  uint64_t total = contexts->lookaside.nonpaged.L.TotalAllocates;
  for (const km::control::TagStats& stats : km::control::pool_stats()) {
    if (stats.tag != km::pool_tag("twic")) total += stats.allocations;
  }
  return total;
}

// A connection with its inspection flow context on a flow of the stand-in, and packets to give it.
struct Connection {
  ConnObj* object = nullptr;
  UINT64 flow = 0;
  std::vector<VconnAppPacketData*> packets;

  explicit Connection(UINT32 callout_id) {
    ConnectionInfo info{};
    info.protocol = 6;
    CreateConnection(&info, nullptr, &object);
    wfp::control::ClassifyRequest request;
    request.layer_key = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4;
    request.layer_id = FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4;
    flow = wfp::control::classify(request).flow_id;
    AssociateConnectionFlowContext(object, kConnStreamInspectionSlot, flow, FWPS_LAYER_STREAM_V4, callout_id);
    for (int i = 0; i < kBatch; ++i) {
      VconnAppPacketData* packet = nullptr;
      CreatePreallocatedVconnAppPacketData(kPacketBytes, 0, &packet);
      std::memset(packet->data, 'x', kPacketBytes);
      packets.push_back(packet);
    }
  }
  ~Connection() {
    for (VconnAppPacketData* packet : packets) packet->ops->release(packet);
    obj_release(object);
    wfp::control::end_flow(flow);
  }

  // The batch given back, `queued` packets per flush (0: unbuffered); false when one failed.
  bool give_back(int queued) {
    WFPSettings.UseWFPStreamBufferedInspectionCode = queued != 0 ? 1 : 0;
    bool right = true;
    for (int i = 0; i < kBatch; ++i) {
      right = NT_SUCCESS(object->control.ops->inject_data(&object->control, packets[i], 0)) && right;
      if (queued != 0 && (i + 1) % queued == 0) right = NT_SUCCESS(WFPExecuteDeferredInjects(object)) && right;
    }
    return right;
  }
};

UINT32 gCalloutId = 0;

void BM_StreamInjection(benchmark::State& state) {
  const int queued = static_cast<int>(state.range(0));
  Connection connection(gCalloutId);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  bool right = true;
  double ours = 0;
  double reference = 0;
  uint64_t our_allocations = 0;
  uint64_t reference_allocations = 0;
  for (auto _ : state) {
    const uint64_t before = allocations();
    const Clock::time_point start = Clock::now();
    right = connection.give_back(queued) && right;
    const Clock::time_point middle = Clock::now();
    const uint64_t between = allocations();
    right = connection.give_back(0) && right;
    const Clock::time_point end = Clock::now();
    our_allocations += between - before;
    reference_allocations += allocations() - between;
    const double seconds = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    reference += std::chrono::duration<double>(end - middle).count();
  }
  KeLowerIrql(irql);
  WFPSettings.UseWFPStreamBufferedInspectionCode = 0;

  if (!right) state.SkipWithError("an injection failed");
  const double injections = static_cast<double>(state.iterations()) * kBatch;
  if (injections > 0 && ours > 0) {
    state.counters["injections_per_s"] = injections / ours;
    state.counters["ratio_to_unbuffered"] = reference > 0 ? ours / reference : 0;
    state.counters["allocations_per_injection"] = static_cast<double>(our_allocations) / injections;
    state.counters["allocation_ratio_to_unbuffered"] =
        reference_allocations > 0 ? static_cast<double>(our_allocations) / static_cast<double>(reference_allocations)
                                  : 0;
  }
}
BENCHMARK(BM_StreamInjection)->ArgName("queued")->Arg(0)->Arg(1)->Arg(8)->Arg(64)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  bench_support::start_kernel();
  wfp::control::start_engine(FWPM_SERVICE_RUNNING);
  std::vector<const AutoInitEntry*> table = bench_support::module_table(bench_support::kConnectionModules);
  AutoInitArgs arguments{nullptr, nullptr};
  if (table.empty() || !NT_SUCCESS(process_auto_init_table(table, AutoInitStepInit, &arguments, FALSE))) {
    std::fprintf(stderr, "the connection module did not start\n");
    return 1;
  }
  char device = 0;
  FWPS_CALLOUT0 callout{kCallout, FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW, permit, nullptr, flow_deleted};
  FwpsCalloutRegister0(&device, &callout, &gCalloutId);

  bool ran = bench_support::run_benchmarks(argc, argv);

  FwpsCalloutUnregisterById0(gCalloutId);
  process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE);
  int result = bench_support::stop_engine();
  result |= bench_support::stop_kernel();
  return ran ? result : 1;
}
