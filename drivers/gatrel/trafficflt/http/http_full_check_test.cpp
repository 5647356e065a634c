// The full check of an HTTP signature over the buffers of a request header: buffers, windows,
// case, regular expressions, negation and the address test, as a table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/compiled_patterns.h"
#include "http_stream_test_support.h"

namespace {

using http_stream_testing::content;
using http_stream_testing::HttpStreamTest;
using http_stream_testing::Settings;
using http_stream_testing::Signature;
using http_testing::HttpConnection;
using http_testing::TestStream;
using sd87::writer::IDSSigContentRecord;

// Checks the full match of HTTP signatures against one request header, one signature per table
// row. Each row is published under its own id, then kRequest is sent over a fresh stream and
// connection. A match shows up as one injected reply plus a blocked entry, and a miss shows
// neither. The constants are content option bits passed as content's third argument, except
// kAbsolute and kRelative, which are the placement kind passed fourth.
constexpr uint8_t kAbsolute = 0x02;
constexpr uint8_t kRelative = 0x01;
constexpr uint8_t kNegated = 0x01;
constexpr uint8_t kNoCase = kIDSSigContentOptionCaseInsensitive;
constexpr uint8_t kDepth = kIDSSigContentOptionAbsoluteLength;
constexpr uint8_t kOffset = kIDSSigContentOptionAbsoluteStart;
constexpr uint8_t kDistance = kIDSSigContentOptionDistance;
constexpr uint8_t kWithin = kIDSSigContentOptionRelativeLength;
constexpr uint8_t kRegex = kIDSSigContentOptionRegex;

const std::string kRequest =
    "GET /Dir/./File.txt?A=1 HTTP/1.1\r\nHost: www.Site.Example:8080\r\nUser-Agent: Probe/2.0\r\n\r\n";

// Compiles the pattern into its byte form and sets kRegex next to any extra options the caller
// passes.
IDSSigContentRecord regex(const std::string& pattern, ULONG buffer, uint8_t options = 0) {
  const std::vector<uint8_t> compiled = content_making::compile_pattern(pattern);
  return IDSSigContentRecord().pattern_bytes(compiled).buffer_kind(static_cast<uint8_t>(buffer)).options(
      static_cast<uint8_t>(kRegex | options));
}

// why labels the trace for each row. matches is the expected outcome, and address_fails makes the
// signature's address test fail even when its contents match.
struct CheckCase {
  const char* why;
  std::vector<IDSSigContentRecord> contents;
  bool matches;
  bool address_fails = false;
};

TEST_F(HttpStreamTest, TheFullCheckFollowsItsContentsOverTheBuffers) {
  const std::vector<CheckCase> cases = {
      {"the raw piece, whole", {content("Probe/2.0", kHttpBufferRaw)}, true},
      {"the header text", {content("User-Agent", kHttpBufferHeader)}, true},
      {"the method", {content("GET", kHttpBufferMethod)}, true},
      {"the target as sent", {content("/Dir/./File.txt?A=1", kHttpBufferTarget)}, true},
      {"the normalised path", {content("/dir/file.txt?a=1", kHttpBufferNormalizedPath)}, true},
      {"the host as sent", {content("www.Site.Example:8080", kHttpBufferHost)}, true},
      {"the normalised host", {content("site.example", kHttpBufferNormalizedHost)}, true},
      {"the normalised host is all of it",
       {content("site.example", kHttpBufferNormalizedHost, kDepth, kAbsolute).absolute_length(12)},
       true},
      {"a body buffer while the header is checked", {content("GET", kHttpBufferRequestBody)}, false},
      {"the response body on a request", {content("GET", kHttpBufferResponseBody)}, false},
      {"an unknown buffer", {content("GET", 99)}, false},
      {"an unknown buffer, negated", {content("GET", 99, kNegated)}, true},
      {"a depth that holds the pattern", {content("GET", kHttpBufferRaw, kDepth, kAbsolute).absolute_length(3)}, true},
      {"a depth too short", {content("GET", kHttpBufferRaw, kDepth, kAbsolute).absolute_length(2)}, false},
      {"an offset at the pattern", {content("/Dir", kHttpBufferRaw, kOffset, kAbsolute).absolute_start(4)}, true},
      {"an offset past the pattern", {content("/Dir", kHttpBufferRaw, kOffset, kAbsolute).absolute_start(5)}, false},
      {"an offset and a depth",
       {content("Dir", kHttpBufferRaw, kOffset | kDepth, kAbsolute).absolute_start(5).absolute_length(3)},
       true},
      {"a window outside the buffer", {content("GET", kHttpBufferRaw, kOffset, kAbsolute).absolute_start(100000)}, false},
      {"a window outside the buffer, negated",
       {content("GET", kHttpBufferRaw, kOffset | kNegated, kAbsolute).absolute_start(100000)},
       true},
      {"a distance and a within that hold it",
       {content("Host:", kHttpBufferHeader),
        content("Site", kHttpBufferHeader, kDistance | kWithin, kRelative).distance(5).relative_length(4)},
       true},
      {"a within one short",
       {content("Host:", kHttpBufferHeader),
        content("Site", kHttpBufferHeader, kDistance | kWithin, kRelative).distance(5).relative_length(3)},
       false},
      {"a distance past the pattern",
       {content("Host:", kHttpBufferHeader), content("Site", kHttpBufferHeader, kDistance, kRelative).distance(6)},
       false},
      {"relative, in order", {content("Host:", kHttpBufferHeader), content("Probe", kHttpBufferHeader, 0, kRelative)},
       true},
      {"relative, out of order",
       {content("Probe", kHttpBufferHeader), content("Host:", kHttpBufferHeader, 0, kRelative)},
       false},
      {"contents in order without placement",
       {content("Probe", kHttpBufferHeader), content("Host:", kHttpBufferHeader)},
       true},
      {"case kept", {content("user-agent", kHttpBufferHeader)}, false},
      {"case folded", {content("user-agent", kHttpBufferHeader, kNoCase)}, true},
      {"a regular expression that matches", {regex("Probe/[0-9]\\.[0-9]", kHttpBufferHeader)}, true},
      {"a regular expression that does not", {regex("Probe/[3-9]", kHttpBufferHeader)}, false},
      {"a regular expression moves the cursor",
       {regex("Host: w+", kHttpBufferHeader),
        content(".Site", kHttpBufferHeader, kDistance | kWithin, kRelative).distance(0).relative_length(5)},
       true},
      {"an absent pattern, negated", {content("Absent", kHttpBufferHeader, kNegated)}, true},
      {"a present pattern, negated", {content("Probe", kHttpBufferHeader, kNegated)}, false},
      {"the address test fails", {content("GET", kHttpBufferMethod)}, false, true},
  };
  // Ids start at 1 and rise by one per row, so no two published signatures share an id.
  uint8_t id = 1;
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.why);
    Signature signature{id++, c.contents};
    signature.address_fails = c.address_fails;
    // Publishes this row's signature with default settings before the connection for this row is
    // made.
    publish(Settings{}, {signature});
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    EXPECT_EQ(conn.send_request(kRequest), STATUS_SUCCESS);
    // A match injects exactly one reply and records the request as blocked. A miss does neither.
    EXPECT_EQ(stream.injected.size(), c.matches ? 1u : 0u);
    EXPECT_EQ(conn.blocked(false).empty(), !c.matches);
  }
}

// If the local or the remote address cannot be read, the check ends. The send answers
// STATUS_NOT_FOUND and nothing is injected.
TEST_F(HttpStreamTest, AStreamParameterThatCannotBeReadEndsTheCheck) {
  publish(Settings{}, {{1, {content("GET", kHttpBufferMethod)}}});
  for (const ULONG param : {kFFStreamParamLocalAddr, kFFStreamParamRemoteAddr}) {
    SCOPED_TRACE(param);
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    // Set after the connection is made, so only the read during the request fails.
    stream.failing_param = param;
    EXPECT_EQ(conn.send_request(kRequest), STATUS_NOT_FOUND);
    EXPECT_TRUE(stream.injected.empty());
  }
  // Each failed parameter read is logged exactly once, one line per parameter.
  EXPECT_EQ(count_lines("ff_stream_get_param(effsparamLocalAddr) failed: 0xC0000225"), 1u);
  EXPECT_EQ(count_lines("ff_stream_get_param(effsparamRemoteAddr) failed: 0xC0000225"), 1u);
}

}  // namespace
