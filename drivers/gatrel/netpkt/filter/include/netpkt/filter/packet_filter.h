// The packet filter: the fast match that lets most frames skip filtering, the preparation of one
// packet (a FilteringContext built by seven stages, any of which may stop it with a stop code) and
// the verdict (authentication and tracking failures, the four access levels, the reports, learning
// messages and the rejects of denied inbound packets). The per-frame processing reaches it through
// netpkt/filtering.h; the other stages of the pipeline read a prepared packet's facts here.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread; a FilteringContext is private to it.
#pragma once

#include <cstddef>

#include "corbel/access_checks.h"
#include "corbel/access_tokens.h"
#include "corbel/adapter_connections.h"
#include "corbel/associations.h"
#include "corbel/net_addr.h"
#include "corbel/vconn_helper.h"
#include "km/types.h"
#include "netpkt/filtering.h"
#include "netpkt/frame_processing.h"
#include "netpkt/packets.h"

// FilteringContext.direction.
constexpr ULONG kFilterDirectionInbound = 1;
constexpr ULONG kFilterDirectionReply = 2;    // the packet goes against its connection's direction
constexpr ULONG kFilterDirectionTransit = 4;  // a transit connection

// FilteringContext.protection_flags.
constexpr UCHAR kProtectionLevelMatches = 1;
constexpr UCHAR kProtectionOutbound = 2;
constexpr UCHAR kProtectionInbound = 4;
constexpr UCHAR kProtectionFromConnection = 8;

// FilteringContext.auth_state.
constexpr UCHAR kAuthStateNotRequired = 1;  // no protection is required in this packet's direction
constexpr UCHAR kAuthStateProtected = 2;
constexpr UCHAR kAuthStateSignatureValid = 4;
constexpr UCHAR kAuthStateNotReplay = 8;

// FilteringContext.verdict_flags.
constexpr UCHAR kVerdictGiven = 1;
constexpr UCHAR kVerdictAllowed = 2;
constexpr UCHAR kVerdictLevel0Evaluated = 4;  // learning mode only, as the three below
constexpr UCHAR kVerdictLevel0Matched = 8;
constexpr UCHAR kVerdictLevel1Evaluated = 0x10;
constexpr UCHAR kVerdictLevel1Matched = 0x20;

// FilteringContext.tracking_result.
constexpr UCHAR kTrackingChecked = 1;
constexpr UCHAR kTrackingInvalid = 2;

constexpr ULONG kFilterHeaderBufferSize = 60;
constexpr ULONG kFilterScratchBufferSize = 36;

#pragma pack(push, 1)
// One side's translation.
struct FilterTranslationRecord {
  UCHAR address_valid;
  NetAddr address;  // IPv4: the address in host order in its first four bytes; port 0 keeps the port
  UCHAR mac_valid;
  UCHAR mac[6];
};
// The translation records the translation stage fills and the translation step writes into the
// packet: the destination side (the inbound record) and then the source side (the outbound record).
struct TranslationTarget {
  FilterTranslationRecord destination;
  FilterTranslationRecord source;
};
// One side's application, as the connection query answers it.
struct FilterApplicationInfo {
  UCHAR present;
  ULONG process_id;
  UCHAR further[12];
};
#pragma pack(pop)
static_assert(sizeof(FilterApplicationInfo) == 17);
static_assert(sizeof(NetAddr) == 21);
static_assert(sizeof(FilterTranslationRecord) == 29);
static_assert(offsetof(FilterTranslationRecord, mac_valid) == 22);
static_assert(sizeof(TranslationTarget) == 58);
static_assert(offsetof(TranslationTarget, source) == 29);

// One packet's filtering state (an object of the class "tpfc").
struct FilteringContext {
  ExternalPacket* packet;  // one use held
  NetPktProcessingContext* processing;
  AdapterConnInfo* adapter_connection;  // referenced once looked up
  UCHAR valid;
  UCHAR incoming;
  UCHAR no_mac_header;
  UCHAR parsed;
  USHORT ether_type;  // host order
  PUCHAR ipv4_header;
  PUCHAR ipv6_header;
  ULONG ip_length;  // the datagram's length, bounded by the frame
  PUCHAR transform_header;
  PUCHAR transform_spi;
  PUCHAR transform_sequence;
  UCHAR transform_protocol;  // 50 or 51 of a parsed inbound transform header
  UCHAR ip_protocol;
  ULONG64 transport_offset;  // from the start of the frame
  ULONG transport_header_length;
  ULONG transport_length;
  ULONG64 payload_offset;
  ULONG payload_length;
  UCHAR authenticated;
  ULONG auth_level;
  UCHAR addresses_filled;
  NetAddr local;  // inbound: the destination
  NetAddr remote;
  UCHAR translation_found;
  TranslationTarget translation;  // destination = inbound record, source = outbound record
  UCHAR original_local_valid;
  NetAddr original_local;
  const NetAddr* translated_address;
  const NetAddr* untranslated_address;
  UCHAR association_stage_done;
  UCHAR association_applies;
  UCHAR auth_mandatory;
  UCHAR protection_flags;
  SecurityAssociation* association;  // held by the processing context's reference list
  const AccessTokenRecord* access_token;
  AccessToken* access_token_ref;
  ULONG direction;
  FilterApplicationInfo source_application;
  FilterApplicationInfo destination_application;
  const FilterApplicationInfo* application;  // the one that applies, or null
  UCHAR tracking_result;
  PVOID conn_track_info;
  PVOID conn_track_adapter_connection;
  UCHAR verdict_flags;
  UCHAR auth_state;
  const UCHAR* translation_actions;
  CfgReleaseClosure translation_closure;
  PUCHAR copied_header;
  UCHAR copied_header_protocol;
  UCHAR header_buffer[kFilterHeaderBufferSize];
  UCHAR scratch_buffer[kFilterScratchBufferSize];
};

