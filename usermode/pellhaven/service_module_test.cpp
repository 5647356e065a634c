#include "pellhaven/service_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/firewall_products.h"
#include "pellhaven_test_support.h"
#include "um/control/devices.h"
#include "um/control/netfw.h"
#include "um/control/threads.h"

namespace service_module_test {

using pellhaven_testing::CountLines;
using pellhaven_testing::kGuardKey;
namespace svc = platform::services;

constexpr DWORD kOwn = SERVICE_WIN32_OWN_PROCESS;
constexpr DWORD kStopShutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

// The module with components of the test's own, run in the test's process with the test acting as
// the manager.
class ServiceModuleTest : public pellhaven_testing::ServiceTest {
 protected:
  void TearDown() override {
    if (service_ != nullptr) {
      EXPECT_EQ(Stop(), static_cast<DWORD>(NO_ERROR));
    }
    ServiceTest::TearDown();
  }

  // Sends STOP; a refused one is still carried out (the handler is called), so the service ends
  // whatever the test found. Returns the answer to the control.
  DWORD Stop() {
    const DWORD answer = Control(SERVICE_CONTROL_STOP);
    if (answer != NO_ERROR) running_->Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    EXPECT_EQ(Finish(), 0);
    return answer;
  }

  void StartInProcess() { StartInProcess(module_); }
  // Starts `module` in place of the test's own: with components of its own, a start as in a new
  // process.
  void StartInProcess(CServiceModule& module) {
    running_ = &module;
    svc::register_this_process(table_, "Pellhaven");
    um::control::set_service_manager(table_.path(), "Pellhaven");
    service_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RunEntry, this, 0, nullptr));
    run_until_idle();
  }

  // Waits for the entry's end and returns what it returned.
  int Finish() {
    EXPECT_EQ(WaitForSingleObject(service_, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(service_, &code);
    CloseHandle(service_);
    service_ = nullptr;
    return static_cast<int>(code);
  }

  // Lets the clock run and then every thread that woke finish what it does (a poll due at the end
  // runs before the test goes on).
  static void Pass(platform::Time duration) {
    advance(duration);
    run_until_idle();
  }

  DWORD Control(DWORD control) { return svc::control_service(table_, "Pellhaven", control); }

  std::vector<svc::StatusRecord> Records() { return table_.find("Pellhaven").value_or(svc::ServiceEntry{}).records; }

  static unsigned RunEntry(void* self) {
    auto* test = static_cast<ServiceModuleTest*>(self);
    return static_cast<unsigned>(ServiceProcessEntry(*test->running_, test->command_line_));
  }

  InternalState internal_;
  pellhaven_testing::RecordingFirewall firewall_;
  CServiceModule module_{internal_, firewall_};
  CServiceModule* running_ = &module_;
  std::u16string command_line_;
  HANDLE service_ = nullptr;
};

// With protection active: records from construction to STOPPED, and the controls accepted at each
// step; a StopAccept present at start is deleted before the first poll.
TEST_F(ServiceModuleTest, StatusRecordsFromStartToStopped) {
  InstallMoriad(2);
  SetStopAccept(1);
  EXPECT_EQ(module_.Status().dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(module_.Status().dwControlsAccepted, kStopShutdown);
  StartInProcess();
  EXPECT_FALSE(platform::registry().get_dword(pellhaven_testing::kParametersKey, "StopAccept"));
  EXPECT_TRUE(platform::registry().key_is_volatile(kGuardKey));
  EXPECT_EQ(Control(SERVICE_CONTROL_STOP), ERROR_INVALID_SERVICE_CONTROL);
  SetStopAccept(1);
  Pass(platform::milliseconds(InternalState::kPollPeriodMs));
  EXPECT_EQ(Stop(), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(Records(), (std::vector<svc::StatusRecord>{{kOwn, SERVICE_START_PENDING, 0, 0, 0, 0, 0},
                                                       {kOwn, SERVICE_RUNNING, SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0, 0},
                                                       {kOwn, SERVICE_RUNNING, kStopShutdown, 0, 0, 0, 0},
                                                       {kOwn, SERVICE_STOP_PENDING, kStopShutdown, 0, 0, 0, 0},
                                                       {kOwn, SERVICE_STOPPED, kStopShutdown, 0, 0, 0, 0}}));
  EXPECT_EQ(firewall_.started, 1);
  EXPECT_EQ(firewall_.stopped, 1);
  const std::string& printed = Printed();
  EXPECT_EQ(CountLines(printed, "DBG   | StopAccept registry flag removed"), 1);
  EXPECT_EQ(CountLines(printed, "INFO  | SERVICE_ACCEPT_STOP changed to: 1"), 1);
  EXPECT_EQ(CountLines(printed, "DBG   | LogEvent: Service started/resumed"), 1);
  EXPECT_EQ(CountLines(printed, "DBG   | LogEvent: Service stopped"), 1);
  EXPECT_EQ(CountLines(printed, "DBG   | Initializing singlwton WindowsFirewallRegHelperSgt"), 1);
  EXPECT_EQ(CountLines(printed, "DBG   | Running message loop 0"), 1);
}

// The first poll runs before RUNNING is reported, so its change is refused: a STOP right after the
// start is refused, and the second poll applies the change. Each start has components of its own,
// as a new process has.
TEST_F(ServiceModuleTest, WithTheDeviceAbsentStopIsRefusedUntilTheSecondPoll) {
  constexpr int kStarts = 50;
  for (int start = 1; start <= kStarts && !HasFailure(); ++start) {
    SCOPED_TRACE(::testing::Message() << "start " << start);
    InternalState internal;
    pellhaven_testing::RecordingFirewall firewall;
    CServiceModule module(internal, firewall);
    StartInProcess(module);
    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), ERROR_INVALID_SERVICE_CONTROL);
    Pass(platform::milliseconds(InternalState::kPollPeriodMs - 1));
    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), ERROR_INVALID_SERVICE_CONTROL);
    Pass(platform::milliseconds(1));
    EXPECT_EQ(module.Status().dwControlsAccepted, kStopShutdown);
    EXPECT_EQ(Stop(), static_cast<DWORD>(NO_ERROR));
  }
  EXPECT_EQ(CountLines(Printed(), "INFO  | SERVICE_ACCEPT_STOP changed to: 1"), kStarts);
}

