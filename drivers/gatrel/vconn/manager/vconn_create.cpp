// Creation: a vconn from a creation record, and the transport's announcement of a connection
// (VconnCreateConnection), which creates one with every field filled and runs its new-connection
// step.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "common/objects.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "vconn_manager.h"

namespace {

// Puts `value` into the vconn's slot under its lock and gives back what was there after it.
template <typename Interface>
VOID swap_in(VconnObj* vconn, Interface** slot, Interface* value) {
  recursive_spinlock_acquire(&vconn->lock);
  auto* previous = static_cast<Interface*>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(slot), value));
  recursive_spinlock_release(&vconn->lock);
  if (previous != nullptr) previous->ops->release(previous);
}

NTSTATUS fill_control(const VconnCreateParams* params, VconnObj* vconn) {
  VConnControl* control = nullptr;
  if (params->get_control != nullptr) {
    NTSTATUS status = params->get_control(params->get_control_context, &control);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("GetVConnCtlObj", status);
      return status;
    }
  } else if (params->control != nullptr) {
    params->control->ops->add_ref(params->control);
    control = params->control;
  }
  if (control == nullptr) return STATUS_SUCCESS;
  swap_in(vconn, &vconn->control, control);
  vconn->field_mask |= kVconnFieldControl;

  VconnDataInspector* inspector = nullptr;
  NTSTATUS status = CreateVconnDataInspectorForStreamProvider(vconn, &inspector);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("CreateVconnDataInspectorForStreamProvider", status);
    return status;
  }
  if (inspector != nullptr) swap_in(vconn, &vconn->inspector, inspector);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS FillVConnNotFilledFields(const VconnCreateParams* params, VconnObj* vconn) {
  const ULONG missing = params->field_mask & ~vconn->field_mask;
  if ((missing & kVconnFieldState) != 0) {
    WriteNoFence(&vconn->state, static_cast<LONG>(params->state));
    vconn->field_mask |= kVconnFieldState;
  }
  if ((missing & kVconnFieldDirection) != 0) {
    vconn->direction = params->direction;
    vconn->field_mask |= kVconnFieldDirection;
  }
  if ((missing & kVconnFieldKind) != 0) {
    vconn->kind = params->kind;
    vconn->field_mask |= kVconnFieldKind;
  }
  if ((missing & kVconnFieldUserContext) != 0) {
    vconn->user_context = params->user_context;
    vconn->field_mask |= kVconnFieldUserContext;
  }
  if ((missing & kVconnFieldClientInfo) != 0) {
    if (params->client != nullptr) vconn->client = *params->client;
    vconn->field_mask |= kVconnFieldClientInfo;
  }
  if ((missing & kVconnFieldControl) != 0) return fill_control(params, vconn);
  return STATUS_SUCCESS;
}

NTSTATUS CreateVconnConnection(const VconnCreateParams* params, VconnObj** vconn) {
  *vconn = nullptr;
  VconnObj* created = nullptr;
  NTSTATUS status = VconnObjCreate(&created);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("obj_create(vconn)", status);
    return status;
  }
  created->cookie = created->serial;
  created->protocol = params->protocol;
  if (params->local != nullptr) created->local = *params->local;
  if (params->remote != nullptr) created->remote = *params->remote;
  created->wait_mode = params->wait_mode;
  // The caller's reference is taken before the fields are filled: the stream inspector's handlers
  // borrow the vconn while it is made (to read its parameters), and a borrow given back while the
  // creation's reference were the only other one would close the vconn before it is listed.
  obj_addref(created);
  status = FillVConnNotFilledFields(params, created);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FillVConnNotFilledFields", status);
    obj_release(created);
    obj_release(created);
    return status;
  }
  // The creation's reference becomes the list's.
  recursive_spinlock_acquire(&gVconnManager.lock);
  VconnLinkLocked(created);
  recursive_spinlock_release(&gVconnManager.lock);
  *vconn = created;
  return STATUS_SUCCESS;
}

NTSTATUS VconnCreateConnection(UCHAR protocol, const NetAddr* local, const NetAddr* remote, ULONG direction, ULONG,
                               ULONG, const ConnClientInfo* client, ULONG wait_mode, ULONG64, VConnControl* control,
                               PVOID, ULONG64* cookie, ULONG* notify_status, ThreadPoolWorkItem** async_item) {
  if (cookie != nullptr) *cookie = 0;
  if (async_item != nullptr) *async_item = nullptr;
  const VconnCreateParams params = {
      .field_mask = kVconnAllFields,
      .protocol = protocol,
      .local = local,
      .remote = remote,
      .direction = direction,
      .state = kVconnStateConnecting,
      .kind = 0,
      .client = client,
      .user_context = 0,
      .get_control = nullptr,
      .get_control_context = nullptr,
      .control = control,
      .wait_mode = wait_mode,
  };
  // The created reference is the owner's, which VconnCloseConnection gives back.
  VconnObj* vconn = nullptr;
  NTSTATUS status = CreateVconnConnection(&params, &vconn);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("CreateVconnConnection", status);
    if (notify_status != nullptr) *notify_status = 1;
    return status;
  }
  // The call's own reference, dropped on return: the step may close it at once.
  obj_addref(vconn);
  if (cookie != nullptr) *cookie = vconn->cookie;
  ULONG word = 0;
  status = VconnNotifyNewConnection(vconn, wait_mode, &word, async_item);
  if (notify_status != nullptr) *notify_status = word != 0 ? word : 1;
  VconnRelease(&vconn);
  return status;
}
