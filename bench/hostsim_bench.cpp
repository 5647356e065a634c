// The filtering-engine stand-in's stream path and the host simulator's lives:
//
//   stream: bytes/s of one flow's outbound stream indicated in chunks of 1 KiB and 64 KiB through
//   a pass-through callout (it permits each chunk) and an absorb-and-inject callout (it copies the
//   chunk out with FwpsCopyStreamDataToBuffer0 into a block of its own, absorbs it and injects the
//   copy back into the stream with FwpsStreamInjectAsync0 through an MDL and a list of its own, as
//   an inspecting driver does), against memcpy of the same
//   chunks (`ratio_to_memcpy`: our time / memcpy's); each iteration of absorb-and-inject also
//   streams the same bytes through the pass-through callout, so `ratio_to_pass_through` compares
//   the two on the machine as it was in the same moments
//   lives: whole TCP lives per second through the simulator (resource assignment, connect, flow,
//   one chunk each way, both FINs, endpoint closure and resource release) with a permitting callout
//   at every layer; there is no outside reference for a life, so only the rate is reported
//
// The engine keeps every flow's stream log, so each iteration streams 4 MiB through a fresh engine
// and flow, and the time of the indications alone is reported (manual time). Each iteration then
// compares what the receiver got with what was sent, and the benchmark fails when they differ.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench_kernel.h"
#include "bench_streams.h"
#include "hostsim/simulator.h"
#include "km/control/process.h"
#include "km/km.h"
#include "ndis/ndis.h"
#include "wfp/control/engine.h"
#include "wfp/control/flows.h"
#include "wfp/fwpmk.h"
#include "wfp/fwpsk.h"
#include "wfp/injection.h"
#include "wfp/layers.h"
#include "wfp/net_buffer_lists.h"
#include "wfp/stream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBytesPerIteration = 4u << 20;
constexpr ULONG kTag = km::pool_tag("HsBh");
constexpr GUID kAleCallout = {0xbe7c0202, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// What the absorb-and-inject callout injects with: an injection handle and a list pool.
struct Injector {
  HANDLE handle = nullptr;
  PNDIS_GENERIC_OBJECT object = nullptr;
  NDIS_HANDLE pool = nullptr;
};
Injector injector;

// One injected copy: the MDL over its bytes, which follow it in the same pool block; freed when
// the platform completes the list.
struct Copy {
  PMDL mdl;
  UINT8* bytes() { return reinterpret_cast<UINT8*>(this + 1); }
};

VOID injected(PVOID context, NET_BUFFER_LIST* list, BOOLEAN) {
  auto* copy = static_cast<Copy*>(context);
  FwpsFreeNetBufferList0(list);
  IoFreeMdl(copy->mdl);
  ExFreePoolWithTag(copy, kTag);
}

void pass_through(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*, const FWPS_FILTER0*,
                  UINT64, FWPS_CLASSIFY_OUT0* out) {
  out->actionType = FWP_ACTION_PERMIT;
}

void absorb_and_inject(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata,
                       void* layer_data, const FWPS_FILTER0* filter, UINT64, FWPS_CLASSIFY_OUT0* out) {
  auto* io = static_cast<FWPS_STREAM_CALLOUT_IO_PACKET0*>(layer_data);
  const FWPS_STREAM_DATA0* data = io->streamData;
  out->actionType = FWP_ACTION_PERMIT;
  if (data->dataLength == 0) return;
  auto* copy = static_cast<Copy*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Copy) + data->dataLength, kTag));
  SIZE_T copied = 0;
  FwpsCopyStreamDataToBuffer0(data, copy->bytes(), data->dataLength, &copied);
  copy->mdl = IoAllocateMdl(copy->bytes(), static_cast<ULONG>(copied), FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(copy->mdl);
  NET_BUFFER_LIST* list = nullptr;
  FwpsAllocateNetBufferAndNetBufferList0(injector.pool, 0, 0, copy->mdl, 0, copied, &list);
  FwpsStreamInjectAsync0(injector.handle, nullptr, 0, metadata->flowHandle, filter->action.calloutId, values->layerId,
                         data->flags, list, copied, injected, copy);
  io->countBytesEnforced = data->dataLength;
  out->actionType = FWP_ACTION_BLOCK;
  out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
}

VOID forget_context(UINT16, UINT32, UINT64) {}

// Whether the receiver of the flow's outbound stream got the chunk `chunks` times and nothing
// else, read from the engine's log a chunk at a time (a copy of the whole log would push it out of
// the caches before the next iteration).
bool received_chunks(UINT64 flow, const std::vector<UINT8>& chunk, size_t chunks) {
  std::vector<UINT8> read(chunk.size());
  for (size_t i = 0; i < chunks; ++i) {
    if (wfp::control::read_stream_received(flow, FWP_DIRECTION_OUTBOUND, i * chunk.size(), read) != chunk.size() ||
        read != chunk) {
      return false;
    }
  }
  UINT8 beyond = 0;
  return wfp::control::read_stream_received(flow, FWP_DIRECTION_OUTBOUND, chunks * chunk.size(), {&beyond, 1}) == 0;
}

