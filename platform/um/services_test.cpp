/*
 * Tests the user-mode service dispatcher by running a service inside the test process itself.
 * StartInProcess records this process for "Tested" in a ServiceTable, points the service manager
 * at that table and starts Dispatch on a thread. The dispatcher's Main registers Handler, reports
 * START_PENDING then RUNNING, and blocks on the end event until EndService sets it, joins the
 * thread and returns its exit code. The global tested pointer is how the free functions reach the
 * fixture's TestedService, so SetUp sets it before any dispatcher starts and TearDown clears it
 * last. The control cases check which controls the last reported status lets through to the
 * handler.
 */
#include "um/winsvc.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/service_table.h"
#include "testing/support/scratch.h"
#include "testing/um/user_mode_fixture.h"
#include "um/control/services.h"
#include "um/last_error.h"
#include "um/synch.h"

namespace services_test {

namespace svc = platform::services;

// The service the tests run in their own process: it registers its handler, reports
// START_PENDING and RUNNING with the accepted controls the test chose, and ends when the test
// lets it. The handler records each control and answers what the test chose.
struct TestedService {
  // Controls Main reports with RUNNING; the default is what the expected records in
  // EveryStatusRecordIsKeptInOrder hold.
  DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  // What Handler returns for every control; TheHandlersAnswerComesBack shows control_service hands
  // it back to the caller.
  DWORD answer = NO_ERROR;
  // Set by Main on a successful registration; Report uses it, so a Report before that point has no
  // handle to report through.
  SERVICE_STATUS_HANDLE handle = nullptr;
  // Stays ERROR_SUCCESS unless registration fails, in which case Main stores GetLastError here
  // before returning.
  DWORD registration_error = ERROR_SUCCESS;
  // Manual-reset event created in SetUp; once set it stays set, so Main's single wait cannot miss
  // it.
  HANDLE end = nullptr;
  std::mutex mutex;
  std::vector<DWORD> delivered;  // under mutex
};
// Null outside a test; the free functions dereference it unchecked, so they may run only between
// SetUp and TearDown.
TestedService* tested = nullptr;

// Fills only the type, state and accepted controls; exit codes, checkpoint and wait hint stay
// zero, which is why every expected record ends in zeros. The SetServiceStatus result is not
// checked.
void Report(DWORD state, DWORD accepted) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
  SetServiceStatus(tested->handle, &status);
}

// Called from the dispatcher's side while the test thread may call Delivered, so the append
// happens under the mutex.
DWORD Handler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/, LPVOID context) {
  EXPECT_EQ(context, tested);
  std::lock_guard lock(tested->mutex);
  tested->delivered.push_back(control);
  return tested->answer;
}

// The table entry's name arrives as the only argument, while the handler is registered under the
// lowercase name; the passing tests show that registration succeeds.
void Main(DWORD argc, LPWSTR* argv) {
  EXPECT_EQ(argc, 1u);
  EXPECT_EQ(std::u16string(argv[0]), u"Tested");
  tested->handle = RegisterServiceCtrlHandlerExW(u"tested", Handler, tested);
  if (tested->handle == nullptr) {
    tested->registration_error = GetLastError();
    // Returning before any Report leaves the table with no status records, which
    // AFailingHandlerRegistrationEndsTheServiceMainRoutine checks.
    return;
  }
  Report(SERVICE_START_PENDING, 0);
  Report(SERVICE_RUNNING, tested->accepted);
  // The RUNNING status stays in place here while a test sends controls.
  WaitForSingleObject(tested->end, INFINITE);
  Report(SERVICE_STOPPED, 0);
}

// Used both as a _beginthreadex routine and called directly on the test thread; its return becomes
// the thread's exit code, which EndService reads.
unsigned Dispatch(void* /*argument*/) {
  // The entry array ends with a null entry; the name is const_cast because the entry's field is
  // not const.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"Tested"), Main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? ERROR_SUCCESS : GetLastError();
}

class ServiceDispatcherTest : public testing_support::UserModeTest {
 protected:
  void SetUp() override {
    UserModeTest::SetUp();
    // Must precede any dispatcher start, since Main and Handler read tested.
    tested = &service_;
    service_.end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    // Resetting the manager and turning registration failures off keeps one test's setup from
    // reaching the next one.
    um::control::set_service_manager({}, "");
    um::control::fail_handler_registrations(ERROR_SUCCESS);
    CloseHandle(service_.end);
    tested = nullptr;
    UserModeTest::TearDown();
  }

