// The user-visible name of a LAN connection, as the system's Network class key keeps it.
//
// Kernel mode, PASSIVE_LEVEL (the registry query); above it the routine refuses.

#include "adapter_connections_internal.h"
#include "common/log.h"
#include "km/irql.h"
#include "km/registry.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

constexpr WCHAR kNetworkClassKey[] = u"Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
constexpr WCHAR kConnectionKey[] = u"\\Connection";
// Holds the class key, a GUID's 38 characters, the connection key and a terminating zero.
constexpr USHORT kPathBytes = 392;
constexpr WCHAR kWanName[] = u"#WAN";

// "Network\{4D36E972-...}\{<GUID>}\Connection" into the caller's buffer of kPathBytes.
NTSTATUS build_connection_path(const GUID& connection_guid, UNICODE_STRING* path) {
  UNICODE_STRING guid_text{};
  NTSTATUS status = RtlStringFromGUID(connection_guid, &guid_text);
  if (!NT_SUCCESS(status)) return status;
  status = RtlAppendUnicodeToString(path, kNetworkClassKey);
  if (NT_SUCCESS(status)) status = RtlAppendUnicodeStringToString(path, &guid_text);
  if (NT_SUCCESS(status)) status = RtlAppendUnicodeToString(path, kConnectionKey);
  RtlFreeUnicodeString(&guid_text);
  return status;
}

}  // namespace

NTSTATUS Internal_Query_Interface_Name(const GUID* connection_guid, PUNICODE_STRING name) {
  if (name == nullptr) return STATUS_INVALID_PARAMETER;
  *name = UNICODE_STRING{};
  if (connection_guid == nullptr) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;

  if (RtlEqualMemory(connection_guid, &kMediumMarkerWAN, sizeof(GUID))) {
    UNICODE_STRING wan;
    RtlInitUnicodeString(&wan, kWanName);
    return adapter_name_dup(&wan, name);
  }

  WCHAR path_buffer[kPathBytes / sizeof(WCHAR)];
  UNICODE_STRING path = {0, kPathBytes, path_buffer};
  NTSTATUS status = build_connection_path(*connection_guid, &path);
  if (!NT_SUCCESS(status)) return status;

  UNICODE_STRING value{};  // stays empty when the value is missing
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_NOEXPAND;
  table[0].Name = const_cast<PWSTR>(u"Name");
  table[0].EntryContext = &value;
  status = RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, path.Buffer, table, nullptr, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("RtlQueryRegistryValues", status);
  } else {
    // The record keeps its names in buffers of its own (adapter_name_free).
    status = adapter_name_dup(&value, name);
  }
  RtlFreeUnicodeString(&value);
  return status;
}
