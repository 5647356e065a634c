/*
 * Exercises the service manager's client calls against a scratch table. Each test fills that table
 * with a processless MpsSvc and sets its state directly. The fixture points the client at the
 * table before opening the manager handle, and it creates an auto-reset event that serves only as
 * a wait target. Notices report through Record into the Seen named by pContext, and alertable
 * WaitForSingleObjectEx calls deliver them; the tests check that those calls return
 * WAIT_IO_COMPLETION. One test moves the clock with advance so that the poll period passes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/service_table.h"
#include "testing/support/scratch.h"
#include "testing/um/user_mode_fixture.h"
#include "um/control/services.h"
#include "um/last_error.h"
#include "um/synch.h"
#include "um/winsvc.h"

namespace service_control_test {

namespace svc = platform::services;

// What one notice's callback saw.
struct Seen {
  // Atomic because the callback can run on a different thread from the one that checks it.
  std::atomic<int> calls{0};
  std::atomic<uint64_t> thread{0};
  // Embedded so that pContext can lead back to this Seen, which must therefore outlive its notice.
  SERVICE_NOTIFYW notify{};
};

// Finds its Seen through pContext, so a notify with a null context must never be delivered.
VOID Record(PVOID parameter) {
  auto* notify = static_cast<SERVICE_NOTIFYW*>(parameter);
  auto* seen = static_cast<Seen*>(notify->pContext);
  seen->thread = GetCurrentThreadId();
  ++seen->calls;
}

class ServiceClientTest : public testing_support::UserModeTest {
 protected:
  // The table is set before OpenSCManagerW because the manager handle fixes its table when it is
  // opened.
  void SetUp() override {
    UserModeTest::SetUp();
    um::control::set_service_table(table_.path());
    manager_ = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, GENERIC_READ);
    ASSERT_NE(manager_, nullptr);
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  // Clearing the table gives the next test the environment's lookup again.
  void TearDown() override {
    CloseHandle(event_);
    CloseServiceHandle(manager_);
    um::control::set_service_table({});
    UserModeTest::TearDown();
  }

  // Installs MpsSvc without a process, in `state`.
  void Install(uint32_t state) {
    ASSERT_EQ(svc::install_processless(table_, "MpsSvc"), 0u);
    // A stopped state is left as installed.
    if (state != svc::kStopped) {
      ASSERT_EQ(svc::set_processless_state(table_, "MpsSvc", state), 0u);
    }
  }


 public:
  // Opens MpsSvc and asks for a notice to `seen` once it runs.
  SC_HANDLE Notify(Seen& seen) {
    // Opened by a lowercase name, which relies on the lookup ignoring case.
    SC_HANDLE service = OpenServiceW(manager_, u"mpssvc", GENERIC_READ);
    EXPECT_NE(service, nullptr);
    // The 0xFFFF in dwNotificationStatus shows whether a delivery overwrote the struct.
    seen.notify = SERVICE_NOTIFYW{SERVICE_NOTIFY_STATUS_CHANGE, Record, &seen, 0xFFFF, {}, 0, nullptr};
    EXPECT_EQ(NotifyServiceStatusChangeW(service, SERVICE_NOTIFY_RUNNING, &seen.notify), DWORD{ERROR_SUCCESS});
    return service;
  }

 protected:
  testing_support::ScratchDir scratch_;
  // Declared after scratch_, whose path it needs when it is constructed.
  svc::ServiceTable table_{scratch_.path() / "services"};
  SC_HANDLE manager_ = nullptr;
  HANDLE event_ = nullptr;
};

// Each failing call is followed by the error it must leave or return.
TEST_F(ServiceClientTest, BadCallsAnswerTheirErrors) {
  EXPECT_EQ(OpenSCManagerW(u"other", nullptr, GENERIC_READ), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_SUPPORTED});
  EXPECT_EQ(OpenSCManagerW(nullptr, u"ServicesFailed", GENERIC_READ), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_DATABASE_DOES_NOT_EXIST});
  // Clearing the table fails only new managers. manager_ keeps the scratch table it was opened on,
  // which has no MpsSvc yet.
  um::control::set_service_table({});
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, GENERIC_READ), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{RPC_S_SERVER_UNAVAILABLE});

  EXPECT_EQ(OpenServiceW(manager_, u"MpsSvc", GENERIC_READ), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_SERVICE_DOES_NOT_EXIST});
  EXPECT_EQ(OpenServiceW(manager_, u"", GENERIC_READ), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_NAME});
  EXPECT_EQ(OpenServiceW(nullptr, u"MpsSvc", GENERIC_READ), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});

  Install(svc::kStopped);
  SC_HANDLE service = OpenServiceW(manager_, u"MpsSvc", GENERIC_READ);
  ASSERT_NE(service, nullptr);
  // A service handle cannot serve as a manager.
  EXPECT_EQ(OpenServiceW(service, u"MpsSvc", GENERIC_READ), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  // The null pContext does no harm here only because every registration below fails.
  SERVICE_NOTIFYW notify{SERVICE_NOTIFY_STATUS_CHANGE, Record, nullptr, 0, {}, 0, nullptr};
  EXPECT_EQ(NotifyServiceStatusChangeW(manager_, SERVICE_NOTIFY_RUNNING, &notify), DWORD{ERROR_INVALID_HANDLE});
  EXPECT_EQ(NotifyServiceStatusChangeW(service, SERVICE_NOTIFY_RUNNING, nullptr), DWORD{ERROR_INVALID_PARAMETER});
  EXPECT_EQ(NotifyServiceStatusChangeW(service, 0, &notify), DWORD{ERROR_INVALID_PARAMETER});
  // 0x100 lies outside the seven state bits.
  EXPECT_EQ(NotifyServiceStatusChangeW(service, 0x100, &notify), DWORD{ERROR_INVALID_PARAMETER});
  // Any version other than SERVICE_NOTIFY_STATUS_CHANGE is refused.
  notify.dwVersion = 1;
  EXPECT_EQ(NotifyServiceStatusChangeW(service, SERVICE_NOTIFY_RUNNING, &notify), DWORD{ERROR_INVALID_PARAMETER});
  EXPECT_TRUE(CloseServiceHandle(service));
  // The second close finds no handle.
  EXPECT_FALSE(CloseServiceHandle(service));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
}

// A running service's notice is due at once, but runs only in an alertable wait of the thread
// that asked, which then ends with WAIT_IO_COMPLETION.
TEST_F(ServiceClientTest, ARunningServiceIsDueAtTheNextAlertableWait) {
  Install(svc::kRunning);
  Seen seen;
  SC_HANDLE service = Notify(seen);
  // A non-alertable wait delivers nothing, even though the notice is already due.
  EXPECT_EQ(WaitForSingleObjectEx(event_, 0, FALSE), WAIT_TIMEOUT);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(WaitForSingleObjectEx(event_, INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(seen.calls, 1);
  // The callback runs on the waiting thread itself.
  EXPECT_EQ(seen.thread, GetCurrentThreadId());
  EXPECT_EQ(seen.notify.dwNotificationStatus, DWORD{ERROR_SUCCESS});
  EXPECT_EQ(seen.notify.ServiceStatus.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(seen.notify.dwNotificationTriggered, SERVICE_NOTIFY_RUNNING);
  // Due once: the next wait times out.
  EXPECT_EQ(WaitForSingleObjectEx(event_, 1000, TRUE), WAIT_TIMEOUT);
  EXPECT_EQ(seen.calls, 1);
  CloseServiceHandle(service);
}

// Queued APCs win over a signalled object, which keeps its signal for the next wait.
TEST_F(ServiceClientTest, ADueNoticeWinsOverASignalledObject) {
  Install(svc::kRunning);
  Seen seen;
  SC_HANDLE service = Notify(seen);
  // With the event signalled and the notice due, the alertable wait must take the notice.
  SetEvent(event_);
  EXPECT_EQ(WaitForSingleObjectEx(event_, INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(seen.calls, 1);
  // The first wait did not consume the auto-reset event's signal.
  EXPECT_EQ(WaitForSingleObjectEx(event_, 0, TRUE), WAIT_OBJECT_0);
  CloseServiceHandle(service);
}

// result starts at 0xFFFF, which none of the waits checked here return, so an unchanged value
// shows the wait never ended.
struct Waiter {
  HANDLE event;
  std::atomic<DWORD> result{0xFFFF};
};

unsigned WaitAlertably(void* argument) {
  auto* waiter = static_cast<Waiter*>(argument);
  waiter->result = WaitForSingleObjectEx(waiter->event, INFINITE, TRUE);
  return 0;
}

// A stopped service's notice waits in the asking thread's wait until the service runs; the table
// is looked at again each poll period of the clock.
TEST_F(ServiceClientTest, AStoppedServiceIsDueOnceItRuns) {
  Install(svc::kStopped);
  Seen seen;
  Waiter waiter{event_};
  // The registration must be made on the new thread, because only the registering thread's waits
  // deliver. The service handle comes back so it can be closed.
  struct Asker {
    ServiceClientTest* test;
    Seen* seen;
    Waiter* waiter;
    SC_HANDLE service = nullptr;
  } asker{this, &seen, &waiter};
  const HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(
      nullptr, 0,
      [](void* argument) -> unsigned {
        auto* a = static_cast<Asker*>(argument);
        a->service = a->test->Notify(*a->seen);
        return WaitAlertably(a->waiter);
      },
      &asker, 0, nullptr));
  // Lets the new thread register and block in its alertable wait.
  run_until_idle();
  // Ten poll periods with the service stopped deliver nothing.
  advance(platform::milliseconds(10 * kServiceNoticePollMs));
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(svc::set_processless_state(table_, "MpsSvc", svc::kRunning), 0u);
  // One poll period after the service runs is enough for the waiting thread to pick up the notice.
  advance(platform::milliseconds(kServiceNoticePollMs));
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(waiter.result, WAIT_IO_COMPLETION);
  EXPECT_EQ(seen.calls, 1);
  // Delivered on the asking thread, not on the test's thread.
  EXPECT_NE(seen.thread, GetCurrentThreadId());
  CloseHandle(thread);
  CloseServiceHandle(asker.service);
}

// Closing the service handle cancels its notice; a service marked for deletion or removed is due
// with ERROR_SERVICE_MARKED_FOR_DELETE.
TEST_F(ServiceClientTest, CloseCancelsAndDeletionIsDue) {
  Install(svc::kStopped);
  Seen cancelled;
  // Closed before the service runs, so the notice is cancelled.
  CloseServiceHandle(Notify(cancelled));
  ASSERT_EQ(svc::set_processless_state(table_, "MpsSvc", svc::kRunning), 0u);
  EXPECT_EQ(WaitForSingleObjectEx(event_, 1000, TRUE), WAIT_TIMEOUT);
  EXPECT_EQ(cancelled.calls, 0);

  // Set back to stopped so the next notice is not due at once.
  ASSERT_EQ(svc::set_processless_state(table_, "MpsSvc", svc::kStopped), 0u);
  Seen marked;
  SC_HANDLE service = Notify(marked);
  EXPECT_EQ(WaitForSingleObjectEx(event_, 1000, TRUE), WAIT_TIMEOUT);
  // Deletion is due even though the mask asks only for running.
  ASSERT_EQ(svc::mark_for_delete(table_, "MpsSvc"), 0u);
  EXPECT_EQ(WaitForSingleObjectEx(event_, 1000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(marked.calls, 1);
  EXPECT_EQ(marked.notify.dwNotificationStatus, DWORD{ERROR_SERVICE_MARKED_FOR_DELETE});
  CloseServiceHandle(service);

  // Gives a fresh, unmarked entry for the last case.
  table_.remove("MpsSvc");
  ASSERT_EQ(svc::install_processless(table_, "MpsSvc"), 0u);
  Seen removed;
  service = Notify(removed);
  // With the entry gone the lookup finds no service, which counts as deletion.
  table_.remove("MpsSvc");
  EXPECT_EQ(WaitForSingleObjectEx(event_, 1000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(removed.notify.dwNotificationStatus, DWORD{ERROR_SERVICE_MARKED_FOR_DELETE});
  CloseServiceHandle(service);
}

}  // namespace service_control_test
