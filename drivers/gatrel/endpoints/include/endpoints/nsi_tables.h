// The network stack's endpoint tables as NETIO.SYS hands them out (module NSIInternals): the two
// routines found by name in the loaded module at start, and reads of the TCP connection table and
// the UDP endpoint table into reference-counted `NsiTable` objects.
//
// Kernel mode, PASSIVE_LEVEL.
#pragma once

#include "km/types.h"

// One table as NsiAllocateAndGetTable filled it: `count` entries in each part that is set, each
// part an array of entries of its size. A reference-counted object of the common library; its
// destructor gives the parts back to NsiFreeTable.
struct NsiTable {
  ULONG64 count;
  PVOID keys;
  ULONG64 key_entry_size;
  PVOID read_write;  // never asked for
  ULONG64 read_write_entry_size;
  PVOID dynamic_part;
  ULONG64 dynamic_entry_size;
  PVOID static_part;
  ULONG64 static_entry_size;
};

// Every key of both tables starts with the local socket address: u16 family, u16 port (network
// order), then the family's address (SOCKADDR_IN or SOCKADDR_IN6, 28 bytes at most).
constexpr ULONG kNsiSocketAddressBytes = 28;

// The module step: looks up "NsiAllocateAndGetTable" and "NsiFreeTable" in "NETIO.SYS", afresh at
// each start. Always succeeds; without both routines every read fails with STATUS_NOT_IMPLEMENTED.
NTSTATUS Initialize_NSIInternals();
// Nothing: the tables still held go before this runs, and need the free routine.
VOID Cleanup_NSIInternals();

// The TCP connection table (keys: local then remote socket address, 56 bytes; owning process id
// at offset 12 of each 32-byte static entry) into *table, with a reference. A read refused for its
// dynamic entry size is retried once with the other size the systems use.
NTSTATUS NSIEnumTCPConnections(NsiTable** table);
// The UDP endpoint table (keys: the local socket address, 28 bytes; owning process id at offset 0
// of each 32-byte static entry) into *table, with a reference.
NTSTATUS NSIEnumUDPConnections(NsiTable** table);

// The owning process id of entry `index` of a table read by either routine above.
ULONG NsiTcpOwningProcessId(const NsiTable* table, ULONG64 index);
ULONG NsiUdpOwningProcessId(const NsiTable* table, ULONG64 index);
// The local socket address that opens key `index`.
const UCHAR* NsiLocalSocketAddress(const NsiTable* table, ULONG64 index);