  // Acts as the manager: the test's process is the service's, the dispatcher runs on a thread and
  // every thread has run until it waits.
  void StartInProcess() {
    // The process is recorded in the table first, so the dispatcher finds itself when it connects
    // to the manager set on the next line.
    svc::register_this_process(table_, "Tested");
    um::control::set_service_manager(table_.path(), "Tested");
    dispatcher_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Dispatch, nullptr, 0, nullptr));
    // Lets the dispatcher thread run until Main is blocked on end, so both statuses are recorded
    // before the test goes on.
    run_until_idle();
  }

  // Lets the service end and returns what the dispatcher returned.
  DWORD EndService() {
    SetEvent(service_.end);
    // The dispatcher returns only after Main has reported STOPPED and returned.
    EXPECT_EQ(WaitForSingleObject(dispatcher_, INFINITE), WAIT_OBJECT_0);
    DWORD result = 0;
    GetExitCodeThread(dispatcher_, &result);
    CloseHandle(dispatcher_);
    return result;
  }

  // Returns a copy taken under the lock, so the caller can compare it without racing Handler.
  std::vector<DWORD> Delivered() {
    std::lock_guard lock(service_.mutex);
    return service_.delivered;
  }

  testing_support::ScratchDir scratch_;
  // Members are initialised in declaration order, so scratch_ exists before the table path is
  // built from it.
  svc::ServiceTable table_{scratch_.path() / "services"};
  TestedService service_;
  HANDLE dispatcher_ = nullptr;
};

