// Work items of the system thread pools: their object class in its two forms (fixed-size blocks
// from "tbtw", and a variable-size form with the caller's context block behind the fields), their
// allocation and their destructor, which runs the owner's clean-up routine once.
//
// Kernel mode, up to DISPATCH_LEVEL; a clean-up routine runs where the item's last reference is
// released.

#include <cstdint>
#include <utility>

#include "common/thread_pool.h"
#include "km/status.h"

namespace {

FixedAlloc work_item_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(ThreadPoolWorkItem), km::pool_tag("tbtw"), 0};
// The variable-size form takes its blocks from the pool under the same tag.
const VarAlloc work_item_with_context_blocks = {kVarAllocDefaultNonPaged, km::pool_tag("tbtw"), NormalPoolPriority, 0};

// The done event is set first, so that an owner waiting for it is released even when the clean-up
// routine frees what the owner shares with the item; both fields are cleared before the call, so
// the routine runs once whatever it does with the item.
VOID destroy_work_item(PVOID body) {
  auto* item = static_cast<ThreadPoolWorkItem*>(body);
  KeSetEvent(&item->done_event, IO_NO_INCREMENT, FALSE);
  ThreadPoolCleanupRoutine cleanup = std::exchange(item->cleanup_routine, nullptr);
  PVOID context = std::exchange(item->context, nullptr);
  if (cleanup != nullptr) cleanup(context);
}

const ObjClass work_item_class = {kObjClassSignature, nullptr,           destroy_work_item,
                                  obj_free_fixed,     &work_item_blocks, nullptr};
const ObjClass work_item_with_context_class = {kObjClassSignature, nullptr, destroy_work_item,
                                               obj_free_variable,  nullptr, &work_item_with_context_blocks};

// A fresh item is neither queued nor running: its link is zeroed and its done event signalled.
VOID fill_work_item(ThreadPoolWorkItem* item, ThreadPoolWorkRoutine work_routine, PVOID context,
                    ThreadPoolCleanupRoutine cleanup_routine, ULONG64 key) {
  item->context = context;
  item->key = key;
  item->work_routine = work_routine;
  item->cleanup_routine = cleanup_routine;
  item->affinity = kAnyProcessor;
  item->queue_link = {};
  KeInitializeEvent(&item->done_event, NotificationEvent, TRUE);
}

}  // namespace

GVI_FIXED_ALLOC("tbtw", work_item_blocks);

NTSTATUS AllocateThreadPoolWorkItem(ThreadPoolWorkRoutine work_routine, PVOID context,
                                    ThreadPoolCleanupRoutine cleanup_routine, ULONG64 key, ThreadPoolWorkItem** item) {
  if (work_routine == nullptr || item == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID body;
  NTSTATUS status = obj_create(&work_item_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* new_item = static_cast<ThreadPoolWorkItem*>(body);
  fill_work_item(new_item, work_routine, context, cleanup_routine, key);
  *item = new_item;
  return STATUS_SUCCESS;
}

NTSTATUS AllocateThreadPoolWorkItemWithContext(ThreadPoolWorkRoutine work_routine,
                                               ThreadPoolCleanupRoutine cleanup_routine, ULONG64 key,
                                               SIZE_T context_size, ThreadPoolWorkItem** item) {
  if (work_routine == nullptr || item == nullptr) return STATUS_INVALID_PARAMETER;
  if (context_size > SIZE_MAX - sizeof(ThreadPoolWorkItem)) return STATUS_INSUFFICIENT_RESOURCES;
  PVOID body;
  NTSTATUS status = obj_create_n(&work_item_with_context_class, sizeof(ThreadPoolWorkItem) + context_size, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* new_item = static_cast<ThreadPoolWorkItem*>(body);
  fill_work_item(new_item, work_routine, new_item + 1, cleanup_routine, key);
  *item = new_item;
  return STATUS_SUCCESS;
}

BOOLEAN IsThreadPoolWorkItemCompleted(ThreadPoolWorkItem* item) {
  return KeReadStateEvent(&item->done_event) != 0 ? TRUE : FALSE;
}
