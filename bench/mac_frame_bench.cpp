// Gatrel's MAC layer, loaded from its static library on a stand-in kernel of 8 processors with the
// MAC-frame layers and a configuration whose active features ask for frame filtering and which has
// no rule:
//
//   passed:  frames per second of the outbound MAC-frame classify (HvOutboundMACFrameNativeClassify,
//            reached through the filtering-engine stand-in) of UDP frames, which the packet filter's
//            FastMatch lets pass (a lock and a record per NET_BUFFER are part of the time), with
//            "allocations_per_passed_frame" (the pool's allocations and the processing contexts'
//            lookaside hits, per frame; the contexts' processors' caches are meant to make it 0)
//   absorbed: the same for frames of a protocol FastMatch always sends to filtering (253), which the
//            filter keeps: cloned, made a record and a packet, prepared and given the verdict,
//            absorbed and injected again
//
// each over 1, 8 and 64 adapters (the frames go round them) on 1, 2, 4 and 8 processors at once
// (one system thread per processor, each classifying its share of the frames there). The reference
// is the same classifications at the outbound Ethernet MAC-frame layer, where a bare callout
// permits each frame (`ratio_to_permit_callout`: our time / the reference's).
//
//   custom send: CustomSendReceive_Send of a 1500-byte IPv4 packet (one list) and of a 4000-byte
//            one, fragmented into three, through an adapter of link MTU 1500 at DISPATCH_LEVEL,
//            injections completing inside the call, against memcpy of the packet's bytes
//            (`ratio_to_memcpy`).
//
// Each iteration runs Gatrel's pass and then the reference's; the reported time is Gatrel's
// (manual time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapters/adapter_info.h"
#include "base/registry.h"
#include "bench_corbel.h"
#include "bench_streams.h"
#include "common/auto_init.h"
#include "common/memory.h"
#include "common/objects.h"
#include "corbel/config.h"
#include "gatrel/driver.h"
#include "hostsim/layer_values.h"
#include "km/control/driver.h"
#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/km.h"
#include "mac/custom_send.h"
#include "ndis/control/shapes.h"
#include "netio/control/interfaces.h"
#include "netio/control/nics.h"
#include "netpkt/packets.h"
#include "sd87/writer.h"
#include "threaded_lookups.h"
#include "wfp/control/engine.h"
#include "wfp/fwpmk.h"
#include "wfp/fwpsk.h"
#include "wfp/layers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProcessors = 8;
constexpr int kAdapters = 64;
constexpr int kFramesPerProcessor = 256;
constexpr NET_IFINDEX kFirstNic = 20;
constexpr char kGatrelParametersKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Gatrel\\Parameters";
constexpr GUID kPermitCallout = {0xbe7c0301, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// ---- Frames

void permit(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*, const FWPS_FILTER0*, UINT64,
            FWPS_CLASSIFY_OUT0* out) {
  if ((out->rights & FWPS_RIGHT_ACTION_WRITE) != 0) out->actionType = FWP_ACTION_PERMIT;
}

// An Ethernet frame of an IPv4 packet of `length` bytes (protocol 253, or UDP from port 1024 to 53),
// its payload counting up.
std::vector<UCHAR> ipv4_frame(size_t length, UCHAR protocol = 253) {
  std::vector<UCHAR> frame(14 + length, 0);
  frame[0] = 0x02;
  frame[6] = 0x02;
  frame[12] = 0x08;
  UCHAR* ip = frame.data() + 14;
  ip[0] = 0x45;
  ip[2] = static_cast<UCHAR>(length >> 8);
  ip[3] = static_cast<UCHAR>(length);
  ip[8] = 64;
  ip[9] = protocol;
  ip[12] = 10;
  ip[15] = 1;
  ip[16] = 10;
  ip[19] = 2;
  for (size_t i = 20; i < length; ++i) ip[i] = static_cast<UCHAR>(i);
  if (protocol == 17) {
    const UCHAR udp[8] = {0x04, 0x00, 0x00, 53, static_cast<UCHAR>((length - 20) >> 8), static_cast<UCHAR>(length - 20),
                          0, 0};
    std::memcpy(ip + 20, udp, sizeof udp);
  }
  return frame;
}

std::string text_of(const std::vector<UCHAR>& bytes) { return {bytes.begin(), bytes.end()}; }

// What one processor classifies: for each adapter, a list of one frame and the two requests.
struct Lane {
  std::vector<std::unique_ptr<ndis::control::BuiltLists>> lists;
  std::vector<wfp::control::ClassifyRequest> gatrel;
  std::vector<wfp::control::ClassifyRequest> reference;
};

struct Bench {
  std::vector<std::unique_ptr<hostsim::FrameValues>> values;  // each adapter's NIC
  std::vector<Lane> lanes[2];  // of the frames that pass, and of those filtered
  HANDLE engine = nullptr;
  UINT32 callout_id = 0;
  char device = 0;
};

Bench& bench() {
  static Bench b;
  return b;
}

netio::control::Nic nic_of(int adapter) { return netio::control::ethernet_nic(kFirstNic + adapter); }

// The lanes of the frames of `protocol`.
void build_lanes(std::vector<Lane>& lanes, UCHAR protocol) {
  const std::string frame = text_of(ipv4_frame(100, protocol));
  for (int p = 0; p < kProcessors; ++p) {
    Lane lane;
    for (int a = 0; a < kAdapters; ++a) {
      ndis::control::NetBufferListShape shape;
      shape.net_buffers.push_back(ndis::control::net_buffer(frame, {}, {40}));
      lane.lists.push_back(
          std::make_unique<ndis::control::BuiltLists>(std::vector<ndis::control::NetBufferListShape>{shape}));
      const hostsim::FrameValues& values = *bench().values[a];
      wfp::control::ClassifyRequest gatrel;
      gatrel.layer_key = values.layer_key();
      gatrel.layer_id = values.layer_id();
      gatrel.fields = values.fields();
      gatrel.metadata = values.metadata();
      gatrel.layer_data = lane.lists.back()->first();
      gatrel.processor = static_cast<ULONG>(p);
      wfp::control::ClassifyRequest reference = gatrel;
      reference.layer_key = FWPM_LAYER_OUTBOUND_MAC_FRAME_ETHERNET;
      reference.layer_id = FWPS_LAYER_OUTBOUND_MAC_FRAME_ETHERNET;
      reference.fields.assign(FWPS_FIELD_OUTBOUND_MAC_FRAME_ETHERNET_MAX, wfp::control::ClassifyField{});
      lane.gatrel.push_back(std::move(gatrel));
      lane.reference.push_back(std::move(reference));
    }
    lanes.push_back(std::move(lane));
  }
}

void build_lanes() {
  for (int a = 0; a < kAdapters; ++a) {
    const netio::control::Nic nic = nic_of(a);
    hostsim::FrameFacts facts;
    facts.interface_luid = nic.row.InterfaceLuid;
    facts.interface_type = nic.row.Type;
    facts.interface_index = nic.row.InterfaceIndex;
    facts.media_type = nic.row.MediaType;
    facts.compartment_id = 1;
    facts.mac_header_size = 14;
    bench().values.push_back(std::make_unique<hostsim::FrameValues>(facts));
  }
  build_lanes(bench().lanes[0], 17);
  build_lanes(bench().lanes[1], 253);
}

// The bare permit callout at the outbound Ethernet MAC-frame layer.
bool register_reference() {
  Bench& b = bench();
  FWPS_CALLOUT0 callout{kPermitCallout, 0, permit, nullptr, nullptr};
  if (FwpsCalloutRegister0(&b.device, &callout, &b.callout_id) != STATUS_SUCCESS) return false;
  b.engine = bench_support::open_session_calling(kPermitCallout, FWPM_LAYER_OUTBOUND_MAC_FRAME_ETHERNET);
  return b.engine != nullptr;
}

void unregister_reference() {
  Bench& b = bench();
  if (b.engine != nullptr) FwpmEngineClose0(b.engine);
  if (b.callout_id != 0) FwpsCalloutUnregisterById0(b.callout_id);
}

// ---- Classify passes

enum class Expect { kPermit, kAbsorb };

bool as_expected(const wfp::control::ClassifyVerdict& verdict, Expect expect) {
  if (expect == Expect::kPermit) return verdict.action == FWP_ACTION_PERMIT;
  return verdict.action == FWP_ACTION_BLOCK && !verdict.callouts.empty() &&
         (verdict.callouts.front().flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB) != 0;
}

// kFramesPerProcessor frames on each of `processors` threads, thread p classifying on processor p,
// the frames going round `adapters` adapters: the pass's seconds; false when a verdict was not
// the expected one.
bool classify_pass(int processors, int adapters, bool reference, Expect expect, double* seconds) {
  return bench_support::run_threaded_pass(
      processors,
      [=](int p) {
        const Lane& lane = bench().lanes[expect == Expect::kPermit ? 0 : 1][static_cast<size_t>(p)];
        bool sound = true;
        for (int i = 0; i < kFramesPerProcessor; ++i) {
          const auto a = static_cast<size_t>((p + i) % adapters);
          const wfp::control::ClassifyVerdict verdict =
              wfp::control::classify(reference ? lane.reference[a] : lane.gatrel[a]);
          sound = sound && as_expected(verdict, reference ? Expect::kPermit : expect);
        }
        return sound;
      },
      seconds);
}

// Pool allocations, with the processing contexts' allocator counted where its lookaside list
// serves a block.
uint64_t allocations() {
  const GviRegistration* contexts = nullptr;
  for (const GviRegistration* r = gvi_registrations(); r != nullptr && contexts == nullptr; r = r->next) {
    if (std::strcmp(r->name, "tmlb") == 0) contexts = r;
  }
  uint64_t total = 0;
  if (contexts != nullptr)
    total += static_cast<const FixedAlloc*>(contexts->entry.descriptor)->lookaside.nonpaged.L.TotalAllocates;
  for (const km::control::TagStats& stats : km::control::pool_stats()) total += stats.allocations;
  return total;
}

void run_classifies(benchmark::State& state, Expect expect) {
  const auto adapters = static_cast<int>(state.range(0));
  const auto processors = static_cast<int>(state.range(1));
  double ours_total = 0;
  double reference_total = 0;
  uint64_t allocated = 0;
  bool sound = true;
  for (auto _ : state) {
    double ours = 0;
    double reference = 0;
    const uint64_t before = allocations();
    sound = classify_pass(processors, adapters, false, expect, &ours) && sound;
    allocated += allocations() - before;
    sound = classify_pass(processors, adapters, true, expect, &reference) && sound;
    state.SetIterationTime(ours);
    ours_total += ours;
    reference_total += reference;
  }
  if (!sound) state.SkipWithError("a thread did not start or a frame was not answered as expected");
  const double frames = static_cast<double>(state.iterations()) * processors * kFramesPerProcessor;
  if (frames > 0 && ours_total > 0) {
    state.counters["frames_per_s"] = frames / ours_total;
    state.counters["ratio_to_permit_callout"] = reference_total > 0 ? ours_total / reference_total : 0;
    state.counters[expect == Expect::kPermit ? "allocations_per_passed_frame" : "allocations_per_frame"] =
        static_cast<double>(allocated) / frames;
  }
}

void BM_PassedFrames(benchmark::State& state) { run_classifies(state, Expect::kPermit); }
void BM_AbsorbedFrames(benchmark::State& state) { run_classifies(state, Expect::kAbsorb); }

void classify_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"adapters", "processors"});
  for (int adapters : {1, 8, 64}) {
    for (int processors : {1, 2, 4, 8}) b->Args({adapters, processors});
  }
  b->UseManualTime();
}
BENCHMARK(BM_PassedFrames)->Apply(classify_cases);
BENCHMARK(BM_AbsorbedFrames)->Apply(classify_cases);

