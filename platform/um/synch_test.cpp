/*
 * Tests the scheduler-backed synchronization in synch.cpp: event states, timeouts on the virtual
 * clock, multiple-object waits and the waits that are refused, and closed handles. It also covers
 * thread exit codes and priorities, threads terminated while holding or waiting for critical
 * sections, forced start failures and CoInitializeEx's join counting. Every test derives from
 * UserModeTest, whose run_until_idle and advance drive the threads started with _beginthreadex.
 * Handle closes a handle when its scope ends.
 */
#include "um/synch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "testing/um/user_mode_fixture.h"
#include "um/control/threads.h"
#include "um/last_error.h"
#include "um/objbase.h"
#include "um/time.h"

namespace um_synch_test {

class SynchTest : public testing_support::UserModeTest {};

// A handle closed at the end of the scope.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  // Takes the uintptr_t that _beginthreadex returns.
  explicit Handle(uintptr_t handle) : handle_(reinterpret_cast<HANDLE>(handle)) {}
  ~Handle() {
    // A null handle, from a failed create or start, is not closed.
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  // Not copyable, so each handle is closed once.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

struct EventCase {
  const char* name;
  BOOL manual_reset;
  BOOL initial_state;
  // Applied before the waits: 'S' SetEvent, 'R' ResetEvent.
  const char* calls;
  std::vector<DWORD> waits;  // the results of successive polls
};

class EventTest : public SynchTest, public ::testing::WithParamInterface<EventCase> {};

// Each poll uses a zero timeout, so no time passes and a successful poll consumes an auto-reset
// signal.
TEST_P(EventTest, PollsSeeTheSignalState) {
  const EventCase& c = GetParam();
  Handle event(CreateEventW(nullptr, c.manual_reset, c.initial_state, nullptr));
  ASSERT_NE(event.get(), nullptr);
  for (const char* call = c.calls; *call != 0; ++call) {
    EXPECT_TRUE(*call == 'S' ? SetEvent(event.get()) : ResetEvent(event.get()));
  }
  std::vector<DWORD> seen;
  for (size_t i = 0; i < c.waits.size(); ++i) seen.push_back(WaitForSingleObject(event.get(), 0));
  EXPECT_EQ(seen, c.waits);
}

// "SS" on an auto-reset event gives one WAIT_OBJECT_0 and then a timeout, since signals do not add
// up.
INSTANTIATE_TEST_SUITE_P(
    Events, EventTest,
    ::testing::Values(EventCase{"AutoResetReleasesOneWait", FALSE, FALSE, "S", {WAIT_OBJECT_0, WAIT_TIMEOUT}},
                      EventCase{"AutoResetStartsSignalled", FALSE, TRUE, "", {WAIT_OBJECT_0, WAIT_TIMEOUT}},
                      EventCase{"AutoResetSetTwiceIsOneSignal", FALSE, FALSE, "SS", {WAIT_OBJECT_0, WAIT_TIMEOUT}},
                      EventCase{"ManualResetStaysSignalled", TRUE, FALSE, "S", {WAIT_OBJECT_0, WAIT_OBJECT_0}},
                      EventCase{"ManualResetIsReset", TRUE, TRUE, "R", {WAIT_TIMEOUT}},
                      EventCase{"ResetThenSet", TRUE, FALSE, "RS", {WAIT_OBJECT_0}},
                      EventCase{"NotSignalled", TRUE, FALSE, "", {WAIT_TIMEOUT}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(SynchTest, ATimeOutPassesOnTheVirtualClock) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  const ULONGLONG before = GetTickCount64();
  // The wait ends after exactly 500 ms of virtual time, and the Sleep adds 250 to reach 750.
  EXPECT_EQ(WaitForSingleObject(event.get(), 500), WAIT_TIMEOUT);
  EXPECT_EQ(GetTickCount64() - before, 500u);
  Sleep(250);
  EXPECT_EQ(GetTickCount64() - before, 750u);
}

TEST_F(SynchTest, AnyWaitGivesTheIndexOfTheSignalledObject) {
  // Manual-reset events, so the Any wait does not consume the second event's signal before the All
  // waits.
  Handle first(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle second(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  const HANDLE both[] = {first.get(), second.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(first.get());
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
}

struct RefusedWait {
  const char* name;
  DWORD count;
  bool bad_handle;
  DWORD error;
};

class RefusedWaitTest : public SynchTest, public ::testing::WithParamInterface<RefusedWait> {};

TEST_P(RefusedWaitTest, FailsWithTheError) {
  Handle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  // With a count of 0 the vector still holds one handle, so data() is not null and the count check
  // is what refuses the call.
  std::vector<HANDLE> handles(GetParam().count == 0 ? 1 : GetParam().count, event.get());
  // The last handle is replaced by a value the test treats as unknown to the table.
  if (GetParam().bad_handle) handles.back() = reinterpret_cast<HANDLE>(uintptr_t{0x7FF0});
  // Cleared so that the check below sees only the error this call sets.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WaitForMultipleObjects(GetParam().count, handles.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Waits, RefusedWaitTest,
                         ::testing::Values(RefusedWait{"NoObject", 0, false, ERROR_INVALID_PARAMETER},
                                           RefusedWait{"MoreThan64", 65, false, ERROR_INVALID_PARAMETER},
                                           RefusedWait{"UnknownHandle", 2, true, ERROR_INVALID_HANDLE}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SynchTest, AClosedHandleIsGone) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_TRUE(CloseHandle(event));
  // After the first close, every use of the handle fails as invalid.
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(event));
}

struct Gate {
  HANDLE go = nullptr;
  // Atomic because the started thread writes it while the test thread reads it.
  std::atomic<int> steps{0};
};

unsigned WaitAtTheGate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  gate->steps = 1;
  WaitForSingleObject(gate->go, INFINITE);
  gate->steps = 2;
  // The exit code the test expects after the thread ends.
  return 7;
}

TEST_F(SynchTest, AThreadsHandleIsSignalledWithItsExitCodeWhenItEnds) {
  Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Gate gate;
  gate.go = go.get();
  unsigned id = 0;
  Handle thread(_beginthreadex(nullptr, 0, WaitAtTheGate, &gate, 0, &id));
  ASSERT_NE(thread.get(), nullptr);
  EXPECT_NE(id, 0u);
  // The thread is blocked at the gate, so the wait times out after 1000 ms and the exit code is
  // still STILL_ACTIVE.
  EXPECT_EQ(WaitForSingleObject(thread.get(), 1000), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(SetThreadPriority(thread.get(), THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_EQ(GetThreadPriority(thread.get()), THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_EQ(um::control::priorities_set(id), std::vector<int>{THREAD_PRIORITY_ABOVE_NORMAL});
  SetEvent(go.get());
  EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(gate.steps.load(), 2);
  EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 7u);
  // Clears the global history so later tests see none of this test's priorities.
  um::control::forget_priorities();
}

TEST_F(SynchTest, ATerminatedThreadNeverRunsItsCodeAgainAndKeepsItsLocks) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  struct Work {
    CRITICAL_SECTION* section;
    HANDLE go;
    std::atomic<int> steps{0};
  } work{&section, nullptr};
  Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  work.go = go.get();
  Handle thread(_beginthreadex(
      nullptr, 0,
      [](void* argument) -> unsigned {
        auto* w = static_cast<Work*>(argument);
        EnterCriticalSection(w->section);
        w->steps = 1;
        WaitForSingleObject(w->go, INFINITE);
        w->steps = 2;
        LeaveCriticalSection(w->section);
        return 0;
      },
      &work, 0, nullptr));
  // Lets the thread take the section and block on go.
  run_until_idle();
  ASSERT_EQ(work.steps.load(), 1);
  EXPECT_TRUE(TerminateThread(thread.get(), 42));
  // The handle is signalled as soon as TerminateThread returns, with its exit code.
  EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 42u);
  SetEvent(go.get());
  // Even with go set and a second passing, the thread never resumes, and the section stays owned
  // with one recursion.
  advance(platform::seconds(1));
  EXPECT_EQ(work.steps.load(), 1);
  EXPECT_NE(section.OwningThread, nullptr);
  EXPECT_EQ(section.RecursionCount, 1);
}

TEST_F(SynchTest, AThreadTerminatedWhileItWaitsForALockStopsThere) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  // The test thread holds the section, so the started thread parks when it tries to enter.
  EnterCriticalSection(&section);
  struct Work {
    CRITICAL_SECTION* section;
    std::atomic<int> steps{0};
  } work{&section};
  Handle thread(_beginthreadex(
      nullptr, 0,
      [](void* argument) -> unsigned {
        auto* w = static_cast<Work*>(argument);
        w->steps = 1;
        EnterCriticalSection(w->section);
        w->steps = 2;
        return 0;
      },
      &work, 0, nullptr));
  run_until_idle();
  // Wakes the parked thread, which stops without entering; the section is then released by its
  // owner.
  EXPECT_TRUE(TerminateThread(thread.get(), 0));
  LeaveCriticalSection(&section);
  advance(platform::seconds(1));
  EXPECT_EQ(work.steps.load(), 1);
  EXPECT_EQ(section.OwningThread, nullptr);
  DeleteCriticalSection(&section);
}

TEST_F(SynchTest, ACriticalSectionIsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  // Entered twice, so the first LeaveCriticalSection below still excludes the other thread.
  EnterCriticalSection(&section);
  struct Work {
    CRITICAL_SECTION* section;
    std::atomic<int> inside{0};
  } work{&section};
  Handle thread(_beginthreadex(
      nullptr, 0,
      [](void* argument) -> unsigned {
        auto* w = static_cast<Work*>(argument);
        EnterCriticalSection(w->section);
        w->inside = 1;
        LeaveCriticalSection(w->section);
        return 0;
      },
      &work, 0, nullptr));
  run_until_idle();
  LeaveCriticalSection(&section);
  run_until_idle();
  EXPECT_EQ(work.inside.load(), 0);
  // The second leave frees the section, and the waiting thread enters and ends.
  LeaveCriticalSection(&section);
  EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(work.inside.load(), 1);
  DeleteCriticalSection(&section);
}

TEST_F(SynchTest, AThreadRoutineIsRequired) {
  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(errno, EINVAL);
}

// Returns 0 for the null argument these tests pass.
unsigned ReturnsItsArgument(void* argument) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(argument)); }

TEST_F(SynchTest, TheNthThreadStartCanBeMadeToFail) {
  // The second start from here fails and the first and third succeed, as the countdown in
  // take_thread_start_failure works out.
  um::control::fail_thread_start(2);
  const HANDLE first = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ReturnsItsArgument, nullptr, 0, nullptr));
  ASSERT_NE(first, nullptr);
  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, ReturnsItsArgument, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  const HANDLE third = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ReturnsItsArgument, nullptr, 0, nullptr));
  ASSERT_NE(third, nullptr);
  // These are raw handles, so each is waited on and closed here.
  for (const HANDLE thread : {first, third}) {
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
  }
}

