// The owner records: their class, the three hash lists and the store lock (see wfp_res.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "wfp_res.h"

#include "common/memory.h"
#include "common/objects.h"
#include "corbel/tools.h"
#include "endpoints/nsi_snapshot.h"
#include "km/status.h"

namespace {

// Each block holds the object header followed by the record, and the kFixedAllocZero flag is set,
// so CreateWfpRes writes only the process fields and the sequence.
FixedAlloc wfp_res_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(WfpRes), km::pool_tag("tWrs"), kFixedAllocZero};

const ObjClass kWfpResClass = {kObjClassSignature, nullptr, nullptr, obj_free_fixed, &wfp_res_blocks, nullptr};

// Only the low byte of the host-order port picks the bucket: port 443 gives 443 & 0xFF = 187, the
// same bucket as port 699.
ULONG64 by_local_addr_bucket(PVOID entry) { return static_cast<WfpRes*>(entry)->local.port & 0xFF; }
// A record made with kWfpResNoEndpointHandle gives ~0 & 0x1F = 31, so all such records share the
// last bucket.
ULONG64 by_endpoint_bucket(PVOID entry) { return static_cast<WfpRes*>(entry)->endpoint_handle & 0x1F; }
// The low two bits of a Windows process ID are zero, so they are shifted out first: process 1236
// gives 309 & 0x1F = 21.
ULONG64 by_pid_bucket(PVOID entry) { return (static_cast<WfpRes*>(entry)->client.process_id >> 2) & 0x1F; }

}  // namespace

GVI_FIXED_ALLOC("tWrs", wfp_res_blocks);

// The by-local-address list's own lock is the store lock; the other two lists rely on it.
HASH_LIST(hlWfpResAddressesByLocalAddr, "hlWfpResAddressesByLocalAddr", 256, kHashListOwnLock | kHashListReferences,
          WfpRes, by_local_addr, by_local_addr_bucket);
HASH_LIST(hlWfpResAddressesByEndpoint, "hlWfpResAddressesByEndpoint", 32, kHashListReferences, WfpRes, by_endpoint,
          by_endpoint_bucket);
HASH_LIST(hlWfpResAddressesByPID, "hlWfpResAddressesByPID", 32, kHashListReferences, WfpRes, by_pid, by_pid_bucket);

VOID WfpResLock() { hlWfpResAddressesByLocalAddr.lock(&hlWfpResAddressesByLocalAddr); }

VOID WfpResUnlock() { hlWfpResAddressesByLocalAddr.unlock(&hlWfpResAddressesByLocalAddr); }

// A failed session lookup still succeeds, with client.filled left 0. The sequence is taken here,
// at creation, so a snapshot read earlier has a lower number than the record.
NTSTATUS CreateWfpRes(ULONG process_id, WfpRes** record) {
  *record = nullptr;
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&kWfpResClass, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* created = static_cast<WfpRes*>(body);
  created->client.process_id = process_id;
  if (NT_SUCCESS(Tools_GetProcessSessionID(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(process_id)),
                                           &created->client.session))) {
    created->client.filled = 1;
  }
  created->sequence = NsiNextEndpointSequence();
  *record = created;
  return STATUS_SUCCESS;
}

NTSTATUS InsertWfpResObjInHashLists(WfpRes* record) {
  WfpResLock();
  // The lock is held across all three inserts, so no search under the store lock sees the record
  // in only some of the lists.
  NTSTATUS status = HashListInsertHead(&hlWfpResAddressesByLocalAddr, record);
  if (NT_SUCCESS(status)) {
    status = HashListInsertHead(&hlWfpResAddressesByEndpoint, record);
    if (NT_SUCCESS(status)) {
      status = HashListInsertHead(&hlWfpResAddressesByPID, record);
      // A failed by-PID insert unlinks the by-endpoint link here; the check below then unlinks the
      // by-local-address link, so no partial link survives.
      if (!NT_SUCCESS(status)) HashListRemoveEntry(&hlWfpResAddressesByEndpoint, record);
    }
    if (!NT_SUCCESS(status)) HashListRemoveEntry(&hlWfpResAddressesByLocalAddr, record);
  }
  WfpResUnlock();
  return status;
}

VOID RemoveWfpResObjFromHashLists(WfpRes* record) {
  WfpResLock();
  // The other two lists are unlinked while the by-local-address list still holds its reference, so
  // the record stays valid for them.
  HashListRemoveEntry(&hlWfpResAddressesByEndpoint, record);
  HashListRemoveEntry(&hlWfpResAddressesByPID, record);
  // Last: the record may go with this list's reference.
  HashListRemoveEntry(&hlWfpResAddressesByLocalAddr, record);
  WfpResUnlock();
}
