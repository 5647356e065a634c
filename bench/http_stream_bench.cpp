// The HTTP stream handler ("http_stream_handler") fed as the composite feeds it, one call per chunk:
// - keep-alive GETs per second: a request and a 200 response with a short body on one connection
//   ("gets_per_s");
// - body MB/s of a 1 MiB response in 64 KiB chunks, identity, chunked, gzip and gzip chunked, with
//   0 or 100 signatures (automaton-only body signatures whose patterns never occur) and the
//   response limit off (all ones) or on (64 KiB), as "MB_per_s" and as a ratio to zlib inflating
//   the same gzip body in the same chunks ("ratio_to_inflate"; for identity and chunked bodies too,
//   as a common yardstick);
// - a request header of 8 bytes ("GET " and the blank line) and of 64 KiB trickled a byte per call, the composite's buffer growing
//   ("ns_per_byte"; run under callgrind for instruction counts per byte).
// Every answer is checked: a body or a GET that is not permitted whole fails the benchmark.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/registry.h"
#include "bench_corbel.h"
#include "bench_handler_stream.h"
#include "bench_modules.h"
#include "content/compressed_streams.h"
#include "corbel/config.h"
#include "fast_match/compiler.h"
#include "http_conversations/conversations.h"
#include "km/status.h"
#include "sd87/ids_base_writer.h"
#include "sd87/stream_rule_writer.h"
#include "sd87/writer.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/http/http_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace conv = http_conversations;

constexpr size_t kBodyBytes = 1 << 20;
constexpr size_t kChunkBytes = 64 << 10;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

int gGeneration = 0;

void put(const char* pointer, const sd87::writer::Bytes& blob) {
  const std::string name = "{00000000-0000-0000-0000-0000000066" + std::to_string(10 + gGeneration++) + "}";
  platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob);
  platform::registry().put_sz(kCorbelParametersKeyUtf8, pointer, name);
}

// `count` body signatures that only the automaton proposes, and the response limit.
bool publish(int count, ULONG64 response_limit) {
  std::vector<sd87::writer::Bytes> records;
  std::vector<fast_match_compiling::Pattern> patterns;
  for (int i = 0; i < count; ++i) {
    const std::string pattern = "absent-" + std::to_string(i) + "-pattern";
    sd87::writer::Identifier id = {};
    std::memcpy(id.data(), &i, sizeof(i));
    records.push_back(sd87::writer::IDSSignatureRecord()
                          .id(id)
                          .flags(1)
                          .parser_kind(static_cast<uint8_t>(kHttpSigParserKind))
                          .action(2)
                          .direction_bits(0xFF)
                          .side0_mode(0, 1)
                          .side1_mode(0, 1)
                          .contents({sd87::writer::IDSSigContentRecord().pattern(pattern).buffer_kind(
                              static_cast<uint8_t>(kHttpBufferResponseBody))})
                          .build());
    patterns.push_back({pattern, static_cast<uint32_t>(i)});
  }
  sd87::writer::IDSBaseRecord base;
  base.signatures(records);
  if (!patterns.empty()) base.automata({fast_match_compiling::compile({patterns, false, 1})}).assignments({{0xFF, 0}});
  put("USN-IDSSIG",
      sd87::writer::ContainerBuilder().add(sd87::writer::IDSBaseInformationRecord()).add(base).build());
  sd87::writer::IDSConfigRecord ids;
  ids.signature_intrusion_detection_on(true)
      .inspection_flags(kHttpInspectOn | kHttpInspectClient | kHttpInspectServer | kHttpInspectSignatures)
      .http_request_inspection_limit(~0ull)
      .http_response_inspection_limit(response_limit);
  put("USN", sd87::writer::ContainerBuilder()
                 .add(sd87::writer::ConfigInformationRecord())
                 .add(sd87::writer::CurrentServerPolicyRecord().IDSConfig(ids))
                 .build());
  return Config_Refresh() == STATUS_SUCCESS;
}

