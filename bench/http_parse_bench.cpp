// HTTP parsing against http_parser (libhttp-parser-dev) on the same input ("ratio_to_http_parser":
// our time / http_parser's, below 1 when ours is faster).
//
// - BM_ParseHeaders: parses per second over the headers recorded from curl and nginx on the
//   loopback (fuzz/corpus/http_request/, the recorded files), each parsed into its record, with
//   host and path normalisation for requests. The reference runs http_parser over each header with
//   callbacks for the target, the header names and values that do nothing, so its time is its
//   tokenising; it must reach the end of every header.
// - BM_ChunkedDecode: chunked decoding in MB/s of decoded bytes: 1 MiB of data in chunks of 64
//   bytes and of 4 KiB, fed in pieces of 1460 bytes (a TCP segment) and 64 KiB, through the decoder
//   (the default requested size) into a consumer that counts bytes, and through http_parser (a
//   response announcing chunked coding) into an on_body that counts; a run whose counts differ
//   stops with an error.
//
// Runs inside the stand-in kernel.

#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_kernel.h"
#include "km/status.h"
#include "trafficflt/http/http_message.h"
#include "trafficflt/http/http_transfer_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The recorded headers: the files of curl's requests and nginx's responses.
std::vector<std::string> recorded_headers() {
  std::vector<std::string> headers;
  for (const auto& entry : std::filesystem::directory_iterator(HTTP_HEADERS_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("curl_", 0) != 0 && name.rfind("nginx_", 0) != 0 && name.rfind("capture_", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    headers.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::sort(headers.begin(), headers.end());
  return headers;
}

bool is_response(const std::string& header) { return header.rfind("HTTP/", 0) == 0; }

// Ours: every header into its record; the number parsed.
size_t parse_ours(const std::vector<std::string>& headers) {
  size_t parsed = 0;
  for (const std::string& header : headers) {
    if (is_response(header)) {
      HTTPResponseHeader* record = nullptr;
      if (HttpParseResponseHeader(header.data(), header.size(), &record) != STATUS_SUCCESS) continue;
      HttpFreeBlock(record);
    } else {
      HTTPRequestHeader* record = nullptr;
      if (HttpParseRequestHeader(header.data(), header.size(), &record) != STATUS_SUCCESS) continue;
      HttpFreeBlock(record);
    }
    ++parsed;
  }
  return parsed;
}

int ignore_data(http_parser*, const char*, size_t) { return 0; }
int header_done(http_parser* parser) {
  ++*static_cast<size_t*>(parser->data);
  return 1;  // no body follows, whatever the header says
}

// http_parser: every header tokenised; the number that reached their end.
size_t parse_reference(const std::vector<std::string>& headers) {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_url = ignore_data;
  settings.on_header_field = ignore_data;
  settings.on_header_value = ignore_data;
  settings.on_headers_complete = header_done;
  size_t parsed = 0;
  for (const std::string& header : headers) {
    http_parser parser;
    http_parser_init(&parser, is_response(header) ? HTTP_RESPONSE : HTTP_REQUEST);
    parser.data = &parsed;
    http_parser_execute(&parser, &settings, header.data(), header.size());
  }
  return parsed;
}

void BM_ParseHeaders(benchmark::State& state) {
  const std::vector<std::string> headers = recorded_headers();
  double ours_total = 0;
  double reference_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const size_t ours = parse_ours(headers);
    const double ours_time = seconds(Clock::now() - start);
    start = Clock::now();
    const size_t reference = parse_reference(headers);
    const double reference_time = seconds(Clock::now() - start);
    if (headers.empty() || ours != headers.size() || reference != headers.size()) {
      state.SkipWithError("a recorded header did not parse");
      break;
    }
    state.SetIterationTime(ours_time);
    ours_total += ours_time;
    reference_total += reference_time;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * headers.size()));
  state.counters["headers"] = static_cast<double>(headers.size());
  state.counters["ratio_to_http_parser"] = reference_total > 0 ? ours_total / reference_total : 0;
}

constexpr size_t kBodyBytes = 1 << 20;

std::string chunked_body(size_t chunk) {
  std::string body;
  for (size_t at = 0; at < kBodyBytes; at += chunk) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", chunk);
    body += size;
    for (size_t i = 0; i < chunk; ++i) body += static_cast<char>('a' + (at + i) % 26);
    body += "\r\n";
  }
  return body + "0\r\n\r\n";
}

uint64_t g_decoded_bytes = 0;

NTSTATUS count_decoded(HttpBodyRecord* record) {
  g_decoded_bytes += record->length;
  return STATUS_SUCCESS;
}

// Ours: the body in pieces through the decoder; the bytes decoded.
uint64_t decode_ours(const std::string& body, size_t piece) {
  HttpRequestDecoders decoders = {};
  HttpBodyConsumer consumer = nullptr;
  if (HttpTransferDecoderSetup(&decoders.response, &consumer, kHttpTransferChunked, count_decoded, ~ULONG64{0}) !=
      STATUS_SUCCESS) {
    return 0;
  }
  g_decoded_bytes = 0;
  for (size_t at = 0; at < body.size(); at += piece) {
    const size_t length = std::min(piece, body.size() - at);
    HttpBodyRecord record = {0, &decoders, reinterpret_cast<const UCHAR*>(body.data() + at), length};
    consumer(&record);
  }
  HttpTransferDecoderFree(decoders.response);
  return g_decoded_bytes;
}

int count_body(http_parser* parser, const char*, size_t length) {
  *static_cast<uint64_t*>(parser->data) += length;
  return 0;
}

// http_parser: a response header announcing chunked coding, then the body in the same pieces.
uint64_t decode_reference(const std::string& body, size_t piece) {
  static const std::string kHeader = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_body = count_body;
  http_parser parser;
  http_parser_init(&parser, HTTP_RESPONSE);
  uint64_t decoded = 0;
  parser.data = &decoded;
  http_parser_execute(&parser, &settings, kHeader.data(), kHeader.size());
  for (size_t at = 0; at < body.size(); at += piece) {
    const size_t length = std::min(piece, body.size() - at);
    http_parser_execute(&parser, &settings, body.data() + at, length);
  }
  return decoded;
}

void BM_ChunkedDecode(benchmark::State& state) {
  const std::string body = chunked_body(static_cast<size_t>(state.range(0)));
  const auto piece = static_cast<size_t>(state.range(1));
  double ours_total = 0;
  double reference_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const uint64_t ours = decode_ours(body, piece);
    const double ours_time = seconds(Clock::now() - start);
    start = Clock::now();
    const uint64_t reference = decode_reference(body, piece);
    const double reference_time = seconds(Clock::now() - start);
    if (ours != kBodyBytes || reference != kBodyBytes) {
      state.SkipWithError("the decoders gave different byte counts");
      break;
    }
    state.SetIterationTime(ours_time);
    ours_total += ours_time;
    reference_total += reference_time;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
  state.counters["ratio_to_http_parser"] = reference_total > 0 ? ours_total / reference_total : 0;
}

void chunk_sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"chunk", "piece"});
  for (int64_t chunk : {64, 4096}) {
    for (int64_t piece : {1460, 65536}) benchmark->Args({chunk, piece});
  }
  benchmark->UseManualTime();
}

BENCHMARK(BM_ParseHeaders)->UseManualTime();
BENCHMARK(BM_ChunkedDecode)->Apply(chunk_sizes);

}  // namespace

int main(int argc, char** argv) {
  bench_support::start_kernel();
  const bool ran = bench_support::run_benchmarks(argc, argv);
  const int result = bench_support::stop_kernel();
  return ran ? result : 1;
}
