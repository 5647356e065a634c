// The options block, its setters and getters, the string options and the change subscribers.
//
// Kernel mode. Option_* and the subscription routines up to DISPATCH_LEVEL; subscribers are called
// at DISPATCH_LEVEL under the subscriber spin lock. The module step at PASSIVE_LEVEL (it reads the
// registry), the clean-up at PASSIVE_LEVEL during unload.

#include "corbel/options.h"

#include <iterator>

#include "common/auto_init.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/registry_helpers.h"
#include "common/string_buffers.h"
#include "km/registry.h"
#include "km/rtl.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "km/system.h"
#include "options_internal.h"

namespace {

enum OptionKind : ULONG {
  OPTION_KIND_VALUE = 0,   // a plain value of exactly the row's size
  OPTION_KIND_STRING = 1,  // a string object; the size is that of the pointer
};

struct OptionRow {
  ULONG id;
  ULONG offset;
  ULONG size;
  ULONG kind;
};

#define OPTION_ROW(id, field, kind) \
  OptionRow { (id), offsetof(FastOptionsTable, field), sizeof(FastOptionsTable::field), (kind) }

// Searched in this order by id.
constexpr OptionRow kOptionRows[] = {
    OPTION_ROW(OPTION_NO_SA_PACKET_IDS, NoSAPacketIds, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_PACKET_ID_MATCH_WINDOW_MS, PacketIdMatchWindowMs, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_2, Option2, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_3, Option3, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_4, Option4, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_STATUS_6, Status6, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_DISABLE_NETWORK_AT_BOOT, DisableNetworkAtBoot, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_PACKET_ID_WINDOW_SIZE, PacketIdWindowSize, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_9, Option9, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_10, Option10, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_11, Option11, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_STRING_12, String12, OPTION_KIND_STRING),
    OPTION_ROW(OPTION_13, Option13, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_STATUS_14, Status14, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_STRING_15, String15, OPTION_KIND_STRING),
    OPTION_ROW(OPTION_STATUS_16, Status16, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_STRING_17, String17, OPTION_KIND_STRING),
    OPTION_ROW(OPTION_STATUS_18, Status18, OPTION_KIND_VALUE),
    OPTION_ROW(OPTION_STRING_19, String19, OPTION_KIND_STRING),
};
static_assert(std::size(kOptionRows) == 19);

#undef OPTION_ROW

// The block at start: every field not listed is 0, the strings absent.
constexpr FastOptionsTable kFastOptionsDefaults = {
    .PacketIdMatchWindowMs = 300000,  // 5 min in which a recorded packet identifier still matches
    .Option2 = 5000,
    .Option3 = 1,
    .UserModeAnswerTimeoutMs = 60000,  // 1 min
    .PacketIdWindowSize = 512,         // entries
};

// Aligned so that every 4-byte field at a multiple of 4 is aligned too.
alignas(8) FastOptionsTable gFastOptions;

// Guards the four string pointers of the block.
KSPIN_LOCK gStringLock;

// The subscribers: a copied array, replaced whole under the lock, so that a failed allocation
// leaves the old one intact.
struct OptionSubscribers {
  KSPIN_LOCK lock;
  OptionsUpdateCallback* callbacks;  // from "tban"
  ULONG count;
};
OptionSubscribers gSubscribers;
// The subscriber limit; lower only while a test runs.
ULONG gMaxSubscribers = kOptionsMaxSubscribers;

// String objects come from the library's string allocator ("tUSn", zero-filled).
const ObjClass kOptionStringClass = {kObjClassSignature, nullptr, nullptr,
                                     obj_free_variable,  nullptr, &gUnicodeStringAlloc};

const OptionRow* find_row(ULONG id) {
  for (const OptionRow& row : kOptionRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

PUCHAR option_address(const OptionRow* row) { return reinterpret_cast<PUCHAR>(&gFastOptions) + row->offset; }

// The block is packed: string pointers may sit at any address, so they are copied, never cast.
OptionString* load_string(const OptionRow* row) {
  OptionString* object;
  RtlCopyMemory(&object, option_address(row), sizeof object);
  return object;
}

VOID store_string(const OptionRow* row, OptionString* object) {
  RtlCopyMemory(option_address(row), &object, sizeof object);
}

VOID notify(PVOID option) {
  KIRQL irql;
  KeAcquireSpinLock(&gSubscribers.lock, &irql);
  for (ULONG i = 0; i < gSubscribers.count; ++i) {
    if (gSubscribers.callbacks[i] != nullptr) gSubscribers.callbacks[i](option);
  }
  KeReleaseSpinLock(&gSubscribers.lock, irql);
}

bool same_text(const OptionString* stored, ULONG64 length, const VOID* value) {
  if (stored == nullptr) return length == 0;
  return stored->text.Length == length && RtlEqualMemory(stored->text.Buffer, value, length);
}

NTSTATUS create_string(ULONG64 length, const VOID* value, OptionString** object) {
  PVOID body;
  NTSTATUS status = obj_create_n(&kOptionStringClass, sizeof(OptionString) + length + sizeof(WCHAR), &body);
  if (!NT_SUCCESS(status)) return status;
  auto* created = static_cast<OptionString*>(body);
  // The allocator zeroes the block, so the terminating zero is in place.
  created->text.Buffer = reinterpret_cast<PWCH>(created + 1);
  created->text.Length = static_cast<USHORT>(length);
  created->text.MaximumLength = static_cast<USHORT>(length + sizeof(WCHAR));
  RtlCopyMemory(created->text.Buffer, value, length);
  *object = created;
  return STATUS_SUCCESS;
}

NTSTATUS set_value(const OptionRow* row, ULONG64 length, const VOID* value) {
  if (length != row->size || value == nullptr) return STATUS_INVALID_PARAMETER;
  PUCHAR stored = option_address(row);
  if (RtlEqualMemory(stored, value, row->size)) return STATUS_SUCCESS;
  RtlCopyMemory(stored, value, row->size);
  notify(stored);
  return STATUS_SUCCESS;
}

// Subscribers hear of every call, a change or not: whoever sets a string option asks them to
// look at it again.
NTSTATUS set_string(const OptionRow* row, ULONG64 length, const VOID* value) {
  if (length >= kOptionStringLengthLimit) return STATUS_NAME_TOO_LONG;
  if (length != 0 && value == nullptr) return STATUS_INVALID_PARAMETER;
  OptionString* old_object = nullptr;
  NTSTATUS status = STATUS_SUCCESS;

  KIRQL irql;
  KeAcquireSpinLock(&gStringLock, &irql);
  OptionString* stored = load_string(row);
  if (!same_text(stored, length, value)) {
    old_object = stored;
    OptionString* created = nullptr;
    if (length != 0) status = create_string(length, value, &created);
    if (NT_SUCCESS(status)) {
      store_string(row, created);
    } else {
      old_object = nullptr;  // it stays the option's value
    }
  }
  KeReleaseSpinLock(&gStringLock, irql);

  if (!NT_SUCCESS(status)) return status;
  notify(option_address(row));
  obj_release(old_object);
  return STATUS_SUCCESS;
}

// The first data byte of a value, whatever its type. STATUS_REG_VALUE_MISSING when the value does
// not exist or holds no data; otherwise the status of the query.
NTSTATUS query_first_data_byte(HANDLE key, PCWSTR value_name, UCHAR* byte) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, value_name);
  // The fixed part alone tells the data's length; the whole answer is asked for only when there
  // is data.
  alignas(KEY_VALUE_PARTIAL_INFORMATION) UCHAR head[offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)];
  ULONG answer_length = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, head, sizeof head, &answer_length);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_SUCCESS) return STATUS_REG_VALUE_MISSING;
  if (status != STATUS_BUFFER_OVERFLOW) return status;

  MemBuf answer{};
  status = membuf_reserve(&answer, answer_length);
  if (NT_SUCCESS(status)) {
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, answer.block, static_cast<ULONG>(answer.size),
                             &answer_length);
  }
  if (NT_SUCCESS(status)) {
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(answer.block);
    if (info->DataLength == 0) {
      status = STATUS_REG_VALUE_MISSING;  // emptied between the two queries
    } else {
      *byte = info->Data[0];
    }
  }
  membuf_free(&answer);
  return status;
}

