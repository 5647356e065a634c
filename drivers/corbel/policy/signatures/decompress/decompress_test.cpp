// The inflater: contexts that stay inactive, delivery in buffer-sized pieces with the tail at a
// flush or the finish, stream errors that deactivate for good, the callback's status, zlib's memory
// from "tzli" and its failures.

#include "corbel/decompress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "content/compressed_streams.h"
#include "testing/content/fuzz_samples.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using content_making::compress;
using content_making::sample_text;
using content_making::StreamFraming;

// Pool tag of zlib's memory. A live_blocks count of 0 after each clear shows that every block was
// freed.
constexpr ULONG kTzli = km::pool_tag("tzli");

// Records every callback; answers `answer`, or `failure` on call number `fail_at` (from 1).
struct Collector {
  // One entry per callback, each a copy of the bytes that call was given.
  std::vector<std::vector<uint8_t>> calls;
  NTSTATUS answer = STATUS_SUCCESS;
  // 0 never matches a call number, since counting starts at 1.
  size_t fail_at = 0;
  NTSTATUS failure = STATUS_UNSUCCESSFUL;

  static NTSTATUS receive(PVOID context, PVOID data, ULONG64 length) {
    auto* self = static_cast<Collector*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    self->calls.emplace_back(bytes, bytes + length);
    // Checked after the append, so fail_at 3 answers failure on the third call.
    return self->calls.size() == self->fail_at ? self->failure : self->answer;
  }

  std::vector<uint8_t> joined() const {
    std::vector<uint8_t> out;
    for (const auto& call : calls) out.insert(out.end(), call.begin(), call.end());
    return out;
  }
};

class DecompressTest : public testing_support::KernelTest {
 protected:
  // Narrows the length to ULONG, the type the routine takes.
  NTSTATUS feed(DecompressCtx& ctx, const uint8_t* data, size_t length, ULONG flags, Collector& collector) {
    return Decompress_ProcessChunk(&ctx, data, static_cast<ULONG>(length), flags, Collector::receive, &collector);
  }
};

struct InactiveCase {
  const char* name;
  ULONG kind;
  bool buffer;
  ULONG64 size;
};

TEST_F(DecompressTest, ContextsThatStayInactiveIgnoreEveryChunk) {
  // Kinds 0 and 3 are neither raw deflate nor gzip, and 0x100000000 truncates to a zero-size
  // buffer. Each case must leave the context inactive with no zlib memory taken.
  const InactiveCase cases[] = {
      {"kind0", 0, true, 64},       {"kind3", 3, true, 64},
      {"sizeZero", 2, true, 0},     {"sizeWithZeroLowHalf", 1, true, 0x100000000ull},
      {"nullBuffer", 2, false, 64},
  };
  const std::vector<uint8_t> stream = compress(sample_text(500), StreamFraming::kGzip);
  for (const InactiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer(64);
    DecompressCtx ctx;
    // Filling the context with 0xCD shows that InitContext sets every field itself rather than
    // relying on the caller.
    std::memset(&ctx, 0xCD, sizeof(ctx));
    EXPECT_EQ(Decompress_InitContext(c.kind, c.buffer ? buffer.data() : nullptr, c.size, &ctx), STATUS_SUCCESS);
    EXPECT_EQ(ctx.active, 0);
    // No zlib state was allocated for an inactive context.
    EXPECT_EQ(km::control::pool_stats(kTzli).live_blocks, 0u);
    Collector collector;
    // Even a whole gzip stream with finish gives no call and success.
    EXPECT_EQ(feed(ctx, stream.data(), stream.size(), kDecompressFinish, collector), STATUS_SUCCESS);
    EXPECT_TRUE(collector.calls.empty());
    EXPECT_EQ(Decompress_ClearContext(&ctx), STATUS_SUCCESS);
  }
}

struct DeliveryCase {
  StreamFraming framing;
  ULONG kind;
  size_t buffer_size;
  size_t chunk_size;
  size_t text_size;
};

