// The HTTP handler's contexts: the connection context with its request list, request contexts that
// outlive their connection, the inflater holders and the header records.

#include <gtest/gtest.h>

#include "common/obj_list.h"
#include "http_stream_test_support.h"
#include "km/control/pool.h"

namespace {

using http_stream_testing::HttpStreamTest;
using http_testing::TestStream;

// Tests the HTTP handler's connection context, the list of request contexts it keeps, and the
// holders and records that hang off it. Each test builds a connection context on the fixture's
// stream, then calls the create, register and remove functions in the order under test. It checks
// the list through the object-list calls and the log through count_lines. Every pointer that was
// handed out is given back with obj_release, so no test leaves objects behind.
class HttpContextsTest : public HttpStreamTest {
 protected:
  // Creates the context with 0 as its second argument. It uses EXPECT rather than ASSERT, so a
  // failed creation is recorded but the null pointer is still returned to the test.
  HTTPConnCtx* connection() {
    HTTPConnCtx* ctx = nullptr;
    EXPECT_EQ(HTTPCtx_ConnCtx_Create(stream_.stream(), 0, &ctx), STATUS_SUCCESS);
    return ctx;
  }
  // Returns the first item of the request list and drops the reference the lookup handed out. The
  // pointer is then only good for comparing with others.
  static PVOID oldest(HTTPConnCtx* ctx) {
    PVOID first = nullptr;
    EXPECT_EQ(GetNextObjListItem(ctx->requests, TRUE, nullptr, &first), STATUS_SUCCESS);
    obj_release(first);
    return first;
  }

  // Each fixture owns one stream, and every connection context in a test is created on it.
  TestStream stream_;
};

// A fresh connection lists exactly one request context. That same context is both the current
// request and the current response, and the connection starts unblocked.
TEST_F(HttpContextsTest, ANewConnectionListsOneRequestContextThatIsCurrentRequestAndResponse) {
  HTTPConnCtx* ctx = connection();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->stream, stream_.stream());
  EXPECT_EQ(GetObjListItemsCount(ctx->requests), 1);
  EXPECT_EQ(oldest(ctx), ctx->current_request);
  EXPECT_EQ(ctx->current_request, ctx->current_response);
  EXPECT_EQ(ctx->blocked, 0);
  obj_release(ctx);
}

TEST_F(HttpContextsTest, RemovingTheOnlyRequestContextHandsOutNone) {
  HTTPConnCtx* ctx = connection();
  // Seeded with a non-null value, so the test fails if the removal leaves the out-parameter
  // untouched instead of writing null.
  HTTPReqCtx* next = reinterpret_cast<HTTPReqCtx*>(0x1);
  EXPECT_EQ(HTTPCtx_ReqCtx_Remove(ctx->current_request, &next), STATUS_SUCCESS);
  EXPECT_EQ(next, nullptr);
  EXPECT_TRUE(IsObjListEmpty(ctx->requests));
  // A null request context is accepted and reported as success.
  EXPECT_EQ(HTTPCtx_ReqCtx_Remove(nullptr, &next), STATUS_SUCCESS);
  obj_release(ctx);
}

// Creating a context and then registering it appends it after the first. Removing the oldest
// context then hands out the one behind it.
TEST_F(HttpContextsTest, RemovingTheOldestHandsOutTheNextOne) {
  HTTPConnCtx* ctx = connection();
  HTTPReqCtx* second = nullptr;
  ASSERT_EQ(HTTPCtx_ReqCtx_Create(ctx, &second), STATUS_SUCCESS);
  ASSERT_EQ(HTTPCtx_ReqCtx_Register(second), STATUS_SUCCESS);
  HTTPReqCtx* next = nullptr;
  EXPECT_EQ(HTTPCtx_ReqCtx_Remove(ctx->current_request, &next), STATUS_SUCCESS);
  EXPECT_EQ(next, second);
  // The handed-out pointer carries its own reference, which is released here. The creator's
  // reference to second is released separately at the end.
  obj_release(next);
  // A context no longer listed cannot be removed again.
  EXPECT_EQ(HTTPCtx_ReqCtx_Remove(ctx->current_request, nullptr), STATUS_NOT_FOUND);
  // The failed removal writes exactly one line to the log.
  EXPECT_EQ(count_lines("HTTPCtx_ReqCtx_Remove failed: 0xC0000225"), 1u);
  obj_release(second);
  obj_release(ctx);
}

// Registering a context that is already listed leaves the count at 1 instead of linking it a
// second time.
TEST_F(HttpContextsTest, RegisteringAListedContextAgainLinksItOnce) {
  HTTPConnCtx* ctx = connection();
  EXPECT_EQ(HTTPCtx_ReqCtx_Register(ctx->current_request), STATUS_SUCCESS);
  EXPECT_EQ(GetObjListItemsCount(ctx->requests), 1);
  obj_release(ctx);
}

