// What the packet filter's files share.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "corbel/associations.h"
#include "corbel/service_ids.h"
#include "km/types.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/packet_fields.h"

// The access levels and the service each is checked under.
constexpr ULONG kFilterLevelCount = 4;
inline constexpr const WCHAR* kFilterLevelServices[kFilterLevelCount] = {u"NDIS_Norm", u"NDIS_Sys", u"NDIS_Eth",
                                                                         u"NDIS_IPS"};
inline constexpr const WCHAR* kFilterAuthService = u"NDIS_Auth";
inline constexpr const WCHAR* kFilterConnTrackService = u"NDIS_ConnTrack";
inline constexpr const WCHAR* kFilterTranslationService = u"NDIS_Trans";

// The configuration's rule flags that send every packet to filtering: IDS, access and translation
// rules; and the one that turns intrusion detection (level 3) on.
constexpr ULONG kFilterRuleFlags = 0x38;
constexpr ULONG kFilterIdsFlag = 0x20;
constexpr ULONG kFilterQueryAlwaysFlag = 0x80;

// Association look-ups compare every attribute.
constexpr ULONG kFilterAssociationLookupMask = 31;

constexpr ULONG kMacHeaderSize = 14;
constexpr ULONG kIPv4MinimumHeader = 20;
constexpr ULONG kIcmpHeader = 4;
constexpr UCHAR kTcpSyn = 0x02;
constexpr UCHAR kIcmpDestinationUnreachable = 3;

// Big-endian fields of headers.
inline USHORT FilterReadBe16(const UCHAR* bytes) { return static_cast<USHORT>((bytes[0] << 8) | bytes[1]); }
inline ULONG FilterReadBe32(const UCHAR* bytes) {
  return (ULONG{bytes[0]} << 24) | (ULONG{bytes[1]} << 16) | (ULONG{bytes[2]} << 8) | ULONG{bytes[3]};
}
inline VOID FilterWriteBe16(UCHAR* bytes, USHORT value) {
  bytes[0] = static_cast<UCHAR>(value >> 8);
  bytes[1] = static_cast<UCHAR>(value);
}

// The service entry of an access level (registered at start), or null.
const ServiceIdEntry* FilterLevelService(ULONG level);

// A new context for the packet, with one use of the packet.
NTSTATUS FilteringContext_Create(ExternalPacket* packet, UCHAR outgoing, NetPktProcessingContext* context,
                                 FilteringContext** filtering);

// Stage 2: the addresses and ports (inbound swapped so that local is the destination).
NTSTATUS FilterStage_FillConnectionInfo(FilteringContext* filtering, ULONG* stop_code);

// The transport header of `protocol`, `length` bytes, in place or copied into the header buffer
// (and remembered); null when the packet's protocol is another or the bytes are not there.
PUCHAR FilterReadTransportHeader(FilteringContext* filtering, UCHAR protocol, ULONG length);

// Points the context's IP header at the packet's bytes again and forgets the copied transport
// header, after a linearisation of the context's packet moved its bytes into one new block.
VOID FilteringContext_RereadHeaders(FilteringContext* filtering);

// The connection-tracking stage's routine (conn_track_stage.cpp) and whether tracking is on.
NTSTATUS FilterConnTrack(FilteringContext* filtering, UCHAR* invalid);
BOOLEAN FilterConnTrackEnabled();

// The levels' check of FilterFinalize.
NTSTATUS FilterCheckAccess(FilteringContext* filtering);

// The association look-ups' callback: the association found goes on the processing context's
// reference list and into the FilteringContext (its context).
NTSTATUS FilterHoldAssociation(PVOID context, SecurityAssociation* record);

// The address pair's attribute lists.
bool FilterAttrLists(const FilteringContext* filtering, NetAddrAttrList* local, NetAddrAttrList* remote);
