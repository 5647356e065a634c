// The look-up of the endpoint-table routines in "NETIO.SYS" and the reads of the TCP and UDP tables
// (see nsi_tables.h).
//
// Kernel mode, PASSIVE_LEVEL.

#include "endpoints/nsi_tables.h"

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/log.h"
#include "common/objects.h"
#include "km/status.h"
#include "netio/nsi.h"
#include "support/kernel_modules.h"

namespace {

// Null until found: a start that does not find both leaves every read failing (a table that could
// not be freed would leak).
NsiAllocateAndGetTableFn gNsiAllocateAndGetTable = nullptr;
// Set by Initialize_NSIInternals. ReadTable refuses to run unless this and gNsiAllocateAndGetTable
// are both set.
NsiFreeTableFn gNsiFreeTable = nullptr;

// The two sizes of a TCP dynamic entry: older systems have 12 bytes, newer ones 16.
constexpr ULONG kTcpDynamicEntryBytes = 12;
constexpr ULONG kTcpDynamicEntryBytesNewer = 16;

const VarAlloc kNsiTableAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tWNI"), NormalPoolPriority, kVarAllocZero};

// Called when the last reference goes. With all four parts null, as after a read refused with
// STATUS_NOT_IMPLEMENTED, nothing was allocated and gNsiFreeTable is not called.
VOID DestroyNsiTable(PVOID body) {
  auto* table = static_cast<NsiTable*>(body);
  if (table->keys == nullptr && table->read_write == nullptr && table->dynamic_part == nullptr &&
      table->static_part == nullptr) {
    return;
  }
  gNsiFreeTable(table->keys, table->read_write, table->dynamic_part, table->static_part);
}

const ObjClass kNsiTableClass = {kObjClassSignature, nullptr, DestroyNsiTable, obj_free_variable, nullptr,
                                 &kNsiTableAlloc};

// The entry sizes set here decide which parts ReadTable asks for, and a zero dynamic size leaves
// that part out.
NTSTATUS CreateNsiTable(ULONG key_size, ULONG dynamic_size, ULONG static_size, NsiTable** table) {
  PVOID body = nullptr;
  NTSTATUS status = obj_create_n(&kNsiTableClass, sizeof(NsiTable), &body);
  if (!NT_SUCCESS(status)) return status;
  *table = static_cast<NsiTable*>(body);
  (*table)->key_entry_size = key_size;
  (*table)->dynamic_entry_size = dynamic_size;
  (*table)->static_entry_size = static_size;
  return STATUS_SUCCESS;
}

// One call of NsiAllocateAndGetTable for the parts the table has a size for.
NTSTATUS ReadTable(const NPI_MODULEID* module, ULONG table_id, NsiTable* table) {
  if (gNsiAllocateAndGetTable == nullptr || gNsiFreeTable == nullptr) return STATUS_NOT_IMPLEMENTED;
  ULONG count = 0;
  // The read-write part is never requested (null, size 0). count is stored only on success, so a
  // failed read leaves it as it was.
  NTSTATUS status = gNsiAllocateAndGetTable(
      NsiActive, module, table_id, &table->keys, static_cast<ULONG>(table->key_entry_size), nullptr, 0,
      table->dynamic_entry_size != 0 ? &table->dynamic_part : nullptr, static_cast<ULONG>(table->dynamic_entry_size),
      &table->static_part, static_cast<ULONG>(table->static_entry_size), &count, 0);
  if (NT_SUCCESS(status)) table->count = count;
  return status;
}

// Hands the table out on success, releases it otherwise.
NTSTATUS HandOut(NTSTATUS status, NsiTable* table, NsiTable** out) {
  // On success the caller owns the one reference. On failure it is dropped, which frees any parts
  // the read returned.
  if (NT_SUCCESS(status)) {
    *out = table;
  } else {
    obj_release(table);
  }
  return status;
}

// Entries lie back to back: index 3 with 16-byte entries starts at byte 48. Nothing checks index
// against count.
const UCHAR* EntryAt(PVOID part, ULONG64 entry_size, ULONG64 index) {
  return static_cast<const UCHAR*>(part) + index * entry_size;
}

}  // namespace

