/*
 * Tests the parsing of request and response headers into packed records. It covers the text placed
 * in each request slot, the flags the body lines set, the exact size of the record block, the
 * growing scratch buffer and the text limit. It also checks cleanup after every possible
 * allocation failure, along with the line cursor, the absolute-URI split and the header-value
 * lookup. Most tests copy the record's fields into plain strings, free the block, and confirm that
 * no header block is left alive.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http_test_support.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "trafficflt/http/http_message.h"

namespace {

using http_testing::HttpTest;
using http_testing::slot_text;

// The fields of a parsed request, as texts.
struct Request {
  // Copies of the slot texts, so they stay readable after the record has been freed.
  std::string method, scheme, host, normalized_host, target, normalized_path, text;
  UCHAR absolute_form;
  ULONG64 content_length;
  ULONG content_coding;
  ULONG chunked;
};

// On a failed parse the expectation is recorded and an empty Request is returned. Otherwise every
// field is copied out in declaration order and the block is freed.
Request parse_request(std::string_view text) {
  HTTPRequestHeader* header = nullptr;
  EXPECT_EQ(HttpParseRequestHeader(text.data(), text.size(), &header), STATUS_SUCCESS) << text;
  if (header == nullptr) return {};
  Request request = {slot_text(header, kHttpSlotMethod),
                     slot_text(header, kHttpSlotScheme),
                     slot_text(header, kHttpSlotHost),
                     slot_text(header, kHttpSlotNormalizedHost),
                     slot_text(header, kHttpSlotTarget),
                     slot_text(header, kHttpSlotNormalizedPath),
                     slot_text(header, kHttpSlotHeaderText),
                     header->absolute_form,
                     header->content_length,
                     header->content_coding,
                     header->chunked};
  HttpFreeBlock(header);
  return request;
}

TEST_F(HttpTest, AnAbsoluteTargetNamesTheHostWhateverTheHostLineSays) {
  const std::string text =
      "GET http://WWW.Example.COM.:8080/A/./b/../%63?Q=1#F HTTP/1.1\r\nHost: other.example\r\n\r\n";
  const Request request = parse_request(text);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.scheme, "http");
  EXPECT_EQ(request.host, "WWW.Example.COM.:8080");
  EXPECT_EQ(request.normalized_host, "example.com");
  EXPECT_EQ(request.target, "/A/./b/../%63?Q=1#F");
  EXPECT_EQ(request.normalized_path, "/a/c?q=1");
  EXPECT_EQ(request.text, text);
  EXPECT_EQ(request.absolute_form, 1);
  // Only the returned record was allocated, and it has already been freed.
  EXPECT_EQ(http_testing::live_header_blocks(), 0u);
}

// The host ends at "@", so "user" becomes the host and the rest of the target begins with "@". The
// normalised path adds a leading slash.
TEST_F(HttpTest, UserInformationEndsTheHostOfAnAbsoluteTarget) {
  const Request request = parse_request("GET https://user@host.example/x HTTP/1.1\r\nHost: host.example\r\n\r\n");
  EXPECT_EQ(request.scheme, "https");
  EXPECT_EQ(request.host, "user");
  EXPECT_EQ(request.normalized_host, "user");
  EXPECT_EQ(request.target, "@host.example/x");
  EXPECT_EQ(request.normalized_path, "/@host.example/x");
}

// An absolute target with nothing after the authority gets "/" as its target.
TEST_F(HttpTest, AnAbsoluteTargetWithoutAPathGetsTheRoot) {
  const Request request = parse_request("GET http://example.com HTTP/1.1\r\n\r\n");
  EXPECT_EQ(request.host, "example.com");
  EXPECT_EQ(request.target, "/");
  EXPECT_EQ(request.normalized_path, "/");
}

// A CONNECT request takes its host from the target and ignores the Host line. It keeps the default
// scheme "http", has an empty target that normalises to "/", counts as absolute form, and gets a
// content length of all ones.
TEST_F(HttpTest, ConnectNamesAHostAndPortAndNoTarget) {
  const Request request = parse_request("CONNECT Proxy.Example:443 HTTP/1.1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(request.method, "CONNECT");
  EXPECT_EQ(request.scheme, "http");
  EXPECT_EQ(request.host, "Proxy.Example:443");
  EXPECT_EQ(request.normalized_host, "proxy.example");
  EXPECT_EQ(request.target, "");
  EXPECT_EQ(request.normalized_path, "/");
  EXPECT_EQ(request.absolute_form, 1);
  EXPECT_EQ(request.content_length, ~ULONG64{0});
}

TEST_F(HttpTest, AnOriginTargetTakesTheFirstHostLine) {
  const Request request =
      parse_request("get /Index.HTML HTTP/1.1\r\nHOST:  WWW.Example.com:80\r\nHost: second.example\r\n\r\n");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.scheme, "http");
  EXPECT_EQ(request.host, "WWW.Example.com:80");
  EXPECT_EQ(request.normalized_host, "example.com");
  EXPECT_EQ(request.target, "/Index.HTML");
  EXPECT_EQ(request.normalized_path, "/index.html");
  EXPECT_EQ(request.absolute_form, 0);
}

// A bracketed address keeps its brackets when normalised and loses only the port.
TEST_F(HttpTest, ABracketedHostLineKeepsItsAddress) {
  const Request request = parse_request("GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n");
  EXPECT_EQ(request.host, "[::1]:8080");
  EXPECT_EQ(request.normalized_host, "[::1]");
}

// The blank line before it is skipped. The request line "/Only" has no second token, so the method
// is taken as GET and the whole line becomes the target.
TEST_F(HttpTest, ARequestLineOfOneTokenIsAGet) {
  const Request request = parse_request("\r\n/Only\r\nHost: a\r\n\r\n");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/Only");
  EXPECT_EQ(request.normalized_path, "/only");
  EXPECT_EQ(request.host, "a");
}

// With no absolute target and no Host line, both host texts are empty.
TEST_F(HttpTest, ARequestWithoutHostHasEmptyHosts) {
  const Request request = parse_request("GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(request.host, "");
  EXPECT_EQ(request.normalized_host, "");
}

struct BodyCase {
  std::string_view lines;
  ULONG64 content_length;
  ULONG content_coding;
  ULONG chunked;
  const char* why;
};

// Each row is checked on a request and on a response alike. 18446744073709551615 (2^64−1) is
// taken, but 18446744073709551616 overflows and leaves 0, and a bad later length keeps the good
// one before it. The last Content-Encoding line decides, so a final unknown coding resets it to
// none. Chunked counts only when it is the last coding of its list, and once any line sets it,
// later lines do not clear it.
const BodyCase kBodyCases[] = {
    {"", 0, kHttpCodingNone, 0, "no line"},
    {"Content-Length: 42\r\n", 42, kHttpCodingNone, 0, "a length"},
    {"content-length:18446744073709551615\r\n", ~ULONG64{0}, kHttpCodingNone, 0, "the largest length"},
    {"Content-Length: 12a\r\n", 0, kHttpCodingNone, 0, "digits and a letter"},
    {"Content-Length: 18446744073709551616\r\n", 0, kHttpCodingNone, 0, "a length past 64 bits"},
    {"Content-Length:\r\n", 0, kHttpCodingNone, 0, "an empty length"},
    {"Content-Length: 5\r\nContent-Length: x\r\n", 5, kHttpCodingNone, 0, "a bad length keeps a good one"},
    {"Content-Encoding: gzip\r\n", 0, kHttpCodingGzip, 0, "gzip"},
    {"Content-Encoding: DEFLATE\r\n", 0, kHttpCodingDeflate, 0, "deflate in capitals"},
    {"Content-Encoding: gzip \t\r\n", 0, kHttpCodingGzip, 0, "blanks after the coding"},
    {"Content-Encoding: br\r\n", 0, kHttpCodingNone, 0, "an unknown coding"},
    {"Content-Encoding: gzip\r\nContent-Encoding: deflate\r\n", 0, kHttpCodingDeflate, 0, "the last coding line"},
    {"Content-Encoding: gzip\r\nContent-Encoding: br\r\n", 0, kHttpCodingNone, 0, "the last line, unknown"},
    {"Transfer-Encoding: chunked\r\n", 0, kHttpCodingNone, 1, "chunked"},
    {"Transfer-Encoding: gzip, chunked\r\n", 0, kHttpCodingNone, 1, "chunked last of a list"},
    {"Transfer-Encoding: gzip ,\tCHUNKED \t\r\n", 0, kHttpCodingNone, 1, "blanks around the last coding"},
    {"Transfer-Encoding: chunked, gzip\r\n", 0, kHttpCodingNone, 0, "chunked not last"},
    {"Transfer-Encoding: chunked,\r\n", 0, kHttpCodingNone, 0, "an empty last coding"},
    {"Transfer-Encoding: chunkedx\r\n", 0, kHttpCodingNone, 0, "another coding"},
    {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 0, kHttpCodingNone, 1, "any chunked line"},
    {"Connection: keep-alive\r\nX-Other\r\n", 0, kHttpCodingNone, 0, "other lines"},
};

TEST_F(HttpTest, TheBodyLinesSetLengthCodingAndChunking) {
  for (const BodyCase& c : kBodyCases) {
    SCOPED_TRACE(c.why);
    // Each fragment is placed in a POST request with a Host line, and then in a 200 response.
    const std::string request = "POST /p HTTP/1.1\r\nHost: h\r\n" + std::string(c.lines) + "\r\n";
    const Request parsed = parse_request(request);
    EXPECT_EQ(parsed.content_length, c.content_length);
    EXPECT_EQ(parsed.content_coding, c.content_coding);
    EXPECT_EQ(parsed.chunked, c.chunked);

    const std::string response = "HTTP/1.1 200 OK\r\n" + std::string(c.lines) + "\r\n";
    HTTPResponseHeader* header = nullptr;
    ASSERT_EQ(HttpParseResponseHeader(response.data(), response.size(), &header), STATUS_SUCCESS);
    // Copied out: the record is packed.
    EXPECT_EQ(ULONG64{header->content_length}, c.content_length);
    EXPECT_EQ(ULONG{header->content_coding}, c.content_coding);
    EXPECT_EQ(ULONG{header->chunked}, c.chunked);
    // The response record keeps the whole response text as its one field.
    EXPECT_EQ(http_testing::header_text(header), response);
    HttpFreeBlock(header);
  }
}

// Empty text, and text made only of line breaks, have no first line. Both parses refuse it, leave
// the output null and allocate nothing.
TEST_F(HttpTest, AHeaderWithoutALineIsRefused) {
  for (std::string_view text : {std::string_view(""), std::string_view("\r\n\r\n"), std::string_view("\n\r\r\n")}) {
    HTTPRequestHeader* request = nullptr;
    EXPECT_EQ(HttpParseRequestHeader(text.data(), text.size(), &request), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(request, nullptr);
    HTTPResponseHeader* response = nullptr;
    EXPECT_EQ(HttpParseResponseHeader(text.data(), text.size(), &response), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(response, nullptr);
  }
  EXPECT_EQ(http_testing::live_header_blocks(), 0u);
}

// var_size equals the sum of the slot lengths, and the pool block is exactly the fixed part plus
// that sum.
TEST_F(HttpTest, ARecordIsABlockOfExactlyItsSize) {
  const std::string text = "GET /a HTTP/1.1\r\nHost: b\r\n\r\n";
  HTTPRequestHeader* header = nullptr;
  ASSERT_EQ(HttpParseRequestHeader(text.data(), text.size(), &header), STATUS_SUCCESS);
  ULONG used = 0;
  for (const VarFieldRef ref : header->slots) used += ref.length;
  EXPECT_EQ(ULONG{header->var_size}, used);
  const auto block = km::control::pool_block_info(header);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->size, sizeof(HTTPRequestHeader) + used);
  HttpFreeBlock(header);
}

TEST_F(HttpTest, ALargeHeaderGrowsTheScratchAndIsCutAtItsLimit) {
  // Each filler line is 10 + 990 + 2 = 1002 bytes.
  const std::string line = "X-Filler: " + std::string(990, 'f') + "\r\n";
  std::string text = "GET /big HTTP/1.1\r\nHost: big.example\r\n";
  while (text.size() < 50000) text += line;
  // At about 50000 bytes the record no longer fits the first scratch buffer, so it is rebuilt in
  // larger ones, and the whole text is still kept.
  const Request medium = parse_request(text);
  EXPECT_EQ(medium.text, text);
  EXPECT_EQ(medium.normalized_host, "big.example");

  while (text.size() < kHttpHeaderTextLimit) text += line;
  // This line lies past kHttpHeaderTextLimit, so the parse never sees it.
  text += "Content-Length: 7\r\n\r\n";
  const Request large = parse_request(text);
  EXPECT_EQ(large.text, text.substr(0, kHttpHeaderTextLimit));
  EXPECT_EQ(large.content_length, 0u);  // its line lies past the limit

  HTTPResponseHeader* response = nullptr;
  // The response parse cuts the text at the same limit.
  ASSERT_EQ(HttpParseResponseHeader(text.data(), text.size(), &response), STATUS_SUCCESS);
  EXPECT_EQ(http_testing::header_text(response), text.substr(0, kHttpHeaderTextLimit));
  HttpFreeBlock(response);
  EXPECT_EQ(http_testing::live_header_blocks(), 0u);
}

// Each allocation of a parse, failed in turn: the parse answers the allocator's status, hands out
// nothing and holds nothing.
template <typename Header, typename Parse>
void fail_each_allocation(Parse parse, const std::string& text) {
  // Counts the allocations a successful parse makes under the header tag. That count sets how many
  // steps the loop below fails one by one.
  const uint64_t before = km::control::pool_stats(http_testing::kHeaderTag).allocations;
  Header* header = nullptr;
  ASSERT_EQ(parse(text.data(), text.size(), &header), STATUS_SUCCESS);
  HttpFreeBlock(header);
  const uint64_t steps = km::control::pool_stats(http_testing::kHeaderTag).allocations - before;
  // At least a scratch buffer and the exact-size copy are allocated.
  ASSERT_GE(steps, 2u);
  for (uint64_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE(step);
    km::control::fail_nth_allocation(http_testing::kHeaderTag, step);
    Header* failed = nullptr;
    EXPECT_EQ(parse(text.data(), text.size(), &failed), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(http_testing::live_header_blocks(), 0u);
  }
  // Clears the injected failure so later parses allocate normally.
  km::control::reset_pool_failures();
}

TEST_F(HttpTest, AnAllocationFailureAtEachStepFreesTheScratch) {
  // The small text uses an absolute target and no Host line. The large one is over three scratch
  // sizes, so its build misses at one and at two scratch sizes before it fits.
  const std::string small = "GET http://Example.com/a HTTP/1.1\r\n\r\n";
  std::string large = "GET /large HTTP/1.1\r\nHost: h\r\n";
  while (large.size() < 3 * kHttpRecordScratchSize) large += "X-Filler: " + std::string(990, 'f') + "\r\n";
  for (const std::string& text : {small, large}) {
    fail_each_allocation<HTTPRequestHeader>(HttpParseRequestHeader, text);
    fail_each_allocation<HTTPResponseHeader>(HttpParseResponseHeader, text);
  }
  // When their first allocation fails, both normalisers leave the caller's pointer null and its
  // length untouched (still 7).
  for (auto normalize : {HttpNormalizeHost, HttpNormalizeUrlPath}) {
    km::control::fail_nth_allocation(http_testing::kHeaderTag, 1);
    PCHAR text = nullptr;
    SIZE_T length = 7;
    EXPECT_EQ(normalize("a", 1, &text, &length), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 7u);
  }
}

TEST_F(HttpTest, LinesSkipBreaksAndSplitAtTheFirstColon) {
  // Trace: the leading "\r\n\n" is skipped. In "Name \t: value: more " the name loses its trailing
  // blanks and the value starts after the first colon, keeping the later colon and the trailing
  // space. "NoColon" becomes a name with an empty value, ":empty" an empty name, and the bare "\r"
  // ends the text.
  const std::string_view text = "\r\n\nGET / HTTP/1.1\r\nName \t: value: more \r\n\r\nNoColon\n:empty\r";
  HttpLineCursor cursor;
  ASSERT_TRUE(HttpFirstLine(text.data(), text.size(), &cursor));
  EXPECT_EQ(std::string_view(cursor.line, cursor.line_length), "GET / HTTP/1.1");
  std::vector<std::pair<std::string, std::string>> lines;
  while (HttpNextHeaderLine(&cursor)) {
    lines.emplace_back(std::string(cursor.name, cursor.name_length), std::string(cursor.value, cursor.value_length));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Name", "value: more "}, {"NoColon", ""}, {"", "empty"}};
  EXPECT_EQ(lines, expected);
  // The first three bytes are only line breaks, so no first line is found.
  EXPECT_FALSE(HttpFirstLine(text.data(), 3, &cursor));
}

struct SplitCase {
  std::string_view target;
  bool splits;
  std::string_view scheme, host, rest;
};

// A bracketed host is not split, and the scheme must be followed by "://". A target with nothing
// after the host splits with an empty rest.
const SplitCase kSplitCases[] = {
    {"http://a.b-c:80/x?y", true, "http", "a.b-c:80", "/x?y"},
    {"ftp://host", true, "ftp", "host", ""},
    {"http://user@host/", true, "http", "user", "@host/"},
    {"http://[::1]/", false, {}, {}, {}},
    {"/http://a/", false, {}, {}, {}},
    {"://a/", false, {}, {}, {}},
    {"http:/a", false, {}, {}, {}},
    {"http", false, {}, {}, {}},
    {"", false, {}, {}, {}},
};

TEST(HttpSplitTest, AbsoluteTargetsSplitIntoSchemeHostAndRest) {
  for (const SplitCase& c : kSplitCases) {
    PCCH scheme = nullptr, host = nullptr, rest = nullptr;
    SIZE_T scheme_length = 0, host_length = 0, rest_length = 0;
    const bool splits = HttpSplitAbsoluteURI(c.target.data(), c.target.size(), &scheme, &scheme_length, &host,
                                             &host_length, &rest, &rest_length) != FALSE;
    EXPECT_EQ(splits, c.splits) << c.target;
    // Parts are compared only when both the expected result and the actual result split.
    if (!splits || !c.splits) continue;
    EXPECT_EQ(std::string_view(scheme, scheme_length), c.scheme);
    EXPECT_EQ(std::string_view(host, host_length), c.host);
    EXPECT_EQ(std::string_view(rest, rest_length), c.rest);
  }
}

// The lookup ignores case and returns the first line with that name, trimmed of the blanks around
// the name and the value. A line without a colon, an empty value, a missing name and the request
// line itself all give an empty value with success. The length is seeded with 99 so an untouched
// out-parameter would show.
TEST_F(HttpTest, AHeaderValueIsTheFirstLineOfThatName) {
  const std::string text =
      "GET / HTTP/1.1\r\n  Referer \t:  http://a/  \t\r\nreferer: second\r\nNoColon\r\nX-Empty:\r\n\r\n";
  HTTPRequestHeader* header = nullptr;
  ASSERT_EQ(HttpParseRequestHeader(text.data(), text.size(), &header), STATUS_SUCCESS);
  struct Case {
    std::string_view name;
    std::string_view value;
  };
  for (const Case& c : {Case{"REFERER", "http://a/"}, Case{"NoColon", ""}, Case{"X-Empty", ""}, Case{"Missing", ""},
                        Case{"GET / HTTP/1.1", ""}}) {
    PCCH value = nullptr;
    SIZE_T length = 99;
    EXPECT_EQ(HttpFindHeaderValue(header, c.name.data(), c.name.size(), &value, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::string_view(value == nullptr ? "" : value, length), c.value) << c.name;
  }
  HttpFreeBlock(header);
  PCCH value;
  SIZE_T length;
  // A null record is refused with STATUS_INVALID_PARAMETER.
  EXPECT_EQ(HttpFindHeaderValue(nullptr, "a", 1, &value, &length), STATUS_INVALID_PARAMETER);
}

}  // namespace
