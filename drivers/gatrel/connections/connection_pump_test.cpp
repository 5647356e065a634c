/*
 * Tests for how the connection-list requests (connecting, connected, disconnect, timeout) become
 * calls on the virtual-connection manager double and debug lines. Each test builds connections
 * through the ConnListsTest fixture and drives them with the request helpers. It then checks the
 * manager's recorded calls, the cookies it was given and later closed, the references it still
 * holds, and the text of the logged lines. clear_debug_lines is called before the step under test,
 * so count_lines sees only the lines that step produced.
 */
#include <functional>
#include <string>
#include <vector>

#include "connections/connection_lists_test_support.h"
#include "corbel/session_identity.h"

namespace {

using conn_lists_testing::request_connecting;
using conn_lists_testing::request_connected;
using conn_lists_testing::cookie_of;
using conn_lists_testing::connection_info;
using conn_lists_testing::ConnListsTest;
using conn_lists_testing::ipv4;
using conn_lists_testing::kUdp;
using conn_lists_testing::tcp_connection;
using vconn_testing::Call;
using vconn_testing::CreationScript;

constexpr NTSTATUS kManagerFailure = NTSTATUS_VALUE(0xC0000017);

using ConnectionPumpTest = ConnListsTest;

// One full pass gives exactly IsAllowed and Create for CONNECTING, Established for CONNECTED and
// Close for DISCONNECTED; every repeated or later request, including the timeout, adds no call.
TEST_F(ConnectionPumpTest, AnnouncesEachStepOnceAndInOrder) {
  ConnObj* connection = new_connection(tcp_connection(50000));
  request_connecting(connection);
  const ULONG64 cookie = cookie_of(connection);
  ASSERT_NE(cookie, 0u);
  EXPECT_EQ(connection->access_state, kConnAccessAllowed);
  EXPECT_EQ(connection->vconn_flags, kVconnNotifyFinished);
  EXPECT_EQ(manager().references_held(cookie), 1) << "the manager holds the connection through its control";

  request_connected(connection);
  RequestConnectionDisconnect(connection);
  // Asked again, nothing is announced again.
  request_connecting(connection);
  request_connected(connection);
  RequestConnectionDisconnect(connection);
  RequestConnectionTimeout(connection);

  EXPECT_EQ(manager().calls(), (std::vector<Call>{Call::kIsAllowed, Call::kCreate, Call::kEstablished, Call::kClose}));
  EXPECT_EQ(manager().established(), std::vector<ULONG64>{cookie});
  EXPECT_EQ(manager().closes(), std::vector<ULONG64>{cookie});
  // Closing clears the connection's cookie back to 0.
  EXPECT_EQ(cookie_of(connection), 0u);
  EXPECT_EQ(manager().references_held(), 0);
}

// A disconnect requested before CONNECTING makes no manager call, but it is remembered: the
// CONNECTING run creates the virtual connection and closes it at once.
TEST_F(ConnectionPumpTest, ADisconnectAskedBeforeConnectingIsAnnouncedInTheSameRun) {
  ConnObj* connection = new_connection(tcp_connection(50000));
  RequestConnectionDisconnect(connection);
  EXPECT_EQ(manager().calls(), std::vector<Call>{}) << "nothing to close yet";

  request_connecting(connection);
  EXPECT_EQ(manager().calls(), (std::vector<Call>{Call::kIsAllowed, Call::kCreate, Call::kClose}));
  EXPECT_EQ(connection->connecting_announced, 1);
  EXPECT_EQ(connection->disconnected_announced, 1);
  EXPECT_EQ(cookie_of(connection), 0u);

  request_connected(connection);
  // Three calls means IsAllowed, Create and Close from the CONNECTING run, and nothing from the
  // connected request.
  EXPECT_EQ(manager().calls().size(), 3u) << "CONNECTED after DISCONNECTED is never announced";
  EXPECT_EQ(connection->connected_announced, 0);
}

// What the CONNECTING announcement does with the pre-check's verdict and the creation's result,
// and what a later disconnection then closes.
struct ConnectingCase {
  const char* name;
  // Runs on the manager double before the connection is created, to script its next pre-check or
  // creation.
  std::function<void(vconn_testing::VconnManagerDouble&)> script;
  // Written into connection->access_state before CONNECTING, to simulate an earlier verdict.
  ULONG access_before;
  std::vector<Call> calls;  // of the CONNECTING announcement
  ULONG access_after;
  bool cookie;       // a virtual connection to close later
  size_t failures;   // the creation's three failure lines
};

class ConnectingOutcomeTest : public ConnListsTest, public ::testing::WithParamInterface<ConnectingCase> {};

// The same scenario runs for each case: script the double, set the earlier verdict, announce
// CONNECTING, check the verdict and cookie, then disconnect and check the close.
TEST_P(ConnectingOutcomeTest, LeavesTheVerdictAndTheCookieForTheDisconnection) {
  const ConnectingCase& c = GetParam();
  c.script(manager());
  ConnObj* connection = new_connection(tcp_connection(50000));
  connection->access_state = c.access_before;
  // Clearing here keeps the creation lines of new_connection out of the failure and DISCONNECTED
  // counts below.
  clear_debug_lines();
  request_connecting(connection);

  EXPECT_EQ(manager().calls(), c.calls);
  EXPECT_EQ(connection->access_state, c.access_after);
  EXPECT_EQ(cookie_of(connection) != 0, c.cookie);
  // creation_finished is set even when the pre-check refuses or the creation fails.
  EXPECT_EQ(connection->creation_finished, 1) << "finished whatever the outcome";
  EXPECT_EQ(count_lines(" VconnCreateConnection failed: 0xC0000017"), c.failures);
  EXPECT_EQ(count_lines("WFPVconnCreateConnection failed: 0xC0000017"), c.failures);
  EXPECT_EQ(count_lines("WFPVconnFinalizeConnectionCreation failed: 0xC0000017"), c.failures);

  // Read before the disconnect, because the close resets the cookie to 0.
  const ULONG64 cookie = cookie_of(connection);
  RequestConnectionDisconnect(connection);
  EXPECT_EQ(manager().closes(), c.cookie ? std::vector<ULONG64>{cookie} : std::vector<ULONG64>{});
  // A DISCONNECTED line is logged only when there was a virtual connection to close.
  EXPECT_EQ(count_lines("[DISCONNECTED] "), c.cookie ? 1u : 0u);
  EXPECT_EQ(manager().references_held(), 0);
}

// In these cases, a failing pre-check still allows. An earlier Allowed skips the pre-check, and an
// earlier Refused skips the manager entirely. A creation failure refuses either way, but one after
// the cookie still leaves a cookie that the disconnect must close.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ConnectingOutcomeTest,
    ::testing::Values(
        ConnectingCase{"Allowed",
                       [](auto&) {},
                       kConnAccessUnchecked,
                       {Call::kIsAllowed, Call::kCreate},
                       kConnAccessAllowed,
                       true,
                       0},
        ConnectingCase{"RefusedByThePreCheck",
                       [](auto& m) { m.allow(0); },
                       kConnAccessUnchecked,
                       {Call::kIsAllowed},
                       kConnAccessRefused,
                       false,
                       0},
        ConnectingCase{"AFailingPreCheckAllows",
                       [](auto& m) { m.allow_fails(kManagerFailure); },
                       kConnAccessUnchecked,
                       {Call::kIsAllowed, Call::kCreate},
                       kConnAccessAllowed,
                       true,
                       0},
        ConnectingCase{
            "CheckedAndAllowedBefore", [](auto&) {}, kConnAccessAllowed, {Call::kCreate}, kConnAccessAllowed, true, 0},
        ConnectingCase{"RefusedBefore", [](auto&) {}, kConnAccessRefused, {}, kConnAccessRefused, false, 0},
        ConnectingCase{"CreationFailsBeforeTheCookie",
                       [](auto& m) { m.create_next(CreationScript{.fail_before_cookie = kManagerFailure}); },
                       kConnAccessUnchecked,
                       {Call::kIsAllowed, Call::kCreate},
                       kConnAccessRefused,
                       false,
                       1},
        ConnectingCase{"CreationFailsAfterTheCookie",
                       [](auto& m) { m.create_next(CreationScript{.fail_after_cookie = kManagerFailure}); },
                       kConnAccessUnchecked,
                       {Call::kIsAllowed, Call::kCreate},
                       kConnAccessRefused,
                       true,
                       1}),
    [](const ::testing::TestParamInfo<ConnectingCase>& param_info) { return std::string(param_info.param.name); });

