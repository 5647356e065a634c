/*
 * Unit tests for the chunked transfer decoder. Each test sets up a decoder in a fixture-owned
 * HttpRequestDecoders, mostly the response side, and feeds bytes through whatever consumer Setup
 * chose. `record_delivery` stands in as the next consumer: it stores each delivery as a string and
 * returns `g_answer`. Tests then compare what was delivered, the decoder's state and its capacity.
 * TearDown frees both sides' decoders, so a test may leave them allocated.
 */
#include "trafficflt/http/http_transfer_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"

namespace {

// What the next consumer was given, call by call; its answer.
std::vector<std::string>* g_delivered = nullptr;
// A test sets this to make every later delivery fail. SetUp resets it to success.
NTSTATUS g_answer = STATUS_SUCCESS;

NTSTATUS record_delivery(HttpBodyRecord* record) {
  g_delivered->emplace_back(reinterpret_cast<const char*>(record->data), record->length);
  return g_answer;
}

class HttpTransferDecoderTest : public mem_testing::MemUtilsTest {
 protected:
  void SetUp() override {
    MemUtilsTest::SetUp();
    g_delivered = &delivered_;
    g_answer = STATUS_SUCCESS;
  }
  void TearDown() override {
    HttpTransferDecoderFree(decoders_.request);
    HttpTransferDecoderFree(decoders_.response);
    g_delivered = nullptr;
    MemUtilsTest::TearDown();
  }

  // The response side set up for `kind` with `requested` bytes.
  NTSTATUS set_up(ULONG kind, ULONG64 requested) {
    return HttpTransferDecoderSetup(&decoders_.response, &consumer_, kind, record_delivery, requested);
  }

  // One call of the chain with `data`; the consumer's answer.
  NTSTATUS feed(std::string_view data) {
    // The leading 0 selects the response-side decoder; the request-side test uses 1.
    HttpBodyRecord record = {0, &decoders_, reinterpret_cast<const UCHAR*>(data.data()), data.size()};
    return consumer_(&record);
  }

  // Everything delivered, joined.
  std::string decoded() const {
    std::string all;
    for (const std::string& piece : delivered_) all += piece;
    return all;
  }

  HttpRequestDecoders decoders_ = {};
  HttpBodyConsumer consumer_ = nullptr;
  std::vector<std::string> delivered_;
};

// Frames `data` as one chunk with a lowercase hex size line, e.g. "tail" becomes "4\r\ntail\r\n".
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + data + "\r\n";
}

TEST_F(HttpTransferDecoderTest, TheLastChunkStopsDecoding) {
  ASSERT_EQ(set_up(kHttpTransferChunked, 4096), STATUS_SUCCESS);
  EXPECT_EQ(consumer_, HttpTransferDecode);
  EXPECT_EQ(feed("4\r\nabcd\r\n0\r\n\r\n"), STATUS_SUCCESS);
  EXPECT_EQ(delivered_, std::vector<std::string>{"abcd"});
  EXPECT_EQ(decoders_.response->state, kHttpTransferStopped);
  EXPECT_EQ(feed("4\r\nmore\r\n"), STATUS_SUCCESS);
  // The second feed makes no delivery at all, not even an empty one, because Decode returns before
  // the loop when stopped.
  EXPECT_EQ(delivered_.size(), 1u);  // the next consumer is not called once stopped
}

// The size 0x1a (26) and its CRLF arrive split over calls. Calls that add no data still deliver an
// empty string, because every call ends with one pass_on.
TEST_F(HttpTransferDecoderTest, ASizeSplitFromItsLineAcrossCallsDecodes) {
  ASSERT_EQ(set_up(kHttpTransferChunked, 4096), STATUS_SUCCESS);
  const std::string data(26, 'z');
  EXPECT_EQ(feed("1"), STATUS_SUCCESS);
  EXPECT_EQ(feed("a\r"), STATUS_SUCCESS);
  EXPECT_EQ(feed("\n" + data.substr(0, 10)), STATUS_SUCCESS);
  EXPECT_EQ(feed(data.substr(10) + "\r"), STATUS_SUCCESS);
  EXPECT_EQ(feed("\nA\r\n0123456789\r\n"), STATUS_SUCCESS);
  const std::vector<std::string> expected = {"", "", data.substr(0, 10), data.substr(10), "0123456789"};
  EXPECT_EQ(delivered_, expected);
  // After the second chunk ("A", 10 bytes) and its CRLF, the decoder waits for the next size line.
  EXPECT_EQ(decoders_.response->state, kHttpChunkSize);
}

struct StopCase {
  std::string_view input;
  std::string_view decoded;
  const char* why;
};

