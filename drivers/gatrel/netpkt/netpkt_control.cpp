// The packet library's control component (module NetPktDrvControlComponent): registered with
// Corbel's component registry when the adapter monitor starts, unregistered when it stops or at
// the module's clean-up. Registration and unregistration at PASSIVE_LEVEL, on the start-up and
// stop paths only; the user-control routine on the requesting thread.

#include "netpkt_control.h"

#include <atomic>

#include "common/log.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/ids_control.h"

namespace {

// Set while this driver holds the component.
UCHAR gControlComponentRegistered;

// Connection tracking's routines for requests 2 and 3, while it runs.
std::atomic<const NetPktConnTrackControl*> gConnTrackControl;

// Only a null block is refused. Otherwise IDSControl_GetStatus writes the status into the caller's
// block, and the request always succeeds.
NTSTATUS answer_ids_status(PVOID block) {
  if (block == nullptr) return STATUS_INVALID_PARAMETER;
  IDSControl_GetStatus(static_cast<UCHAR*>(block));
  return STATUS_SUCCESS;
}

// The acquire load pairs with the release store in NetPktDrv_SetConnTrackControl, so a routines
// table installed there is seen fully written. While no table is installed, the answer is
// STATUS_NOT_IMPLEMENTED.
NTSTATUS answer_snapshot(const NetPktSnapshotRequest* request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  const NetPktConnTrackControl* routines = gConnTrackControl.load(std::memory_order_acquire);
  if (routines == nullptr) return STATUS_NOT_IMPLEMENTED;
  return routines->snapshot(request);
}

// A request whose snapshot is null succeeds before the routines are looked up. Freeing nothing
// therefore works even while connection tracking has installed nothing.
NTSTATUS answer_free_snapshot(const NetPktSnapshotFreeRequest* request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  if (request->snapshot == nullptr) return STATUS_SUCCESS;
  const NetPktConnTrackControl* routines = gConnTrackControl.load(std::memory_order_acquire);
  if (routines == nullptr) return STATUS_NOT_IMPLEMENTED;
  routines->free(request->snapshot);
  return STATUS_SUCCESS;
}

// Module start has nothing to set up and always succeeds. Registration happens only through
// NetPktDrv_RegisterControlComponent.
NTSTATUS Initialize_NetPktDrv_ControlComponent() { return STATUS_SUCCESS; }

}  // namespace

// The clean-up routine is NetPktDrv_UnregisterControlComponent. It returns at once unless this
// driver's flag says it holds the component.
GVI_MODULE("Initialize_NetPktDrv_ControlComponent", nullptr, Initialize_NetPktDrv_ControlComponent,
           "Cleanup_NetPktDrv_ControlComponent", NetPktDrv_UnregisterControlComponent);

// The switch uses the request's full 64-bit code. Each data-taking code casts `data` to its own
// request type. Code 1 takes no data and always succeeds.
NTSTATUS NetPktDrvControlComponent_UserControlFn(const ComponentDescriptor*, PVOID request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  const auto* control = static_cast<const NetPktControlRequest*>(request);
  switch (control->code) {
    case NETPKT_CONTROL_IDS_STATUS:
      return answer_ids_status(control->data);
    case NETPKT_CONTROL_UNBLOCK_HOSTS:
      IDSControl_UnblockHosts();
      return STATUS_SUCCESS;
    case NETPKT_CONTROL_CONN_SNAPSHOT:
      return answer_snapshot(static_cast<const NetPktSnapshotRequest*>(control->data));
    case NETPKT_CONTROL_FREE_SNAPSHOT:
      return answer_free_snapshot(static_cast<const NetPktSnapshotFreeRequest*>(control->data));
    case NETPKT_CONTROL_ADAPTER_GUIDS:
      return AdapterCommonList_GetGUIDs(static_cast<const AdapterGUIDsRequest*>(control->data));
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
}

// The release store makes the table's contents visible to later acquire loads. Storing null takes
// the routines away again, after which requests 2 and 3 answer STATUS_NOT_IMPLEMENTED.
VOID NetPktDrv_SetConnTrackControl(const NetPktConnTrackControl* routines) {
  gConnTrackControl.store(routines, std::memory_order_release);
}

VOID NetPktDrv_RegisterControlComponent() {
  // Already held by this driver: return without querying the registry and without logging.
  if (gControlComponentRegistered) return;
  ULONG current = COMPONENT_UNLOADED;
  // A successful status query means the component is loaded, and this driver's own hold was ruled
  // out above. So another holder has it, and registration is refused and logged with that holder's
  // status.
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
  // The flag is set as soon as the load succeeds, before activation. A failed activation is only
  // logged and still leaves the component for unregistration to unload.
  gControlComponentRegistered = 1;
  status = Component_Notify_Changed_Status(&kNetPktDrvControlComponent, COMPONENT_ACTIVATED);
  if (!NT_SUCCESS(status)) LOG_FAILED("Component_Notify_Changed_Status(NetPktDrvControlComponent, ACTIVATED)", status);
}

VOID NetPktDrv_UnregisterControlComponent() {
  // Only a component this driver loaded is touched. Another holder's component is left alone.
  if (!gControlComponentRegistered) return;
  // The flag is cleared before the notifications, so a repeated call returns at once even when one
  // of them fails.
  gControlComponentRegistered = 0;
  NTSTATUS status = Component_Notify_Changed_Status(&kNetPktDrvControlComponent, COMPONENT_DEACTIVATED);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Component_Notify_Changed_Status(NetPktDrvControlComponent, DEACTIVATED)", status);
  }
  // Unloading is attempted even after a failed deactivation. Each failure is only logged.
  status = Component_Notify_Unloaded(&kNetPktDrvControlComponent);
  if (!NT_SUCCESS(status)) LOG_FAILED("Component_Notify_Unloaded(NetPktDrvControlComponent)", status);
}
