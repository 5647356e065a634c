/*
 * Tests that Corbel's start registers and activates component 17 and that its stop removes it
 * again. Each test starts Corbel through the fixture, queries the registry through its exported
 * management routines, and stops it with DllUnload. Every log level is enabled at setup so that
 * tests can search the debug lines, and the mask is cleared at tear-down.
 */
#include <gtest/gtest.h>

#include <vector>

#include "corbel/components.h"
#include "km/control/pool.h"
#include "km/km.h"
#include "testing/common/log_mask.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using corbel_testing::start_corbel;

// Matches the descriptor the component file registers: number 17, instance 0, looked up by number
// and instance.
constexpr ComponentDescriptor kAuthSvcService = {17, 0, 0};

class AuthSvcServiceComponentTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    corbel_testing::enable_every_log_level();
  }
  void TearDown() override {
    common_testing::set_log_mask(0);
    KernelTest::TearDown();
  }

  // Enumeration callback: adds one to the int that `context` points to for each registered
  // component.
  static NTSTATUS count_component(const ComponentDescriptor*, PVOID context) {
    ++*static_cast<int*>(context);
    return STATUS_SUCCESS;
  }

  static int registered_components() {
    int count = 0;
    Component_Mgmt_Enum_Components(count_component, &count);
    return count;
  }
};

TEST_F(AuthSvcServiceComponentTest, CorbelRegistersAndActivatesItsOwnComponentAtStart) {
  ASSERT_EQ(start_corbel(), STATUS_SUCCESS);
  ComponentStatusEx status;
  ASSERT_EQ(Component_Mgmt_Get_StatusEx(&kAuthSvcService, &status), STATUS_SUCCESS);
  EXPECT_EQ(status.status, COMPONENT_ACTIVATED);
  EXPECT_EQ(status.activation_system_time, 133'485'408'000'000'000u) << "2024-01-01 00:00:00 UTC, the start";
  EXPECT_EQ(status.activation_tick_count, 38'400u) << "600 s after boot / 15.625 ms";
  EXPECT_EQ(registered_components(), 1);

  ComponentObject* use = nullptr;
  ComponentUserControlFn routine = nullptr;
  // The component is registered without a control, so its user_control is null and the lookup
  // fails before any use of the component is taken.
  EXPECT_EQ(Component_Singleton_Get_User_Control(17, &use, &routine), STATUS_NOT_IMPLEMENTED) << "no routines";
  // Without activate or deactivate routines, both requests only set the status; activation also
  // stamps the times again.
  EXPECT_EQ(Component_Mgmt_Change_Status(&kAuthSvcService, CSR_DEACTIVATE), STATUS_SUCCESS);
  EXPECT_EQ(Component_Mgmt_Change_Status(&kAuthSvcService, CSR_ACTIVATE), STATUS_SUCCESS);

  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
  EXPECT_FALSE(Component_Mgmt_Is_Component_Loaded(17));
  EXPECT_EQ(registered_components(), 0);
  bool released = false;
  // The stop's unregistration logs this line once no user other than itself holds the component.
  for (const std::string& line : debug_lines())
    released = released || line.ends_with("info | Last component(17) released");
  EXPECT_TRUE(released);
}

TEST_F(AuthSvcServiceComponentTest, StartFailsAndUndoesItselfWhenTheComponentCannotBeAllocated) {
  // Fails the first allocation from the component blocks' pool, so obj_create inside
  // CreateComponentObject fails.
  km::control::fail_nth_allocation(km::pool_tag("tAci"), 1);
  EXPECT_EQ(start_corbel(), STATUS_INSUFFICIENT_RESOURCES);
  // The failures the injected allocation failure causes (an empty registry adds others of its own).
  std::vector<std::string> failures;
  for (const std::string& line : debug_lines()) {
    // Keeps only error lines ending in STATUS_INSUFFICIENT_RESOURCES, each cut to the text after
    // its last "| ".
    if (line.find("| err  |") != std::string::npos && line.ends_with("0xC000009A")) {
      failures.push_back(line.substr(line.rfind("| ") + 2));
    }
  }
  // The order follows the call chain, from the innermost failure outward.
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "obj_create(component) failed: 0xC000009A", "CreateComponentObject failed: 0xC000009A",
                          "Component_Notify_Loaded failed: 0xC000009A", "process_auto_init failed: 0xC000009A"}));
  EXPECT_FALSE(Component_Mgmt_Is_Component_Loaded(17));
  // The clean-up pass ran: the tear-down finds no block of any allocator.
}

TEST_F(AuthSvcServiceComponentTest, CorbelStartsAgainAfterAStop) {
  // The second run checks that start sets up the list again and that component 17 can register
  // once more.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(start_corbel(), STATUS_SUCCESS);
    EXPECT_TRUE(Component_Mgmt_Is_Component_Loaded(17));
    EXPECT_EQ(registered_components(), 1);
    EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
    EXPECT_FALSE(Component_Mgmt_Is_Component_Loaded(17));
  }
}

}  // namespace