VOID read_registry_options(PCUNICODE_STRING registry_path) {
  UNICODE_STRING parameters_path{};
  if (!NT_SUCCESS(BuildParametersKeyPath(registry_path, &parameters_path))) return;
  HANDLE key = nullptr;
  NTSTATUS status = RegOpenKeyRead(&key, &parameters_path);
  ustr_free(&parameters_path);
  if (!NT_SUCCESS(status)) return;

  UCHAR byte = 0;
  if (query_first_data_byte(key, u"DisableNetworkAtBoot", &byte) == STATUS_SUCCESS) {
    gFastOptions.DisableNetworkAtBoot = byte;
  }
  if (query_first_data_byte(key, u"ForceUseLWFForNetPacketAccessChecks", &byte) == STATUS_SUCCESS) {
    gFastOptions.ForceUseLWFForNetPacketAccessChecks = byte;
  }
  ZwClose(key);
}

// The index of a callback in the array, or the count when it is not there. Under the lock.
ULONG find_subscriber(OptionsUpdateCallback callback) {
  ULONG i = 0;
  while (i < gSubscribers.count && gSubscribers.callbacks[i] != callback) ++i;
  return i;
}

}  // namespace

GVI_MODULE("Initialize_Options", Initialize_Options, nullptr, "Cleanup_Options", Cleanup_Options);