// ---- Custom send

// A packet of the benchmark: a frame's bytes in one run, referenced as the send expects.
struct BenchPacket {
  const ExternalPacketOps* ops;
  std::vector<UCHAR> bytes;
  LONG uses = 0;
};

BenchPacket& packet_of(PVOID packet) { return *static_cast<BenchPacket*>(packet); }

const ExternalPacketOps kBenchPacketOps = [] {
  ExternalPacketOps ops{};
  ops.Release = [](PVOID packet, ULONG_PTR, ULONG_PTR, ULONG_PTR) { --packet_of(packet).uses; };
  ops.AddRef = [](PVOID packet) { ++packet_of(packet).uses; };
  ops.GetPayloadSize = [](PVOID packet) -> ULONG64 { return packet_of(packet).bytes.size(); };
  ops.GetPayloadBlock = [](PVOID packet, ULONG, ULONG64 offset, PUCHAR* data, ULONG64* length) -> NTSTATUS {
    BenchPacket& self = packet_of(packet);
    if (offset >= self.bytes.size()) return STATUS_UNSUCCESSFUL;
    *data = self.bytes.data() + offset;
    *length = self.bytes.size() - offset;
    return STATUS_SUCCESS;
  };
  ops.GetMacHeader = [](PVOID packet) { return packet_of(packet).bytes.data(); };
  ops.GetMacHeaderSize = [](PVOID) -> ULONG { return 14; };
  ops.IsIPv4 = [](PVOID) -> BOOLEAN { return TRUE; };
  ops.GetIPv4Header = [](PVOID packet) { return packet_of(packet).bytes.data() + 14; };
  return ops;
}();

