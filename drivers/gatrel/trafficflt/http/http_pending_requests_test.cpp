// Requests past the bound of those awaiting a response: each still goes through every request
// check, the responses pair with their requests in order, a connection's contexts stay bounded
// whatever its peer sends, and the warning line comes at most once a second over all connections.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_stream_test_support.h"
#include "km/time.h"
#include "testing/common/system_threads.h"

namespace {

using http_conversations::Coding;
using http_stream_testing::content;
using http_stream_testing::HttpStreamTest;
using http_stream_testing::Settings;
using http_testing::HttpConnection;
using http_testing::TestStream;
namespace conv = http_conversations;

constexpr char kOverflowLine[] = "requests awaiting a response since the last such line: they stay inspected";

std::string repeated(const std::string& message, ULONG times) {
  std::string all;
  for (ULONG i = 0; i < times; ++i) all += message;
  return all;
}

// `count` GETs of a.example, the last of `last_host` instead when one is given.
std::string pipelined(ULONG count, const std::string& last_host = {}) {
  if (last_host.empty()) return repeated(conv::get("a.example", "/"), count);
  return repeated(conv::get("a.example", "/"), count - 1) + conv::get(last_host, "/");
}

// Responses, one call each: `fine` harmless ones, then `last` when it is not empty.
std::vector<std::string> responses(ULONG fine, const std::string& last = {}) {
  std::vector<std::string> pieces(fine, conv::body_response("fine", Coding::kIdentity));
  if (!last.empty()) pieces.push_back(last);
  return pieces;
}

size_t live(const char (&tag)[5]) { return km::control::pool_stats(km::pool_tag(tag)).live_blocks; }

class HttpPendingRequestsTest : public HttpStreamTest {
 protected:
  // A black-listed host and three response signatures: "needle-40", "evil-text", and "payload" in
  // the answer to a request for paired.example.
  void publish_checks() {
    publish_url_black_list("example", "blocked", "Adult", "Category 7");
    Settings settings;
    settings.inspection = http_stream_testing::kAllInspection;
    settings.url_list = 0x05;  // on, black lists
    settings.url_action = 0x06;
    publish(settings, {{6, {content("needle-40", kHttpBufferResponseBody)}},
                       {7, {content("paired.example", kHttpBufferNormalizedHost),
                            content("payload", kHttpBufferResponseBody)}},
                       {8, {content("evil-text", kHttpBufferResponseBody)}}});
  }
};

// Each conversation ends in one block: a black-listed request answered with the block page, or a
// response signature found; nothing is found before it.
TEST_F(HttpPendingRequestsTest, RequestsPastTheBoundAreInspectedAndAnsweredInOrder) {
  struct Step {
    bool response;
    std::vector<std::string> pieces;  // one handler call each
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    NTSTATUS last_status;  // of the last call; every earlier one succeeds
    bool page;             // the last request was answered with the block page
    bool overflows;
  };
  const std::string evil_answer_head = conv::response("200 OK", {{"Content-Length", "40"}});
  const Case cases[] = {
      {"31 requests in one segment, the last black-listed",
       {{false, {pipelined(31, "blocked.example")}}}, STATUS_SUCCESS, true, false},
      {"32 requests in one segment, the last black-listed",
       {{false, {pipelined(32, "blocked.example")}}}, STATUS_SUCCESS, true, false},
      {"33 requests in one segment, the last black-listed",
       {{false, {pipelined(33, "blocked.example")}}}, STATUS_SUCCESS, true, true},
      {"1,000 requests in one segment, the last black-listed",
       {{false, {pipelined(1000, "blocked.example")}}}, STATUS_SUCCESS, true, true},
      {"32 answered, then 32 new requests: the last is still paired with its answer",
       {{false, {pipelined(32)}},
        {true, responses(32)},
        {false, {pipelined(32, "paired.example")}},
        {true, responses(31, conv::body_response("payload", Coding::kIdentity))}},
       STATUS_LOCAL_DISCONNECT, false, false},
      {"a signature in the answer to request 40",
       {{false, {pipelined(40)}}, {true, responses(39, conv::body_response("needle-40", Coding::kIdentity))}},
       STATUS_LOCAL_DISCONNECT, false, true},
      {"paired again once the requests past the bound are answered",
       {{false, {pipelined(40)}},
        {true, std::vector<std::string>(40, conv::body_response("payload", Coding::kIdentity))},
        {false, {conv::get("paired.example", "/")}},
        {true, {conv::body_response("payload", Coding::kIdentity)}}},
       STATUS_LOCAL_DISCONNECT, false, true},
      {"a body piece beginning HTTP/ while no request waits",
       {{false, {pipelined(33)}},
        {true, responses(32)},
        {true, {evil_answer_head, "abc", "HTTP/1.1 evil-text"}}},
       STATUS_LOCAL_DISCONNECT, false, true},
  };
  publish_checks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The warning of the case before is a second behind.
    advance(platform::seconds(1));
    const size_t warnings = count_lines_containing(kOverflowLine);
    const size_t reported = reports({"| NDIS_SigIDS |"});
    const size_t url_blocks = reports({"| NDIS_SigIDS |", "Access=Denied", "OptNumData=2048 "});
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    ASSERT_TRUE(conn.created());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const bool last = i + 1 == c.steps.size();
      if (last) EXPECT_EQ(reports({"| NDIS_SigIDS |"}), reported);
      const NTSTATUS status = step.response ? conn.send_response(step.pieces) : conn.send_request(step.pieces);
      EXPECT_EQ(status, last ? c.last_status : STATUS_SUCCESS) << "step " << i;
      // The bound's contexts, the current request's and the current response's, each with a
      // request and a response header at the most.
      EXPECT_LE(live("trHr"), kHttpPendingRequestBound + 2) << "step " << i;
      EXPECT_LE(live("trHH"), 2 * (kHttpPendingRequestBound + 2)) << "step " << i;
    }
    EXPECT_EQ(reports({"| NDIS_SigIDS |"}), reported + 1);
    if (c.page) {
      const std::string header(kHttpBlockResponseHeader, kHttpBlockResponseHeaderSize);
      const std::string answer = stream.injected.size() == 1 ? stream.injected[0].bytes : std::string();
      EXPECT_EQ(stream.injected.size(), 1u);
      EXPECT_EQ(answer.substr(0, header.size()), header);
      EXPECT_GT(answer.size(), header.size());
      EXPECT_EQ(reports({"| NDIS_SigIDS |", "Access=Denied", "OptNumData=2048 "}), url_blocks + 1);
      EXPECT_EQ(conn.passed(false), "");
    } else {
      EXPECT_TRUE(stream.injected.empty());
    }
    EXPECT_EQ(count_lines_containing(kOverflowLine), warnings + (c.overflows ? 1 : 0));
  }
}

