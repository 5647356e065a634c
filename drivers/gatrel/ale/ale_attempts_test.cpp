// Single classifications at the ALE layers, for attempts no life makes: a second connect while the
// first is still connecting, protocols other than TCP and UDP, re-authorizations of connections the
// driver does not know or has not decided, classifications without the write right, and the notify
// routines.

#include <string>
#include <vector>

#include "connections/ale_callouts_test_support.h"
#include "connections/connection_lists.h"
#include "connections/connection_lists_test_support.h"
#include "wfp/fwpmk.h"

namespace {

using ale_callouts_testing::AleCalloutsTest;
using ale_callouts_testing::answered_after;
using ale_callouts_testing::LayerKind;

constexpr UINT8 kIcmp = 1;
// The endpoints of the application's attempts.
constexpr char kAttemptLocal[] = "10.0.0.5:49152";
constexpr char kAttemptRemote[] = "192.0.2.7:80";

class AleAttemptTest : public AleCalloutsTest {
 protected:
  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_EQ(FwpmEngineClose0(session_), STATUS_SUCCESS);
    }
    AleCalloutsTest::TearDown();
  }

  // A filter of a sublayer above Gatrel's that decides `action` at the layer and takes the write
  // right from the callouts after it.
  void add_hard_decision(const GUID& layer, FWP_ACTION_TYPE action) {
    FWPM_SESSION0 session{};
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &session_), STATUS_SUCCESS);
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = {0x6a1d0c11, 0x3b2e, 0x4f07, {0x9e, 0x41, 0x52, 0x0c, 0x77, 0x1a, 0x30, 0x01}};
    sublayer.displayData.name = const_cast<WCHAR*>(u"above");
    sublayer.weight = 0xFFFF;
    ASSERT_EQ(FwpmSubLayerAdd0(session_, &sublayer, nullptr), STATUS_SUCCESS);
    FWPM_FILTER0 filter{};
    filter.displayData.name = const_cast<WCHAR*>(u"hard");
    filter.flags = FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
    filter.layerKey = layer;
    filter.subLayerKey = sublayer.subLayerKey;
    filter.action.type = action;
    ASSERT_EQ(FwpmFilterAdd0(session_, &filter, nullptr, nullptr), STATUS_SUCCESS);
  }

  // The connection of kAttemptLocal to kAttemptRemote as a classification left it in a list, with
  // the client and decision given; the list holds the only reference.
  static void add_listed_connection(bool connected, const ConnClientInfo& client, ULONG access_state, bool marked,
                                    ULONG outbound = 1) {
    ConnectionInfo info{};
    info.protocol = 6;
    info.local = {{5, 0, 0, 10}, 6, 49152, kNetAddrFamilyIPv4};
    info.remote = {{7, 2, 0, 192}, 6, 80, kNetAddrFamilyIPv4};
    info.outbound = outbound;
    ConnObj* connection = nullptr;
    ASSERT_EQ(CreateConnection(&info, &client, &connection), STATUS_SUCCESS);
    connection->access_state = access_state;
    connection->disconnect_marked = marked ? 1 : 0;
    ASSERT_EQ(connected ? AddConnectionToConnectedList(connection) : AddConnectionToConnectingList(connection),
              STATUS_SUCCESS);
    obj_release(connection);
  }

 private:
  HANDLE session_ = nullptr;
};

// ---- A second connect while the first is still connecting

TEST_F(AleAttemptTest, ASecondConnectOfTheSameProcessReusesTheConnectionAnotherProcessGetsItsOwn) {
  start();
  Attempt first = attempt(kAttemptLocal, kAttemptRemote);
  EXPECT_FALSE(blocked(classify(first)));
  EXPECT_FALSE(blocked(classify(first)));
  EXPECT_EQ(manager().creations().size(), 1u);
  EXPECT_EQ(lines_with("Connection already exists (connecting "), 1u);

  Attempt other = first;
  other.process_id = other_id();
  EXPECT_FALSE(blocked(classify(other)));
  EXPECT_EQ(manager().creations().size(), 2u);
  EXPECT_EQ(lines_with("Connection already exists (connecting "), 1u);
}