// Each case runs against a fresh setup. Bytes copied before the stop are still delivered, in one
// call. Only "the largest size" leaves the decoder running: 16 hex digits still fit in 64 bits, so
// it copies "ab" and waits for more.
const StopCase kStopCases[] = {
    {"4;x=1\r\nabcd\r\n", "", "a chunk extension"},
    {"4 \r\nabcd\r\n", "", "a blank after the size"},
    {"\r\n", "", "no size: a last chunk of size 0"},
    {"4\r\rabcd", "", "no LF after the size"},
    {"2\r\nabX\r\n2\r\ncd\r\n", "ab", "no CR after the data"},
    {"2\r\nab\rX2\r\ncd\r\n", "ab", "no LF after the data"},
    {"10000000000000002\r\nab\r\n", "", "a size past 64 bits (2 once wrapped)"},
    {"ffffffffffffffff\r\nab", "ab", "the largest size"},
    {"0\r\nTrailer: x\r\n\r\n", "", "trailers are not read"},
};

TEST_F(HttpTransferDecoderTest, MalformedLinesStopDecodingForTheRestOfTheMessage) {
  for (const StopCase& c : kStopCases) {
    SCOPED_TRACE(c.why);
    delivered_.clear();
    ASSERT_EQ(set_up(kHttpTransferChunked, 4096), STATUS_SUCCESS);
    EXPECT_EQ(feed(c.input), STATUS_SUCCESS);
    EXPECT_EQ(decoded(), c.decoded);
    EXPECT_EQ(delivered_.size(), 1u);
    const bool stopped = decoders_.response->state == kHttpTransferStopped;
    EXPECT_EQ(stopped, std::string_view(c.why) != "the largest size");
    if (!stopped) continue;
    // Once stopped, a well-formed chunk is ignored and nothing more is delivered.
    EXPECT_EQ(feed("1\r\nz\r\n"), STATUS_SUCCESS);
    EXPECT_EQ(delivered_.size(), 1u);
  }
}

TEST_F(HttpTransferDecoderTest, ASmallRequestedCapacityStopsAfterThatManyBytes) {
  struct Case {
    ULONG64 requested;
    size_t capacity;
  };
  // Requests below 4096 get a capacity of 4096; above that, capacity equals the request. Each feed
  // carries 904 bytes more than the capacity. Since requested ≤ capacity, the decoder stops at the
  // full buffer, and only its end-of-call delivery is made.
  for (const Case& c : {Case{4096, 4096}, Case{100, 4096}, Case{0, 4096}, Case{5000, 5000}, Case{65536, 65536}}) {
    SCOPED_TRACE(c.requested);
    delivered_.clear();
    ASSERT_EQ(set_up(kHttpTransferChunked, c.requested), STATUS_SUCCESS);
    EXPECT_EQ(decoders_.response->capacity, c.capacity);
    const std::string data(c.capacity + 904, 'q');
    EXPECT_EQ(feed(chunk(data) + chunk("next")), STATUS_SUCCESS);
    EXPECT_EQ(delivered_, std::vector<std::string>{data.substr(0, c.capacity)});
    EXPECT_EQ(decoders_.response->state, kHttpTransferStopped);
  }
}

// An unlimited request takes the capacity limit and keeps passing on full buffers. The chunk thus
// arrives as two full buffers, then the remainder together with "tail" at the end of the call.
TEST_F(HttpTransferDecoderTest, TheDefaultDecodesAChunkLargerThan64KiBWhole) {
  ASSERT_EQ(set_up(kHttpTransferChunked, ~ULONG64{0}), STATUS_SUCCESS);
  EXPECT_EQ(decoders_.response->capacity, kHttpDecoderCapacityLimit);
  std::string data;
  for (size_t i = 0; i < 150000; ++i) data += static_cast<char>('a' + i % 26);
  EXPECT_EQ(feed(chunk(data) + chunk("tail") + "0\r\n\r\n"), STATUS_SUCCESS);
  EXPECT_EQ(decoded(), data + "tail");
  ASSERT_EQ(delivered_.size(), 3u);
  EXPECT_EQ(delivered_[0].size(), kHttpDecoderCapacityLimit);
  EXPECT_EQ(delivered_[1].size(), kHttpDecoderCapacityLimit);
  EXPECT_EQ(decoders_.response->state, kHttpTransferStopped);
}

// The consumer's failure is returned as soon as the first full buffer is passed on. No end-of-call
// delivery follows.
TEST_F(HttpTransferDecoderTest, AFailingConsumerEndsTheCallWithItsStatus) {
  ASSERT_EQ(set_up(kHttpTransferChunked, ~ULONG64{0}), STATUS_SUCCESS);
  g_answer = STATUS_ACCESS_DENIED;
  const std::string data(70000, 'x');
  EXPECT_EQ(feed(chunk(data)), STATUS_ACCESS_DENIED);
  EXPECT_EQ(delivered_.size(), 1u);  // the first full buffer
}

