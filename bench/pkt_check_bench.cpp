// The packet format checks per packet against one plain Internet checksum over the same bytes (the
// 16-bit loop of RFC 1071's reference code), each benchmark reporting "ratio_to_rfc1071", our time
// over the reference's (a check sums the transport message once and walks the headers, so a ratio
// near 1 says the walk costs little beside the sum):
//
//   Check/TCP/<bytes>    PktCheckIPv4 of a sound TCP segment (timestamps option, data) of <bytes>
//   Check/UDP/<bytes>    the same for a UDP datagram
//   Check/ICMPError      a port unreachable quoting a UDP datagram's start (the embedded header too)
//   Checksum/<bytes>     InternetChecksumAdd alone (32 bits a step) over a datagram of <bytes>
//
// Each iteration runs a batch of ours and then a batch of the reference over the same packet.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "batch_compare.h"
#include "internet_checksum/internet_checksum.h"
#include "pkt_check/pkt_check.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kBatch = 64;

void put16(Bytes& bytes, size_t at, unsigned value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}

// RFC 1071's reference: 16-bit words added into 32 bits, folded at the end.
uint16_t rfc1071_checksum(const uint8_t* bytes, size_t count) {
  uint32_t sum = 0;
  while (count > 1) {
    uint16_t word;
    std::memcpy(&word, bytes, sizeof word);
    sum += word;
    bytes += 2;
    count -= 2;
  }
  if (count > 0) sum += *bytes;
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void fill_checksum(Bytes& datagram, size_t at, bool pseudo_header) {
  const size_t header = (datagram[0] & 0x0F) * 4u;
  const size_t length = datagram.size() - header;
  put16(datagram, header + at, 0);
  ULONG sum = 0;
  if (pseudo_header) {
    uint8_t pseudo[12] = {};
    std::memcpy(pseudo, datagram.data() + 12, 8);
    pseudo[9] = datagram[9];
    pseudo[10] = static_cast<uint8_t>(length >> 8);
    pseudo[11] = static_cast<uint8_t>(length);
    sum = InternetChecksumAdd(sum, pseudo, sizeof pseudo);
  }
  const USHORT checksum = InternetChecksumFinish(InternetChecksumAdd(sum, datagram.data() + header, length));
  std::memcpy(datagram.data() + header + at, &checksum, sizeof checksum);
}

// Put together with memcpy: GCC 12 takes a vector's insert for a copy out of bounds.
Bytes ipv4(uint8_t protocol, const Bytes& transport) {
  Bytes datagram(20 + transport.size());
  datagram[0] = 0x45;
  put16(datagram, 2, static_cast<unsigned>(20 + transport.size()));
  datagram[8] = 64;
  datagram[9] = protocol;
  const uint8_t addresses[] = {198, 51, 100, 7, 192, 0, 2, 10};
  std::memcpy(datagram.data() + 12, addresses, sizeof addresses);
  std::memcpy(datagram.data() + 20, transport.data(), transport.size());
  return datagram;
}

Bytes tcp_segment(size_t bytes) {
  Bytes segment(bytes - 20, 0x5A);
  put16(segment, 0, 40000);
  put16(segment, 2, 443);
  segment[12] = 8 << 4;  // 12 bytes of options: two no-ops and the timestamps
  segment[13] = 0x18;
  const uint8_t options[] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  std::memcpy(segment.data() + 20, options, sizeof options);
  Bytes datagram = ipv4(6, segment);
  fill_checksum(datagram, 16, true);
  return datagram;
}

Bytes udp_datagram(size_t bytes) {
  Bytes message(bytes - 20, 0x33);
  put16(message, 0, 5353);
  put16(message, 2, 53);
  put16(message, 4, static_cast<unsigned>(message.size()));
  Bytes datagram = ipv4(17, message);
  fill_checksum(datagram, 6, true);
  return datagram;
}

Bytes icmp_error() {
  Bytes quoted = ipv4(17, Bytes(8, 0x11));
  put16(quoted, 2, 540);
  Bytes message(8 + quoted.size());
  message[0] = 3;  // port unreachable
  message[1] = 3;
  std::memcpy(message.data() + 8, quoted.data(), quoted.size());
  Bytes datagram = ipv4(1, message);
  fill_checksum(datagram, 2, false);
  return datagram;
}

void check_against_checksum(benchmark::State& state, const Bytes& datagram) {
  PktCheckResult result{};
  if (!PktCheckIPv4(datagram.data(), static_cast<ULONG>(datagram.size()), FALSE, &result, nullptr)) {
    state.SkipWithError("the benchmark's packet is not sound");
    return;
  }
  bench_support::compare_batches(
      state, kBatch, "check", "rfc1071",
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          benchmark::DoNotOptimize(
              PktCheckIPv4(datagram.data(), static_cast<ULONG>(datagram.size()), FALSE, &result, nullptr));
        }
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(rfc1071_checksum(datagram.data(), datagram.size()));
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * static_cast<int64_t>(datagram.size()));
}

void BM_CheckTcp(benchmark::State& state) { check_against_checksum(state, tcp_segment(static_cast<size_t>(state.range(0)))); }
void BM_CheckUdp(benchmark::State& state) { check_against_checksum(state, udp_datagram(static_cast<size_t>(state.range(0)))); }
void BM_CheckIcmpError(benchmark::State& state) { check_against_checksum(state, icmp_error()); }

void BM_Checksum(benchmark::State& state) {
  const Bytes datagram = udp_datagram(static_cast<size_t>(state.range(0)));
  bench_support::compare_batches(
      state, kBatch, "checksum", "rfc1071",
      [&] {
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(InternetChecksumAdd(0, datagram.data(), datagram.size()));
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(rfc1071_checksum(datagram.data(), datagram.size()));
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * static_cast<int64_t>(datagram.size()));
}

}  // namespace

BENCHMARK(BM_CheckTcp)->Name("Check/TCP")->Arg(64)->Arg(576)->Arg(1500)->UseManualTime();
BENCHMARK(BM_CheckUdp)->Name("Check/UDP")->Arg(64)->Arg(576)->Arg(1500)->UseManualTime();
BENCHMARK(BM_CheckIcmpError)->Name("Check/ICMPError")->UseManualTime();
BENCHMARK(BM_Checksum)->Name("Checksum")->Arg(64)->Arg(576)->Arg(1500)->Arg(9000)->UseManualTime();
BENCHMARK_MAIN();