// A second start of the same components guards STOP as the first did: a first run that ended with
// STOP accepted leaves nothing behind that the second start's polls would take for no change.
TEST_F(ServiceModuleTest, ASecondStartRefusesStopUntilItsSecondPollAsTheFirstDid) {
  struct Case {
    const char* device;
    std::optional<uint32_t> state;  // none: no device
    bool accepted;                  // at the second start's second poll
  };
  for (const Case& c : {Case{"absent", std::nullopt, true}, Case{"answering 0", 0u, true},
                        Case{"answering 2", 2u, false}}) {
    SCOPED_TRACE(c.device);
    InternalState internal;
    pellhaven_testing::RecordingFirewall firewall;
    CServiceModule module(internal, firewall);
    StartInProcess(module);
    Pass(platform::milliseconds(InternalState::kPollPeriodMs));
    EXPECT_EQ(Stop(), static_cast<DWORD>(NO_ERROR));

    if (c.state) InstallMoriad(*c.state);
    StartInProcess(module);
    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), ERROR_INVALID_SERVICE_CONTROL);
    Pass(platform::milliseconds(InternalState::kPollPeriodMs - 1));
    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), ERROR_INVALID_SERVICE_CONTROL);
    Pass(platform::milliseconds(1));
    EXPECT_EQ(module.Status().dwControlsAccepted, c.accepted ? kStopShutdown : SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_EQ(Stop(), static_cast<DWORD>(c.accepted ? NO_ERROR : ERROR_INVALID_SERVICE_CONTROL));
    if (c.state) WriteMoriad("mode=absent\n");
  }
}

