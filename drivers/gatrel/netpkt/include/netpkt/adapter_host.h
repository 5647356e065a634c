// What the packet pipeline offers the filter driver core for its adapters: the host operations
// table through which the pipeline reaches every adapter (an opaque handle to it), the list of
// adapter interface GUIDs with the adapter indices it hands out, and the packet library's control
// component (number 15 of Corbel's component registry). The defragmentators each adapter owns are
// netpkt/defrag/'s (netpkt/defrag/defragmentation.h).
//
// Kernel mode: the host operations up to DISPATCH_LEVEL; AdapterCommonList_RegisterAdapter,
// AdapterCommonList_GetGUIDs and the control component's routines at PASSIVE_LEVEL;
// AdapterCommonList_RemoveAdapter up to DISPATCH_LEVEL.
#pragma once

#include "corbel/adapter_connections.h"
#include "gatrel/netpkt_control.h"
#include "km/types.h"

// ---- Host operations ----

// Called once for each hardware address of an adapter: callback(context, 1, length, address).
using ExternalAdaptMacAddressCallback = VOID (*)(PVOID context, ULONG kind, ULONG length, const UCHAR* address);

// The operations the filter driver core provides for its adapters, in slot order. `adapter` is the
// core's adapter object; packets are the pipeline's packet objects, opaque to this table.
struct ExternalAdaptOpsTable {
  // 0: one more reference, stored into *out; STATUS_INVALID_PARAMETER when either is null.
  NTSTATUS (*ExternalAdaptAddRef)(PVOID adapter, PVOID* out);
  // 1: drops the reference held in *slot and clears it; a null slot or value does nothing.
  VOID (*ExternalAdaptRelease)(PVOID* slot);
  // 2 and 3: n references more or less at once; the new count.
  LONG (*ExternalAdaptAddRefs)(PVOID adapter, LONG n);
  LONG (*ExternalAdaptReleaseRefs)(PVOID adapter, LONG n);
  // 4: the first adapter whose current hardware address is exactly these bytes, with a new
  // reference; the fourth argument is ignored. STATUS_INVALID_PARAMETER for a null out, a null
  // address or a length of 0; STATUS_NOT_FOUND when no adapter has it. *out is cleared first.
  NTSTATUS (*ExternalAdaptFindByMacAddress)(const UCHAR* address, ULONG length, PVOID* out, PVOID ignored);
  // 5: sends the packet (send nonzero) or hands it up the receive path through the adapter; flags
  // bit 3 (8) allows fragmentation; the related packet (may be null) chooses the port.
  NTSTATUS (*ExternalAdaptSendPacketEx)(PVOID adapter, UCHAR send, PVOID packet, ULONG flags, PVOID related_packet);
  // 6 and 7: the adapter GUID and the medium id (a MediumMarker), 16 bytes each.
  const GUID* (*ExternalAdaptGetGUID)(PVOID adapter);
  const MediumMarker* (*ExternalAdaptGetMediumId)(PVOID adapter);
  // 8 and 9: the two adapter indices AdapterCommonList_RegisterAdapter handed out.
  USHORT (*ExternalAdaptGetIndex)(PVOID adapter);
  USHORT (*ExternalAdaptGetIndex2)(PVOID adapter);
  // 10: bit 0 WAN medium, bit 1 wireless-WAN medium.
  ULONG (*ExternalAdaptGetFlags)(PVOID adapter);
  // 11: the connection GUID of the link with these addresses (AdapterConnInfo_LookupByAddresses);
  // on failure its status, and `guid` is left alone.
  NTSTATUS (*ExternalAdaptGetConnIdByAddresses)
  (const UCHAR* remote_address, const UCHAR* local_address, UCHAR length, GUID* guid);
  // 12: whether an adapter has this adapter GUID (and, with `require_status`, a connection whose
  // status word is nonzero).
  BOOLEAN (*ExternalAdaptIsGUIDPresent)(const GUID* guid, UCHAR require_status);
  // 13: AdapterConnInfo_EnsureConnectionExistsByGUID.
  BOOLEAN (*ExternalAdaptEnsureConnectionExistsByGUID)(const GUID* guid, UCHAR require_status);
  // 14: the adapter's connection record, no reference added.
  AdapterConnInfo* (*ExternalAdaptGetConnInfo)(PVOID adapter);
  // 15: the current hardware address and its length (length may be null); null and 0 when empty.
  const UCHAR* (*ExternalAdaptGetMacAddress)(PVOID adapter, ULONG* length);
  // 16: with flags bit 0, calls callback once with the current hardware address, else the
  // permanent one; nothing when both are empty or bit 0 is clear.
  VOID (*ExternalAdaptEnumMacAddresses)
  (PVOID adapter, ULONG flags, ExternalAdaptMacAddressCallback callback, PVOID context);
};
static_assert(sizeof(ExternalAdaptOpsTable) == 17 * sizeof(PVOID));

// ExternalAdaptGetFlags: the adapter's frames carry no MAC header (they begin with the IP header).
constexpr ULONG kAdapterBareIp = 2;

// The pipeline's copy of the host's table: filled once at start-up, before any adapter exists.
extern ExternalAdaptOpsTable gExternalAdaptOps;

// ---- Adapter list ----

// Lists `guid` when it is not yet listed and hands out the next adapter index (from 1) in both
// outputs, also for a GUID already listed. The first argument is ignored. STATUS_UNSUCCESSFUL,
// nothing written, when the list is not initialized; a failed node allocation is returned with
// nothing written.
NTSTATUS AdapterCommonList_RegisterAdapter(PVOID ignored, const GUID* guid, USHORT* index, USHORT* index2);
// Removes the first node holding `guid` and lowers the count. Does nothing when the list is not
// initialized, or, above PASSIVE_LEVEL, when its lock is held (the node then stays until clean-up).
VOID AdapterCommonList_RemoveAdapter(const GUID* guid);

// Request 4 of the control component (gatrel/netpkt_control.h). STATUS_INVALID_PARAMETER without
// request or buffer; the buffer is zeroed; STATUS_UNSUCCESSFUL when the list is not initialized;
// STATUS_BUFFER_TOO_SMALL (needed size set) when it does not fit.
NTSTATUS AdapterCommonList_GetGUIDs(const AdapterGUIDsRequest* request);

// ---- Control component ----

// Registers component 15 with Corbel's registry, unless this driver already did. Another holder of
// the component, or a failed registration, is logged and leaves it unregistered.
VOID NetPktDrv_RegisterControlComponent();
// Only when registered by this driver: reports the component deactivated and unloaded (failures
// are logged).
VOID NetPktDrv_UnregisterControlComponent();

// Connection tracking's answers to requests 2 and 3. Connection tracking lies above this library;
// it installs them at its start and takes them back (null) at its clean-up.
struct NetPktConnTrackControl {
  NTSTATUS (*snapshot)(const NetPktSnapshotRequest* request);
  VOID (*free)(PVOID snapshot);
};
VOID NetPktDrv_SetConnTrackControl(const NetPktConnTrackControl* routines);
