// The SMB gate over Corbel running with policies of the tests' own: its activation by the rules of
// shares or pipes, the drop of the connections open before it, the selection of the SMB streams,
// the protocol slots' creation and the walk of each chunk over them, with handlers of the tests'
// own in the slots or the real SMB processors, and the audit of the streams it could not take.

#include "testing/common/log_mask.h"
#include "trafficflt/smb/smb_srv_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "corbel/components.h"
#include "corbel/local_addresses.h"
#include "km/control/system.h"
#include "km/status.h"
#include "records/local_addresses.h"
#include "smb1_processing.h"
#include "smb2_processing.h"
#include "smb_messages/smb2_builder.h"
#include "testing/corbel/audit_fixture.h"
#include "testing/sd87/net_addr.h"
#include "testing/smb/frames.h"
#include "testing/smb/test_stream.h"
#include "testing/smb_policies/policies.h"
#include "testing/trafficflt/item_allocators.h"
#include "testing/vconn_helper/vconn_helper_double.h"

namespace smb_srv_proxy_test {

using sd87_testing::net_addr;
using smb_testing::SmbRule;
using smb_testing::SmbTestStream;

// Two failure statuses that the tests only compare by value.
constexpr NTSTATUS kRefused = NTSTATUS_VALUE(0xC0000022);
constexpr NTSTATUS kOtherFailure = NTSTATUS_VALUE(0xC000009A);

// ---- Slot handlers of the tests' own

// What one scripted slot answers and what it saw.
struct Script {
  NTSTATUS create_status = STATUS_SUCCESS;
  ULONG create_action = kFFCreateHandle;
  // This list must hold at least one entry, because ScriptedData indexes it at size minus one.
  std::vector<NTSTATUS> data_answers = {STATUS_SUCCESS};  // per call; the last one repeats
  int creates = 0;
  int data_calls = 0;
  int closes = 0;
  int open = 0;  // sub-streams created with an action and not closed yet
};
// One script per slot. The fixture's SetUp resets them, and slot_of picks one by the handler's
// address.
Script gScripts[2];

int slot_of(const FFStreamHandler* handler);

// A failing status returns without writing the action or context, so the gate's not-interested
// action stands. Any other action opens a sub-stream with context 0x5100 plus the slot index, and
// ScriptedClose checks that value.
NTSTATUS ScriptedCreate(const FFStreamHandler* handler, FFStream*, ULONG, ULONG* action, ULONG64* context) {
  Script& script = gScripts[slot_of(handler)];
  ++script.creates;
  if (!NT_SUCCESS(script.create_status)) return script.create_status;
  *action = script.create_action;
  if (script.create_action != kFFCreateNotInterested) {
    ++script.open;
    *context = 0x5100u + static_cast<ULONG64>(slot_of(handler));
  }
  return STATUS_SUCCESS;
}
NTSTATUS ScriptedClose(const FFStreamHandler* handler, FFStream*, ULONG64 context) {
  Script& script = gScripts[slot_of(handler)];
  EXPECT_EQ(context, 0x5100u + static_cast<ULONG64>(slot_of(handler)));
  ++script.closes;
  --script.open;
  return STATUS_SUCCESS;
}
// A success answers the whole chunk; for example, "first" answers 5 bytes. A failure answers 0
// bytes. The action is always permit.
NTSTATUS ScriptedData(const FFStreamHandler* handler, FFStream*, ULONG64, const FFDataChunk* chunk, ULONG* action,
                      ULONG64* bytes) {
  Script& script = gScripts[slot_of(handler)];
  const size_t call = static_cast<size_t>(script.data_calls++);
  const NTSTATUS answer = script.data_answers[std::min(call, script.data_answers.size() - 1)];
  *action = kFFDataPermit;
  *bytes = NT_SUCCESS(answer) ? chunk->size : 0;
  return answer;
}
const FFStreamHandlerCallbacks kScriptedCallbacks = {ScriptedCreate, ScriptedClose, ScriptedData};
const FFStreamHandler kScripted[2] = {{"scripted SMB1", nullptr, kFFHandlerOrderKey, &kScriptedCallbacks},
                                      {"scripted SMB2", nullptr, kFFHandlerOrderKey, &kScriptedCallbacks}};
// Any handler other than the first scripted one maps to slot 1.
int slot_of(const FFStreamHandler* handler) { return handler == &kScripted[0] ? 0 : 1; }

struct DataAnswer {
  NTSTATUS status;
  ULONG action;
  ULONG64 bytes;
};

// ---- The fixture

class SmbGateTest : public corbel_testing::AuditedCorbelTest {
 protected:
  std::vector<const char*> module_items() const override {
    return {"tban", "tr1c", "tr1s", "tr1t", "tr1f", "tr1r", "tr2c", "tr2s", "tr2t", "tr2f", "tr2r", "tbWp", "tbol",
            "trdC", "trdM", "trdm", "trdc", "trch", "trci", "trcc", "trcs", "gvFFTrafficTypes", "StreamTraffic",
            "gvFFTrafficProviders", "TCPStreamProviderOnVConnData"};
  }
  void prepare_system() override {
    AuditedCorbelTest::prepare_system();
    // The OS version is set while the system is prepared, from os_major_. The derived fixture
    // lowers os_major_ in its constructor, which runs before this. The build number is chosen by
    // whether the major version is at least 6.
    km::control::set_os_version(os_major_, 0, os_major_ >= 6 ? 19045 : 2600);
  }
  void SetUp() override {
    AuditedCorbelTest::SetUp();
    for (Script& script : gScripts) script = Script{};
    common_testing::set_log_mask(0x3F);
  }
  void TearDown() override {
    common_testing::set_log_mask(0);
    // Cleanup runs only if a test started the gate.
    if (gate_started_) Cleanup_SMBSrvProxy();
    // The slot table outlives each test, so the real processors are restored after script_slots.
    gSmbGateSlotHandlers[0] = &smb1_handler;
    gSmbGateSlotHandlers[1] = &smb2_handler;
    // An open count that is not zero means a sub-stream was created with an action and never
    // closed.
    for (const Script& script : gScripts) EXPECT_EQ(script.open, 0) << "a sub-stream left open";
    EXPECT_EQ(trafficflt_testing::live_objects("tban"), 0u) << "a stream record left behind";
    AuditedCorbelTest::TearDown();
  }