// One connection of the handler; every call must finish its whole chunk.
class BenchConnection {
 public:
  BenchConnection() {
    ULONG action = 0;
    ok_ = HttpOnStreamConnect(&gHttpStreamHandler, &stream_.base, 0, &action, &context_) == STATUS_SUCCESS &&
          action == kFFCreateHandle;
  }
  ~BenchConnection() {
    if (context_ != 0) HttpOnStreamDisconnect(&gHttpStreamHandler, &stream_.base, context_);
  }
  BenchConnection(const BenchConnection&) = delete;
  BenchConnection& operator=(const BenchConnection&) = delete;

  bool ok() const { return ok_; }
  // The chunk [offset, offset + size) of the item, sent (in 0) or received (in 1).
  NTSTATUS feed(FFDataItem* item, ULONG64 offset, ULONG64 size, bool in, ULONG64* bytes) {
    const FFDataChunk chunk = {static_cast<UCHAR>(in ? 1 : 0), 0, item, offset, size};
    ULONG action = 0;
    const NTSTATUS status = Http_ProcessStreamData(&gHttpStreamHandler, &stream_.base, context_, &chunk, &action, bytes);
    if (action != kFFDataPermit) ok_ = false;
    return status;
  }
  // The whole item in one call, finished whole.
  void feed_whole(FFDataItem* item, bool in) {
    const ULONG64 size = item->ops->size(item);
    ULONG64 bytes = 0;
    if (feed(item, 0, size, in, &bytes) != STATUS_SUCCESS || bytes != size) ok_ = false;
  }

 private:
  bench_support::BenchHandlerStream stream_ = {{&bench_support::kBenchHandlerStreamOps}};
  ULONG64 context_ = 0;
  bool ok_ = false;
};

// A linear item of the bytes, one piece per `piece` bytes.
FFDataItem* item_of(const std::string& bytes, size_t piece = 0) {
  FFDataItem* item = nullptr;
  if (ff_data_buf_create(&item) != STATUS_SUCCESS) return nullptr;
  if (piece == 0) piece = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    PUCHAR data = nullptr;
    if (ff_data_buf_alloc_back(item, n, &data) != STATUS_SUCCESS) {
      item->ops->release(item);
      return nullptr;
    }
    std::memcpy(data, bytes.data() + at, n);
  }
  return item;
}

// ---- Keep-alive GETs

void BM_KeepAliveGets(benchmark::State& state) {
  if (!publish(0, ~0ull)) {
    state.SkipWithError("the configuration did not load");
    return;
  }
  FFDataItem* request = item_of(conv::get("www.example.com", "/index.html"));
  FFDataItem* response = item_of(conv::body_response("<html>ok</html>", conv::Coding::kIdentity));
  BenchConnection conn;
  for (auto _ : state) {
    conn.feed_whole(request, false);
    conn.feed_whole(response, true);
  }
  request->ops->release(request);
  response->ops->release(response);
  if (!conn.ok()) state.SkipWithError("a message was not permitted whole");
  state.counters["gets_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeepAliveGets);

// ---- Bodies

enum BodyKind : int { kIdentity = 0, kChunked = 1, kGzip = 2, kGzipChunked = 3 };

uint64_t zlib_inflate(const std::string& gzip, std::vector<uint8_t>& buffer) {
  z_stream stream = {};
  inflateInit2(&stream, 16 + MAX_WBITS);
  uint64_t total = 0;
  for (size_t at = 0; at < gzip.size(); at += kChunkBytes) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data() + at));
    stream.avail_in = static_cast<uInt>(std::min(kChunkBytes, gzip.size() - at));
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      const int result = inflate(&stream, Z_SYNC_FLUSH);
      total += buffer.size() - stream.avail_out;
      if (result != Z_OK) break;
    } while (stream.avail_out == 0);
  }
  inflateEnd(&stream);
  return total;
}