NTSTATUS Initialize_Options(void* argument) {
  gFastOptions = kFastOptionsDefaults;
  KeInitializeSpinLock(&gSubscribers.lock);
  KeInitializeSpinLock(&gStringLock);

  const bool safe_mode = *InitSafeBootMode != 0;
  // In safe mode the product's components are not there to report on: the status words say so.
  const ULONG status_word = safe_mode ? kOptionStatusSafeMode : 0;
  gFastOptions.Status6 = status_word;
  gFastOptions.Status14 = status_word;
  gFastOptions.Status16 = status_word;
  gFastOptions.Status18 = status_word;

  auto* arguments = static_cast<AutoInitArgs*>(argument);
  if (safe_mode || arguments == nullptr || arguments->registry_path == nullptr) return STATUS_SUCCESS;
  read_registry_options(arguments->registry_path);
  return STATUS_SUCCESS;
}

VOID Cleanup_Options() {
  // An unsubscription whose shrunk copy failed leaves its cleared entry in the array for good, so
  // the array may outlive every subscriber: it goes with the options.
  KIRQL irql;
  KeAcquireSpinLock(&gSubscribers.lock, &irql);
  OptionsUpdateCallback* callbacks = gSubscribers.callbacks;
  gSubscribers.callbacks = nullptr;
  gSubscribers.count = 0;
  KeReleaseSpinLock(&gSubscribers.lock, irql);
  if (callbacks != nullptr) mem_free_n(&gTbanAlloc, callbacks);

  for (const OptionRow& row : kOptionRows) {
    if (row.kind != OPTION_KIND_STRING) continue;
    KeAcquireSpinLock(&gStringLock, &irql);
    OptionString* object = load_string(&row);
    store_string(&row, nullptr);
    KeReleaseSpinLock(&gStringLock, irql);
    obj_release(object);
  }
}

