// The traffic filter's stream data items: reading and searching a composite item of 1, 16 and 256
// pieces (ranges over one linear item, as a handler holds data across chunks), against the same
// work over a flat copy of its bytes:
//
//   read  ff_data_read of the whole item into a buffer, against memcpy
//   find  ff_data_find of a pattern that lies only at the end, step 1 over the whole item, against
//         memmem
//
// The item holds 64 KiB of bytes from a small alphabet, so the first byte of the pattern recurs
// and the search compares more than one byte at many positions. Each iteration runs a batch of ours
// and then of the reference (batch_compare.h); "ratio_to_memcpy" and "ratio_to_memmem" are our
// time over the reference's.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "batch_compare.h"
#include "bench_modules.h"
#include "km/status.h"
#include "stream_items/item_layouts.h"
#include "trafficflt/ff_data.h"

namespace {

using stream_items::ItemRef;

constexpr size_t kItemBytes = 64 * 1024;
constexpr int kBatch = 10;
constexpr UCHAR kPattern[] = {'w', 'x', 'y', 'z', 'w', 'x', 'y', '!'};

// Bytes of "wxyz" with the pattern at the very end.
std::vector<UCHAR> item_bytes() {
  std::mt19937_64 rng(62);
  std::vector<UCHAR> bytes(kItemBytes);
  for (UCHAR& byte : bytes) byte = static_cast<UCHAR>('w' + rng() % 4);
  std::memcpy(bytes.data() + kItemBytes - sizeof(kPattern), kPattern, sizeof(kPattern));
  return bytes;
}

void BM_Read(benchmark::State& state) {
  const std::vector<UCHAR> flat = item_bytes();
  ItemRef item = stream_items::composite_over_copy(flat, static_cast<uint64_t>(state.range(0)), 16);
  std::vector<UCHAR> out(kItemBytes);
  bool right = true;
  bench_support::compare_batches(
      state, kBatch, "ff_data_read", "memcpy",
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          right = ff_data_read(item.get(), 0, out.data(), out.size(), nullptr) == STATUS_SUCCESS && right;
          benchmark::DoNotOptimize(out.data());
        }
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          std::memcpy(out.data(), flat.data(), flat.size());
          benchmark::DoNotOptimize(out.data());
        }
      });
  right = right && out == flat;
  if (!right) state.SkipWithError("the item did not read back its bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kItemBytes);
}
BENCHMARK(BM_Read)->ArgName("pieces")->Arg(1)->Arg(16)->Arg(256)->UseManualTime();

void BM_Find(benchmark::State& state) {
  const std::vector<UCHAR> flat = item_bytes();
  ItemRef item = stream_items::composite_over_copy(flat, static_cast<uint64_t>(state.range(0)), 16);
  const ULONG64 expected = kItemBytes - sizeof(kPattern);
  bool right = true;
  bench_support::compare_batches(
      state, kBatch, "ff_data_find", "memmem",
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          ULONG64 position = 0;
          right = ff_data_find(item.get(), 0, kItemBytes, kPattern, sizeof(kPattern), 1, &position) == STATUS_SUCCESS &&
                  position == expected && right;
        }
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          const void* found = memmem(flat.data(), flat.size(), kPattern, sizeof(kPattern));
          right = found == flat.data() + expected && right;
        }
      });
  if (!right) state.SkipWithError("a search missed the pattern");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kItemBytes);
}
BENCHMARK(BM_Find)->ArgName("pieces")->Arg(1)->Arg(16)->Arg(256)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_memory_module(argc, argv, {"trdC", "trdM", "trdm", "trdc"});
}
