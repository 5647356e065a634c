// Corbel's own component, AuthSvcService {17, 0}: registered without routines and activated at
// start, so that other drivers see Corbel's authentication service as present; deactivated and
// unregistered at stop.
//
// Kernel mode, PASSIVE_LEVEL, during Corbel's start and stop.

#include "common/auto_init.h"
#include "common/log.h"
#include "corbel/components.h"
#include "km/status.h"

namespace {

constexpr ComponentDescriptor kAuthSvcService = {COMPONENT_AUTH_SVC_SERVICE, 0, 0};

}  // namespace

NTSTATUS Initialize_AuthSvcService_Component();
VOID Cleanup_AuthSvcService_Component();

GVI_MODULE("Initialize_AuthSvcService_Component", nullptr, Initialize_AuthSvcService_Component,
           "Cleanup_AuthSvcService_Component", Cleanup_AuthSvcService_Component);

NTSTATUS Initialize_AuthSvcService_Component() {
  NTSTATUS status = Component_Notify_Loaded(&kAuthSvcService, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Component_Notify_Loaded", status);
    return status;
  }
  // Fails only when the component is gone again, which leaves nothing to undo.
  status = Component_Notify_Changed_Status(&kAuthSvcService, COMPONENT_ACTIVATED);
  if (!NT_SUCCESS(status)) LOG_FAILED("Component_Notify_Changed_Status", status);
  return status;
}

VOID Cleanup_AuthSvcService_Component() {
  Component_Notify_Changed_Status(&kAuthSvcService, COMPONENT_DEACTIVATED);
  Component_Notify_Unloaded(&kAuthSvcService);
}
