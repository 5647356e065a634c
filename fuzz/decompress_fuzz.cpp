// libFuzzer target of the inflater over any stream of either kind (raw deflate or gzip), cut into
// chunks of the input's size and inflated into an output buffer of the input's size; the last chunk
// carries the input's flags. Every callback stays within the buffer and is a full buffer unless a
// flush or the finish asked for the tail; a context that turned inactive takes no more callbacks;
// after Corbel unloads, the pool holds what it held before the input (fuzz/corbel_run.h).
//
// Input layout: content_testing::read_decompress_input; seeds in fuzz/corpus/decompress/ are
// content_testing::sample_decompress_inputs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corbel/decompress.h"
#include "corbel_run.h"
#include "testing/content/fuzz_samples.h"

namespace {

using fuzz_corbel::require;

struct Watch {
  std::vector<uint8_t>* buffer;
  ULONG flags;
  uint64_t calls;
  volatile uint8_t sink;
};

NTSTATUS receive(PVOID context, PVOID data, ULONG64 length) {
  auto* watch = static_cast<Watch*>(context);
  require(data == watch->buffer->data(), "the callback sees the caller's buffer");
  require(length > 0 && length <= watch->buffer->size(), "with bytes inside it");
  require(length == watch->buffer->size() || watch->flags != 0, "a tail comes only with a flush or the finish");
  const auto* bytes = static_cast<const uint8_t*>(data);
  watch->sink = static_cast<uint8_t>(bytes[0] ^ bytes[length - 1]);
  ++watch->calls;
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const content_testing::DecompressFuzzInput input = content_testing::read_decompress_input(data, size);
  if (input.stream == nullptr) return 0;
  fuzz_corbel::CorbelRun corbel;
  std::vector<uint8_t> buffer(input.buffer);
  DecompressCtx ctx;
  require(Decompress_InitContext(input.kind, buffer.data(), buffer.size(), &ctx) == STATUS_SUCCESS, "init succeeds");
  require(ctx.active == 1, "a context of a known kind with a buffer is active");
  Watch watch{&buffer, 0, 0, 0};
  size_t at = 0;
  do {
    const size_t length = std::min(input.chunk, input.stream_size - at);
    watch.flags = at + length == input.stream_size ? input.last_flags : 0;
    const bool was_active = ctx.active != 0;
    const uint64_t calls_before = watch.calls;
    Decompress_ProcessChunk(&ctx, input.stream + at, static_cast<ULONG>(length), watch.flags, receive, &watch);
    require(was_active || watch.calls == calls_before, "an inactive context takes no more callbacks");
    at += length;
  } while (at < input.stream_size);
  require(Decompress_ClearContext(&ctx) == STATUS_SUCCESS, "clear succeeds");
  return 0;
}
