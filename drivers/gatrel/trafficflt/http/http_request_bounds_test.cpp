// Where the HTTP stream handler finds a request and its header, as a server would: a host sent with
// blanks after it, headers that end with bare line feeds, a request side that ends while its
// header is held, the line breaks a request may follow, and where a request's body ends. The URL
// black list of blocked.example tells whether the request was read: a black-listed request is
// answered with the block page.

#include <gtest/gtest.h>

#include <cstdio>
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
// A POST's request line and host, its body's lines to follow.
const std::string kPost = "POST /form HTTP/1.1\r\nHost: a.example\r\n";
const std::string kChunkedPost = kPost + "Transfer-Encoding: chunked\r\n\r\n";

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
      {"4 bytes after the line breaks", {kHarmless, "\r\nGET ", kListed.substr(4)}, true},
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

// ---- Where a body ends

// Every way the pieces may cut the bytes: whole, one byte a piece, and in two at each position.
std::vector<std::vector<std::string>> every_cut(const std::string& bytes) {
  std::vector<std::vector<std::string>> cuts = {{bytes}, conv::cut_every(bytes, 1)};
  for (size_t at = 1; at < bytes.size(); ++at) cuts.push_back(conv::cut(bytes, {at}));
  return cuts;
}

// The black-listed request behind a request with a body, in one segment and in every cut: it
// begins where the body its header declares ends, however the body looks, and is answered; none
// of it passes.
TEST_F(HttpRequestBoundsTest, ARequestBeginsWhereTheBodyBeforeItEnds) {
  struct Case {
    const char* name;
    std::string before;  // the request in front of the listed one, its body included
  };
  const std::vector<Case> cases = {
      // A false header that ends in the real request, were the body read as a request.
      {"a body that is a request line and a header line",
       kPost + "Content-Length: 37\r\n\r\nGET / HTTP/1.1\r\nHost: a.example\r\nX: y"},
      {"the same behind CR LF", kPost + "Content-Length: 39\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: a.example\r\nX: y"},
      {"Content-Length 5", kPost + "Content-Length: 5\r\n\r\nhello"},
      {"Content-Length 5 with a blank after it", kPost + "Content-Length: 5 \r\n\r\nhello"},
      {"Content-Length given twice alike", kPost + "Content-Length: 5\r\nContent-Length: 05\r\n\r\nhello"},
      {"Content-Length 0", kPost + "Content-Length: 0\r\n\r\n"},
      {"the last chunk alone", kChunkedPost + "0\r\n\r\n"},
      {"chunks with an extension and a trailer",
       kChunkedPost + "5;name=value\r\nhello\r\n3\r\nGET\r\n0\r\nX-Sum: 1\r\n\r\n"},
      {"chunked lines ending in bare line feeds",
       "POST /form HTTP/1.1\nHost: a.example\nTransfer-Encoding: chunked\n\n5\nhello\n0\nX-Sum: 1\n\n"},
      {"chunked winning over a Content-Length",
       kPost + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked last of two coding lines",
       kPost + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
      {"a request of another method without a body", "PUT /x HTTP/1.1\r\nHost: a.example\r\n\r\n"},
      {"an Upgrade request",
       "GET /chat HTTP/1.1\r\nHost: a.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
      {"a CONNECT", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.before + kListed;
    for (const std::vector<std::string>& pieces : every_cut(bytes)) {
      SCOPED_TRACE(pieces.size() == 2 ? pieces[0].size() : pieces.size());
      TestStream stream;
      HttpConnection conn(&gHttpProxyHandler, stream);
      EXPECT_EQ(conn.send_request(pieces), STATUS_SUCCESS);
      EXPECT_TRUE(answered(stream));
      EXPECT_LE(conn.passed(false).size(), c.before.size());
      EXPECT_EQ(conn.passed(false) + conn.blocked(false), bytes);
    }
  }
}

// Within a declared body nothing begins a request: a body that is the black-listed request passes
// whole, in every cut, and so does the request behind it.
TEST_F(HttpRequestBoundsTest, ABodyThatBeginsWithARequestLinePassesWhole) {
  char chunk_size[16];
  std::snprintf(chunk_size, sizeof(chunk_size), "%zx", kListed.size());
  const std::vector<std::string> conversations = {
      kPost + "Content-Length: " + std::to_string(kListed.size()) + "\r\n\r\n" + kListed + kHarmless,
      kPost + "Transfer-Encoding: chunked\r\n\r\n" + chunk_size + "\r\n" + kListed + "\r\n0\r\n\r\n" + kHarmless,
  };
  for (const std::string& bytes : conversations) {
    for (const std::vector<std::string>& pieces : every_cut(bytes)) {
      SCOPED_TRACE(pieces.size() == 2 ? pieces[0].size() : pieces.size());
      clear_debug_lines();
      TestStream stream;
      HttpConnection conn(&gHttpProxyHandler, stream);
      EXPECT_EQ(conn.send_request(pieces), STATUS_SUCCESS);
      EXPECT_TRUE(stream.injected.empty());
      EXPECT_EQ(conn.passed(false), bytes);
      EXPECT_EQ(count_lines_containing("Http_ProcessStreamData: found HTTP-request header"), 2u);
    }
  }
}

// Pipelined requests, the black-listed one last, cut at every segment size from 1 to 1460 bytes:
// each header is found once and the last is answered. So too for 450 requests in 1400-byte
// segments, more than may await a response.
TEST_F(HttpRequestBoundsTest, PipelinedRequestsAreFoundAtEverySegmentSize) {
  std::string pipelined;
  for (int i = 0; i < 24; ++i) pipelined += conv::get("a.example", "/page-" + std::to_string(i) + ".html");
  pipelined += kListed;
  ASSERT_GT(pipelined.size(), 1460u);
  std::string many;
  for (int i = 0; i < 449; ++i) many += conv::get("a.example", "/page-" + std::to_string(i) + ".html");
  many += kListed;
  struct Run {
    const std::string* bytes;
    size_t segment;
    size_t requests;
  };
  std::vector<Run> runs;
  for (size_t segment = 1; segment <= 1460; ++segment) runs.push_back({&pipelined, segment, 25});
  runs.push_back({&many, 1400, 450});
  for (const Run& run : runs) {
    SCOPED_TRACE(run.segment);
    clear_debug_lines();
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    EXPECT_EQ(conn.send_request(conv::cut_every(*run.bytes, run.segment)), STATUS_SUCCESS);
    EXPECT_TRUE(answered(stream));
    EXPECT_EQ(count_lines_containing("Http_ProcessStreamData: found HTTP-request header"), run.requests);
    EXPECT_LE(conn.passed(false).size(), run.bytes->size() - kListed.size());
  }
}

// Where a server's reading is in doubt, a request begins only at a piece (or its rest after a
// header) that begins "GET " or "POST ": the black-listed request in a piece of its own is
// answered, behind the body in the same piece it is read as body and passes.
TEST_F(HttpRequestBoundsTest, WhereTheBodysEndIsInDoubtARequestBeginsOnlyAtAPiece) {
  struct Case {
    const char* name;
    std::string request;  // header and the first bytes after it
  };
  const std::vector<Case> cases = {
      {"a Content-Length not all digits", kPost + "Content-Length: 5x\r\n\r\nhello"},
      {"a Content-Length with a sign", kPost + "Content-Length: +5\r\n\r\nhello"},
      {"a Content-Length list", kPost + "Content-Length: 5, 5\r\n\r\nhello"},
      {"an empty Content-Length", kPost + "Content-Length: \r\n\r\nhello"},
      {"a Content-Length of 2^63", kPost + "Content-Length: 9223372036854775808\r\n\r\nhello"},
      {"Content-Length given twice, not alike", kPost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello"},
      {"a doubtful Content-Length beside chunked",
       kPost + "Content-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"a last transfer coding not chunked",
       kPost + "Transfer-Encoding: chunked, gzip\r\nContent-Length: 5\r\n\r\nhello"},
      {"chunked, then gzip on a line of its own",
       kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n"},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"a chunk size that is no number", kChunkedPost + "zz\r\nhello"},
      {"chunk data not followed by its line end", kChunkedPost + "5\r\nhelloX"},
      {"a chunk size past 2^63 - 1", kChunkedPost + "8000000000000000\r\nhello"},
      {"binary bytes after a CONNECT",
       "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n\x16\x03\x01\x00\x05"},
      {"frames after an Upgrade",
       "GET /chat HTTP/1.1\r\nHost: a.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x85zzzzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      TestStream stream;
      HttpConnection conn(&gHttpProxyHandler, stream);
      EXPECT_EQ(conn.send_request(std::vector<std::string>{c.request, kListed}), STATUS_SUCCESS);
      EXPECT_TRUE(answered(stream));
      EXPECT_EQ(conn.blocked(false), kListed);
    }
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    EXPECT_EQ(conn.send_request(c.request + kListed), STATUS_SUCCESS);
    EXPECT_TRUE(stream.injected.empty());
    EXPECT_EQ(conn.passed(false), c.request + kListed);
  }
}

// After a request that may switch protocols, the bytes where its body ends are held until they
// tell whether they begin "GET " or "POST "; the client's end tells too.
TEST_F(HttpRequestBoundsTest, AfterACONNECTTheNextBytesAreHeldUntilTheyTell) {
  const std::string connect = "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n";
  {
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    EXPECT_EQ(conn.send_request(std::vector<std::string>{connect + "\r\nG", "ET", kListed.substr(3)}), STATUS_SUCCESS);
    EXPECT_TRUE(answered(stream));
    EXPECT_EQ(conn.passed(false), connect + "\r\n");
  }
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  EXPECT_EQ(conn.send_request(connect + "PO"), STATUS_FF_MORE_DATA);
  EXPECT_EQ(conn.held(false), "PO");
  EXPECT_EQ(conn.end_request("S"), STATUS_SUCCESS);
  EXPECT_EQ(conn.passed(false), connect + "POS");
  EXPECT_TRUE(stream.injected.empty());
}

}  // namespace