TEST_F(DecompressTest, FullBuffersComeAsTheyFillAndTheTailAtTheFinish) {
  // Buffers range from 1 to 65536 bytes, and chunks from 1 byte to more than the whole stream. A
  // 5000-byte text in a 5000-byte buffer fills exactly one buffer, so it has no tail.
  const DeliveryCase cases[] = {
      {StreamFraming::kGzip, kDecompressGzip, 256, 7, 5000},
      {StreamFraming::kGzip, kDecompressGzip, 1, 100, 300},
      {StreamFraming::kGzip, kDecompressGzip, 4096, 1, 10000},
      {StreamFraming::kGzip, kDecompressGzip, 1000, 100000, 50000},
      {StreamFraming::kGzip, kDecompressGzip, 5000, 64, 5000},  // exactly one buffer
      {StreamFraming::kRawDeflate, kDecompressRawDeflate, 333, 13, 20000},
      {StreamFraming::kRawDeflate, kDecompressRawDeflate, 65536, 4096, 200000},
  };
  for (const DeliveryCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", buffer " << c.buffer_size << ", chunk " << c.chunk_size);
    const std::vector<uint8_t> text = sample_text(c.text_size, static_cast<uint32_t>(c.chunk_size));
    const std::vector<uint8_t> stream = compress(text, c.framing);
    std::vector<uint8_t> buffer(c.buffer_size);
    DecompressCtx ctx;
    ASSERT_EQ(Decompress_InitContext(c.kind, buffer.data(), buffer.size(), &ctx), STATUS_SUCCESS);
    ASSERT_EQ(ctx.active, 1);
    Collector collector;
    size_t at = 0;
    // Chunks are fed without flags, so only full buffers may reach the collector.
    while (at < stream.size()) {
      const size_t length = std::min(c.chunk_size, stream.size() - at);
      EXPECT_EQ(feed(ctx, stream.data() + at, length, 0, collector), STATUS_SUCCESS);
      at += length;
    }
    // Every callback before the finish received a full buffer.
    for (const auto& call : collector.calls) EXPECT_EQ(call.size(), c.buffer_size);
    const size_t full_calls = collector.calls.size();
    // For example, 5000 bytes in 256-byte buffers give 19 full calls before the finish.
    EXPECT_EQ(full_calls, text.size() / c.buffer_size);
    EXPECT_EQ(feed(ctx, nullptr, 0, kDecompressFinish, collector), STATUS_SUCCESS);
    // The finish adds one call only when the text does not divide evenly. 5000 % 256 is 136, so a
    // 20th call carries those bytes.
    EXPECT_EQ(collector.calls.size(), full_calls + (text.size() % c.buffer_size != 0 ? 1 : 0));
    EXPECT_EQ(collector.joined(), text);
    EXPECT_EQ(ctx.active, 1);  // the end of the stream leaves the context active
    // Bytes past the end give nothing.
    EXPECT_EQ(feed(ctx, stream.data(), 10, kDecompressFinish, collector), STATUS_SUCCESS);
    EXPECT_EQ(collector.joined(), text);
    EXPECT_EQ(Decompress_ClearContext(&ctx), STATUS_SUCCESS);
    EXPECT_EQ(ctx.active, 0);
    // Clearing the context returns all of zlib's memory.
    EXPECT_EQ(km::control::pool_stats(kTzli).live_blocks, 0u);
  }
}

TEST_F(DecompressTest, AFlushDeliversThePartialBufferAndTheNextChunkStartsAfresh) {
  const std::vector<uint8_t> text = sample_text(1000);
  const std::vector<uint8_t> stream = compress(text, StreamFraming::kRawDeflate);
  std::vector<uint8_t> buffer(4096);
  DecompressCtx ctx;
  Decompress_InitContext(kDecompressRawDeflate, buffer.data(), buffer.size(), &ctx);
  Collector collector;
  const size_t half = stream.size() / 2;
  // The first half, fed with no flag, holds its output: the 1000 bytes fit the 4096-byte buffer,
  // so no call is made.
  EXPECT_EQ(feed(ctx, stream.data(), half, 0, collector), STATUS_SUCCESS);
  EXPECT_TRUE(collector.calls.empty());
  // The flush delivers the held part together with the rest in one 1000-byte call.
  EXPECT_EQ(feed(ctx, stream.data() + half, stream.size() - half, kDecompressFlush, collector), STATUS_SUCCESS);
  ASSERT_EQ(collector.calls.size(), 1u);
  EXPECT_EQ(collector.calls[0], text);
  // Finish wins over flush and, with nothing new, calls nobody.
  EXPECT_EQ(feed(ctx, nullptr, 0, kDecompressFlush | kDecompressFinish, collector), STATUS_SUCCESS);
  EXPECT_EQ(collector.calls.size(), 1u);
  Decompress_ClearContext(&ctx);
}

struct BrokenCase {
  const char* name;
  StreamFraming framing;
  ULONG kind;
  size_t damage_at;     // the byte whose bits are set
  uint8_t damage_bits;  // 0: the stream as made
};

