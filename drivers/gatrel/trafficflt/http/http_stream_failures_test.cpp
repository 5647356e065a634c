// How the HTTP stream handler fails: stream parameters that cannot be read, an answer that cannot
// be injected, memory that runs out on the way; and the header line look-up of its reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_stream_test_support.h"

namespace {

using http_conversations::Coding;
using http_stream_testing::content;
using http_stream_testing::HttpStreamTest;
using http_stream_testing::Settings;
using http_testing::HttpConnection;
using http_testing::TestStream;
namespace conv = http_conversations;

// Each case makes one stream parameter fail with STATUS_NOT_FOUND, whose code 0xC0000225 appears
// in the expected log line, and expects creation to fail with that same status.
TEST_F(HttpStreamTest, AParameterThatCannotBeReadAtCreationFailsIt) {
  struct Case {
    ULONG param;
    UCHAR ip_list;
    const char* line;
  };
  const std::vector<Case> cases = {
      {kFFStreamParamIsInbound, 0, "ff_stream_get_connection_params(effsparamIsInbound) failed: 0xC0000225"},
      {kFFStreamParamRemoteAddr, 0x05, "ff_stream_get_param(effsparamRemoteAddr) failed: 0xC0000225"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Settings settings;
    settings.ip_list = c.ip_list;
    publish(settings);
    TestStream stream;
    stream.failing_param = c.param;
    // The handler's own reads: the gate reads the same parameters before it.
    HttpConnection conn(&gHttpStreamHandler, stream);
    // The status of the failed read comes back unchanged, and no connection is made.
    EXPECT_EQ(conn.create_status(), STATUS_NOT_FOUND);
    EXPECT_FALSE(conn.created());
    // Exactly one such line is expected, so the failure is logged once.
    EXPECT_EQ(count_lines(c.line), 1u);
  }
}

TEST_F(HttpStreamTest, AnAnswerThatCannotBeInjectedEndsTheCallWithoutMarkingTheConnection) {
  // Signature 7 looks for X-Evil in the header buffer, so the request below matches. The answer
  // the handler then injects is refused by the stream with STATUS_INSUFFICIENT_RESOURCES.
  publish(Settings{}, {{7, {content("X-Evil", kHttpBufferHeader)}}});
  TestStream stream;
  stream.inject_status = STATUS_INSUFFICIENT_RESOURCES;
  HttpConnection conn(&gHttpProxyHandler, stream);
  EXPECT_EQ(conn.send_request(conv::request("GET", "/", {{"X-Evil", "1"}})), STATUS_INSUFFICIENT_RESOURCES);
  // 0xC000009A is the refused injection's status; it is logged once and returned from the send.
  EXPECT_EQ(count_lines("ff_stream_inject_data_item failed: 0xC000009A"), 1u);
}

TEST_F(HttpStreamTest, MemoryThatRunsOutEndsTheCallWithTheAllocatorsStatus) {
  struct Case {
    const char* tag;
    uint64_t nth;
    std::string response;
    bool header_first = false;  // the header comes in a call of its own, which succeeds
  };
  const std::vector<Case> cases = {
      {"trHH", 1, conv::body_response("body", Coding::kIdentity)},     // the header's copy
      {"trHH", 2, conv::body_response("body", Coding::kIdentity)},     // its record
      {"trHt", 1, conv::body_response("body", Coding::kIdentity, 2)},  // the chunked decoder
      {"trHd", 1, conv::body_response("body", Coding::kGzip)},         // the inflater
      // The decoders are made at the body's first byte.
      {"trHt", 1, conv::body_response("body", Coding::kIdentity, 2), true},
      {"trHd", 1, conv::body_response("body", Coding::kGzip), true},
  };
  // This gives the response body a signature that never matches, so no case ends in a block.
  publish(Settings{}, {{4, {content("never", kHttpBufferResponseBody)}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.nth));
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    // The request passes before any allocation is made to fail, so only the response's allocations
    // can fail.
    ASSERT_EQ(conn.send_request(conv::get("a.example", "/")), STATUS_SUCCESS);
    ULONG tag = 0;
    // The tag is packed with its first character in the low byte: for "trHH", 't' fills bits 0-7
    // and the last 'H' fills bits 24-31.
    for (size_t i = 0; i < 4; ++i) tag |= static_cast<ULONG>(static_cast<UCHAR>(c.tag[i])) << (8 * i);
    // Makes the nth allocation made under that tag fail.
    km::control::fail_nth_allocation(tag, c.nth);
    // The header part runs through the blank line, \r\n\r\n included. Without header_first it is
    // empty and the whole response goes in one call.
    const std::string header = c.header_first ? c.response.substr(0, c.response.find("\r\n\r\n") + 4) : "";
    if (c.header_first) EXPECT_EQ(conn.send_response(header), STATUS_SUCCESS);
    EXPECT_EQ(conn.send_response(c.response.substr(header.size())), STATUS_INSUFFICIENT_RESOURCES);
    // What passed is exactly the header that got through in its own call, or nothing when the
    // allocation failed in the first call.
    EXPECT_EQ(conn.passed(true), header);
  }
}

TEST_F(HttpStreamTest, AChunkWithoutAnItemOrBytesIsPermittedAsIs) {
  publish(Settings{});
  TestStream stream;
  HTTPConnCtx* ctx = nullptr;
  // The 0xEE sentinels show that the call writes both action and bytes.
  ULONG action = 0xEE;
  ULONG64 context = 0;
  ASSERT_EQ(HttpOnStreamConnect(&gHttpStreamHandler, stream.stream(), 0, &action, &context), STATUS_SUCCESS);
  ctx = reinterpret_cast<HTTPConnCtx*>(static_cast<ULONG_PTR>(context));
  // This is a disconnect chunk with no data item and no bytes.
  const FFDataChunk empty = {0, kFFChunkDisconnect, nullptr, 0, 0};
  ULONG64 bytes = 0xEE;
  EXPECT_EQ(Http_ProcessStreamData(&gHttpStreamHandler, stream.stream(), context, &empty, &action, &bytes),
            STATUS_SUCCESS);
  // It is permitted as is, and no bytes are counted.
  EXPECT_EQ(action, kFFDataPermit);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(HttpOnStreamDisconnect(&gHttpStreamHandler, stream.stream(), reinterpret_cast<ULONG_PTR>(ctx)),
            STATUS_SUCCESS);
}

TEST(HttpHeaderLineTest, TheFirstLineOfTheNameGivesItsTrimmedValue) {
  struct Case {
    const char* why;
    std::string text;
    bool found;
    std::string value;
  };
  // The name matches without regard to case but only at its exact length, and the request line is
  // never taken as a header line. A line with the name but no colon still counts as found, with an
  // empty value.
  const std::vector<Case> cases = {
      {"a plain line", "GET / HTTP/1.1\r\nReferer: http://a/\r\n\r\n", true, "http://a/"},
      {"the name without case", "GET / HTTP/1.1\r\nREFERER: x\r\n", true, "x"},
      {"blanks around the value", "GET / HTTP/1.1\r\nReferer:  \t x y \t\r\n", true, "x y"},
      {"blanks before the colon", "GET / HTTP/1.1\r\nReferer \t: x\r\n", true, "x"},
      {"leading control bytes", "GET / HTTP/1.1\r\n\x01\x02 Referer: x\r\n", true, "x"},
      {"the first of two", "GET / HTTP/1.1\r\nReferer: one\r\nReferer: two\r\n", true, "one"},
      {"line feeds alone", "GET / HTTP/1.1\nA: b\nReferer: x\n", true, "x"},
      {"a longer name", "GET / HTTP/1.1\r\nReferers: x\r\n", false, ""},
      {"the first line is not a header line", "Referer: x\r\nHost: a\r\n", false, ""},
      {"a line without a colon", "GET / HTTP/1.1\r\nReferer\r\n", true, ""},
      {"an empty value", "GET / HTTP/1.1\r\nReferer:\r\n", true, ""},
      {"no such line", "GET / HTTP/1.1\r\nHost: a\r\n", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PCCH value = nullptr;
    // 99 is a sentinel. Each case compares the written length with its expected value, including 0
    // when nothing is found.
    SIZE_T length = 99;
    EXPECT_EQ(HttpHeaderLineValue(c.text.data(), c.text.size(), "Referer", 7, &value, &length) != FALSE, c.found);
    EXPECT_EQ(std::string(value == nullptr ? "" : value, length), c.value);
  }
}

}  // namespace
