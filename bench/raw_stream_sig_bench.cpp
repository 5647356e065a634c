// The raw-stream signature handler: MB/s of one connection's data through "raw_stream_handler"
// with 0, 10 and 1000 signatures (stream filtration rules of 8 random lower-case letters, none of
// which occurs in the data), in chunks of 64 KiB, against a pass-through handler that walks the
// same pieces and permits them ("ratio_to_pass_through") and against memcpy of the same bytes
// ("ratio_to_memcpy"): our time / theirs. The data is pseudo-random printable bytes; every answer
// must permit the whole chunk (the benchmark fails otherwise).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/registry.h"
#include "bench_corbel.h"
#include "bench_modules.h"
#include "corbel/config.h"
#include "km/status.h"
#include "rawsig/raw_stream_sig.h"
#include "sd87/stream_rule_writer.h"
#include "sd87/writer.h"
#include "trafficflt/ff_data.h"

namespace {

// The handler, the pass-through and memcpy each handle 16 chunks of 65,536 bytes per iteration,
// which is 1,048,576 bytes.
constexpr size_t kChunkBytes = 64u << 10;
constexpr int kChunksPerIteration = 16;

// A stream of two other hosts' addresses.
struct BenchStream {
  FFStream base;
  // Only three parameters are answered, and only when the caller's buffer size matches; a wrong
  // size or any other id gets STATUS_INVALID_PARAMETER, so nothing is written past the buffer.
  static NTSTATUS get_param(FFStream*, ULONG id, ULONG64 size, PVOID buffer) {
    if (id == kFFStreamParamIsInbound && size == 1) {
      *static_cast<UCHAR*>(buffer) = 0;
      return STATUS_SUCCESS;
    }
    if ((id == kFFStreamParamLocalAddr || id == kFFStreamParamRemoteAddr) && size == sizeof(NetAddr)) {
      NetAddr address = {};
      address.family = kNetAddrFamilyIPv4;
      address.protocol = 6;
      address.address[0] = id == kFFStreamParamLocalAddr ? 1 : 7;
      address.address[3] = id == kFFStreamParamLocalAddr ? 10 : 192;
      address.port = id == kFFStreamParamLocalAddr ? 40000 : 80;
      std::memcpy(buffer, &address, sizeof(address));
      return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
  }
  static NTSTATUS inject(FFStream*, const FFDataChunk*) { return STATUS_SUCCESS; }
};
constexpr FFStreamOps kBenchStreamOps = {BenchStream::get_param, BenchStream::inject};

bool publish_signatures(int count, std::mt19937& random) {
  // Builds one container with a configuration record, `count` stream rules that match any address
  // on both sides, and a policy that turns raw-stream signatures on.
  sd87::writer::ContainerBuilder container;
  container.add(sd87::writer::ConfigInformationRecord());
  NetAddrCondition any = {};
  any.kind = NET_ADDR_ANY;
  std::uniform_int_distribution<int> letter('a', 'z');
  for (int i = 0; i < count; ++i) {
    std::string pattern(8, 'a');
    for (char& c : pattern) c = static_cast<char>(letter(random));
    sd87::writer::Identifier id = {};
    // The loop index fills the identifier's first bytes, so every rule gets a distinct id.
    std::memcpy(id.data(), &i, sizeof(i));
    container.add(sd87::writer::StreamRuleRecord().rule_id(id).directions({0, 1, 2, 3}).pattern(pattern).side0({any}).side1(
        {any}));
  }
  container.add(sd87::writer::CurrentServerPolicyRecord().IDSConfig(
      sd87::writer::IDSConfigRecord().raw_stream_signatures_on(true)));
  // Every signature count gives its own name: for 10 the last group is "00000000" followed by
  // "1010". Pointing "USN" at the new value makes the next Config_Refresh load this container.
  const std::string name = "{00000000-0000-0000-0000-00000000" + std::to_string(1000 + count) + "}";
  platform::registry().put_binary(kCorbelParametersKeyUtf8, name, container.build());
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name);
  return Config_Refresh() == STATUS_SUCCESS;
}

// The pass-through: every piece of the chunk reached, the whole chunk permitted.
ULONG64 pass_through(const FFDataChunk& chunk) {
  ULONG64 seen = 0;
  // A piece may be shorter than the chunk, so the loop keeps asking from `offset + seen` until the
  // chunk is covered. A failed call stops the loop early and returns a short count, which fails
  // the caller's check.
  while (seen < chunk.size) {
    PUCHAR data = nullptr;
    ULONG64 length = 0;
    FFPieceRelease release = {};
    if (!NT_SUCCESS(chunk.item->ops->piece_at(chunk.item, chunk.offset + seen, &data, &length, &release))) break;
    benchmark::DoNotOptimize(data);
    seen += length;
    if (release.routine != nullptr) release.routine(release.context);
  }
  return seen;
}

void BM_RawStreamInspection(benchmark::State& state) {
  // The fixed seed gives the same patterns and data on every run. The patterns are drawn first, so
  // the data bytes also depend on the signature count.
  std::mt19937 random(7);
  if (!publish_signatures(static_cast<int>(state.range(0)), random)) {
    state.SkipWithError("the configuration did not load");
    return;
  }
  // The bytes are kept apart from the item so memcpy copies the same content.
  std::vector<UCHAR> bytes(kChunkBytes);
  std::uniform_int_distribution<int> printable('0', 'Z');  // no lower-case letter: no pattern occurs
  for (UCHAR& byte : bytes) byte = static_cast<UCHAR>(printable(random));
  FFDataItem* item = nullptr;
  PUCHAR data = nullptr;
  if (ff_data_buf_create(&item) != STATUS_SUCCESS || ff_data_buf_alloc_back(item, kChunkBytes, &data) != STATUS_SUCCESS) {
    state.SkipWithError("no item");
    return;
  }
  std::memcpy(data, bytes.data(), kChunkBytes);
  // `context` from on_stream_create is passed to every data call and to on_stream_close.
  BenchStream stream = {{&kBenchStreamOps}};
  const FFStreamHandlerCallbacks* handler = gRawStreamHandler.callbacks;
  ULONG action = 0;
  ULONG64 context = 0;
  if (handler->on_stream_create(&gRawStreamHandler, &stream.base, 0, &action, &context) != STATUS_SUCCESS) {
    state.SkipWithError("the handler did not take the stream");
    item->ops->release(item);
    return;
  }
  std::vector<UCHAR> copy(kChunkBytes);
  // One chunk covers the whole item and is reused for every call; both pass_through and the
  // handler read it through the item's piece_at.
  const FFDataChunk chunk = {0, 0, item, 0, kChunkBytes};
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration duration) { return std::chrono::duration<double>(duration).count(); };
  double ours_total = 0;
  double pass_total = 0;
  double memcpy_total = 0;
  bool right = true;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kChunksPerIteration; ++i) {
      ULONG64 permitted = 0;
      // The call comes before `&& right`, so the handler still runs on every chunk after a
      // failure, and one failure keeps `right` false.
      right = handler->on_stream_data_item(&gRawStreamHandler, &stream.base, context, &chunk, &action, &permitted) ==
                  STATUS_SUCCESS &&
              action == kFFDataPermit && permitted == kChunkBytes && right;
    }
    const Clock::time_point ours_end = Clock::now();
    for (int i = 0; i < kChunksPerIteration; ++i) right = pass_through(chunk) == kChunkBytes && right;
    const Clock::time_point pass_end = Clock::now();
    for (int i = 0; i < kChunksPerIteration; ++i) {
      std::memcpy(copy.data(), bytes.data(), kChunkBytes);
      benchmark::DoNotOptimize(copy.data());
    }
    const Clock::time_point memcpy_end = Clock::now();
    // Only the handler's time is reported as the iteration time. The other two times are only
    // summed for the ratios.
    state.SetIterationTime(seconds(ours_end - start));
    ours_total += seconds(ours_end - start);
    pass_total += seconds(pass_end - ours_end);
    memcpy_total += seconds(memcpy_end - pass_end);
  }
  // The stream is closed before the item is released.
  handler->on_stream_close(&gRawStreamHandler, &stream.base, context);
  item->ops->release(item);
  // Skipping here comes after the loop, so the counters below are still set.
  if (!right) state.SkipWithError("a chunk was not permitted whole");
  const double bytes_total = static_cast<double>(state.iterations()) * kChunksPerIteration * kChunkBytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes_total));
  state.counters["MB_per_s"] = ours_total > 0 ? bytes_total / ours_total / 1e6 : 0;
  // Both ratios divide our time by theirs, so a value above 1 means the handler took longer than
  // the reference.
  state.counters["ratio_to_pass_through"] = pass_total > 0 ? ours_total / pass_total : 0;
  state.counters["ratio_to_memcpy"] = memcpy_total > 0 ? ours_total / memcpy_total : 0;
}
BENCHMARK(BM_RawStreamInspection)->ArgName("signatures")->Arg(0)->Arg(10)->Arg(1000)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  const char* const names[] = {"Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01", "tb20",
                               "tb10", "tb02", "tbtf", "tb05", "tb40", "tbWp", "trRs", "trdM", "trdm",
                               "Initialize_Utils"};
  // The module names are passed to bench_support::run_modules_in_corbel, whose result becomes the
  // exit status.
  return bench_support::run_modules_in_corbel(argc, argv, names);
}
