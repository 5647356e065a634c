// The announcement of the connection helper component: registered once, with no activate or
// deactivate routine of its own (the registry sets the status itself when asked to change it), and
// the filter core's user-control routine, which answers request 0 itself.
//
// Kernel mode, PASSIVE_LEVEL.

#include "common/log.h"
#include "connections/wfp_vconn.h"
#include "km/status.h"
#include "vconn/vconn.h"

NTSTATUS RegisterVConnHelperReqHandler() {
  ULONG current = COMPONENT_UNLOADED;
  if (NT_SUCCESS(Component_Mgmt_Get_Status(&kVConnHelperComponent, &current))) {
    LOG_ERR("VConnHelper component is already loaded (status: %#X)", current);
    return STATUS_UNSUCCESSFUL;
  }

  const ComponentControl control = {nullptr, nullptr, WFPVConnHelperUserControlFn};
  NTSTATUS status = Component_Notify_Loaded(&kVConnHelperComponent, &control);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Component_Notify_Loaded(VConnHelper)", status);
    return status;
  }
  // Registered is what counts: a component left at LOADED still answers its requests.
  status = Component_Notify_Changed_Status(&kVConnHelperComponent, COMPONENT_ACTIVATED);
  if (!NT_SUCCESS(status)) LOG_FAILED("Component_Notify_Changed_Status(VConnHelper, ACTIVATED)", status);
  return STATUS_SUCCESS;
}