TEST_F(AleAttemptTest, ASecondConnectToARefusedConnectionIsBlocked) {
  manager().allow(0);
  start();
  Attempt a = attempt(kAttemptLocal, kAttemptRemote);
  // Refused by the announcement's check, with no virtual connection: held all the same, and blocked
  // by its re-authorization once its authorization has run.
  EXPECT_NE(classify(a).pended_operation, 0u);
  run_until_idle();
  ASSERT_EQ(wfp::control::pended_operations().size(), 1u);
  ASSERT_TRUE(wfp::control::pended_operations()[0].reauthorization.has_value());
  EXPECT_TRUE(blocked(*wfp::control::pended_operations()[0].reauthorization));

  EXPECT_TRUE(blocked(classify(a)));
  EXPECT_EQ(lines_with("Detected [connecting] connection in disallowed state: "), 1u);
  EXPECT_EQ(count_lines("Connection blocked"), 2u);
  EXPECT_TRUE(manager().creations().empty());
}

// A connection the lists hold already, as the case leaves it, met by a first classification of the
// application.
struct ExistingCase {
  const char* name;
  bool connected;  // in the connected list, else in the connecting list
  int client;      // 0: no client yet; 1: the application; 2: another process
  ULONG access_state;
  bool marked;
  bool blocks;
  size_t creations;  // new connections the classification made
  const char* line;  // logged once
};

class AleExistingConnectionTest : public AleAttemptTest, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(AleExistingConnectionTest, DecidesAFirstClassificationOfTheSameProcess) {
  const ExistingCase& c = GetParam();
  start();
  ConnClientInfo client{};
  client.filled = c.client != 0 ? 1 : 0;
  client.process_id = static_cast<ULONG>(c.client == 1 ? app_id() : c.client == 2 ? other_id() : 0);
  add_listed_connection(c.connected, client, c.access_state, c.marked);

  EXPECT_EQ(blocked(classify(attempt(kAttemptLocal, kAttemptRemote))), c.blocks);
  EXPECT_EQ(manager().creations().size(), c.creations);
  EXPECT_EQ(lines_with(c.line), 1u);
}

const ExistingCase kExistingCases[] = {
    {"connected", true, 1, kConnAccessAllowed, false, false, 0, "Connection already exists (connected "},
    {"connected refused", true, 1, kConnAccessRefused, false, true, 0,
     "Detected [connected] connection in disallowed state"},
    {"connected disconnecting", true, 2, kConnAccessRefused, true, true, 0,
     "Detected [connected] connection in disconnecting state"},
    {"connected of another process", true, 2, kConnAccessAllowed, false, false, 1, "[CONNECTING] "},
    {"connected without a client", true, 0, kConnAccessAllowed, false, false, 1, "[CONNECTING] "},
    {"connecting without a client", false, 0, kConnAccessAllowed, false, false, 0,
     "Connection already exists (connecting "},
    {"connecting of another process", false, 2, kConnAccessAllowed, false, false, 1, "[CONNECTING] "},
    {"connecting refused", false, 1, kConnAccessRefused, false, true, 0,
     "Detected [connecting] connection in disallowed state"},
};

