// The packet pipeline's per-frame processing (netpkt/frame_processing.h) with the packet filter
// (netpkt/filter/) over 64 Ethernet frames of TCP over IPv4 to port 80 (60 to 1500 bytes), each a
// NET_BUFFER_LIST of one NET_BUFFER, at DISPATCH_LEVEL as the MAC-frame callouts run it:
//
//   passing:   FastMatch_CheckNetBufferList when the filter's FastMatch lets the frame pass (no
//              rules: the headers read, FastMatch asked once), in one processing context for all
//   processed: the frame sent to filtering (its packet marked so by the fast check's answer): a
//              processing context's Init and Cleanup, a record with the frame's packet, the packet
//              through NetPkt_ProcessPackets (the filter's preparation, the access levels over
//              `rules` rules of "NDIS_Sys" that match no frame, the verdict that keeps it), the
//              record's completion and release
//
// each against libpcap's pcap_offline_filter with a BPF filter that reads what the fast check reads
// (IPv4, no fragment, TCP or UDP, the ports) on the same frames (`ratio_to_bpf`: our time / its),
// and the processed frames with rules against the same without any (`ratio_to_no_rules`).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "batch_compare.h"
#include "bench_corbel.h"
#include "base/registry.h"
#include "common/objects.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "km/irql.h"
#include "km/status.h"
#include "ndis/control/shapes.h"
#include "netpkt/filtering.h"
#include "netpkt/frame_processing.h"
#include "sd87/access_rule_writer.h"
#include "sd87/writer.h"

// After the stand-in's headers, whose address families the system's socket header defines again.
#include <pcap/pcap.h>

