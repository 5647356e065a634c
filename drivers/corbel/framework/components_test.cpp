/*
 * Unit tests for the component registry drive its public calls against the fixture's simulated
 * kernel, which offers a virtual clock moved by advance(), IRQL raising and reading, allocation
 * failures on demand and a log read back with count_lines. Test routines are plain functions that
 * record what they see into file-scope globals, and SetUp resets those globals before each test.
 * Most tests register components, exercise status reports, status-change requests, enumeration,
 * user-control lookups and unregistration, then unregister what they registered. A few tests call
 * CreateComponentObject and UseComponentObject directly and read ComponentObject fields to check
 * use counts.
 */
#include "corbel/components.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "common/objects.h"
#include "components_internal.h"
#include "km/control/pool.h"
#include "km/km.h"
#include "quillon/system_thread.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using corbel_testing::CorbelTest;
using peers::quillon::SystemThread;
using platform::milliseconds;
using platform::seconds;

// Builds a descriptor with its middle field left 0; tests that need a nonzero reserved word set it
// afterwards.
constexpr ComponentDescriptor descriptor(ULONG number, ULONG64 instance = 0) { return {number, 0, instance}; }

// The clock at the start of every test (the fixture's defaults) and in ticks.
constexpr ULONG64 kStartSystemTime = platform::kDefaultSystemTimeAtStart;
// The tick counts expected below are this interrupt time plus the advanced time, divided by
// KM_TIME_INCREMENT.
constexpr ULONG64 kStartInterruptTime = platform::kDefaultInterruptTimeAtStart;

// One record per call of a change routine; the IRQL is kept so a test can tell whether the routine
// ran under the registry's spin lock.
struct RoutineCall {
  ULONG request;
  ComponentDescriptor descriptor;
  PVOID reserved;
  KIRQL irql;
};

// What the test routines saw, and what they answer; routines are plain functions, so they talk
// to the test through these.
std::vector<RoutineCall> change_calls;
// Each change routine returns this value, so a case can make the activate or deactivate routine
// fail or pend.
NTSTATUS change_result = STATUS_SUCCESS;
// Atomic because the user-control routines may be called from several threads in the concurrency
// test.
std::atomic<int> user_control_calls{0};
NTSTATUS user_control_result = STATUS_SUCCESS;
// The user-control routine's last arguments and IRQL, overwritten on each call, so they describe
// only the most recent call.
PVOID user_control_request = nullptr;
const ComponentDescriptor* user_control_descriptor = nullptr;
KIRQL user_control_irql = 0;
// When set, record_user_control copies this component's use count while it runs, which shows the
// use held by the call itself.
ComponentObject* observed_component = nullptr;
LONG use_count_during_call = 0;

// Copies the descriptor by value, so the record stays readable after the caller's descriptor has
// gone out of scope.
NTSTATUS record_change(ULONG request, const ComponentDescriptor* component, PVOID reserved) {
  change_calls.push_back({request, *component, reserved, KeGetCurrentIrql()});
  return change_result;
}

NTSTATUS record_user_control(const ComponentDescriptor* component, PVOID request) {
  ++user_control_calls;
  user_control_descriptor = component;
  user_control_request = request;
  user_control_irql = KeGetCurrentIrql();
  // The count is read while the call is in progress, before the call's own use is given back.
  if (observed_component != nullptr) use_count_during_call = observed_component->use_count;
  return user_control_result;
}

std::atomic<int> counted_calls{0};

// Counts calls only; the concurrency test compares this total with the number of calls that
// reported success.
NTSTATUS count_user_control(const ComponentDescriptor*, PVOID) {
  ++counted_calls;
  return STATUS_SUCCESS;
}

// record_change fills both change slots, so a single vector sees activate and deactivate requests,
// told apart by their request code.
constexpr ComponentControl kAllRoutines = {record_change, record_change, record_user_control};
// No change routines, so status-change requests on such a component are carried out by the
// registry itself.
constexpr ComponentControl kUserControlOnly = {nullptr, nullptr, record_user_control};

class ComponentsTest : public CorbelTest {
 protected:
  // The globals outlive each test, so every value a routine can write or a test can read is reset
  // before the fixture starts.
  void SetUp() override {
    change_calls.clear();
    change_result = STATUS_SUCCESS;
    user_control_calls = 0;
    counted_calls = 0;
    user_control_result = STATUS_SUCCESS;
    user_control_request = nullptr;
    user_control_descriptor = nullptr;
    observed_component = nullptr;
    use_count_during_call = 0;
    CorbelTest::SetUp();
  }

  static ULONG status_of(const ComponentDescriptor& component) {
    // A sentinel that makes an output the call never wrote stand out in the comparison.
    ULONG status = 0xFFFFFFFF;
    EXPECT_EQ(Component_Mgmt_Get_Status(&component, &status), STATUS_SUCCESS);
    return status;
  }

  static ComponentStatusEx status_ex_of(const ComponentDescriptor& component) {
    ComponentStatusEx status;
    EXPECT_EQ(Component_Mgmt_Get_StatusEx(&component, &status), STATUS_SUCCESS);
    return status;
  }

  // Registers `component` with a user-control routine and takes a use of it, as a driver that
  // calls it would; null on failure.
  static ComponentObject* register_in_use(const ComponentDescriptor& component, ComponentUserControlFn* routine) {
    // The returned use must be given back with Component_Unlock; until then unregistration waits
    // for it.
    ComponentObject* use = nullptr;
    EXPECT_EQ(Component_Notify_Loaded(&component, &kUserControlOnly), STATUS_SUCCESS);
    EXPECT_EQ(Component_Get_User_Control_Fn(&component, &use, routine), STATUS_SUCCESS);
    return use;
  }

  // The descriptors an enumeration reports, in its order.
  static std::vector<std::pair<ULONG, ULONG64>> enumerate_all() {
    std::vector<std::pair<ULONG, ULONG64>> seen;
    // Fills `seen` through collect, in the order the enumeration reports the components.
    EXPECT_EQ(Component_Mgmt_Enum_Components(collect, &seen), STATUS_SUCCESS);
    return seen;
  }

