/*
 * Tests InternalState's stop decision and its polling. A parameterised table sets up each device
 * outcome (answering, absent, refusing, failing, or with NtCreateFile removed) and each form of
 * the StopAccept flag. Each case checks QueryDeviceState's answer, the callback calls after the
 * first poll, and the logged lines. Three fixed tests cover the retry of a refused change, a
 * restart after Shutdown polling at once, and a worker whose thread cannot start. The tests drive
 * a controlled clock with advance and run_until_idle.
 */
#include "pellhaven/internal_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "pellhaven_test_support.h"
#include "um/control/devices.h"
#include "um/control/modules.h"
#include "um/control/threads.h"
#include "um/module.h"
#include "um/time.h"

namespace internal_state_test {

using pellhaven_testing::CountLines;

// A device in Moriad's place that refuses every open with access denied.
class RefusingDevice final : public um::control::DeviceHandler {
 public:
  // Every open is refused, so the device query fails before any request is sent.
  NTSTATUS open(ACCESS_MASK /*granted*/) override { return STATUS_ACCESS_DENIED; }
  NTSTATUS device_control(ULONG, std::span<const UCHAR>, std::span<UCHAR>, ULONG_PTR&) override {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
};

enum class Device { Answers, Absent, AccessDenied, Fails, NtCreateFileMissing };
enum class StopAccept { Missing, Zero, One, EightBytes, TwoBytes };

struct DecisionCase {
  const char* name;
  Device device;
  uint32_t state;
  StopAccept stop_accept;
  // Because QueryDeviceState gets a null handle, this result includes opening the device.
  HRESULT query;  // what QueryDeviceState answers
  // The flag starts out blocked, so "accepted" means exactly one call allowing stop.
  bool accepted;  // SERVICE_ACCEPT_STOP after the first poll
};

class DecisionTest : public pellhaven_testing::ServiceTest, public ::testing::WithParamInterface<DecisionCase> {
 protected:
  void TearDown() override {
    // Removes the refusing device before the base fixture tears the platform down. The
    // AccessDenied case is the only one that registers it.
    registration_.unregister();
    ServiceTest::TearDown();
  }
  um::control::DeviceRegistration registration_;
};

TEST_P(DecisionTest, OnePollDecides) {
  const DecisionCase& c = GetParam();
  switch (c.device) {
    case Device::Answers:
    case Device::NtCreateFileMissing:
      InstallMoriad(c.state);
      break;
    case Device::Absent:
      break;
    case Device::AccessDenied:
      ASSERT_EQ(um::control::register_device(u"\\Device\\Moriad_Sys", std::make_shared<RefusingDevice>(), registration_),
                STATUS_SUCCESS);
      break;
    case Device::Fails:
      InstallMoriad(std::nullopt);
      // The state file puts the double into a failing mode, so the open succeeds but the state
      // request fails.
      WriteMoriad("mode=fails\nstate=1\n");
      break;
  }
  if (c.device == Device::NtCreateFileMissing) {
    // The export is removed before `routines` is built below. The lookup then finds no
    // NtCreateFile and the query fails with kNtdllRoutineMissing, even though the device is
    // installed.
    um::control::set_proc_address(GetModuleHandleW(u"ntdll.dll"), "NtCreateFile", nullptr);
  }
  switch (c.stop_accept) {
    case StopAccept::Missing:
      break;
    case StopAccept::Zero:
      SetStopAccept(0);
      break;
    case StopAccept::One:
      SetStopAccept(1);
      break;
    case StopAccept::EightBytes:
      // An 8-byte value under the flag's name. Its size is not 4, so it is ignored and stop stays
      // blocked.
      platform::registry().put_value(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Pellhaven\\Parameters",
                                     u"StopAccept", platform::RegType::Qword, platform::qword_data(1));
      break;
    case StopAccept::TwoBytes:
      platform::registry().put_value(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Pellhaven\\Parameters",
                                     u"StopAccept", platform::RegType::Binary, std::vector<std::uint8_t>{1, 0});
      break;
  }
  const NtdllRoutines routines;
  // A value no case expects, so a write-back on failure, or its absence on success, would show up.
  DWORD state = 0xFFFFFFFF;
  EXPECT_EQ(QueryDeviceState(nullptr, &state, routines), c.query);
  if (SUCCEEDED(c.query)) {
    EXPECT_EQ(state, c.state);
  }

  std::vector<std::pair<DWORD, bool>> calls;
  {
    InternalState internal(routines);
    internal.Initialize(
        [&calls](DWORD controls, bool accept) {
          calls.emplace_back(controls, accept);
          return true;
        },
        u"Pellhaven");
    // Lets the worker's first poll, and anything it schedules, run on the controlled clock before
    // Shutdown.
    run_until_idle();
    internal.Shutdown();
  }
  // The stop-blocked flag starts set: only an allowed stop changes it.
  const std::vector<std::pair<DWORD, bool>> allowed{{SERVICE_ACCEPT_STOP, true}};
  const std::vector<std::pair<DWORD, bool>> none;
  EXPECT_EQ(calls, c.accepted ? allowed : none);
  EXPECT_EQ(CountLines(Printed(), "INFO  | SERVICE_ACCEPT_STOP changed to: 1"), c.accepted ? 1 : 0);
  // The flag's value is logged only when it was read as a 4-byte value (the Zero and One cases)
  // and the device reported protection, meaning a successful query with a nonzero state.
  const bool read = c.stop_accept == StopAccept::Zero || c.stop_accept == StopAccept::One;
  const bool active = SUCCEEDED(c.query) && c.state != 0;
  EXPECT_EQ(CountLines(Printed(), std::string("DBG   | StopAccept registry flag value = ") +
                                      (c.stop_accept == StopAccept::One ? "1" : "0")),
            read && active ? 1 : 0);
}

constexpr HRESULT kAbsent = static_cast<HRESULT>(0xD0000034);
constexpr HRESULT kDenied = static_cast<HRESULT>(0xD0000022);
constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80070015);

INSTANTIATE_TEST_SUITE_P(
    Table, DecisionTest,
    ::testing::Values(
        DecisionCase{"StateZero", Device::Answers, 0, StopAccept::Missing, S_OK, true},
        DecisionCase{"StateOne", Device::Answers, 1, StopAccept::Missing, S_OK, false},
        DecisionCase{"StateTwo", Device::Answers, 2, StopAccept::Missing, S_OK, false},
        DecisionCase{"StateThreeIsUnexpected", Device::Answers, 3, StopAccept::Missing, E_UNEXPECTED, true},
        DecisionCase{"DeviceAbsent", Device::Absent, 0, StopAccept::Missing, kAbsent, true},
        DecisionCase{"AccessDenied", Device::AccessDenied, 0, StopAccept::Missing, kDenied, true},
        DecisionCase{"RequestFails", Device::Fails, 0, StopAccept::Missing, kNotReady, true},
        DecisionCase{"NtCreateFileMissing", Device::NtCreateFileMissing, 2, StopAccept::Missing,
                     kNtdllRoutineMissing, true},
        DecisionCase{"StopAcceptZero", Device::Answers, 2, StopAccept::Zero, S_OK, false},
        DecisionCase{"StopAcceptNonzero", Device::Answers, 2, StopAccept::One, S_OK, true},
        DecisionCase{"StopAcceptEightBytes", Device::Answers, 2, StopAccept::EightBytes, S_OK, false},
        DecisionCase{"StopAcceptTwoBytes", Device::Answers, 1, StopAccept::TwoBytes, S_OK, false},
        DecisionCase{"StopAcceptNotReadWithoutProtection", Device::Answers, 0, StopAccept::Zero, S_OK, true}),
    [](const ::testing::TestParamInfo<DecisionCase>& case_info) { return std::string(case_info.param.name); });

class InternalStateTest : public pellhaven_testing::ServiceTest {};

// A refused change is tried again at the next poll; no change means no callback and no line.
TEST_F(InternalStateTest, ARefusedChangeIsRetriedAndNoChangeCallsNothing) {
  // The callback refuses the first change and accepts the second. calls.size() - 1 picks the
  // answer for the current call.
  std::vector<bool> answers{false, true};
  std::vector<std::pair<uint64_t, bool>> calls;
  InternalState internal;
  internal.Initialize(
      [&](DWORD, bool accept) {
        calls.emplace_back(GetTickCount64(), accept);
        const bool answer = answers[calls.size() - 1];
        return answer;
      },
      u"Pellhaven");
  run_until_idle();
  const uint64_t start = GetTickCount64();
  // Advances three periods, but only the retry calls back. The expectation below puts it 5000 ms
  // after the first call. Later polls find nothing changed, so they make no call and log no line.
  advance(platform::milliseconds(3 * InternalState::kPollPeriodMs));
  run_until_idle();
  internal.Shutdown();
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, bool>>{{start, true}, {start + 5000, true}}));
  EXPECT_EQ(CountLines(Printed(), "INFO  | SERVICE_ACCEPT_STOP changed to: 1"), 1);
}