// ---- What is not built yet, as seams with interim answers

// Connection tracking of one packet: *invalid 1 when the packet does not fit its connection's
// state. Installed: the tracking of netpkt/filter/conn_track.h.
using FilterConnTrackRoutine = NTSTATUS (*)(FilteringContext* filtering, UCHAR* invalid);
// Level 3 of the access check: an answer like Config_AccessRule_CheckEx2's. Installed: the
// intrusion analyzer (ids/ids_analyzer.h), which hands out no action block.
using FilterIdsRoutine = NTSTATUS (*)(FilteringContext* filtering, const AccessCheckRequest* request,
                                      AccessCheckCallbacks* callbacks, UCHAR* allowed, ULONG* result,
                                      const UCHAR** actions, CfgReleaseClosure* closure);
struct PacketFilterSeams {
  FilterConnTrackRoutine conn_track;  // called while tracking is on, or always with conn_track_enabled
  UCHAR conn_track_enabled;
  FilterIdsRoutine ids;
};
// The installed seams (the interim ones at start); tests replace them and put them back.
extern PacketFilterSeams gPacketFilterSeams;
extern const PacketFilterSeams kPacketFilterInterimSeams;

// ---- Start-up

// Registers "NDIS_Norm", "NDIS_Sys", "NDIS_Eth" and "NDIS_IPS" in this order; the first failure.
NTSTATUS Initialize_PacketFiltering();

// ---- Fast match

// FastMatch for a packet object, answered from the packet's private byte when known there.
BOOLEAN FastMatch_CheckPacket(ExternalPacket* packet, NetPktProcessingContext* context);

// ---- Preparation and verdict

// FilterPrepare for a reassembled datagram, which may have no MAC header.
NTSTATUS FilterIPPacket(ExternalPacket* packet, UCHAR outgoing, NetPktProcessingContext* context,
                        FilteringContext** filtering, ULONG* stop_code);

// Answers a denied inbound IPv4 packet with a TCP reset (to a SYN) or an ICMP "communication
// administratively prohibited" through its source adapter; failures are only logged.
VOID SendRejectPacket(FilteringContext* filtering);

// The access check's environment routine (the callbacks' prepare routine; its context is the
// FilteringContext): 0 the contiguous transport payload, 1 the accessor table, 2 the context, 3 the
// applying application's process id.
BOOLEAN PacketFilteringExprEnvFn(ULONG request, AccessCheckCallbacks* callbacks);

// ---- Facts of a prepared packet

// The adapter connection of the packet's source adapter (LookupPacketAdapterConnection), looked up
// once (no reference for the caller). STATUS_NOT_IMPLEMENTED when the packet cannot name its adapter.
NTSTATUS FilteringContext_GetConnectionInfoNoRef(FilteringContext* filtering, AdapterConnInfo** connection);
// The adapter connection of a packet (a reference for the caller): the WAN link of its MAC address
// pair, inbound the source as the remote address, outbound the destination.
// STATUS_INVALID_PARAMETER without a MAC header; the look-up's status (STATUS_NOT_FOUND: no link).
NTSTATUS LookupAdapterConnectionByMacPair(PVOID packet, AdapterConnInfo** connection);
// On an adapter whose flags have bit 0 (WAN) the link of the packet's MAC address pair when there is
// one; otherwise the adapter's own record, with a new reference. STATUS_NOT_FOUND when the adapter
// has no record.
NTSTATUS LookupPacketAdapterConnection(PVOID adapter, PVOID packet, AdapterConnInfo** connection);
// The transport header of protocol 6, 17 or 1, copied into the header buffer when not contiguous;
// null for another protocol, before parsing, or when the bytes are not there.
PUCHAR FilteringContext_GetTcpHeader(FilteringContext* filtering);
PUCHAR FilteringContext_GetUdpHeader(FilteringContext* filtering);
PUCHAR FilteringContext_GetIcmpHeader(FilteringContext* filtering);

// ---- Checksums (the address lists: netpkt/packet_fields.h)

// The TCP, UDP or ICMP checksum of `data` with the IPv4 pseudo-header (none for protocol 1), the
// 2 bytes at `checksum_offset` skipped; stored as it is; 0 is given as 0xFFFF.
USHORT TransportChecksum(const UCHAR* ipv4_header, UCHAR protocol, const UCHAR* data, ULONG length,
                         ULONG checksum_offset);
// A 20-byte reply header to `request`: addresses swapped, TTL 128, checksum set.
// STATUS_INVALID_PARAMETER when the total length exceeds 0xFFFF.
NTSTATUS BuildIPv4ReplyHeader(UCHAR* header, const UCHAR* request, ULONG total_length, UCHAR protocol);
