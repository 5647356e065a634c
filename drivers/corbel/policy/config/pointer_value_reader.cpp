// The pointer-value reader: how the configuration and every content base find their current blob.
// A REG_SZ value of Corbel's Parameters key ("USN", "USN-HTTPBP", ...) names another value of the
// same key that holds the blob. The outside service writes a new blob under a new name, moves the
// pointer to it and deletes the old value, possibly while a read is under way; the reader follows
// the pointer for as long as it moves, and gives up only when the pointer still names a value that
// has gone.
//
// Kernel mode, PASSIVE_LEVEL (registry calls).

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/registry_helpers.h"
#include "common/string_buffers.h"
#include "config_store_internal.h"
#include "km/registry.h"
#include "km/rtl.h"
#include "km/status.h"

ConfigQueryValueRoutine gConfigQueryValue = ZwQueryValueKey;

namespace {

constexpr ULONG kAnswerHead = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
// A pointer holds a value name of 76 to 82 bytes: a "{GUID}" name, with or without its
// terminating zero and a little slack. A longer one does not fit the answer and fails the query.
constexpr ULONG kPointerAnswerSize = kAnswerHead + 82;
constexpr ULONG kPointerMinDataBytes = 76;
constexpr ULONG kNameMaxChars = (kPointerAnswerSize - kAnswerHead) / sizeof(WCHAR);
// Enough for the answer's head only: the query then reports the size the whole answer needs.
constexpr ULONG kSizeProbeAnswerSize = 16;

// Blobs: straight from pool, since they are large; non-paged for data read at DISPATCH_LEVEL.
const VarAlloc kNonPagedBlobs = {kVarAllocDefaultNonPaged, km::pool_tag("tArc"), NormalPoolPriority, 0};
const VarAlloc kPagedBlobs = {PagedPool, km::pool_tag("tArp"), NormalPoolPriority, 0};
const ObjClass kNonPagedBlobClass = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &kNonPagedBlobs};
const ObjClass kPagedBlobClass = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &kPagedBlobs};

// A value name held in place, terminated.
struct ValueName {
  WCHAR chars[kNameMaxChars + 1];
  UNICODE_STRING string;
};

VOID set_name(ValueName* name, const WCHAR* chars, ULONG count) {
  RtlCopyMemory(name->chars, chars, count * sizeof(WCHAR));
  name->chars[count] = 0;
  name->string.Buffer = name->chars;
  name->string.Length = static_cast<USHORT>(count * sizeof(WCHAR));
  name->string.MaximumLength = static_cast<USHORT>((count + 1) * sizeof(WCHAR));
}

// One read in progress.
struct PointerRead {
  HANDLE key;
  UNICODE_STRING pointer_name;
  alignas(KEY_VALUE_PARTIAL_INFORMATION) UCHAR pointer_answer[kPointerAnswerSize];
  ValueName name;   // what the pointer names now
  ValueName tried;  // what the pass before read
  ULONG passes;
  const ObjClass* blob_class;
  PVOID blob;  // the object of the last pass
  ULONG64 blob_size;
};

NTSTATUS query_pointer(PointerRead* read) {
  ULONG needed = 0;
  NTSTATUS status = gConfigQueryValue(read->key, &read->pointer_name, KeyValuePartialInformation, read->pointer_answer,
                                      kPointerAnswerSize, &needed);
  if (status != STATUS_SUCCESS) LOG_ERR("ZwQueryValueKey(USN)1 failed: 0x%08X", static_cast<ULONG>(status));
  return status;
}

