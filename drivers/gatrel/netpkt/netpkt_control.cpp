// The packet library's control component (module NetPktDrvControlComponent): registered with
// Corbel's component registry when the adapter monitor starts, unregistered when it stops or at
// the module's clean-up. Registration and unregistration at PASSIVE_LEVEL, on the start-up and
// stop paths only; the user-control routine on the requesting thread.

#include "netpkt_control.h"

#include <cstring>

#include "common/log.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"

namespace {

// Set while this driver holds the component.
UCHAR gControlComponentRegistered;

// No intrusion detection exists yet: no host is blocked, no detector is on.
NTSTATUS fill_ids_status(PVOID block) {
  if (block == nullptr) return STATUS_INVALID_PARAMETER;
  auto* bytes = static_cast<UCHAR*>(block);
  std::memset(bytes, 0, kNetPktIdsStatusSize);
  bytes[0] = 1;
  bytes[1] = 1;
  return STATUS_SUCCESS;
}

NTSTATUS Initialize_NetPktDrv_ControlComponent() { return STATUS_SUCCESS; }

}  // namespace

GVI_MODULE("Initialize_NetPktDrv_ControlComponent", nullptr, Initialize_NetPktDrv_ControlComponent,
           "Cleanup_NetPktDrv_ControlComponent", NetPktDrv_UnregisterControlComponent);

NTSTATUS NetPktDrvControlComponent_UserControlFn(const ComponentDescriptor*, PVOID request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  const auto* control = static_cast<const NetPktControlRequest*>(request);
  switch (control->code) {
    case NETPKT_CONTROL_IDS_STATUS:
      return fill_ids_status(control->data);
    case NETPKT_CONTROL_ADAPTER_GUIDS:
      return AdapterCommonList_GetGUIDs(static_cast<const AdapterGUIDsRequest*>(control->data));
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
}

VOID NetPktDrv_RegisterControlComponent() {
  if (gControlComponentRegistered) return;
  ULONG current = COMPONENT_UNLOADED;
  if (NT_SUCCESS(Component_Mgmt_Get_Status(&kNetPktDrvControlComponent, &current))) {
    LOG_ERR("NetPktDrvControlComponent component is already loaded (status: %#X)", current);
    return;
  }
  const ComponentControl control = {nullptr, nullptr, NetPktDrvControlComponent_UserControlFn};
  NTSTATUS status = Component_Notify_Loaded(&kNetPktDrvControlComponent, &control);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Component_Notify_Loaded(NetPktDrvControlComponent)", status);
    return;
  }
  gControlComponentRegistered = 1;
  status = Component_Notify_Changed_Status(&kNetPktDrvControlComponent, COMPONENT_ACTIVATED);
  if (!NT_SUCCESS(status)) LOG_FAILED("Component_Notify_Changed_Status(NetPktDrvControlComponent, ACTIVATED)", status);
}

VOID NetPktDrv_UnregisterControlComponent() {
  if (!gControlComponentRegistered) return;
  gControlComponentRegistered = 0;
  NTSTATUS status = Component_Notify_Changed_Status(&kNetPktDrvControlComponent, COMPONENT_DEACTIVATED);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Component_Notify_Changed_Status(NetPktDrvControlComponent, DEACTIVATED)", status);
  }
  status = Component_Notify_Unloaded(&kNetPktDrvControlComponent);
  if (!NT_SUCCESS(status)) LOG_FAILED("Component_Notify_Unloaded(NetPktDrvControlComponent)", status);
}
