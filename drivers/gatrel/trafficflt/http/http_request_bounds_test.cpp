// Where the HTTP stream handler finds a request and its header, as a server would: a host sent with
// blanks after it, headers that end with bare line feeds, a request side that ends while its
// header is held, and the line breaks a request may follow. The URL black list of blocked.example
// tells whether the request was read: a black-listed request is answered with the block page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_stream_test_support.h"

namespace {

using http_stream_testing::HttpStreamTest;
using http_stream_testing::Settings;
using http_testing::HttpConnection;
using http_testing::TestStream;
namespace conv = http_conversations;

const std::string kBlockHeader(kHttpBlockResponseHeader, kHttpBlockResponseHeaderSize);
const std::string kListed = "GET /private/page.html HTTP/1.1\r\nHost: blocked.example\r\n\r\n";
const std::string kHarmless = "GET /index.html HTTP/1.1\r\nHost: a.example\r\n\r\n";

// Every page of blocked.example black-listed and blocked.
class HttpRequestBoundsTest : public HttpStreamTest {
 protected:
  void SetUp() override {
    HttpStreamTest::SetUp();
    publish_url_black_list("example", "blocked", "private area", "not for this host");
    Settings settings;
    settings.inspection = http_stream_testing::kAllInspection;
    settings.url_list = 0x05;  // on, black lists
    settings.url_action = 0x06;
    publish(settings);
  }
};

// The client got the block page, once.
bool answered(const TestStream& stream) {
  return stream.injected.size() == 1 && stream.injected[0].bytes.starts_with(kBlockHeader);
}

// The text with its CR LF line ends replaced.
std::string with_line_ends(std::string text, const std::string& line_end) {
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + line_end.size())) {
    text.replace(at, 2, line_end);
  }
  return text;
}

TEST_F(HttpRequestBoundsTest, AHostSentWithBlanksAfterItIsTheHostWithoutThem) {
  for (const char* host : {"blocked.example ", "blocked.example\t", "Blocked.Example:80 "}) {
    SCOPED_TRACE(host);
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    const std::string request = conv::request("GET", "/private/page.html", {{"Host", host}});
    EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
    EXPECT_TRUE(answered(stream));
    EXPECT_EQ(conn.blocked(false), request);
  }
}

// ---- Header ends

