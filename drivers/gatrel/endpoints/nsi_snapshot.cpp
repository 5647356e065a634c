// Taking an endpoint snapshot: both tables read, one entry per table entry, sorted and without
// duplicates (see nsi_snapshot.h).
//
// Kernel mode, PASSIVE_LEVEL.

#include "endpoints/nsi_snapshot.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/objects.h"
#include "corbel/net_addr.h"
#include "km/interlocked.h"
#include "km/status.h"

namespace {

// Each block holds an ObjHeader followed by one NsiSnapshot body, and kNsiSnapshotClass frees it
// with obj_free_fixed.
FixedAlloc snapshot_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(NsiSnapshot), km::pool_tag("tWNS"),
                              kFixedAllocZero};
const VarAlloc kEntryArrays = {kVarAllocDefaultNonPaged, km::pool_tag("tWle"), NormalPoolPriority, kVarAllocZero};

// Changed only through InterlockedIncrement64 in NsiNextEndpointSequence, so the values start at 1
// and each call gets a distinct, larger one.
LONG64 gEndpointSequence = 0;

// Runs with the last reference: it drops both table references and frees the entry array, which
// stays null when FillEntries found no entries.
VOID DestroyNsiSnapshot(PVOID body) {
  auto* snapshot = static_cast<NsiSnapshot*>(body);
  obj_release(snapshot->tcp);
  obj_release(snapshot->udp);
  if (snapshot->entries != nullptr) mem_free_n(&kEntryArrays, snapshot->entries);
}

const ObjClass kNsiSnapshotClass = {kObjClassSignature, nullptr,          DestroyNsiSnapshot,
                                    obj_free_fixed,     &snapshot_blocks, nullptr};

// The bytes of the socket address an entry keeps: the family's SOCKADDR_IN (8) or SOCKADDR_IN6
// without its scope (24), all 28 of another family.
ULONG KeptAddressBytes(const UCHAR* socket_address) {
  // The family is the first two bytes, read little-endian. Leaving out IPv6's scope and IPv4's
  // zero padding keeps those bytes out of the whole-entry compares in InMemoryOrder and Alike.
  switch (read_le16(socket_address)) {
    case kNetAddrFamilyIPv4:
      return 8;
    case kNetAddrFamilyIPv6:
      return 24;
    default:
      return kNsiSocketAddressBytes;
  }
}

VOID FillEntry(NsiEndpointEntry* entry, ULONG process_id, ULONG protocol, const UCHAR* socket_address) {
  entry->process_id = process_id;
  entry->protocol = protocol;
  std::memcpy(entry->local, socket_address, KeptAddressBytes(socket_address));
}

// Orders by the bytes of the whole entry, so entries equal in every byte end up next to each
// other, which std::unique in FillEntries needs.
bool InMemoryOrder(const NsiEndpointEntry& a, const NsiEndpointEntry& b) {
  return std::memcmp(&a, &b, sizeof(NsiEndpointEntry)) < 0;
}

bool Alike(const NsiEndpointEntry& a, const NsiEndpointEntry& b) {
  return std::memcmp(&a, &b, sizeof(NsiEndpointEntry)) == 0;
}

// The snapshot's entries from its two tables: TCP first, then UDP, sorted, duplicates dropped.
NTSTATUS FillEntries(NsiSnapshot* snapshot) {
  // For example, 3 TCP and 2 UDP entries give one array of 5. With none, nothing is allocated and
  // entries stays null.
  const ULONG64 total = snapshot->tcp->count + snapshot->udp->count;
  if (total == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&kEntryArrays, total * sizeof(NsiEndpointEntry), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* entries = static_cast<NsiEndpointEntry*>(block);
  NsiEndpointEntry* next = entries;
  for (ULONG64 i = 0; i < snapshot->tcp->count; ++i) {
    FillEntry(next++, NsiTcpOwningProcessId(snapshot->tcp, i), kIpProtocolTcp, NsiLocalSocketAddress(snapshot->tcp, i));
  }
  for (ULONG64 i = 0; i < snapshot->udp->count; ++i) {
    FillEntry(next++, NsiUdpOwningProcessId(snapshot->udp, i), kIpProtocolUdp, NsiLocalSocketAddress(snapshot->udp, i));
  }
  std::sort(entries, next, InMemoryOrder);
  snapshot->entries = entries;
  // Duplicates only shrink count: 5 filled entries with two alike give 4, while the array keeps
  // its allocated size.
  snapshot->count = static_cast<ULONG64>(std::unique(entries, next, Alike) - entries);
  return STATUS_SUCCESS;
}

}  // namespace

GVI_FIXED_ALLOC("tWNS", snapshot_blocks);

ULONG64 NsiNextEndpointSequence() { return static_cast<ULONG64>(InterlockedIncrement64(&gEndpointSequence)); }

NTSTATUS TakeCurrentSnapshot(NsiSnapshot** snapshot) {
  *snapshot = nullptr;
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&kNsiSnapshotClass, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* taken = static_cast<NsiSnapshot*>(body);
  // Taken before either table is read, and EndpointGone keeps any record whose sequence is above
  // this one.
  taken->sequence = NsiNextEndpointSequence();
  status = NSIEnumTCPConnections(&taken->tcp);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("NSIEnumTCPConnections failed: 0x%08X", status);
  } else {
    // UDP is read only after TCP succeeded. On any failure the object is released, dropping
    // whatever table it already holds.
    status = NSIEnumUDPConnections(&taken->udp);
    if (!NT_SUCCESS(status)) LOG_ERR("NSIEnumUDPConnections failed: 0x%08X", status);
  }
  if (NT_SUCCESS(status)) status = FillEntries(taken);
  if (!NT_SUCCESS(status)) {
    obj_release(taken);
    return status;
  }
  *snapshot = taken;
  return STATUS_SUCCESS;
}
