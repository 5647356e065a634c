// Corbel's internal state: the five subscriber slots with their log masks, the unload gate, and
// "daInternalStateUpdater", which every 15 s opens the gate when it should and copies each
// subscriber's "TraceMask" into its log mask.
//
// Kernel mode, PASSIVE_LEVEL: the module step on the loading thread, the update on the deferred
// action's thread or on the thread of a caller asking for a refresh, the exports on their callers'
// threads. One waiting lock serialises them, held across the registry reads, Moriad's query and the
// subscribers' callbacks; the flags, the initialised mark and the published pointer are also read
// without it, so they are written atomically.

#include <atomic>

#include "common/auto_init.h"
#include "common/deferred_actions.h"
#include "common/recursive_locks.h"
#include "common/registry_helpers.h"
#include "common/string_buffers.h"
#include "internal_state_internal.h"
#include "km/interlocked.h"
#include "km/registry.h"
#include "km/rtl.h"
#include "km/status.h"
#include "moriad_query.h"

namespace {

constexpr WCHAR kTraceMaskName[] = u"TraceMask";
constexpr WCHAR kStopAcceptName[] = u"StopAccept";

// A changed "TraceMask" reaches its driver within one period.
constexpr LONG64 kUpdatePeriod = 150'000'000;  // 15 s in 100-ns units

struct InternalStateSlot {
  UCHAR used;
  InternalStateCallback callback;  // pending until the gate opens; null when none is pending
  PULONG log_mask;                 // the subscriber's variable
  UNICODE_STRING parameters_path;  // allocated: the subscriber's registry path + "\Parameters"
};

struct InternalState {
  UCHAR initialized;
  RecursiveWaitLock lock;
  ULONG flags;  // UnloadGate: set at start, cleared once and never set again
  UNICODE_STRING trace_mask_name;
  UNICODE_STRING stop_accept_name;
  UNICODE_STRING parameters_path;  // allocated: Corbel's registry path + "\Parameters"
  InternalStateSlot slots[kInternalStateSlotCount];
};

InternalState gInternalState;

// The deferred action's argument points here: the state while it is initialised, else null, so an
// update that comes after the clean-up has begun finds nothing to do.
InternalState* gPublishedState = nullptr;

bool is_initialized(InternalState* state) { return std::atomic_ref<UCHAR>(state->initialized).load() != 0; }

void set_initialized(InternalState* state, bool initialized) {
  std::atomic_ref<UCHAR>(state->initialized).store(initialized ? 1 : 0);
}

ULONG read_flags(InternalState* state) { return std::atomic_ref<ULONG>(state->flags).load(); }

bool gate_closed(InternalState* state) { return (read_flags(state) & UnloadGate) != 0; }

void open_gate(InternalState* state) { std::atomic_ref<ULONG>(state->flags).fetch_and(~UnloadGate); }

// Log masks are read without a lock by every log line of their driver.
void store_log_mask(PULONG log_mask, ULONG value) {
  InterlockedExchange(reinterpret_cast<LONG volatile*>(log_mask), static_cast<LONG>(value));
}

// The pending callback is cleared before it runs, so that a callback that calls back in (an
// unsubscription, a refresh) on its own thread cannot run it a second time.
void run_pending_callback(InternalStateSlot* slot) {
  InternalStateCallback callback = slot->callback;
  slot->callback = nullptr;
  if (callback != nullptr) callback();
}

// Under the lock. The slot is free before its callback runs, for the same reason.
void release_slot(InternalStateSlot* slot) {
  if (!slot->used) return;
  ustr_free(&slot->parameters_path);
  InternalStateCallback callback = slot->callback;
  *slot = InternalStateSlot{};
  if (callback != nullptr) callback();
}

bool is_missing(NTSTATUS status) {
  return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND;
}

// An administrator's permission to unload lasts for one run of the drivers. Without the key there is
// no value to delete.
NTSTATUS delete_stop_accept(InternalState* state) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &state->parameters_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_WRITE, &attributes);
  if (is_missing(status)) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  status = ZwDeleteValueKey(key, &state->stop_accept_name);
  ZwClose(key);
  return is_missing(status) ? STATUS_SUCCESS : status;
}

}  // namespace

DEFERRED_ACTION(daInternalStateUpdater, "daInternalStateUpdater", kUpdatePeriod, InternalStateUpdate, &gPublishedState,
                1);

NTSTATUS InternalState_Initialize(PVOID start_argument) {
  InternalState* state = &gInternalState;
  recursive_waitlock_init(&state->lock);
  for (InternalStateSlot& slot : state->slots) slot = InternalStateSlot{};
  state->flags = UnloadGate;
  RtlInitUnicodeString(&state->trace_mask_name, kTraceMaskName);
  RtlInitUnicodeString(&state->stop_accept_name, kStopAcceptName);

  auto* arguments = static_cast<AutoInitArgs*>(start_argument);
  NTSTATUS status =
      BuildParametersKeyPath(arguments != nullptr ? arguments->registry_path : nullptr, &state->parameters_path);
  if (!NT_SUCCESS(status)) return status;

  status = delete_stop_accept(state);
  if (!NT_SUCCESS(status)) {
    // The step stays not done, so its clean-up will not run: undo the path here.
    ustr_free(&state->parameters_path);
    return status;
  }

  set_initialized(state, true);
  InternalState* direct = state;
  InternalStateUpdate(&direct);
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&gPublishedState), state);
  return STATUS_SUCCESS;
}