TEST_F(ServiceDispatcherTest, AProcessTheManagerDidNotStartCannotConnect) {
  // Without set_service_manager no manager is known, so the dispatcher cannot connect.
  EXPECT_EQ(Dispatch(nullptr), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // Named, but the table holds another process for the service.
  table_.change("Tested", [](svc::ServiceEntry& entry) { entry.pid = 1; });
  um::control::set_service_manager(table_.path(), "Tested");
  EXPECT_EQ(Dispatch(nullptr), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_TRUE(table_.find("Tested")->records.empty());
}

TEST_F(ServiceDispatcherTest, EveryStatusRecordIsKeptInOrder) {
  StartInProcess();
  EXPECT_EQ(EndService(), ERROR_SUCCESS);
  // The three reports Main makes, in the order it makes them.
  const std::vector<svc::StatusRecord> expected{
      {0x10, SERVICE_START_PENDING, 0, 0, 0, 0, 0},
      {0x10, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0, 0},
      {0x10, SERVICE_STOPPED, 0, 0, 0, 0, 0}};
  const std::optional<svc::ServiceEntry> entry = table_.find("Tested");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->records, expected);
  // The process no longer takes controls.
  EXPECT_TRUE(entry->socket.empty());
  EXPECT_EQ(svc::control_service(table_, "Tested", SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceDispatcherTest, AFailingHandlerRegistrationEndsTheServiceMainRoutine) {
  um::control::fail_handler_registrations(ERROR_ACCESS_DENIED);
  StartInProcess();
  // Main returns early, so the dispatcher ends without EndService being called.
  EXPECT_EQ(WaitForSingleObject(dispatcher_, INFINITE), WAIT_OBJECT_0);
  CloseHandle(dispatcher_);
  EXPECT_EQ(service_.registration_error, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(table_.find("Tested")->records.empty());
}

TEST_F(ServiceDispatcherTest, OneDispatcherAtATime) {
  StartInProcess();
  // A second dispatcher on the test thread is refused while the first one runs.
  EXPECT_EQ(Dispatch(nullptr), ERROR_SERVICE_ALREADY_RUNNING);
  // Nor can another name be registered in it.
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(u"Other", Handler, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
  EXPECT_EQ(EndService(), ERROR_SUCCESS);
}

TEST_F(ServiceDispatcherTest, OutsideADispatcherNothingRegistersOrReports) {
  // Without a running dispatcher, registration cannot reach the manager.
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(u"Tested", Handler, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  SERVICE_STATUS status{};
  // A status handle that no registration returned is refused as invalid.
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(&status), &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(svc::control_service(table_, "Missing", SERVICE_CONTROL_STOP), ERROR_SERVICE_DOES_NOT_EXIST);
}

// One control sent while the service is in a state with some accepted controls.
struct ControlCase {
  const char* name;
  DWORD state;
  DWORD accepted;
  DWORD control;
  DWORD handler_answer;
  DWORD answer;
  bool delivered;
};

class ServiceControlTest : public ServiceDispatcherTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ServiceControlTest, IsCheckedAgainstTheStatusBeforeTheHandler) {
  const ControlCase& c = GetParam();
  service_.answer = c.handler_answer;
  StartInProcess();
  // Overrides the RUNNING status with the case's state and controls, so the check below runs
  // against this last report.
  Report(c.state, c.accepted);
  EXPECT_EQ(svc::control_service(table_, "Tested", c.control), c.answer);
  EXPECT_EQ(Delivered(), c.delivered ? std::vector<DWORD>{c.control} : std::vector<DWORD>{});
  EXPECT_EQ(EndService(), ERROR_SUCCESS);
}

constexpr DWORD kStopShutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

// Pending states refuse STOP even when its bit is accepted, STOPPED answers
// ERROR_SERVICE_NOT_ACTIVE, INTERROGATE reaches the handler with no bits accepted, 200 and 201
// reach it with none, and 50 is refused even with 0x1FF accepted.
INSTANTIATE_TEST_SUITE_P(
    Controls, ServiceControlTest,
    ::testing::Values(
        ControlCase{"StopAccepted", SERVICE_RUNNING, kStopShutdown, SERVICE_CONTROL_STOP, NO_ERROR, NO_ERROR, true},
        ControlCase{"StopNotAccepted", SERVICE_RUNNING, SERVICE_ACCEPT_SHUTDOWN, SERVICE_CONTROL_STOP, NO_ERROR,
                    ERROR_INVALID_SERVICE_CONTROL, false},
        ControlCase{"ShutdownAccepted", SERVICE_RUNNING, SERVICE_ACCEPT_SHUTDOWN, SERVICE_CONTROL_SHUTDOWN, NO_ERROR,
                    NO_ERROR, true},
        ControlCase{"PauseNotAccepted", SERVICE_RUNNING, kStopShutdown, SERVICE_CONTROL_PAUSE, NO_ERROR,
                    ERROR_INVALID_SERVICE_CONTROL, false},
        ControlCase{"ContinueAccepted", SERVICE_RUNNING, SERVICE_ACCEPT_PAUSE_CONTINUE, SERVICE_CONTROL_CONTINUE,
                    NO_ERROR, NO_ERROR, true},
        ControlCase{"StopWhileStartPending", SERVICE_START_PENDING, kStopShutdown, SERVICE_CONTROL_STOP, NO_ERROR,
                    ERROR_SERVICE_CANNOT_ACCEPT_CTRL, false},
        ControlCase{"StopWhileStopPending", SERVICE_STOP_PENDING, kStopShutdown, SERVICE_CONTROL_STOP, NO_ERROR,
                    ERROR_SERVICE_CANNOT_ACCEPT_CTRL, false},
        ControlCase{"StopWhenStopped", SERVICE_STOPPED, kStopShutdown, SERVICE_CONTROL_STOP, NO_ERROR,
                    ERROR_SERVICE_NOT_ACTIVE, false},
        ControlCase{"InterrogateWhileStartPending", SERVICE_START_PENDING, 0, SERVICE_CONTROL_INTERROGATE, NO_ERROR,
                    NO_ERROR, true},
        ControlCase{"InterrogateWhileStopPending", SERVICE_STOP_PENDING, 0, SERVICE_CONTROL_INTERROGATE, NO_ERROR,
                    NO_ERROR, true},
        ControlCase{"UserControlAlwaysDelivered", SERVICE_RUNNING, 0, 200, NO_ERROR, NO_ERROR, true},
        ControlCase{"NoBitAdmitsAnUnknownControl", SERVICE_RUNNING, 0x1FF, 50, NO_ERROR,
                    ERROR_INVALID_SERVICE_CONTROL, false},
        ControlCase{"TheHandlersAnswerComesBack", SERVICE_RUNNING, 0, 201, ERROR_CALL_NOT_IMPLEMENTED,
                    ERROR_CALL_NOT_IMPLEMENTED, true}),
    [](const ::testing::TestParamInfo<ControlCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace services_test
