// Connection tracking's look-up and update per packet (ConnTrackMgr_ProcessPacket on a packet of a
// flow already tracked: the key read from the headers, the record found under the list's lock,
// its last-seen tick written under its own) with 10^3, 10^4 and the most tracked at once
// (kConnTrackMaxFlows) flows, in two shapes:
//
//   hosts:  flows to as many remote hosts (198.51.x.y port 443) from one local port
//   local:  flows all from one local address to one remote host, only the local port differing
//           (the shape that put every flow of a host in one bucket when the bucket came from the
//           addresses alone)
//
// The reference is std::unordered_map over the same 19-byte keys (std::hash of their bytes): a
// find and the same last-seen write per packet, the key read from the same frame bytes
// (`ratio_to_unordered_map`: our time / its). Each iteration handles a fixed sample of the flows
// once; the packets are linear packets made once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_kernel.h"
#include "bench_modules.h"
#include "bench_run.h"
#include "common/auto_init.h"
#include "common/objects.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/time.h"
#include "netpkt/conntrack/conn_track.h"
#include "netpkt/payload.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSample = 1000;  // packets per iteration
constexpr size_t kFrameBytes = 54;

// One TCP ACK frame from 192.0.2.10:<local port> to <remote>:443.
void fill_frame(UCHAR* frame, ULONG remote, USHORT local_port) {
  const UCHAR head[kFrameBytes] = {2,    0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00, 0x45, 0,    0,    40,
                                   0x12, 0x34, 0, 0, 64, 6, 0, 0, 192, 0, 2, 10, 0, 0, 0, 0, 0, 0,
                                   1,    0xBB, 0, 0, 0, 1, 0, 0, 0, 1, 0x50, 0x10, 0xFF, 0xFF, 0, 0, 0, 0};
  std::memcpy(frame, head, kFrameBytes);
  frame[30] = static_cast<UCHAR>(remote >> 24);
  frame[31] = static_cast<UCHAR>(remote >> 16);
  frame[32] = static_cast<UCHAR>(remote >> 8);
  frame[33] = static_cast<UCHAR>(remote);
  frame[34] = static_cast<UCHAR>(local_port >> 8);
  frame[35] = static_cast<UCHAR>(local_port);
}

enum Shape { kHosts = 0, kLocal = 1 };

// The flows of one case: a packet each, tracked once before the timing.
class Flows {
 public:
  Flows(size_t count, Shape shape) {
    packets_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      LinearDataBufferPacket* packet = nullptr;
      if (!NT_SUCCESS(LinearDataBufferPacketWrapper_Create(8, kFrameBytes, kFrameBytes, nullptr, nullptr, &packet))) {
        std::fprintf(stderr, "a packet could not be made\n");
        break;
      }
      const ULONG remote = shape == kHosts ? 0xC6330000u + static_cast<ULONG>(i) : 0xC6336407u;
      const USHORT port = shape == kHosts ? 50000 : static_cast<USHORT>(1024 + i % 64000);
      fill_frame(packet->data, shape == kLocal && i >= 64000 ? remote + static_cast<ULONG>(i / 64000) : remote, port);
      packets_.push_back(packet);
    }
  }
  ~Flows() {
    for (LinearDataBufferPacket* packet : packets_) ExternalPacketRelease(packet, 0, 0);
  }
  Flows(const Flows&) = delete;
  Flows& operator=(const Flows&) = delete;

  const std::vector<LinearDataBufferPacket*>& packets() const { return packets_; }

 private:
  std::vector<LinearDataBufferPacket*> packets_;
};

const ConnTrackTransportInfo kTransport = {0, 6, 34, nullptr};

bool track(LinearDataBufferPacket* packet) {
  UCHAR invalid = 0;
  return NT_SUCCESS(ConnTrackMgr_ProcessPacket(packet, &kTransport, &invalid, nullptr, nullptr, nullptr));
}

// The reference's key and record: the same bytes, the same last-seen write.
struct KeyBytes {
  UCHAR bytes[sizeof(ConnTrackKey)];
  bool operator==(const KeyBytes& other) const { return std::memcmp(bytes, other.bytes, sizeof bytes) == 0; }
};
struct KeyHash {
  size_t operator()(const KeyBytes& key) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes));
  }
};
struct ReferenceRecord {
  LONG64 last_seen[2];
};

KeyBytes reference_key(const UCHAR* frame) {
  ConnTrackKey key = {};
  key.ether_type = 0x0800;
  key.kind = kConnTrackKeyIPv4;
  key.protocol = frame[23];
  std::memcpy(key.source, frame + 26, 4);
  std::memcpy(key.destination, frame + 30, 4);
  std::memcpy(key.source_port, frame + 34, 2);
  std::memcpy(key.destination_port, frame + 36, 2);
  KeyBytes bytes;
  std::memcpy(bytes.bytes, &key, sizeof key);
  return bytes;
}

double run_ours(benchmark::State& state, const std::vector<LinearDataBufferPacket*>& sample) {
  double seconds = 0;
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  for (auto _ : state) {
    const auto start = Clock::now();
    for (LinearDataBufferPacket* packet : sample) {
      if (!track(packet)) state.SkipWithError("ConnTrackMgr_ProcessPacket failed");
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  KeLowerIrql(irql);
  return seconds;
}

double run_reference(const Flows& flows, const std::vector<LinearDataBufferPacket*>& sample, int64_t iterations) {
  std::unordered_map<KeyBytes, ReferenceRecord, KeyHash> table;
  for (LinearDataBufferPacket* packet : flows.packets()) table.emplace(reference_key(packet->data), ReferenceRecord{});
  LARGE_INTEGER ticks;
  double seconds = 0;
  for (int64_t i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    for (LinearDataBufferPacket* packet : sample) {
      KeQueryTickCount(&ticks);
      auto found = table.find(reference_key(packet->data));
      if (found != table.end()) found->second.last_seen[0] = ticks.QuadPart;
      benchmark::DoNotOptimize(found);
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  return seconds;
}

void BM_LookupAndUpdate(benchmark::State& state) {
  const Flows flows(static_cast<size_t>(state.range(0)), static_cast<Shape>(state.range(1)));
  for (LinearDataBufferPacket* packet : flows.packets()) {
    if (!track(packet)) {
      state.SkipWithError("a flow could not be tracked");
      return;
    }
  }
  std::vector<LinearDataBufferPacket*> sample;
  const auto& all = flows.packets();
  for (size_t i = 0; i < kSample; ++i) sample.push_back(all[i * all.size() / kSample]);
  const double ours = run_ours(state, sample);
  const double reference = run_reference(flows, sample, state.iterations());
  state.counters["ratio_to_unordered_map"] = reference > 0 ? ours / reference : 0;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSample));
  // The next case starts without these flows.
  ConnTrack_ExpireConnections(nullptr);
}

BENCHMARK(BM_LookupAndUpdate)
    ->ArgNames({"flows", "local"})
    ->ArgsProduct({{1000, 10000, kConnTrackMaxFlows}, {kHosts, kLocal}})
    ->UseManualTime();

}  // namespace

// Connection tracking's modules started by hand in a stand-in kernel (tracking stays off, so the
// expiry after each case removes its flows); nothing may be left behind.
int main(int argc, char** argv) {
  return bench_support::run_with_memory_module(argc, argv, {"thlo"},
                                               {"gvHashLists", "hlVConnByAddrPair", "Initialize_ConnTrack"});
}
