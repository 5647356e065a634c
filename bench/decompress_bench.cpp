// Decompress_ProcessChunk against zlib's inflate over the same buffers ("ratio_to_inflate"): a gzip
// body of 1 MiB of text-like bytes fed in chunks of 4 and 64 KiB into output buffers of 4 and
// 64 KiB. The reference inflates the same chunks into the same output buffer with its own stream
// (zlib's default allocator) and counts bytes as the callback does; a run whose byte counts differ
// stops with an error.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench_corbel.h"
#include "corbel/decompress.h"
#include "content/compressed_streams.h"

namespace {

using Clock = std::chrono::steady_clock;

// The decompressed size both inflaters must reach; each run's byte count is checked against it, so
// a short or failed decompression shows as an error instead of a faster time.
constexpr size_t kBodyBytes = 1 << 20;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Output callback for Decompress_ProcessChunk: it adds each output length to the uint64_t that
// context points at, the same sum zlib_inflate makes from avail_out.
NTSTATUS count_bytes(PVOID context, PVOID, ULONG64 length) {
  *static_cast<uint64_t*>(context) += length;
  return STATUS_SUCCESS;
}

uint64_t glue_inflate(const std::vector<uint8_t>& body, size_t chunk, std::vector<uint8_t>& buffer) {
  DecompressCtx ctx;
  Decompress_InitContext(kDecompressGzip, buffer.data(), buffer.size(), &ctx);
  uint64_t total = 0;
  for (size_t at = 0; at < body.size(); at += chunk) {
    const size_t length = std::min(chunk, body.size() - at);
    // Only the chunk that reaches the body's end carries kDecompressFinish; the body is the
    // compressed size, so the number of chunks depends on how well the text compresses.
    const ULONG flags = at + length == body.size() ? kDecompressFinish : 0;
    Decompress_ProcessChunk(&ctx, body.data() + at, static_cast<ULONG>(length), flags, count_bytes, &total);
  }
  Decompress_ClearContext(&ctx);
  return total;
}

uint64_t zlib_inflate(const std::vector<uint8_t>& body, size_t chunk, std::vector<uint8_t>& buffer) {
  z_stream stream{};
  // Adding 16 to MAX_WBITS makes zlib read a gzip header and trailer, matching kDecompressGzip.
  if (inflateInit2(&stream, MAX_WBITS + 16) != Z_OK) return 0;
  uint64_t total = 0;
  for (size_t at = 0; at < body.size(); at += chunk) {
    const size_t length = std::min(chunk, body.size() - at);
    stream.next_in = const_cast<Bytef*>(body.data() + at);
    stream.avail_in = static_cast<uInt>(length);
    // A full output buffer (avail_out 0) may leave output pending, so inflate runs again into the
    // same buffer; a partly filled one means the chunk is used up, and any result other than Z_OK
    // stops after its bytes are counted.
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      const int result = inflate(&stream, Z_NO_FLUSH);
      total += buffer.size() - stream.avail_out;
      if (result != Z_OK) break;
    } while (stream.avail_out == 0);
  }
  inflateEnd(&stream);
  return total;
}

void BM_Decompress(benchmark::State& state) {
  const auto chunk = static_cast<size_t>(state.range(0));
  const auto buffer_size = static_cast<size_t>(state.range(1));
  // Made once, outside the timed loop, so compression costs nothing in either time.
  const std::vector<uint8_t> body =
      content_making::compress(content_making::sample_text(kBodyBytes, 3), content_making::StreamFraming::kGzip);
  std::vector<uint8_t> buffer(buffer_size);
  double glue_total = 0;
  double zlib_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const uint64_t glue = glue_inflate(body, chunk, buffer);
    const double glue_time = seconds(Clock::now() - start);
    start = Clock::now();
    const uint64_t reference = zlib_inflate(body, chunk, buffer);
    const double zlib_time = seconds(Clock::now() - start);
    if (glue != kBodyBytes || reference != kBodyBytes) {
      state.SkipWithError("the inflaters gave different byte counts");
      break;
    }
    // Only the glue's time is reported; zlib's feeds just the ratio, where above 1 means
    // Decompress_ProcessChunk is slower.
    state.SetIterationTime(glue_time);
    glue_total += glue_time;
    zlib_total += zlib_time;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
  state.counters["ratio_to_inflate"] = zlib_total > 0 ? glue_total / zlib_total : 0;
}

// Four cases: chunk and buffer each 4096 or 65536.
void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"chunk", "buffer"});
  for (int64_t chunk : {4096, 65536}) {
    for (int64_t buffer : {4096, 65536}) benchmark->Args({chunk, buffer});
  }
  benchmark->UseManualTime();
}

BENCHMARK(BM_Decompress)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks_in_corbel(argc, argv); }
