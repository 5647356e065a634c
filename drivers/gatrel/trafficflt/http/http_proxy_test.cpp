// The HTTP gate over Corbel running with configurations of the tests' own: activation, the
// selection of HTTP connections, the forwarding to the HTTP handler, and a stream the IP black-list
// stream handler disconnects after the gate took it.

#include "trafficflt/http/http_proxy.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "corbel/components.h"
#include "corbel/local_addresses.h"
#include "http_stream_test_support.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "records/local_addresses.h"
#include "trafficflt/iplists/ip_black_white_lists_monitor.h"

namespace {

using http_conversations::Coding;
using http_stream_testing::content;
using http_stream_testing::Settings;
using http_testing::create;
using http_testing::HttpConnection;
using http_testing::status_of;
using http_testing::TestStream;
using sd87_testing::net_addr;
namespace conv = http_conversations;

using http_stream_testing::kAllInspection;
// These IP list settings switch list checks on with the black list. publish_blocking_list uses
// them.
constexpr UCHAR kBlackListsOn = kIPListCheckOn | kIPListCheckBlack;
// This must match the activation message in gHttpProxy exactly, because the activation test counts
// lines holding it verbatim.
constexpr char kHttpActivating[] = "HTTP signatures/rules found - activating HTTP proxy component";

class HttpProxyTest : public http_stream_testing::HttpStreamTest {
 protected:
  // Adds these names to the base fixture's module items.
  std::vector<const char*> module_items() const override {
    std::vector<const char*> items = HttpStreamTest::module_items();
    for (const char* item : {"trch", "trci", "trcc", "trcs", "gvFFTrafficTypes", "StreamTraffic",
                             "gvFFTrafficProviders", "TCPStreamProviderOnVConnData"}) {
      items.push_back(item);
    }
    return items;
  }
  // Cleans up only the components this test started. It then turns allocation failure for the
  // "trHc" tag off, in case a test stopped before doing so, and runs the base teardown last.
  void TearDown() override {
    if (http_started_) Cleanup_HTTPProxy();
    if (lists_started_) Cleanup_IPBlackWhiteListsMonitor();
    km::control::fail_allocations(km::pool_tag("trHc"), false);
    HttpStreamTest::TearDown();
  }

  // The flag is set only after a successful start, because a failing ASSERT returns from the
  // helper before reaching it.
  void start_http() {
    ASSERT_EQ(Initialize_HTTPProxy(), STATUS_SUCCESS);
    http_started_ = true;
  }
  void start_lists() {
    ASSERT_EQ(Initialize_IPBlackWhiteListsMonitor(), STATUS_SUCCESS);
    lists_started_ = true;
  }

  // Asks the TCP stream provider for its current handler. The activation test expects this to be
  // null exactly while the gate is not activated.
  static const FFStreamHandler* provider_handler() {
    const FFStreamHandler* handler = nullptr;
    EXPECT_EQ(gTCPStreamProviderOnVConnData.ops->get_handler(&gTCPStreamProviderOnVConnData, &handler), STATUS_SUCCESS);
    return handler;
  }

  // 192.0.2.7 (the test streams' peer) black-listed, every inspection on and a blocking action.
  void publish_blocking_list() {
    // The listed address is the remote address the test streams use by default. The value 0x06 is
    // passed through unchanged as the list action.
    publish_ip_lists({"192.0.2.7"}, {});
    Settings settings;
    settings.inspection = kAllInspection;
    settings.ip_list = kBlackListsOn;
    settings.ip_list_action = 0x06;
    publish(settings);
  }

  // The HTTP gate's answer for the stream: whether it took it (closed again at once).
  static bool http_takes(TestStream& stream) {
    ULONG action = 0;
    ULONG64 context = 0;
    EXPECT_EQ(create(gHttpProxyHandler, stream, &action, &context), STATUS_SUCCESS);
    EXPECT_EQ(context != 0, action == kFFCreateHandle);
    if (context != 0) {
      EXPECT_EQ(gHttpProxyHandler.callbacks->on_stream_close(&gHttpProxyHandler, stream.stream(), context),
                STATUS_SUCCESS);
    }
    return action == kFFCreateHandle;
  }