TEST_F(HttpTransferDecoderTest, ASetupWithoutSlotConsumerOrNextIsRefused) {
  EXPECT_EQ(HttpTransferDecoderSetup(nullptr, &consumer_, kHttpTransferChunked, record_delivery, 4096),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HttpTransferDecoderSetup(&decoders_.response, nullptr, kHttpTransferChunked, record_delivery, 4096),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HttpTransferDecoderSetup(&decoders_.response, &consumer_, kHttpTransferChunked, nullptr, 4096),
            STATUS_INVALID_PARAMETER);
  // Each refused setup leaves both the slot and the consumer untouched.
  EXPECT_EQ(decoders_.response, nullptr);
  EXPECT_EQ(consumer_, nullptr);
}

TEST_F(HttpTransferDecoderTest, AKindOtherThanChunkedPassesThrough) {
  ASSERT_EQ(set_up(kHttpTransferNone, 4096), STATUS_SUCCESS);
  // For a kind other than chunked, Setup makes the next consumer the chain's consumer, so bytes
  // reach it unchanged.
  EXPECT_EQ(consumer_, record_delivery);
  EXPECT_EQ(feed("4\r\nabcd\r\n"), STATUS_SUCCESS);
  EXPECT_EQ(delivered_, std::vector<std::string>{"4\r\nabcd\r\n"});
}

TEST_F(HttpTransferDecoderTest, EachSideHasItsOwnDecoder) {
  HttpBodyConsumer request_consumer = nullptr;
  ASSERT_EQ(HttpTransferDecoderSetup(&decoders_.request, &request_consumer, kHttpTransferChunked, record_delivery,
                                     4096),
            STATUS_SUCCESS);
  ASSERT_EQ(set_up(kHttpTransferChunked, 4096), STATUS_SUCCESS);
  const std::string_view request = "1\r\n";
  // The request side reads "1\r\n" and waits for one data byte. The response decoder is left at
  // its size state.
  HttpBodyRecord record = {1, &decoders_, reinterpret_cast<const UCHAR*>(request.data()), request.size()};
  EXPECT_EQ(request_consumer(&record), STATUS_SUCCESS);
  EXPECT_EQ(decoders_.request->state, kHttpChunkData);
  EXPECT_EQ(decoders_.response->state, kHttpChunkSize);
  HttpRequestDecoders none = {};
  // A decoders struct holding no decoders makes Decode refuse the record.
  record = {0, &none, record.data, record.length};
  EXPECT_EQ(HttpTransferDecode(&record), STATUS_INVALID_PARAMETER);
}

TEST_F(HttpTransferDecoderTest, ASetupKeepsADecoderOfTheSameCapacityAndReplacesAnother) {
  const ULONG tag = km::pool_tag("trHt");
  ASSERT_EQ(set_up(kHttpTransferChunked, 4096), STATUS_SUCCESS);
  HttpTransferDecoder* first = decoders_.response;
  EXPECT_EQ(feed("5\r\nab"), STATUS_SUCCESS);
  // A request of 10 is raised to 4096, so the block is kept. Its state and chunk_left are still
  // reset, dropping the half-read 5-byte chunk.
  ASSERT_EQ(set_up(kHttpTransferChunked, 10), STATUS_SUCCESS);  // the same capacity, 4096
  EXPECT_EQ(decoders_.response, first);
  EXPECT_EQ(decoders_.response->state, kHttpChunkSize);
  EXPECT_EQ(decoders_.response->chunk_left, 0u);
  ASSERT_EQ(set_up(kHttpTransferChunked, 8192), STATUS_SUCCESS);
  EXPECT_EQ(decoders_.response->capacity, 8192u);
  // The 4096 block was freed before the 8192 one was allocated, leaving one live block.
  EXPECT_EQ(km::control::pool_stats(tag).live_blocks, 1u);

  km::control::fail_nth_allocation(tag, 1);
  // Preset so the test shows that Setup sets the consumer to `next` before the allocation fails.
  consumer_ = HttpTransferDecode;
  EXPECT_EQ(set_up(kHttpTransferChunked, 4096), STATUS_INSUFFICIENT_RESOURCES);
  // The old decoder was freed and the slot cleared before the failed allocation, so no block and
  // no stale pointer remain.
  EXPECT_EQ(decoders_.response, nullptr);
  EXPECT_EQ(consumer_, record_delivery);  // the chain passes the bytes on undecoded
  EXPECT_EQ(km::control::pool_stats(tag).live_blocks, 0u);
}

}  // namespace
