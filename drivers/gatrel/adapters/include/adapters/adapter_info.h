// Gatrel's model of the host's network adapters: one WFPAdapt per network interface that has an
// IPv4 or IPv6 interface, registered with Corbel as a LAN connection and owning the four
// defragmentators of its traffic, kept current by this component's adapter monitor.
// The packet pipeline reaches adapters only through the host operations table, whose adapter
// operations are this component's (adapters/host_operations.h).
//
// Locks: one recursive spin lock over the adapter list and the interface list, held only for
// look-ups and for linking and unlinking; each adapter's own spin lock over its two family slots,
// taken inside the list lock. The changing operations (WFPAdapt_CreateOrUpdate, WFPAdapt_Delete,
// WFPAdapt_IP_Create, WFPAdapt_IP_Delete) run at PASSIVE_LEVEL one at a time under a waiting lock,
// so a new adapter is built, registered with Corbel (which then reads its connection name) and
// given its defragmentators outside the spin lock, and there is still one adapter per interface
// LUID. References that may be the last are dropped once the spin lock is released.
//
// Kernel mode: the changing operations at PASSIVE_LEVEL; WFPAdapt_GetByLUID and the host operations
// up to DISPATCH_LEVEL, where the last release of an adapter may destroy it.
#pragma once

#include "common/objects.h"
#include "common/recursive_locks.h"
#include "corbel/adapter_connections.h"
#include "km/list.h"
#include "km/types.h"
#include "netio/netioapi.h"
#include "netpkt/adapter_host.h"
#include "netpkt/defragmenting.h"

// WFPAdapt.flags.
constexpr ULONG kWFPAdaptWan = 1;          // media type NdisMediumWan (3)
constexpr ULONG kWFPAdaptWirelessWan = 2;  // media type NdisMediumWirelessWan (9)

struct WFPAdaptInterface;

// The adapter object ("tWai" blocks, zero-filled). Its weak reference makes it refuse references
// once its count has fallen below 1.
struct WFPAdapt {
  LIST_ENTRY link;  // in the adapter list; points at itself while unlisted
  ULONG64 luid;
  ULONG if_index;
  ULONG64 interface_identifier;
  ULONG if_type;
  ULONG tunnel_type;
  ULONG media_type;  // NDIS_MEDIUM
  ULONG physical_medium_type;
  ULONG access_type;
  ULONG direction_type;
  GUID adapter_guid;    // the interface GUID, or the WAN marker for WAN media
  GUID interface_guid;  // always the interface GUID
  MediumMarker medium_id;
  USHORT index;
  USHORT index2;
  ULONG flags;
  AdapterConnInfo* conn;  // one reference held
  ULONG current_address_length;
  UCHAR current_address[kAdapterAddressMaxLength];
  ULONG permanent_address_length;
  UCHAR permanent_address[kAdapterAddressMaxLength];
  UCHAR excluded;
  UCHAR paused;
  UCHAR connected;
  ULONG ip_mtu;
  ULONG link_mtu;
  IPv4Defragmentator* defrag_v4_in;
  IPv4Defragmentator* defrag_v4_out;
  IPv6Defragmentator* defrag_v6_in;
  IPv6Defragmentator* defrag_v6_out;
  RecursiveSpinLock lock;  // guards the two family slots
  WFPAdaptInterface* ipv4;  // each referenced, or null
  WFPAdaptInterface* ipv6;
  ObjWeakRef* weak;
};

// One IP interface of an adapter and its unicast addresses (a variable-size object, "tWaf").
// Never changed once linked: every address change makes a new record that replaces it.
struct WFPAdaptInterface {
  LIST_ENTRY link;  // in the interface list; points at itself while unlisted
  USHORT family;    // AF_INET (2) or AF_INET6 (23)
  ULONG64 luid;
  ULONG if_index;
  ObjWeakRef* adapter;  // a reference on the adapter's weak reference, never on the adapter
  ULONG count;
  UCHAR addresses[1][16];  // `count` entries: IPv4 as a host-order u32 and 12 zero bytes
};

// The address of an address notification: an IPv4 address as a host-order u32 in the first four
// bytes, an IPv6 address as its 16 bytes.
struct WFPAdaptAddressKey {
  USHORT family;
  UCHAR address[16];
};

// The module steps: Initialize_WFPPacketProcessing_Early empties both lists. Both clean-ups empty
// the lists (Cleanup_WFPPacketProcessing is also the clean-up of the later step that hands the host
// operations table to the pipeline, mac/packet_processing.h); an adapter that the pipeline still
// holds dies at its last release.
NTSTATUS Initialize_WFPPacketProcessing_Early();
VOID Cleanup_WFPPacketProcessing_Late();
VOID Cleanup_WFPPacketProcessing();

// The first adapter of that interface LUID, with a new reference, into *adapter; FALSE (and null)
// when none; FALSE for a null out pointer.
BOOLEAN WFPAdapt_GetByLUID(WFPAdapt** adapter, ULONG64 luid);

// Add, parameter change or initial notification of an IP interface: updates the interface's
// adapter or creates it (a creation failure is returned and leaves nothing), then gives it a record
// for the row's family when it has none. STATUS_INVALID_PARAMETER for a missing row.
NTSTATUS WFPAdapt_CreateOrUpdate(const MIB_IPINTERFACE_ROW* ip_row, const MIB_IF_ROW2* if_row);
// Delete notification of an IP interface: drops its record; the adapter leaves the list with its
// last record. Success when there is no record; STATUS_INVALID_PARAMETER for a null row.
NTSTATUS WFPAdapt_Delete(const MIB_IPINTERFACE_ROW* ip_row);

// Unicast address notifications: the interface record of (key family, LUID) is replaced by one
// with the address added or removed. Success, changing nothing, when there is no record;
// STATUS_INVALID_PARAMETER for a null key; an allocation failure keeps the old record.
enum class WFPAdaptAddressChange { Add, Remove };
NTSTATUS WFPAdapt_IP_Change(ULONG64 luid, const WFPAdaptAddressKey* key, WFPAdaptAddressChange change);
inline NTSTATUS WFPAdapt_IP_Create(ULONG64 luid, const WFPAdaptAddressKey* key) {
  return WFPAdapt_IP_Change(luid, key, WFPAdaptAddressChange::Add);
}
inline NTSTATUS WFPAdapt_IP_Delete(ULONG64 luid, const WFPAdaptAddressKey* key) {
  return WFPAdapt_IP_Change(luid, key, WFPAdaptAddressChange::Remove);
}

// WAN detection: given the interface GUID in *adapter_guid and the row's media type, fills the
// interface GUID, the medium id and the flags; a WAN medium gets the WAN marker as adapter GUID
// and medium id. Always success.
NTSTATUS ExtractAdapterGUIDFromDeviceName(PCUNICODE_STRING alias, ULONG media_type, ULONG* flags, GUID* adapter_guid,
                                          GUID* interface_guid, MediumMarker* medium_id);
