// Raw-stream signatures over Corbel running with configurations of the tests' own: the gate's
// activation and deactivation, the selection of connections, the handler's search, reports and
// blocking, and the driver's IDSConfig copy.

#include "rawsig/raw_stream_sig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "common/auto_init.h"
#include "common/log.h"
#include "corbel/components.h"
#include "corbel/kmtoum.h"
#include "corbel/local_addresses.h"
#include "km/status.h"
#include "records/local_addresses.h"
#include "sd87/stream_rule_writer.h"
#include "sd87/writer.h"
#include "stream_items/stream_params.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/audit_fixture.h"
#include "testing/sd87/net_addr.h"
#include "trafficflt/ff_data.h"

namespace {

using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::CurrentServerPolicyRecord;
using sd87::writer::IDSConfigRecord;
using sd87::writer::StreamRuleRecord;
using sd87_testing::ConditionBuilder;
using sd87_testing::net_addr;

// Identifiers of the two rules the tests publish. The audit checks match them through
// kDetectRuleText and kBlockRuleText below, so changing a byte here means changing the matching
// text as well.
constexpr std::array<uint8_t, 16> kDetectRule = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                                 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
constexpr std::array<uint8_t, 16> kBlockRule = {0xB1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
// How the audit line prints them.
constexpr char kDetectRuleText[] = "RuleID: '44332211-6655-8877-99AA-BBCCDDEEF001'";
constexpr char kBlockRuleText[] = "RuleID: '000000B1-0000-0000-0000-000000000002'";

// A rule of every direction kind over any address, whose hits are written to the audit.
StreamRuleRecord rule(const std::array<uint8_t, 16>& id, std::string_view pattern, uint32_t action) {
  // Listing all four direction values lets a hit be reported whatever the connection's direction
  // and the sending side, which the direction-code test relies on. The action is passed through as
  // given: the tests use 0 for detect-only rules and 2 for blocking ones.
  return StreamRuleRecord()
      .rule_id(id)
      .directions({0, 1, 2, 3})
      .pattern(pattern)
      .side0({ConditionBuilder::any()})
      .side1({ConditionBuilder::any()})
      .action(action)
      .flags(1);
}

// A stream whose parameters the test sets; a parameter may be made to fail.
struct TestStream {
  // base must stay the first member, because get_param casts the FFStream pointer it receives back
  // to the enclosing TestStream.
  FFStream base{&kOps};
  // 0 makes the stream outbound. The direction-code test sets 1 to make it inbound.
  UCHAR inbound = 0;
  NetAddr local = net_addr("10.0.0.1", 40000, 6);
  NetAddr remote = net_addr("192.0.2.7", 80, 6);
  // get_param answers STATUS_NOT_FOUND for exactly this parameter id. A test stores
  // kFFStreamParamRemoteAddr here to make the remote-address query fail while every other query
  // still succeeds.
  ULONG failing_param = 0;

  FFStream* stream() { return &base; }

  // Answers every parameter query from the inbound flag and the two addresses through
  // answer_stream_param, except the one id named by failing_param.
  static NTSTATUS get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer) {
    auto* self = reinterpret_cast<TestStream*>(stream);
    if (id == self->failing_param) return STATUS_NOT_FOUND;
    return stream_items::answer_stream_param({self->inbound, self->local, self->remote}, id, size, buffer);
  }
  // Injection is accepted and the chunk is dropped, so nothing the gate injects is checked.
  static NTSTATUS inject(FFStream*, const FFDataChunk*) { return STATUS_SUCCESS; }
  // The operations table handed to base, so the gate's parameter queries and injections land in
  // the two functions above.
  static constexpr FFStreamOps kOps = {get_param, inject};
};

// A linear item of the pieces given, one reference held.
class Item {
 public:
  // Each piece is appended as a separate allocation at the back of one buffer item. That is how
  // the split-pattern test builds items of several pieces. size_ is the sum of the piece lengths:
  // {"c", "de", "f--"} gives 6.
  explicit Item(const std::vector<std::string>& pieces) {
    EXPECT_EQ(ff_data_buf_create(&item_), STATUS_SUCCESS);
    for (const std::string& piece : pieces) {
      PUCHAR data = nullptr;
      EXPECT_EQ(ff_data_buf_alloc_back(item_, piece.size(), &data), STATUS_SUCCESS);
      std::memcpy(data, piece.data(), piece.size());
      size_ += piece.size();
    }
  }
  // Releases the single reference ff_data_buf_create returned. Copying is deleted so that
  // reference is never released twice.
  ~Item() { item_->ops->release(item_); }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  // A chunk that covers the whole item from offset 0 for size_ bytes. Its first field is 1 for
  // data arriving in and 0 otherwise.
  FFDataChunk chunk(bool in) const { return {static_cast<UCHAR>(in ? 1 : 0), 0, item_, 0, size_}; }

