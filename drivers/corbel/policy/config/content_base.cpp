// The content-base module's one implementation: the reload, the module steps and the snapshot's
// piece of every content base, each run for the base's descriptor.
//
// Kernel mode. The reload and the module steps at PASSIVE_LEVEL; the current pointer under its
// holder's spin lock; a piece's release up to DISPATCH_LEVEL.

#include "policy/config/content_base.h"

#include "common/log.h"
#include "common/memory.h"
#include "common/string_buffers.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/system.h"

namespace {

// The pool the snapshots' pieces come from: the last release of a snapshot may come at
// DISPATCH_LEVEL.
VarAlloc piece_alloc(const ContentBaseDescriptor* base) {
  return {kVarAllocDefaultNonPaged, base->piece_tag, NormalPoolPriority, 0};
}

// The name of the value `value` that `object`, a base of the descriptor's class, was loaded from.
PUNICODE_STRING value_name(const ContentBaseDescriptor* base, const VOID* object, ULONG value) {
  return reinterpret_cast<PUNICODE_STRING>(const_cast<UCHAR*>(static_cast<const UCHAR*>(object)) +
                                           base->name_offsets[value]);
}

// One value's load over `current` (referenced by the caller, or null): a new base, carrying over
// what the other values gave the current one, when the value changed.
NTSTATUS load_value(const ContentBaseDescriptor* base, const VOID* current, ULONG value, BOOLEAN enabled) {
  const PUNICODE_STRING current_name = current != nullptr ? value_name(base, current, value) : nullptr;
  const bool named = current_name != nullptr && current_name->Length != 0;
  PVOID blob = nullptr;
  ULONG64 blob_size = 0;
  UNICODE_STRING name = {};
  if (!enabled) {
    // Only a loaded value gives way (to an empty one); an empty one stays, and so does no base at
    // all unless a first base is due.
    if (!named && (current != nullptr || !base->empty_base_when_none)) return STATUS_SUCCESS;
  } else {
    NTSTATUS status = Config_ReadConfigValueFromRegistry(base->non_paged_blob, base->pointer_names[value],
                                                         named ? current_name : nullptr, &blob, &blob_size, &name);
    if (status == kConfigValueUnchanged) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Config_ReadConfigValueFromRegistry", status);
      return status;
    }
  }

  PVOID made = nullptr;
  NTSTATUS status = obj_create(base->base_class, &made);
  if (NT_SUCCESS(status)) {
    *value_name(base, made, value) = name;
    name = {};  // the new base owns it now
    if (current != nullptr && base->carry_over != nullptr) status = base->carry_over(current, made, value);
    if (NT_SUCCESS(status) && blob != nullptr) status = base->load(made, value, blob, blob_size);
    if (NT_SUCCESS(status)) {
      obj_addref(made);
      obj_release(current_obj_exchange(&base->module->current, made));
    }
    obj_release(made);
  }
  ustr_free(&name);
  // A base keeps what it needs of the blob (copies, or a reference of its own).
  obj_release(blob);
  return status;
}

}  // namespace

NTSTATUS ContentBase_Reload(const ContentBaseDescriptor* base, const BOOLEAN* enabled) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
  if (*InitSafeBootMode != 0) {
    LOG_INFO("We are in safe mode => all rules are turned off");
    return STATUS_SUCCESS;
  }
  recursive_waitlock_acquire(&base->module->reload_lock);
  NTSTATUS status = STATUS_SUCCESS;
  // Each value loads over what the one before made current.
  for (ULONG value = 0; NT_SUCCESS(status) && value < base->value_count; ++value) {
    PVOID current = ContentBase_GetCurrent(base);
    status = load_value(base, current, value, enabled[value]);
    // The reference to the base the load started from goes on every path.
    obj_release(current);
  }
  recursive_waitlock_release(&base->module->reload_lock);
  if (!NT_SUCCESS(status)) LOG_ERR("%s failed: 0x%08X", base->reload_name, static_cast<ULONG>(status));
  return status;
}

PVOID ContentBase_GetCurrent(const ContentBaseDescriptor* base) {
  return current_obj_get_referenced(&base->module->current);
}

PVOID ContentBase_OfConfig(const AuthModCfg* cfg, const ConfigPartHooks* part) {
  const auto* piece = static_cast<const PVOID*>(Config_GetPart(cfg, part));
  return piece == nullptr ? nullptr : *piece;
}

VOID ContentBase_EarlyInitialize(const ContentBaseDescriptor* base) {
  base->module->current = {};
  recursive_waitlock_init(&base->module->reload_lock);
}

VOID ContentBase_LateCleanup(const ContentBaseDescriptor* base) {
  obj_release(current_obj_exchange(&base->module->current, nullptr));
}

// A base already current is left as it is.
NTSTATUS ContentBase_Initialize(const ContentBaseDescriptor* base) {
  PVOID current = ContentBase_GetCurrent(base);
  if (current != nullptr) {
    obj_release(current);
    return STATUS_SUCCESS;
  }
  const BOOLEAN disabled[kContentBaseMaxValues] = {};
  return ContentBase_Reload(base, disabled);
}

// The piece: a block holding the snapshot's reference to a base, null at first.
NTSTATUS ContentBase_CreatePiece(const ContentBaseDescriptor* base, PVOID* piece) {
  const VarAlloc alloc = piece_alloc(base);
  PVOID block = nullptr;
  const NTSTATUS status = mem_alloc_n(&alloc, sizeof(PVOID), &block);
  if (!NT_SUCCESS(status)) return status;
  *static_cast<PVOID*>(block) = nullptr;
  *piece = block;
  return STATUS_SUCCESS;
}

VOID ContentBase_DestroyPiece(const ContentBaseDescriptor* base, PVOID piece) {
  const VarAlloc alloc = piece_alloc(base);
  obj_release(*static_cast<PVOID*>(piece));
  mem_free_n(&alloc, piece);
}

NTSTATUS ContentBase_LoadFinished(const ContentBaseDescriptor* base, AuthModCfg* cfg, PVOID piece) {
  BOOLEAN enabled[kContentBaseMaxValues] = {};
  base->enabled(cfg, enabled);
  ContentBase_Reload(base, enabled);
  // The snapshot's piece takes the base now current; without a piece the hand-over holds it.
  PVOID current = ContentBase_GetCurrent(base);
  if (piece != nullptr) {
    auto* held = static_cast<PVOID*>(piece);
    obj_release(*held);
    *held = current;  // the piece owns the reference now
  }
  const NTSTATUS status =
      current != nullptr && base->hand_over != nullptr ? base->hand_over(cfg, current) : STATUS_SUCCESS;
  if (piece == nullptr) obj_release(current);
  return status;
}