// Returns success even when NETIO.SYS or a routine is not found, so startup goes on and each table
// read then fails with STATUS_NOT_IMPLEMENTED. An allocator found without the free routine stays
// set but is never called.
NTSTATUS Initialize_NSIInternals() {
  // What an earlier start found may lie in an image no longer loaded.
  gNsiAllocateAndGetTable = nullptr;
  gNsiFreeTable = nullptr;
  PVOID module = nullptr;
  NTSTATUS status = KeQueryKernelModuleHandle(kNetioModuleFileName, &module);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("KeQueryKernelModuleHandle(NETIO.SYS) failed: 0x%08X", status);
    return STATUS_SUCCESS;
  }
  PVOID routine = nullptr;
  status = MmGetKernelModuleRoutineAddress(module, "NsiAllocateAndGetTable", &routine);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("MmGetKernelModuleRoutineAddress(NsiAllocateAndGetTable) failed: 0x%08X", status);
    return STATUS_SUCCESS;
  }
  gNsiAllocateAndGetTable = reinterpret_cast<NsiAllocateAndGetTableFn>(routine);
  status = MmGetKernelModuleRoutineAddress(module, "NsiFreeTable", &routine);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("MmGetKernelModuleRoutineAddress(NsiFreeTable) failed: 0x%08X", status);
    return STATUS_SUCCESS;
  }
  gNsiFreeTable = reinterpret_cast<NsiFreeTableFn>(routine);
  return STATUS_SUCCESS;
}

VOID Cleanup_NSIInternals() {}

// Registers the start and stop pair. The stop does nothing, because the next start clears both
// routine pointers itself.
GVI_MODULE("Initialize_NSIInternals", nullptr, Initialize_NSIInternals, "Cleanup_NSIInternals", Cleanup_NSIInternals);

NTSTATUS NSIEnumTCPConnections(NsiTable** table) {
  *table = nullptr;
  NsiTable* read = nullptr;
  // First tries the 12-byte dynamic entry. STATUS_BUFFER_TOO_SMALL means the system uses 16, so
  // the same table object is read once more with that size; any other failure is not retried.
  NTSTATUS status = CreateNsiTable(kNsiTcpKeyBytes, kTcpDynamicEntryBytes, kNsiTcpStaticBytes, &read);
  if (!NT_SUCCESS(status)) return status;
  status = ReadTable(&NPI_MS_TCP_MODULEID, kNsiTcpConnectionTable, read);
  if (status == STATUS_BUFFER_TOO_SMALL) {
    read->dynamic_entry_size = kTcpDynamicEntryBytesNewer;
    status = ReadTable(&NPI_MS_TCP_MODULEID, kNsiTcpConnectionTable, read);
  }
  if (!NT_SUCCESS(status)) LOG_ERR("NsiAllocateAndGetTable(TCP) failed: 0x%08X", status);
  return HandOut(status, read, table);
}

NTSTATUS NSIEnumUDPConnections(NsiTable** table) {
  *table = nullptr;
  NsiTable* read = nullptr;
  // UDP is read without a dynamic part: its size is 0, so ReadTable passes null for it.
  NTSTATUS status = CreateNsiTable(kNsiUdpKeyBytes, 0, kNsiUdpStaticBytes, &read);
  if (!NT_SUCCESS(status)) return status;
  status = ReadTable(&NPI_MS_UDP_MODULEID, kNsiUdpEndpointTable, read);
  if (!NT_SUCCESS(status)) LOG_ERR("NsiAllocateAndGetTable(UDP) failed: 0x%08X", status);
  return HandOut(status, read, table);
}

// The owning process id is a little-endian 32-bit value at a fixed offset in the index-th static
// entry, and index must be below count.
ULONG NsiTcpOwningProcessId(const NsiTable* table, ULONG64 index) {
  return read_le32(EntryAt(table->static_part, table->static_entry_size, index) + kNsiTcpStaticPidOffset);
}

ULONG NsiUdpOwningProcessId(const NsiTable* table, ULONG64 index) {
  return read_le32(EntryAt(table->static_part, table->static_entry_size, index) + kNsiUdpStaticPidOffset);
}

// The index-th key begins with the local socket address, whose first two bytes give the family
// that KeptAddressBytes reads.
const UCHAR* NsiLocalSocketAddress(const NsiTable* table, ULONG64 index) {
  return EntryAt(table->keys, table->key_entry_size, index);
}
