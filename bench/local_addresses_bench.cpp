// The local-address queries, AddrInfo_IsLocalAddress_IPv4 and _IPv6, with 1, 30, 31 and 1000 of
// the family's addresses pushed, for hits and for misses, on their own and while another thread
// pushes lists all the time. Up to 30 addresses the cache answers; from 31 on every query walks the
// list, and so does a query that meets a push rebuilding the cache. The misses share a local
// address's last byte, so the cache's bitmap never turns them away before its comparisons.
//
// The reference is a linear scan (std::find) of a std::vector of the same addresses
// ("ratio_to_vector_scan"); "query_ns_per_op" and "vector_scan_ns_per_op" give the times, and
// "pushes" how many lists the pushing thread pushed meanwhile. Each iteration runs a batch of
// queries and then a batch of scans (batch_compare.h). Starts Corbel.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "batch_compare.h"
#include "bench_corbel.h"
#include "corbel/local_addresses.h"
#include "km/dispatcher.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"
#include "records/local_addresses.h"

namespace {

using association_records::Bytes;
using association_records::Ipv6Bytes;
using association_records::LocalAddressesBuilder;

constexpr int kBatch = 1000;

// Address n of a list: 10.1.x.y, or 2001:db8::x:y; a miss with the same last byte: 10.2.x.y, or
// 2001:db8::80x:y.
ULONG ipv4_of(uint32_t n, bool miss) { return (miss ? 0x0A020000 : 0x0A010000) + n; }
Ipv6Bytes ipv6_of(uint32_t n, bool miss) {
  return association_records::ipv6_address(static_cast<uint8_t>((miss ? 0x80 : 0) | n >> 8), static_cast<uint8_t>(n));
}

Bytes list_of(bool ipv6, uint32_t count, uint32_t gap) {
  LocalAddressesBuilder list;
  for (uint32_t n = 1; n <= count; ++n) ipv6 ? list.ipv6(ipv6_of(n, false)) : list.ipv4(ipv4_of(n, false));
  return list.gap(gap).build();
}

bool push(const Bytes& list) {
  return AddrInfo_SetLocalAddresses(association_records::as_local_addresses(list)) == STATUS_SUCCESS;
}

// A system thread that pushes two layouts of one list in turn until it is destroyed; running once
// its first push is done.
class Pusher {
 public:
  Pusher(const Bytes& first, const Bytes& second) : lists_{first, second} {
    HANDLE handle;
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, run, this))) return;
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread_, nullptr);
    ZwClose(handle);
    while (thread_ != nullptr && pushes_.load() == 0) std::this_thread::yield();
  }
  ~Pusher() {
    stop_.store(true);
    if (thread_ == nullptr) return;
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
  }
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  bool running() const { return thread_ != nullptr; }
  bool sound() const { return failed_.load() == 0; }
  ULONG64 pushes() const { return pushes_.load(); }

 private:
  static VOID run(PVOID context) {
    auto* self = static_cast<Pusher*>(context);
    for (ULONG64 n = 0; !self->stop_.load(); ++n) {
      if (!push(self->lists_[n % 2])) self->failed_.fetch_add(1);
      self->pushes_.fetch_add(1);
    }
  }

  const Bytes lists_[2];
  PVOID thread_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<ULONG64> failed_{0};
  std::atomic<ULONG64> pushes_{0};
};

template <typename Address, typename Ask>
void BM_IsLocal(benchmark::State& state, bool ipv6, Address (*address_of)(uint32_t, bool), Ask ask) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const bool hit = state.range(1) != 0;
  const bool pushing = state.range(2) != 0;
  std::vector<Address> listed;  // the list's addresses, in order: the reference scans them
  std::vector<Address> asked;   // in turn, each answered `hit`
  for (uint32_t n = 1; n <= count; ++n) {
    listed.push_back(address_of(n, false));
    asked.push_back(address_of(n, !hit));
  }
  if (!push(list_of(ipv6, count, 0))) {
    state.SkipWithError("the list was refused");
    return;
  }
  std::optional<Pusher> pusher;
  if (pushing) {
    pusher.emplace(list_of(ipv6, count, 0), list_of(ipv6, count, 1));
    if (!pusher->running()) {
      state.SkipWithError("the pushing thread did not start");
      return;
    }
  }
  size_t wrong = 0;
  size_t next = 0;
  size_t found = 0;
  bench_support::compare_batches(
      state, kBatch, "query", "vector_scan",
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          wrong += ask(asked[next]) != hit;
          next = (next + 7) % asked.size();
        }
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          found += std::find(listed.begin(), listed.end(), asked[next]) != listed.end();
          next = (next + 7) % asked.size();
        }
      });
  benchmark::DoNotOptimize(found);
  if (pusher) {
    state.counters["pushes"] = static_cast<double>(pusher->pushes());
    if (!pusher->sound()) state.SkipWithError("a push was refused");
    pusher.reset();
  }
  if (wrong != 0) state.SkipWithError("a query answered wrong");
  IntAddrInfo_SetLocalAddressesObj(nullptr);
}

void BM_IsLocalAddressIPv4(benchmark::State& state) {
  BM_IsLocal(state, false, ipv4_of, [](ULONG address) { return AddrInfo_IsLocalAddress_IPv4(&address, FALSE) != 0; });
}

void BM_IsLocalAddressIPv6(benchmark::State& state) {
  BM_IsLocal(state, true, ipv6_of,
             [](const Ipv6Bytes& address) { return AddrInfo_IsLocalAddress_IPv6(address.data(), FALSE) != 0; });
}

BENCHMARK(BM_IsLocalAddressIPv4)
    ->ArgNames({"addresses", "hit", "pushing"})
    ->ArgsProduct({{1, 30, 31, 1000}, {1, 0}, {0, 1}})
    ->UseManualTime();
BENCHMARK(BM_IsLocalAddressIPv6)
    ->ArgNames({"addresses", "hit", "pushing"})
    ->ArgsProduct({{1, 30, 31, 1000}, {1, 0}, {0, 1}})
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks_in_corbel(argc, argv); }