 private:
  bool http_started_ = false;
  bool lists_started_ = false;
};

// ---- The HTTP gate

TEST_F(HttpProxyTest, TheSelectionFollowsDirectionPortRangesAndLocality) {
  const association_records::Bytes host =
      association_records::LocalAddressesBuilder().ipv4(0xC0000263 /* 192.0.2.99 */).build();
  ASSERT_EQ(AddrInfo_SetLocalAddresses(association_records::as_local_addresses(host)), STATUS_SUCCESS);
  const std::vector<std::pair<USHORT, USHORT>> kRanges = {{80, 80}, {8080, 8090}};
  // This peer has family zero, and the table expects it to be treated as a local peer.
  NetAddr no_family = net_addr("192.0.2.7", 8080, 6);
  no_family.family = 0;
  struct Case {
    const char* why;
    UCHAR inspection;
    std::vector<std::pair<USHORT, USHORT>> ranges;
    UCHAR inbound;
    NetAddr local;
    NetAddr remote;
    bool taken;
    bool local_peer;  // turned away as local
  };
  const NetAddr client = net_addr("10.0.0.1", 40000, 6);
  const NetAddr server = net_addr("192.0.2.7", 8080, 6);
  // Each case publishes its own inspection byte and ranges before its stream is created, so no
  // case depends on the one before it.
  const std::vector<Case> cases = {
      {"outbound into a range, client bit", 0x15, kRanges, 0, client, server, true, false},
      {"outbound at a range's first port", 0x15, kRanges, 0, client, net_addr("192.0.2.7", 80, 6), true, false},
      {"outbound into a range, client bit clear", 0x13, kRanges, 0, client, server, false, false},
      {"outbound outside the ranges", 0x15, kRanges, 0, client, net_addr("192.0.2.7", 8091, 6), false, false},
      {"outbound with the switch off", 0x14, kRanges, 0, client, server, false, false},
      {"an empty list", 0x17, {}, 0, client, server, false, false},
      {"inbound to a local port in a range", 0x13, kRanges, 1, net_addr("10.0.0.1", 8080, 6),
       net_addr("192.0.2.7", 40000, 6), true, false},
      {"inbound: the remote port does not count", 0x13, kRanges, 1, client, server, false, false},
      {"inbound without the server bit", 0x15, kRanges, 1, net_addr("10.0.0.1", 8080, 6),
       net_addr("192.0.2.7", 40000, 6), false, false},
      {"over IPv6", 0x15, kRanges, 0, net_addr("2001:db8::1", 40000, 6), net_addr("2001:db8::7", 8080, 6), true, false},
      {"127.0.0.1", 0x15, kRanges, 0, client, net_addr("127.0.0.1", 8080, 6), false, true},
      {"the host's own address", 0x15, kRanges, 0, client, net_addr("192.0.2.99", 8080, 6), false, true},
      {"equal addresses", 0x15, kRanges, 0, client, net_addr("10.0.0.1", 8080, 6), false, true},
      {"equal IPv6 addresses", 0x15, kRanges, 0, net_addr("2001:db8::1", 40000, 6), net_addr("2001:db8::1", 8080, 6),
       false, true},
      {"a peer of no family", 0x15, kRanges, 0, client, no_family, false, true},
  };
  // The count of skip lines grows across cases, so the expected value is the running total of
  // local peers.
  size_t locals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Settings settings;
    settings.inspection = c.inspection;
    settings.port_ranges = c.ranges;
    publish(settings);
    TestStream stream;
    stream.inbound = c.inbound;
    stream.local = c.local;
    stream.remote = c.remote;
    EXPECT_EQ(http_takes(stream), c.taken);
    locals += c.local_peer;
    EXPECT_EQ(count_lines("IsHTTPStreamToMonitor: Skipping local HTTP connection"), locals);
  }
}

TEST_F(HttpProxyTest, APortRangeListReachingPastTheRecordIsReadOnlyInsideIt) {
  Settings settings;
  settings.port_ranges = {{8080, 8080}};
  publish(settings);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  EXPECT_TRUE(HTTPPortRangesContain(cfg, 8080));
  EXPECT_FALSE(HTTPPortRangesContain(cfg, 8081));
  // A length claiming one entry more than the record holds: the entry inside is still found, the
  // one past the end is not read.
  UCHAR* ref = cfg->ids_config + kIDSConfigHttpPortRangesRef;
  // Only the low two bytes of the length are rewritten. Adding 4000 makes the entry count run far
  // past the record, so the bound check in HTTPPortRangesContain must end the loop.
  const ULONG length = ref[0] | (ref[1] << 8);
  ref[0] = static_cast<UCHAR>(length + 4 * 1000);
  ref[1] = static_cast<UCHAR>((length + 4 * 1000) >> 8);
  EXPECT_TRUE(HTTPPortRangesContain(cfg, 8080));
  // Port 0 lies in no range, so the loop runs until the first entry past the record and returns
  // FALSE there.
  EXPECT_FALSE(HTTPPortRangesContain(cfg, 0));
  // The active configuration is shared, so its length is restored before the reference is
  // released.
  ref[0] = static_cast<UCHAR>(length);
  ref[1] = static_cast<UCHAR>(length >> 8);
  Config_Release_Cfg(&cfg);
}