  void start_gate() {
    ASSERT_EQ(Initialize_SMBSrvProxy(), STATUS_SUCCESS);
    gate_started_ = true;
  }
  static void script_slots() {
    gSmbGateSlotHandlers[0] = &kScripted[0];
    gSmbGateSlotHandlers[1] = &kScripted[1];
  }
  void publish(const std::vector<SmbRule>& rules) {
    ASSERT_EQ(smb_testing::publish_policy(smb_testing::smb_policy(rules)), STATUS_SUCCESS);
    // Letting queued work finish means the configuration update has reached the gate before a test
    // reads its status.
    run_until_idle();
  }
  static ULONG gate_status() {
    ULONG status = 0xFF;
    // A status that cannot be read is reported as unloaded, which is what a test expects after
    // Cleanup_SMBSrvProxy.
    if (!NT_SUCCESS(Component_Mgmt_Get_Status(&gSMBSrvProxy.descriptor, &status))) return COMPONENT_UNLOADED;
    return status;
  }
  // The provider's handler: none until a gate is registered, then the composite.
  static const FFStreamHandler* provider_handler() {
    const FFStreamHandler* handler = nullptr;
    EXPECT_EQ(gTCPStreamProviderOnVConnData.ops->get_handler(&gTCPStreamProviderOnVConnData, &handler), STATUS_SUCCESS);
    return handler;
  }
  // The audit events of the gate's service with that number.
  size_t gate_audits(ULONG number) {
    // Pending audit work finishes before the events are counted. Each matching event adds 1
    // through the comparison's bool.
    run_until_idle();
    size_t found = 0;
    for (const auto& event : smb_testing::audit_messages(quillon().messages())) {
      found += event.service == u"SMBFolders" && event.number == number;
    }
    return found;
  }