  // Appends the number and instance; the failing return shows that the enumeration goes on and
  // still succeeds whatever its callback answers.
  static NTSTATUS collect(const ComponentDescriptor* component, PVOID context) {
    static_cast<std::vector<std::pair<ULONG, ULONG64>>*>(context)->emplace_back(component->number, component->instance);
    return STATUS_UNSUCCESSFUL;  // ignored
  }
};

TEST_F(ComponentsTest, RegistrationMakesAComponentLoadedWithoutActivationTimes) {
  // Registration alone reports COMPONENT_LOADED with both activation times 0, and lookup by number
  // finds 5 but not 6.
  const auto component = descriptor(5, 7);
  ASSERT_EQ(Component_Notify_Loaded(&component, &kAllRoutines), STATUS_SUCCESS);
  EXPECT_EQ(status_of(component), COMPONENT_LOADED);
  const ComponentStatusEx status = status_ex_of(component);
  EXPECT_EQ(status.status, COMPONENT_LOADED);
  EXPECT_EQ(status.activation_system_time, 0u);
  EXPECT_EQ(status.activation_tick_count, 0u);
  EXPECT_TRUE(Component_Mgmt_Is_Component_Loaded(5));
  EXPECT_FALSE(Component_Mgmt_Is_Component_Loaded(6));
  EXPECT_TRUE(change_calls.empty()) << "registration calls no routine";
  // After unregistration, the lookup by number fails at once.
  EXPECT_EQ(Component_Notify_Unloaded(&component), STATUS_SUCCESS);
  EXPECT_FALSE(Component_Mgmt_Is_Component_Loaded(5));
}