 private:
  FFDataItem* item_ = nullptr;
  ULONG64 size_ = 0;
};

// The result of one on_stream_data_item call: its status, the action it chose and the byte count
// it gave back.
struct DataAnswer {
  NTSTATUS status;
  ULONG action;
  ULONG64 bytes;
};

class RawStreamSigTest : public corbel_testing::AuditedCorbelTest {
 protected:
  std::vector<const char*> module_items() const override {
    return {"tbWp", "trRs", "trdC", "trdM", "trdm", "trdc", "trch", "trci", "trcc", "trcs",
            "gvFFTrafficTypes", "StreamTraffic", "gvFFTrafficProviders", "TCPStreamProviderOnVConnData"};
  }
  // The gate is cleaned up only if this test started it and did not stop it. The global detection
  // count is reset so a count left by one test cannot show up in the next. The base teardown runs
  // last.
  void TearDown() override {
    if (gate_started_) Cleanup_RawStreamSigProxy();
    ff_signature_detection_count_reset();
    AuditedCorbelTest::TearDown();
  }

  void start_gate() {
    ASSERT_EQ(Initialize_RawStreamSigProxy(), STATUS_SUCCESS);
    gate_started_ = true;
  }
  void stop_gate() {
    Cleanup_RawStreamSigProxy();
    gate_started_ = false;
  }

  // Publishes the rules with the raw-stream switch given; the audit writes every event.
  void publish(const std::vector<StreamRuleRecord>& rules, bool raw_stream_on = true) {
    ContainerBuilder container;
    container.add(ConfigInformationRecord());
    for (const StreamRuleRecord& record : rules) container.add(record);
    container.add(CurrentServerPolicyRecord().audit_repeat_window(0).IDSConfig(
        IDSConfigRecord().raw_stream_signatures_on(raw_stream_on)));
    // Each publication gets a new value name, so a refresh always sees a different configuration.
    // The first call uses "...0000000210}", the second "...0000000211}".
    const std::string name = "{00000000-0000-0000-0000-0000000002" + std::to_string(10 + generation_++) + "}";
    // The container is stored under its name first, and only then is "USN" pointed at that name.
    // Config_Refresh then applies whatever "USN" names, so the order of the three steps matters.
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, container.build()),
              platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name), platform::RegStatus::Ok);
    ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  }

  // 0xFF is overwritten by a successful query. A failing query is reported as COMPONENT_UNLOADED.
  static ULONG gate_status() {
    ULONG status = 0xFF;
    if (!NT_SUCCESS(Component_Mgmt_Get_Status(&gRawStreamSigProxy.descriptor, &status))) return COMPONENT_UNLOADED;
    return status;
  }
  // Returns the handler the TCP stream provider currently holds. It stays null until an activated
  // gate installs its composite handler.
  static const FFStreamHandler* provider_handler() {
    const FFStreamHandler* handler = nullptr;
    EXPECT_EQ(gTCPStreamProviderOnVConnData.ops->get_handler(&gTCPStreamProviderOnVConnData, &handler), STATUS_SUCCESS);
    return handler;
  }

  // The gate's creation call: its status, with the action and context.
  static NTSTATUS create(TestStream& stream, ULONG* action, ULONG64* context) {
    // Calls the gate handler's creation callback directly, with 0 as its value argument.
    return gRawStreamSigProxyHandler.callbacks->on_stream_create(&gRawStreamSigProxyHandler, stream.stream(), 0, action,
                                                                 context);
  }
  static NTSTATUS close(TestStream& stream, ULONG64 context) {
    return gRawStreamSigProxyHandler.callbacks->on_stream_close(&gRawStreamSigProxyHandler, stream.stream(), context);
  }
  static DataAnswer feed(TestStream& stream, ULONG64 context, const Item& item, bool in) {
    const FFDataChunk chunk = item.chunk(in);
    // Action and bytes start at 0xEE, so a callback that leaves either one untouched fails any
    // check of it.
    DataAnswer answer = {STATUS_SUCCESS, 0xEE, 0xEE};
    answer.status = gRawStreamSigProxyHandler.callbacks->on_stream_data_item(
        &gRawStreamSigProxyHandler, stream.stream(), context, &chunk, &answer.action, &answer.bytes);
    return answer;
  }

  // A stream the gate took: its context.
  ULONG64 open(TestStream& stream) {
    ULONG action = 0xEE;
    ULONG64 context = 0;
    EXPECT_EQ(create(stream, &action, &context), STATUS_SUCCESS);
    EXPECT_EQ(action, kFFCreateHandle);
    EXPECT_NE(context, 0u);
    return context;
  }

 private:
  // Set only while the gate is started; TearDown reads it so it never cleans up a gate twice.
  bool gate_started_ = false;
  // The count of publications so far, used to name each one differently.
  int generation_ = 0;
};

