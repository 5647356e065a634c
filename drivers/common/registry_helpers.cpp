// Registry readers for the drivers' settings. Kernel mode, PASSIVE_LEVEL (the registry routines
// stop the system above it).

#include "common/registry_helpers.h"

#include "common/memory.h"
#include "common/string_buffers.h"
#include "km/registry.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

constexpr WCHAR kParametersSuffix[] = u"\\Parameters";
constexpr SIZE_T kParametersSuffixBytes = sizeof kParametersSuffix - sizeof(WCHAR);

constexpr ULONG kDwordMinBytes = 4;
constexpr ULONG kDwordMaxBytes = 8;

UNICODE_STRING value_name_of(PCWSTR value_name) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, value_name);  // null gives the empty name: the default value
  return name;
}

// A partial-information answer with room for exactly the largest data a number may have, so that
// longer data shows as STATUS_BUFFER_OVERFLOW with the type and length filled in.
constexpr ULONG kDwordAnswerBytes = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + kDwordMaxBytes;

}  // namespace

NTSTATUS BuildParametersKeyPath(PCUNICODE_STRING registry_path, PUNICODE_STRING parameters_path) {
  if (registry_path == nullptr || parameters_path == nullptr) return STATUS_INVALID_PARAMETER;
  SIZE_T length = registry_path->Length + kParametersSuffixBytes;
  NTSTATUS status = ustr_init_alloc_n(parameters_path, length + sizeof(WCHAR));
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(parameters_path->Buffer, registry_path->Buffer, registry_path->Length);
  RtlCopyMemory(reinterpret_cast<UCHAR*>(parameters_path->Buffer) + registry_path->Length, kParametersSuffix,
                kParametersSuffixBytes + sizeof(WCHAR));
  parameters_path->Length = static_cast<USHORT>(length);
  return STATUS_SUCCESS;
}

NTSTATUS RegOpenKeyRead(PHANDLE key, PUNICODE_STRING key_path) {
  if (key == nullptr) return STATUS_INVALID_PARAMETER;
  *key = nullptr;
  if (key_path == nullptr) return STATUS_INVALID_PARAMETER;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, key_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwOpenKey(key, KEY_READ, &attributes);
}

NTSTATUS RegQueryDwordValue(HANDLE key, PCWSTR value_name, PULONG value) {
  if (value != nullptr) *value = 0;
  if (key == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING name = value_name_of(value_name);
  alignas(KEY_VALUE_PARTIAL_INFORMATION) UCHAR buffer[kDwordAnswerBytes];
  auto* answer = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  ULONG answer_length = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, answer, sizeof buffer, &answer_length);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_REG_VALUE_MISSING;
  if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
  // The type decides first: longer data of another type is the wrong type, not a long number.
  if (answer->Type != REG_DWORD && answer->Type != REG_BINARY) return STATUS_INVALID_PARAMETER;
  if (status == STATUS_BUFFER_OVERFLOW) return STATUS_BUFFER_OVERFLOW;
  if (answer->DataLength < kDwordMinBytes) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(value, answer->Data, sizeof *value);
  return STATUS_SUCCESS;
}

NTSTATUS RegQueryStringValue(HANDLE key, PCWSTR value_name, PUNICODE_STRING value) {
  if (value != nullptr) *value = UNICODE_STRING{};
  if (key == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING name = value_name_of(value_name);
  MemBuf answer{};
  ULONG answer_length = sizeof(KEY_VALUE_PARTIAL_INFORMATION);
  NTSTATUS status = STATUS_SUCCESS;
  // The first answer sizes the buffer; a value that grew between the two queries fails the second
  // with the overflow status, which is returned.
  for (int query = 0; query < 2; ++query) {
    status = membuf_reserve(&answer, answer_length);
    if (!NT_SUCCESS(status)) break;
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, answer.block, static_cast<ULONG>(answer.size),
                             &answer_length);
    if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) break;
  }
  if (status == STATUS_SUCCESS) {
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(answer.block);
    if (info->Type != REG_SZ && info->Type != REG_EXPAND_SZ && info->Type != REG_BINARY) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      status = ustr_init_alloc_n(value, SIZE_T{info->DataLength} + sizeof(WCHAR));
      if (NT_SUCCESS(status)) {
        RtlCopyMemory(value->Buffer, info->Data, info->DataLength);
        RtlZeroMemory(reinterpret_cast<UCHAR*>(value->Buffer) + info->DataLength, sizeof(WCHAR));
        value->Length = static_cast<USHORT>(info->DataLength);
      }
    }
  } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    status = STATUS_REG_VALUE_MISSING;
  }
  membuf_free(&answer);
  return status;
}
