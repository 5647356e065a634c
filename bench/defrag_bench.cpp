// Gatrel's IPv4 and IPv6 defragmentators (netpkt): a datagram of 2, 8 or 45 fragments of 1440 data
// bytes each, offered in order, reversed and shuffled (fixed seed), until the datagram is handed
// to the completion routine; and 1000 chains open at once (the first fragment of 1000 datagrams of
// two fragments, then the second ones). The fragments are linear packets made outside the timed
// part, at DISPATCH_LEVEL as the packet path runs. `ns_per_fragment` is our time per fragment;
// `ratio_to_copy` our time against one memcpy of each datagram's bytes (the least a reassembly
// costs).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench_modules.h"
#include "fragment_sets/fragment_sets.h"
#include "km/irql.h"
#include "km/status.h"
#include "netpkt/defrag/defragmentation.h"
#include "netpkt/payload.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = fragment_sets;

constexpr size_t kFragmentData = 1440;
constexpr size_t kConcurrentChains = 1000;

size_t gAssembled = 0;

const DefragmentatorCompletion kCountingCompletion = {
    [](PVOID, LinearDataBufferPacket*, NetPktProcessingContext*) { ++gAssembled; },
    [](IPv6Defragmentator*, LinearDataBufferPacket*, NetPktProcessingContext*) { ++gAssembled; },
};

double seconds_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// The frames as linear packets (an Ethernet header in front), in order.
std::vector<LinearDataBufferPacket*> packets_of(const std::vector<fs::Bytes>& set, bool ipv6) {
  std::vector<LinearDataBufferPacket*> packets;
  const UCHAR tag[8] = {kPacketTagIncoming};
  for (const fs::Bytes& ip : set) {
    LinearDataBufferPacket* packet = nullptr;
    if (!NT_SUCCESS(LinearDataBufferPacketWrapper_Create(0, ip.size() + 14, ip.size() + 14, nullptr, tag, &packet))) {
      break;
    }
    std::memset(packet->data, 0, 12);
    packet->data[12] = ipv6 ? 0x86 : 0x08;
    packet->data[13] = ipv6 ? 0xDD : 0x00;
    std::memcpy(packet->data + 14, ip.data(), ip.size());
    packets.push_back(packet);
  }
  return packets;
}

// Both defragmentators of one direction, with the counting completion.
struct Defragmentators {
  IPv4Defragmentator* ipv4 = nullptr;
  IPv6Defragmentator* ipv6 = nullptr;
  bool made = false;

  Defragmentators() {
    DefragmentatorSettings settings;
    DefragmentatorSettings_Init(nullptr, FALSE, &settings);
    settings.completion = &kCountingCompletion;
    made = NT_SUCCESS(IPv4Defragmentator_Create(&ipv4, &settings)) &&
           NT_SUCCESS(IPv6Defragmentator_Create(&ipv6, &settings));
  }
  ~Defragmentators() {
    IPv4Defragmentator_Destroy(&ipv4);
    IPv6Defragmentator_Destroy(&ipv6);
  }
  Defragmentators(const Defragmentators&) = delete;
  Defragmentators& operator=(const Defragmentators&) = delete;

  // Offers the packet and gives the caller's use back.
  bool feed(LinearDataBufferPacket* packet, bool to_ipv6) {
    const NTSTATUS status = to_ipv6 ? IPv6Defragmentator_InputFragment(ipv6, packet, nullptr)
                                    : IPv4Defragmentator_InputFragment(ipv4, packet, nullptr);
    ExternalPacketRelease(packet, 0, 0);
    return NT_SUCCESS(status);
  }
};

fs::Bytes datagram_of(bool ipv6, size_t data_length, uint32_t identification) {
  fs::Datagram facts;
  facts.identification = identification;
  return ipv6 ? fs::ipv6_datagram(facts, data_length) : fs::ipv4_datagram(facts, data_length);
}

std::vector<fs::Bytes> fragments_of(bool ipv6, const fs::Bytes& datagram, uint32_t identification) {
  return ipv6 ? fs::ipv6_fragments(datagram, kFragmentData, identification) : fs::ipv4_fragments(datagram, kFragmentData);
}