// ---- The gate

TEST_F(RawStreamSigTest, AConfigurationWithSignaturesActivatesTheGateOnceAndNoneDeactivatesIt) {
  // This line is counted to prove the gate is activated exactly once across repeated
  // configurations.
  constexpr char kActivating[] = "RAWStreamSig signatures/rules found - activating RAWStreamSig proxy component";
  // With no rules published, starting the gate only loads it, and the provider has no handler yet.
  publish({});
  start_gate();
  EXPECT_EQ(gate_status(), COMPONENT_LOADED);
  EXPECT_EQ(provider_handler(), nullptr);

  // The first configuration with a rule activates the gate, installs a composite handler on the
  // provider and logs activation once.
  publish({rule(kDetectRule, "abc", 0)});
  EXPECT_EQ(gate_status(), COMPONENT_ACTIVATED);
  const FFStreamHandler* composite = provider_handler();
  ASSERT_NE(composite, nullptr);
  EXPECT_EQ(count_lines(kActivating), 1u);

  // A configuration without rules leaves the gate active. Publishing the rule again neither logs
  // activation a second time nor replaces the provider's handler.
  publish({});
  publish({rule(kDetectRule, "abc", 0)});
  EXPECT_EQ(gate_status(), COMPONENT_ACTIVATED);
  EXPECT_EQ(provider_handler(), composite);
  EXPECT_EQ(count_lines(kActivating), 1u);
}

// Here the rule is already active when the gate starts, so starting it activates it at once.
TEST_F(RawStreamSigTest, TheActiveConfigurationActivatesTheGateAtItsStart) {
  publish({rule(kDetectRule, "abc", 0)});
  start_gate();
  EXPECT_EQ(gate_status(), COMPONENT_ACTIVATED);
}

// Two manual additions make the count 2, so its reset to 0 can only come from the deactivation.
TEST_F(RawStreamSigTest, DeactivationResetsTheDetectionCountAndTheCleanUpUnloads) {
  publish({rule(kDetectRule, "abc", 0)});
  start_gate();
  ff_signature_detection_count_add();
  ff_signature_detection_count_add();
  EXPECT_EQ(ff_signature_detection_count(), 2u);
  // Deactivation is requested directly through component management, not through a configuration.
  ASSERT_EQ(Component_Mgmt_Change_Status(&gRawStreamSigProxy.descriptor, CSR_DEACTIVATE), STATUS_SUCCESS);
  EXPECT_EQ(gate_status(), COMPONENT_DEACTIVATED);
  EXPECT_EQ(ff_signature_detection_count(), 0u);

  // A deactivated gate is not activated again by a configuration.
  publish({rule(kDetectRule, "abc", 0)});
  EXPECT_EQ(gate_status(), COMPONENT_DEACTIVATED);
  // Stopping the gate after deactivation unloads the component completely.
  stop_gate();
  EXPECT_FALSE(Component_Mgmt_Is_Component_Loaded(COMPONENT_RAW_STREAM_SIG_PROXY));
}