void BM_Body(benchmark::State& state) {
  const auto kind = static_cast<BodyKind>(state.range(0));
  const int signatures = static_cast<int>(state.range(1));
  const bool limited = state.range(2) != 0;
  if (!publish(signatures, limited ? kChunkBytes : ~0ull)) {
    state.SkipWithError("the configuration did not load");
    return;
  }
  const std::vector<uint8_t> sample = content_making::sample_text(kBodyBytes, 3);
  const std::string text(sample.begin(), sample.end());
  const conv::Coding coding = kind == kGzip || kind == kGzipChunked ? conv::Coding::kGzip : conv::Coding::kIdentity;
  const size_t chunk_size = kind == kChunked || kind == kGzipChunked ? 4096 : 0;
  const std::string message = conv::body_response(text, coding, chunk_size);
  const std::string gzip = conv::encode(text, conv::Coding::kGzip);
  FFDataItem* request = item_of(conv::get("www.example.com", "/"));
  FFDataItem* response = item_of(message, kChunkBytes);
  std::vector<uint8_t> buffer(kChunkBytes);
  double ours = 0;
  double reference = 0;
  bool right = true;
  for (auto _ : state) {
    BenchConnection conn;
    conn.feed_whole(request, false);
    const Clock::time_point start = Clock::now();
    for (ULONG64 at = 0; at < message.size() && right;) {
      const ULONG64 size = std::min<ULONG64>(kChunkBytes, message.size() - at);
      ULONG64 bytes = 0;
      right = conn.feed(response, at, size, true, &bytes) == STATUS_SUCCESS && bytes == size;
      at += size;
    }
    const Clock::time_point ours_end = Clock::now();
    right = zlib_inflate(gzip, buffer) == text.size() && conn.ok() && right;
    const Clock::time_point reference_end = Clock::now();
    state.SetIterationTime(seconds(ours_end - start));
    ours += seconds(ours_end - start);
    reference += seconds(reference_end - ours_end);
  }
  request->ops->release(request);
  response->ops->release(response);
  if (!right) state.SkipWithError("a body was not permitted whole");
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(message.size());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["MB_per_s"] = ours > 0 ? total / ours / 1e6 : 0;
  state.counters["ratio_to_inflate"] = reference > 0 ? ours / reference : 0;
}
BENCHMARK(BM_Body)
    ->ArgNames({"body", "signatures", "limit"})
    ->ArgsProduct({{kIdentity, kChunked, kGzip, kGzipChunked}, {0, 100}, {0, 1}})
    ->UseManualTime();

// ---- A header trickled a byte per call

void BM_HeaderTrickle(benchmark::State& state) {
  if (!publish(0, ~0ull)) {
    state.SkipWithError("the configuration did not load");
    return;
  }
  // "GET ", a target of the rest, and the blank line: exactly `size` bytes.
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string header = "GET " + std::string(size - 8, 'x') + "\r\n\r\n";
  FFDataItem* bytes = item_of(header);
  bool right = true;
  for (auto _ : state) {
    BenchConnection conn;
    // The composite's buffer: ranges of the one item, merged as they continue each other.
    FFDataItem* held = nullptr;
    right = ff_data_comp_create(&held) == STATUS_SUCCESS && right;
    for (size_t at = 0; at < header.size() && right; ++at) {
      right = ff_data_comp_push_range(held, bytes, at, 1) == STATUS_SUCCESS;
      ULONG64 done = 0;
      const NTSTATUS status = conn.feed(held, 0, at + 1, false, &done);
      const bool last = at + 1 == header.size();
      right = right && (last ? status == STATUS_SUCCESS && done == header.size() : status == STATUS_FF_MORE_DATA);
    }
    held->ops->release(held);
    right = right && conn.ok();
  }
  bytes->ops->release(bytes);
  if (!right) state.SkipWithError("the header was not taken at its end");
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(header.size()) / 1e9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HeaderTrickle)->ArgName("bytes")->Arg(8)->Arg(64 << 10);

}  // namespace

int main(int argc, char** argv) {
  const char* const names[] = {"Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01", "tb20",
                               "tb10", "tb02", "tbtf", "tb05", "tb40", "tbWp", "tbol", "trHc", "trHr", "trdC",
                               "trdc", "trdM", "trdm", "gvObjListClasses", "HTTPContexts.Requests",
                               "InitializeHTTPContexts", "Initialize_Utils"};
  return bench_support::run_modules_in_corbel(argc, argv, names);
}
