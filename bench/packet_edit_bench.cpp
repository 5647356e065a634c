// Gatrel's packet objects over a 1514-byte Ethernet frame carrying IPv4, laid over 1, 5 and 6 MDLs
// (five and fewer are read-only blocks over the MDLs, six are one owned copy with 62 spare bytes):
//
//   insert:     12, 32 or 36 bytes inserted right behind the IPv4 header (ExternalPacketInsertPayload)
//               and written (ExternalPacketWritePayload), as a transform puts in a header
//   continuous: ExternalPacketGetContinuousPayload of the whole IP packet, which spans every block
//               and is made one block for it
//
// each against what a flat copy of the frame costs for the same result (`ratio_to_memmove`: our
// time / the reference's): memmove of the bytes behind the header and memcpy of the new ones, and
// one memmove of the IP packet. Packets are made outside the timed part, a batch at a time, at
// DISPATCH_LEVEL as the packet path runs; the time reported is ours (manual time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench_modules.h"
#include "common/objects.h"
#include "km/irql.h"
#include "km/status.h"
#include "ndis/control/shapes.h"
#include "netpkt/frame_processing.h"
#include "netpkt/payload.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFrameBytes = 1514;
constexpr ULONG64 kIPv4HeaderEnd = 14 + 20;
constexpr size_t kBatch = 64;

double seconds_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// An Ethernet frame with an IPv4 header of 20 bytes and filler behind, over `mdls` MDLs of even size.
ndis::control::BuiltLists frame_over(size_t mdls) {
  std::string bytes(kFrameBytes, '\x5A');
  bytes[12] = '\x08';
  bytes[13] = '\x00';
  bytes[14] = '\x45';
  std::vector<ULONG> splits;
  for (size_t i = 1; i < mdls; ++i) splits.push_back(static_cast<ULONG>(i * kFrameBytes / mdls));
  return ndis::control::BuiltLists({ndis::control::NetBufferListShape{{ndis::control::net_buffer(bytes, {}, splits)}}});
}

// A batch of packets over the frame's NET_BUFFER, owned by one record as the MAC-frame callouts
// own theirs.
struct Batch {
  NetPktNblRecord* record = nullptr;
  bool made = true;

  explicit Batch(const ndis::control::BuiltLists& lists) {
    made = NT_SUCCESS(NetPktNblRecord_Create(&record)) && NT_SUCCESS(NetPktNblRecord_AllocatePackets(record, kBatch));
    for (size_t i = 0; made && i < kBatch; ++i) {
      made = NT_SUCCESS(
          ExternalPacketCreateFromNetBuffer(&record->packets[i], lists.first()->FirstNetBuffer, nullptr, record));
      if (made) record->packets[i]->ops = &gExternalPacketOps;
    }
  }
  ~Batch() { obj_release_and_clear(reinterpret_cast<PVOID*>(&record)); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  ExternalPacket* operator[](size_t i) const { return record->packets[i]; }
};

// Each iteration: a fresh batch, `ours` on each of its packets, then `reference` as often; the
// time reported is ours. False from `ours` counts as a wrong result.
template <typename Ours, typename Reference>
void run_batches(benchmark::State& state, const ndis::control::BuiltLists& lists, Ours&& ours, Reference&& reference) {
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  bool right = true;
  double our_time = 0;
  double reference_time = 0;
  for (auto _ : state) {
    Batch batch(lists);
    right = batch.made && right;
    if (!batch.made) break;
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < kBatch; ++i) right = ours(batch[i]) && right;
    const Clock::time_point middle = Clock::now();
    for (size_t i = 0; i < kBatch; ++i) {
      reference();
      benchmark::ClobberMemory();
    }
    const Clock::time_point end = Clock::now();
    state.SetIterationTime(seconds_between(start, middle));
    our_time += seconds_between(start, middle);
    reference_time += seconds_between(middle, end);
  }
  KeLowerIrql(irql);
  if (!right) state.SkipWithError("a packet could not be made or edited, or its bytes are wrong");
  const double edits = static_cast<double>(state.iterations()) * kBatch;
  if (edits > 0 && our_time > 0) {
    state.counters["edits_per_s"] = edits / our_time;
    state.counters["ratio_to_memmove"] = reference_time > 0 ? our_time / reference_time : 0;
  }
}

void BM_InsertAfterIPv4Header(benchmark::State& state) {
  const auto length = static_cast<ULONG64>(state.range(1));
  const ndis::control::BuiltLists lists = frame_over(static_cast<size_t>(state.range(0)));
  std::vector<UCHAR> header(length, 0xA5);
  std::vector<UCHAR> flat(kFrameBytes + length);
  run_batches(
      state, lists,
      [&](ExternalPacket* packet) {
        return NT_SUCCESS(ExternalPacketInsertPayload(packet, kIPv4HeaderEnd, length)) &&
               NT_SUCCESS(ExternalPacketWritePayload(packet, kIPv4HeaderEnd, length, header.data())) &&
               ExternalPacketGetPayloadSize(packet) == kFrameBytes + length;
      },
      [&] {
        std::memmove(flat.data() + kIPv4HeaderEnd + length, flat.data() + kIPv4HeaderEnd, kFrameBytes - kIPv4HeaderEnd);
        std::memcpy(flat.data() + kIPv4HeaderEnd, header.data(), length);
      });
}
BENCHMARK(BM_InsertAfterIPv4Header)
    ->ArgNames({"mdls", "bytes"})
    ->ArgsProduct({{1, 5, 6}, {12, 32, 36}})
    ->UseManualTime();

void BM_ContinuousPayload(benchmark::State& state) {
  const ndis::control::BuiltLists lists = frame_over(static_cast<size_t>(state.range(0)));
  const ULONG64 length = kFrameBytes - 14;
  std::vector<UCHAR> flat(kFrameBytes);
  std::vector<UCHAR> copy(kFrameBytes);
  run_batches(
      state, lists,
      [&](ExternalPacket* packet) {
        PUCHAR data = nullptr;
        return NT_SUCCESS(ExternalPacketGetContinuousPayload(packet, 14, length, &data, nullptr)) && data != nullptr;
      },
      [&] { std::memmove(copy.data(), flat.data() + 14, length); });
}
BENCHMARK(BM_ContinuousPayload)->ArgName("mdls")->Arg(1)->Arg(5)->Arg(6)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_memory_module(argc, argv, {"tLg1", "tLpd", "tLpg"});
}