// Initialize, Shutdown, Initialize on one object: the second start polls at once, as the first did,
// and returns once that poll is over; the next poll follows a period later.
TEST_F(InternalStateTest, AStartAfterAShutdownPollsAtOnceAsTheFirstDid) {
  std::vector<uint64_t> polls;  // the clock at each poll; without the device every poll calls back
  InternalState internal;
  std::function<void()> initialize = [&] {
    internal.Initialize(
        [&polls](DWORD, bool) {
          polls.push_back(GetTickCount64());
          // Refusing keeps the stop flag blocked, and the device is not installed, so every poll
          // decides "allowed" again and calls back. That makes each poll visible in `polls`.
          return false;  // refused, as while the service starts
        },
        u"Pellhaven");
  };
  initialize();
  internal.Shutdown();
  const uint64_t start = GetTickCount64();
  // The second start on a thread of its own, so that a start held for a period shows as one.
  const auto run = [](void* body) -> unsigned {
    (*static_cast<std::function<void()>*>(body))();
    return 0;
  };
  // If the start waited for kFirstPollWaitMs instead of its own first poll, this thread could not
  // finish while the controlled clock stands still.
  const HANDLE second = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, run, &initialize, 0, nullptr));
  ASSERT_NE(second, nullptr);
  run_until_idle();
  const bool returned = WaitForSingleObject(second, 0) == WAIT_OBJECT_0;
  EXPECT_TRUE(returned) << "the second start waited for a period";
  // Releases a start that is waiting out the bound, so the test reports a failure instead of
  // hanging.
  if (!returned) advance(platform::milliseconds(InternalState::kFirstPollWaitMs));
  WaitForSingleObject(second, INFINITE);
  CloseHandle(second);
  // One poll per start, both at the same clock reading: the restart polled at once, without
  // waiting a period.
  EXPECT_EQ(polls, (std::vector<uint64_t>{start, start}));
  advance(platform::milliseconds(InternalState::kPollPeriodMs));
  run_until_idle();
  internal.Shutdown();
  // After the restart, the next poll comes exactly one period later.
  EXPECT_EQ(polls, (std::vector<uint64_t>{start, start, start + InternalState::kPollPeriodMs}));
}

// A poller whose thread cannot start leaves nothing polling: only a poll on demand decides.
TEST_F(InternalStateTest, WithoutItsThreadOnlyAPollOnDemandDecides) {
  int calls = 0;
  InternalState internal;
  // Makes the worker's thread start fail, so Initialize does not wait and nothing polls.
  um::control::fail_thread_start(1);
  internal.Initialize(
      [&calls](DWORD, bool) {
        ++calls;
        return true;
      },
      u"Pellhaven");
  advance(platform::milliseconds(2 * InternalState::kPollPeriodMs));
  EXPECT_EQ(calls, 0);
  // A poll on demand, the same one the service handler makes for SERVICE_CONTROL_INTERROGATE,
  // still runs the decision and calls back.
  internal.UpdateInternalState();
  EXPECT_EQ(calls, 1);
  internal.Shutdown();
  EXPECT_EQ(CountLines(Printed(), "ERROR | Couldn't start worker thread. Error: 8"), 1) << Printed();
}

}  // namespace internal_state_test