TEST_F(ComponentsTest, InstancesAreDistinctComponentsAndTheReservedWordIsNotCompared) {
  // Same number, different instances: a status report on one leaves the other at COMPONENT_LOADED.
  const auto first = descriptor(5, 1);
  const auto second = descriptor(5, 2);
  ASSERT_EQ(Component_Notify_Loaded(&first, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(Component_Notify_Loaded(&second, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(Component_Notify_Changed_Status(&second, COMPONENT_ACTIVATED), STATUS_SUCCESS);
  EXPECT_EQ(status_of(first), COMPONENT_LOADED);
  EXPECT_EQ(status_of(second), COMPONENT_ACTIVATED);
  ComponentDescriptor second_with_reserved = second;
  // Lookups still find the component, so descriptors are matched on number and instance only.
  second_with_reserved.reserved = 0x55;
  EXPECT_EQ(status_of(second_with_reserved), COMPONENT_ACTIVATED);
  EXPECT_EQ(Component_Notify_Unloaded(&first), STATUS_SUCCESS);
  EXPECT_EQ(Component_Notify_Unloaded(&second_with_reserved), STATUS_SUCCESS);
}

TEST_F(ComponentsTest, StoresEveryReportedStatus) {
  const auto component = descriptor(5);
  ASSERT_EQ(Component_Notify_Loaded(&component, nullptr), STATUS_SUCCESS);
  // Statuses are stored as reported, even COMPONENT_UNLOADED or a step back to LOADED, with no
  // transition rules.
  for (ULONG status :
       {COMPONENT_ACTIVATED, COMPONENT_DEACTIVATED, COMPONENT_LOADED, COMPONENT_UNLOADED, COMPONENT_ACTIVATED}) {
    SCOPED_TRACE(status);
    ASSERT_EQ(Component_Notify_Changed_Status(&component, status), STATUS_SUCCESS);
    EXPECT_EQ(status_of(component), status);
  }
  EXPECT_EQ(Component_Notify_Unloaded(&component), STATUS_SUCCESS);
}

TEST_F(ComponentsTest, ActivationStampsTheSystemTimeAndTickCountAndOtherStatusesKeepThem) {
  const auto component = descriptor(5);
  ASSERT_EQ(Component_Notify_Loaded(&component, nullptr), STATUS_SUCCESS);
  // Activation happens 5 s after the start, so the stamps must read start plus 5 s and not the
  // registration time.
  advance(seconds(5));
  ASSERT_EQ(Component_Notify_Changed_Status(&component, COMPONENT_ACTIVATED), STATUS_SUCCESS);
  ComponentStatusEx status = status_ex_of(component);
  EXPECT_EQ(status.status, COMPONENT_ACTIVATED);
  EXPECT_EQ(status.activation_system_time, 133'485'408'050'000'000u) << "2024-01-01 00:00:05 UTC";
  EXPECT_EQ(status.activation_tick_count, 38'720u) << "(600 s + 5 s) / 15.625 ms";
  // The same expectations written from the fixture's constants: start system time plus 5 s, and
  // (start interrupt time plus 5 s) divided by the increment.
  EXPECT_EQ(status.activation_system_time, kStartSystemTime + seconds(5));
  EXPECT_EQ(status.activation_tick_count, (kStartInterruptTime + seconds(5)) / KM_TIME_INCREMENT);

  // A later status other than ACTIVATED leaves both stamps at their activation values.
  advance(seconds(3));
  ASSERT_EQ(Component_Notify_Changed_Status(&component, COMPONENT_DEACTIVATED), STATUS_SUCCESS);
  status = status_ex_of(component);
  EXPECT_EQ(status.status, COMPONENT_DEACTIVATED);
  EXPECT_EQ(status.activation_system_time, kStartSystemTime + seconds(5)) << "kept";
  EXPECT_EQ(status.activation_tick_count, 38'720u);
  EXPECT_EQ(Component_Notify_Unloaded(&component), STATUS_SUCCESS);
}

// ---- Component_Mgmt_Change_Status

struct ChangeCase {
  const char* why;
  ULONG initial;  // reported before the request, which comes 1 s later
  // Whether the component is registered with kAllRoutines or with no control at all.
  bool routines;
  ULONG request;
  NTSTATUS routine_result;
  NTSTATUS expected;
  // Whether the request must reach record_change exactly once.
  bool routine_called;
  // record_change reports no status, so in the cases where a routine runs the status stays at
  // `initial`.
  ULONG status_after;
  bool stamps;  // the activation times become those of the request
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.why; }

class ChangeStatusTest : public ComponentsTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeStatusTest, FollowsTheRulesOfItsRequest) {
  const ChangeCase& c = GetParam();
  const auto component = descriptor(5, 3);
  // Reporting `initial` by itself already stamps the times at the start when it is
  // COMPONENT_ACTIVATED.
  ASSERT_EQ(Component_Notify_Loaded(&component, c.routines ? &kAllRoutines : nullptr), STATUS_SUCCESS);
  ASSERT_EQ(Component_Notify_Changed_Status(&component, c.initial), STATUS_SUCCESS);
  // The request comes 1 s later, so a stamp taken by the request differs from one taken by the
  // initial report.
  advance(seconds(1));
  change_result = c.routine_result;

  EXPECT_EQ(Component_Mgmt_Change_Status(&component, c.request), c.expected);

  // The routine sees the caller's descriptor, a null reserved argument, and the registry's lock
  // held.
  if (c.routine_called) {
    ASSERT_EQ(change_calls.size(), 1u);
    EXPECT_EQ(change_calls[0].request, c.request);
    EXPECT_EQ(change_calls[0].descriptor.number, 5u);
    EXPECT_EQ(change_calls[0].descriptor.instance, 3u);
    EXPECT_EQ(change_calls[0].reserved, nullptr);
    EXPECT_EQ(change_calls[0].irql, DISPATCH_LEVEL) << "under the registry's spin lock";
  } else {
    EXPECT_TRUE(change_calls.empty());
  }
  const ComponentStatusEx status = status_ex_of(component);
  EXPECT_EQ(status.status, c.status_after);
  // Only an initial ACTIVATED report stamps, at the start time. For example, a DEACTIVATED initial
  // status with no stamping request leaves 0, while a renewed ACTIVATED expects start plus 1 s.
  const ULONG64 stamped_before = c.initial == COMPONENT_ACTIVATED ? kStartSystemTime : 0;
  EXPECT_EQ(status.activation_system_time, c.stamps ? kStartSystemTime + seconds(1) : stamped_before);
  EXPECT_EQ(Component_Notify_Unloaded(&component), STATUS_SUCCESS);
}

// A failure code, so the cases can check that a routine's error is passed on and logged.
constexpr NTSTATUS kRoutineFailure = STATUS_ACCESS_DENIED;

// The table's rules: unloaded components are refused; a routine runs for activate from LOADED or
// DEACTIVATED and for deactivate from LOADED or ACTIVATED; its result is returned, and any success
// code, STATUS_PENDING included, stamps on activate; without routines the registry sets the
// status; ACTIVATED already, or DEACTIVATED already for a deactivate, skips the routine and
// succeeds; request 2 is invalid.
INSTANTIATE_TEST_SUITE_P(
    Requests, ChangeStatusTest,
    ::testing::Values(ChangeCase{"activating an unloaded component is refused", COMPONENT_UNLOADED, true, CSR_ACTIVATE,
                                 STATUS_SUCCESS, STATUS_UNSUCCESSFUL, false, COMPONENT_UNLOADED, false},
                      ChangeCase{"a loaded component is activated by its routine, which reports its status itself",
                                 COMPONENT_LOADED, true, CSR_ACTIVATE, STATUS_SUCCESS, STATUS_SUCCESS, true,
                                 COMPONENT_LOADED, true},
                      ChangeCase{"the routine's success code is the result", COMPONENT_LOADED, true, CSR_ACTIVATE,
                                 STATUS_PENDING, STATUS_PENDING, true, COMPONENT_LOADED, true},
                      ChangeCase{"a failing activate routine stamps nothing", COMPONENT_LOADED, true, CSR_ACTIVATE,
                                 kRoutineFailure, kRoutineFailure, true, COMPONENT_LOADED, false},
                      ChangeCase{"without routines the registry activates", COMPONENT_LOADED, false, CSR_ACTIVATE,
                                 STATUS_SUCCESS, STATUS_SUCCESS, false, COMPONENT_ACTIVATED, true},
                      ChangeCase{"an activated component without routines: 0 and new times", COMPONENT_ACTIVATED, false,
                                 CSR_ACTIVATE, STATUS_SUCCESS, STATUS_SUCCESS, false, COMPONENT_ACTIVATED, true},
                      ChangeCase{"an activated component is not activated again, but its times are renewed",
                                 COMPONENT_ACTIVATED, true, CSR_ACTIVATE, kRoutineFailure, STATUS_SUCCESS, false,
                                 COMPONENT_ACTIVATED, true},
                      ChangeCase{"a deactivated component is activated by its routine", COMPONENT_DEACTIVATED, true,
                                 CSR_ACTIVATE, STATUS_SUCCESS, STATUS_SUCCESS, true, COMPONENT_DEACTIVATED, true},
                      ChangeCase{"deactivating an unloaded component is refused", COMPONENT_UNLOADED, true,
                                 CSR_DEACTIVATE, STATUS_SUCCESS, STATUS_UNSUCCESSFUL, false, COMPONENT_UNLOADED, false},
                      ChangeCase{"a merely loaded component goes through its deactivate routine", COMPONENT_LOADED,
                                 true, CSR_DEACTIVATE, STATUS_SUCCESS, STATUS_SUCCESS, true, COMPONENT_LOADED, false},
                      ChangeCase{"a failing deactivate routine's status is the result", COMPONENT_ACTIVATED, true,
                                 CSR_DEACTIVATE, kRoutineFailure, kRoutineFailure, true, COMPONENT_ACTIVATED, false},
                      ChangeCase{"a deactivated component is left alone", COMPONENT_DEACTIVATED, true, CSR_DEACTIVATE,
                                 kRoutineFailure, STATUS_SUCCESS, false, COMPONENT_DEACTIVATED, false},
                      ChangeCase{"without routines the registry deactivates", COMPONENT_ACTIVATED, false,
                                 CSR_DEACTIVATE, STATUS_SUCCESS, STATUS_SUCCESS, false, COMPONENT_DEACTIVATED, false},
                      ChangeCase{"any other request is refused", COMPONENT_ACTIVATED, true, 2, STATUS_SUCCESS,
                                 STATUS_INVALID_PARAMETER, false, COMPONENT_ACTIVATED, false}),
    [](const ::testing::TestParamInfo<ChangeCase>& case_info) { return "case" + std::to_string(case_info.index); });

// The routines are expected to report their new status; they do so under the registry's lock,
// which they already hold.
NTSTATUS activate_by_reporting(ULONG, const ComponentDescriptor* component, PVOID) {
  // Calls back into the registry while the change still holds its lock; the test below shows that
  // this re-entry succeeds.
  return Component_Notify_Changed_Status(component, COMPONENT_ACTIVATED);
}

TEST_F(ComponentsTest, RoutinesMayReportTheirStatusThroughTheRegistry) {
  const auto component = descriptor(5);
  // Only an activate routine; the other slots are null.
  const ComponentControl control = {activate_by_reporting, nullptr, nullptr};
  ASSERT_EQ(Component_Notify_Loaded(&component, &control), STATUS_SUCCESS);
  advance(seconds(2));
  EXPECT_EQ(Component_Mgmt_Change_Status(&component, CSR_ACTIVATE), STATUS_SUCCESS);
  const ComponentStatusEx status = status_ex_of(component);
  EXPECT_EQ(status.status, COMPONENT_ACTIVATED);
  // The report inside the routine and the change's own stamp both fall at start plus 2 s, since
  // the clock does not move in between.
  EXPECT_EQ(status.activation_system_time, kStartSystemTime + seconds(2));
  EXPECT_EQ(Component_Notify_Unloaded(&component), STATUS_SUCCESS);
}

// A routine that unregisters its own component: the change must not touch the freed record when
// it stamps the activation times afterwards (AddressSanitizer watches).
NTSTATUS activate_by_unregistering(ULONG, const ComponentDescriptor* component, PVOID) {
  // Unregisters at DISPATCH_LEVEL from inside the change, while the registry's lock is held.
  return Component_Notify_Unloaded(component);
}

TEST_F(ComponentsTest, AnActivateRoutineMayUnregisterItsOwnComponent) {
  const auto component = descriptor(5);
  const ComponentControl control = {activate_by_unregistering, nullptr, nullptr};
  ASSERT_EQ(Component_Notify_Loaded(&component, &control), STATUS_SUCCESS);
  // The routine's success is returned although its component no longer exists when the change
  // ends.
  EXPECT_EQ(Component_Mgmt_Change_Status(&component, CSR_ACTIVATE), STATUS_SUCCESS);
  // The registry's use was the last one, so the record is released inside the routine and no wait
  // is logged.
  EXPECT_FALSE(Component_Mgmt_Is_Component_Loaded(5));
  EXPECT_EQ(count_lines("info | Waiting for last component(5) release"), 0u) << "the change holds no use";
  EXPECT_EQ(count_lines("info | Last component(5) released"), 1u);
}

// ---- Failures

// One call of a table whose calls share an expected result.
struct CallCase {
  // The label shown by SCOPED_TRACE when the call's result differs.
  const char* call;
  // Runs the call with the test's locals captured by reference.
  std::function<NTSTATUS()> run;
};

TEST_F(ComponentsTest, UnregisteredComponentsAreNotFound) {
  // Same number as the registered component but another instance, so every lookup below must also
  // match on instance.
  const auto missing = descriptor(9);
  const auto present = descriptor(9, 1);
  ASSERT_EQ(Component_Notify_Loaded(&present, &kAllRoutines), STATUS_SUCCESS);
  ULONG status = 0x77;
  ComponentObject* use = nullptr;
  ComponentUserControlFn routine = nullptr;
  const CallCase cases[] = {
      {"Component_Notify_Changed_Status", [&] { return Component_Notify_Changed_Status(&missing, 2); }},
      {"Component_Notify_Unloaded", [&] { return Component_Notify_Unloaded(&missing); }},
      {"Component_Mgmt_Change_Status", [&] { return Component_Mgmt_Change_Status(&missing, CSR_ACTIVATE); }},
      {"Component_Mgmt_Get_Status", [&] { return Component_Mgmt_Get_Status(&missing, &status); }},
      {"Component_Get_User_Control_Fn", [&] { return Component_Get_User_Control_Fn(&missing, &use, &routine); }},
      {"Component_Singleton_Get_User_Control",
       [&] { return Component_Singleton_Get_User_Control(10, &use, &routine); }},
      {"Component_Lock_And_Call_User_Control_Fn",
       [&] { return Component_Lock_And_Call_User_Control_Fn(&missing, nullptr); }},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.run(), STATUS_NOT_FOUND);
  }
  // No failing call wrote any of its outputs.
  EXPECT_EQ(status, 0x77u) << "nothing reported";
  EXPECT_EQ(use, nullptr);
  EXPECT_EQ(routine, nullptr);
  EXPECT_TRUE(change_calls.empty());
  EXPECT_EQ(user_control_calls, 0);
  // Of the notify calls, only the unregistration logs its failed lookup.
  EXPECT_EQ(count_lines("err  | Component_Notify_Changed_Status(Unloaded) failed: 0xC0000225"), 1u);
  // Three user-control calls fail their lookup, but only one of them logs it.
  EXPECT_EQ(count_lines("err  | Getting component control routine failed: 0xC0000225"), 1u);
  EXPECT_EQ(status_of(present), COMPONENT_LOADED) << "the other instance is untouched";
  EXPECT_EQ(Component_Notify_Unloaded(&present), STATUS_SUCCESS);
}

TEST_F(ComponentsTest, StatusExOfAnUnregisteredComponentIsAllZeros) {
  const auto missing = descriptor(9);
  ComponentStatusEx status;
  // A fill of 0xA5 shows that the call writes the zeros itself instead of leaving the output
  // untouched.
  std::memset(&status, 0xA5, sizeof status);
  EXPECT_EQ(Component_Mgmt_Get_StatusEx(&missing, &status), STATUS_NOT_FOUND);
  EXPECT_EQ(status.status, 0u);
  EXPECT_EQ(status.activation_system_time, 0u);
  EXPECT_EQ(status.activation_tick_count, 0u);
}

TEST_F(ComponentsTest, NullArgumentsAreRefused) {
  const auto component = descriptor(5);
  ASSERT_EQ(Component_Notify_Loaded(&component, &kAllRoutines), STATUS_SUCCESS);
  ULONG status;
  ComponentStatusEx status_ex;
  ComponentObject* use = nullptr;
  ComponentUserControlFn routine = nullptr;
  const CallCase cases[] = {
      {"Component_Notify_Loaded", [&] { return Component_Notify_Loaded(nullptr, &kAllRoutines); }},
      {"Component_Notify_Unloaded", [&] { return Component_Notify_Unloaded(nullptr); }},
      {"Component_Notify_Changed_Status", [&] { return Component_Notify_Changed_Status(nullptr, 2); }},
      {"Component_Mgmt_Change_Status", [&] { return Component_Mgmt_Change_Status(nullptr, CSR_ACTIVATE); }},
      {"Component_Mgmt_Get_Status descriptor", [&] { return Component_Mgmt_Get_Status(nullptr, &status); }},
      {"Component_Mgmt_Get_Status output", [&] { return Component_Mgmt_Get_Status(&component, nullptr); }},
      {"Component_Mgmt_Get_StatusEx descriptor", [&] { return Component_Mgmt_Get_StatusEx(nullptr, &status_ex); }},
      {"Component_Mgmt_Get_StatusEx output", [&] { return Component_Mgmt_Get_StatusEx(&component, nullptr); }},
      {"Component_Mgmt_Enum_Components", [&] { return Component_Mgmt_Enum_Components(nullptr, nullptr); }},
      {"Component_Mgmt_Enum_Instances", [&] { return Component_Mgmt_Enum_Instances(5, nullptr, nullptr); }},
      {"Component_Get_User_Control_Fn descriptor",
       [&] { return Component_Get_User_Control_Fn(nullptr, &use, &routine); }},
      {"Component_Get_User_Control_Fn component",
       [&] { return Component_Get_User_Control_Fn(&component, nullptr, &routine); }},
      {"Component_Get_User_Control_Fn routine",
       [&] { return Component_Get_User_Control_Fn(&component, &use, nullptr); }},
      {"Component_Singleton_Get_User_Control component",
       [&] { return Component_Singleton_Get_User_Control(5, nullptr, &routine); }},
      {"Component_Singleton_Get_User_Control routine",
       [&] { return Component_Singleton_Get_User_Control(5, &use, nullptr); }},
      {"Component_Lock_And_Call_User_Control_Fn",
       [&] { return Component_Lock_And_Call_User_Control_Fn(nullptr, nullptr); }},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.run(), STATUS_INVALID_PARAMETER);
  }
  // No refused getter wrote a use.
  EXPECT_EQ(use, nullptr);
  EXPECT_EQ(user_control_calls, 0);
  // Unlock accepts both a null pointer and a pointer to a null use, and does nothing.
  Component_Unlock(nullptr);  // ignored
  Component_Unlock(&use);     // ignored
  EXPECT_EQ(Component_Notify_Unloaded(&component), STATUS_SUCCESS);
  // Unregistration found no use other than the registry's, so no refused call took one.
  EXPECT_EQ(count_lines("Waiting for last component(5) release"), 0u) << "no use was left behind";
}

// Announcing a registered descriptor again would add a second entry that no lookup by descriptor
// could ever reach: its status would be set on the first and its unregistration would remove
// the first. It is refused and changes nothing.
TEST_F(ComponentsTest, ASecondAnnouncementOfARegisteredDescriptorIsRefusedAndChangesNothing) {
  const auto component = descriptor(5, 4);
  // The first registration has no change routines; the refused second one would have brought
  // kAllRoutines.
  ASSERT_EQ(Component_Notify_Loaded(&component, &kUserControlOnly), STATUS_SUCCESS);
  ASSERT_EQ(Component_Notify_Changed_Status(&component, COMPONENT_ACTIVATED), STATUS_SUCCESS);
  const ComponentStatusEx before = status_ex_of(component);
  // A second later, so any re-stamping of the times would show.
  advance(seconds(1));

  EXPECT_EQ(Component_Notify_Loaded(&component, &kAllRoutines), STATUS_OBJECT_NAME_COLLISION);
  // The refusal comes from CreateComponentObject and is logged once.
  EXPECT_EQ(count_lines("err  | CreateComponentObject failed: 0xC0000035"), 1u);

  const ComponentStatusEx after = status_ex_of(component);
  EXPECT_EQ(after.status, COMPONENT_ACTIVATED) << "not set back to loaded";
  EXPECT_EQ(after.activation_system_time, before.activation_system_time);
  // The registry's own component and a single entry for 5/4.
  EXPECT_EQ((enumerate_all()), (std::vector<std::pair<ULONG, ULONG64>>{{17, 0}, {5, 4}}));
  // The registry deactivates by itself because the kept control has no change routines.
  EXPECT_EQ(Component_Mgmt_Change_Status(&component, CSR_DEACTIVATE), STATUS_SUCCESS);
  EXPECT_TRUE(change_calls.empty()) << "the first registration's routines (none) are kept";

  EXPECT_EQ(Component_Notify_Unloaded(&component), STATUS_SUCCESS);
  // A single unregistration removes the component entirely, so no duplicate entry exists.
  EXPECT_FALSE(Component_Mgmt_Is_Component_Loaded(5)) << "no second entry is left behind";
}

TEST_F(ComponentsTest, RegistrationFailsCleanlyWhenNoComponentCanBeAllocated) {
  const auto component = descriptor(5);
  // Makes the first following allocation under the components' pool tag fail.
  km::control::fail_nth_allocation(km::pool_tag("tAci"), 1);
  EXPECT_EQ(Component_Notify_Loaded(&component, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  // Both the object creation and CreateComponentObject log the failure, each once.
  EXPECT_EQ(count_lines("err  | obj_create(component) failed: 0xC000009A"), 1u);
  EXPECT_EQ(count_lines("err  | CreateComponentObject failed: 0xC000009A"), 1u);
  // A failed creation leaves nothing registered.
  EXPECT_FALSE(Component_Mgmt_Is_Component_Loaded(5));
  EXPECT_EQ(Component_Notify_Loaded(&component, nullptr), STATUS_SUCCESS) << "the next allocation succeeds";
  EXPECT_EQ(Component_Notify_Unloaded(&component), STATUS_SUCCESS);
}

// ---- Enumeration

TEST_F(ComponentsTest, EnumerationFollowsRegistrationOrderAndReturnsZero) {
  // Registered in this order, then 3 is unregistered and registered again, which moves it to the
  // end.
  const ComponentDescriptor components[] = {descriptor(5, 0), descriptor(3, 0), descriptor(5, 1), descriptor(9, 0)};
  for (const auto& component : components) ASSERT_EQ(Component_Notify_Loaded(&component, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(Component_Notify_Unloaded(&components[1]), STATUS_SUCCESS);
  ASSERT_EQ(Component_Notify_Loaded(&components[1], nullptr), STATUS_SUCCESS);

  EXPECT_EQ((enumerate_all()), (std::vector<std::pair<ULONG, ULONG64>>{{17, 0}, {5, 0}, {5, 1}, {9, 0}, {3, 0}}))
      << "Corbel's own component first; a registered-again component goes last";
  std::vector<std::pair<ULONG, ULONG64>> fives;
  // Only instances of number 5, in registration order.
  EXPECT_EQ(Component_Mgmt_Enum_Instances(5, collect, &fives), STATUS_SUCCESS);
  EXPECT_EQ(fives, (std::vector<std::pair<ULONG, ULONG64>>{{5, 0}, {5, 1}}));
  std::vector<std::pair<ULONG, ULONG64>> none;
  // A number with no instances succeeds without calling the callback.
  EXPECT_EQ(Component_Mgmt_Enum_Instances(4, collect, &none), STATUS_SUCCESS);
  EXPECT_TRUE(none.empty());
  for (const auto& component : components) EXPECT_EQ(Component_Notify_Unloaded(&component), STATUS_SUCCESS);
}

// Records the IRQL of each callback and unregisters every instance of 5 while the enumeration is
// still walking the list.
NTSTATUS unregister_fives(const ComponentDescriptor* component, PVOID context) {
  static_cast<std::vector<KIRQL>*>(context)->push_back(KeGetCurrentIrql());
  if (component->number == 5) Component_Notify_Unloaded(component);
  return STATUS_SUCCESS;
}

TEST_F(ComponentsTest, EnumerationCallbacksRunUnderTheLockAndMayUnregisterTheirComponent) {
  const ComponentDescriptor components[] = {descriptor(5, 0), descriptor(5, 1), descriptor(9, 0)};
  for (const auto& component : components) ASSERT_EQ(Component_Notify_Loaded(&component, nullptr), STATUS_SUCCESS);
  std::vector<KIRQL> irqls;
  EXPECT_EQ(Component_Mgmt_Enum_Components(unregister_fives, &irqls), STATUS_SUCCESS);
  // Four callbacks: the registry's own component and the three registered ones, so removing the
  // current entry does not cut the walk short.
  EXPECT_EQ(irqls, (std::vector<KIRQL>{DISPATCH_LEVEL, DISPATCH_LEVEL, DISPATCH_LEVEL, DISPATCH_LEVEL}));
  // Both 5 instances are gone and the walk left 9 in place.
  EXPECT_EQ((enumerate_all()), (std::vector<std::pair<ULONG, ULONG64>>{{17, 0}, {9, 0}}));
  EXPECT_EQ(Component_Notify_Unloaded(&components[2]), STATUS_SUCCESS);
}

// ---- User control

TEST_F(ComponentsTest, SingletonGetterHandsOutTheFirstRegisteredInstanceWithAUse) {
  const auto first = descriptor(5, 8);
  // Registered second despite its lower instance, so the getter below must pick by registration
  // order and not by instance.
  const auto second = descriptor(5, 2);
  // Only the first instance has a user-control routine.
  ASSERT_EQ(Component_Notify_Loaded(&first, &kUserControlOnly), STATUS_SUCCESS);
  ASSERT_EQ(Component_Notify_Loaded(&second, nullptr), STATUS_SUCCESS);

  ComponentObject* use = nullptr;
  ComponentUserControlFn routine = nullptr;
  // Looks the component up by number alone and hands out a use and the routine.
  ASSERT_EQ(Component_Singleton_Get_User_Control(5, &use, &routine), STATUS_SUCCESS);
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(routine, &record_user_control);
  EXPECT_EQ(use->descriptor.instance, 8u);
  EXPECT_EQ(use->use_count, 2) << "the registry's use and this one";
  Component_Unlock(&use);
  EXPECT_EQ(use, nullptr) << "the pointer is cleared";

  // The lookup by descriptor hands out a use too: 2 again, since the earlier use was given back.
  ASSERT_EQ(Component_Get_User_Control_Fn(&first, &use, &routine), STATUS_SUCCESS);
  EXPECT_EQ(use->use_count, 2);
  Component_Unlock(&use);
  EXPECT_EQ(Component_Notify_Unloaded(&first), STATUS_SUCCESS);
  EXPECT_EQ(Component_Notify_Unloaded(&second), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Waiting for last component(5) release"), 0u) << "every use was given back";
}

TEST_F(ComponentsTest, GettersOfAComponentWithoutUserControlRoutineHandOutNothing) {
  // Number 1 is free here; the control has both change routines but no user-control routine.
  const auto component = descriptor(1);
  const ComponentControl routines_but_no_user_control = {record_change, record_change, nullptr};
  ASSERT_EQ(Component_Notify_Loaded(&component, &routines_but_no_user_control), STATUS_SUCCESS);
  // Outputs preset to non-null values show that the getters clear them on failure.
  ComponentObject* use = reinterpret_cast<ComponentObject*>(0x1);
  ComponentUserControlFn routine = &record_user_control;
  EXPECT_EQ(Component_Singleton_Get_User_Control(1, &use, &routine), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(use, nullptr);
  EXPECT_EQ(routine, nullptr);
  EXPECT_EQ(Component_Get_User_Control_Fn(&component, &use, &routine), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(use, nullptr);
  EXPECT_EQ(routine, nullptr);
  // Lock-and-call refuses in the same way without calling anything.
  EXPECT_EQ(Component_Lock_And_Call_User_Control_Fn(&component, nullptr), STATUS_NOT_IMPLEMENTED);
  // Three refusals, one log line.
  EXPECT_EQ(count_lines("err  | Getting component control routine failed: 0xC0000002"), 1u);
  EXPECT_EQ(Component_Notify_Unloaded(&component), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Waiting for last component(1) release"), 0u) << "no use was taken";
}

TEST_F(ComponentsTest, LockAndCallRunsTheRoutineOutsideTheLockWithAUseItGivesBack) {
  const auto component = descriptor(5, 6);
  ComponentUserControlFn routine = nullptr;
  // The test keeps its own use for the whole test, so the counts below start at 2.
  ComponentObject* held = register_in_use(component, &routine);
  ASSERT_NE(held, nullptr);
  observed_component = held;
  int request = 0;

  struct Case {
    NTSTATUS routine_result;
  };
  // Success, pending and failure: the routine's result is returned unchanged in each case.
  for (const Case c : {Case{STATUS_SUCCESS}, Case{STATUS_PENDING}, Case{kRoutineFailure}}) {
    SCOPED_TRACE(c.routine_result);
    user_control_result = c.routine_result;
    // The request pointer is passed through to the routine as is.
    EXPECT_EQ(Component_Lock_And_Call_User_Control_Fn(&component, &request), c.routine_result);
    EXPECT_EQ(user_control_descriptor, &component) << "called with the caller's descriptor";
    EXPECT_EQ(user_control_request, &request);
    EXPECT_EQ(user_control_irql, PASSIVE_LEVEL) << "outside the registry's lock";
    // Read inside the routine through observed_component.
    EXPECT_EQ(use_count_during_call, 3) << "the registry's, the test's and the call's";
    EXPECT_EQ(held->use_count, 2) << "the call's use is given back";
  }
  EXPECT_EQ(count_lines("err  | Control routine call failed: 0xC0000022"), 1u) << "only the failure is logged";
  // One call per case.
  EXPECT_EQ(user_control_calls, 3);
  // Gives back the test's use, so the unregistration below does not wait.
  Component_Unlock(&held);
  EXPECT_EQ(Component_Notify_Unloaded(&component), STATUS_SUCCESS);
}

// ---- Unregistration

TEST_F(ComponentsTest, UnregistrationRemovesAtOnceAndWaitsForTheLastUserIn200MillisecondSteps) {
  const auto component = descriptor(5);
  ComponentUserControlFn routine = nullptr;
  // The test holds a use, so the unregistration below must wait for it.
  ComponentObject* use = register_in_use(component, &routine);
  ASSERT_NE(use, nullptr);

  // Virtual time: the unloader's return is measured against this.
  const ULONGLONG start = KeQueryInterruptTime();
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::atomic<ULONGLONG> returned_at{0};
  // Runs the unregistration on its own thread, since it blocks until the test gives its use back.
  SystemThread unloader([&] {
    result = Component_Notify_Unloaded(&component);
    returned_at = KeQueryInterruptTime();
  });
  // Lets the unloader run until it waits; by then the component is already removed from the
  // registry.
  run_until_idle();
  EXPECT_FALSE(Component_Mgmt_Is_Component_Loaded(5)) << "new lookups fail at once";
  ComponentObject* late_use = nullptr;
  ComponentUserControlFn late_routine = nullptr;
  EXPECT_EQ(Component_Get_User_Control_Fn(&component, &late_use, &late_routine), STATUS_NOT_FOUND);
  // The first poll, at 0 ms, logs once.
  EXPECT_EQ(count_lines("info | Waiting for last component(5) release"), 1u);

  // Polls at 0, 200 and 400 ms; the user lets go at 500 ms, the poll at 600 ms sees it.
  advance(milliseconds(500));
  // Three polls logged by 500 ms: at 0, 200 and 400 ms.
  EXPECT_EQ(count_lines("info | Waiting for last component(5) release"), 3u);
  EXPECT_FALSE(unloader.finished());
  // The routine handed out with the use stays callable while the use is held.
  EXPECT_EQ(routine(nullptr, nullptr), STATUS_SUCCESS) << "the holder may still call the component";
  Component_Unlock(&use);
  // 599 ms in total: the next poll, at 600 ms, has not come yet.
  advance(milliseconds(99));
  EXPECT_FALSE(unloader.finished());
  // 601 ms: the 600 ms poll sees the use given back and the unloader returns.
  advance(milliseconds(2));
  EXPECT_TRUE(unloader.finished());
  unloader.join();

  EXPECT_EQ(result, STATUS_SUCCESS);
  // Returns exactly at the 600 ms poll, not when the use was given back at 500 ms.
  EXPECT_EQ(returned_at, start + milliseconds(600));
  // The poll that found the last use gone logs no further waiting line.
  EXPECT_EQ(count_lines("info | Waiting for last component(5) release"), 3u);
  EXPECT_EQ(count_lines("info | Last component(5) released"), 1u);
}

TEST_F(ComponentsTest, UnregistrationAbovePassiveLevelLeavesTheComponentToItsLastUser) {
  const auto component = descriptor(5);
  ComponentUserControlFn routine = nullptr;
  ComponentObject* use = register_in_use(component, &routine);
  ASSERT_NE(use, nullptr);

  KIRQL previous;
  // Raised to DISPATCH_LEVEL, where unregistration cannot wait.
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  const NTSTATUS result = Component_Notify_Unloaded(&component);
  KeLowerIrql(previous);

  // It returns at once with success while the holder still has its use.
  EXPECT_EQ(result, STATUS_SUCCESS);
  EXPECT_EQ(count_lines("info | Waiting for last component(5) release"), 1u);
  // The registry gives up its own use and logs both lines, leaving the rest to the holder.
  EXPECT_EQ(count_lines("info | Last component(5) released"), 1u);
  EXPECT_FALSE(Component_Mgmt_Is_Component_Loaded(5));
  EXPECT_EQ(use->use_count, 1) << "only the holder's use is left";
  // Unregistration marks the record UNLOADED, which stays readable through the holder's use.
  EXPECT_EQ(use->status, static_cast<ULONG>(COMPONENT_UNLOADED));
  Component_Unlock(&use);  // frees the component: the leak check at tear-down sees it
}

// ---- Inner steps

TEST_F(ComponentsTest, CreationHandsOutARegisteredComponentWithAUse) {
  const auto component = descriptor(5);
  // A local copy, so the checks below show that the object keeps the routines in its own control
  // field.
  const ComponentControl control = kAllRoutines;
  ComponentObject* created = nullptr;
  ASSERT_EQ(CreateComponentObject(&component, &control, &created), STATUS_SUCCESS);
  ASSERT_NE(created, nullptr);
  // The registry's creation use plus the one handed out.
  EXPECT_EQ(created->use_count, 2);
  EXPECT_EQ(created->control.activate, &record_change);
  EXPECT_EQ(created->control.user_control, &record_user_control);
  EXPECT_EQ(created->status, static_cast<ULONG>(COMPONENT_UNLOADED)) << "Component_Notify_Loaded sets the status";
  // Creation alone already registers the component.
  EXPECT_TRUE(Component_Mgmt_Is_Component_Loaded(5));
  // Gives back the handed-out use first, so the unregistration does not wait.
  Component_Unlock(&created);
  EXPECT_EQ(Component_Notify_Unloaded(&component), STATUS_SUCCESS);
}

TEST_F(ComponentsTest, AUseOfADyingComponentFailsAndLeavesItsUseCountRaised) {
  // A component whose last reference is gone, as a racing release would leave it.
  struct {
    ObjHeader header;
    ComponentObject body;
  } dying{};
  ComponentObject* used = nullptr;
  // The use count goes from 0 to 1 and stays there, the reference fails, and nothing is handed
  // out.
  EXPECT_EQ(UseComponentObject(&dying.body, &used), STATUS_OBJECT_NO_LONGER_EXISTS);
  EXPECT_EQ(used, nullptr);
  EXPECT_EQ(dying.body.use_count, 1);
  // The reference count stays 0 because the failure is found before a reference is taken.
  EXPECT_EQ(dying.header.count, 0) << "no reference was taken";
  EXPECT_EQ(count_lines("err  | UseComponentObject failed: 0xC0000229"), 1u);

  // Null arguments are refused before the object is touched.
  EXPECT_EQ(UseComponentObject(nullptr, &used), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(UseComponentObject(&dying.body, nullptr), STATUS_INVALID_PARAMETER);
}

// ---- Concurrency

// Users call the component from several threads while it is unregistered, and register and
// unregister components of their own meanwhile: each call either reaches the routine with a use
// it gives back, or finds nothing; the unregistration returns once the last use is back.
TEST_F(ComponentsTest, UsersRacingUnregistrationEitherCallOrFindNothing) {
  const auto component = descriptor(5);
  // Only a user-control routine, which counts its calls.
  const ComponentControl counting = {nullptr, nullptr, count_user_control};
  ASSERT_EQ(Component_Notify_Loaded(&component, &counting), STATUS_SUCCESS);
  // 4 users each make 200 calls, so 800 calls end up either reached or not found.
  constexpr int kUsers = 4;
  constexpr int kCalls = 200;
  std::atomic<int> reached{0};
  std::atomic<int> not_found{0};
  std::atomic<int> unexpected{0};
  std::vector<std::unique_ptr<SystemThread>> users;
  for (int user = 0; user < kUsers; ++user) {
    users.push_back(std::make_unique<SystemThread>([&, user] {
      // Each user registers and unregisters its own component, 100 to 103, in every iteration,
      // changing the registry's list while the unregistration runs.
      const auto own = descriptor(100 + user);
      for (int call = 0; call < kCalls; ++call) {
        if (Component_Notify_Loaded(&own, nullptr) != STATUS_SUCCESS) ++unexpected;
        // Succeeds while component 5 is still found; after its removal it answers
        // STATUS_NOT_FOUND.
        const NTSTATUS status = Component_Lock_And_Call_User_Control_Fn(&component, nullptr);
        if (status == STATUS_SUCCESS) {
          ++reached;
        } else if (status == STATUS_NOT_FOUND) {
          ++not_found;
        } else {
          ++unexpected;
        }
        if (Component_Notify_Unloaded(&own) != STATUS_SUCCESS) ++unexpected;
      }
    }));
  }
  // Runs alongside the users and waits for any use a call still holds.
  SystemThread unloader([&] {
    if (Component_Notify_Unloaded(&component) != STATUS_SUCCESS) ++unexpected;
  });
  for (auto& user : users) user->join();
  unloader.join();

  EXPECT_EQ(unexpected, 0);
  // Every call either reached the routine or found nothing; none failed in another way.
  EXPECT_EQ(reached + not_found, kUsers * kCalls);
  // Each successful call ran the routine exactly once.
  EXPECT_EQ(counted_calls, reached.load());
  // Only the registry's own component is left.
  EXPECT_EQ((enumerate_all()), (std::vector<std::pair<ULONG, ULONG64>>{{17, 0}}));
}

}  // namespace
