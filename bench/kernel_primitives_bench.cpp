// The stand-in kernel's hot primitives, one thread, nothing contended, against what a plain C++
// program would do in their place:
//
//   raising to DISPATCH_LEVEL and back     an std::atomic_flag test-and-set lock taken and freed
//   a spin lock pair (raising and lowering) (raising claims the thread's processor exclusively,
//   a spin lock pair at DISPATCH_LEVEL      so it is a lock too)
//   an in-stack queued lock pair
//   interlocked operations                 the same operation on an std::atomic
//   a lookaside allocation and free        malloc and free of the same size
//   a pool allocation and free
//   an MDL allocation and free (IoAllocateMdl) malloc and free of the MDL's size
//   a net buffer list with its net buffer    malloc and free of the list's and net buffer's
//     describing data, and its free          size
//   the current thread                     std::this_thread::get_id()
//
// Every iteration runs a batch of the stand-in's operation and then a batch of the reference, so
// both see the machine in the same state. The reported time is the stand-in's (manual time per
// batch); "stand_in_ns_per_op" and "<reference>_ns_per_op" are the times of one operation, and
// "ratio_to_<reference>" is stand-in time / reference time. The test-and-set lock takes with
// acquire and frees with release ordering, as a real one does: that is the cheapest correct lock,
// one atomic read-modify-write per pair.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "batch_compare.h"
#include "bench_kernel.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/lookaside.h"
#include "km/mdl.h"
#include "km/pool.h"
#include "km/spinlock.h"
#include "km/thread.h"
#include "ndis/ndis.h"

namespace {

constexpr int kBatch = 1000;
constexpr SIZE_T kEntrySize = 128;

// Runs `batch` of the stand-in's operation and of the reference in every iteration and reports
// both and their ratio. `batch()` and `reference()` each run kBatch operations.
template <typename Ours, typename Reference>
void compare(benchmark::State& state, const std::string& reference_name, Ours batch, Reference reference) {
  bench_support::compare_batches(state, kBatch, "stand_in", reference_name, batch, reference);
}

// The reference of every lock-like pair.
std::atomic_flag gFlag;

void test_and_set_pairs() {
  for (int i = 0; i < kBatch; ++i) {
    while (gFlag.test_and_set(std::memory_order_acquire)) {
    }
    gFlag.clear(std::memory_order_release);
  }
}

// Where a pair runs: from PASSIVE_LEVEL (it raises and lowers on its own), or at DISPATCH_LEVEL,
// with the batch raised once around it (inside the timed part: two operations of kBatch + 2).
enum class Level { kPassive, kDispatch };

template <typename Pair>
void BM_LockPair(benchmark::State& state, Level level, Pair pair) {
  compare(
      state, "atomic_flag",
      [&] {
        KIRQL previous = PASSIVE_LEVEL;
        if (level == Level::kDispatch) KeRaiseIrql(DISPATCH_LEVEL, &previous);
        for (int i = 0; i < kBatch; ++i) pair();
        if (level == Level::kDispatch) KeLowerIrql(previous);
      },
      test_and_set_pairs);
}

KSPIN_LOCK gLock = 0;

constexpr auto raise_lower = [] {
  KIRQL previous;
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  KeLowerIrql(previous);
};
constexpr auto spin_lock = [] {
  KIRQL previous;
  KeAcquireSpinLock(&gLock, &previous);
  KeReleaseSpinLock(&gLock, previous);
};
constexpr auto spin_lock_at_dpc_level = [] {
  KeAcquireSpinLockAtDpcLevel(&gLock);
  KeReleaseSpinLockFromDpcLevel(&gLock);
};
constexpr auto in_stack_queued = [] {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&gLock, &handle);
  KeReleaseInStackQueuedSpinLock(&handle);
};
constexpr auto in_stack_queued_at_dpc_level = [] {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&gLock, &handle);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
};

BENCHMARK_CAPTURE(BM_LockPair, RaiseLowerIrql, Level::kPassive, raise_lower)->UseManualTime();
BENCHMARK_CAPTURE(BM_LockPair, SpinLock, Level::kPassive, spin_lock)->UseManualTime();
BENCHMARK_CAPTURE(BM_LockPair, SpinLockAtDpcLevel, Level::kDispatch, spin_lock_at_dpc_level)->UseManualTime();
BENCHMARK_CAPTURE(BM_LockPair, InStackQueuedSpinLock, Level::kPassive, in_stack_queued)->UseManualTime();
BENCHMARK_CAPTURE(BM_LockPair, InStackQueuedSpinLockAtDpcLevel, Level::kDispatch, in_stack_queued_at_dpc_level)
    ->UseManualTime();

LONG volatile gCount = 0;
std::atomic<LONG> gAtomicCount{0};

