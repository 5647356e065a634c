/*
 * Tests of the terminal-session monitor, driven by real process starts and stops, logon sessions
 * and logoff hints against Corbel with component 1. The tests compare the changes component 1
 * received with what each case expects: the action, the from and to states, the session and the
 * sequence rules. A table of transitions gives each row preparatory steps whose changes are
 * dropped, an act whose changes are compared, a final state and at most one log line. Further
 * tables cover which other processes keep a session alive when one stops, and reports that fail.
 * Single tests check the message bytes, the scan at start and changes made without reports.
 */
#include "ts_session_monitor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "km/control/system.h"
#include "ts_session_test_support.h"

namespace ts_session_testing {
namespace {

using testing_support::interactive_token_spec;
using testing_support::kSecondUserSid;
using testing_support::kUserSid;
using testing_support::logon_sid_of;

// One reported change: the action and the states it went between.
struct Change {
  // One of the etsset actions.
  ULONG action;
  // The table's rows use 0 for etsssSessionNotExists, 1 for etsssNoWinUserLoggedOn and 2 for
  // etsssWinUserLoggedOn, as created 0 -> 1 and deleted 1 -> 0 match their final states.
  ULONG from;
  ULONG to;
};

// EXPECT_EQ on vectors of Change needs this, and the printer below lets gtest show a mismatching
// vector.
bool operator==(const Change& a, const Change& b) { return a.action == b.action && a.from == b.from && a.to == b.to; }

std::ostream& operator<<(std::ostream& out, const Change& c) {
  return out << "{action " << c.action << ", " << c.from << " -> " << c.to << "}";
}

// Keeps only the action and the two states, so a row's expected list ignores sequences, SIDs and
// LUIDs; the test body checks sessions and sequences separately.
std::vector<Change> summary(const std::vector<SessionChangeView>& changes) {
  std::vector<Change> result;
  for (const auto& change : changes) result.push_back({change.action, change.old_info.state, change.new_info.state});
  return result;
}

// Sequence numbers: every change keeps its snapshot's, except a deletion, which draws a new one.
void expect_sequences(const std::vector<SessionChangeView>& changes) {
  for (const auto& change : changes) {
    // A deletion's new snapshot is in state 0, yet its sequence must be strictly greater than the
    // old one's.
    if (change.action == etssetSessionDeleted) {
      EXPECT_GT(change.new_info.sequence, change.old_info.sequence);
    } else {
      EXPECT_EQ(change.new_info.sequence, change.old_info.sequence) << "action " << change.action;
    }
  }
}

// ---- The transition table, one scenario a row

struct Scenario;
using Step = std::function<void(Scenario&)>;

// What a scenario runs in: Corbel with component 1, and what its steps started.
struct Scenario {
  // Owning the processes lets a step stop them all by clearing the vector, as the stop rows do.
  std::vector<std::unique_ptr<TestProcess>> processes;
  // Set by start_user and read by later steps that reuse the same user or end its logon session.
  LUID first_logon{};
  LUID second_logon{};
};

// `session` is the session every compared change must carry and whose final state is read.
struct TransitionCase {
  const char* name;
  ULONG session;
  Step before;  // steps whose changes are not looked at
  Step act;
  std::vector<Change> expected;
  ULONG final_state;
  // It must appear exactly once, counted after the debug lines are cleared before the act.
  const char* logged;  // a line the act logs, or null
};

class TSSessionTransitionTest : public TSSessionTest, public ::testing::WithParamInterface<TransitionCase> {};

// Each call creates a new logon session and overwrites first_logon with it.
void start_user(Scenario& s, ULONG session) {
  s.first_logon = km::control::create_logon_session();
  s.processes.push_back(start_process(interactive_token_spec(s.first_logon, session), session));
}

const std::vector<TransitionCase> kTransitions = {
    {"FirstInteractiveProcessCreatesAndLogsOn",
     1,
     [](Scenario&) {},
     [](Scenario& s) { start_user(s, 1); },
     {{etssetSessionCreated, 0, 1}, {etssetWinUserLoggedOn, 1, 2}},
     etsssWinUserLoggedOn,
     "TSSession 1: created"},
    {"ServiceOnlyCreates",
     2,
     [](Scenario&) {},
     [](Scenario& s) { s.processes.push_back(start_service(2)); },
     {{etssetSessionCreated, 0, 1}},
     etsssNoWinUserLoggedOn,
     nullptr},
    {"SameUserAgainChangesNothing",
     1,
     [](Scenario& s) { start_user(s, 1); },
     [](Scenario& s) { s.processes.push_back(start_process(interactive_token_spec(s.first_logon, 1), 1)); },
     {},
     etsssWinUserLoggedOn,
     nullptr},
    {"AnotherUserLogsOffTheFirstAndOn",
     1,
     [](Scenario& s) { start_user(s, 1); },
     [](Scenario& s) {
       // The process's token comes from the second user's spec. The monitor reports this as a
       // log-off of the first user followed by a log-on (2 -> 1, then 1 -> 2).
       s.second_logon = km::control::create_logon_session();
       s.processes.push_back(
           start_process(testing_support::two_users_of_one_session(s.first_logon, s.second_logon).second, 1));
     },
     {{etssetWinUserLoggedOff, 2, 1}, {etssetWinUserLoggedOn, 1, 2}},
     etsssWinUserLoggedOn,
     "before previous user (luid=0-"},
    {"LogonSessionEndingLogsOff",
     1,
     [](Scenario& s) { start_user(s, 1); },
     [](Scenario& s) {
       // The termination routine runs on a system thread, so the changes appear only after those
       // threads have run.
       ASSERT_TRUE(km::control::end_logon_session(s.first_logon));
       TSSessionTest::let_system_threads_run();
     },
     {{etssetWinUserLoggedOff, 2, 1}},
     etsssNoWinUserLoggedOn,
     "TSSession 1: user logged off (luid=0-"},
    {"LogoffHintWithTheRecordedUser",
     0,
     [](Scenario& s) { start_user(s, 0); },
     [](Scenario&) {
       // kUserSid is the user SID that the interactive token spec records (see the log-on test),
       // so the hint matches session 0's user.
       auto sid = sid_bytes(kUserSid);
       EXPECT_EQ(TSSessionMon_LogoffHint(sid.data()), STATUS_SUCCESS);
     },
     {{etssetWinUserLoggedOff, 2, 1}},
     etsssNoWinUserLoggedOn,
     "TSSession 0: logoff hint received"},
    {"LogoffHintWithAnotherUserChangesNothing",
     0,
     [](Scenario& s) { start_user(s, 0); },
     [](Scenario&) {
       // A different SID still returns STATUS_SUCCESS but leaves the session logged on.
       auto sid = sid_bytes(kSecondUserSid);
       EXPECT_EQ(TSSessionMon_LogoffHint(sid.data()), STATUS_SUCCESS);
     },
     {},
     etsssWinUserLoggedOn,
     nullptr},
    {"LastProcessOfAUserStopsLogsOffAndDeletes",
     1,
     [](Scenario& s) { start_user(s, 1); },
     [](Scenario& s) { s.processes.clear(); },
     {{etssetWinUserLoggedOff, 2, 1}, {etssetSessionDeleted, 1, 0}},
     etsssSessionNotExists,
     "TSSession 1: have not detected user logoff (luid=0-"},
    {"LastServiceStopsDeletes",
     2,
     [](Scenario& s) { s.processes.push_back(start_service(2)); },
     [](Scenario& s) { s.processes.clear(); },
     {{etssetSessionDeleted, 1, 0}},
     etsssSessionNotExists,
     "TSSession 2: deleted"},
};

TEST_P(TSSessionTransitionTest, ChangesStatesAndReportsEach) {
  const TransitionCase& row = GetParam();
  Scenario scenario;
  // Called before the steps run, so that the messages from both phases are recorded.
  quillon();
  row.before(scenario);
  // The changes from the preparatory steps are counted here and erased after the act, leaving only
  // the act's changes.
  const size_t earlier = changes().size();
  // Clearing here limits the `logged` count to lines the act wrote.
  clear_debug_lines();
  row.act(scenario);
  std::vector<SessionChangeView> seen = changes();
  seen.erase(seen.begin(), seen.begin() + static_cast<ptrdiff_t>(earlier));
  EXPECT_EQ(summary(seen), row.expected);
  // This holds for deletions too: the new snapshot keeps the session number.
  for (const auto& change : seen) EXPECT_EQ(change.new_info.session, row.session);
  expect_sequences(seen);
  EXPECT_EQ(state_of(row.session), row.final_state);
  if (row.logged != nullptr) {
    EXPECT_EQ(count_lines_containing(row.logged), 1u) << row.logged;
  }
}

// Each row's name becomes the test name, so the names must be unique and valid gtest names.
INSTANTIATE_TEST_SUITE_P(Table, TSSessionTransitionTest, ::testing::ValuesIn(kTransitions),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A log-on records the user's LUID and both SIDs; the session's first snapshot already had its
// sequence number, which every change but a deletion keeps.
TEST_F(TSSessionTest, LogOnRecordsTheUserAndTheSequenceLivesUntilDeletion) {
  quillon();
  auto user = km::control::create_logon_session();
  auto process = start_process(interactive_token_spec(user, 3), 3);
  const SessionReading reading = read_session(3);
  ASSERT_TRUE(reading.found);
  EXPECT_EQ(reading.info.logon_low, user.LowPart);
  EXPECT_EQ(reading.info.logon_high, user.HighPart);
  EXPECT_EQ(reading.info.user_sid, sid_bytes(kUserSid));
  EXPECT_EQ(reading.info.logon_sid, sid_bytes(logon_sid_of(user)));
  const auto seen = changes();
  // A new interactive process yields exactly created (0 -> 1) and logged on (1 -> 2).
  ASSERT_EQ(seen.size(), 2u);
  // The first change's old snapshot already has the sequence that the current snapshot still
  // shows.
  EXPECT_EQ(seen[0].old_info.sequence, reading.info.sequence);
  // Stopping the only process yields a log-off and a deletion, which makes four changes in all.
  process.reset();
  const auto all = changes();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_GT(all[3].new_info.sequence, reading.info.sequence);
  EXPECT_EQ(all[3].new_info.logon_low, 0u) << "no LUID outside state 2";
}

// A termination of a logon session no session records is ignored.
TEST_F(TSSessionTest, TerminationOfAnUnknownLogonSessionIsIgnored) {
  quillon();
  auto user = km::control::create_logon_session();
  auto process = start_process(interactive_token_spec(user, 1), 1);
  const size_t before = changes().size();
  // No logon session with this LUID was created, so no session can have recorded it.
  LUID unknown = {0x7777, 0};
  EXPECT_EQ(TSSessionMon_LogonSessionTerminated(&unknown), STATUS_SUCCESS);
  EXPECT_EQ(changes().size(), before);
  EXPECT_EQ(state_of(1), etsssWinUserLoggedOn);
}

// ---- Stops: which other processes keep a session alive

struct StopCase {
  const char* name;
  // 0 gives a process with no threads.
  ULONG other_threads;        // of the other process
  bool mark_terminating;      // its first thread
  bool refuse_session_query;  // the system lacks the session-limited process list
  ULONG expected_state;
};

class TSSessionStopTest : public TSSessionTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(TSSessionStopTest, TheStoppingProcessIsTheLastLiveOneOrNot) {
  const StopCase& row = GetParam();
  // When the query is refused, the other process must be found as the last entry of the full
  // process list.
  km::control::set_session_process_information_refused(row.refuse_session_query);
  auto stopping = start_service(5);
  // Created last, so it is the snapshot's last entry.
  auto other = start_service(5, row.other_threads);
  // Only thread 0 is marked. With two threads, one live thread remains and the session stays.
  if (row.mark_terminating) {
    ASSERT_TRUE(km::control::mark_thread_terminating(other->get(), 0));
  }
  // The other process still runs here, so its threads alone decide whether session 5 survives.
  stopping.reset();
  EXPECT_EQ(state_of(5), row.expected_state);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TSSessionStopTest,
    ::testing::Values(StopCase{"OtherWithTwoThreadsKeepsIt", 2, true, false, etsssNoWinUserLoggedOn},
                      StopCase{"OtherWithOneLiveThreadKeepsIt", 1, false, false, etsssNoWinUserLoggedOn},
                      StopCase{"OtherWithItsOnlyThreadTerminatingDeletes", 1, true, false, etsssSessionNotExists},
                      StopCase{"OtherWithoutThreadsDeletes", 0, false, false, etsssSessionNotExists},
                      StopCase{"OtherAsTheWholeListsLastEntryKeepsIt", 1, false, true, etsssNoWinUserLoggedOn}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Processes of other sessions never keep a session alive.
TEST_F(TSSessionTest, ProcessesOfOtherSessionsDoNotCount) {
  // A live service in session 6 must not keep session 7, whose only process stops.
  auto elsewhere = start_service(6);
  auto stopping = start_service(7);
  stopping.reset();
  EXPECT_EQ(state_of(7), etsssSessionNotExists);
  EXPECT_EQ(state_of(6), etsssNoWinUserLoggedOn);
}

// ---- Message bytes

TEST_F(TSSessionTest, ACreationsRecordAndMessageHaveTheirSizes) {
  quillon();
  auto process = start_service(4);
  const auto messages = quillon().messages();
  auto found = std::find_if(messages.begin(), messages.end(),
                            [](const auto& m) { return m.type == KMTOUM_MSG_TS_SESSION_CHANGE; });
  ASSERT_NE(found, messages.end());
  // Two 48-byte snapshots without SIDs: a 120-byte record behind the 32-byte head.
  ASSERT_EQ(found->bytes.size(), 152u);
  const UCHAR* bytes = found->bytes.data();
  EXPECT_EQ(read_le32(bytes + offsetof(TSSessionChangeMessage, payload_length)), 120u);
  EXPECT_EQ(read_le32(bytes + offsetof(TSSessionChangeMessage, variable_size)), 120u);
  // The 96 bytes are the two snapshots; the record's own head takes the other 24 of the 120.
  EXPECT_EQ(read_le32(bytes + 32 + offsetof(TSSessionStateChange, variable_size)), 96u);
  // The new snapshot follows the old one directly, 48 bytes in.
  EXPECT_EQ(read_le32(bytes + 32 + offsetof(TSSessionStateChange, new_offset)), 48u);
  auto read = ts_session_reading::read_session_change_message(bytes, found->bytes.size());
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(read.view.action, etssetSessionCreated);
  EXPECT_EQ(read.view.old_info.size, 48u);
}

TEST_F(TSSessionTest, ALogOnCarriesTheLuidAndBothSidsAtTheirOffsets) {
  quillon();
  auto user = km::control::create_logon_session();
  auto process = start_process(interactive_token_spec(user, 1), 1);
  const auto messages = quillon().messages();
  std::vector<UCHAR> bytes;
  for (const auto& m : messages) {
    // A session's last change message here is the log-on, because creation is sent first.
    if (m.type == KMTOUM_MSG_TS_SESSION_CHANGE) bytes = m.bytes;  // the last one: 1 -> 2
  }
  const auto user_sid = sid_bytes(kUserSid);
  const auto logon_sid = sid_bytes(logon_sid_of(user));
  // The snapshot's fixed 44 bytes are followed by the user SID and then the logon SID, back to
  // back.
  const size_t new_body = 44 + user_sid.size() + logon_sid.size();
  // The old snapshot (state 1) carries no SIDs, so it keeps the bare 48 bytes.
  ASSERT_EQ(bytes.size(), 32u + 24u + 48u + new_body);
  const UCHAR* record = bytes.data() + 32;
  EXPECT_EQ(read_le32(record), etssetWinUserLoggedOn);
  const UCHAR* snapshot = record + 24 + 48;
  EXPECT_EQ(read_le32(snapshot + 12), etsssWinUserLoggedOn);
  EXPECT_EQ(read_le32(snapshot + 16), user.LowPart);
  EXPECT_EQ(read_le32(snapshot + 24), user_sid.size());
  // The words at 28 and 36 hold 0 and the user SID's length, which match where each SID lies
  // relative to byte 44.
  EXPECT_EQ(read_le32(snapshot + 28), 0u);
  EXPECT_EQ(read_le32(snapshot + 32), logon_sid.size());
  EXPECT_EQ(read_le32(snapshot + 36), user_sid.size());
  EXPECT_EQ(std::vector<UCHAR>(snapshot + 44, snapshot + 44 + user_sid.size()), user_sid);
  EXPECT_EQ(std::vector<UCHAR>(snapshot + 44 + user_sid.size(), snapshot + new_body), logon_sid);
}

struct ReportFailureCase {
  const char* name;
  bool with_component1;
  const char* send_line;
  NTSTATUS report_status;
};

class TSSessionReportFailureTest : public TSSessionTest, public ::testing::WithParamInterface<ReportFailureCase> {};

// A report that fails is logged, and the change it reported stands.
TEST_P(TSSessionReportFailureTest, TheChangeIsKept) {
  const ReportFailureCase& row = GetParam();
  // A 16-byte reply makes response validation fail, and that failure is reported as
  // STATUS_UNSUCCESSFUL.
  if (row.with_component1) quillon().script(KMTOUM_MSG_TS_SESSION_CHANGE, peers::quillon::Answer::wrong_size(16));
  // The NoComponent1 row never calls quillon(), and its send fails with 0xC0000225, which is
  // STATUS_NOT_FOUND.
  auto process = start_service(3);
  EXPECT_EQ(state_of(3), etsssNoWinUserLoggedOn);
  EXPECT_EQ(count_lines(row.send_line), 1u) << row.send_line;
  char line[64];
  // The 64-byte buffer holds the 45-character line.
  std::snprintf(line, sizeof line, "ReportTSSessionStateChange failed: 0x%08X", static_cast<ULONG>(row.report_status));
  EXPECT_EQ(count_lines(line), 1u) << line;
  // A failed report does not turn the state change into a failure.
  EXPECT_EQ(count_lines("ChangeTSSessionState failed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TSSessionReportFailureTest,
    ::testing::Values(
        ReportFailureCase{"ReplyOfAnotherSize", true, "KmToUmGetClientResponse result validation failed: 0xC0000001",
                          STATUS_UNSUCCESSFUL},
        ReportFailureCase{"NoComponent1", false, "KmToUmGetClientResponse failed: 0xC0000225", STATUS_NOT_FOUND}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Start

using TSSessionStartTest = corbel_testing::CorbelStoppedTest;

// Processes found at start give their sessions' states but no report: no message could go out and
// none was tried.
TEST_F(TSSessionStartTest, ProcessesFoundAtStartGiveStatesWithoutReports) {
  // Both processes start before Corbel does, so only the scan at start can find them.
  const LUID user = km::control::create_logon_session();
  auto interactive = start_process(interactive_token_spec(user, 1), 1);
  auto service = start_service(2);
  ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS);
  // Session 0 gets a state from the host process alone.
  EXPECT_EQ(state_of(0), etsssNoWinUserLoggedOn) << "the host process";
  EXPECT_EQ(state_of(1), etsssWinUserLoggedOn);
  EXPECT_EQ(state_of(2), etsssNoWinUserLoggedOn);
  EXPECT_EQ(count_lines("TSSessionMonitor::FillInTSSessions: processing"), 1u);
  EXPECT_EQ(count_lines("TSSession 1: created"), 1u);
  EXPECT_EQ(count_lines_containing("ReportTSSessionStateChange failed"), 0u);
  // The fixture leaves Corbel stopped, so the start made here is undone by unloading.
  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
}

// Changes made without the report flag reach neither the subscribers nor component 1.
TEST_F(TSSessionTest, ChangesWithoutReportStayQuiet) {
  quillon();
  ULONG64 cookie = 0;
  int notified = 0;
  ASSERT_EQ(
      SubscriptionPointSubscribe(
          &spTSSessionsMonitor, TRUE, [](PVOID, PVOID context) { ++*static_cast<int*>(context); }, &notified, &cookie),
      STATUS_SUCCESS);
  auto process = start_service(8);
  // The service's creation is the only reported change so far.
  EXPECT_EQ(notified, 1);
  TSSessionItem* item = nullptr;
  ASSERT_EQ(TSSessionsList_GetItem(8, FALSE, &item), STATUS_SUCCESS);
  ASSERT_NE(item, nullptr);
  // Report FALSE: the state is set without notifying subscribers or sending to component 1.
  EXPECT_EQ(
      ChangeTSSessionState(item, 0, etsssNoWinUserLoggedOn, nullptr, nullptr, nullptr, FALSE, etssetWinUserLoggedOff),
      STATUS_SUCCESS);
  obj_release(item);
  // Neither the subscriber count nor component 1's messages grew after the quiet change.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(changes().size(), 1u);
  // Unsubscribing before `notified` goes out of scope keeps the callback from touching it later.
  EXPECT_EQ(SubscriptionPointUnsubscribe(&spTSSessionsMonitor, cookie), STATUS_SUCCESS);
}

}  // namespace
}  // namespace ts_session_testing
