// The current object's exchange and referenced read.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/current_obj.h"

#include "common/objects.h"

PVOID current_obj_exchange(CurrentObj* current, PVOID replacement) {
  recursive_spinlock_acquire(&current->lock);
  PVOID previous = current->object;
  current->object = replacement;
  recursive_spinlock_release(&current->lock);
  return previous;
}

PVOID current_obj_get_referenced(CurrentObj* current) {
  PVOID taken = nullptr;
  recursive_spinlock_acquire(&current->lock);
  // The holder's reference keeps the object alive here; a refused reference (an object released
  // once too often elsewhere) reads as no object rather than as one about to be freed.
  if (current->object != nullptr) objex_assign(current->object, &taken);
  recursive_spinlock_release(&current->lock);
  return taken;
}