// One stream of `chunks` times `chunk` through a fresh engine whose callout is `classify`; false in
// `delivered` when the receiver did not get them.
bench_support::ChunkTimes one_stream(FWPS_CALLOUT_CLASSIFY_FN0 classify, const std::vector<UINT8>& chunk,
                                     size_t chunks, bool& delivered) {
  bench_support::StreamEngine bench(classify, forget_context);
  FwpsFlowAssociateContext0(bench.flow(), FWPS_LAYER_STREAM_V4, bench.callout_id(), 1);
  const bench_support::ChunkTimes times = bench_support::time_chunks(bench.flow(), FWP_DIRECTION_OUTBOUND, chunk, chunks);
  delivered = delivered && received_chunks(bench.flow(), chunk, chunks);
  return times;
}

// `compared`, when set, streams the same bytes in each iteration too, for `ratio_to_pass_through`.
void stream(benchmark::State& state, FWPS_CALLOUT_CLASSIFY_FN0 classify, FWPS_CALLOUT_CLASSIFY_FN0 compared = nullptr) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  const size_t chunks = kBytesPerIteration / chunk;
  // A period prime to both chunk sizes: a byte lost, doubled or moved shows in the comparison.
  std::vector<UINT8> bytes(chunk);
  for (size_t i = 0; i < chunk; ++i) bytes[i] = static_cast<UINT8>(i % 251);
  double ours = 0;
  double reference = 0;
  double pass_through_time = 0;
  bool delivered = true;
  for (auto _ : state) {
    const bench_support::ChunkTimes times = one_stream(classify, bytes, chunks, delivered);
    if (compared != nullptr) pass_through_time += one_stream(compared, bytes, chunks, delivered).indications;
    state.SetIterationTime(times.indications);
    ours += times.indications;
    reference += times.memcpy;
  }
  if (!delivered) state.SkipWithError("the receiver did not get the bytes sent, in order");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
  state.counters["ratio_to_memcpy"] = reference > 0 ? ours / reference : 0;
  if (compared != nullptr) state.counters["ratio_to_pass_through"] = pass_through_time > 0 ? ours / pass_through_time : 0;
}

void BM_StreamPassThrough(benchmark::State& state) { stream(state, pass_through); }
BENCHMARK(BM_StreamPassThrough)->Arg(1 << 10)->Arg(64 << 10)->UseManualTime();

void BM_StreamAbsorbAndInject(benchmark::State& state) { stream(state, absorb_and_inject, pass_through); }
BENCHMARK(BM_StreamAbsorbAndInject)->Arg(1 << 10)->Arg(64 << 10)->UseManualTime();

void permit(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*, const FWPS_FILTER0*, UINT64,
            FWPS_CLASSIFY_OUT0* out) {
  if (out->rights & FWPS_RIGHT_ACTION_WRITE) out->actionType = FWP_ACTION_PERMIT;
}

// Whole lives; each iteration plays 100 through a fresh engine (its flows stay in the engine).
void BM_TcpLives(benchmark::State& state) {
  constexpr int kLives = 100;
  km::control::ProcessSpec spec;
  spec.image_file_name = u"app.exe";
  PEPROCESS app = km::control::create_process(spec);
  hostsim::LifeScript life;
  life.name = "bench";
  life.process_id = km::control::process_id(app);
  life.local = *hostsim::Endpoint::parse("10.0.0.5:49152");
  life.remote = *hostsim::Endpoint::parse("192.0.2.7:80");
  life.steps = {{hostsim::Step::Kind::kSend, 0, std::vector<UINT8>(512, 'q')},
                {hostsim::Step::Kind::kReceive, 0, std::vector<UINT8>(1460, 'r')},
                {hostsim::Step::Kind::kFin, 0, {}},
                {hostsim::Step::Kind::kPeerFin, 0, {}}};
  bool closed = true;
  double elapsed = 0;
  for (auto _ : state) {
    wfp::control::start_engine(FWPM_SERVICE_RUNNING);
    char device = 0;
    FWPS_CALLOUT0 callout{kAleCallout, 0, permit, nullptr, nullptr};
    UINT32 callout_id = 0;
    FwpsCalloutRegister0(&device, &callout, &callout_id);
    HANDLE engine = bench_support::open_session_calling(kAleCallout, FWPM_LAYER_ALE_AUTH_CONNECT_V4);
    {
      hostsim::Simulator simulator;
      Clock::time_point start = Clock::now();
      for (int i = 0; i < kLives; ++i) closed &= simulator.run(life).outcome == hostsim::Outcome::kClosed;
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(seconds);
      elapsed += seconds;
    }
    FwpmEngineClose0(engine);
    FwpsCalloutUnregisterById0(callout_id);
    wfp::control::stop_engine();
  }
  if (!closed) state.SkipWithError("a life did not close");
  km::control::end_process(app, STATUS_SUCCESS);
  ObDereferenceObject(app);
  state.counters["lives_per_s"] = elapsed > 0 ? static_cast<double>(state.iterations()) * kLives / elapsed : 0;
}
BENCHMARK(BM_TcpLives)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  bench_support::keep_heap_pages();
  bench_support::start_kernel();
  FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_STREAM, &injector.handle);
  injector.object = NdisAllocateGenericObject(nullptr, kTag, 0);
  NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
  parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                       NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
  parameters.fAllocateNetBuffer = TRUE;
  parameters.PoolTag = kTag;
  injector.pool = NdisAllocateNetBufferListPool(injector.object, &parameters);
  bool ran = bench_support::run_benchmarks(argc, argv);
  NdisFreeNetBufferListPool(injector.pool);
  NdisFreeGenericObject(injector.object);
  FwpsInjectionHandleDestroy0(injector.handle);
  return ran ? bench_support::stop_kernel() : 1;
}
