// libFuzzer target of the chunked transfer decoder (Gatrel's trafficflt/http): one body decoded in
// one call and again in calls split where the input says.
//
// Input: a mode byte (bit 0: a requested size of 4096 bytes, which a full buffer stops; otherwise
// the default, all ones, whose full buffers go on to the next consumer), four bytes seeding the
// split points, then the body. The decoded bytes do not depend on the splits while no call fills
// the buffer (with the default never, since a full buffer is passed on and emptied); no delivery
// is larger than the buffer and none comes after the decoder stopped. Nothing of "trHt" is held
// after the decoders are freed.
//
// Runs inside the stand-in kernel, started once; the seeds in fuzz/corpus/http_chunked/ are bodies
// recorded from curl and nginx on the loopback and the decoder's own cases.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_kernel.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "trafficflt/http/http_transfer_decoder.h"

namespace {

using fuzz_kernel::require;

struct Run {
  std::string decoded;
  bool filled = false;  // a delivery the size of the buffer
};

Run* g_run = nullptr;
ULONG64 g_capacity = 0;
bool g_stopped_before = false;

NTSTATUS collect(HttpBodyRecord* record) {
  require(record->length <= g_capacity, "a delivery larger than the buffer");
  require(!g_stopped_before, "a delivery after the decoder stopped");
  g_run->decoded.append(reinterpret_cast<const char*>(record->data), record->length);
  if (record->length == g_capacity) g_run->filled = true;
  return STATUS_SUCCESS;
}

Run decode(std::string_view body, ULONG64 requested, const std::vector<size_t>& cuts) {
  Run run;
  HttpRequestDecoders decoders = {};
  HttpBodyConsumer consumer = nullptr;
  require(NT_SUCCESS(HttpTransferDecoderSetup(&decoders.request, &consumer, kHttpTransferChunked, collect, requested)),
          "the decoder's set-up failed");
  g_run = &run;
  g_capacity = decoders.request->capacity;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : body.size();
    g_stopped_before = decoders.request->state == kHttpTransferStopped;
    HttpBodyRecord record = {1, &decoders, reinterpret_cast<const UCHAR*>(body.data() + from), to - from};
    require(consumer(&record) == STATUS_SUCCESS, "the chain failed");
    from = to;
  }
  g_run = nullptr;
  HttpTransferDecoderFree(decoders.request);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_kernel::start_kernel_once();
  if (size < 5) return 0;
  const ULONG64 requested = (data[0] & 1) != 0 ? 4096 : ~ULONG64{0};
  uint32_t seed = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                  static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
  const std::string_view body(reinterpret_cast<const char*>(data) + 5, size - 5);

  std::vector<size_t> cuts;
  for (size_t at = 0; body.size() > 1;) {
    seed = seed * 1103515245u + 12345u;
    at += 1 + (seed >> 16) % 64;
    if (at >= body.size()) break;
    cuts.push_back(at);
  }
  const Run whole = decode(body, requested, {});
  const Run split = decode(body, requested, cuts);
  if (requested == ~ULONG64{0} || (!whole.filled && !split.filled)) {
    require(whole.decoded == split.decoded, "decoded bytes that depend on the splits");
  }
  require(km::control::pool_stats(km::pool_tag("trHt")).live_blocks == 0, "a 'trHt' block left behind");
  return 0;
}
