// The HTTP stream handler over Corbel running with configurations of the tests' own: URL black
// list, telemetry names and signatures on requests and responses, the split, pipelined, chunked
// and compressed conversations, the limits, and the reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corbel/block_page.h"
#include "corbel/url_lists.h"
#include "http_stream_internal.h"
#include "http_stream_test_support.h"
#include "testing/sd87/net_addr.h"
#include "testing/sd87/reached_patterns.h"

namespace {

using http_conversations::Coding;
using http_stream_testing::bytes_of;
using http_stream_testing::content;
using http_stream_testing::HttpStreamTest;
using http_stream_testing::Settings;
using http_stream_testing::Signature;
using http_testing::HttpConnection;
using http_testing::TestStream;
namespace conv = http_conversations;

using http_stream_testing::kAllInspection;

Settings url_settings(UCHAR action) {
  Settings settings;
  settings.inspection = kAllInspection;
  settings.url_list = 0x05;  // on, black lists
  settings.url_action = action;
  return settings;
}

Settings telemetry_settings(ULONG action) {
  Settings settings;
  settings.telemetry_flags = 0x05;  // the bases and the name check on
  settings.telemetry_action = action;
  return settings;
}

std::string block_page(const std::string& scheme, const std::string& host, const std::string& path) {
  std::string page;
  const BlockedUrl url = {{scheme.data(), scheme.size()}, {host.data(), host.size()}, {path.data(), path.size()}};
  EXPECT_EQ(HTTPBlockedPageData_RenderPage(
                nullptr, &url, &page,
                [](PVOID context, const VOID* data, ULONG64 length) {
                  static_cast<std::string*>(context)->append(static_cast<const char*>(data), length);
                  return STATUS_SUCCESS;
                }),
            STATUS_SUCCESS);
  return page;
}

// The report record of a URL or telemetry decision.
std::string url_report(const NetAddr& remote, const std::vector<std::string>& texts, ULONG pid) {
  HTTPURLReport report = {};
  std::memcpy(report.remote_address, remote.address, sizeof(report.remote_address));
  report.remote_family = remote.family;
  std::string area;
  for (size_t i = 0; i < texts.size(); ++i) {
    report.slots[i] = {static_cast<ULONG>(texts[i].size()), static_cast<ULONG>(area.size())};
    area += texts[i];
  }
  report.process_id = pid;
  report.var_size = static_cast<ULONG>(area.size());
  return bytes_of(report) + area;
}

// The report record of a signature block.
std::string signature_report(uint8_t id, const std::string& text) {
  HTTPSignatureReport report = {};
  const auto identifier = http_stream_testing::identifier_of(id);
  std::memcpy(report.identifier, identifier.data(), identifier.size());
  report.text_length = static_cast<ULONG>(text.size() + 1);
  report.text_offset = 0;
  report.var_size = static_cast<ULONG>(text.size() + 1);
  return bytes_of(report) + text + std::string(1, '\0');
}

// The texts of the rule information the black list answers for the host.
std::pair<std::string, std::string> rule_texts(const std::string& host, const std::string& path) {
  AuthModCfg* cfg = nullptr;
  EXPECT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  const STRING host_string = {static_cast<USHORT>(host.size()), static_cast<USHORT>(host.size()),
                              const_cast<char*>(host.data())};
  const STRING path_string = {static_cast<USHORT>(path.size()), static_cast<USHORT>(path.size()),
                              const_cast<char*>(path.data())};
  const URLRuleInformation* information = nullptr;
  UCHAR flags = 0x05;
  EXPECT_EQ(URLBlackWhiteLists_CheckURL(URLBlackWhiteLists_OfConfig(cfg), &host_string, &path_string, &flags,
                                        &information),
            kURLBlackListed);
  std::pair<std::string, std::string> texts;
  if (information != nullptr) {
    texts = {std::string(reinterpret_cast<const char*>(information->text1), information->text1_length),
             std::string(reinterpret_cast<const char*>(information->text2), information->text2_length)};
  }
  Config_Release_Cfg(&cfg);
  return texts;
}

const std::string kBlockHeader(kHttpBlockResponseHeader, kHttpBlockResponseHeaderSize);

// ---- URL black list

TEST_F(HttpStreamTest, ABlackListedURLOnAClientConnectionIsAnsweredWithTheBlockPageAndBlocksTheConnection) {
  publish_url_black_list("example", "blocked", "Adult", "Category 7");
  publish(url_settings(0x06));
  TestStream stream;
  stream.client = {1, 4242, {}};
  HttpConnection conn(&gHttpProxyHandler, stream);
  ASSERT_TRUE(conn.created());
  const std::string request = conv::request(
      "GET", "/Index.html?Q=1", {{"Host", "www.Blocked.example:80"}, {"Referer", "http://from.example/ "}});
  EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
  ASSERT_EQ(stream.injected.size(), 1u);
  EXPECT_EQ(stream.injected[0].in, 1);
  EXPECT_EQ(stream.injected[0].flags, kFFChunkDisconnect);
  EXPECT_EQ(stream.injected[0].bytes, kBlockHeader + block_page("http", "blocked.example", "/index.html?q=1"));
  EXPECT_EQ(conn.passed(false), "");
  EXPECT_EQ(conn.blocked(false), request);
  // Everything later, both ways, is blocked whole.
  EXPECT_EQ(conn.send_response(conv::body_response("late", Coding::kIdentity)), STATUS_SUCCESS);
  EXPECT_EQ(conn.send_request(conv::get("other.example", "/")), STATUS_SUCCESS);
  EXPECT_EQ(conn.passed(true), "");
  EXPECT_EQ(conn.passed(false), "");
  EXPECT_EQ(stream.injected.size(), 1u);
  EXPECT_EQ(ff_signature_detection_count(), 1u);
  EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Denied", "OptNumData=2048 "}), 1u);
  EXPECT_EQ(reports({"| NDIS_SigIDS |"}), 1u);
  EXPECT_EQ(count_lines_containing("Blacklisted URL blocked: "), 1u);
  const auto [text1, text2] = rule_texts("blocked.example", "/index.html?q=1");
  EXPECT_EQ(audit_messages_holding(url_report(stream.remote,
                                              {text1, text2, "http", "www.Blocked.example:80", "/Index.html?Q=1",
                                               "http://from.example/", ""},
                                              4242)),
            1u);
}

TEST_F(HttpStreamTest, ADetectOnlyURLHitIsReportedAllowedAndNothingIsBlocked) {
  publish_url_black_list("example", "blocked", "Adult", "Category 7");
  publish(url_settings(0));
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  const std::string request = conv::get("blocked.example", "/");
  const std::string response = conv::body_response("hello", Coding::kIdentity);
  EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
  EXPECT_EQ(conn.send_response(response), STATUS_SUCCESS);
  EXPECT_EQ(conn.passed(false), request);
  EXPECT_EQ(conn.passed(true), response);
  EXPECT_TRUE(stream.injected.empty());
  EXPECT_EQ(ff_signature_detection_count(), 1u);
  EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Allowed", "OptNumData=2048 "}), 1u);
  EXPECT_EQ(reports({"| NDIS_SigIDS |"}), 1u);
}

TEST_F(HttpStreamTest, ServerConnectionsSkipTheURLListAndTelemetryChecks) {
  publish_url_black_list("example", "blocked", "Adult", "Category 7");
  publish_telemetry_name("blocked.example");
  Settings settings = url_settings(0x06);
  settings.telemetry_flags = 0x05;
  settings.telemetry_action = 0x07;
  publish(settings);
  TestStream stream;
  stream.inbound = 1;
  HttpConnection conn(&gHttpProxyHandler, stream);
  const std::string request = conv::get("blocked.example", "/");
  EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
  EXPECT_EQ(conn.passed(true), request);
  EXPECT_TRUE(stream.injected.empty());
  EXPECT_EQ(reports({"| NDIS_SigIDS |"}), 0u);
}

// Line breaks in front of a request are answered before its header is looked for, so a header
// taken from the stream always has its request line: line breaks alone pass, and the request behind
// them is checked. Without a parsed request the URL and telemetry checks fail.
TEST_F(HttpStreamTest, LineBreaksAlonePassAndTheChecksRefuseAnUnparsedRequest) {
  publish_url_black_list("example", "blocked", "Adult", "Category 7");
  Settings settings = url_settings(0x06);
  settings.telemetry_flags = 0x05;
  publish(settings);
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  EXPECT_EQ(conn.send_request("\r\n\r\n"), STATUS_SUCCESS);
  EXPECT_EQ(conn.passed(false), "\r\n\r\n");
  EXPECT_EQ(conn.send_request(conv::get("blocked.example", "/")), STATUS_SUCCESS);
  EXPECT_EQ(stream.injected.size(), 1u);

  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  HTTPConnCtx* ctx = nullptr;
  ASSERT_EQ(HTTPCtx_ConnCtx_Create(stream.stream(), 0, &ctx), STATUS_SUCCESS);
  ULONG action = kFFDataPermit;
  EXPECT_EQ(Http_CheckURLLists(cfg, ctx, ctx->current_request, &action), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Http_CheckWinTMHost(cfg, ctx, ctx->current_request, &action), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(action, kFFDataPermit);
  obj_release(ctx);
  Config_Release_Cfg(&cfg);
}

// ---- Telemetry names

TEST_F(HttpStreamTest, ATelemetryHostIsAnsweredWithTheHeaderAloneAndReportedWithTheHost) {
  publish_telemetry_name("telemetry.example");
  publish(telemetry_settings(0x07));
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  const std::string request = conv::get("Telemetry.Example", "/collect");
  EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
  ASSERT_EQ(stream.injected.size(), 1u);
  EXPECT_EQ(stream.injected[0].bytes, kBlockHeader);
  EXPECT_EQ(conn.blocked(false), request);
  EXPECT_EQ(count_lines_containing("Win URL blocked: "), 1u);
  EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Denied", "OptNumData=4096 "}), 1u);
  EXPECT_EQ(audit_messages_holding(url_report(
                stream.remote, {"telemetry.example", "", "http", "Telemetry.Example", "/collect", "", ""}, 0)),
            1u);
  EXPECT_EQ(ff_signature_detection_count(), 0u);
}

TEST_F(HttpStreamTest, ATelemetryHitWithoutTheBlockBitsIsOnlyReported) {
  publish_telemetry_name("telemetry.example");
  publish(telemetry_settings(0x01));
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  const std::string request = conv::get("telemetry.example", "/");
  EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
  EXPECT_EQ(conn.passed(false), request);
  EXPECT_TRUE(stream.injected.empty());
  EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Allowed", "OptNumData=4096 "}), 1u);
}

// ---- A Host line whose port is followed by '@'

// A server cuts a Host line's value at its first ':' (RFC 9110: uri-host [":" port]), so it serves
// "blocked.example:80@other.example" as blocked.example, where the normalised host is what follows
// the last '@'. The URL black list judges both: either hit blocks, the page names the host that
// hit, and the report keeps the host as sent. An absolute target's host decides alone, and a '@'
// with no ':' before it is user information, as before.
TEST_F(HttpStreamTest, AHostLineWhosePortIsFollowedByAnAtIsCheckedAsTheServerReadsItToo) {
  publish_url_black_list("example", "blocked", "Adult", "Category 7");
  publish(url_settings(0x06));
  const auto [text1, text2] = rule_texts("blocked.example", "/private");
  struct Case {
    const char* target;
    const char* host;
    bool blocked;
  };
  const Case cases[] = {
      {"/private", "blocked.example:80@other.example", true},
      {"/private", "Blocked.Example.:@x", true},
      {"/private", "blocked.example:1@", true},
      {"/private", "www.blocked.example:8080@other.example ", true},
      {"/private", "other.example:80@blocked.example", true},
      {"/private", "user:secret@blocked.example", true},
      {"/private", "blocked.example@other.example", false},
      {"http://other.example/private", "blocked.example:80@other.example", false},
  };
  size_t blocked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    const std::string request = conv::request("GET", c.target, {{"Host", c.host}});
    EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
    if (!c.blocked) {
      EXPECT_EQ(conn.passed(false), request);
      EXPECT_TRUE(stream.injected.empty());
      continue;
    }
    ++blocked;
    ASSERT_EQ(stream.injected.size(), 1u);
    EXPECT_EQ(stream.injected[0].bytes, kBlockHeader + block_page("http", "blocked.example", "/private"));
    EXPECT_EQ(conn.blocked(false), request);
    // The host as sent, its trailing blank too, as the Host line's value keeps it.
    EXPECT_EQ(audit_messages_holding(url_report(stream.remote, {text1, text2, "http", c.host, "/private", "", ""}, 0)),
              1u);
  }
  EXPECT_EQ(ff_signature_detection_count(), blocked);
  EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Denied", "OptNumData=2048 "}), blocked);
  EXPECT_EQ(reports({"| NDIS_SigIDS |"}), blocked);
}

// Each reading is judged by itself: a white-listed normalised host does not save a black-listed
// server reading, a white-listed server reading is no hit.
TEST_F(HttpStreamTest, EachReadingOfTheHostIsJudgedByBothLists) {
  publish_url_black_list("example", "blocked", "Adult", "Category 7");
  Settings settings = url_settings(0x06);
  settings.url_list = 0x07;  // on, black and white lists
  const std::string request = conv::get("blocked.example:80@other.example", "/");
  struct Case {
    const char* white_listed;
    bool blocked;
  };
  for (const Case& c : {Case{"other", true}, Case{"blocked", false}}) {
    SCOPED_TRACE(c.white_listed);
    publish_url_white_list("example", c.white_listed);
    publish(settings);
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
    EXPECT_EQ(conn.passed(false), c.blocked ? "" : request);
    EXPECT_EQ(stream.injected.size(), c.blocked ? 1u : 0u);
  }
  EXPECT_EQ(reports({"| NDIS_SigIDS |"}), 1u);
}

// A rule or a telemetry name no request spells as it is written is still reached through the forms
// the gate gives a request's host and path: each the policy compiler accepts on that ground blocks
// the request that reaches it.
TEST_F(HttpStreamTest, ARuleReachedOnlyThroughTheFormsBlocksTheRequestThatReachesIt) {
  // The request, on a connection of its own, is answered by the gate and never passes.
  const auto expect_blocked = [](const std::string& request) {
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
    EXPECT_EQ(conn.blocked(false), request);
    EXPECT_EQ(stream.injected.size(), 1u);
  };
  for (const sd87_testing::ReachedURLRule& reached : sd87_testing::reached_url_rules()) {
    SCOPED_TRACE(reached.rule.domain + "." + reached.rule.suffix + " " + reached.rule.path);
    publish_url_black_rules({reached.rule});
    publish(url_settings(0x06));
    expect_blocked(conv::get(reached.host, reached.target));
  }
  for (const sd87_testing::ReachedTelemetryName& reached : sd87_testing::reached_telemetry_names()) {
    SCOPED_TRACE(reached.name);
    publish_telemetry_name(reached.name);
    publish(telemetry_settings(0x07));
    expect_blocked(conv::get(reached.host, "/"));
  }
}

// The telemetry check judges both readings of such a Host line too, a bracketed host ending at its
// ']'; the report names the host that was found.
TEST_F(HttpStreamTest, ATelemetryNameIsFoundAsTheServerReadsAHostWhosePortIsFollowedByAnAt) {
  struct Case {
    const char* name;
    const char* host;
  };
  const Case cases[] = {
      {"telemetry.example", "telemetry.example:80@other.example"},
      {"telemetry.example", "Telemetry.Example:@x"},
      {"telemetry.example", "telemetry.example:1@"},
      {"[::1]", "[::1]:80@other.example"},
      {"[2001:db8::1]", "[2001:DB8:0::1]:8080@x"},
      {"telemetry.example", "other.example:80@telemetry.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    publish_telemetry_name(c.name);
    publish(telemetry_settings(0x07));
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    const std::string request = conv::get(c.host, "/collect");
    EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
    ASSERT_EQ(stream.injected.size(), 1u);
    EXPECT_EQ(stream.injected[0].bytes, kBlockHeader);
    EXPECT_EQ(conn.blocked(false), request);
    EXPECT_EQ(audit_messages_holding(url_report(stream.remote, {c.name, "", "http", c.host, "/collect", "", ""}, 0)),
              1u);
  }
  EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Denied", "OptNumData=4096 "}), std::size(cases));
}

// ---- Signatures

TEST_F(HttpStreamTest, ARequestHeaderSignatureIsAnsweredWithTheHeaderAloneAndReportedWithTheSidesCode) {
  struct Case {
    UCHAR inbound;
    const char* mark;  // the audit line's direction mark of codes 0 and 1
  };
  publish(Settings{}, {{7, {content("X-Evil", kHttpBufferHeader)}, "evil header"}});
  size_t made = 0;
  for (const Case& c : {Case{0, " -> "}, Case{1, " <- "}}) {
    SCOPED_TRACE(c.inbound);
    TestStream stream;
    stream.inbound = c.inbound;
    HttpConnection conn(&gHttpProxyHandler, stream);
    const std::string request = conv::request("GET", "/", {{"Host", "a.example"}, {"X-Evil", "1"}});
    EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
    ASSERT_EQ(stream.injected.size(), 1u);
    EXPECT_EQ(stream.injected[0].in, c.inbound ? 0 : 1);
    EXPECT_EQ(stream.injected[0].flags, kFFChunkDisconnect);
    EXPECT_EQ(stream.injected[0].bytes, kBlockHeader);
    EXPECT_EQ(conn.blocked(c.inbound != 0), request);
    ++made;
    EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Denied", "OptNumData=256 ", c.mark}), 1u);
    EXPECT_EQ(audit_messages_holding(signature_report(7, "evil header")), made);
    EXPECT_EQ(count_lines_containing("HTTPSignatures: found match for signature 7-1"), made);
    EXPECT_EQ(ff_signature_detection_count(), made);
  }
}

TEST_F(HttpStreamTest, AResponseSignatureDisconnectsWithoutAnAnswer) {
  publish(Settings{}, {{9, {content("secret", kHttpBufferResponseBody)}}});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  const std::string request = conv::get("a.example", "/");
  EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
  EXPECT_EQ(conn.send_response(conv::body_response("the secret", Coding::kIdentity)), STATUS_LOCAL_DISCONNECT);
  EXPECT_TRUE(stream.injected.empty());
  EXPECT_EQ(conn.passed(false), request);
  EXPECT_EQ(conn.passed(true), "");
  EXPECT_EQ(ff_signature_detection_count(), 1u);
  // Direction code 3: an outbound connection's response.
  EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Denied", "OptNumData=256 ", " <r "}), 1u);
}

// The record's action does not soften an HTTP signature: whatever it holds, a match blocks and is
// reported denied (only the raw-stream handler lets a reporting signature's data through).
TEST_F(HttpStreamTest, AnHttpSignatureBlocksWhateverItsAction) {
  for (const uint8_t action : {0, 1, 2, 3}) {
    SCOPED_TRACE(action);
    Signature signature{9, {content("secret", kHttpBufferResponseBody)}};
    signature.action = action;
    publish(Settings{}, {signature});
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    const std::string request = conv::get("a.example", "/");
    EXPECT_EQ(conn.send_request(request), STATUS_SUCCESS);
    EXPECT_EQ(conn.send_response(conv::body_response("the secret", Coding::kIdentity)), STATUS_LOCAL_DISCONNECT);
    EXPECT_EQ(conn.passed(true), "");
    EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Denied", "OptNumData=256 ", " <r "}), action + 1u);
  }
  EXPECT_EQ(ff_signature_detection_count(), 4u);
}

TEST_F(HttpStreamTest, ARequestBodySignatureDisconnectsWithoutAnAnswer) {
  publish(Settings{}, {{8, {content("name=evil", kHttpBufferRequestBody)}}});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  const std::string header = conv::request("POST", "/form", {{"Host", "a.example"}, {"Content-Length", "9"}});
  EXPECT_EQ(conn.send_request(header), STATUS_SUCCESS);
  EXPECT_EQ(conn.send_request("name=evil"), STATUS_LOCAL_DISCONNECT);
  EXPECT_TRUE(stream.injected.empty());
  EXPECT_EQ(conn.passed(false), header);
  EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Denied", "OptNumData=256 ", " -> "}), 1u);
}

// ---- Edge cases of the message walk

TEST_F(HttpStreamTest, ASplitHeaderIsParsedOnceWhenComplete) {
  publish(Settings{}, {{3, {content("X-Evil", kHttpBufferHeader)}}});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  const std::string request = conv::request("GET", "/", {{"Host", "a.example"}, {"X-Evil", "1"}});
  EXPECT_EQ(conn.send_request(conv::cut(request, {5, 20, request.size() - 3, request.size() - 1})), STATUS_SUCCESS);
  EXPECT_EQ(std::count(conn.answers().begin(), conn.answers().end(), STATUS_FF_MORE_DATA), 4);
  EXPECT_EQ(count_lines_containing("Http_ProcessStreamData: found HTTP-request header"), 1u);
  EXPECT_EQ(conn.blocked(false), request);
  EXPECT_EQ(reports({"| NDIS_SigIDS |"}), 1u);
}

TEST_F(HttpStreamTest, BytesInFrontOfAnIncompleteHeaderAreAnsweredAsDone) {
  publish(Settings{});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  const std::string first = conv::request("POST", "/1", {{"Content-Length", "3"}});
  const std::string second = conv::get("a.example", "/2");
  EXPECT_EQ(conn.send_request(first), STATUS_SUCCESS);
  // The first request's body and half of the second header reach the handler in one call: the
  // body is answered as done, and the rest waits for more.
  EXPECT_EQ(conn.send_together(false, {"abc", second.substr(0, 10)}), STATUS_FF_MORE_DATA);
  ASSERT_GE(conn.answers().size(), 2u);
  EXPECT_EQ(conn.answers()[conn.answers().size() - 2], STATUS_SUCCESS);
  EXPECT_EQ(conn.passed(false), first + "abc");
  EXPECT_EQ(conn.held(false), second.substr(0, 10));
  EXPECT_EQ(conn.send_request(second.substr(10, 5)), STATUS_FF_MORE_DATA);
  EXPECT_EQ(conn.send_request(second.substr(15)), STATUS_SUCCESS);
  EXPECT_EQ(conn.passed(false), first + "abc" + second);
}

TEST_F(HttpStreamTest, PipelinedRequestsPairWithTheirResponsesInOrder) {
  // The response signature holds only for the second request's path.
  publish(Settings{}, {{5, {content("/second", kHttpBufferNormalizedPath), content("payload", kHttpBufferResponseBody)}}});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  EXPECT_EQ(conn.send_request(conv::get("a.example", "/first")), STATUS_SUCCESS);
  EXPECT_EQ(conn.send_request(conv::get("a.example", "/second")), STATUS_SUCCESS);
  EXPECT_EQ(count_lines_containing("[HTTP] New request on connection detected"), 1u);
  EXPECT_EQ(conn.send_response(conv::body_response("payload one", Coding::kIdentity)), STATUS_SUCCESS);
  EXPECT_EQ(reports({"| NDIS_SigIDS |"}), 0u);
  EXPECT_EQ(conn.send_response(conv::body_response("payload two", Coding::kIdentity)), STATUS_LOCAL_DISCONNECT);
  EXPECT_EQ(count_lines_containing("[HTTP] New response on connection detected"), 1u);
  EXPECT_EQ(count_lines_containing("Http_ProcessStreamData: found HTTP-response header"), 2u);
  EXPECT_EQ(reports({"| NDIS_SigIDS |", "OptNumData=256 "}), 1u);
}

// Requests are framed: a later request is recognised where the body before it ends, whatever its
// method and however the pieces cut it. A known limit of responses: after the first, a new one is
// recognised only where a piece (or its rest after a header) of more than 4 bytes begins with
// "HTTP/"; one whose first piece is shorter, or that follows a body in the same piece, is read as
// body of the one before: its header is never parsed, so the header signatures never see it. Here
// a header signature finds the second message's header only where it is recognised.
TEST_F(HttpStreamTest, WhereALaterMessageIsRecognised) {
  publish(Settings{}, {{3, {content("X-Evil", kHttpBufferHeader)}}});
  const std::string post = conv::request("POST", "/form", {{"Host", "a.example"}, {"Content-Length", "3"}});
  const std::string get = conv::get("a.example", "/");
  const std::string evil_get = conv::request("GET", "/", {{"Host", "a.example"}, {"X-Evil", "1"}});
  const std::string evil_post =
      conv::request("POST", "/", {{"Host", "a.example"}, {"X-Evil", "1"}, {"Content-Length", "0"}});
  const std::string evil_put = conv::request("PUT", "/", {{"Host", "a.example"}, {"X-Evil", "1"}});
  const std::string answer = conv::response("200 OK", {{"Content-Length", "3"}}, "one");
  const std::string evil_answer = conv::response("200 OK", {{"X-Evil", "1"}, {"Content-Length", "3"}}, "two");
  struct Case {
    const char* name;
    bool response;                    // the pieces are the responses to two pipelined GETs
    std::vector<std::string> pieces;  // of the side, one handler call each
    bool recognised;
  };
  const Case cases[] = {
      {"a request in a piece of its own", false, {post, "abc", evil_get}, true},
      {"a request in the rest of a piece after a header", false, {get + evil_get}, true},
      {"a request whose first piece is 5 bytes", false, {post, "abc", "GET /", evil_get.substr(5)}, true},
      {"a POST whose first piece is 5 bytes", false, {post, "abc", "POST ", evil_post.substr(5)}, true},
      {"a request whose first piece is 4 bytes", false, {post, "abc", "GET ", evil_get.substr(4)}, true},
      {"a request behind a body in one piece", false, {post, "abc" + evil_get}, true},
      {"a request of another method", false, {post, "abc", evil_put}, true},
      {"a request one byte a piece", false, http_conversations::cut_every(post + "abc" + evil_get, 1), true},
      {"a response in a piece of its own", true, {answer, evil_answer}, true},
      {"a response whose first piece is 5 bytes", true, {answer, "HTTP/", evil_answer.substr(5)}, true},
      {"a response whose first piece is 4 bytes", true, {answer, "HTTP", evil_answer.substr(4)}, false},
      {"a response behind a body in one piece", true, {answer + evil_answer}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t reported = reports({"| NDIS_SigIDS |"});
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    if (c.response) {
      ASSERT_EQ(conn.send_request(get), STATUS_SUCCESS);
      ASSERT_EQ(conn.send_request(get), STATUS_SUCCESS);
    }
    clear_debug_lines();
    const NTSTATUS status = c.response ? conn.send_response(c.pieces) : conn.send_request(c.pieces);
    EXPECT_EQ(count_lines_containing(c.response ? "found HTTP-response header" : "found HTTP-request header"),
              c.recognised ? 2u : 1u);
    EXPECT_EQ(reports({"| NDIS_SigIDS |"}) - reported, c.recognised ? 1u : 0u);
    std::string all;
    for (const std::string& piece : c.pieces) all += piece;
    if (c.recognised) {
      // A request is answered with the header alone; a response ends the connection.
      EXPECT_EQ(status, c.response ? STATUS_LOCAL_DISCONNECT : STATUS_SUCCESS);
      EXPECT_EQ(stream.injected.size(), c.response ? 0u : 1u);
    } else {
      EXPECT_EQ(status, STATUS_SUCCESS);
      EXPECT_EQ(conn.passed(c.response), all);
      EXPECT_TRUE(stream.injected.empty());
    }
  }
}

// A known limit: a content on the raw stream or on a body is matched within each piece as it
// arrives, so one that two pieces split is not found; a header content is matched on the whole
// header.
TEST_F(HttpStreamTest, ARawOrBodyContentSplitBetweenTwoPiecesIsNotFound) {
  const std::string response = conv::response("200 OK", {{"X-Note", "hidden-word"}, {"Content-Length", "20"}},
                                              "the secret-word here");
  const size_t in_body = response.find("secret-word") + 4;
  const size_t in_header = response.find("hidden-word") + 4;
  struct Case {
    const char* name;
    ULONG buffer;
    const char* pattern;
    size_t cut;  // 0: one piece
    bool found;
  };
  const Case cases[] = {
      {"a body content in one piece", kHttpBufferResponseBody, "secret-word", 0, true},
      {"a body content split", kHttpBufferResponseBody, "secret-word", in_body, false},
      {"a raw content in one piece", kHttpBufferRaw, "secret-word", 0, true},
      {"a raw content split", kHttpBufferRaw, "secret-word", in_body, false},
      {"a header content split", kHttpBufferHeader, "hidden-word", in_header, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(Settings{}, {{4, {content(c.pattern, c.buffer)}}});
    const size_t reported = reports({"| NDIS_SigIDS |"});
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    ASSERT_EQ(conn.send_request(conv::get("a.example", "/")), STATUS_SUCCESS);
    const std::vector<std::string> pieces = c.cut == 0 ? std::vector<std::string>{response} : conv::cut(response, {c.cut});
    EXPECT_EQ(conn.send_response(pieces), c.found ? STATUS_LOCAL_DISCONNECT : STATUS_SUCCESS);
    EXPECT_EQ(reports({"| NDIS_SigIDS |"}) - reported, c.found ? 1u : 0u);
  }
}

TEST_F(HttpStreamTest, CompressedChunkedBodiesAreDecodedAcrossChunks) {
  // The automaton finds the decoded pattern across the inflater's outputs. The content is empty, so
  // holds on any body: a body content is matched within each output, and one the outputs split
  // would not be found (ARawOrBodyContentSplitBetweenTwoPiecesIsNotFound).
  Signature signature{4, {content("", kHttpBufferResponseBody)}};
  signature.flags = 1;  // in no list: only the automaton proposes it
  signature.fast_pattern = "hidden-needle";
  publish(Settings{}, {signature});
  const std::string text = std::string(3000, 'a') + "hidden-needle" + std::string(3000, 'b');
  size_t made = 0;
  for (const Coding coding : {Coding::kGzip, Coding::kDeflate}) {
    SCOPED_TRACE(conv::coding_name(coding));
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    ASSERT_EQ(conn.send_request(conv::get("a.example", "/")), STATUS_SUCCESS);
    ASSERT_EQ(conv::encode(text, coding).find("hidden-needle"), std::string::npos);
    EXPECT_EQ(conn.send_response(conv::cut_every(conv::body_response(text, coding, 7), 13)), STATUS_LOCAL_DISCONNECT);
    ++made;
    EXPECT_EQ(reports({"| NDIS_SigIDS |", "OptNumData=256 "}), made);
    EXPECT_EQ(count_lines_containing("HTTPSignatures: FastMatch for signature 4-1"), made);
  }
}

TEST_F(HttpStreamTest, AChunkExtensionStopsTheChecksOfThatMessage) {
  publish(Settings{}, {{4, {content("needle", kHttpBufferResponseBody)}}});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  ASSERT_EQ(conn.send_request(conv::get("a.example", "/")), STATUS_SUCCESS);
  const std::string response = conv::response("200 OK", {{"Transfer-Encoding", "chunked"}},
                                              conv::chunked(std::string(100, 'x') + "needle", 10, ";x"));
  EXPECT_EQ(conn.send_response(conv::cut_every(response, 16)), STATUS_SUCCESS);
  EXPECT_EQ(conn.passed(true), response);
  EXPECT_EQ(reports({"| NDIS_SigIDS |"}), 0u);
}

TEST_F(HttpStreamTest, ABodyPastTheLimitIsPassedUnchecked) {
  Settings settings;
  settings.response_limit = 1000;
  publish(settings, {{4, {content("needle", kHttpBufferResponseBody)}}});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  ASSERT_EQ(conn.send_request(conv::get("a.example", "/")), STATUS_SUCCESS);
  const std::string response = conv::body_response(std::string(5000, 'x') + "needle", Coding::kIdentity);
  EXPECT_EQ(conn.send_response(conv::cut_every(response, 500)), STATUS_SUCCESS);
  EXPECT_EQ(conn.passed(true), response);
  EXPECT_EQ(reports({"| NDIS_SigIDS |"}), 0u);
}

TEST_F(HttpStreamTest, AWhiteListedRemoteHostIsNotHandled) {
  publish_ip_white_list("192.0.2.7");
  Settings settings;
  settings.ip_list = 0x0D;  // on, white lists, skip white-listed hosts
  publish(settings);
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  EXPECT_EQ(conn.create_status(), STATUS_SUCCESS);
  EXPECT_FALSE(conn.created());
  EXPECT_EQ(count_lines("Remote host was found in the IP whitelist => connection ispection skipped"), 1u);
  TestStream other;
  other.remote = sd87_testing::net_addr("192.0.2.8", 80, 6);
  HttpConnection taken(&gHttpProxyHandler, other);
  EXPECT_TRUE(taken.created());
}

// ---- The mended behaviours

TEST_F(HttpStreamTest, AHeaderNotCompleteWithinTheCapFailsTheStream) {
  publish(Settings{});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  const std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(kHttpHeaderCap, 'y');
  EXPECT_EQ(conn.send_request(conv::cut_every(endless, 4096)), STATUS_FF_MALFORMED_DATA);
  EXPECT_EQ(conn.failure(), STATUS_FF_MALFORMED_DATA);
  // A header that ends right at the cap is taken.
  TestStream other;
  HttpConnection fits(&gHttpProxyHandler, other);
  std::string header = "GET / HTTP/1.1\r\nX: ";
  header += std::string(kHttpHeaderCap - header.size() - 4, 'y') + "\r\n\r\n";
  EXPECT_EQ(fits.send_request(conv::cut_every(header, 4096)), STATUS_SUCCESS);
  EXPECT_EQ(fits.passed(false), header);
}

TEST_F(HttpStreamTest, TheDefaultLimitInflatesCompressedBodies) {
  Settings settings;
  settings.response_limit = ~0ull;
  publish(settings, {{4, {content("needle", kHttpBufferResponseBody)}}});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  ASSERT_EQ(conn.send_request(conv::get("a.example", "/")), STATUS_SUCCESS);
  EXPECT_EQ(conn.send_response(conv::body_response("a needle in gzip", Coding::kGzip)), STATUS_LOCAL_DISCONNECT);
}

TEST_F(HttpStreamTest, AGzipResponseAfterAContinueIsDecoded) {
  publish(Settings{}, {{4, {content("needle", kHttpBufferResponseBody)}}});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  const std::string body = "name=value";
  ASSERT_EQ(conn.send_request(conv::post_expecting_continue("a.example", "/form", body.size())), STATUS_SUCCESS);
  ASSERT_EQ(conn.send_response(conv::continue_response()), STATUS_SUCCESS);
  ASSERT_EQ(conn.send_request(body), STATUS_SUCCESS);
  EXPECT_EQ(conn.send_response(conv::body_response("a needle in gzip", Coding::kGzip)), STATUS_LOCAL_DISCONNECT);
  EXPECT_EQ(count_lines_containing("Http_ProcessStreamData: found HTTP-response header"), 2u);
}

// ---- The fast-match passes

TEST_F(HttpStreamTest, TheRawFastMatchResumesAcrossTheHeadersPieces) {
  Signature signature{6, {content("evil-token", kHttpBufferHeader)}};
  signature.flags = 1;  // in no list: only the automaton proposes it
  signature.fast_pattern = "evil-token";
  publish(Settings{}, {signature});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  const std::string request = conv::request("GET", "/", {{"Host", "a.example"}, {"Cookie", "evil-token"}});
  const size_t split = request.find("evil-token") + 4;
  EXPECT_EQ(conn.send_request(conv::cut(request, {split})), STATUS_SUCCESS);
  EXPECT_EQ(count_lines_containing("HTTPSignatures: FastMatch for signature 6-1"), 1u);
  EXPECT_EQ(stream.injected.size(), 1u);
}

// ---- Reports without data

TEST_F(HttpStreamTest, ReportsGoWithoutDataWhenNoneCanBeAllocated) {
  publish(Settings{}, {{7, {content("X-Evil", kHttpBufferHeader)}, "evil header"}});
  km::control::fail_allocations(km::pool_tag("trHp"), true);
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  EXPECT_EQ(conn.send_request(conv::request("GET", "/", {{"X-Evil", "1"}})), STATUS_SUCCESS);
  EXPECT_EQ(stream.injected.size(), 1u);
  EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Denied", "OptNumData=256 "}), 1u);
  EXPECT_EQ(audit_messages_holding(signature_report(7, "evil header")), 0u);
}

// ---- Contexts over a connection's life

TEST_F(HttpStreamTest, NothingLeaksAfterClosesWithPipelinedContexts) {
  publish(Settings{}, {{4, {content("never", kHttpBufferResponseBody)}}});
  {
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(conn.send_request(conv::get("a.example", "/" + std::to_string(i))), STATUS_SUCCESS);
    ASSERT_EQ(conn.send_response(conv::body_response("one", Coding::kGzip, 2)), STATUS_SUCCESS);
    ASSERT_EQ(conn.send_response(conv::body_response("two", Coding::kDeflate)), STATUS_SUCCESS);
  }
  // The contexts' fixed-size blocks stay cached until their allocators are cleaned up, which the
  // fixture's leak check follows; the variable-size blocks go at once.
  for (const ULONG tag : {km::pool_tag("trHd"), km::pool_tag("trHt"), km::pool_tag("trHH"), km::pool_tag("trHp")}) {
    EXPECT_EQ(km::control::pool_stats(tag).live_blocks, 0u) << std::hex << tag;
  }
}

}  // namespace