VOID InternalState_Cleanup() {
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&gPublishedState), nullptr);
  DeferredActionsThreadManualShutdown(&daInternalStateUpdater);
  InternalState* state = &gInternalState;
  if (!is_initialized(state)) return;
  recursive_waitlock_acquire(&state->lock);
  set_initialized(state, false);
  for (InternalStateSlot& slot : state->slots) release_slot(&slot);
  recursive_waitlock_release(&state->lock);
  ustr_free(&state->parameters_path);
}

GVI_MODULE("InternalState_Initialize", InternalState_Initialize, nullptr, "InternalState_Cleanup",
           InternalState_Cleanup);

NTSTATUS InternalStateUpdate(PVOID state_pointer) {
  InternalState* state = state_pointer != nullptr
                             ? std::atomic_ref<InternalState*>(*static_cast<InternalState**>(state_pointer)).load()
                             : nullptr;
  if (state == nullptr || !is_initialized(state)) return STATUS_SUCCESS;

  recursive_waitlock_acquire(&state->lock);
  bool opened_now = false;
  if (gate_closed(state) &&
      (!MoriadIsProtectionActive() || RegReadDwordAtPath(&state->parameters_path, &state->stop_accept_name) == 1)) {
    open_gate(state);
    opened_now = true;
  }
  for (InternalStateSlot& slot : state->slots) {
    if (!slot.used) continue;
    if (opened_now) run_pending_callback(&slot);
    if (!slot.used) continue;  // its callback gave the slot up
    store_log_mask(slot.log_mask, RegReadDwordAtPath(&slot.parameters_path, &state->trace_mask_name));
  }
  recursive_waitlock_release(&state->lock);
  return STATUS_SUCCESS;
}

ULONG RegReadDwordAtPath(PUNICODE_STRING key_path, PUNICODE_STRING value_name) {
  HANDLE key = nullptr;
  if (!NT_SUCCESS(RegOpenKeyRead(&key, key_path))) return 0;
  // Room for exactly four bytes of data: longer data does not fit and is no number.
  alignas(KEY_VALUE_PARTIAL_INFORMATION) UCHAR buffer[offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG)];
  auto* answer = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  ULONG answer_length = 0;
  NTSTATUS status = ZwQueryValueKey(key, value_name, KeyValuePartialInformation, answer, sizeof buffer, &answer_length);
  ZwClose(key);
  ULONG value = 0;
  if (status == STATUS_SUCCESS && (answer->Type == REG_DWORD || answer->Type == REG_BINARY) &&
      answer->DataLength == sizeof value) {
    RtlCopyMemory(&value, answer->Data, sizeof value);
  }
  return value;
}

extern "C" {

NTSTATUS InternalState_Subscribe(ULONG slot_number, PULONG log_mask, PCUNICODE_STRING registry_path,
                                 InternalStateCallback callback) {
  InternalState* state = &gInternalState;
  if (!is_initialized(state)) return STATUS_UNSUCCESSFUL;
  if (slot_number >= kInternalStateSlotCount || log_mask == nullptr) return STATUS_INVALID_PARAMETER;

  recursive_waitlock_acquire(&state->lock);
  InternalStateSlot* slot = &state->slots[slot_number];
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // Checked again under the lock: a clean-up that got the lock first has released every slot.
  if (is_initialized(state) && !slot->used) {
    // The path comes first: a subscription that fails keeps nothing and calls nothing.
    UNICODE_STRING parameters_path{};
    status = BuildParametersKeyPath(registry_path, &parameters_path);
    if (NT_SUCCESS(status)) {
      // The variable is not written here: it receives "TraceMask" at the next update.
      *slot = InternalStateSlot{1, nullptr, log_mask, parameters_path};
      if (callback != nullptr) {
        if (gate_closed(state)) {
          slot->callback = callback;
        } else {
          callback();
        }
      }
      status = STATUS_SUCCESS;
    }
  }
  recursive_waitlock_release(&state->lock);
  return status;
}

NTSTATUS InternalState_UnSubscribe(ULONG slot_number) {
  InternalState* state = &gInternalState;
  if (!is_initialized(state) || slot_number >= kInternalStateSlotCount) return STATUS_SUCCESS;
  recursive_waitlock_acquire(&state->lock);
  release_slot(&state->slots[slot_number]);
  recursive_waitlock_release(&state->lock);
  return STATUS_SUCCESS;
}

ULONG GetInternalState(BOOLEAN refresh) {
  InternalState* state = &gInternalState;
  if (!is_initialized(state)) return 0;
  if (refresh) InternalStateUpdate(&gPublishedState);
  return read_flags(state);
}

NTSTATUS UpdateLogMask(PCUNICODE_STRING registry_path, PULONG log_mask) {
  if (log_mask == nullptr) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING parameters_path{};
  NTSTATUS status = BuildParametersKeyPath(registry_path, &parameters_path);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING value_name;
  RtlInitUnicodeString(&value_name, kTraceMaskName);
  store_log_mask(log_mask, RegReadDwordAtPath(&parameters_path, &value_name));
  ustr_free(&parameters_path);
  return status;
}

}  // extern "C"