namespace {

constexpr size_t kFrames = 64;
constexpr char kEquivalentFilter[] = "ip and ip[6:2] & 0x3fff = 0 and (tcp or udp) and dst port 80";

// A TCP SYN-sized frame grown to `bytes` with payload.
std::string tcp_frame(size_t bytes) {
  std::string frame(bytes, '\0');
  const unsigned char head[] = {2,    0,    0, 0, 0,  2, 2, 0, 0,  0, 0,    1,    0x08, 0x00, 0x45, 0, 0,    0,
                                0x12, 0x34, 0, 0, 64, 6, 0, 0, 10, 0, 0,    1,    10,   0,    0,    2, 0xC0, 0x01,
                                0,    80,   0, 0, 0,  1, 0, 0, 0,  0, 0x50, 0x18, 0xFF, 0xFF, 0,    0, 0,    0};
  std::memcpy(frame.data(), head, sizeof head);
  const size_t ip_length = bytes - 14;
  frame[16] = static_cast<char>(ip_length >> 8);
  frame[17] = static_cast<char>(ip_length & 0xFF);
  return frame;
}

struct Frames {
  std::vector<std::string> bytes;
  std::vector<ndis::control::BuiltLists> lists;
  Frames() {
    for (size_t i = 0; i < kFrames; ++i) {
      bytes.push_back(tcp_frame(60 + i * (1500 - 60) / (kFrames - 1)));
      lists.emplace_back(std::vector<ndis::control::NetBufferListShape>{{{ndis::control::net_buffer(bytes.back())}}});
    }
  }
};

// pcap_offline_filter over every frame: how many match (each should).
class BpfReference {
 public:
  BpfReference() : pcap_(pcap_open_dead(DLT_EN10MB, 65535)) {
    if (pcap_ == nullptr || pcap_compile(pcap_, &program_, kEquivalentFilter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
      std::fprintf(stderr, "the reference filter did not compile\n");
      compiled_ = false;
    }
  }
  ~BpfReference() {
    if (compiled_) pcap_freecode(&program_);
    if (pcap_ != nullptr) pcap_close(pcap_);
  }
  BpfReference(const BpfReference&) = delete;
  BpfReference& operator=(const BpfReference&) = delete;

  size_t run(const Frames& frames) const {
    size_t matched = 0;
    for (const std::string& frame : frames.bytes) {
      pcap_pkthdr header = {};
      header.caplen = static_cast<bpf_u_int32>(frame.size());
      header.len = header.caplen;
      matched += pcap_offline_filter(&program_, &header, reinterpret_cast<const u_char*>(frame.data())) != 0 ? 1 : 0;
    }
    return matched;
  }
  bool compiled() const { return compiled_; }

 private:
  pcap_t* pcap_;
  bpf_program program_ = {};
  bool compiled_ = true;
};

// The host routines of the records here: nothing to inject or free.
const NetPktNblRecordHostOps kQuietHost = {[](NetPktNblRecord*, PVOID) {},
                                           [](NetPktNblRecord*, PVOID, ULONG_PTR, ULONG_PTR) {}, [](PVOID) {}};

// One frame as the MAC-frame callouts filter it once the fast check sent it to filtering; false
// when something failed or the packet was not kept.
bool process(PNET_BUFFER_LIST list, NetPktProcessingContext* context) {
  NetPktProcessingContext_Init(context, 1);
  NetPktNblRecord* record = nullptr;
  bool right = NT_SUCCESS(NetPktNblRecord_Create(&record));
  if (record != nullptr) {
    record->host_ops = &kQuietHost;
    right = right && NT_SUCCESS(NetPktNblRecord_AllocatePackets(record, 1)) &&
            NT_SUCCESS(ExternalPacketCreateFromNetBuffer(&record->packets[0], list->FirstNetBuffer, nullptr, record));
    if (right) {
      record->packets[0]->private_area[0] = kPacketTagFastMatchKnown | kPacketTagFastMatchFilter;
      record->ready = 1;
      NetPkt_ProcessPackets(nullptr, record, 1, context);
      right = record->completed != 0 && record->packets[0]->dropped == 0;
    }
    obj_release(record);
  }
  NetPktProcessingContext_Cleanup(context);
  return right;
}

// Publishes `rules` rules of "NDIS_Sys" that allow traffic from addresses no frame has; false when
// the configuration was refused.
bool publish_rules(size_t rules) {
  sd87::writer::ContainerBuilder container;
  for (size_t i = 0; i < rules; ++i) {
    NetAddrCondition remote = {};
    remote.kind = NET_ADDR_EXACT;
    remote.family = kNetAddrFamilyIPv4;
    const ULONG address = 0xC0A80000 + static_cast<ULONG>(i);  // 192.168.x.y
    std::memcpy(remote.address, &address, sizeof address);
    NetAddrCondition any = {};
    any.kind = NET_ADDR_ANY;
    sd87::writer::AccessRuleRecord rule;
    rule.service(u"NDIS_Sys").directions({0, 1, 2, 3}).local(any).remote(remote).action(1);
    container.add(rule);
  }
  container.add(sd87::writer::CurrentServerPolicyRecord());
  static int generation = 0;
  const std::string name = "{00000000-0000-0000-0000-0000000002" + std::to_string(10 + generation++) + "}";
  platform::registry().put_binary(kCorbelParametersKeyUtf8, name, container.build());
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name);
  return NT_SUCCESS(Config_Refresh());
}

// Every frame through the fast check (`filters` false: it must pass) or through the processing
// (true: it must be kept).
bool run_frames(const Frames& frames, bool filters, NetPktProcessingContext* context) {
  bool right = true;
  for (const ndis::control::BuiltLists& list : frames.lists) {
    if (filters) {
      right = process(list.first(), context) && right;
    } else {
      ULONG64 index = 0;
      right = FastMatch_CheckNetBufferList(list.first(), 0, 0, context, &index) == FALSE && right;
    }
  }
  return right;
}

void compare_with_bpf(benchmark::State& state, bool filters) {
  const Frames frames;
  const BpfReference bpf;
  if (!bpf.compiled() || !publish_rules(filters ? static_cast<size_t>(state.range(0)) : 0)) {
    state.SkipWithError("the reference filter did not compile, or the rules were refused");
    return;
  }
  alignas(8) UCHAR block[kNetPktProcessingContextBlockSize];
  auto* context = reinterpret_cast<NetPktProcessingContext*>(block);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  if (!filters) NetPktProcessingContext_Init(context, 1);  // the classify's, around the check
  bool right = true;
  size_t matched = kFrames;
  bench_support::compare_batches(
      state, kFrames, filters ? "processed" : "passing", "bpf",
      [&] { right = run_frames(frames, filters, context) && right; },
      [&] {
        matched = bpf.run(frames);
        benchmark::DoNotOptimize(matched);
      });
  if (!filters) NetPktProcessingContext_Cleanup(context);
  KeLowerIrql(irql);
  if (!right || matched != kFrames) state.SkipWithError("a frame was not answered as the case asks");
}

void BM_FastCheckPassing(benchmark::State& state) { compare_with_bpf(state, false); }
BENCHMARK(BM_FastCheckPassing)->UseManualTime();

void BM_ProcessedThroughTheFilter(benchmark::State& state) { compare_with_bpf(state, true); }
BENCHMARK(BM_ProcessedThroughTheFilter)->ArgName("rules")->Arg(0)->Arg(10)->Arg(1000)->UseManualTime();

// The processing with `rules` rules against the same with none, in the same iterations (the
// configuration changes at PASSIVE_LEVEL between the batches, untimed).
void BM_ProcessedWithRules(benchmark::State& state) {
  const Frames frames;
  alignas(8) UCHAR block[kNetPktProcessingContextBlockSize];
  auto* context = reinterpret_cast<NetPktProcessingContext*>(block);
  const size_t rules = static_cast<size_t>(state.range(0));
  bool right = true;
  auto processed = [&] {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    right = run_frames(frames, true, context) && right;
    KeLowerIrql(irql);
  };
  bench_support::compare_prepared_batches(
      state, kFrames, "rules", "no_rules", [&] { right = publish_rules(rules) && right; }, processed,
      [&] { right = publish_rules(0) && right; }, processed);
  if (!right) state.SkipWithError("a frame was not kept, or the rules were refused");
}
BENCHMARK(BM_ProcessedWithRules)->ArgName("rules")->Arg(10)->Arg(1000)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // Corbel (the processing context holds its configuration), then Gatrel's memory module, the
  // packets', records' and filtering contexts' allocators and the filter's services, as Gatrel's
  // order list starts them.
  return bench_support::run_modules_in_corbel(
      argc, argv, bench_support::memory_module_names({"tLg1", "tLpd", "tLpg", "tpfc"}, {"Initialize_PacketFiltering"}));
}