TEST_F(RawStreamSigTest, AnUnknownStatusRequestIsRefused) {
  start_gate();
  // Request 2 is neither activation nor deactivation. It is refused with STATUS_UNSUCCESSFUL,
  // logged once with that status, and the gate stays loaded.
  EXPECT_EQ(ff_proxy_component_change_status(2, &gRawStreamSigProxy.descriptor, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count_lines("'supported component status request' check failed: 0xC0000001"), 1u);
  EXPECT_EQ(gate_status(), COMPONENT_LOADED);
}

// ---- The selection

TEST_F(RawStreamSigTest, OnlyConnectionsToOtherHostsAreSelectedWhileTheSwitchIsOn) {
  const association_records::Bytes host =
      association_records::LocalAddressesBuilder().ipv4(0xC0000263 /* 192.0.2.99 */).build();
  ASSERT_EQ(AddrInfo_SetLocalAddresses(association_records::as_local_addresses(host)), STATUS_SUCCESS);
  struct Case {
    const char* why;
    bool switch_on;
    NetAddr local;
    NetAddr remote;
    ULONG action;
  };
  const NetAddr local = net_addr("10.0.0.1", 40000, 6);
  // no_family keeps the usual remote address but clears its family, so only the family check can
  // reject it.
  NetAddr no_family = net_addr("192.0.2.7", 80, 6);
  no_family.family = 0;
  const std::vector<Case> cases = {
      {"another host", true, local, net_addr("192.0.2.7", 80, 6), kFFCreateHandle},
      {"another host over IPv6", true, net_addr("2001:db8::1", 40000, 6), net_addr("2001:db8::7", 80, 6),
       kFFCreateHandle},
      {"the switch off", false, local, net_addr("192.0.2.7", 80, 6), kFFCreateNotInterested},
      {"a loopback peer", true, local, net_addr("127.0.0.1", 80, 6), kFFCreateNotInterested},
      {"one of the host's addresses", true, local, net_addr("192.0.2.99", 80, 6), kFFCreateNotInterested},
      {"the local address", true, local, net_addr("10.0.0.1", 80, 6), kFFCreateNotInterested},
      {"a peer of no family", true, local, no_family, kFFCreateNotInterested},
  };
  // The gate is started once. Each case then republishes the rule with its own switch value before
  // creating its stream.
  start_gate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    publish({rule(kDetectRule, "abc", 0)}, c.switch_on);
    TestStream stream;
    stream.local = c.local;
    stream.remote = c.remote;
    ULONG action = 0xEE;
    ULONG64 context = 0;
    ASSERT_EQ(create(stream, &action, &context), STATUS_SUCCESS);
    EXPECT_EQ(action, c.action);
    // A context is handed out exactly when the stream is taken, so it must be closed only in that
    // case.
    EXPECT_EQ(context != 0, c.action == kFFCreateHandle);
    if (context != 0) {
      EXPECT_EQ(close(stream, context), STATUS_SUCCESS);
    }
  }
  // Five cases are refused, but only four go through the local-connection check: loopback, the
  // host's address, the local address and no family. With the switch off the stream is refused
  // without that log line.
  EXPECT_EQ(count_lines("IsRAWStreamSigStreamToMonitor: Skipping local RAWStreamSig connection"), 4u);
}

TEST_F(RawStreamSigTest, AConnectionNoSignatureAddressesIsNotSelected) {
  StreamRuleRecord other_port = rule(kDetectRule, "abc", 0);
  // Both sides are narrowed to port 8080. The default stream runs from port 40000 to port 80, so
  // no rule addresses it and it is not taken.
  other_port.side0({ConditionBuilder::any().ports(8080, 8080)}).side1({ConditionBuilder::any().ports(8080, 8080)});
  publish({other_port});
  start_gate();
  TestStream stream;
  ULONG action = 0xEE;
  ULONG64 context = 0;
  ASSERT_EQ(create(stream, &action, &context), STATUS_SUCCESS);
  EXPECT_EQ(action, kFFCreateNotInterested);
}

TEST_F(RawStreamSigTest, AFailingSelectionFailsTheStreamAndIsAudited) {
  publish({rule(kDetectRule, "abc", 0)});
  start_gate();
  TestStream stream;
  // Only the remote-address query fails. The creation returns that query's STATUS_NOT_FOUND and
  // hands out no context.
  stream.failing_param = kFFStreamParamRemoteAddr;
  ULONG action = 0xEE;
  ULONG64 context = 0;
  EXPECT_EQ(create(stream, &action, &context), STATUS_NOT_FOUND);
  EXPECT_EQ(action, kFFCreateNotInterested);
  EXPECT_EQ(context, 0u);
  EXPECT_EQ(count_lines("ff_stream_get_param(effsparamRemoteAddr) failed: 0xC0000225"), 2u);
  EXPECT_EQ(count_lines("RawStreamSigProxyOnStreamConnect failed: 0xC0000225"), 1u);
  // The audit: the local address as read, the remote one as zeros, the status as data.
  EXPECT_EQ(audit_lines_with(
                {"| NDIS_SigIDS |", "Loc=10.0.0.1:40000 -> Rem=<unspecified>:0", "Access=Denied", "OptNumData=514 "})
                .size(),
            1u);
  // These four bytes are STATUS_NOT_FOUND, 0xC0000225, in little-endian order: the failure status
  // carried as the audit message's data.
  EXPECT_EQ(audit_messages_holding({0x25, 0x02, 0x00, 0xC0}), 1u);
}

