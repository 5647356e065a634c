// The stream provider and the composite stream handler: MB/s of one TCP connection's stream passed
// through its inspector and back to the connection's control, in chunks of 1 B, 1460 B and 64 KiB,
// behind 0, 1 and 4 sub-handlers that permit everything:
//
//   0   the provider over a handler of its own that permits each chunk (no composite)
//   1,4 the handlers registered with "StreamTraffic": the provider over the composite
//
// Against memcpy of the same chunks ("ratio_to_memcpy": our time / memcpy's). The control counts
// the bytes given back and checks each packet against the chunk sent (the benchmark and the program
// fail when a byte differs, goes missing or comes twice).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench_corbel.h"
#include "bench_modules.h"
#include "km/status.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/ff_traffic.h"
#include "vconn/manager/vconn_obj.h"

namespace {

bool gStreamDiffered = false;

// The connection's control: every packet given back is compared with the chunk it should be.
struct CountingControl {
  VConnControl base{&kOps};
  const std::vector<UCHAR>* chunk = nullptr;
  size_t at = 0;  // position in the chunk the next packet continues from
  size_t bytes = 0;

  static CountingControl* of(VConnControl* control) { return reinterpret_cast<CountingControl*>(control); }
  static LONG release(VConnControl*) { return 1; }
  static LONG add_ref(VConnControl*) { return 2; }
  static NTSTATUS disconnect(VConnControl*) {
    gStreamDiffered = true;
    return STATUS_SUCCESS;
  }
  static NTSTATUS inject_data(VConnControl* control, VconnAppPacketData* packet, ULONG64) {
    CountingControl* self = of(control);
    if (packet->length > self->chunk->size() - self->at ||
        std::memcmp(packet->data, self->chunk->data() + self->at, packet->length) != 0) {
      gStreamDiffered = true;
    }
    self->at = (self->at + packet->length) % self->chunk->size();
    self->bytes += packet->length;
    return STATUS_SUCCESS;
  }
  static constexpr VConnControlOps kOps = {release, add_ref, disconnect, inject_data};
};

// A handler that takes every stream and permits every chunk whole.
NTSTATUS permit_create(const FFStreamHandler*, FFStream*, ULONG, ULONG* action, ULONG64* context) {
  *action = kFFCreateHandle;
  *context = 1;
  return STATUS_SUCCESS;
}
NTSTATUS permit_close(const FFStreamHandler*, FFStream*, ULONG64) { return STATUS_SUCCESS; }
NTSTATUS permit_data(const FFStreamHandler*, FFStream*, ULONG64, const FFDataChunk* chunk, ULONG* action,
                     ULONG64* bytes) {
  *action = kFFDataPermit;
  *bytes = chunk->size;
  return STATUS_SUCCESS;
}
const FFStreamHandlerCallbacks kPermitCallbacks = {permit_create, permit_close, permit_data};
const FFStreamHandler kPermitHandlers[4] = {
    {"permit_all_1", &kFFStreamTrafficGuid, kFFHandlerOrderKey, &kPermitCallbacks},
    {"permit_all_2", &kFFStreamTrafficGuid, kFFHandlerOrderKey, &kPermitCallbacks},
    {"permit_all_3", &kFFStreamTrafficGuid, kFFHandlerOrderKey, &kPermitCallbacks},
    {"permit_all_4", &kFFStreamTrafficGuid, kFFHandlerOrderKey, &kPermitCallbacks}};

// One inbound TCP connection of the real manager, closed when the scope ends.
class Connection {
 public:
  explicit Connection(CountingControl* control) {
    NetAddr local = {};
    NetAddr remote = {};
    local.family = remote.family = kNetAddrFamilyIPv4;
    local.protocol = remote.protocol = kIpProtocolTcp;
    local.port = 80;
    remote.port = 50000;
    ULONG notify_status = 0;
    VconnCreateConnection(kIpProtocolTcp, &local, &remote, kVconnInbound, 0, 0, nullptr, 0, 0, &control->base,
                          nullptr, &cookie_, &notify_status, nullptr);
    if (NT_SUCCESS(VconnGetConnectionDataInspector(cookie_, &inspector_))) inspector_->ops->release(inspector_);
  }
  ~Connection() {
    if (cookie_ != 0) VconnCloseConnection(cookie_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  VconnDataInspector* inspector() const { return inspector_; }

 private:
  ULONG64 cookie_ = 0;
  VconnDataInspector* inspector_ = nullptr;
};

constexpr size_t kBytesPerIteration = 1u << 20;

void BM_PassThrough(benchmark::State& state) {
  const int handlers = static_cast<int>(state.range(0));
  const size_t chunk_size = static_cast<size_t>(state.range(1));
  FFTrafficProvider* provider = &gTCPStreamProviderOnVConnData;
  const FFStreamHandler* registered = nullptr;  // the registry's handler, given back afterwards
  provider->ops->get_handler(provider, &registered);
  if (handlers == 0) {
    provider->ops->set_handler(provider, &kPermitHandlers[0]);
  } else {
    for (int i = 0; i < handlers; ++i) ff_traffic_handler_register(&kFFTCPStreamProviderOnVConnDataGuid, &kPermitHandlers[i]);
  }
  std::vector<UCHAR> chunk(chunk_size);
  for (size_t i = 0; i < chunk_size; ++i) chunk[i] = static_cast<UCHAR>(i * 131 + 7);
  std::vector<UCHAR> sink(chunk_size);
  CountingControl control;
  control.chunk = &chunk;
  {
    Connection connection(&control);
    VconnAppPacketData* packet = nullptr;
    if (connection.inspector() == nullptr || !NT_SUCCESS(CreatePreallocatedVconnAppPacketData(chunk_size, 1, &packet))) {
      state.SkipWithError("no inspector");
    } else {
      std::memcpy(packet->data, chunk.data(), chunk_size);
      // One-byte chunks stream 64 KiB an iteration, the others 1 MiB.
      const size_t chunks = (chunk_size == 1 ? kBytesPerIteration / 16 : kBytesPerIteration) / chunk_size;
      double ours = 0;
      double reference = 0;
      for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < chunks; ++i) {
          ULONG result = 0;
          if (!NT_SUCCESS(connection.inspector()->ops->inspect_data(connection.inspector(), packet, &result))) {
            gStreamDiffered = true;
          }
        }
        const auto middle = std::chrono::steady_clock::now();
        for (size_t i = 0; i < chunks; ++i) {
          std::memcpy(sink.data(), chunk.data(), chunk_size);
          benchmark::DoNotOptimize(sink.data());
          benchmark::ClobberMemory();
        }
        const auto end = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(middle - start).count();
        reference += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
      }
      const double bytes = static_cast<double>(chunks * chunk_size) * static_cast<double>(state.iterations());
      if (control.bytes != static_cast<size_t>(bytes)) gStreamDiffered = true;
      state.counters["MB_per_s"] = ours > 0 ? bytes / ours / 1e6 : 0;
      state.counters["ratio_to_memcpy"] = reference > 0 ? ours / reference : 0;
      packet->ops->release(packet);
    }
  }
  if (handlers == 0) {
    provider->ops->set_handler(provider, registered);
  } else {
    for (int i = 0; i < handlers; ++i) ff_traffic_handler_unregister(&kFFTCPStreamProviderOnVConnDataGuid, &kPermitHandlers[i]);
  }
  if (gStreamDiffered) state.SkipWithError("the stream came back other than it went in");
}
BENCHMARK(BM_PassThrough)
    ->ArgNames({"handlers", "chunk"})
    ->ArgsProduct({{0, 1, 4}, {1, 1460, 65536}})
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // Corbel, whose services the manager uses; Gatrel's memory module, the manager's allocators,
  // lists and threads, and the traffic filter's items, as Gatrel's order list starts them; then the
  // manager.
  const std::vector<const char*> names = {
      "Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01", "tb20", "tb10", "tb02", "tbtf",
      "tb05", "tb40", "tbtw", "tcvc", "tcun", "tcvp", "tcsi", "trdC", "trdM", "trdm", "trdc", "trch", "trci", "trcc",
      "trcs", "Initialize_Utils", "gvHashLists", "hlVConnByAddr", "hlVConnByContext", "hlPendedRemovingVConnByAddr",
      "hlVConnByUserCtx", "gvDeferredThreads", "daVconnExpiredConnectionChecker",
      "daPendedRemovingVconnReadyToCleanupChecker", "Initialize_Early_VirtualConnectionsMgr", "gvThreadPools",
      "stpUserNotify", "gvFFTrafficTypes", "StreamTraffic", "gvFFTrafficProviders", "TCPStreamProviderOnVConnData"};
  if (!bench_support::start_kernel_and_corbel()) return 1;
  std::vector<const AutoInitEntry*> table = bench_support::module_table(names);
  if (table.empty() || !NT_SUCCESS(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE)) ||
      !NT_SUCCESS(Initialize_Vconn())) {
    std::fprintf(stderr, "the modules did not start\n");
    return 1;
  }
  const bool ran = bench_support::run_benchmarks(argc, argv);
  Cleanup_Vconn();
  process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE);
  const int result = bench_support::stop_corbel_and_kernel();
  return !ran || gStreamDiffered ? 1 : result;
}