  static NTSTATUS create(SmbTestStream& stream, ULONG* action, ULONG64* context) {
    *action = 0xEE;
    *context = 0xEE;
    // The action and context are preset to 0xEE, so a test can see whether the connect wrote them.
    // The value 7 is passed to each slot's create.
    return SmbOnStreamConnect(&smb_dispatch_handler, stream.stream(), 7, action, context);
  }
  // A stream the gate took: its record.
  static SmbGateStreamCtx* open(SmbTestStream& stream) {
    ULONG action = 0;
    ULONG64 context = 0;
    EXPECT_EQ(create(stream, &action, &context), STATUS_SUCCESS);
    EXPECT_NE(action, kFFCreateNotInterested);
    return reinterpret_cast<SmbGateStreamCtx*>(context);
  }
  static DataAnswer feed(SmbTestStream& stream, SmbGateStreamCtx* ctx, std::string_view bytes, bool in = true) {
    trafficflt_testing::PieceLedger ledger;
    // The bytes become one linear item sent as a single chunk. The direction is 1 unless a test
    // asks otherwise.
    const trafficflt_testing::ItemRef item = smb_testing::lay_out(bytes, smb_testing::Shape::Linear, bytes.size(), ledger);
    const FFDataChunk chunk = {static_cast<UCHAR>(in ? 1 : 0), 0, item.get(), 0, bytes.size()};
    DataAnswer answer = {STATUS_SUCCESS, 0xEE, 0xEE};
    answer.status = SmbOnStreamDataItem(&smb_dispatch_handler, stream.stream(), reinterpret_cast<ULONG64>(ctx), &chunk,
                                        &answer.action, &answer.bytes);
    return answer;
  }
  static void close(SmbTestStream& stream, SmbGateStreamCtx* ctx) {
    EXPECT_EQ(SmbOnStreamDisconnect(&smb_dispatch_handler, stream.stream(), reinterpret_cast<ULONG64>(ctx)),
              STATUS_SUCCESS);
  }

  static NetAddr server() { return net_addr("10.0.0.1", 445, 6); }
  static NetAddr client() { return net_addr("192.0.2.7", 50000, 6); }

  // Major version 10 fills both slots.
  ULONG os_major_ = 10;

