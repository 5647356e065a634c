// The module step that starts and stops the virtual-connection manager with the filter core, and
// the connection helper's user-control routine.
//
// Kernel mode: the step at PASSIVE_LEVEL, the user-control routine up to DISPATCH_LEVEL.

#include "connections/wfp_vconn.h"

#include "common/auto_init.h"
#include "common/log.h"
#include "connections/connection_lists.h"
#include "km/status.h"
#include "vconn/vconn.h"

namespace {

// Set once this driver's registration of the helper succeeded: a start refused because another
// driver holds the component must leave that registration alone.
BOOLEAN gVConnHelperRegistered = FALSE;

}  // namespace

NTSTATUS Initialize_WFPVconn() {
  NTSTATUS status = Initialize_Vconn();
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Initialize_Vconn", status);
    Cleanup_WFPVconn();
    return status;
  }
  status = RegisterVConnHelperReqHandler();
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("RegisterVConnHelperReqHandler", status);
    Cleanup_WFPVconn();
    return status;
  }
  gVConnHelperRegistered = TRUE;
  return STATUS_SUCCESS;
}

VOID Cleanup_WFPVconn() {
  if (gVConnHelperRegistered) {
    gVConnHelperRegistered = FALSE;
    NTSTATUS status = Component_Notify_Changed_Status(&kVConnHelperComponent, COMPONENT_DEACTIVATED);
    if (!NT_SUCCESS(status)) LOG_FAILED("Component_Notify_Changed_Status(VConnHelper, DEACTIVATED)", status);
    // Waits for the helper's last caller.
    status = Component_Notify_Unloaded(&kVConnHelperComponent);
    if (!NT_SUCCESS(status)) LOG_FAILED("Component_Notify_Unloaded(VConnHelper)", status);
  }
  // Every connection left is announced DISCONNECTED while the manager still exists.
  Cleanup_ConnLists();
  Cleanup_Vconn();
}

GVI_MODULE("Initialize_WFPVconn", nullptr, Initialize_WFPVconn, "Cleanup_WFPVconn", Cleanup_WFPVconn);

NTSTATUS WFPVConnHelperUserControlFn(const ComponentDescriptor* /*descriptor*/, PVOID request) {
  auto* helper_request = static_cast<VConnHelperRequest*>(request);
  if (helper_request == nullptr) return STATUS_INVALID_PARAMETER;
  if (helper_request->code == kVConnHelperConnectionInfoByAddresses) {
    return WFPGetConnectionInfoByAddresses(static_cast<ConnInfoByAddressesRequest*>(helper_request->arguments));
  }
  return VconnHelperDispatchRequest(nullptr, helper_request);
}
