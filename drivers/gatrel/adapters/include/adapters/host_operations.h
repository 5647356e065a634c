// The adapter operations the packet pipeline calls through the host operations table
// (ExternalAdaptOpsTable, netpkt/adapter_host.h), one function per slot but the send (slot 5), which
// belongs to the MAC layer, and slot 13, which is Corbel's AdapterConnInfo_EnsureConnectionExistsByGUID.
// The table itself is put together, with the send, by the packet-processing glue (mac/). `adapter`
// is a WFPAdapt, opaque to the pipeline.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "corbel/adapter_connections.h"
#include "km/types.h"
#include "netpkt/adapter_host.h"

// 0: one more reference, stored into *out; STATUS_INVALID_PARAMETER when either is null.
NTSTATUS ExternalAdaptAddRef(PVOID adapter, PVOID* out);
// 1: drops the reference held in *slot and clears it; a null slot or value does nothing.
VOID ExternalAdaptRelease(PVOID* slot);
// 2 and 3: n references more or less at once; the new count.
LONG ExternalAdaptAddRefs(PVOID adapter, LONG n);
LONG ExternalAdaptReleaseRefs(PVOID adapter, LONG n);
// 4: the first listed adapter whose current hardware address is exactly these bytes, with a new
// reference. *out is cleared first; STATUS_INVALID_PARAMETER for a null out, a null address or a
// length of 0; STATUS_NOT_FOUND when no adapter has it.
NTSTATUS ExternalAdaptFindByMacAddress(const UCHAR* address, ULONG length, PVOID* out, PVOID ignored);
// 6 to 10: the adapter GUID, the medium id, the two adapter indices and the flags.
const GUID* ExternalAdaptGetGUID(PVOID adapter);
const MediumMarker* ExternalAdaptGetMediumId(PVOID adapter);
USHORT ExternalAdaptGetIndex(PVOID adapter);
USHORT ExternalAdaptGetIndex2(PVOID adapter);
ULONG ExternalAdaptGetFlags(PVOID adapter);
// 11: the connection GUID of the link with these addresses; on failure its status, `guid` untouched.
NTSTATUS ExternalAdaptGetConnIdByAddresses(const UCHAR* remote_address, const UCHAR* local_address, UCHAR length,
                                           GUID* guid);
// 12: whether a listed adapter has this adapter GUID (and, with `require_status`, a connection whose
// status word is nonzero).
BOOLEAN ExternalAdaptIsGUIDPresent(const GUID* guid, UCHAR require_status);
// 14: the adapter connection, no reference added.
AdapterConnInfo* ExternalAdaptGetConnInfo(PVOID adapter);
// 15: the current hardware address and its length (length may be null); null and 0 when empty.
const UCHAR* ExternalAdaptGetMacAddress(PVOID adapter, ULONG* length);
// 16: with flags bit 0, calls callback once with the current hardware address, else the permanent
// one; nothing when both are empty or bit 0 is clear.
VOID ExternalAdaptEnumMacAddresses(PVOID adapter, ULONG flags, ExternalAdaptMacAddressCallback callback, PVOID context);