// ---- The warning line

class HttpOverflowWarningTest : public HttpStreamTest {
 protected:
  // The numbers of connections the warning lines told, in order.
  std::vector<ULONG64> told() const {
    std::vector<ULONG64> counts;
    for (const std::string& line : debug_lines()) {
      const size_t at = line.find("[HTTP] ");
      if (at != std::string::npos && line.find(kOverflowLine) != std::string::npos) {
        counts.push_back(std::stoull(line.substr(at + 7)));
      }
    }
    return counts;
  }
};

struct Overflowing {
  int connections;
  int inspected;  // those still inspected after going past the bound
};

// Sends each connection the bound's requests and two more in one segment, the last black-listed:
// inspected when that one is answered with the block page.
VOID overflow_connections(PVOID argument) {
  auto* work = static_cast<Overflowing*>(argument);
  for (int i = 0; i < work->connections; ++i) {
    TestStream stream;
    HttpConnection conn(&gHttpProxyHandler, stream);
    if (conn.send_request(pipelined(kHttpPendingRequestBound + 2, "blocked.example")) == STATUS_SUCCESS &&
        stream.injected.size() == 1) {
      ++work->inspected;
    }
  }
}

// A line when a connection goes past the bound, then none for a second however many connections
// follow on whatever processors; the next line tells those the first did not (connections going
// past together may be told by the first line or the next, each by one).
TEST_F(HttpOverflowWarningTest, ConnectionsGoingPastTheBoundTogetherWriteOneLineASecond) {
  publish_url_black_list("example", "blocked", "Adult", "Category 7");
  Settings settings;
  settings.inspection = http_stream_testing::kAllInspection;
  settings.url_list = 0x05;
  settings.url_action = 0x06;
  publish(settings);
  std::vector<Overflowing> threads(4, Overflowing{25, 0});
  common_testing::run_system_threads(overflow_connections, threads);
  for (const Overflowing& work : threads) EXPECT_EQ(work.inspected, 25);
  ASSERT_EQ(told().size(), 1u);
  EXPECT_GE(told()[0], 1u);

  // The line's tick and a second's ticks after it: a tick short of them is still quiet.
  LARGE_INTEGER line_tick;
  KeQueryTickCount(&line_tick);
  const LONG64 increment = KeQueryTimeIncrement();
  const LONG64 period = (static_cast<LONG64>(kHttpOverflowWarningPeriod) + increment - 1) / increment;
  const auto advance_to_tick = [increment](LONG64 tick) {
    advance(tick * increment - static_cast<LONG64>(KeQueryInterruptTime()));
  };
  advance_to_tick(line_tick.QuadPart + period - 1);
  Overflowing one = {1, 0};
  overflow_connections(&one);
  EXPECT_EQ(one.inspected, 1);
  EXPECT_EQ(told().size(), 1u);
  advance_to_tick(line_tick.QuadPart + period);
  overflow_connections(&one);
  const std::vector<ULONG64> counts = told();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0] + counts[1], 4 * 25 + 2u);
}

}  // namespace