 private:
  bool gate_started_ = false;
};

class SmbGateOnOldSystemTest : public SmbGateTest {
 protected:
  // Major version 5 is below the SMB2 threshold of 6, so only slot 0 gets a handler.
  SmbGateOnOldSystemTest() { os_major_ = 5; }
};

// An SMB2 ECHO request in a session message of port 445.
std::string smb2_echo() {
  smb_messages::Smb2Header header;
  header.command = smb_messages::kSmb2Echo;
  header.message_id = 1;
  return smb_testing::session_message(445, smb_messages::smb2_message(header, smb_messages::smb2_short_body()));
}

// ---- Activation

TEST_F(SmbGateTest, RulesOfSharesOrPipesActivateTheGateAndRemovedRulesLeaveItActive) {
  // For each service, a rule activates the gate, and removing the rule keeps it active. Cleanup
  // unloads the gate, and the next pass starts it again.
  for (const char* service : {"SMBFolders", "Pipes"}) {
    SCOPED_TRACE(service);
    publish({});
    start_gate();
    EXPECT_EQ(gate_status(), COMPONENT_LOADED);
    SmbRule rule;
    rule.service = service;
    rule.objects = "*";
    publish({rule});
    EXPECT_EQ(gate_status(), COMPONENT_ACTIVATED);
    EXPECT_NE(provider_handler(), nullptr);
    publish({});
    EXPECT_EQ(gate_status(), COMPONENT_ACTIVATED);
    EXPECT_NE(provider_handler(), nullptr);
    Cleanup_SMBSrvProxy();
    EXPECT_EQ(gate_status(), COMPONENT_UNLOADED);
  }
}

TEST_F(SmbGateTest, RulesInForceAtTheStartActivateTheGateAndADeactivatedGateStaysSo) {
  SmbRule rule;
  rule.service = "Pipes";
  rule.objects = "srvsvc";
  rule.allow = false;
  publish({rule});
  start_gate();
  EXPECT_EQ(gate_status(), COMPONENT_ACTIVATED);
  // After a manual deactivation, publishing a matching rule again does not reactivate the gate.
  ASSERT_EQ(Component_Mgmt_Change_Status(&gSMBSrvProxy.descriptor, CSR_DEACTIVATE), STATUS_SUCCESS);
  EXPECT_EQ(gate_status(), COMPONENT_DEACTIVATED);
  publish({rule});
  EXPECT_EQ(gate_status(), COMPONENT_DEACTIVATED);
}

TEST_F(SmbGateTest, ActivationDropsEachOpenSmbConnectionWithOneAuditAndLeavesTheOthers) {
  vconn_helper_testing::VConnHelperDouble helper;
  ASSERT_EQ(helper.status(), STATUS_SUCCESS);
  auto entry = [](ULONG64 cookie, ULONG direction, const char* local, USHORT port, const char* remote) {
    VConnHelperConnEntry e = {};
    e.valid_mask = kVConnHelperEntryFields;
    e.state = 1;
    e.cookie = cookie;
    e.protocol = 6;
    e.direction = direction;
    e.local = net_addr(local, port, 6);
    e.remote = net_addr(remote, 50000, 6);
    return e;
  };
  // Entries 1, 2, 5 and 6 have direction 0 and local port 445 or 139. Entry 3 has direction 1, and
  // entry 4 has port 80. Entry 5 is dropped even though its peer is local.
  helper.enumerate({entry(1, 0, "10.0.0.1", 445, "192.0.2.7"), entry(2, 0, "10.0.0.1", 139, "192.0.2.8"),
                    entry(3, 1, "10.0.0.1", 445, "192.0.2.9"), entry(4, 0, "10.0.0.1", 80, "192.0.2.7"),
                    entry(5, 0, "127.0.0.1", 445, "127.0.0.1"), entry(6, 0, "10.0.0.1", 445, "192.0.2.10")});
  helper.fail_disconnect(6, kOtherFailure);
  publish({});
  start_gate();
  SmbRule rule;
  rule.objects = "*";
  publish({rule});
  EXPECT_EQ(gate_status(), COMPONENT_ACTIVATED);
  EXPECT_EQ(helper.disconnected(), (std::vector<ULONG64>{1, 2, 5, 6}));
  EXPECT_EQ(helper.enumerations_held(), 0u);
  // Four disconnects are tried, but entry 6's fails, which leaves three audits.
  EXPECT_EQ(gate_audits(kSmbGateEventDropped), 3u) << "one per connection dropped; none for the failed disconnect";
}

TEST_F(SmbGateTest, AFailedEnumerationIsTheActivationsAnswerAndTheGateStillRuns) {
  vconn_helper_testing::VConnHelperDouble helper;
  ASSERT_EQ(helper.status(), STATUS_SUCCESS);
  helper.enumerate({}, kOtherFailure);
  publish({});
  start_gate();
  // The activation answers the enumeration's failure, yet the gate stays activated with its
  // handler registered.
  EXPECT_EQ(Component_Mgmt_Change_Status(&gSMBSrvProxy.descriptor, CSR_ACTIVATE), kOtherFailure);
  EXPECT_EQ(gate_status(), COMPONENT_ACTIVATED);
  EXPECT_NE(provider_handler(), nullptr);
  EXPECT_TRUE(helper.disconnected().empty());
}

TEST_F(SmbGateTest, WithoutTheConnectionHelperTheActivationAnswersItsAbsence) {
  publish({});
  start_gate();
  // Without the helper double, the component lookup fails, and its status becomes the activation's
  // answer.
  EXPECT_EQ(Component_Mgmt_Change_Status(&gSMBSrvProxy.descriptor, CSR_ACTIVATE), STATUS_NOT_FOUND);
  EXPECT_EQ(gate_status(), COMPONENT_ACTIVATED);
}

// ---- Selection

TEST_F(SmbGateTest, OnlyInboundSmbConnectionsFromOtherHostsAreMonitored) {
  // The host's own address is registered, so the case from that address counts as local.
  const association_records::Bytes host =
      association_records::LocalAddressesBuilder().ipv4(0xC0000263 /* 192.0.2.99 */).build();
  ASSERT_EQ(AddrInfo_SetLocalAddresses(association_records::as_local_addresses(host)), STATUS_SUCCESS);
  script_slots();
  NetAddr no_family = client();
  // A peer of family 0 counts as local, so the stream is not monitored.
  no_family.family = 0;
  struct Case {
    const char* why;
    bool inbound;
    NetAddr local;
    NetAddr remote;
    bool monitored;
  };
  const std::vector<Case> cases = {
      {"inbound to 445", true, server(), client(), true},
      {"inbound to 139", true, net_addr("10.0.0.1", 139, 6), client(), true},
      {"outbound from 445", false, server(), client(), false},
      {"inbound to 80", true, net_addr("10.0.0.1", 80, 6), client(), false},
      {"from loopback", true, server(), net_addr("127.0.0.1", 50000, 6), false},
      {"from the host's own address", true, server(), net_addr("192.0.2.99", 50000, 6), false},
      {"from the local address", true, server(), net_addr("10.0.0.1", 50000, 6), false},
      {"from a peer of no family", true, server(), no_family, false},
      {"IPv6 with equal addresses", true, net_addr("2001:db8::1", 445, 6), net_addr("2001:db8::1", 50000, 6), false},
      {"IPv6 from another host", true, net_addr("2001:db8::1", 445, 6), net_addr("2001:db8::7", 50000, 6), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SmbTestStream stream(c.local, c.remote, c.inbound);
    ULONG action = 0;
    ULONG64 context = 0;
    // A stream that is filtered out is still a success, with no context and no audit.
    EXPECT_EQ(create(stream, &action, &context), STATUS_SUCCESS);
    EXPECT_EQ(action, c.monitored ? kFFCreateHandle : kFFCreateNotInterested);
    EXPECT_EQ(context != 0, c.monitored);
    if (context != 0) close(stream, reinterpret_cast<SmbGateStreamCtx*>(context));
  }
  EXPECT_EQ(gate_audits(kSmbGateEventStreamFailure), 0u);
}

TEST_F(SmbGateTest, AFailingQueryFailsTheCreationWithOneAudit) {
  script_slots();
  // A failure of each query in turn fails the create with that status. No slot create runs, and
  // each stream is audited once.
  for (ULONG id : {kFFStreamParamIsInbound, kFFStreamParamLocalAddr, kFFStreamParamRemoteAddr}) {
    SCOPED_TRACE(id);
    SmbTestStream stream(server(), client());
    stream.fail_query(id, kOtherFailure);
    ULONG action = 0;
    ULONG64 context = 0;
    EXPECT_EQ(create(stream, &action, &context), kOtherFailure);
    EXPECT_EQ(action, kFFCreateNotInterested);
    EXPECT_EQ(context, 0u);
  }
  SmbTestStream without(server(), client());
  without.lack_get_param();
  ULONG action = 0;
  ULONG64 context = 0;
  // A stream with no get_param answers STATUS_NOT_SUPPORTED, which makes the fourth audit.
  EXPECT_EQ(create(without, &action, &context), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(gScripts[0].creates + gScripts[1].creates, 0);
  EXPECT_EQ(gate_audits(kSmbGateEventStreamFailure), 4u);
}

// ---- The slots' creation

TEST_F(SmbGateTest, TheSlotsAnswersMakeTheActionTheResultAndTheRecord) {
  script_slots();
  struct Slot {
    NTSTATUS status;
    ULONG action;
  };
  struct Case {
    const char* why;
    Slot slots[2];
    NTSTATUS result;
    ULONG action;
    bool record;
    size_t audits;
  };
  const Slot handle = {STATUS_SUCCESS, kFFCreateHandle};
  const Slot absorb = {STATUS_SUCCESS, kFFCreateHandleAbsorbing};
  const Slot skip = {STATUS_SUCCESS, kFFCreateNotInterested};
  const Slot fail = {kOtherFailure, kFFCreateHandle};
  // Both creates always run. The result follows the SMB2 slot, because the last create's status is
  // kept: "SMB1 fails, SMB2 handles" succeeds, while "SMB2 fails" refuses the stream with one
  // audit. An absorbing action wins in either order.
  const std::vector<Case> cases = {
      {"both handle", {handle, handle}, STATUS_SUCCESS, kFFCreateHandle, true, 0},
      {"SMB1 absorbs", {absorb, handle}, STATUS_SUCCESS, kFFCreateHandleAbsorbing, true, 0},
      {"SMB2 absorbs", {handle, absorb}, STATUS_SUCCESS, kFFCreateHandleAbsorbing, true, 0},
      {"only SMB2 handles", {skip, handle}, STATUS_SUCCESS, kFFCreateHandle, true, 0},
      {"neither handles", {skip, skip}, STATUS_SUCCESS, kFFCreateNotInterested, false, 0},
      {"SMB1 fails, SMB2 handles", {fail, handle}, STATUS_SUCCESS, kFFCreateHandle, true, 0},
      {"SMB2 fails", {handle, fail}, kOtherFailure, kFFCreateNotInterested, false, 1},
      {"both fail", {fail, fail}, kOtherFailure, kFFCreateNotInterested, false, 1},
  };
  size_t audits = 0;
  USHORT port = 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (int i = 0; i < 2; ++i) {
      gScripts[i] = Script{};
      gScripts[i].create_status = c.slots[i].status;
      gScripts[i].create_action = c.slots[i].action;
    }
    // A peer port of its own, so that the audit does not count its failure with an earlier one.
    SmbTestStream stream(server(), net_addr("192.0.2.7", port++, 6));
    ULONG action = 0;
    ULONG64 context = 0;
    EXPECT_EQ(create(stream, &action, &context), c.result);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(context != 0, c.record);
    // The second create runs even after the first one failed.
    EXPECT_EQ(gScripts[0].creates, 1);
    EXPECT_EQ(gScripts[1].creates, 1);
    if (!c.record) {
      EXPECT_EQ(context, 0u);
      // A refused stream's record is freed, and any sub-stream opened for it is closed first.
      EXPECT_EQ(gScripts[0].open + gScripts[1].open, 0) << "sub-streams of a refused stream are closed";
      continue;
    }
    auto* ctx = reinterpret_cast<SmbGateStreamCtx*>(context);
    EXPECT_EQ(feed(stream, ctx, "data").status, STATUS_SUCCESS);
    // SMB1 sees the data only if its slot survived creation. For example, "only SMB2 handles"
    // expects 0 calls. The bool compares as 0 or 1.
    EXPECT_EQ(gScripts[0].data_calls, c.slots[0].action != kFFCreateNotInterested && NT_SUCCESS(c.slots[0].status));
    close(stream, ctx);
  }
  for (const Case& c : cases) audits += c.audits;
  EXPECT_EQ(gate_audits(kSmbGateEventStreamFailure), audits);
  EXPECT_EQ(gScripts[0].open + gScripts[1].open, 0);
}

TEST_F(SmbGateTest, ASlotAnsweringNoActionIsNeverCalledAgain) {
  script_slots();
  // A not-interested SMB1 slot is cleared at creation. Every chunk, in either direction, then goes
  // to SMB2, and SMB1 is never closed.
  gScripts[0].create_action = kFFCreateNotInterested;
  SmbTestStream stream(server(), client());
  SmbGateStreamCtx* ctx = open(stream);
  ASSERT_NE(ctx, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(feed(stream, ctx, "chunk", i % 2 == 0).status, STATUS_SUCCESS);
  close(stream, ctx);
  EXPECT_EQ(gScripts[0].data_calls, 0);
  EXPECT_EQ(gScripts[0].closes, 0);
  EXPECT_EQ(gScripts[1].data_calls, 3);
  EXPECT_EQ(gScripts[1].closes, 1);
}

TEST_F(SmbGateOnOldSystemTest, OnlyTheSmb1SlotIsOpened) {
  script_slots();
  SmbTestStream stream(server(), client());
  SmbGateStreamCtx* ctx = open(stream);
  ASSERT_NE(ctx, nullptr);
  // On the old system slot 1 never gets a handler, so its create never runs.
  EXPECT_EQ(ctx->slots[1].handler, nullptr);
  EXPECT_EQ(gScripts[1].creates, 0);
  close(stream, ctx);
}

// ---- The walk of a chunk

TEST_F(SmbGateTest, AChunkTheFirstSlotRefusesMovesTheStreamToTheSecondForGood) {
  script_slots();
  // On the first chunk SMB1 refuses and SMB2 answers its 5 bytes. The index moves to 1 and stays
  // there for the second chunk. There is no audit, because a later slot succeeded.
  gScripts[0].data_answers = {STATUS_FF_NOT_THIS_PROTOCOL, STATUS_SUCCESS};
  SmbTestStream stream(server(), client());
  SmbGateStreamCtx* ctx = open(stream);
  ASSERT_NE(ctx, nullptr);
  const DataAnswer first = feed(stream, ctx, "first");
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(first.bytes, 5u);
  EXPECT_EQ(ctx->StmHandlerNum, 1u);
  EXPECT_EQ(feed(stream, ctx, "second", false).status, STATUS_SUCCESS);
  EXPECT_EQ(ctx->StmHandlerNum, 1u);
  EXPECT_EQ(gScripts[0].data_calls, 1);
  EXPECT_EQ(gScripts[1].data_calls, 2);
  close(stream, ctx);
  EXPECT_EQ(gate_audits(kSmbGateEventStreamFailure), 0u);
}

TEST_F(SmbGateTest, MoreDataKeepsTheSlotCurrent) {
  script_slots();
  gScripts[0].data_answers = {STATUS_FF_MORE_DATA, STATUS_SUCCESS};
  SmbTestStream stream(server(), client());
  SmbGateStreamCtx* ctx = open(stream);
  ASSERT_NE(ctx, nullptr);
  // More data is returned as it is and keeps the index at 0. The next chunk goes to SMB1 again,
  // and SMB2 is never called.
  EXPECT_EQ(feed(stream, ctx, "ab").status, STATUS_FF_MORE_DATA);
  EXPECT_EQ(ctx->StmHandlerNum, 0u);
  EXPECT_EQ(feed(stream, ctx, "abcd").status, STATUS_SUCCESS);
  EXPECT_EQ(gScripts[0].data_calls, 2);
  EXPECT_EQ(gScripts[1].data_calls, 0);
  close(stream, ctx);
}

TEST_F(SmbGateTest, AStreamBothSlotsRefuseIsAuditedOnceWithTheFirstFailure) {
  script_slots();
  gScripts[0].data_answers = {kRefused};
  gScripts[1].data_answers = {kOtherFailure};
  SmbTestStream stream(server(), client());
  SmbGateStreamCtx* ctx = open(stream);
  ASSERT_NE(ctx, nullptr);
  // Both slots refuse. The answer is the last failure, and the index reaches 2. The second chunk
  // calls no slot and gets STATUS_FF_MALFORMED_DATA.
  EXPECT_EQ(feed(stream, ctx, "bytes").status, kOtherFailure);
  EXPECT_EQ(ctx->StmHandlerNum, 2u);
  EXPECT_EQ(feed(stream, ctx, "more").status, STATUS_FF_MALFORMED_DATA);
  EXPECT_EQ(gScripts[0].data_calls + gScripts[1].data_calls, 2);
  close(stream, ctx);
  run_until_idle();
  const auto events = smb_testing::audit_messages(quillon().messages());
  std::vector<std::vector<uint8_t>> failures;
  for (const auto& event : events) {
    if (event.service == u"SMBFolders" && event.number == kSmbGateEventStreamFailure) failures.push_back(event.binary);
  }
  const ULONG first = static_cast<ULONG>(kRefused);
  ASSERT_EQ(failures.size(), 1u);
  // The audit's binary data holds the first failure as four bytes, least significant first.
  EXPECT_EQ(failures[0], (std::vector<uint8_t>{static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8),
                                               static_cast<uint8_t>(first >> 16), static_cast<uint8_t>(first >> 24)}));
}

TEST_F(SmbGateTest, AChunkWithoutAnItemIsSkipped) {
  script_slots();
  SmbTestStream stream(server(), client());
  SmbGateStreamCtx* ctx = open(stream);
  ASSERT_NE(ctx, nullptr);
  // This is a disconnect chunk with no item: it is permitted with 0 bytes and reaches no slot.
  const FFDataChunk chunk = {1, kFFChunkDisconnect, nullptr, 0, 0};
  ULONG action = 0xEE;
  ULONG64 bytes = 0xEE;
  EXPECT_EQ(SmbOnStreamDataItem(&smb_dispatch_handler, stream.stream(), reinterpret_cast<ULONG64>(ctx), &chunk, &action,
                                &bytes),
            STATUS_SUCCESS);
  EXPECT_EQ(action, kFFDataPermit);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(gScripts[0].data_calls + gScripts[1].data_calls, 0);
  close(stream, ctx);
}

// ---- The real processors

TEST_F(SmbGateTest, Smb2DataReachesTheSmb2ProcessorOnceTheSmb1OneRefusedIt) {
  SmbTestStream stream(server(), client());
  SmbGateStreamCtx* ctx = open(stream);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->slots[0].handler, &smb1_handler);
  EXPECT_EQ(ctx->slots[1].handler, &smb2_handler);
  const std::string echo = smb2_echo();
  // The SMB1 processor refuses the SMB2 echo, so the walk moves to slot 1, which answers the whole
  // message.
  const DataAnswer answer = feed(stream, ctx, echo);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.bytes, echo.size());
  EXPECT_EQ(ctx->StmHandlerNum, 1u);
  close(stream, ctx);
  EXPECT_EQ(gate_audits(kSmbGateEventStreamFailure), 0u);
}

TEST_F(SmbGateOnOldSystemTest, Smb2DataIsMalformedWithoutTheSmb2Slot) {
  SmbTestStream stream(server(), client());
  SmbGateStreamCtx* ctx = open(stream);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->slots[1].handler, nullptr);
  // SMB1 refuses and there is no SMB2 slot, so the index reaches 2. The refusal is audited once,
  // and the next chunk is malformed.
  const DataAnswer answer = feed(stream, ctx, smb2_echo());
  EXPECT_FALSE(NT_SUCCESS(answer.status));
  EXPECT_EQ(ctx->StmHandlerNum, 2u);
  EXPECT_EQ(feed(stream, ctx, smb2_echo()).status, STATUS_FF_MALFORMED_DATA);
  close(stream, ctx);
  EXPECT_EQ(gate_audits(kSmbGateEventStreamFailure), 1u);
}

}  // namespace smb_srv_proxy_test