// A header ends at its first empty line whatever its line ends: cut anywhere, one byte a piece
// too, it is read once whole, without waiting for the client's end.
TEST_F(HttpRequestBoundsTest, AHeaderEndsAtItsFirstEmptyLineWithBareLineFeedsToo) {
  struct Form {
    const char* name;
    std::string request;
  };
  const std::string lf = with_line_ends(kListed, "\n");
  const std::vector<Form> forms = {
      {"CR LF CR LF", kListed},
      {"LF LF", lf},
      {"CR LF LF", kListed.substr(0, kListed.size() - 2) + "\n"},
      {"LF CR LF", lf.substr(0, lf.size() - 1) + "\r\n"},
      // A CR that no LF follows ends nothing: the Host line behind it is the header's.
      {"a lone CR after a line's end", "GET /private/page.html HTTP/1.1\n\rHost: blocked.example\n\n"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    std::vector<std::vector<std::string>> cuts = {{form.request}, conv::cut_every(form.request, 1)};
    for (size_t at = 1; at < form.request.size(); ++at) cuts.push_back(conv::cut(form.request, {at}));
    for (const std::vector<std::string>& pieces : cuts) {
      SCOPED_TRACE(pieces[0].size());
      clear_debug_lines();
      TestStream stream;
      HttpConnection conn(&gHttpProxyHandler, stream);
      EXPECT_EQ(conn.send_request(pieces), STATUS_SUCCESS);
      EXPECT_TRUE(answered(stream));
      EXPECT_EQ(conn.blocked(false), form.request);
      EXPECT_EQ(count_lines_containing("Http_ProcessStreamData: found HTTP-request header"), 1u);
    }
  }
}

// A harmless request whose header ends with bare line feeds, then the black-listed one in the same
// piece: two headers, the second answered.
TEST_F(HttpRequestBoundsTest, ARequestBehindAnLfOnlyHeaderIsReadAsARequest) {
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  const std::string segment = with_line_ends(kHarmless, "\n") + kListed;
  EXPECT_EQ(conn.send_request(segment), STATUS_SUCCESS);
  EXPECT_EQ(count_lines_containing("Http_ProcessStreamData: found HTTP-request header"), 2u);
  EXPECT_TRUE(answered(stream));
  EXPECT_EQ(conn.blocked(false), segment);
}

TEST_F(HttpRequestBoundsTest, AResponseHeaderWithBareLineFeedsIsFollowedByItsBody) {
  publish(Settings{}, {{4, {http_stream_testing::content("secret", kHttpBufferResponseBody)}}});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  ASSERT_EQ(conn.send_request(kHarmless), STATUS_SUCCESS);
  const std::string response = "HTTP/1.1 200 OK\nContent-Length: 10\n\nthe secret";
  EXPECT_EQ(conn.send_response(conv::cut(response, {20})), STATUS_LOCAL_DISCONNECT);
  EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Denied", "OptNumData=256 "}), 1u);
}

// ---- The client's end

// The request side ends (FIN or RST) while a header is held: what is held is the header, checked
// as a complete one.
TEST_F(HttpRequestBoundsTest, WhatIsHeldWhenTheClientEndsIsCheckedAsTheHeader) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // the last comes with the end
    ULONG end = kFFChunkDisconnect;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"an HTTP/0.9 request in absolute form", {"GET http://blocked.example/private/page.html\r\n"}, kFFChunkDisconnect,
       true},
      {"the same, the end alone", {"GET http://blocked.example/private/page.html\r\n", ""}, kFFChunkDisconnect, true},
      {"the same with a reset", {"GET http://blocked.example/private/page.html\r\n"}, kFFChunkAbort, true},
      {"a request without its blank line",
       {"GET /private/page.html HTTP/1.1\r\nHost: blocked.example\r\n"},
       kFFChunkDisconnect,
       true},
      {"a last line without its line end", {"GET /private/page.html HTTP/1.1\r\n", "Host: blocked.example"},
       kFFChunkDisconnect, true},
      {"behind a whole request", {kHarmless + "GET http://blocked.example/x\r\n"}, kFFChunkDisconnect, true},
      // No host, so no list can name it: the IP lists are what stops it.
      {"an HTTP/0.9 request in origin form", {"GET /private/page.html\r\n"}, kFFChunkDisconnect, false},
      {"a few binary bytes", {std::string("\x16\x03\x01\x00", 4)}, kFFChunkDisconnect, false},
      {"line breaks alone", {"\r\n\r"}, kFFChunkDisconnect, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    std::string all;
    for (size_t i = 0; i + 1 < c.pieces.size(); ++i) {
      EXPECT_EQ(conn.send_request(c.pieces[i]), STATUS_FF_MORE_DATA);
      all += c.pieces[i];
    }
    all += c.pieces.back();
    EXPECT_EQ(conn.end_request(c.pieces.back(), c.end), STATUS_SUCCESS);
    EXPECT_EQ(conn.failure(), STATUS_SUCCESS);
    EXPECT_EQ(answered(stream), c.blocked);
    EXPECT_EQ(conn.blocked(false), c.blocked ? all : "");
    EXPECT_EQ(conn.passed(false), c.blocked ? "" : all);
  }
}

// ---- Line breaks before a request

TEST_F(HttpRequestBoundsTest, LineBreaksBeforeARequestAreSkipped) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"CR LF CR LF before the first request", {"\r\n\r\n" + kListed}, true},
      {"LF LF before the first request", {"\n\n" + kListed}, true},
      {"CR CR LF before the first request", {"\r\r\n" + kListed}, true},
      {"line breaks in a piece of their own first", {"\r\n\r\n", kListed}, true},
      {"CR LF between requests in one piece", {kHarmless + "\r\n" + kListed}, true},
      {"a lone CR between requests in one piece", {kHarmless + "\r" + kListed}, true},
      {"CR LF opening the second request's piece", {kHarmless, "\r\n" + kListed}, true},
      {"a lone CR opening the second request's piece", {kHarmless, "\r" + kListed}, true},
      {"CR LF in a piece of its own between requests", {kHarmless, "\r\n", kListed}, true},
      // After them, a piece must hold 5 bytes or more from the method on to start a request.
      {"4 bytes after the line breaks", {kHarmless, "\r\nGET ", kListed.substr(4)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t reported = reports({"| NDIS_SigIDS |"});
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    EXPECT_EQ(conn.send_request(c.pieces), STATUS_SUCCESS);
    EXPECT_EQ(answered(stream), c.blocked);
    EXPECT_EQ(reports({"| NDIS_SigIDS |"}) - reported, c.blocked ? 1u : 0u);
  }
}

}  // namespace
