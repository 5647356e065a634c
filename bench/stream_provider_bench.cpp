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
//
// SmbGateExchange: the SMB gate behind the provider and the composite, as Gatrel runs it, on an
// inbound connection to port 445 from another host: after an SMB2 session, a tree connect to a disk
// share and a CREATE (untimed), a READ request and its 64 KiB response, or a 64 KiB WRITE and its
// response, a whole frame per packet; its checks allowed through the checks' seam, one an exchange
// ("frames_per_s").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "batch_compare.h"
#include "bench_corbel.h"
#include "bench_modules.h"
#include "bench_smb_frames.h"
#include "km/status.h"
#include "smb_access_check.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/ff_traffic.h"
#include "trafficflt/smb/smb_srv_proxy.h"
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

NetAddr tcp_address(UCHAR a, UCHAR b, UCHAR c, UCHAR d, USHORT port) {
  NetAddr address = {};
  address.family = kNetAddrFamilyIPv4;
  address.protocol = kIpProtocolTcp;
  address.address[0] = a;
  address.address[1] = b;
  address.address[2] = c;
  address.address[3] = d;
  address.port = port;
  return address;
}

// One inbound TCP connection of the real manager, closed when the scope ends: to port 80 between
// unspecified addresses, or between the ones given.
class Connection {
 public:
  explicit Connection(CountingControl* control)
      : Connection(control, tcp_address(0, 0, 0, 0, 80), tcp_address(0, 0, 0, 0, 50000)) {}
  Connection(CountingControl* control, NetAddr local, NetAddr remote) {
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

long gSmbChecks = 0;

NTSTATUS AllowSmb(FFStream*, PCWSTR, const UNICODE_STRING*, UCHAR* denied) {
  ++gSmbChecks;
  *denied = 0;
  return STATUS_SUCCESS;
}

// The frames as the connection's packets, and their bytes for the control's comparison.
struct SmbPackets {
  std::vector<std::vector<UCHAR>> bytes;
  std::vector<VconnAppPacketData*> packets;
  explicit SmbPackets(const std::vector<bench_support::SmbFrame>& frames) {
    for (const bench_support::SmbFrame& frame : frames) {
      VconnAppPacketData* packet = nullptr;
      if (!NT_SUCCESS(CreatePreallocatedVconnAppPacketData(frame.bytes.size(), frame.in, &packet))) continue;
      std::memcpy(packet->data, frame.bytes.data(), frame.bytes.size());
      packets.push_back(packet);
      bytes.emplace_back(frame.bytes.begin(), frame.bytes.end());
    }
  }
  ~SmbPackets() {
    for (VconnAppPacketData* packet : packets) packet->ops->release(packet);
  }
  SmbPackets(const SmbPackets&) = delete;
  SmbPackets& operator=(const SmbPackets&) = delete;

  // Each packet through the inspector, the control told which bytes come back; the bytes sent.
  size_t run(VconnDataInspector* inspector, CountingControl& control) const {
    size_t sent = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      control.chunk = &bytes[i];
      control.at = 0;
      ULONG result = 0;
      if (!NT_SUCCESS(inspector->ops->inspect_data(inspector, packets[i], &result))) gStreamDiffered = true;
      sent += bytes[i].size();
    }
    return sent;
  }
};

constexpr int kSmbBatch = 100;

void BM_SmbGateExchange(benchmark::State& state) {
  const bool read = state.range(0) == 0;
  gSmbAccessCheckSeam = AllowSmb;
  ff_traffic_handler_register(&kFFTCPStreamProviderOnVConnDataGuid, &smb_dispatch_handler);
  CountingControl control;
  {
    const SmbPackets prologue(bench_support::smb2_prologue(false));
    const SmbPackets exchange(bench_support::smb2_disk_exchange(read));
    Connection connection(&control, tcp_address(10, 0, 0, 1, 445), tcp_address(192, 0, 2, 7, 50000));
    VconnDataInspector* inspector = connection.inspector();
    if (inspector == nullptr || prologue.packets.size() != 6 || exchange.packets.size() != 2) {
      state.SkipWithError("no inspector or packets");
    } else {
      size_t sent = prologue.run(inspector, control);
      const long checks = gSmbChecks;
      std::vector<UCHAR> sink(exchange.bytes[0].size() + exchange.bytes[1].size());
      bench_support::compare_batches(
          state, kSmbBatch, "gate", "memcpy",
          [&] {
            for (int i = 0; i < kSmbBatch; ++i) sent += exchange.run(inspector, control);
          },
          [&] {
            for (int i = 0; i < kSmbBatch; ++i) {
              for (const std::vector<UCHAR>& frame : exchange.bytes) {
                std::memcpy(sink.data(), frame.data(), frame.size());
                benchmark::DoNotOptimize(sink.data());
                benchmark::ClobberMemory();
              }
            }
          });
      if (control.bytes != sent) gStreamDiffered = true;
      state.counters["frames_per_s"] = benchmark::Counter(
          2.0 * kSmbBatch * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
      // The gate's check of each READ or WRITE: the gate took the stream.
      if (gSmbChecks - checks != kSmbBatch * static_cast<long>(state.iterations())) {
        state.SkipWithError("the gate did not check each exchange");
      }
    }
  }
  ff_traffic_handler_unregister(&kFFTCPStreamProviderOnVConnDataGuid, &smb_dispatch_handler);
  gSmbAccessCheckSeam = nullptr;
  if (gStreamDiffered) state.SkipWithError("the stream came back other than it went in");
}
BENCHMARK(BM_SmbGateExchange)->ArgName("write")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // Corbel, whose services the manager uses; Gatrel's memory module, the manager's allocators,
  // lists and threads, and the traffic filter's items, as Gatrel's order list starts them; then the
  // manager.
  const std::vector<const char*> names = {
      "Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01", "tb20", "tb10", "tb02", "tbtf",
      "tb05", "tb40", "tbtw", "tcvc", "tcun", "tcvp", "tcsi", "trdC", "trdM", "trdm", "trdc", "trch", "trci", "trcc",
      "trcs", "tban", "tbWp", "tbol", "tr1c", "tr1s", "tr1t", "tr1f", "tr1r", "tr2c", "tr2s", "tr2t", "tr2f",
      "tr2r", "Initialize_Utils", "gvHashLists", "hlVConnByAddr", "hlVConnByContext", "hlPendedRemovingVConnByAddr",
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