TEST_F(DecompressTest, StreamErrorsDeactivateForGood) {
  // Each case makes zlib refuse the stream before any output, either through the wrong framing for
  // the kind or through bits set in an early header byte.
  const BrokenCase cases[] = {
      {"zlibFramingAsRawDeflate", StreamFraming::kZlib, kDecompressRawDeflate, 0, 0},
      {"zlibFramingAsGzip", StreamFraming::kZlib, kDecompressGzip, 0, 0},
      {"rawDeflateAsGzip", StreamFraming::kRawDeflate, kDecompressGzip, 0, 0},
      {"gzipBadMagic", StreamFraming::kGzip, kDecompressGzip, 1, 0x74},
      {"rawDeflateReservedBlockType", StreamFraming::kRawDeflate, kDecompressRawDeflate, 0, 0x06},
  };
  const std::vector<uint8_t> text = sample_text(3000);
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> stream = compress(text, c.framing);
    // Damage bits of 0 leave the stream as made.
    stream[c.damage_at] |= c.damage_bits;
    std::vector<uint8_t> buffer(512);
    DecompressCtx ctx;
    Decompress_InitContext(c.kind, buffer.data(), buffer.size(), &ctx);
    Collector collector;
    // A stream error is logged, not returned, so the result stays success.
    EXPECT_EQ(feed(ctx, stream.data(), stream.size(), kDecompressFinish, collector), STATUS_SUCCESS);
    EXPECT_TRUE(collector.calls.empty());
    EXPECT_EQ(ctx.active, 0);
    const std::vector<uint8_t> good = compress(text, StreamFraming::kGzip);
    // Once deactivated, the context ignores even a good stream.
    EXPECT_EQ(feed(ctx, good.data(), good.size(), kDecompressFinish, collector), STATUS_SUCCESS);
    EXPECT_TRUE(collector.calls.empty());
    Decompress_ClearContext(&ctx);
    EXPECT_EQ(km::control::pool_stats(kTzli).live_blocks, 0u);
  }
}

TEST_F(DecompressTest, CorruptionMidStreamStopsTheCallbacks) {
  const std::vector<uint8_t> text = sample_text(100000);
  std::vector<uint8_t> stream = compress(text, StreamFraming::kGzip, 1);
  const size_t middle = stream.size() / 2;
  // Sixty-four bytes of 0xFF in the middle corrupt the stream after some output has already been
  // produced.
  for (size_t i = middle; i < middle + 64; ++i) stream[i] = 0xFF;
  std::vector<uint8_t> buffer(1024);
  DecompressCtx ctx;
  Decompress_InitContext(kDecompressGzip, buffer.data(), buffer.size(), &ctx);
  Collector collector;
  feed(ctx, stream.data(), stream.size(), kDecompressFinish, collector);
  EXPECT_EQ(ctx.active, 0);
  // Only full buffers came before the error, and not all of them.
  const std::vector<uint8_t> got = collector.joined();
  EXPECT_LT(got.size(), text.size());
  // Whole multiples of 1024 show that the partial buffer at the error was dropped, not delivered.
  EXPECT_EQ(got.size() % buffer.size(), 0u);
  // At least the first buffer came through intact.
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1024, text.begin()));
  const size_t calls = collector.calls.size();
  // The deactivated context calls nobody again.
  feed(ctx, stream.data(), stream.size(), kDecompressFinish, collector);
  EXPECT_EQ(collector.calls.size(), calls);
  Decompress_ClearContext(&ctx);
}

TEST_F(DecompressTest, TheCallbacksStatusIsTheResultAndANegativeOneStopsTheChunk) {
  const std::vector<uint8_t> text = sample_text(10000);
  const std::vector<uint8_t> stream = compress(text, StreamFraming::kGzip);
  std::vector<uint8_t> buffer(1000);
  DecompressCtx ctx;
  Decompress_InitContext(kDecompressGzip, buffer.data(), buffer.size(), &ctx);
  Collector collector;
  collector.answer = STATUS_PENDING;  // a success other than 0 comes back as it is
  // The third call answers STATUS_UNSUCCESSFUL. The chunk stops after 3000 of the 10000 bytes, and
  // that failure becomes the result.
  collector.fail_at = 3;
  EXPECT_EQ(feed(ctx, stream.data(), stream.size(), 0, collector), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(collector.calls.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.begin() + 3000), collector.joined());
  EXPECT_EQ(ctx.active, 1);  // the callback's refusal is no stream error
  Decompress_ClearContext(&ctx);

  // Without a refusal every call's status comes back, the last one as the result.
  Collector passing;
  passing.answer = STATUS_PENDING;
  // InitContext clears the context again, so the cleared one can be reused.
  Decompress_InitContext(kDecompressGzip, buffer.data(), buffer.size(), &ctx);
  // Every call answered STATUS_PENDING, and the tail's call, the last one, sets the result.
  EXPECT_EQ(feed(ctx, stream.data(), stream.size(), kDecompressFinish, passing), STATUS_PENDING);
  EXPECT_EQ(passing.joined(), text);
  EXPECT_EQ(feed(ctx, nullptr, 0, kDecompressFinish, passing), STATUS_SUCCESS);  // no call, 0
  Decompress_ClearContext(&ctx);
}

