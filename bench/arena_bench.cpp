// Gatrel's packet scratch memory: the small blocks of one packet's processing taken from an arena
// over the fixed-size allocator "tLg1" (one 4000-byte block per packet from a per-processor cache,
// then a pointer bump per block; arena_free_all gives the block back), against the same blocks
// taken one by one and freed at the packet's end:
//
//   pool         ExAllocatePoolWithTag and ExFreePoolWithTag for each block
//   size_classes the common library's variable-size allocator with its size classes (mem_alloc_n)
//
// A packet is 32 blocks of 16 to 200 bytes (2400 bytes, one chunk), each written once. Every
// iteration runs one packet each way, at DISPATCH_LEVEL as the packet path does, so all three see
// the machine alike. "packets_per_s" is the arena's rate; "ratio_to_pool" and
// "ratio_to_size_classes" are the arena's time over each reference's (below 1: the arena is faster).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench_modules.h"
#include "common/auto_init.h"
#include "common/memory.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "support/mem_arena.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlockSizes[] = {16, 24, 40, 64, 96, 128, 200, 32};
constexpr size_t kBlocksPerPacket = 32;
constexpr ULONG kPoolTag = km::pool_tag("tBar");

const VarAlloc kSizeClasses = {kVarAllocDefaultNonPaged, km::pool_tag("tBas"), NormalPoolPriority,
                               kVarAllocSizeClasses};

// The memory module with "tLg1", in the driver's order.
constexpr const char* kTable[] = {"Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs",
                                  "tb01", "tb20", "tb10", "tb02", "tbtf", "tb05", "tb40", "tLg1",
                                  "Initialize_Utils"};

size_t block_size(size_t i) { return kBlockSizes[i % std::size(kBlockSizes)]; }

bool arena_packet() {
  MemArena arena;
  arena_init(&arena, &gPacketScratchClass.header, nullptr);
  bool right = true;
  for (size_t i = 0; i < kBlocksPerPacket; ++i) {
    PVOID block = nullptr;
    right = NT_SUCCESS(arena_alloc(&arena, block_size(i), kArenaAtDispatch, &block)) && right;
    if (block != nullptr) std::memset(block, 1, 1);
  }
  benchmark::ClobberMemory();
  arena_free_all(&arena);
  return right;
}

bool pool_packet(PVOID (&blocks)[kBlocksPerPacket]) {
  bool right = true;
  for (size_t i = 0; i < kBlocksPerPacket; ++i) {
    blocks[i] = ExAllocatePoolWithTag(NonPagedPool, block_size(i), kPoolTag);
    right = blocks[i] != nullptr && right;
    if (blocks[i] != nullptr) std::memset(blocks[i], 1, 1);
  }
  benchmark::ClobberMemory();
  for (PVOID block : blocks) {
    if (block != nullptr) ExFreePoolWithTag(block, kPoolTag);
  }
  return right;
}

bool size_class_packet(PVOID (&blocks)[kBlocksPerPacket]) {
  bool right = true;
  for (size_t i = 0; i < kBlocksPerPacket; ++i) {
    blocks[i] = nullptr;
    right = NT_SUCCESS(mem_alloc_n(&kSizeClasses, block_size(i), &blocks[i])) && right;
    if (blocks[i] != nullptr) std::memset(blocks[i], 1, 1);
  }
  benchmark::ClobberMemory();
  for (PVOID block : blocks) {
    if (block != nullptr) mem_free_n(&kSizeClasses, block);
  }
  return right;
}

double seconds_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

void BM_PacketScratch(benchmark::State& state) {
  PVOID blocks[kBlocksPerPacket];
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  bool right = true;
  double arena = 0;
  double pool = 0;
  double size_classes = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    right = arena_packet() && right;
    const Clock::time_point after_arena = Clock::now();
    right = pool_packet(blocks) && right;
    const Clock::time_point after_pool = Clock::now();
    right = size_class_packet(blocks) && right;
    const Clock::time_point end = Clock::now();
    const double ours = seconds_between(start, after_arena);
    state.SetIterationTime(ours);
    arena += ours;
    pool += seconds_between(after_arena, after_pool);
    size_classes += seconds_between(after_pool, end);
  }
  KeLowerIrql(irql);

  if (!right) state.SkipWithError("an allocation failed");
  const double packets = static_cast<double>(state.iterations());
  if (packets > 0 && arena > 0) {
    state.counters["packets_per_s"] = packets / arena;
    state.counters["ratio_to_pool"] = pool > 0 ? arena / pool : 0;
    state.counters["ratio_to_size_classes"] = size_classes > 0 ? arena / size_classes : 0;
  }
}
BENCHMARK(BM_PacketScratch)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_benchmarks_in_modules(argc, argv, kTable);
}
