/*
 * Exercises the monitor's exports and state transitions through the TSSessionTest fixture, which
 * starts and stops processes in numbered sessions, creates and ends logon sessions, and reads back
 * sessions, change records and debug lines. Parameterized tables cover the enumeration's buffer
 * rules, the refused state-2 changes and the start-up steps that can fail, each test named by its
 * row's name field. The last two tests run creations, stops, logon-session terminations and
 * readers on several threads at once. They check that one session still changes one step at a time
 * and that nothing is left allocated.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corbel/ts_sessions.h"
#include "km/control/pool.h"
#include "km/control/routine_failures.h"
#include "testing/kernel/background_thread.h"
#include "ts_session_monitor.h"
#include "ts_session_test_support.h"

namespace ts_session_testing {
namespace {

using testing_support::interactive_token_spec;
using testing_support::kUserSid;
using testing_support::logon_sid_of;

// ---- Enumeration

struct EnumCase {
  const char* name;
  bool with_array;
  // Passed straight through as the export's size in bytes; four bytes hold one session number.
  ULONG64 size;
  NTSTATUS expected;
  // The expected *needed afterwards; 77 means the call left it untouched.
  ULONG64 needed;
  std::vector<ULONG> written;  // the array's first elements afterwards
};

class TSSessionEnumTest : public TSSessionTest, public ::testing::WithParamInterface<EnumCase> {};

// Sessions 0 (the host process), 1 and 2 exist; 3 existed and was deleted, so it is not listed.
TEST_P(TSSessionEnumTest, ListsTheExistingSessions) {
  const EnumCase& row = GetParam();
  auto first = start_service(1);
  auto second = start_service(2);
  // Starting session 3's only process and stopping it at once deletes the session, so its item is
  // in state 0 and the enumeration skips it.
  start_service(3).reset();
  // Filled with 0xAAAA so the check can tell which elements the export wrote.
  ULONG array[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
  // 77 is a marker: a refused call must leave it as it was.
  ULONG64 needed = 77;
  EXPECT_EQ(TSSessionMon_EnumSessionNums(row.with_array ? array : nullptr, row.size, &needed), row.expected);
  EXPECT_EQ(needed, row.needed);
  // Only as many elements as the row lists are compared, so a trailing 0xAAAA shows the export
  // stopped writing there.
  std::vector<ULONG> written(array, array + row.written.size());
  EXPECT_EQ(written, row.written);
}

// Three sessions need 12 bytes. Size 8 holds two numbers, so 2 and 1 are written and 0xAAAA stays
// in the third element. Size 3 holds none, so not even the leading 0 is pre-set. A null array is
// accepted only with a size below 4.
INSTANTIATE_TEST_SUITE_P(
    Table, TSSessionEnumTest,
    ::testing::Values(EnumCase{"NullArrayOfSizeZeroAsksTheSize", false, 0, STATUS_BUFFER_OVERFLOW, 12, {}},
                      EnumCase{"NullArrayOfSizeFourIsRefused", false, 4, STATUS_INVALID_PARAMETER, 77, {}},
                      EnumCase{"TooSmallTakesWhatFits", true, 8, STATUS_BUFFER_OVERFLOW, 12, {2, 1, 0xAAAA}},
                      EnumCase{"ASizeBelowFourWritesNothing", true, 3, STATUS_BUFFER_OVERFLOW, 12, {0xAAAA}},
                      EnumCase{"RoomForAll", true, 16, STATUS_SUCCESS, 12, {2, 1, 0, 0xAAAA}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The out size is checked before anything else, so a valid array does not save the call.
TEST_F(TSSessionTest, EnumerationWithoutAnOutSizeIsRefused) {
  ULONG array[1];
  EXPECT_EQ(TSSessionMon_EnumSessionNums(array, sizeof array, nullptr), STATUS_INVALID_PARAMETER);
}

// ---- Snapshots handed out

TEST_F(TSSessionTest, InfoOfAnUnknownSessionIsNotFound) {
  // A non-null marker shows the export clears *info even when the session is not found.
  TSSessionInfo* info = reinterpret_cast<TSSessionInfo*>(0x1);
  EXPECT_EQ(TSSessionMon_GetSessionInfo(42, &info), STATUS_NOT_FOUND);
  EXPECT_EQ(info, nullptr);
  // A null out pointer is refused before any lookup, even for session 0, which exists.
  EXPECT_EQ(TSSessionMon_GetSessionInfo(0, nullptr), STATUS_INVALID_PARAMETER);
}

// A snapshot stays as it was while later changes replace it, and goes back through the generic
// release; the deleted session's item then goes, and its entry leaves the list at the next walk.
TEST_F(TSSessionTest, AHeldSnapshotOutlivesLaterChanges) {
  // An interactive token of a fresh logon session puts session 1 in state 2 with that user.
  const LUID user = km::control::create_logon_session();
  auto process = start_process(interactive_token_spec(user, 1), 1);
  TSSessionInfo* held = nullptr;
  ASSERT_EQ(TSSessionMon_GetSessionInfo(1, &held), STATUS_SUCCESS);
  // The readable length is the fixed part plus the snapshot's own variable part.
  const auto before = ts_session_reading::read_session_info(held, kTSSessionInfoFixedSize + held->variable_size);
  ASSERT_TRUE(before.ok()) << before.error;
  const LONG entries = TSSessionsList_EntryCount();
  // Stopping session 1's only process takes it 2 -> 1 -> 0 and swaps in new snapshots, while
  // `held` keeps its own reference to the old one.
  process.reset();
  const auto after = ts_session_reading::read_session_info(held, kTSSessionInfoFixedSize + held->variable_size);
  ASSERT_TRUE(after.ok()) << after.error;
  // Still state 2 with the same sequence and user, although the item's current snapshot is now
  // state 0.
  EXPECT_EQ(after.view.state, etsssWinUserLoggedOn);
  EXPECT_EQ(after.view.sequence, before.view.sequence);
  EXPECT_EQ(after.view.user_sid, before.view.user_sid);
  // The snapshot goes back through the generic access-token release.
  ReleaseAccessTokenRef(reinterpret_cast<AccessToken*>(held));
  EXPECT_EQ(TSSessionsList_EntryCount(), entries) << "taken off by the next walk only";
  ULONG64 needed = 0;
  // The enumeration's walk over the list is what removes the deleted entry, as the entry counts
  // before and after it show.
  EXPECT_EQ(TSSessionMon_EnumSessionNums(nullptr, 0, &needed), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 4u) << "session 0 alone";
  EXPECT_EQ(TSSessionsList_EntryCount(), entries - 1);
  EXPECT_FALSE(read_session(1).found);
}

// A session comes back as a new item, with a new sequence number.
TEST_F(TSSessionTest, ASessionNumberUsedAgainGetsANewItem) {
  // The first start and stop leaves session 4 deleted. The second start must bring it back in
  // state 1 instead of leaving it in state 0.
  start_service(4).reset();
  auto again = start_service(4);
  const SessionReading reading = read_session(4);
  ASSERT_TRUE(reading.found);
  EXPECT_EQ(reading.info.state, etsssNoWinUserLoggedOn);
}

// ---- Changes refused

struct RefusedChangeCase {
  const char* name;
  bool luid;
  bool user_sid;
  bool logon_sid;
};

class TSSessionRefusedChangeTest : public TSSessionTest, public ::testing::WithParamInterface<RefusedChangeCase> {};

TEST_P(TSSessionRefusedChangeTest, StateTwoWithoutTheUserChangesNothing) {
  const RefusedChangeCase& row = GetParam();
  auto process = start_service(5);
  TSSessionItem* item = nullptr;
  // FALSE: the item must already exist, made by the service start above. The reference taken here
  // is dropped by obj_release below.
  ASSERT_EQ(TSSessionsList_GetItem(5, FALSE, &item), STATUS_SUCCESS);
  ASSERT_NE(item, nullptr);
  const SessionReading before = read_session(5);
  // Each row leaves out one of the three facts state 2 requires, so validation refuses the change
  // before any snapshot is made.
  LUID luid = {0x1234, 0};
  auto user = sid_bytes(kUserSid);
  auto logon = sid_bytes(logon_sid_of(luid));
  EXPECT_EQ(ChangeTSSessionState(item, 0, etsssWinUserLoggedOn, row.luid ? &luid : nullptr,
                                 row.user_sid ? user.data() : nullptr, row.logon_sid ? logon.data() : nullptr, TRUE,
                                 etssetWinUserLoggedOn),
            STATUS_INVALID_PARAMETER);
  obj_release(item);
  // Exactly one validation failure line is logged for the call.
  EXPECT_EQ(count_lines("Validating params failed: 0xC000000D"), 1u);
  const SessionReading after = read_session(5);
  // State and sequence are unchanged, so the refusal swapped nothing in.
  EXPECT_EQ(after.info.state, before.info.state);
  EXPECT_EQ(after.info.sequence, before.info.sequence);
}

INSTANTIATE_TEST_SUITE_P(Table, TSSessionRefusedChangeTest,
                         ::testing::Values(RefusedChangeCase{"NoLogonSid", true, true, false},
                                           RefusedChangeCase{"NoUserSid", true, false, true},
                                           RefusedChangeCase{"NoLuid", false, true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TSSessionTest, MalformedLogoffHintsAreRefused) {
  EXPECT_EQ(TSSessionMon_LogoffHint(nullptr), STATUS_INVALID_PARAMETER);
  // Bytes that RtlValidSid rejects are refused just like a null pointer.
  UCHAR not_a_sid[8] = {9, 1, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(TSSessionMon_LogoffHint(not_a_sid), STATUS_INVALID_PARAMETER);
}

// A refused termination notification leaves the session without its user.
TEST_F(TSSessionTest, ARefusedTerminationNotificationLeavesTheUserOut) {
  // Failing the marking stops log_user_on before the 1 -> 2 change, so the interactive process
  // leaves session 1 in state 1.
  ASSERT_TRUE(km::control::fail_routine("SeMarkLogonSessionForTerminationNotification", STATUS_ACCESS_DENIED));
  const LUID user = km::control::create_logon_session();
  auto process = start_process(interactive_token_spec(user, 1), 1);
  EXPECT_EQ(state_of(1), etsssNoWinUserLoggedOn);
  EXPECT_EQ(count_lines("SeMarkLogonSessionForTerminationNotification failed: 0xC0000022"), 1u);
}

// ---- Start-up failures

struct InitFailureCase {
  const char* name;
  // Run just before Initialize_TSSessionMonitor so that exactly one step fails.
  std::function<void()> inject;
  const char* logged;
};

class TSSessionInitFailureTest : public TSSessionTest, public ::testing::WithParamInterface<InitFailureCase> {};

// The module is stopped and started again by hand with one step failing: what the steps before it
// set up is undone (the termination routine unregistered, no process events, the list freed, which
// the pool check at the end sees), and the module then starts again.
TEST_P(TSSessionInitFailureTest, CleansUpWhatCameBefore) {
  const InitFailureCase& row = GetParam();
  // Stops the fixture's running module first, so the initialization below starts from nothing.
  Cleanup_TSSessionMonitor();
  row.inject();
  EXPECT_NE(Initialize_TSSessionMonitor(), STATUS_SUCCESS);
  // Injected failures are cleared before the checks, so the service start and the restart below
  // are not affected by them.
  km::control::reset_pool_failures();
  km::control::clear_routine_failures();
  EXPECT_EQ(count_lines(row.logged), 1u) << row.logged;
  // STATUS_NOT_FOUND shows no termination routine is left registered after the failed start.
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(TSSessionMon_LogonSessionTerminated), STATUS_NOT_FOUND);
  clear_debug_lines();
  start_service(9).reset();
  // With no process-event subscription left, starting a process logs no OnProcessCreated line.
  EXPECT_EQ(count_lines_containing("OnProcessCreated"), 0u) << "no subscription left";
  ASSERT_EQ(Initialize_TSSessionMonitor(), STATUS_SUCCESS);
}

// The rows fail the four start-up steps in order: the routine's registration, the list's
// allocation, the subscription's allocation and the scan of existing processes. Each failure is
// set up through the routine or pool tag it targets.
INSTANTIATE_TEST_SUITE_P(
    Table, TSSessionInitFailureTest,
    ::testing::Values(
        InitFailureCase{
            "TerminationRoutine",
            [] { km::control::fail_routine("SeRegisterLogonSessionTerminatedRoutine", STATUS_ACCESS_DENIED); },
            "SeRegisterLogonSessionTerminatedRoutine failed: 0xC0000022"},
        InitFailureCase{"SessionList", [] { km::control::fail_allocations(km::pool_tag("tbol"), true); },
                        "TSSessionsList_Initialize failed: 0xC000009A"},
        InitFailureCase{"ProcessEvents", [] { km::control::fail_allocations(km::pool_tag("tbsi"), true); },
                        "ProcessMon_Subscribe_Events failed: 0xC000009A"},
        InitFailureCase{"ExistingProcesses",
                        [] { km::control::fail_routine("SystemProcessInformation", STATUS_ACCESS_DENIED); },
                        "FillInTSSessions failed: 0xC0000022"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Concurrency

using TSSessionRaceTest = TSSessionTest;

// Two first processes of one session, created on two threads at once, make one item.
TEST_F(TSSessionRaceTest, TwoFirstProcessesOfASessionMakeOneItem) {
  quillon();
  const LONG entries = TSSessionsList_EntryCount();
  std::unique_ptr<TestProcess> a;
  std::unique_ptr<TestProcess> b;
  {
    // This thread and the background one each start the first process of session 11; the block
    // ends before the counts are checked.
    testing_support::BackgroundThread other([&b] { b = start_service(11); });
    a = start_service(11);
  }
  // One new entry and one etssetSessionCreated change: the thread that loses the race finds state
  // 1 once it holds the transition lock, and changes nothing.
  EXPECT_EQ(TSSessionsList_EntryCount(), entries + 1);
  EXPECT_EQ(state_of(11), etsssNoWinUserLoggedOn);
  size_t created = 0;
  for (const auto& change : changes()) created += change.action == etssetSessionCreated ? 1 : 0;
  EXPECT_EQ(created, 1u);
}

// Process events of two sessions, logon-session terminations and readers at once: every session
// ends deleted, every message reads back whole, and nothing leaks (the kernel's pool check).
TEST_F(TSSessionRaceTest, EventsTerminationsAndReadersAtOnce) {
  quillon();
  std::atomic<bool> done{false};
  testing_support::BackgroundThread reader([&done] {
    // Bounded at 10000 rounds, and it stops early once `done` is set.
    for (int round = 0; round < 10000 && !done.load(); ++round) {
      ULONG sessions[8];
      ULONG64 needed = 0;
      TSSessionMon_EnumSessionNums(sessions, sizeof sessions, &needed);
      read_session(12);
    }
  });
  {
    // One user in session 12, another in session 13, each logging on and off five times.
    auto users = [] {
      // Each call makes two fresh logon sessions and token specs that put their users in sessions
      // 12 and 13.
      const LUID first = km::control::create_logon_session();
      const LUID second = km::control::create_logon_session();
      return std::make_pair(testing_support::two_users_of_two_sessions(first, second, 12, 13),
                            std::make_pair(first, second));
    };
    testing_support::BackgroundThread second([&users] {
      for (int round = 0; round < 5; ++round) {
        const auto [specs, logons] = users();
        // The process lives until the round ends, so both logon sessions end while it runs. The
        // terminations log the user off before the process's stop deletes session 13.
        auto process = start_process(specs.second, 13);
        km::control::end_logon_session(logons.second);
        km::control::end_logon_session(logons.first);
      }
    });
    for (int round = 0; round < 5; ++round) {
      const auto [specs, logons] = users();
      // Two processes keep session 12 alive through both terminations; their stops at the round's
      // end delete it.
      auto process = start_process(specs.first, 12);
      auto service = start_service(12);
      km::control::end_logon_session(logons.first);
      km::control::end_logon_session(logons.second);
    }
  }
  // The reader is stopped and joined before the final states are read.
  done.store(true);
  reader.join();
  run_until_idle();
  // Both sessions end deleted after the last round on each thread.
  EXPECT_EQ(state_of(12), etsssSessionNotExists);
  EXPECT_EQ(state_of(13), etsssSessionNotExists);
  // No recorded change carries a state above etsssWinUserLoggedOn.
  for (const auto& change : changes()) EXPECT_LE(change.new_info.state, etsssWinUserLoggedOn);
}

}  // namespace
}  // namespace ts_session_testing