struct ComCase {
  const char* name;
  std::vector<um::control::ComJoin> script;
  std::vector<DWORD> models;       // successive CoInitializeEx calls
  std::vector<HRESULT> results;
  // The joins the thread still counts after all its calls.
  unsigned joins_after;
  ULONGLONG milliseconds;          // virtual time the calls took
};

class ComJoinTest : public SynchTest, public ::testing::WithParamInterface<ComCase> {
 protected:
  void TearDown() override {
    // Clears the script so later tests join without it.
    um::control::script_com_joins({});
    SynchTest::TearDown();
  }
};

// Runs on a thread of its own, so the joins end with it.
TEST_P(ComJoinTest, AnswersAndCounts) {
  const ComCase& c = GetParam();
  um::control::script_com_joins(c.script);
  struct Outcome {
    const ComCase* c;
    std::vector<HRESULT> results;
    unsigned joins = 0;
    ULONGLONG took = 0;
  } outcome{&c};
  Handle thread(_beginthreadex(
      nullptr, 0,
      [](void* argument) -> unsigned {
        auto* o = static_cast<Outcome*>(argument);
        const ULONGLONG start = GetTickCount64();
        // Each model is tried in order; a scripted entry delays or fails a call, as the cases
        // expect.
        for (DWORD model : o->c->models) o->results.push_back(CoInitializeEx(nullptr, model));
        o->took = GetTickCount64() - start;
        // The count is read before uninitialising, and one CoUninitialize is made for each join.
        o->joins = um::control::com_joins_of_current_thread();
        for (unsigned i = 0; i < o->joins; ++i) CoUninitialize();
        CoUninitialize();  // one too many: nothing
        return 0;
      },
      &outcome, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(outcome.results, c.results);
  EXPECT_EQ(outcome.joins, c.joins_after);
  EXPECT_EQ(outcome.took, c.milliseconds);
  // Once the thread has ended, no thread is still counted as in COM.
  EXPECT_EQ(um::control::threads_in_com(), 0u);
}

// A second join with the same model gives S_FALSE and counts; a different model gives
// RPC_E_CHANGED_MODE and does not count. In the last case the scripted E_FAIL costs 200 ms and the
// next call joins normally.
INSTANTIATE_TEST_SUITE_P(
    Joins, ComJoinTest,
    ::testing::Values(
        ComCase{"First", {}, {COINIT_MULTITHREADED}, {S_OK}, 1, 0},
        ComCase{"SameModelAgain", {}, {COINIT_MULTITHREADED, COINIT_MULTITHREADED}, {S_OK, S_FALSE}, 2, 0},
        ComCase{"OtherModel",
                {},
                {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED},
                {S_OK, RPC_E_CHANGED_MODE},
                1,
                0},
        ComCase{"ScriptedFailure", {{0, E_OUTOFMEMORY}}, {COINIT_MULTITHREADED}, {E_OUTOFMEMORY}, 0, 0},
        ComCase{"ScriptedDelay", {{1500, S_OK}}, {COINIT_MULTITHREADED}, {S_OK}, 1, 1500},
        ComCase{"DelayThenFailureThenJoin",
                {{200, E_FAIL}},
                {COINIT_MULTITHREADED, COINIT_MULTITHREADED},
                {E_FAIL, S_OK},
                1,
                200}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(SynchTest, CoInitializeExRefusesAReservedPointer) {
  int reserved = 0;
  // A non-null reserved pointer is refused with E_INVALIDARG, and no join is counted.
  EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
  EXPECT_EQ(um::control::com_joins_of_current_thread(), 0u);
}

}  // namespace um_synch_test