// ---- The handler

TEST_F(RawStreamSigTest, ADetectOnlyHitIsReportedAllowedAndItsDataPasses) {
  publish({rule(kDetectRule, "abc", 0)});
  start_gate();
  TestStream stream;
  const ULONG64 context = open(stream);
  const Item item({"0123abc45"});
  const DataAnswer answer = feed(stream, context, item, false);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.action, kFFDataPermit);
  // All 9 bytes of "0123abc45" are permitted even though the pattern was found.
  EXPECT_EQ(answer.bytes, 9u);
  run_until_idle();  // the audit writer takes the first report before an identical one comes
  // The second hit on the same stream is reported again, which gives the two audit lines checked
  // below.
  const DataAnswer again = feed(stream, context, Item({"abc"}), false);
  EXPECT_EQ(again.action, kFFDataPermit);
  EXPECT_EQ(again.bytes, 3u);
  EXPECT_EQ(close(stream, context), STATUS_SUCCESS);
  EXPECT_EQ(audit_lines_with({"| NDIS_SigIDS |", "Loc=10.0.0.1:40000 -> Rem=192.0.2.7:80", "Access=Allowed",
                              "OptNumData=512 ", kDetectRuleText})
                .size(),
            2u);
  // Hits of stream filtration rules are not counted.
  EXPECT_EQ(ff_signature_detection_count(), 0u);
}

TEST_F(RawStreamSigTest, ABlockingHitIsReportedBlockedAndBlocksEveryLaterChunkWithoutSearching) {
  // Action 2 makes the rule blocking.
  publish({rule(kBlockRule, "abc", 2)});
  start_gate();
  TestStream stream;
  const ULONG64 context = open(stream);
  const DataAnswer answer = feed(stream, context, Item({"xxabcxx"}), true);
  // The blocking chunk passes no bytes, and its status disconnects the stream locally.
  EXPECT_EQ(answer.status, STATUS_LOCAL_DISCONNECT);
  EXPECT_EQ(answer.action, kFFDataBlock);
  EXPECT_EQ(answer.bytes, 0u);
  // Every later chunk, sent in either direction, is blocked as well. The single "blocked" log line
  // and the single audit line, despite two more "abc" in each later chunk, show that no further
  // search runs.
  for (bool in : {true, false}) {
    const DataAnswer later = feed(stream, context, Item({"abc abc"}), in);
    EXPECT_EQ(later.status, STATUS_LOCAL_DISCONNECT);
    EXPECT_EQ(later.action, kFFDataBlock);
  }
  EXPECT_EQ(close(stream, context), STATUS_SUCCESS);
  EXPECT_EQ(count_lines_containing("RAWStreamSig connection blocked: "), 1u);
  EXPECT_EQ(audit_lines_with({"| NDIS_SigIDS |", "Access=Denied", kBlockRuleText}).size(), 1u);
}

TEST_F(RawStreamSigTest, AnEmptyChunkIsSkipped) {
  publish({rule(kDetectRule, "abc", 0)});
  start_gate();
  TestStream stream;
  const ULONG64 context = open(stream);
  // An item of no pieces gives a chunk of size 0. It is permitted with 0 bytes and the skip is
  // logged.
  const DataAnswer answer = feed(stream, context, Item({}), false);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.action, kFFDataPermit);
  EXPECT_EQ(answer.bytes, 0u);
  EXPECT_EQ(count_lines(" - skipping empty data block"), 1u);
  EXPECT_EQ(close(stream, context), STATUS_SUCCESS);
}

TEST_F(RawStreamSigTest, AChunkBeyondItsItemsEndIsPermittedWhole) {
  publish({rule(kDetectRule, "abc", 0)});
  start_gate();
  TestStream stream;
  const ULONG64 context = open(stream);
  const Item item({"xxab"});
  FFDataChunk chunk = item.chunk(false);
  // The chunk now claims 14 bytes against an item of 4. The whole claimed size is permitted: 4 +
  // 10 = 14.
  chunk.size += 10;
  ULONG action = 0xEE;
  ULONG64 bytes = 0;
  EXPECT_EQ(gRawStreamSigProxyHandler.callbacks->on_stream_data_item(&gRawStreamSigProxyHandler, stream.stream(),
                                                                     context, &chunk, &action, &bytes),
            STATUS_SUCCESS);
  EXPECT_EQ(action, kFFDataPermit);
  EXPECT_EQ(bytes, 14u);
  EXPECT_EQ(close(stream, context), STATUS_SUCCESS);
}