TEST_F(ServiceModuleTest, InterrogateAppliesAChangeAtOnce) {
  InstallMoriad(1);
  StartInProcess();
  SetStopAccept(7);
  EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(module_.Status().dwControlsAccepted, kStopShutdown);
  platform::registry().delete_value(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Pellhaven\\Parameters",
                                    u"StopAccept");
  EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(Control(SERVICE_CONTROL_STOP), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(CountLines(Printed(), "INFO  | SERVICE_ACCEPT_STOP changed to: 0"), 1);
  SetStopAccept(1);
  EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(NO_ERROR));
}

// PAUSE and CONTINUE are never accepted, and the handler does nothing with them; a control it does
// not know logs the bad-request line.
TEST_F(ServiceModuleTest, PauseAndContinueChangeNothingAndAnUnknownControlIsABadRequest) {
  InstallMoriad(0);
  StartInProcess();
  Pass(platform::milliseconds(InternalState::kPollPeriodMs));
  const std::vector<svc::StatusRecord> before = Records();
  EXPECT_EQ(Control(SERVICE_CONTROL_PAUSE), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(module_.Handler(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(module_.Handler(SERVICE_CONTROL_CONTINUE, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(Records(), before);
  EXPECT_EQ(module_.Status().dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(Control(200), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(CountLines(Printed(), "DBG   | LogEvent: Bad service request"), 1);
  EXPECT_EQ(Records(), before);
}

// While START_PENDING the switch changes nothing and says so.
TEST_F(ServiceModuleTest, TheSwitchRefusesWhileStartPending) {
  std::vector<bool> answers;
  std::vector<DWORD> accepted;
  firewall_.onStart = [&] {
    answers.push_back(module_.SetControlsAccepted(SERVICE_ACCEPT_STOP, true, true));
    accepted.push_back(module_.Status().dwControlsAccepted);
  };
  EXPECT_FALSE(module_.SetControlsAccepted(SERVICE_ACCEPT_STOP, false, true));  // STOPPED
  EXPECT_EQ(module_.Status().dwControlsAccepted, kStopShutdown);
  InstallMoriad(1);
  StartInProcess();
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_EQ(accepted, std::vector<DWORD>{0});
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_TRUE(module_.SetControlsAccepted(SERVICE_ACCEPT_STOP, true, false));
  EXPECT_EQ(Records().size(), 2u);  // not reported
  EXPECT_EQ(Control(SERVICE_CONTROL_STOP), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_TRUE(module_.SetControlsAccepted(SERVICE_ACCEPT_STOP, true, true));
  EXPECT_EQ(Records().back().controls_accepted, kStopShutdown);
}

// No change between polls: no callback and no line at level 1.
TEST_F(ServiceModuleTest, PollsWithoutAChangeReportNothing) {
  SetLimit(1);
  InstallMoriad(2);
  StartInProcess();
  Pass(platform::milliseconds(4 * InternalState::kPollPeriodMs));
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_EQ(Printed(), "");
  EXPECT_EQ(Control(SERVICE_CONTROL_SHUTDOWN), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(Finish(), 0);
}

TEST_F(ServiceModuleTest, OutsideTheManagerTheDispatchersFailureIsTheExitCode) {
  EXPECT_EQ(ServiceProcessEntry(module_, u""), static_cast<int>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  // The key goes at the exit routines; this process keeps running.
  EXPECT_TRUE(platform::registry().key_exists(kGuardKey));
  platform::registry().delete_key(kGuardKey);
  EXPECT_EQ(firewall_.started, 0);
}

struct SwitchCase {
  const char16_t* line;
  bool registration;
};

class RegistrationSwitchTest : public ServiceModuleTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(RegistrationSwitchTest, EndsWithoutStartingTheService) {
  const SwitchCase& c = GetParam();
  const int code = ServiceProcessEntry(module_, c.line);
  EXPECT_EQ(code, c.registration ? 0 : static_cast<int>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_EQ(platform::registry().key_exists(kGuardKey), !c.registration);
  platform::registry().delete_key(kGuardKey);
}

INSTANTIATE_TEST_SUITE_P(Switches, RegistrationSwitchTest,
                         ::testing::Values(SwitchCase{u"-RegServer", true}, SwitchCase{u"/unregserver", true},
                                           SwitchCase{u"x -REGSERVERPERUSER", true},
                                           SwitchCase{u"/UnregServerPerUser", true},
                                           SwitchCase{u"RegServer", false}, SwitchCase{u"-RegServerX", false},
                                           SwitchCase{u"-", false}));

TEST_F(ServiceModuleTest, AFailedHandlerRegistrationLogsItsLine) {
  um::control::fail_handler_registrations(ERROR_ACCESS_DENIED);
  StartInProcess();
  EXPECT_EQ(Finish(), 0);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(CountLines(Printed(), "DBG   | LogEvent: Handler not installed"), 1);
  EXPECT_EQ(firewall_.started, 0);
}

// An HRXEx while the components start stops both; its code is the exit code, and the message
// loop and the stop routine never run.
TEST_F(ServiceModuleTest, AnExceptionInTheStartStopsBothComponentsAndIsTheExitCode) {
  firewall_.failure = E_ACCESSDENIED;
  InstallMoriad(1);
  StartInProcess();
  EXPECT_EQ(Finish(), E_ACCESSDENIED);
  EXPECT_EQ(Records(), (std::vector<svc::StatusRecord>{
                           {kOwn, SERVICE_START_PENDING, 0, 0, 0, 0, 0},
                           {kOwn, SERVICE_STOPPED, 0, static_cast<DWORD>(E_ACCESSDENIED), 0, 0, 0}}));
  EXPECT_EQ(firewall_.stopped, 1);
  const std::string& printed = Printed();
  EXPECT_EQ(CountLines(printed, "DBG   | InternalState::Shutdown - starting"), 1);
  EXPECT_EQ(CountLines(printed, "Entering CServiceModule::RunMessageLoop"), 0);
  EXPECT_EQ(CountLines(printed, "Entering CServiceModule::PostMessageLoop"), 0);
}

// The registration's own start failing to join COM ends the service with its HRESULT.
TEST_F(ServiceModuleTest, AFailedComJoinOfTheRegistrationIsTheExitCode) {
  firewall_.registers = true;
  InstallMoriad(1);
  um::control::script_com_joins({{0, E_OUTOFMEMORY}});
  StartInProcess();
  EXPECT_EQ(Finish(), E_OUTOFMEMORY);
  um::control::script_com_joins({});
  EXPECT_EQ(Records().back(), (svc::StatusRecord{kOwn, SERVICE_STOPPED, 0, static_cast<DWORD>(E_OUTOFMEMORY), 0, 0, 0}));
  EXPECT_EQ(firewall_.stopped, 1);
  EXPECT_EQ(um::control::threads_in_com(), 0u);
}

// The service registers the product while it runs and leaves nothing listed once stopped.
TEST_F(ServiceModuleTest, TheProductIsListedWhileTheServiceRuns) {
  firewall_.registers = true;
  InstallMoriad(0);
  const std::filesystem::path list = scratch_.path() / "products";
  um::control::set_firewall_product_list(list);
  ASSERT_EQ(svc::install_processless(table_, "MpsSvc"), 0u);
  ASSERT_EQ(svc::set_processless_state(table_, "MpsSvc", svc::kRunning), 0u);
  platform::registry().put_dword("HKLM\\Software\\Halvorn\\Tellmark\\Client\\Network Protection\\Configuration",
                                 "ActiveFeatures", 0x20);
  StartInProcess();
  EXPECT_EQ(platform::firewall::ProductList(list).entries().size(), 1u);
  // STOP is accepted from the second poll of the stop protection on.
  Pass(platform::milliseconds(InternalState::kPollPeriodMs));
  EXPECT_EQ(Stop(), static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(platform::firewall::ProductList(list).entries().empty());
  EXPECT_EQ(um::control::threads_in_com(), 0u);
  um::control::set_firewall_product_list({});
}

// A device that holds the poll inside its control until the test lets it go.
class HoldingDevice final : public um::control::DeviceHandler {
 public:
  HoldingDevice() : entered(CreateEventW(nullptr, FALSE, FALSE, nullptr)), release(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}
  ~HoldingDevice() override {
    CloseHandle(entered);
    CloseHandle(release);
  }
  NTSTATUS device_control(ULONG, std::span<const UCHAR>, std::span<UCHAR> output, ULONG_PTR& information) override {
    SetEvent(entered);
    WaitForSingleObject(release, INFINITE);
    output[0] = 0;  // no protection
    information = 4;
    ++controls;
    return STATUS_SUCCESS;
  }
  HANDLE entered;
  HANDLE release;
  std::atomic<int> controls{0};
};

// A first poll held in the device holds the start for a bounded time; the service then runs and the
// late poll applies its change when it ends.
TEST_F(ServiceModuleTest, AHeldFirstPollHoldsTheStartForABoundedTime) {
  auto device = std::make_shared<HoldingDevice>();
  um::control::DeviceRegistration registration;
  ASSERT_EQ(um::control::register_device(u"\\Device\\Moriad_Sys", device, registration), STATUS_SUCCESS);
  ResetEvent(device->release);
  StartInProcess();
  EXPECT_EQ(WaitForSingleObject(device->entered, 0), WAIT_OBJECT_0);
  Pass(platform::milliseconds(InternalState::kFirstPollWaitMs - 1));
  EXPECT_EQ(Records(), (std::vector<svc::StatusRecord>{{kOwn, SERVICE_START_PENDING, 0, 0, 0, 0, 0}}));
  Pass(platform::milliseconds(1));
  EXPECT_EQ(module_.Status().dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(Control(SERVICE_CONTROL_STOP), ERROR_INVALID_SERVICE_CONTROL);
  SetEvent(device->release);
  run_until_idle();
  EXPECT_EQ(device->controls.load(), 1);
  EXPECT_EQ(Stop(), static_cast<DWORD>(NO_ERROR));
  registration.unregister();
}

// INTERROGATE waits for a poll in progress and then polls itself: no deadlock.
TEST_F(ServiceModuleTest, InterrogateDuringAPollWaitsForIt) {
  auto device = std::make_shared<HoldingDevice>();
  um::control::DeviceRegistration registration;
  ASSERT_EQ(um::control::register_device(u"\\Device\\Moriad_Sys", device, registration), STATUS_SUCCESS);
  StartInProcess();
  ResetEvent(device->release);
  WaitForSingleObject(device->entered, 0);
  Pass(platform::milliseconds(InternalState::kPollPeriodMs - 1));
  // The second poll is due in 1 ms; the interrogation's poll may reach the device before or after
  // it, and either waits for the other.
  std::atomic<DWORD> answer{0xFFFFFFFF};
  std::thread interrogation([&] { answer = Control(SERVICE_CONTROL_INTERROGATE); });
  Sleep(1);
  EXPECT_EQ(WaitForSingleObject(device->entered, INFINITE), WAIT_OBJECT_0);
  SetEvent(device->release);
  interrogation.join();
  run_until_idle();
  EXPECT_EQ(answer.load(), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(device->controls.load(), 3);
  EXPECT_EQ(Stop(), static_cast<DWORD>(NO_ERROR));
  registration.unregister();
}

}  // namespace service_module_test