extern "C" {

FastOptionsTable* GetFastOptionsTablePtr() { return &gFastOptions; }

NTSTATUS Option_Set_Value(ULONG id, ULONG64 length, const VOID* value) {
  const OptionRow* row = find_row(id);
  if (row == nullptr) return STATUS_NOT_FOUND;
  switch (row->kind) {
    case OPTION_KIND_VALUE:
      return set_value(row, length, value);
    case OPTION_KIND_STRING:
      return set_string(row, length, value);
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS Option_Get_Value(ULONG id, ULONG64 length, PVOID buffer) {
  const OptionRow* row = find_row(id);
  if (row == nullptr) return STATUS_NOT_FOUND;
  if (length != row->size || buffer == nullptr || row->kind == OPTION_KIND_STRING) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(buffer, option_address(row), row->size);
  return STATUS_SUCCESS;
}

NTSTATUS Option_Get_Value_Obj(ULONG id, OptionString** object) {
  if (object != nullptr) *object = nullptr;
  const OptionRow* row = find_row(id);
  if (row == nullptr) return STATUS_NOT_FOUND;
  if (object == nullptr || row->kind == OPTION_KIND_VALUE) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  KeAcquireSpinLock(&gStringLock, &irql);
  OptionString* stored = load_string(row);
  if (stored != nullptr) obj_addref(stored);
  *object = stored;
  KeReleaseSpinLock(&gStringLock, irql);
  return STATUS_SUCCESS;
}

NTSTATUS Options_Subscribe_Update(OptionsUpdateCallback callback) {
  if (callback == nullptr) return STATUS_INVALID_PARAMETER;
  OptionsUpdateCallback* old_array = nullptr;
  NTSTATUS status;

  KIRQL irql;
  KeAcquireSpinLock(&gSubscribers.lock, &irql);
  const ULONG count = gSubscribers.count;
  if (count >= gMaxSubscribers) {
    LOG_ERR("Options: too many subscribers");
    status = STATUS_IMPLEMENTATION_LIMIT;
  } else if (find_subscriber(callback) != count) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    PVOID grown;
    status = mem_alloc_n(&gTbanAlloc, (SIZE_T{count} + 1) * sizeof callback, &grown);
    if (NT_SUCCESS(status)) {
      auto* callbacks = static_cast<OptionsUpdateCallback*>(grown);
      RtlCopyMemory(callbacks, gSubscribers.callbacks, SIZE_T{count} * sizeof callback);
      callbacks[count] = callback;
      old_array = gSubscribers.callbacks;
      gSubscribers.callbacks = callbacks;
      gSubscribers.count = count + 1;
    }
  }
  KeReleaseSpinLock(&gSubscribers.lock, irql);

  if (old_array != nullptr) mem_free_n(&gTbanAlloc, old_array);
  return status;
}

NTSTATUS Options_Unsubscribe_Update(OptionsUpdateCallback callback) {
  if (callback == nullptr) return STATUS_INVALID_PARAMETER;
  OptionsUpdateCallback* old_array = nullptr;
  NTSTATUS status = STATUS_SUCCESS;

  KIRQL irql;
  KeAcquireSpinLock(&gSubscribers.lock, &irql);
  const ULONG count = gSubscribers.count;
  const ULONG index = find_subscriber(callback);
  if (index == count) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    // Cleared first: should the shrunk copy fail, the callback is still never called again.
    gSubscribers.callbacks[index] = nullptr;
    OptionsUpdateCallback* callbacks = nullptr;
    if (count > 1) {
      PVOID shrunk;
      status = mem_alloc_n(&gTbanAlloc, (SIZE_T{count} - 1) * sizeof callback, &shrunk);
      if (NT_SUCCESS(status)) {
        callbacks = static_cast<OptionsUpdateCallback*>(shrunk);
        RtlCopyMemory(callbacks, gSubscribers.callbacks, SIZE_T{index} * sizeof callback);
        RtlCopyMemory(callbacks + index, gSubscribers.callbacks + index + 1,
                      SIZE_T{count - index - 1} * sizeof callback);
      }
    }
    if (NT_SUCCESS(status)) {
      old_array = gSubscribers.callbacks;
      gSubscribers.callbacks = callbacks;
      gSubscribers.count = count - 1;
    }
  }
  KeReleaseSpinLock(&gSubscribers.lock, irql);

  if (old_array != nullptr) mem_free_n(&gTbanAlloc, old_array);
  return status;
}

}  // extern "C"

ULONG Options_SetSubscriberLimitForTesting(ULONG limit) {
  const ULONG replaced = gMaxSubscribers;
  gMaxSubscribers = limit;
  return replaced;
}