TEST_F(RawStreamSigTest, APatternSplitAcrossChunksAndPiecesIsFoundOnce) {
  // "abcdef" is spread over two chunks and five pieces, so a match must carry across both kinds of
  // boundary.
  publish({rule(kDetectRule, "abcdef", 0)});
  start_gate();
  TestStream stream;
  const ULONG64 context = open(stream);
  // Each chunk is permitted whole: 3 + 1 = 4 bytes, then 1 + 2 + 3 = 6.
  EXPECT_EQ(feed(stream, context, Item({"--a", "b"}), false).bytes, 4u);
  EXPECT_EQ(feed(stream, context, Item({"c", "de", "f--"}), false).bytes, 6u);
  EXPECT_EQ(close(stream, context), STATUS_SUCCESS);
  EXPECT_EQ(audit_lines_with({"| NDIS_SigIDS |", kDetectRuleText}).size(), 1u);
  // The data: the identifier and 13 zero bytes, and the offset at which the match begins.
  std::vector<UCHAR> hit(kDetectRule.begin(), kDetectRule.end());
  hit.resize(kRawStreamSigHitDataSize, 0);
  EXPECT_EQ(audit_messages_holding(hit), 1u);
  // "--" fills stream offsets 0 and 1, so the match begins at offset 2. It is carried as eight
  // bytes, low byte first.
  EXPECT_EQ(audit_messages_holding({2, 0, 0, 0, 0, 0, 0, 0}), 1u);
}

TEST_F(RawStreamSigTest, TheDirectionCodeFollowsTheConnectionAndTheSideThatSent) {
  publish({rule(kDetectRule, "abc", 0)});
  start_gate();
  struct Expect {
    UCHAR inbound;
    bool in;
    ULONG code;
  };
  // Each pair of the connection's direction and the sending side maps to its own direction code.
  // The rule lists all four directions, so each case produces one hit.
  for (const Expect& e : std::vector<Expect>{{0, false, kRawStreamSigOutbound},
                                             {0, true, kRawStreamSigOutboundReverse},
                                             {1, true, kRawStreamSigInbound},
                                             {1, false, kRawStreamSigInboundReverse}}) {
    SCOPED_TRACE(std::to_string(e.code));
    TestStream stream;
    stream.inbound = e.inbound;
    const ULONG64 context = open(stream);
    EXPECT_EQ(feed(stream, context, Item({"abc"}), e.in).action, kFFDataPermit);
    EXPECT_EQ(close(stream, context), STATUS_SUCCESS);
    // Bit 0 of the code prints "<", bit 1 "r".
    const std::string mark = std::string(" ") + ((e.code & 1) != 0 ? "<" : "") + ((e.code & 2) != 0 ? "r" : "-") +
                             ((e.code & 1) != 0 ? "" : ">") + " ";
    EXPECT_EQ(audit_lines_with({"| NDIS_SigIDS |", mark}).size(), 1u) << mark;
  }
}

// ---- SigAnalyzersConfig

TEST_F(RawStreamSigTest, TheDriversIDSConfigCopyFollowsTheActiveConfiguration) {
  // The configuration is active before the subscription, and the copy already shows it right after
  // initialisation.
  publish({}, true);
  ASSERT_EQ(Initialize_SigAnalyzersConfig(), STATUS_SUCCESS);
  UCHAR copy[kIDSConfigFixedSize] = {};
  SigAnalyzersConfig_Read(copy);
  EXPECT_EQ(copy[kIDSConfigRawStreamSignaturesOffset], 1);
  publish({}, false);
  SigAnalyzersConfig_Read(copy);
  EXPECT_EQ(copy[kIDSConfigRawStreamSignaturesOffset], 0);
  // After unsubscribing, later configurations no longer reach the copy, so it keeps the last value
  // it received (0).
  Cleanup_SigAnalyzersConfig();
  publish({}, true);
  SigAnalyzersConfig_Read(copy);
  EXPECT_EQ(copy[kIDSConfigRawStreamSignaturesOffset], 0);
}

}  // namespace
