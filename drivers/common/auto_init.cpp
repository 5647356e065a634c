// The module table's walks and its two kinds of steps.

#include "common/auto_init.h"

#include <cstring>

#include "common/log.h"
#include "km/rtl.h"
#include "km/status.h"

// Only the address of this byte matters: walk keeps a table entry only when its marker equals the
// marker it was given, so entries marked with &AUTOINIT are module steps and entries marked with
// any other address are items of some kind.
const UCHAR AUTOINIT = 0;

namespace {

// Head of a singly linked list of registrations. Each GviRegistrar pushes its registration on the
// front, so the list runs in reverse order of construction.
const GviRegistration* registrations_head = nullptr;

// The table of the pass in progress, so that item-kind steps walk the same table as the pass
// that runs them (a test may supply its own). Passes never overlap.
std::span<const AutoInitEntry* const> active_table;
// Tells "no pass running" apart from "a pass over an empty table", since active_table alone cannot
// show the difference.
bool table_active = false;

// Inside a pass this returns the pass's own table; outside any pass it returns gvi_driver_table().
std::span<const AutoInitEntry* const> current_table() { return table_active ? active_table : gvi_driver_table(); }

template <typename Visit>
NTSTATUS walk(std::span<const AutoInitEntry* const> table, const void* marker, BOOLEAN backward, Visit visit) {
  NTSTATUS status = STATUS_SUCCESS;
  for (size_t n = 0; n < table.size(); ++n) {
    // Backward over 9 entries: n = 0 reads index 8 and n = 8 reads index 0.
    const AutoInitEntry* entry = table[backward ? table.size() - 1 - n : n];
    if (entry == nullptr || entry->marker != marker || entry->descriptor == nullptr) continue;
    status = visit(entry->descriptor);
    if (!NT_SUCCESS(status)) return status;
  }
  return status;
}

}  // namespace

// The registration is linked in, not copied, so it must outlive every later walk of the list.
GviRegistrar::GviRegistrar(GviRegistration* registration) {
  registration->next = registrations_head;
  registrations_head = registration;
}

const GviRegistration* gvi_registrations() { return registrations_head; }

// Saves the previous pass's table and restores it, so a pass started from inside a step leaves the
// outer pass's item walks on the outer table. The restore runs on failure too, because walk
// returns its status instead of leaving early.
NTSTATUS process_auto_init_table(std::span<const AutoInitEntry* const> table, AutoInitStepRoutine step, void* argument,
                                 BOOLEAN backward) {
  std::span<const AutoInitEntry* const> outer = active_table;
  bool outer_active = table_active;
  active_table = table;
  table_active = true;
  NTSTATUS status = walk(table, &AUTOINIT, backward, [&](void* descriptor) { return step(descriptor, argument); });
  active_table = outer;
  table_active = outer_active;
  return status;
}

NTSTATUS process_auto_init(AutoInitStepRoutine step, void* argument, BOOLEAN backward) {
  return process_auto_init_table(current_table(), step, argument, backward);
}

// Runs backward so modules clean up in reverse order of start-up. The status is dropped.
VOID process_auto_cleanup() { process_auto_init(AutoInitStepCleanup, nullptr, TRUE); }

NTSTATUS gv_for_each_item(const void* marker, GvItemCallback callback, void* context, BOOLEAN backward) {
  // Walks current_table(), so a kind step run inside a pass sees that pass's items, including
  // items placed before the step.
  return walk(current_table(), marker, backward, [&](void* item) { return callback(item, context); });
}

NTSTATUS AutoInitStepInit(void* step, void* argument) {
  auto* descriptor = static_cast<AutoInitStep*>(step);
  return descriptor->run_init(descriptor->context, argument);
}

NTSTATUS AutoInitStepCleanup(void* step, void* argument) {
  auto* descriptor = static_cast<AutoInitStep*>(step);
  return descriptor->run_cleanup(descriptor->context, argument);
}

// The done flag makes a repeated start-up pass a no-op for this module. A module with neither
// routine is marked done without any call. init_with_argument wins when both are set. done is set
// only on success, so a failed module stays undone and its clean-up is skipped.
NTSTATUS AutoInitModuleInit(void* context, void* argument) {
  auto* module = static_cast<AutoInitModule*>(context);
  if (module->done) return STATUS_SUCCESS;
  if (module->init_with_argument == nullptr && module->init == nullptr) {
    module->done = 1;
    return STATUS_SUCCESS;
  }
  if (module->init_name != nullptr) LOG_DBG("Init routine: %s", module->init_name);
  NTSTATUS status = module->init_with_argument != nullptr ? module->init_with_argument(argument) : module->init();
  if (NT_SUCCESS(status)) module->done = 1;
  return status;
}

NTSTATUS AutoInitModuleCleanup(void* context, void*) {
  auto* module = static_cast<AutoInitModule*>(context);
  if (module->done && module->cleanup != nullptr) {
    LOG_DBG("Cleanup routine: %s", module->cleanup_name);
    module->cleanup();
  }
  // Cleared even when nothing was called, so a second clean-up pass calls nothing and a later
  // start-up runs init again.
  module->done = 0;
  return STATUS_SUCCESS;
}

// Two walks. The first counts the kind's items into pending. The second initializes each item in
// table order, moving one count from pending to done, and stops at the first failure. Example:
// with 5 items where the third fails, done ends at 2 and pending at 3, the failed item and the two
// after it.
NTSTATUS GvItemKindInit(void* context, void*) {
  auto* kind = static_cast<GvItemKind*>(context);
  ULONG count = 0;
  NTSTATUS status = gv_for_each_item(
      kind->marker,
      [](void*, void* counter) {
        ++*static_cast<ULONG*>(counter);
        return STATUS_SUCCESS;
      },
      &count, FALSE);
  if (!NT_SUCCESS(status)) return status;
  if (kind->name != nullptr) LOG_DBG("Init %ud items of %s", count, kind->name);
  kind->pending = count;
  return gv_for_each_item(
      kind->marker,
      [](void* item, void* owner) {
        auto* item_kind = static_cast<GvItemKind*>(owner);
        if (item_kind->init_item != nullptr) {
          NTSTATUS item_status = item_kind->init_item(item);
          if (!NT_SUCCESS(item_status)) return item_status;
        }
        ++item_kind->done;
        --item_kind->pending;
        return STATUS_SUCCESS;
      },
      kind, FALSE);
}

NTSTATUS GvItemKindCleanup(void* context, void*) {
  auto* kind = static_cast<GvItemKind*>(context);
  if (kind->cleanup_item == nullptr) return STATUS_SUCCESS;
  if (kind->name != nullptr) LOG_DBG("Cleanup %ud items of %s", kind->done, kind->name);
  // A kind with nothing done has nothing to undo and leaves the counters untouched.
  if (kind->done == 0) return STATUS_SUCCESS;
  // Backward, the items from the failed one onward come first: they were never set up.
  gv_for_each_item(
      kind->marker,
      [](void* item, void* owner) {
        auto* item_kind = static_cast<GvItemKind*>(owner);
        // Example: done 2, pending 3. Backward visits of items 5, 4 and 3 bring pending to 0.
        // Items 2 and 1 are then cleaned up, and done falls to 0.
        if (item_kind->pending > 0) {
          --item_kind->pending;
        } else if (item_kind->done > 0) {
          item_kind->cleanup_item(item, item_kind);
          --item_kind->done;
        }
        return STATUS_SUCCESS;
      },
      kind, TRUE);
  return STATUS_SUCCESS;
}
