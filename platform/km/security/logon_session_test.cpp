// Logon sessions: the system's own, those a test makes and ends, and the termination routines
// drivers register, which run on a system thread for the sessions they marked.

#include <gmock/gmock.h>

#include <mutex>
#include <string>
#include <vector>

#include "km/control/kernel.h"
#include "km/control/routine_failures.h"
#include "km/control/security.h"
#include "km/irql.h"
#include "km/security.h"
#include "km/status.h"
#include "km/thread.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

// Compares both halves, so LUIDs that differ only in HighPart count as different; the tests
// compare LUIDs through this with EXPECT_TRUE and EXPECT_FALSE rather than EXPECT_EQ.
bool operator==(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// What the routines saw: the session, and whether they ran on a system thread of the System
// process. Written by the notification thread, read by the test after run_until_idle.
struct Call {
  // The template argument of the record instantiation that ran, which tells the two registered
  // routines apart.
  int routine;
  LUID logon_id;
  bool system_thread;
  bool system_process;
};

// Guards calls, because record runs on the notification's system thread while the test thread
// reads the calls through recorded.
std::mutex calls_mutex;
std::vector<Call> calls;

// Each number gives a distinct function, so two routines can be registered and their calls told
// apart. The LUID is copied out, since the pointer it receives points into the notification, which
// is freed when the thread's loop ends. 4 is compared as the System process's id.
template <int kRoutine>
NTSTATUS record(PLUID logon_id) {
  std::lock_guard lock(calls_mutex);
  calls.push_back({kRoutine, *logon_id, PsIsSystemThread(PsGetCurrentThread()) != FALSE,
                   PsGetCurrentProcessId() == reinterpret_cast<HANDLE>(4)});
  return STATUS_SUCCESS;
}

// Returns a copy taken under the lock, so the test inspects a snapshot while no other thread can
// change it.
std::vector<Call> recorded() {
  std::lock_guard lock(calls_mutex);
  return calls;
}

class LogonSessionTest : public testing_support::KernelTest {
 protected:
  // calls is file-level and outlives each test, so it is emptied once the fixture's kernel has
  // started.
  void SetUp() override {
    KernelTest::SetUp();
    std::lock_guard lock(calls_mutex);
    calls.clear();
  }
};

// start_logon_sessions adds exactly the three system sessions, so each can be marked. The
// anonymous logon LUID is never added.
TEST_F(LogonSessionTest, TheSystemsSessionsExistFromStart) {
  for (LUID logon_id : {LUID SYSTEM_LUID, LUID LOCALSERVICE_LUID, LUID NETWORKSERVICE_LUID}) {
    EXPECT_TRUE(km::control::logon_session_exists(logon_id)) << logon_id.LowPart;
    EXPECT_EQ(SeMarkLogonSessionForTerminationNotification(&logon_id), STATUS_SUCCESS);
  }
  LUID anonymous = ANONYMOUS_LOGON_LUID;
  EXPECT_FALSE(km::control::logon_session_exists(anonymous));
}

TEST_F(LogonSessionTest, NewSessionsHaveFreshLuids) {
  const LUID first = km::control::create_logon_session();
  const LUID second = km::control::create_logon_session();
  EXPECT_FALSE(first == second);
  // Allocation starts at 0x3e8, just above the system's own LUIDs, so any fresh LUID exceeds
  // 0x3e7.
  EXPECT_GT(first.LowPart, 0x3e7u) << "above the system's own";
  EXPECT_TRUE(km::control::logon_session_exists(first));
  EXPECT_FALSE(km::control::create_logon_session(first)) << "taken";

  // chosen is the very LUID the counter would hand out next. create_logon_session's loop finds it
  // taken and takes the following one. For example, with second at N, chosen is N+1 and third is
  // N+2.
  const LUID chosen = {second.LowPart + 1, 0};
  ASSERT_TRUE(km::control::create_logon_session(chosen));
  const LUID third = km::control::create_logon_session();
  EXPECT_FALSE(third == chosen) << "a fresh LUID skips one a test chose";
  EXPECT_FALSE(third == second);
}

// end_logon_session erases the entry, so a second end and a later mark both find nothing.
TEST_F(LogonSessionTest, EndingASessionRemovesIt) {
  LUID logon_id = km::control::create_logon_session();
  EXPECT_TRUE(km::control::end_logon_session(logon_id));
  EXPECT_FALSE(km::control::logon_session_exists(logon_id));
  EXPECT_FALSE(km::control::end_logon_session(logon_id)) << "already ended";
  EXPECT_EQ(SeMarkLogonSessionForTerminationNotification(&logon_id), STATUS_NO_SUCH_LOGON_SESSION);
}

TEST_F(LogonSessionTest, ArgumentsAreChecked) {
  LUID unknown = {0x7777777, 0x1};
  EXPECT_EQ(SeMarkLogonSessionForTerminationNotification(&unknown), STATUS_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(SeMarkLogonSessionForTerminationNotification(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SeRegisterLogonSessionTerminatedRoutine(nullptr), STATUS_INVALID_PARAMETER);
  // A routine that was never registered cannot be unregistered.
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(&record<1>), STATUS_NOT_FOUND);
}

// Failed by their switches, registering and marking change nothing.
TEST_F(LogonSessionTest, SwitchedOffRegistrationAndMarkChangeNothing) {
  // fail_routine makes routine_failure return the given status. Registering and marking check that
  // switch after their null checks, and only then touch the shared state.
  ASSERT_TRUE(km::control::fail_routine("SeRegisterLogonSessionTerminatedRoutine", STATUS_ACCESS_DENIED));
  ASSERT_TRUE(km::control::fail_routine("SeMarkLogonSessionForTerminationNotification", STATUS_ACCESS_DENIED));
  EXPECT_EQ(SeRegisterLogonSessionTerminatedRoutine(&record<1>), STATUS_ACCESS_DENIED);
  // Unregistering has no switch of its own. Its STATUS_NOT_FOUND shows that the failed
  // registration stored nothing.
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(&record<1>), STATUS_NOT_FOUND);
  LUID session = km::control::create_logon_session();
  EXPECT_EQ(SeMarkLogonSessionForTerminationNotification(&session), STATUS_ACCESS_DENIED);
  // Once the switches are cleared, the same session can be marked, proving the earlier failure
  // left it unmarked but present.
  km::control::clear_routine_failures();
  EXPECT_EQ(SeMarkLogonSessionForTerminationNotification(&session), STATUS_SUCCESS);
  EXPECT_TRUE(km::control::end_logon_session(session));
}

// stop_logon_sessions reports leftover routines and clears them. The kernel is started again
// before any expectation, so the test goes on against a live kernel.
TEST_F(LogonSessionTest, StopReportsRoutinesLeftRegistered) {
  ASSERT_EQ(SeRegisterLogonSessionTerminatedRoutine(&record<1>), STATUS_SUCCESS);
  const std::vector<std::string> problems = km::control::stop_kernel();
  km::control::start_kernel(kernel_config());
  EXPECT_EQ(problems, std::vector<std::string>{"1 logon-session termination routine(s) still registered"});
  // The routine list was cleared at stop, so the restarted kernel no longer knows record<1>.
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(&record<1>), STATUS_NOT_FOUND) << "forgotten at stop";
}