TEST_F(HttpProxyTest, OnlyIntrusionPreventionWithHttpWorkActivatesTheGateOnce) {
  struct Step {
    const char* why;
    bool prevention;
    UCHAR inspection;
    ULONG status;
  };
  // The component is started before any settings are published, so it stays loaded until a
  // published configuration has work.
  start_http();
  EXPECT_EQ(status_of(gHttpProxy), COMPONENT_LOADED);
  // The last step publishes no work yet still expects the component to be activated, because a
  // configuration update does not withdraw activation.
  for (const Step& s : std::vector<Step>{
           {"prevention off", false, kAllInspection, COMPONENT_LOADED},
           {"inspection off", true, kAllInspection & ~kHttpInspectOn, COMPONENT_LOADED},
           {"neither signatures nor URL lists", true, kHttpInspectOn | kHttpInspectClient, COMPONENT_LOADED},
           {"URL lists", true, kHttpInspectOn | kHttpInspectURLLists, COMPONENT_ACTIVATED},
           {"signatures", true, kHttpInspectOn | kHttpInspectSignatures, COMPONENT_ACTIVATED},
           {"nothing asked any more", false, 0, COMPONENT_ACTIVATED},
       }) {
    SCOPED_TRACE(s.why);
    Settings settings;
    settings.inspection = s.inspection;
    settings.prevention = s.prevention;
    publish(settings);
    EXPECT_EQ(status_of(gHttpProxy), s.status);
    EXPECT_EQ(provider_handler() != nullptr, s.status == COMPONENT_ACTIVATED);
  }
  // Two steps activate, but the message is counted once, because the second step finds the
  // component already activated.
  EXPECT_EQ(count_lines(kHttpActivating), 1u);
}

TEST_F(HttpProxyTest, SwitchingInspectionOffLetsNewStreamsPassWhileTheGateStaysRegistered) {
  Settings settings;
  settings.inspection = kAllInspection;
  publish(settings);
  start_http();
  ASSERT_EQ(status_of(gHttpProxy), COMPONENT_ACTIVATED);
  TestStream before;
  ULONG action = 0;
  ULONG64 context = 0;
  // This stream is taken while inspection is on. Its context stays open across the update and is
  // closed at the end.
  ASSERT_EQ(create(gHttpProxyHandler, before, &action, &context), STATUS_SUCCESS);
  ASSERT_EQ(action, kFFCreateHandle);

  settings.inspection = kAllInspection & ~kHttpInspectOn;
  publish(settings);
  EXPECT_EQ(status_of(gHttpProxy), COMPONENT_ACTIVATED);
  TestStream after;
  // The inspection switch is read for each stream at connect time. A new stream is therefore
  // refused even though the component and its handler remain.
  EXPECT_FALSE(http_takes(after));
  EXPECT_EQ(gHttpProxyHandler.callbacks->on_stream_close(&gHttpProxyHandler, before.stream(), context), STATUS_SUCCESS);
}

TEST_F(HttpProxyTest, DeactivationResetsTheDetectionCountAndUnknownRequestsAreRefused) {
  publish(Settings{});
  start_http();
  ASSERT_EQ(status_of(gHttpProxy), COMPONENT_ACTIVATED);
  // An unsupported request value is refused and logged with STATUS_UNSUCCESSFUL's code. The
  // component status stays unchanged.
  EXPECT_EQ(HTTPProxy_OnStatusRequest(2), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count_lines("'supported component status request' check failed: 0xC0000001"), 1u);
  EXPECT_EQ(status_of(gHttpProxy), COMPONENT_ACTIVATED);
  // Raises the count so the deactivation below has something to reset.
  ff_signature_detection_count_add();
  ASSERT_EQ(HTTPProxy_OnStatusRequest(CSR_DEACTIVATE), STATUS_SUCCESS);
  EXPECT_EQ(status_of(gHttpProxy), COMPONENT_DEACTIVATED);
  EXPECT_EQ(ff_signature_detection_count(), 0u);
}

