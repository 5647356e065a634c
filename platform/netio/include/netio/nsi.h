// The network stack's information service as NETIO.SYS exports it: whole tables of a network
// module read in one call. Drivers find the two routines by name in the loaded module NETIO.SYS
// (they are not in the kernel's routine table), so this header gives their types, not
// declarations.
//
// Kernel mode, PASSIVE_LEVEL.
#pragma once

#include "km/types.h"

inline constexpr const char kNetioModuleFileName[] = "NETIO.SYS";
inline constexpr const char kNetioModulePath[] = "\\SystemRoot\\System32\\drivers\\NETIO.SYS";

enum NPI_MODULEID_TYPE : ULONG { MIT_GUID = 1, MIT_IF_LUID = 2 };

// A network module: here always by GUID.
struct NPI_MODULEID {
  USHORT Length;  // sizeof(NPI_MODULEID)
  NPI_MODULEID_TYPE Type;
  GUID Guid;
};

inline constexpr NPI_MODULEID NPI_MS_TCP_MODULEID = {
    sizeof(NPI_MODULEID), MIT_GUID, {0xeb004a03, 0x9b1a, 0x11d4, {0x91, 0x23, 0x00, 0x50, 0x04, 0x77, 0x59, 0xbc}}};
inline constexpr NPI_MODULEID NPI_MS_UDP_MODULEID = {
    sizeof(NPI_MODULEID), MIT_GUID, {0xeb004a02, 0x9b1a, 0x11d4, {0x91, 0x23, 0x00, 0x50, 0x04, 0x77, 0x59, 0xbc}}};

// NsiAllocateAndGetTable's store.
constexpr ULONG NsiActive = 1;

// The tables read here and the sizes of their parts.
constexpr ULONG kNsiTcpConnectionTable = 3;  // keys: local then remote socket address (28 bytes each)
constexpr ULONG kNsiTcpKeyBytes = 56;
constexpr ULONG kNsiTcpStaticBytes = 32;       // owning process id at offset 12
constexpr ULONG kNsiTcpStaticPidOffset = 12;
constexpr ULONG kNsiUdpEndpointTable = 1;      // keys: the local socket address
constexpr ULONG kNsiUdpKeyBytes = 28;
constexpr ULONG kNsiUdpStaticBytes = 32;       // owning process id at offset 0
constexpr ULONG kNsiUdpStaticPidOffset = 0;

// Allocates the parts asked for (a null part pointer asks for none; each size is the caller's idea
// of one entry of that part) and fills them with every entry of the table; *count gets the number
// of entries. STATUS_BUFFER_TOO_SMALL when a part's entry size is not the table's.
using NsiAllocateAndGetTableFn = NTSTATUS (*)(ULONG store, const NPI_MODULEID* module_id, ULONG table_id,
                                              PVOID* keys, ULONG key_size, PVOID* read_write, ULONG read_write_size,
                                              PVOID* dynamic_part, ULONG dynamic_size, PVOID* static_part,
                                              ULONG static_size, ULONG* count, ULONG flags);
// Frees what NsiAllocateAndGetTable allocated; null parts are skipped.
using NsiFreeTableFn = VOID (*)(PVOID keys, PVOID read_write, PVOID dynamic_part, PVOID static_part);
