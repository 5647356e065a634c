// The packet pipeline's per-frame processing (netpkt/frame_processing.h) over 64 Ethernet frames of
// TCP over IPv4 to port 80 (60 to 1500 bytes), each a NET_BUFFER_LIST of one NET_BUFFER, at
// DISPATCH_LEVEL as the MAC-frame callouts run it:
//
//   passing:   FastMatch_CheckNetBufferList when the filter's FastMatch lets the frame pass (the
//              headers read, FastMatch asked once), in one processing context for all
//   processed: the frame sent to filtering: a processing context's Init and Cleanup, the fast
//              check, a record with the frame's packet, the packet through NetPkt_ProcessPackets
//              (the filter's preparation and verdict keep it), the record's completion and release
//
// each against libpcap's pcap_offline_filter with a BPF filter that reads what the fast check reads
// (IPv4, no fragment, TCP or UDP, the ports) on the same frames (`ratio_to_bpf`: our time / its).
// The filter's seam is this benchmark's own: FastMatch answers as the case asks, the preparation
// goes on and the verdict keeps the packet; once the filter is built the benchmark runs with it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "batch_compare.h"
#include "bench_corbel.h"
#include "common/objects.h"
#include "km/irql.h"
#include "km/status.h"
#include "ndis/control/shapes.h"
#include "netpkt/filtering.h"
#include "netpkt/frame_processing.h"

// After the stand-in's headers, whose address families the system's socket header defines again.
#include <pcap/pcap.h>

namespace {

constexpr size_t kFrames = 64;
constexpr char kEquivalentFilter[] = "ip and ip[6:2] & 0x3fff = 0 and (tcp or udp) and dst port 80";

// What this benchmark's FastMatch answers.
bool gFastMatchFilters = false;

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

// One frame as the MAC-frame callouts filter it; false when something failed or the packet was not
// kept.
bool process(PNET_BUFFER_LIST list, NetPktProcessingContext* context) {
  NetPktProcessingContext_Init(context, 1);
  ULONG64 index = 0;
  bool right = FastMatch_CheckNetBufferList(list, 0, 0, context, &index) != FALSE && index == 0;
  NetPktNblRecord* record = nullptr;
  right = right && NT_SUCCESS(NetPktNblRecord_Create(&record));
  if (record != nullptr) {
    record->host_ops = &kQuietHost;
    right = right && NT_SUCCESS(NetPktNblRecord_AllocatePackets(record, 1)) &&
            NT_SUCCESS(ExternalPacketCreateFromNetBuffer(&record->packets[0], list->FirstNetBuffer, nullptr, record));
    if (right) {
      record->ready = 1;
      NetPkt_ProcessPackets(nullptr, record, 1, context);
      right = record->completed != 0 && record->packets[0]->dropped == 0;
    }
    obj_release(record);
  }
  NetPktProcessingContext_Cleanup(context);
  return right;
}

void compare(benchmark::State& state, bool filters) {
  const Frames frames;
  const BpfReference bpf;
  if (!bpf.compiled()) {
    state.SkipWithError("the reference filter did not compile");
    return;
  }
  gFastMatchFilters = filters;
  alignas(8) UCHAR block[kNetPktProcessingContextBlockSize];
  auto* context = reinterpret_cast<NetPktProcessingContext*>(block);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  if (!filters) NetPktProcessingContext_Init(context, 1);  // the classify's, around the check
  bool right = true;
  size_t matched = kFrames;
  bench_support::compare_batches(
      state, kFrames, filters ? "processed" : "passing", "bpf",
      [&] {
        for (const ndis::control::BuiltLists& list : frames.lists) {
          if (filters) {
            right = process(list.first(), context) && right;
          } else {
            ULONG64 index = 0;
            right = FastMatch_CheckNetBufferList(list.first(), 0, 0, context, &index) == FALSE && right;
          }
        }
      },
      [&] {
        matched = bpf.run(frames);
        benchmark::DoNotOptimize(matched);
      });
  if (!filters) NetPktProcessingContext_Cleanup(context);
  KeLowerIrql(irql);
  if (!right || matched != kFrames) state.SkipWithError("a frame was not answered as the case asks");
}

void BM_FastCheckPassing(benchmark::State& state) { compare(state, false); }
BENCHMARK(BM_FastCheckPassing)->UseManualTime();

void BM_ProcessedThroughTheSeam(benchmark::State& state) { compare(state, true); }
BENCHMARK(BM_ProcessedThroughTheSeam)->UseManualTime();

}  // namespace

// The filter's seam of this benchmark.
BOOLEAN FastMatch(const FastMatchPacketInfo*, PVOID, NetPktProcessingContext*) {
  return gFastMatchFilters ? TRUE : FALSE;
}

NTSTATUS FilterPrepare(ExternalPacket*, UCHAR, NetPktProcessingContext*, FilteringContext** filtering,
                       ULONG* stop_code) {
  *filtering = nullptr;
  *stop_code = kFilterStopNone;
  return STATUS_SUCCESS;
}

NTSTATUS FilterFinalize(FilteringContext*) { return STATUS_SUCCESS; }

VOID FilteringContext_Release(FilteringContext*) {}

int main(int argc, char** argv) {
  // Corbel (the processing context holds its configuration), then Gatrel's memory module and the
  // packets' and records' allocators, as Gatrel's order list starts them.
  const char* const names[] = {"Initialize_Utils_Early",
                               "InitializeMemUtils",
                               "gvMemUtilsFixedAllocs",
                               "tb01",
                               "tb20",
                               "tb10",
                               "tb02",
                               "tbtf",
                               "tb05",
                               "tb40",
                               "tLg1",
                               "tLpd",
                               "tLpg",
                               "Initialize_Utils"};
  return bench_support::run_modules_in_corbel(argc, argv, names);
}