TEST_F(HttpProxyTest, AZeroSizeChunkForwardsNothing) {
  publish(Settings{});
  TestStream stream;
  HttpConnection conn(&gHttpProxyHandler, stream);
  ASSERT_TRUE(conn.created());
  // These are sentinels that the gate must overwrite with the permit action and a zero byte count.
  ULONG action = 0xEE;
  ULONG64 bytes = 0xEE;
  const FFDataChunk empty = {0, 0, nullptr, 0, 0};
  // No item at all: the handler would read it, the gate does not pass it on.
  EXPECT_EQ(HttpProxyOnStreamDataItem(&gHttpProxyHandler, stream.stream(), 0, &empty, &action, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(action, kFFDataPermit);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(count_lines(" - skipping empty data block"), 1u);
  // The connection still works after the empty chunk, which shows the chunk left no state behind
  // in the stream handler.
  EXPECT_EQ(conn.send_request("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"), STATUS_SUCCESS);
  EXPECT_EQ(conn.passed(false), "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n");
}

TEST_F(HttpProxyTest, AFailedSelectionOrHandlerStartFailsTheStreamAndIsAudited) {
  publish(Settings{});
  {
    TestStream stream;
    // The remote address query fails, so selection returns STATUS_NOT_FOUND before the stream
    // handler is involved.
    stream.failing_param = kFFStreamParamRemoteAddr;
    ULONG action = 0;
    ULONG64 context = 0;
    EXPECT_EQ(create(gHttpProxyHandler, stream, &action, &context), STATUS_NOT_FOUND);
    EXPECT_EQ(action, kFFCreateNotInterested);
    EXPECT_EQ(context, 0u);
    EXPECT_EQ(count_lines("IsHTTPStreamToMonitor failed: 0xC0000225"), 1u);
    EXPECT_EQ(count_lines("HttpProxyOnStreamConnect failed: 0xC0000225"), 1u);
    // The audit record carries the local address but an unspecified remote address, because the
    // remote query failed.
    EXPECT_EQ(
        reports({"| NDIS_SigIDS |", "Loc=10.0.0.1:40000 -> Rem=<unspecified>:0", "Access=Denied", "OptNumData=258 "}),
        1u);
    EXPECT_EQ(AuditedCorbelTest::audit_messages_holding({0x25, 0x02, 0x00, 0xC0}), 1u);
  }
  {
    // Makes allocations with the "trHc" tag fail, so selection succeeds but the stream handler's
    // start fails. Failure is turned off again right after the call.
    km::control::fail_allocations(km::pool_tag("trHc"), true);
    TestStream stream;
    ULONG action = 0;
    ULONG64 context = 0;
    const NTSTATUS status = create(gHttpProxyHandler, stream, &action, &context);
    km::control::fail_allocations(km::pool_tag("trHc"), false);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_EQ(context, 0u);
    const ULONG code = static_cast<ULONG>(status);
    EXPECT_EQ(reports({"| NDIS_SigIDS |", "Loc=10.0.0.1:40000 -> Rem=192.0.2.7:80", "OptNumData=258 "}), 1u);
    // The audit message must hold the failure status as four bytes, low byte first, whatever code
    // the handler returned.
    EXPECT_EQ(
        AuditedCorbelTest::audit_messages_holding({static_cast<UCHAR>(code), static_cast<UCHAR>(code >> 8),
                                                   static_cast<UCHAR>(code >> 16), static_cast<UCHAR>(code >> 24)}),
        1u);
  }
}

// ---- With the IP black-list stream handler

TEST_F(HttpProxyTest, ADisconnectAtCreationClosesTheHttpGatesContextOnce) {
  // Black-lists the test streams' peer before both components start, so both activate on the first
  // configuration.
  publish_blocking_list();
  start_http();
  start_lists();
  ASSERT_EQ(status_of(gHttpProxy), COMPONENT_ACTIVATED);
  ASSERT_EQ(status_of(gIPBlackWhiteListsMonitor), COMPONENT_ACTIVATED);
  const FFStreamHandler* composite = provider_handler();
  ASSERT_NE(composite, nullptr);
  TestStream stream;
  ULONG action = 0;
  ULONG64 context = 0;
  // The composite handler runs both the gate and the list handler. The list handler's disconnect
  // decides the action.
  ASSERT_EQ(create(*composite, stream, &action, &context), STATUS_SUCCESS);
  EXPECT_EQ(action, kFFCreateDisconnect);
  // The gate took the stream and had its context closed exactly once, even though the stream was
  // disconnected at creation.
  EXPECT_EQ(count_lines_containing("HttpProxyOnStreamConnect: pStm="), 1u);
  EXPECT_EQ(count_lines_containing("HttpProxyOnStreamDisconnect: pStm="), 1u);
}

// ---- Requests awaiting a response

// What the composite passed on to the connection in the direction.
std::string passed_on(const TestStream& stream, UCHAR in) {
  // Concatenates, in order, the injected chunks of one direction: 0 for the requests and 1 for the
  // response.
  std::string bytes;
  for (const http_testing::Injected& chunk : stream.injected) {
    if (chunk.in == in) bytes += chunk.bytes;
  }
  return bytes;
}

// Requests pipelined in one segment without a response: each keeps a context (its header record,
// "trHH") up to the bound; past it only the current request's context is kept, the others are
// counted, and the stream stays inspected (the gate's stream is not closed, the response is still
// checked). Their headers name chunked transfer and gzip, yet no decoder ("trHt") or inflater
// ("trHd") is made before a body byte comes.
TEST_F(HttpProxyTest, PipelinedRequestsPastTheBoundKeepTheStreamInspected) {
  struct Case {
    ULONG requests;
    bool overflows;
  };
  publish(Settings{}, {{4, {content("needle", kHttpBufferResponseBody)}}});
  start_http();
  const FFStreamHandler* composite = provider_handler();
  ASSERT_NE(composite, nullptr);
  const std::string request = conv::request(
      "GET", "/", {{"Host", "a.example"}, {"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}});
  const std::string body = conv::chunked(conv::encode("a body", Coding::kGzip), 8);
  const std::string response = conv::body_response("a needle", Coding::kIdentity);
  // Counts live pool blocks with the given tag, to follow the contexts the stream handler
  // allocates.
  const auto live = [](const char (&tag)[5]) { return km::control::pool_stats(km::pool_tag(tag)).live_blocks; };
  // The cases sit just below the bound, at it, just above it, and far past it.
  for (const Case& c : {Case{kHttpPendingRequestBound - 1, false}, Case{kHttpPendingRequestBound, false},
                        Case{kHttpPendingRequestBound + 1, true}, Case{1000, true}}) {
    SCOPED_TRACE(c.requests);
    // Moves the clock on by a second, so the warning from the previous case does not stop this
    // case's warning from being logged.
    advance(platform::seconds(1));  // past the last case's warning
    // Baselines for counts that accumulate across cases.
    const size_t warnings = count_lines_containing("requests awaiting a response since the last such line");
    const size_t closes = count_lines_containing("HttpProxyOnStreamDisconnect: pStm=");
    const size_t blocks = reports({"| NDIS_SigIDS |"});
    {
      TestStream stream;
      HttpConnection conn(composite, stream);
      ASSERT_TRUE(conn.created());
      std::string segment;
      for (ULONG i = 0; i < c.requests; ++i) segment += request;
      EXPECT_EQ(conn.send_request(segment), STATUS_SUCCESS);
      EXPECT_EQ(passed_on(stream, 0), segment);
      // Header records stop growing one past the bound. With 1000 requests, only
      // kHttpPendingRequestBound + 1 stay live.
      EXPECT_EQ(live("trHH"), std::min(c.requests, kHttpPendingRequestBound + 1));
      // No decoder or inflater exists yet, even though every header names chunked transfer and
      // gzip, because no body byte has arrived.
      EXPECT_EQ(live("trHt"), 0u);
      EXPECT_EQ(live("trHd"), 0u);
      // Past the bound: one line; the gate's stream stays open, nothing is reported.
      EXPECT_EQ(count_lines_containing("requests awaiting a response since the last such line"),
                warnings + (c.overflows ? 1 : 0));
      EXPECT_EQ(count_lines_containing("HttpProxyOnStreamDisconnect: pStm="), closes);
      EXPECT_EQ(reports({"| NDIS_SigIDS |"}), blocks);
      // The last request's body makes its side's decoder and inflater (holder, zlib context and
      // output buffer).
      EXPECT_EQ(conn.send_request(body), STATUS_SUCCESS);
      EXPECT_EQ(passed_on(stream, 0), segment + body);
      EXPECT_EQ(live("trHt"), 1u);
      // Once the body arrives there is one decoder block and three inflater blocks, created for
      // the last request only.
      EXPECT_EQ(live("trHd"), 3u);
      // The response is checked and blocked.
      EXPECT_EQ(conn.send_response(response), STATUS_LOCAL_DISCONNECT);
      EXPECT_EQ(passed_on(stream, 1), "");
      EXPECT_EQ(reports({"| NDIS_SigIDS |"}), blocks + 1);
    }
    // Leaving the scope destroys the connection and the stream, which must free every block under
    // the tags counted above.
    EXPECT_EQ(live("trHH"), 0u);
    EXPECT_EQ(live("trHt"), 0u);
    EXPECT_EQ(live("trHd"), 0u);
  }
}

}  // namespace