// Checks the CONNECTING line for three clients: one with unfilled info (NOT_FILLED:0(0)), a
// service (PID, session, then "(service)") and a user process (PID and session).
TEST_F(ConnectionPumpTest, TheConnectingLineTellsTheClientAndBothEnds) {
  ConnObj* unfilled = new_connection(tcp_connection(50000));
  ConnClientInfo service{};
  service.filled = 1;
  service.process_id = 1234;
  service.session.kind = kSessionKindService;
  service.session.session = 0;
  ConnClientInfo user{};
  user.filled = 1;
  user.process_id = 77;
  user.session.kind = kSessionKindUser;
  user.session.session = 3;
  ConnObj* incoming_service =
      new_connection(connection_info(ipv4(192, 0, 2, 10, 53, kUdp), ipv4(203, 0, 113, 5, 40000, kUdp), 0), &service);
  ConnObj* user_process = new_connection(tcp_connection(50001), &user);

  clear_debug_lines();
  request_connecting(unfilled);
  request_connecting(incoming_service);
  request_connecting(user_process);
  EXPECT_EQ(count_lines("[CONNECTING] "), 3u);
  EXPECT_EQ(count_lines(" - direction: Outgoing; protocol: 6; PID: NOT_FILLED:0(0): local: 192.0.2.10:50000; "
                        "remote: 198.51.100.7:443"),
            1u);
  EXPECT_EQ(count_lines(" - direction: Incoming; protocol: 17; PID: 1234(0)(service): local: 192.0.2.10:53; "
                        "remote: 203.0.113.5:40000"),
            1u);
  EXPECT_EQ(count_lines(" - direction: Outgoing; protocol: 6; PID: 77(3): local: 192.0.2.10:50001; "
                        "remote: 198.51.100.7:443"),
            1u);
  // Creations are recorded in request order, so index 1 is incoming_service, expected to be
  // created inbound with its client info passed on.
  ASSERT_EQ(manager().creations().size(), 3u);
  EXPECT_EQ(manager().creations()[1].direction, kVconnInbound);
  ASSERT_TRUE(manager().creations()[1].client.has_value());
  const ULONG process_id = manager().creations()[1].client->process_id;
  EXPECT_EQ(process_id, 1234u);
}