// --- Notifications, on a system thread ---------------------------------------------------------

using LogonSessionNotificationTest = LogonSessionTest;

// Only the marked session gets a Notification. run_until_idle lets its system thread finish before
// the snapshot is read. Both routines are unregistered at the end, so stop finds nothing left.
TEST_F(LogonSessionNotificationTest, OnlyMarkedSessionsAreReported) {
  ASSERT_EQ(SeRegisterLogonSessionTerminatedRoutine(&record<1>), STATUS_SUCCESS);
  ASSERT_EQ(SeRegisterLogonSessionTerminatedRoutine(&record<2>), STATUS_SUCCESS);
  LUID marked = km::control::create_logon_session();
  const LUID unmarked = km::control::create_logon_session();
  ASSERT_EQ(SeMarkLogonSessionForTerminationNotification(&marked), STATUS_SUCCESS);
  EXPECT_TRUE(km::control::end_logon_session(unmarked));
  EXPECT_TRUE(km::control::end_logon_session(marked));
  run_until_idle();
  const std::vector<Call> seen = recorded();
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].routine, static_cast<int>(i) + 1) << "in the order they were registered";
    EXPECT_TRUE(seen[i].logon_id == marked);
    EXPECT_TRUE(seen[i].system_thread);
    EXPECT_TRUE(seen[i].system_process);
  }
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(&record<1>), STATUS_SUCCESS);
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(&record<2>), STATUS_SUCCESS);
}

// record<1> is gone before the session ends, so the notification's copy of the routine list holds
// only record<2>.
TEST_F(LogonSessionNotificationTest, AnUnregisteredRoutineHearsNothing) {
  ASSERT_EQ(SeRegisterLogonSessionTerminatedRoutine(&record<1>), STATUS_SUCCESS);
  ASSERT_EQ(SeRegisterLogonSessionTerminatedRoutine(&record<2>), STATUS_SUCCESS);
  ASSERT_EQ(SeUnregisterLogonSessionTerminatedRoutine(&record<1>), STATUS_SUCCESS);
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(&record<1>), STATUS_NOT_FOUND);
  LUID logon_id = km::control::create_logon_session();
  ASSERT_EQ(SeMarkLogonSessionForTerminationNotification(&logon_id), STATUS_SUCCESS);
  EXPECT_TRUE(km::control::end_logon_session(logon_id));
  run_until_idle();
  const std::vector<Call> seen = recorded();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].routine, 2);
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(&record<2>), STATUS_SUCCESS);
}

// With no routine registered, ending a marked session starts no thread: nothing is left to run.
TEST_F(LogonSessionNotificationTest, AMarkedSessionWithoutRoutinesStartsNothing) {
  // A Notification is built only when the session is marked and some routine is registered; here
  // the list is empty, so end_logon_session returns before PsCreateSystemThread.
  LUID logon_id = km::control::create_logon_session();
  ASSERT_EQ(SeMarkLogonSessionForTerminationNotification(&logon_id), STATUS_SUCCESS);
  EXPECT_TRUE(km::control::end_logon_session(logon_id));
  const std::vector<std::string> problems = km::control::stop_kernel();
  km::control::start_kernel(kernel_config());
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

// SYSTEM_LUID is an ordinary entry in the sessions map, so it can be marked and ended like one a
// test made. The next kernel start adds it back.
TEST_F(LogonSessionNotificationTest, TheSystemsOwnSessionCanBeReportedToo) {
  ASSERT_EQ(SeRegisterLogonSessionTerminatedRoutine(&record<1>), STATUS_SUCCESS);
  LUID system = SYSTEM_LUID;
  ASSERT_EQ(SeMarkLogonSessionForTerminationNotification(&system), STATUS_SUCCESS);
  EXPECT_TRUE(km::control::end_logon_session(system));
  run_until_idle();
  ASSERT_EQ(recorded().size(), 1u);
  // Each recorded call takes a fresh snapshot; no thread is left running to change it between the
  // two calls.
  EXPECT_TRUE(recorded()[0].logon_id == system);
  EXPECT_EQ(SeUnregisterLogonSessionTerminatedRoutine(&record<1>), STATUS_SUCCESS);
}

}  // namespace