// Each iteration: the packets of `sets` made outside the timed part, then fed in that order (our
// time), then `copies` memcpys of a datagram of `datagram_bytes` (the reference's). Every datagram
// must be assembled.
void run(benchmark::State& state, const std::vector<std::vector<fs::Bytes>>& sets, bool ipv6, size_t datagrams,
         size_t datagram_bytes) {
  std::vector<UCHAR> source(datagram_bytes);
  std::vector<UCHAR> copy(datagram_bytes);
  size_t fragments = 0;
  for (const std::vector<fs::Bytes>& set : sets) fragments += set.size();
  Defragmentators defragmentators;
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  bool right = defragmentators.made;
  double our_time = 0;
  double reference_time = 0;
  gAssembled = 0;
  for (auto _ : state) {
    std::vector<LinearDataBufferPacket*> packets;
    for (const std::vector<fs::Bytes>& set : sets) {
      const std::vector<LinearDataBufferPacket*> made = packets_of(set, ipv6);
      right = made.size() == set.size() && right;
      packets.insert(packets.end(), made.begin(), made.end());
    }
    const Clock::time_point start = Clock::now();
    for (LinearDataBufferPacket* packet : packets) right = defragmentators.feed(packet, ipv6) && right;
    const Clock::time_point middle = Clock::now();
    for (size_t i = 0; i < datagrams; ++i) {
      std::memcpy(copy.data(), source.data(), source.size());
      benchmark::ClobberMemory();
    }
    const Clock::time_point end = Clock::now();
    state.SetIterationTime(seconds_between(start, middle));
    our_time += seconds_between(start, middle);
    reference_time += seconds_between(middle, end);
  }
  KeLowerIrql(irql);
  right = gAssembled == static_cast<size_t>(state.iterations()) * datagrams && right;
  if (!right) state.SkipWithError("a fragment was refused or a datagram not assembled");
  const double fed = static_cast<double>(state.iterations()) * static_cast<double>(fragments);
  if (fed > 0 && our_time > 0) {
    state.counters["ns_per_fragment"] = our_time * 1e9 / fed;
    state.counters["ratio_to_copy"] = reference_time > 0 ? our_time / reference_time : 0;
  }
}

void BM_OneDatagram(benchmark::State& state) {
  const bool ipv6 = state.range(0) != 0;
  const auto count = static_cast<size_t>(state.range(1));
  const int64_t order = state.range(2);
  const fs::Bytes datagram = datagram_of(ipv6, count * kFragmentData, 1);
  std::vector<fs::Bytes> set = fragments_of(ipv6, datagram, 1);
  if (order == 1) set = fs::reversed(set);
  if (order == 2) set = fs::shuffled(set, 7);
  run(state, {set}, ipv6, 1, datagram.size() + 14);
}
BENCHMARK(BM_OneDatagram)
    ->ArgNames({"ipv6", "fragments", "order"})
    ->ArgsProduct({{0, 1}, {2, 8, 45}, {0, 1, 2}})
    ->UseManualTime();

void BM_ConcurrentChains(benchmark::State& state) {
  const bool ipv6 = state.range(0) != 0;
  std::vector<fs::Bytes> firsts;
  std::vector<fs::Bytes> seconds;
  size_t datagram_bytes = 0;
  for (uint32_t id = 1; id <= kConcurrentChains; ++id) {
    const fs::Bytes datagram = datagram_of(ipv6, 2 * kFragmentData, id);
    const std::vector<fs::Bytes> set = fragments_of(ipv6, datagram, id);
    firsts.push_back(set[0]);
    seconds.push_back(set[1]);
    datagram_bytes = datagram.size() + 14;
  }
  run(state, {firsts, seconds}, ipv6, kConcurrentChains, datagram_bytes);
}
BENCHMARK(BM_ConcurrentChains)->ArgName("ipv6")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_memory_module(
      argc, argv, {"tpdo", "tpic", "tpif", "tp6f", "tp6c"},
      {"Initialize_DefragmentatorObjectsList_Early", "Initialize_DefragmentatorV6ObjectsList_Early"});
}
