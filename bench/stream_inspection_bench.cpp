// Gatrel's stream-inspection callout: chunks per second of one connection's inbound stream,
// indicated through the filtering-engine stand-in to HvStreamInspectionCalloutClassify, with 10,
// 10^3 and 10^4 connections established (the callout finds its connection by its flow cookie;
// the inspected one is connected first, the last a walk of the connected list would reach), in
// chunks of 1, 8 and 64 KiB. The connection's inspector (the manager double's, without records) absorbs each chunk
// and gives the packet back at once, as an inspector that lets data through does:
//
//   unbuffered  given back inside the inspection, injected at once
//   buffered    the driver setting UseWFPStreamBufferedInspectionCode on: queued, then injected by
//               the classify itself once the inspector has answered
//
// Against memcpy of the same chunks ("ratio_to_memcpy": our time / memcpy's). The engine keeps the
// stream's log, so each iteration streams 1 MiB through a fresh engine and flow, and the time of
// the indications alone is reported (manual time); "chunks_per_s" is our rate. Injections complete
// inside the call, so the inbound stream never pauses. After each iteration the bytes the engine
// saw absorbed and those the receiver got must both be the indicated stream, byte for byte (the
// benchmark and the program fail otherwise); the chunk is pseudo-random bytes, so a lost, doubled
// or shifted piece shows.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "bench_connections.h"
#include "bench_kernel.h"
#include "bench_streams.h"
#include "common/auto_init.h"
#include "connections/flow_layers.h"
#include "km/interlocked.h"
#include "km/km.h"
#include "settings/wfp_driver_settings.h"
#include "testing/vconn_manager/vconn_manager_double.h"

namespace {

constexpr size_t kBytesPerIteration = 1u << 20;

// The connection whose stream is inspected: connected first, so the others go in front of it, with
// a virtual connection whose inspector passes every chunk through.
ConnObj* gInspected = nullptr;
bench_support::ConnectedSet gOthers(1);
// Set by a benchmark whose stream came out other than it went in: the program then fails.
bool gStreamDiffered = false;

bool open_inspected() {
  const ConnectionInfo info = bench_support::connection_description(0);
  if (!NT_SUCCESS(CreateConnection(&info, nullptr, &gInspected))) return false;
  if (!NT_SUCCESS(AddConnectionToConnectedList(gInspected))) return false;
  ULONG64 cookie = 0;
  ULONG notify_status = 0;
  const NTSTATUS status =
      VconnCreateConnection(6, &info.local, &info.remote, kVconnOutbound, 0, 0, nullptr, kVconnWaitNormal, 0,
                            &gInspected->control, nullptr, &cookie, &notify_status, nullptr);
  gInspected->conn_cookie = static_cast<LONG64>(cookie);
  return NT_SUCCESS(status);
}

void close_inspected() {
  if (gInspected == nullptr) return;
  VconnCloseConnection(static_cast<ULONG64>(InterlockedExchange64(&gInspected->conn_cookie, 0)));
  RemoveConnectionFromConnectedList(gInspected);
  obj_release(gInspected);
  gInspected = nullptr;
}

// Whether `log` is the chunk indicated `chunks` times over, in the bytes absorbed and received.
bool stream_passed(const wfp::control::StreamLog& log, const std::vector<UINT8>& chunk, size_t chunks) {
  const auto is_stream = [&](const std::vector<UINT8>& bytes) {
    if (bytes.size() != chunk.size() * chunks) return false;
    for (size_t at = 0; at < bytes.size(); at += chunk.size()) {
      if (std::memcmp(bytes.data() + at, chunk.data(), chunk.size()) != 0) return false;
    }
    return true;
  };
  return is_stream(log.absorbed) && is_stream(log.received);
}

void BM_InspectedChunks(benchmark::State& state) {
  const auto connections = static_cast<size_t>(state.range(0));
  const auto chunk = static_cast<size_t>(state.range(1));
  const bool buffered = state.range(2) != 0;
  const size_t chunks = kBytesPerIteration / chunk;
  if (!gOthers.resize(connections - 1)) {
    state.SkipWithError("a connection could not be made");
    return;
  }
  WFPSettings.UseWFPStreamBufferedInspectionCode = buffered ? 1 : 0;
  std::vector<UINT8> bytes(chunk);
  UINT32 seed = 0x9E3779B9u;
  for (UINT8& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<UINT8>(seed >> 24);
  }
  double ours = 0;
  double reference = 0;
  bool passed = true;
  for (auto _ : state) {
    bench_support::StreamEngine engine(HvStreamInspectionCalloutClassify, HvStreamInspectionCalloutFlowDeletion,
                                       FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW);
    passed &= NT_SUCCESS(AssociateConnectionFlowContext(gInspected, kConnStreamInspectionSlot, engine.flow(),
                                                        FWPS_LAYER_STREAM_V4, engine.callout_id()));
    const bench_support::ChunkTimes times =
        bench_support::time_chunks(engine.flow(), FWP_DIRECTION_INBOUND, bytes, chunks);
    const wfp::control::StreamLog log = wfp::control::stream_log(engine.flow(), FWP_DIRECTION_INBOUND);
    passed &= stream_passed(log, bytes, chunks);
    state.SetIterationTime(times.indications);
    ours += times.indications;
    reference += times.memcpy;
  }
  WFPSettings.UseWFPStreamBufferedInspectionCode = 0;
  if (!passed) {
    gStreamDiffered = true;
    state.SkipWithError("the bytes absorbed or received are not the stream indicated");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
  state.counters["chunks_per_s"] = ours > 0 ? static_cast<double>(state.iterations() * chunks) / ours : 0;
  state.counters["ratio_to_memcpy"] = reference > 0 ? ours / reference : 0;
}
BENCHMARK(BM_InspectedChunks)
    ->ArgNames({"connections", "chunk", "buffered"})
    ->ArgsProduct({{10, 1000, 10000}, {1 << 10, 8 << 10, 64 << 10}, {0, 1}})
    ->UseManualTime();

}  // namespace

// The connection modules started by hand in a stand-in kernel, the manager's double installed for
// the inspected connection's virtual connection; nothing may be left behind, and every stream must
// have come out as it went in.
int main(int argc, char** argv) {
  bench_support::keep_heap_pages();
  bench_support::start_kernel();
  bool ran = false;
  {
    vconn_testing::VconnManagerDouble manager;
    vconn_testing::CreationScript pass_through;
    pass_through.inspector_standing = {.result = kVconnInspectAbsorb, .pass_through = true};
    pass_through.inspector_records = false;
    manager.create_always(pass_through);
    std::vector<const AutoInitEntry*> table = bench_support::module_table(bench_support::kConnectionModules);
    AutoInitArgs arguments{nullptr, nullptr};
    if (table.empty() || !NT_SUCCESS(process_auto_init_table(table, AutoInitStepInit, &arguments, FALSE))) {
      std::fprintf(stderr, "the connection modules did not start\n");
      return 1;
    }
    ran = open_inspected() && bench_support::run_benchmarks(argc, argv);
    close_inspected();
    gOthers.resize(0);
    process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE);
  }
  const int result = bench_support::stop_kernel();
  return ran && !gStreamDiffered ? result : 1;
}