// The name the pointer's data holds: its characters up to the first zero or the end of the data
// (an odd last byte is no character).
NTSTATUS take_pointed_name(PointerRead* read) {
  const auto* answer = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(read->pointer_answer);
  if (answer->Type != REG_SZ || answer->DataLength < kPointerMinDataBytes) {
    LOG_ERR("ZwQueryValueKey(USN)2 failed: 0x%08X", static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }
  WCHAR chars[kNameMaxChars];
  RtlCopyMemory(chars, answer->Data, answer->DataLength & ~1u);
  const ULONG available = answer->DataLength / sizeof(WCHAR);
  ULONG count = 0;
  while (count < available && chars[count] != 0) ++count;
  set_name(&read->name, chars, count);
  return STATUS_SUCCESS;
}

// The value the pointer names, into a new blob object. STATUS_OBJECT_NAME_NOT_FOUND when it is
// gone, at either query.
NTSTATUS read_named_value(PointerRead* read) {
  obj_release(read->blob);
  read->blob = nullptr;
  read->blob_size = 0;

  alignas(KEY_VALUE_PARTIAL_INFORMATION) UCHAR probe[kSizeProbeAnswerSize];
  ULONG needed = 0;
  NTSTATUS status =
      gConfigQueryValue(read->key, &read->name.string, KeyValuePartialInformation, probe, sizeof probe, &needed);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return status;
  if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) {
    // Data that fits 4 bytes is no blob.
    LOG_ERR("ZwQueryValueKey(*USN)1 failed: 0x%08X", static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    return STATUS_INVALID_PARAMETER;
  }

  status = obj_create_n(read->blob_class, needed, &read->blob);
  if (!NT_SUCCESS(status)) return status;
  status = gConfigQueryValue(read->key, &read->name.string, KeyValuePartialInformation, read->blob, needed, &needed);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return status;
  if (status != STATUS_SUCCESS) {
    LOG_ERR("ZwQueryValueKey(*USN)2 failed: 0x%08X", static_cast<ULONG>(status));
    return status;
  }
  const auto* answer = static_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(read->blob);
  read->blob_size = answer->DataLength;
  RtlMoveMemory(read->blob, answer->Data, answer->DataLength);
  return STATUS_SUCCESS;
}

// Follows the pointer until the value it names has been read, or there is nothing more to try.
NTSTATUS follow_pointer(PointerRead* read, PCUNICODE_STRING previous_name) {
  NTSTATUS status = query_pointer(read);
  while (status == STATUS_SUCCESS) {
    status = take_pointed_name(read);
    if (!NT_SUCCESS(status)) return status;
    if (previous_name != nullptr && RtlEqualUnicodeString(previous_name, &read->name.string, FALSE)) {
      return kConfigValueUnchanged;
    }
    // The pointer did not move since the value it named vanished: nothing newer to read.
    if (read->passes != 0 && RtlEqualUnicodeString(&read->tried.string, &read->name.string, FALSE)) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    set_name(&read->tried, read->name.chars, read->name.string.Length / sizeof(WCHAR));
    ++read->passes;

    status = read_named_value(read);
    if (status != STATUS_OBJECT_NAME_NOT_FOUND) return status;
    status = query_pointer(read);
  }
  return status;
}

}  // namespace

NTSTATUS Config_ReadConfigValueFromRegistry(BOOLEAN non_paged, PCWSTR pointer_name, PCUNICODE_STRING previous_name,
                                            PVOID* blob, ULONG64* blob_size, PUNICODE_STRING value_name) {
  if (pointer_name == nullptr || blob == nullptr || blob_size == nullptr) return STATUS_INVALID_PARAMETER;
  *blob = nullptr;
  *blob_size = 0;
  if (value_name != nullptr) *value_name = UNICODE_STRING{};

  PointerRead read = {};
  read.blob_class = non_paged ? &kNonPagedBlobClass : &kPagedBlobClass;
  RtlInitUnicodeString(&read.pointer_name, pointer_name);
  NTSTATUS status = RegOpenKeyRead(&read.key, &gConfigStore.parameters_path);
  if (!NT_SUCCESS(status)) return status;
  status = follow_pointer(&read, previous_name);
  ZwClose(read.key);

  if (status == STATUS_SUCCESS && value_name != nullptr) status = ustr_dup(&read.name.string, value_name);
  if (status == STATUS_SUCCESS) {
    *blob = read.blob;  // the caller owns it now
    *blob_size = read.blob_size;
    read.blob = nullptr;
  }
  obj_release(read.blob);
  return status;
}

UCHAR Config_IDSConfigByte(const AuthModCfg* cfg, ULONG offset) {
  return cfg->ids_config != nullptr && cfg->ids_config_size > offset ? cfg->ids_config[offset] : 0;
}
