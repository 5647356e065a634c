// What keeps the endpoint owners in step with the system besides the callouts: the endpoint-table
// monitor's snapshots (the first fills the store, each one removes the records of endpoints it no
// longer holds, none at all empties it) and the process monitor's stops; and the module's step.
//
// Kernel mode, PASSIVE_LEVEL (the subscribers run on the publishing threads).

#include <cstring>

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/hash_list.h"
#include "common/ip_addr_text.h"
#include "common/log.h"
#include "common/objects.h"
#include "corbel/process_monitor.h"
#include "endpoints/endpoint_owners.h"
#include "endpoints/nsi_monitor.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "wfp_res.h"

namespace {

ULONG64 gEndpointsSubscription = 0;
ULONG64 gProcessEventsSubscription = 0;
// 1 until a snapshot fills the store; set again by an empty one, so that the next snapshot after
// the monitor stops and starts again (an engine restart) refills it.
LONG gFirstSnapshot = 1;

bool IsIpFamily(USHORT family) { return family == kNetAddrFamilyIPv4 || family == kNetAddrFamilyIPv6; }

USHORT EntryFamily(const NsiEndpointEntry* entry) { return read_le16(entry->local); }

// The endpoint's address as a NetAddr holds it: port and IPv4 address in host order.
NetAddr LocalAddressOf(const NsiEndpointEntry* entry) {
  const UCHAR* bytes = reinterpret_cast<const UCHAR*>(entry);
  NetAddr local{};
  local.family = EntryFamily(entry);
  local.protocol = static_cast<UCHAR>(entry->protocol);
  local.port = read_be16(bytes + kNsiEntryPortOffset);
  if (local.family == kNetAddrFamilyIPv4) {
    write_le32(local.address, read_be32(bytes + kNsiEntryIPv4Offset));
  } else {
    std::memcpy(local.address, bytes + kNsiEntryIPv6Offset, kNetAddrBytes);
  }
  return local;
}

// The snapshot entry a record stands for: process, protocol and its address in the table's form.
NsiEndpointEntry SnapshotKeyOf(const WfpRes* record) {
  NsiEndpointEntry key{};
  auto* bytes = reinterpret_cast<UCHAR*>(&key);
  key.process_id = record->client.process_id;
  key.protocol = record->local.protocol;
  write_le16(bytes + kNsiEntryFamilyOffset, record->local.family);
  write_be16(bytes + kNsiEntryPortOffset, record->local.port);
  if (record->local.family == kNetAddrFamilyIPv4) {
    write_be32(bytes + kNsiEntryIPv4Offset, read_le32(record->local.address));
  } else {
    std::memcpy(bytes + kNsiEntryIPv6Offset, record->local.address, kNetAddrBytes);
  }
  return key;
}

// The endpoints that existed before the callouts saw them: one record each, without a handle.
VOID AddSnapshotEndpoints(const NsiEndpointsChange* change) {
  for (ULONG64 i = 0; i < change->new_count; ++i) {
    const NsiEndpointEntry* entry = &change->new_entries[i];
    if (!IsIpFamily(EntryFamily(entry))) continue;
    WfpRes* record = nullptr;
    NTSTATUS status = CreateWfpRes(entry->process_id, &record);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("CreateWfpRes", status);
      continue;
    }
    record->local = LocalAddressOf(entry);
    record->endpoint_handle = kWfpResNoEndpointHandle;
    if (LOG_ENABLED(LOG_LEVEL_DBG)) {
      char text[kIPAddrTextChars];
      LOG_DBG("New WfpRes object %#p: %s:%u (pid: %u)", static_cast<PVOID>(record),
              IPAddrToStringA(record->local.address, record->local.family, text),
              static_cast<ULONG>(record->local.port), record->client.process_id);
    }
    status = InsertWfpResObjInHashLists(record);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("InsertWfpResObjInHashLists", status);
    } else {
      LOG_INFO("Inserted WfpRes object (NSI Endpoint): %#p", static_cast<PVOID>(record));
    }
    obj_release(record);
  }
}