TEST_F(DecompressTest, ZlibMemoryFailuresDeactivate) {
  const std::vector<uint8_t> stream = compress(sample_text(5000), StreamFraming::kGzip);
  for (uint64_t nth : {1, 2}) {  // the stream's state at the start, its window at the first output
    SCOPED_TRACE(nth);
    std::vector<uint8_t> buffer(256);
    const uint64_t failures_before = km::control::pool_stats(kTzli).failures;
    // A first-allocation failure makes inflateInit2 fail, so the context never activates. A
    // second-allocation failure happens inside the first inflate, which deactivates the context.
    // Both cases still return success.
    km::control::fail_nth_allocation(kTzli, nth);
    DecompressCtx ctx;
    EXPECT_EQ(Decompress_InitContext(kDecompressGzip, buffer.data(), buffer.size(), &ctx), STATUS_SUCCESS);
    EXPECT_EQ(ctx.active, nth == 1 ? 0 : 1);
    Collector collector;
    EXPECT_EQ(feed(ctx, stream.data(), stream.size(), kDecompressFinish, collector), STATUS_SUCCESS);
    EXPECT_TRUE(collector.calls.empty());
    EXPECT_EQ(ctx.active, 0);
    // Exactly the one injected failure occurred, with no retry.
    EXPECT_EQ(km::control::pool_stats(kTzli).failures, failures_before + 1);
    Decompress_ClearContext(&ctx);
    EXPECT_EQ(km::control::pool_stats(kTzli).live_blocks, 0u);
    // Resets the injected failures so that later cases and tests allocate normally.
    km::control::reset_pool_failures();
  }
}

TEST_F(DecompressTest, NullArgumentsAreRefused) {
  // A null context is the only refusal InitContext gives.
  EXPECT_EQ(Decompress_InitContext(kDecompressGzip, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Decompress_ClearContext(nullptr), STATUS_SUCCESS);
  Collector collector;
  // A null or inactive context answers success before the callback and input are checked.
  EXPECT_EQ(Decompress_ProcessChunk(nullptr, "x", 1, 0, Collector::receive, &collector), STATUS_SUCCESS);
  std::vector<uint8_t> buffer(64);
  DecompressCtx ctx;
  Decompress_InitContext(kDecompressGzip, buffer.data(), buffer.size(), &ctx);
  EXPECT_EQ(Decompress_ProcessChunk(&ctx, "x", 1, 0, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  // Null input with a nonzero length is refused, while null input with length 0 is a valid finish.
  EXPECT_EQ(Decompress_ProcessChunk(&ctx, nullptr, 5, 0, Collector::receive, &collector), STATUS_INVALID_PARAMETER);
  // Refused arguments do not deactivate the context.
  EXPECT_EQ(ctx.active, 1);
  Decompress_ClearContext(&ctx);
  EXPECT_EQ(Decompress_ClearContext(&ctx), STATUS_SUCCESS);  // twice is harmless
}

// The seed files ending in ".input" under DECOMPRESS_SEED_DIR must equal
// sample_decompress_inputs().
TEST(DecompressSeedTest, FuzzSeedsAreTheSamples) {
  testing_support::expect_seeds_are_samples(DECOMPRESS_SEED_DIR, ".input", "NP_UPDATE_DECOMPRESS_SEEDS",
                                            content_testing::sample_decompress_inputs());
}

TEST(DecompressSeedTest, InputsAreRead) {
  // The first byte gives the kind and the last flags. The next two bytes, each plus one, give
  // chunk 17 and buffer 100, and the stream is whatever follows those three bytes.
  const uint8_t input[] = {0x05, 16, 99, 0x1F, 0x8B};
  const content_testing::DecompressFuzzInput read = content_testing::read_decompress_input(input, sizeof(input));
  EXPECT_EQ(read.kind, kDecompressGzip);
  EXPECT_EQ(read.last_flags, kDecompressFinish);
  EXPECT_EQ(read.chunk, 17u);
  EXPECT_EQ(read.buffer, 100u);
  EXPECT_EQ(read.stream, input + 3);
  EXPECT_EQ(read.stream_size, 2u);
  // Two bytes are too short for the three-byte header, so there is no stream.
  EXPECT_EQ(content_testing::read_decompress_input(input, 2).stream, nullptr);
}

}  // namespace
