// Weak references: "tbWp" objects that name a reference-counted object without holding it.
//
// Kernel mode, up to DISPATCH_LEVEL. The weak reference's spin lock orders a holder's
// obj_weak_get_strong against the target's destructor, which clears the target under it before
// the target's memory can go; the target's no-revival flag makes the reference taken under the
// lock fail once the last reference is gone, even before the destructor has run.

#include "common/objects.h"
#include "km/status.h"

namespace {

FixedAlloc weak_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(ObjWeakRef), km::pool_tag("tbWp"), 0};
static_assert(sizeof(ObjHeader) + sizeof(ObjWeakRef) == 32);

NTSTATUS construct_weak(PVOID body) {
  auto* weak = static_cast<ObjWeakRef*>(body);
  KeInitializeSpinLock(&weak->lock);
  weak->target = nullptr;
  return STATUS_SUCCESS;
}

const ObjClass weak_class = {kObjClassSignature, construct_weak, nullptr, obj_free_fixed, &weak_blocks, nullptr};

}  // namespace

GVI_FIXED_ALLOC("tbWp", weak_blocks);

NTSTATUS obj_weak_create(PVOID target, ObjWeakRef** weak) {
  if (weak == nullptr) return STATUS_INVALID_PARAMETER;
  *weak = nullptr;
  if (target == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID body;
  NTSTATUS status = obj_create(&weak_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* created = static_cast<ObjWeakRef*>(body);
  created->target = target;
  // Counting turns atomic: a weak holder may take a reference from another thread from now on.
  ObjHeader* header = obj_header(target);
  header->class_word = (header->class_word & ~kObjPlainCounting) | kObjNoRevival;
  *weak = created;
  return STATUS_SUCCESS;
}

NTSTATUS obj_weak_get_strong(ObjWeakRef* weak, PVOID* target) {
  if (target == nullptr) return STATUS_INVALID_PARAMETER;
  *target = nullptr;
  if (weak == nullptr) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  KeAcquireSpinLock(&weak->lock, &irql);
  PVOID found = weak->target;
  const bool taken = found != nullptr && obj_addref(found) >= 2;
  KeReleaseSpinLock(&weak->lock, irql);
  if (!taken) return STATUS_NOT_FOUND;
  *target = found;
  return STATUS_SUCCESS;
}

VOID obj_weak_detach(ObjWeakRef** weak) {
  ObjWeakRef* detached = *weak;
  if (detached == nullptr) return;
  *weak = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&detached->lock, &irql);
  detached->target = nullptr;
  KeReleaseSpinLock(&detached->lock, irql);
  obj_release(detached);
}
