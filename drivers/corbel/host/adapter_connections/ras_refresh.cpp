// The names of WAN links from the RAS list: the module step that subscribes to the list's updates,
// and the refresh that gives every record of a RAS entry's GUID that entry's connection name and
// string. Refreshes change names under the lock of the list by GUID, which Corbel's name look-ups
// hold, so those never see a name half written.
//
// Kernel mode, up to DISPATCH_LEVEL (the module step at PASSIVE_LEVEL).

#include "adapter_connections_internal.h"
#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/log.h"
#include "corbel/ras_connections.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

ULONG64 gRasSubscription;

// Entries lie at any offset of the list, so their fields are read as bytes.
const UCHAR* entry_bytes(const RASConnectionEntry* entry) { return reinterpret_cast<const UCHAR*>(entry); }

ULONG entry_field(const RASConnectionEntry* entry, SIZE_T offset) { return read_le32(entry_bytes(entry) + offset); }

// One text of an entry as a counted string over the list's bytes (only ever copied, never read as
// characters): whole characters, one trailing NUL character dropped, cut to what a name buffer
// holds. Lengths 0 and 1 give the empty string.
UNICODE_STRING entry_text(const RASConnectionEntry* entry, SIZE_T length_field, SIZE_T offset_field) {
  const UCHAR* text = entry_bytes(entry) + sizeof(RASConnectionEntry) + entry_field(entry, offset_field);
  ULONG bytes = entry_field(entry, length_field) & ~1u;
  if (bytes >= sizeof(WCHAR) && text[bytes - 2] == 0 && text[bytes - 1] == 0) bytes -= sizeof(WCHAR);
  if (bytes > kAdapterNameMaxBytes) bytes = kAdapterNameMaxBytes;
  return UNICODE_STRING{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes),
                        bytes != 0 ? reinterpret_cast<PWCH>(const_cast<UCHAR*>(text)) : nullptr};
}

VOID set_names(AdapterConnInfo* info, const RASConnectionEntry* entry) {
  const UNICODE_STRING name =
      entry_text(entry, offsetof(RASConnectionEntry, name_length), offsetof(RASConnectionEntry, name_offset));
  NTSTATUS status = UpdateAdapterConnection_US_Field(&info->ConnectionName, &name);
  if (!NT_SUCCESS(status)) LOG_FAILED("UpdateAdapterConnection_US_Field(ConnectionName)", status);
  const UNICODE_STRING string =
      entry_text(entry, offsetof(RASConnectionEntry, string_length), offsetof(RASConnectionEntry, string_offset));
  status = UpdateAdapterConnection_US_Field(&info->ConnectionString, &string);
  if (!NT_SUCCESS(status)) LOG_FAILED("UpdateAdapterConnection_US_Field(ConnectionString)", status);
}

BOOLEAN set_names_from_entry(PVOID context, const RASConnectionEntry* entry) {
  set_names(static_cast<AdapterConnInfo*>(context), entry);
  return TRUE;
}

struct RefreshedEntry {
  GUID guid;  // aligned, out of the entry
  const RASConnectionEntry* entry;
};

// Under the lock of the list by GUID.
NTSTATUS refresh_record(PVOID record, PVOID context) {
  auto* info = static_cast<AdapterConnInfo*>(record);
  const auto* refreshed = static_cast<const RefreshedEntry*>(context);
  if (RtlEqualMemory(&info->connection_guid, &refreshed->guid, sizeof(GUID))) set_names(info, refreshed->entry);
  return STATUS_SUCCESS;
}

// Records of one GUID share its bucket.
BOOLEAN refresh_records_of_entry(PVOID, const RASConnectionEntry* entry) {
  RefreshedEntry refreshed{{}, entry};
  RtlCopyMemory(&refreshed.guid, entry_bytes(entry), sizeof(GUID));
  hash_list_for_each_item_in_bucket(&gAdaptConnByGUID, adapter_guid_bucket(&refreshed.guid), refresh_record, &refreshed,
                                    nullptr);
  return TRUE;
}

VOID on_ras_connections_updated(PVOID list, PVOID) {
  RASConnections_Enum(static_cast<const RASConnectionsList*>(list), nullptr, refresh_records_of_entry);
}

NTSTATUS Initialize_AdapterConnections() {
  const NTSTATUS status = RASConnections_Updates_Subsribe(on_ras_connections_updated, nullptr, &gRasSubscription);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("RASConnections_Updates_Subsribe", status);
    // A failed subscription leaves no cookie: there is nothing to undo.
    gRasSubscription = 0;
  }
  return status;
}

VOID Cleanup_AdapterConnections() {
  RASConnections_Updates_Unsubscribe(gRasSubscription);
  gRasSubscription = 0;
}

}  // namespace

GVI_MODULE("Initialize_AdapterConnections", nullptr, Initialize_AdapterConnections, "Cleanup_AdapterConnections",
           Cleanup_AdapterConnections);

VOID adapter_names_from_ras(AdapterConnInfo* info) {
  RASConnections_LookupByGUID(nullptr, &info->connection_guid, info, set_names_from_entry);
}