INSTANTIATE_TEST_SUITE_P(Lists, AleExistingConnectionTest, ::testing::ValuesIn(kExistingCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

// ---- Other protocols

struct OtherProtocolCase {
  const char* name;
  ULONG check_setting;  // ConnLvlAccessCheckForNonTCPUDP
  UCHAR verdict;        // the manager's access check
  bool blocks;
  size_t checks;
};

class AleOtherProtocolTest : public AleAttemptTest, public ::testing::WithParamInterface<OtherProtocolCase> {};

TEST_P(AleOtherProtocolTest, IsNeverHeldAndCheckedAtOnceOnlyWhenTheSettingSaysSo) {
  const OtherProtocolCase& c = GetParam();
  put_setting("ConnLvlAccessCheckForNonTCPUDP", c.check_setting);
  manager().allow(c.verdict);
  start();
  for (LayerKind kind : {LayerKind::kAuthConnect, LayerKind::kAuthRecvAccept}) {
    Attempt a = attempt("10.0.0.5:0", "192.0.2.7:0");
    a.kind = kind;
    a.protocol = kIcmp;
    EXPECT_EQ(blocked(classify(a)), c.blocks);
  }
  EXPECT_TRUE(manager().creations().empty());
  EXPECT_EQ(manager().allowed_checks().size(), c.checks);
  EXPECT_EQ(count_lines("Delayed authorization is not supported for IP protocol 1"), 2u);
}

const OtherProtocolCase kOtherProtocolCases[] = {
    {"not checked", 0, 0, false, 0},
    {"checked and allowed", 1, 1, false, 2},
    {"checked and refused", 1, 0, true, 2},
};

INSTANTIATE_TEST_SUITE_P(Icmp, AleOtherProtocolTest, ::testing::ValuesIn(kOtherProtocolCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

// ---- Re-authorizations

TEST_F(AleAttemptTest, AReauthorizationOfAnUnknownConnectionIsPermitted) {
  start();
  for (LayerKind kind : {LayerKind::kAuthConnect, LayerKind::kAuthRecvAccept}) {
    Attempt a = attempt(kAttemptLocal, kAttemptRemote);
    a.kind = kind;
    a.reauthorization = true;
    EXPECT_FALSE(blocked(classify(a)));
  }
  EXPECT_EQ(count_lines("FindConnection for ALE_AUTH_CONNECT layer re-authorization failed: 0xC0000225"), 1u);
  EXPECT_EQ(count_lines("FindConnection for ALE_AUTH_RECV_ACCEPT layer re-authorization failed: 0xC0000225"), 1u);
  EXPECT_TRUE(manager().creations().empty());
}

struct StoredDecisionCase {
  const char* name;
  ULONG access_state;
  bool marked;
  bool blocks;
  const char* line;  // logged once
};

class AleStoredDecisionTest : public AleAttemptTest, public ::testing::WithParamInterface<StoredDecisionCase> {};

// A connection in the connecting list with the decision the case gives it.
TEST_P(AleStoredDecisionTest, DecidesTheReauthorization) {
  const StoredDecisionCase& c = GetParam();
  start();
  add_listed_connection(false, ConnClientInfo{}, c.access_state, c.marked);
  Attempt a = attempt(kAttemptLocal, kAttemptRemote);
  a.reauthorization = true;
  EXPECT_EQ(blocked(classify(a)), c.blocks);
  EXPECT_EQ(lines_with(c.line), 1u);
  EXPECT_EQ(count_lines("Connection blocked"), c.blocks ? 1u : 0u);
}

const StoredDecisionCase kStoredDecisionCases[] = {
    {"allowed", kConnAccessAllowed, false, false, "ALE_AUTH_CONNECT layer re-authorization"},
    {"refused", kConnAccessRefused, false, true, "ALE_AUTH_CONNECT layer re-authorization"},
    {"not yet decided", kConnAccessUnchecked, false, false, "Connection is not yet ispected"},
    {"disconnecting", kConnAccessRefused, true, true, " dropped (in disconnecting state)"},
};

INSTANTIATE_TEST_SUITE_P(States, AleStoredDecisionTest, ::testing::ValuesIn(kStoredDecisionCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

TEST_F(AleAttemptTest, AnAcceptReauthorizationOfARefusedConnectionBlocksAndTakesItOutOfTheConnectingList) {
  start();
  add_listed_connection(false, ConnClientInfo{}, kConnAccessRefused, false, 0);
  Attempt a = attempt(kAttemptLocal, kAttemptRemote);
  a.kind = LayerKind::kAuthRecvAccept;
  a.facts.direction = ale_callouts_testing::Direction::kInbound;
  a.reauthorization = true;
  EXPECT_TRUE(blocked(classify(a)));
  EXPECT_EQ(count_lines("ALE_AUTH_RECV_ACCEPT layer re-authorization"), 1u);
  EXPECT_EQ(count_lines("Incoming connection blocked"), 1u);
  // The next one finds nothing.
  EXPECT_FALSE(blocked(classify(a)));
  EXPECT_EQ(count_lines("FindConnection for ALE_AUTH_RECV_ACCEPT layer re-authorization failed: 0xC0000225"), 1u);
}

// ---- A connection the connecting list refuses

// The connection is made and announced, then refused by the list: it is asked to time out, which
// closes its virtual connection, and the classification is permitted with the list's failure.
struct RefusedLinkCase {
  const char* name;
  LayerKind kind;
  const char* local;
  const char* remote;
  const char* failure;  // the classification's line
};

class AleRefusedLinkTest : public AleAttemptTest, public ::testing::WithParamInterface<RefusedLinkCase> {};

TEST_P(AleRefusedLinkTest, EndsTheConnectionAndPermits) {
  const RefusedLinkCase& c = GetParam();
  start();
  Attempt a = attempt(c.local, c.remote);
  a.kind = c.kind;
  wfp::control::ClassifyVerdict verdict;
  {
    const conn_lists_testing::RefusingHashList refusing("hlWFPConnConnecting");
    verdict = classify(a);
  }
  EXPECT_FALSE(blocked(verdict));
  EXPECT_EQ(verdict.pended_operation, 0u) << "not held";
  EXPECT_EQ(count_lines("AddConnectionToConnectingList failed: 0xC000000D"), 1u);
  EXPECT_EQ(count_lines(c.failure), 1u);
  ASSERT_EQ(manager().creations().size(), 1u);
  EXPECT_EQ(manager().closes(), std::vector<ULONG64>{manager().creations()[0].cookie});
}

INSTANTIATE_TEST_SUITE_P(Layers, AleRefusedLinkTest,
                         ::testing::Values(RefusedLinkCase{"connect", LayerKind::kAuthConnect, kAttemptLocal,
                                                           kAttemptRemote, "HvALEConnectClassify failed: 0xC000000D"},
                                           RefusedLinkCase{"accept", LayerKind::kAuthRecvAccept, "10.0.0.5:443",
                                                           "198.51.100.9:50123",
                                                           "HvALERecvAcceptClassify failed: 0xC000000D"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Without the write right

TEST_F(AleAttemptTest, AConnectThatMayNotWriteIsNotHeldAndDecidedByTheAnnouncement) {
  manager().create_always(answered_after(5000));
  start();
  add_hard_decision(FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWP_ACTION_PERMIT);
  EXPECT_FALSE(blocked(classify(attempt(kAttemptLocal, kAttemptRemote))));
  EXPECT_EQ(count_lines("Pending required, but is not available"), 1u);
  EXPECT_TRUE(wfp::control::pended_operations().empty());
  advance(platform::seconds(6));
}

TEST_F(AleAttemptTest, AnAcceptAnEarlierFilterBlockedIsLeftAlone) {
  start();
  add_hard_decision(FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, FWP_ACTION_BLOCK);
  Attempt a = attempt("10.0.0.5:443", "198.51.100.9:50123");
  a.kind = LayerKind::kAuthRecvAccept;
  EXPECT_TRUE(blocked(classify(a)));
  EXPECT_EQ(count_lines("Connection is already blocked by somebody else"), 1u);
  EXPECT_TRUE(manager().creations().empty());
}

TEST_F(AleAttemptTest, AnAcceptOfAnOutgoingPacketIsNotFollowed) {
  start();
  Attempt a = attempt("10.0.0.5:443", "198.51.100.9:50123");
  a.kind = LayerKind::kAuthRecvAccept;
  hostsim::LayerValues values(a.kind, a.facts);
  wfp::control::ClassifyRequest request;
  request.layer_key = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
  request.layer_id = FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
  request.fields = values.fields();
  request.metadata.currentMetadataValues = FWPS_METADATA_FIELD_PROCESS_ID | FWPS_METADATA_FIELD_PACKET_DIRECTION;
  request.metadata.processId = app_id();
  request.metadata.packetDirection = FWP_DIRECTION_OUTBOUND;
  EXPECT_FALSE(blocked(wfp::control::classify(request)));
  EXPECT_EQ(count_lines("We don't support outgoing connections at ALE_AUTH_RECV_ACCEPT layer"), 1u);
  EXPECT_TRUE(manager().creations().empty());
}

// ---- Notify routines

TEST_F(AleAttemptTest, TheNotifyRoutinesLogEachFilterAndAcceptIt) {
  start();
  // Each of the five callout kinds has an IPv4 and an IPv6 callout with one filter each; the two
  // resource kinds share one routine.
  EXPECT_EQ(lines_with("Entering function (HvALEConnectNotify) notifyType: 0; filterKey: {"), 2u);
  EXPECT_EQ(lines_with("Entering function (HvALERecvAcceptNotify) notifyType: 0; filterKey: {"), 2u);
  EXPECT_EQ(lines_with("Entering function (HvALEEndpointClosureNotify) notifyType: 0; filterKey: {"), 2u);
  EXPECT_EQ(lines_with("Entering function (HvALEResourceAssignNotify) notifyType: 0; filterKey: {"), 4u);
  EXPECT_EQ(count_lines("Leaving function  (HvALEConnectNotify status:0)"), 2u);
}

}  // namespace
