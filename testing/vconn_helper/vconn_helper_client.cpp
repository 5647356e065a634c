/*
 * Calls the helper the way other components do. It takes its user-control routine from the
 * registry with a use held, calls that routine with the wrapped code and arguments, then gives the
 * use back. A failed look-up returns before any call, so no unlock is owed.
 */
#include "testing/vconn_helper/vconn_helper_client.h"

#include "corbel/components.h"
#include "km/status.h"

namespace vconn_helper_testing {

NTSTATUS call_vconn_helper(ULONG code, PVOID arguments) {
  const ComponentDescriptor helper = {COMPONENT_VCONN_HELPER, 0, 0};
  ComponentObject* component = nullptr;
  ComponentUserControlFn routine = nullptr;
  const NTSTATUS status = Component_Get_User_Control_Fn(&helper, &component, &routine);
  if (!NT_SUCCESS(status)) return status;
  VConnHelperRequest request = {code, arguments};
  const NTSTATUS answer = routine(&helper, &request);
  Component_Unlock(&component);
  return answer;
}

}  // namespace vconn_helper_testing
