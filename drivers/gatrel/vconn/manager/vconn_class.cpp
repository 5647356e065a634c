// The vconn object class ("tcvc"): construction with the connection's serial, which is its
// cookie, and destruction with what the vconn still holds.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/memory.h"
#include "common/objects.h"
#include "common/string_buffers.h"
#include "common/utils.h"
#include "km/interlocked.h"
#include "km/pool.h"
#include "km/status.h"
#include "vconn_manager.h"

namespace {

FixedAlloc vconn_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(VconnObj), km::pool_tag("tcvc"), kFixedAllocZero};

// Driver-wide and never reset, so cookies stay unique for the driver's life; the first vconn
// seeds it with the tick count, so cookies of one boot's loads hardly meet.
volatile LONG64 gLastSerial;

ULONG64 next_serial() {
  if (ReadNoFence64(&gLastSerial) == 0) {
    InterlockedCompareExchange64(&gLastSerial, static_cast<LONG64>(CurrentTickCount()), 0);
  }
  return static_cast<ULONG64>(InterlockedIncrement64(&gLastSerial));
}

NTSTATUS construct_vconn(PVOID body) {
  auto* vconn = static_cast<VconnObj*>(body);
  vconn->serial = next_serial();
  VconnStampActivity(vconn);
  return STATUS_SUCCESS;
}

VOID destroy_vconn(PVOID body) {
  auto* vconn = static_cast<VconnObj*>(body);
  VconnDetachTransport(vconn);
  obj_release(vconn->association);
  vconn->association = nullptr;
  ustr_free(&vconn->user_name);
}

const ObjClass vconn_class = {kObjClassSignature, construct_vconn, destroy_vconn,
                              obj_free_fixed,     &vconn_blocks,   nullptr};

}  // namespace

GVI_FIXED_ALLOC("tcvc", vconn_blocks);

NTSTATUS VconnObjCreate(VconnObj** vconn) {
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&vconn_class, &body);
  if (NT_SUCCESS(status)) *vconn = static_cast<VconnObj*>(body);
  return status;
}

VOID VconnStampActivity(VconnObj* vconn) {
  WriteNoFence64(reinterpret_cast<volatile LONG64*>(&vconn->last_activity), static_cast<LONG64>(CurrentTickCount()));
}

ULONG64 VconnLastActivity(const VconnObj* vconn) {
  return static_cast<ULONG64>(ReadNoFence64(reinterpret_cast<const volatile LONG64*>(&vconn->last_activity)));
}

VOID VconnDetachTransport(VconnObj* vconn) {
  recursive_spinlock_acquire(&vconn->lock);
  VConnControl* control = static_cast<VConnControl*>(
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&vconn->control), nullptr));
  VconnDataInspector* inspector = static_cast<VconnDataInspector*>(
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&vconn->inspector), nullptr));
  recursive_spinlock_release(&vconn->lock);
  if (inspector != nullptr) {
    inspector->ops->close(inspector);
    inspector->ops->release(inspector);
  }
  if (control != nullptr) control->ops->release(control);
}