// Once the connection's last reference is released, a request context made from it can no longer
// find it. Both register and remove answer STATUS_NOT_FOUND, and across the two calls the log
// holds one line from the connection lookup.
TEST_F(HttpContextsTest, ARequestContextThatOutlivesItsConnectionCannotReachIt) {
  HTTPConnCtx* ctx = connection();
  HTTPReqCtx* orphan = nullptr;
  ASSERT_EQ(HTTPCtx_ReqCtx_Create(ctx, &orphan), STATUS_SUCCESS);
  obj_release(ctx);
  EXPECT_EQ(HTTPCtx_ReqCtx_Register(orphan), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("HTTPCtx_ReqCtx_GetConnCtx failed: 0xC0000225"), 1u);
  EXPECT_EQ(HTTPCtx_ReqCtx_Remove(orphan, nullptr), STATUS_NOT_FOUND);
  obj_release(orphan);
}

TEST_F(HttpContextsTest, AFailedCreationReleasesWhatWasMade) {
  // Packs four characters into a pool tag with the first character in the lowest byte. For
  // example, "trHc" becomes 't' | 'r'<<8 | 'H'<<16 | 'c'<<24.
  const auto tag_of = [](std::string_view text) {
    ULONG tag = 0;
    for (size_t i = 0; i < 4; ++i) tag |= static_cast<ULONG>(static_cast<UCHAR>(text[i])) << (8 * i);
    return tag;
  };
  for (const char* tag : {"trHc", "trHr", "tbol", "tbWp"}) {
    SCOPED_TRACE(tag);
    // Only allocations under this one tag fail. Creation is called with 1 as its second argument,
    // and the output is seeded non-null so the test can see it cleared to null.
    km::control::fail_allocations(tag_of(tag), true);
    HTTPConnCtx* ctx = reinterpret_cast<HTTPConnCtx*>(0x1);
    EXPECT_EQ(HTTPCtx_ConnCtx_Create(stream_.stream(), 1, &ctx), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ctx, nullptr);
    // Turns failing back off before the next tag, so each pass fails under exactly one tag.
    km::control::fail_allocations(tag_of(tag), false);
  }
}

// With the largest limit, the output buffer is capped at kHttpInflateBufferLimit. Preparing the
// holder again with a smaller limit keeps the same buffer and size. A new holder gets exactly its
// limit, and a larger limit grows it, from 100 to 1000.
TEST_F(HttpContextsTest, TheInflaterBufferIsBoundedAndReused) {
  HTTPDecompressor* holder = nullptr;
  // The default limit (all ones) makes a bounded buffer, not an allocation that wraps.
  ASSERT_EQ(HttpPrepareDecompressor(kHttpCodingGzip, ~0ull, &holder), STATUS_SUCCESS);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->output_size, kHttpInflateBufferLimit);
  // The inflater inside the holder is marked active once it has been prepared.
  EXPECT_EQ(holder->ctx->active, 1);
  PUCHAR buffer = holder->output;
  // A smaller limit keeps the buffer; a restart restarts the stream.
  ASSERT_EQ(HttpPrepareDecompressor(kHttpCodingDeflate, 100, &holder), STATUS_SUCCESS);
  EXPECT_EQ(holder->output, buffer);
  EXPECT_EQ(holder->output_size, kHttpInflateBufferLimit);
  HttpFreeDecompressor(holder);
  // Freeing a null holder is accepted.
  HttpFreeDecompressor(nullptr);

  // Clearing the pointer makes the next call build a new holder rather than reuse the freed one.
  holder = nullptr;
  ASSERT_EQ(HttpPrepareDecompressor(kHttpCodingGzip, 100, &holder), STATUS_SUCCESS);
  EXPECT_EQ(holder->output_size, 100u);
  ASSERT_EQ(HttpPrepareDecompressor(kHttpCodingGzip, 1000, &holder), STATUS_SUCCESS);
  EXPECT_EQ(holder->output_size, 1000u);
  HttpFreeDecompressor(holder);
  // After the free, no block is left alive under the holder's pool tag.
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("trHd")).live_blocks, 0u);
}

// The first, second and third allocations under the holder's tag are each failed in turn.
// Preparation then answers STATUS_INSUFFICIENT_RESOURCES but may still hand out a partly built
// holder, and freeing that holder must leave no block alive.
TEST_F(HttpContextsTest, AnInflaterThatCannotBeMadeLeavesAHolderToFree) {
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    km::control::fail_nth_allocation(km::pool_tag("trHd"), n);
    HTTPDecompressor* holder = nullptr;
    EXPECT_EQ(HttpPrepareDecompressor(kHttpCodingGzip, 4096, &holder), STATUS_INSUFFICIENT_RESOURCES);
    HttpFreeDecompressor(holder);
    EXPECT_EQ(km::control::pool_stats(km::pool_tag("trHd")).live_blocks, 0u);
  }
}

// Freeing a header record nulls the caller's slot and clears the parsed flag. A second call on the
// now-null slot is accepted.
TEST_F(HttpContextsTest, FreeingAHeaderRecordClearsItsSlotAndFlag) {
  HTTPRequestHeader* header = nullptr;
  const char text[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(HttpParseRequestHeader(text, sizeof(text) - 1, &header), STATUS_SUCCESS);
  UCHAR parsed = 1;
  HttpFreeHeaderRecord(reinterpret_cast<PVOID*>(&header), &parsed);
  EXPECT_EQ(header, nullptr);
  EXPECT_EQ(parsed, 0);
  HttpFreeHeaderRecord(reinterpret_cast<PVOID*>(&header), &parsed);
}

}  // namespace
