// The connection helper's registration in Corbel's component registry: activated with the filter
// core's user-control routine and no routines of its own to change its status; refused, with the
// registered component left alone, when it is registered already; a failed announcement leaves
// nothing registered.

#include <gtest/gtest.h>

#include "connections/wfp_vconn.h"
#include "corbel/components.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "testing/corbel/corbel_fixture.h"
#include "vconn/vconn.h"

namespace {

using VConnHelperRegistrationTest = corbel_testing::CorbelTest;

// The helper as the registry shows it.
struct Registered {
  NTSTATUS found;
  ULONG status;
  ComponentUserControlFn routine;
};

Registered registered_helper() {
  Registered registered = {};
  registered.found = Component_Mgmt_Get_Status(&kVConnHelperComponent, &registered.status);
  ComponentObject* component = nullptr;
  Component_Get_User_Control_Fn(&kVConnHelperComponent, &component, &registered.routine);
  Component_Unlock(&component);
  return registered;
}

NTSTATUS other_helper(const ComponentDescriptor*, PVOID) { return STATUS_SUCCESS; }

TEST_F(VConnHelperRegistrationTest, RegistersTheHelperActivatedWithTheCoresRoutine) {
  ASSERT_EQ(RegisterVConnHelperReqHandler(), STATUS_SUCCESS);
  Registered registered = registered_helper();
  EXPECT_EQ(registered.found, STATUS_SUCCESS);
  EXPECT_EQ(registered.status, ULONG{COMPONENT_ACTIVATED});
  EXPECT_EQ(registered.routine, &WFPVConnHelperUserControlFn);

  // Without routines of its own, the registry switches it itself.
  EXPECT_EQ(Component_Mgmt_Change_Status(&kVConnHelperComponent, CSR_DEACTIVATE), STATUS_SUCCESS);
  EXPECT_EQ(registered_helper().status, ULONG{COMPONENT_DEACTIVATED});
  EXPECT_EQ(Component_Notify_Unloaded(&kVConnHelperComponent), STATUS_SUCCESS);
}

TEST_F(VConnHelperRegistrationTest, AHelperRegisteredAlreadyIsLeftAlone) {
  const ComponentControl other = {nullptr, nullptr, other_helper};
  ASSERT_EQ(Component_Notify_Loaded(&kVConnHelperComponent, &other), STATUS_SUCCESS);
  EXPECT_EQ(RegisterVConnHelperReqHandler(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count_lines("VConnHelper component is already loaded (status: 0X1)"), 1u);

  const Registered registered = registered_helper();
  EXPECT_EQ(registered.found, STATUS_SUCCESS);
  EXPECT_EQ(registered.status, ULONG{COMPONENT_LOADED});
  EXPECT_EQ(registered.routine, &other_helper);
  EXPECT_EQ(Component_Notify_Unloaded(&kVConnHelperComponent), STATUS_SUCCESS);

  // A second registration of its own is refused the same way.
  ASSERT_EQ(RegisterVConnHelperReqHandler(), STATUS_SUCCESS);
  EXPECT_EQ(RegisterVConnHelperReqHandler(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count_lines("VConnHelper component is already loaded (status: 0X2)"), 1u);
  EXPECT_EQ(Component_Notify_Unloaded(&kVConnHelperComponent), STATUS_SUCCESS);
}

TEST_F(VConnHelperRegistrationTest, AFailedAnnouncementLeavesNothingRegistered) {
  km::control::fail_nth_allocation(km::pool_tag("tAci"), 1);
  EXPECT_EQ(RegisterVConnHelperReqHandler(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(count_lines("Component_Notify_Loaded(VConnHelper) failed: 0xC000009A"), 1u);
  EXPECT_EQ(registered_helper().found, STATUS_NOT_FOUND);
}

}  // namespace