void BM_CustomSend(benchmark::State& state) {
  constexpr int kBatch = 100;
  BenchPacket packet{&kBenchPacketOps, ipv4_frame(static_cast<size_t>(state.range(0)))};
  std::vector<UCHAR> copy(packet.bytes.size());
  WFPAdapt* adapter = nullptr;
  if (!WFPAdapt_GetByLUID(&adapter, nic_of(0).row.InterfaceLuid.Value)) {
    state.SkipWithError("no adapter");
    return;
  }
  double ours_total = 0;
  double memcpy_total = 0;
  bool sent = true;
  for (auto _ : state) {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      sent = CustomSendReceive_Send(adapter, 1, &packet, kCustomSendMayFragment, nullptr) == STATUS_SUCCESS && sent;
    }
    const Clock::time_point middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      std::memcpy(copy.data(), packet.bytes.data(), packet.bytes.size());
      benchmark::ClobberMemory();
    }
    const Clock::time_point end = Clock::now();
    KeLowerIrql(irql);
    const double ours = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(ours);
    ours_total += ours;
    memcpy_total += std::chrono::duration<double>(end - middle).count();
  }
  obj_release(adapter);
  if (!sent || packet.uses != 0) state.SkipWithError("a send failed or kept the packet");
  if (memcpy_total > 0) state.counters["ratio_to_memcpy"] = ours_total / memcpy_total;
  state.counters["sends_per_s"] = ours_total > 0 ? static_cast<double>(state.iterations()) * kBatch / ours_total : 0;
}
BENCHMARK(BM_CustomSend)->ArgName("bytes")->Arg(1500)->Arg(4000)->UseManualTime();