void BM_InterlockedIncrement(benchmark::State& state) {
  compare(
      state, "std_atomic",
      [] {
        for (int i = 0; i < kBatch; ++i) InterlockedIncrement(&gCount);
      },
      [] {
        for (int i = 0; i < kBatch; ++i) gAtomicCount.fetch_add(1);
      });
}
BENCHMARK(BM_InterlockedIncrement)->UseManualTime();

void BM_InterlockedCompareExchange(benchmark::State& state) {
  compare(
      state, "std_atomic",
      [] {
        for (LONG i = 0; i < kBatch; ++i) InterlockedCompareExchange(&gCount, i + 1, i);
      },
      [] {
        for (LONG i = 0; i < kBatch; ++i) {
          LONG expected = i;
          gAtomicCount.compare_exchange_strong(expected, i + 1);
        }
      });
  gCount = 0;
  gAtomicCount = 0;
}
BENCHMARK(BM_InterlockedCompareExchange)->UseManualTime();

// An allocation and a free, in the steady state where the entry freed is the next one allocated.
// The pointers escape as values: DoNotOptimize of a pointer variable (an in-out memory operand)
// is miscompiled by g++ 12 under AddressSanitizer, which then frees a stale stack word.
void BM_LookasideAllocateFree(benchmark::State& state) {
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_NX_ALLOCATION, kEntrySize, km::pool_tag("Bkpr"), 0);
  compare(
      state, "malloc",
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          PVOID entry = ExAllocateFromNPagedLookasideList(&list);
          benchmark::DoNotOptimize(static_cast<const void*>(entry));
          ExFreeToNPagedLookasideList(&list, entry);
        }
      },
      [] {
        for (int i = 0; i < kBatch; ++i) {
          void* block = std::malloc(kEntrySize);
          benchmark::DoNotOptimize(static_cast<const void*>(block));
          std::free(block);
        }
      });
  ExDeleteNPagedLookasideList(&list);
}
BENCHMARK(BM_LookasideAllocateFree)->UseManualTime();

// The reference of the allocations below: malloc and free of `size` bytes, as the batch does.
void malloc_free_pairs(size_t size) {
  for (int i = 0; i < kBatch; ++i) {
    void* block = std::malloc(size);
    benchmark::DoNotOptimize(static_cast<const void*>(block));
    std::free(block);
  }
}

void BM_PoolAllocateFree(benchmark::State& state) {
  const ULONG tag = km::pool_tag("Bkpl");
  compare(
      state, "malloc",
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, kEntrySize, tag);
          benchmark::DoNotOptimize(static_cast<const void*>(block));
          ExFreePoolWithTag(block, tag);
        }
      },
      [] { malloc_free_pairs(kEntrySize); });
}
BENCHMARK(BM_PoolAllocateFree)->UseManualTime();

constexpr ULONG kDataBytes = 1024;
alignas(4096) UCHAR gData[kDataBytes];

void BM_MdlAllocateFree(benchmark::State& state) {
  compare(
      state, "malloc",
      [] {
        for (int i = 0; i < kBatch; ++i) {
          PMDL mdl = IoAllocateMdl(gData, kDataBytes, FALSE, FALSE, nullptr);
          benchmark::DoNotOptimize(static_cast<const void*>(mdl));
          IoFreeMdl(mdl);
        }
      },
      [] { malloc_free_pairs(sizeof(MDL) + sizeof(PFN_NUMBER)); });
}
BENCHMARK(BM_MdlAllocateFree)->UseManualTime();

void BM_NetBufferListAllocateFree(benchmark::State& state) {
  const ULONG tag = km::pool_tag("Bknb");
  PNDIS_GENERIC_OBJECT owner = NdisAllocateGenericObject(nullptr, tag, 0);
  NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
  parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                       NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
  parameters.fAllocateNetBuffer = TRUE;
  parameters.PoolTag = tag;
  NDIS_HANDLE pool = NdisAllocateNetBufferListPool(owner, &parameters);
  PMDL mdl = IoAllocateMdl(gData, kDataBytes, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  compare(
      state, "malloc",
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          PNET_BUFFER_LIST list = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, kDataBytes);
          benchmark::DoNotOptimize(static_cast<const void*>(list));
          NdisFreeNetBufferList(list);
        }
      },
      [] { malloc_free_pairs(sizeof(NET_BUFFER_LIST) + sizeof(NET_BUFFER)); });
  IoFreeMdl(mdl);
  NdisFreeNetBufferListPool(pool);
  NdisFreeGenericObject(owner);
}
BENCHMARK(BM_NetBufferListAllocateFree)->UseManualTime();

void BM_CurrentThread(benchmark::State& state) {
  compare(
      state, "this_thread",
      [] {
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(KeGetCurrentThread());
      },
      [] {
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(std::this_thread::get_id());
      });
}
BENCHMARK(BM_CurrentThread)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  bench_support::start_kernel();
  if (!bench_support::run_benchmarks(argc, argv)) return 1;
  return bench_support::stop_kernel();
}