// The CONNECTED and DISCONNECTED lines; a disconnection's line follows its status.
TEST_F(ConnectionPumpTest, TheLaterLinesTellTheStepAndTheDisconnectionStatus) {
  ConnObj* connected = new_connection(tcp_connection(50000));
  ConnObj* timed_out = new_connection(tcp_connection(50001));
  ConnObj* dropped = new_connection(tcp_connection(50002));
  // All three are connected first so that each has a cookie to close; clear_debug_lines then drops
  // their CONNECTING lines.
  for (ConnObj* connection : {connected, timed_out, dropped}) request_connecting(connection);

  clear_debug_lines();
  request_connected(connected);
  RequestConnectionDisconnect(connected);
  RequestConnectionTimeout(timed_out);
  dropped->disconnect_status = NTSTATUS_VALUE(0xC000020D);
  RequestConnectionDisconnect(dropped);

  EXPECT_EQ(count_lines("[CONNECTED] "), 1u);
  // Two lines because the CONNECTED and DISCONNECTED lines of port 50000 share this endpoint text;
  // the other connections use other local ports.
  EXPECT_EQ(count_lines(": local: 192.0.2.10:50000; remote: 198.51.100.7:443"), 2u) << "CONNECTED and DISCONNECTED";
  EXPECT_EQ(count_lines("[DISCONNECTED] "), 1u);
  EXPECT_EQ(count_lines("[NOT CONNECTED:TIMEOUT] "), 1u);
  EXPECT_EQ(count_lines("[DISCONNECTED:0xc000020d] "), 1u);
  // A timeout stores STATUS_IO_TIMEOUT as the disconnect status and logs NOT CONNECTED:TIMEOUT
  // instead of DISCONNECTED.
  EXPECT_EQ(timed_out->disconnect_status, STATUS_IO_TIMEOUT);
  // Each of the three ways of ending closes its virtual connection.
  EXPECT_EQ(manager().closes().size(), 3u);
}

}  // namespace