// ---- Set-up

// The active features the frames need (bit 5), published as the service publishes a configuration.
bool publish_frames_configuration() {
  using sd87::writer::ConfigInformationRecord;
  using sd87::writer::ContainerBuilder;
  const std::string name = "{00000000-0000-0000-0000-000000000001}";
  platform::registry().put_binary(kCorbelParametersKeyUtf8, name,
                                  ContainerBuilder().add(ConfigInformationRecord().active_features(0x20)).build());
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name);
  return Config_Refresh() == STATUS_SUCCESS;
}

bool add_nics() {
  for (int a = 0; a < kAdapters; ++a) {
    if (!netio::control::add_nic(nic_of(a))) return false;
  }
  netio::control::wait_for_notifications();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  km::control::KernelConfig config;
  config.watchdog_seconds = 0;
  config.processors_per_group = {kProcessors};
  km::control::start_kernel(config);
  wfp::control::start_engine(FWPM_SERVICE_RUNNING);
  platform::registry().put_dword(kGatrelParametersKey, "TraceMask", 0);
  if (!bench_support::start_corbel()) return 1;
  bool ran = false;
  int stopped = 0;
  PDRIVER_OBJECT gatrel = nullptr;
  if (!publish_frames_configuration() || km::control::load_driver(u"Gatrel", DriverEntry, &gatrel) != STATUS_SUCCESS) {
    std::fprintf(stderr, "Gatrel did not start with the frames' configuration\n");
  } else {
    if (!add_nics()) {
      std::fprintf(stderr, "the network stack refused a NIC\n");
    } else if (!register_reference()) {
      std::fprintf(stderr, "the reference callout could not be registered\n");
    } else {
      build_lanes();
      ran = bench_support::run_benchmarks(argc, argv);
    }
    unregister_reference();
    for (std::vector<Lane>& lanes : bench().lanes) lanes.clear();
    bench().values.clear();
    stopped = km::control::unload_driver(gatrel) == STATUS_SUCCESS ? 0 : 1;
  }
  stopped |= DllUnload() == STATUS_SUCCESS ? 0 : 1;
  stopped |= bench_support::stop_engine();
  stopped |= bench_support::stop_kernel();
  return ran ? stopped : 1;
}