// Whether the change shows the record's endpoint gone. A record made after the new snapshot's
// tables were read stays whatever the snapshot holds; without a new snapshot every record goes.
bool EndpointGone(const WfpRes* record, const NsiEndpointsChange* change) {
  if (record->sequence > change->new_sequence) return false;
  if (change->new_count == 0) return true;
  if (!IsIpFamily(record->local.family)) return false;
  const NsiEndpointEntry key = SnapshotKeyOf(record);
  return FindNsiEndpointEntry(change->new_entries, change->new_count, &key) == nullptr;
}

// A walk callback under the store lock: the walk has read the next record already.
NTSTATUS RemoveIfGone(PVOID entry, PVOID context) {
  auto* record = static_cast<WfpRes*>(entry);
  if (!EndpointGone(record, static_cast<const NsiEndpointsChange*>(context))) return STATUS_SUCCESS;
  RemoveWfpResObjFromHashLists(record);
  LOG_INFO("Removed WfpRes object: %#p (by NSI monitor)", entry);
  return STATUS_SUCCESS;
}

VOID OnNSILocalEndpointsChanged(PVOID event_data, PVOID) {
  const auto* change = static_cast<const NsiEndpointsChange*>(event_data);
  if (change->kind != kNsiEndpointsChangeKind) return;
  if (InterlockedCompareExchange(&gFirstSnapshot, 0, 1) == 1) AddSnapshotEndpoints(change);
  WfpResLock();
  hash_list_for_each_item(&hlWfpResAddressesByLocalAddr, RemoveIfGone, const_cast<NsiEndpointsChange*>(change),
                          nullptr);
  WfpResUnlock();
  if (change->new_count == 0) InterlockedExchange(&gFirstSnapshot, 1);
}

NTSTATUS RemoveIfOfProcess(PVOID entry, PVOID context) {
  auto* record = static_cast<WfpRes*>(entry);
  if (record->client.process_id != *static_cast<const ULONG64*>(context)) return STATUS_SUCCESS;
  RemoveWfpResObjFromHashLists(record);
  LOG_INFO("Removed WfpRes object: %#p (by process monitor)", entry);
  return STATUS_SUCCESS;
}

// A stopped process's records all lie in its bucket of the by-process-id list.
VOID OnProcessEventForWfpRes(PVOID event_data, PVOID) {
  const auto* event = static_cast<const ProcessMonEvent*>(event_data);
  if (event->event != kProcessMonStopped) return;
  ULONG64 process_id = event->pid;
  const ULONG64 bucket = (static_cast<ULONG>(process_id) >> 2) & 0x1F;
  WfpResLock();
  hash_list_for_each_item_in_bucket(&hlWfpResAddressesByPID, bucket, RemoveIfOfProcess, &process_id, nullptr);
  WfpResUnlock();
}

}  // namespace

NTSTATUS Initialize_ALEResourceMonitor() {
  gEndpointsSubscription = 0;
  gProcessEventsSubscription = 0;
  InterlockedExchange(&gFirstSnapshot, 1);
  NTSTATUS status = SubscriptionPointSubscribe(&spNSILocalEndpointsMonitor, TRUE, OnNSILocalEndpointsChanged, nullptr,
                                               &gEndpointsSubscription);
  if (NT_SUCCESS(status)) status = ProcessMon_Subscribe_Events(OnProcessEventForWfpRes, nullptr,
                                                                &gProcessEventsSubscription);
  if (!NT_SUCCESS(status)) Cleanup_ALEResourceMonitor();
  return status;
}

VOID Cleanup_ALEResourceMonitor() {
  if (gProcessEventsSubscription != 0) {
    ProcessMon_Unsubscribe_Events(gProcessEventsSubscription);
    gProcessEventsSubscription = 0;
  }
  if (gEndpointsSubscription != 0) {
    SubscriptionPointUnsubscribe(&spNSILocalEndpointsMonitor, gEndpointsSubscription);
    gEndpointsSubscription = 0;
  }
}

GVI_MODULE("Initialize_ALEResourceMonitor", nullptr, Initialize_ALEResourceMonitor, "Cleanup_ALEResourceMonitor",
           Cleanup_ALEResourceMonitor);
