// The packet filter's preparation: a FilteringContext for a packet, filled by the stage table
// (parse, addresses, connection tracking, translation rule, security association, direction,
// mandatory authentication), any stage of which may stop it with a stop code.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "corbel/access_tokens.h"
#include "corbel/auth_rules.h"
#include "corbel/config.h"
#include "corbel/options.h"
#include "corbel/translation_rules.h"
#include "km/status.h"
#include "netpkt/conntrack/conn_track.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/filter/packet_transform.h"
#include "netpkt/packet_encryption.h"
#include "netpkt/packet_marking.h"
#include "netpkt/packet_signing.h"
#include "netpkt/payload.h"
#include "packet_filter_internal.h"
#include "wfp/ipv4_header_checksum.h"

namespace {

constexpr ULONG kIPv6Header = 40;
constexpr UCHAR kTcpRst = 0x04;
constexpr UCHAR kTcpAck = 0x10;
// The ICMP code that quoted_pair_matches accepts together with kIcmpDestinationUnreachable.
constexpr UCHAR kIcmpAdministrativelyProhibited = 13;
// The quoted datagram starts eight bytes into the ICMP message, and at most 64 bytes of it are
// read.
constexpr ULONG kIcmpQuoteOffset = 8;
constexpr ULONG kIcmpQuoteLength = 64;

// SecurityAssociation.flags read here.
constexpr ULONG kSaKindMask = 3;
constexpr ULONG kSaKindComplemented = 2;
constexpr ULONG kSaFlagProtected = 4;
// kSaFlagsSigned and kSaFlagsInbound are masks: any one of their bits counts.
constexpr ULONG kSaFlagsSigned = 0x1C;
constexpr ULONG kSaFlagsInbound = 0x32;

// Authentication rule flags that make it mandatory here.
constexpr ULONG kAuthRuleRequired = 0x10;
// An authentication rule drops the packet only when it has the required bit and lacks the deferred
// one.
constexpr ULONG kAuthRuleDeferred = 0x08;

using FilterPrepareStage = NTSTATUS (*)(FilteringContext* filtering, ULONG* stop_code);


// The active configuration may be null, in which case rule_flags_of reports no flags.
AuthModCfg* configuration_of(const FilteringContext* filtering) {
  return static_cast<AuthModCfg*>(filtering->processing->active_configuration);
}
ULONG rule_flags_of(const FilteringContext* filtering) {
  const AuthModCfg* configuration = configuration_of(filtering);
  return configuration != nullptr ? configuration->flags : 0;
}

NTSTATUS copy_bytes(FilteringContext* filtering, ULONG64 offset, ULONG64 length, PVOID destination) {
  return ExternalPacketCopyPayload(filtering->packet, offset, length, destination);
}

// Sets the stop code and returns the status. A success status with a stop code ends preparation
// without failure, so prepare still hands out the context.
NTSTATUS stop(ULONG* stop_code, ULONG code, NTSTATUS status) {
  *stop_code = code;
  return status;
}

// The bracketed text of an IPv6 address: lower-case groups, the longest run of zero groups as "::".
const char* ipv6_text(const UCHAR* address, char (&text)[48]) {
  // For example, 2001:db8:0:0:0:0:0:1 has zero groups 2 to 6, so best is 2 with length 5 and the
  // text is [2001:db8::1]. A single zero group is printed as 0, and among runs of equal length the
  // first wins.
  USHORT groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = FilterReadBe16(address + 2 * i);
  int best = -1;
  int best_length = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length && j - i > 1) {
      best = i;
      best_length = j - i;
    }
    // Moves past a whole zero run, or by one past a nonzero group.
    i = j == i ? i + 1 : j;
  }
  int used = std::snprintf(text, sizeof text, "[");
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      used += std::snprintf(text + used, sizeof text - used, "::");
      i += best_length - 1;
      continue;
    }
    // No colon goes before the first group or right after "::".
    const bool separated = i != 0 && i != best + best_length;
    used += std::snprintf(text + used, sizeof text - used, "%s%x", separated ? ":" : "", groups[i]);
  }
  std::snprintf(text + used, sizeof text - used, "]");
  return text;
}

// Checks the IPv4 header against ip_length, which FilterStage_ParsePacket set, and on success sets
// the transport offset, length and protocol. For example, header byte 0x45 after a 14-byte MAC
// header, with total length 60 and 74 bytes in the frame, gives ip_length 60, transport_offset 34
// and transport_length 40. A non-IPv4 version ends as not interesting, and a fragment ends with
// its stop code, both successfully.
NTSTATUS parse_ipv4(FilteringContext* filtering, ULONG mac_size, ULONG* stop_code) {
  const UCHAR* ip = filtering->ipv4_header;
  const ULONG total_length = FilterReadBe16(ip + 2);
  if (filtering->ip_length < kIPv4MinimumHeader) {
    return stop(stop_code, kFilterStopMalformedLength, STATUS_INSUFFICIENT_RESOURCES);
  }
  // The version nibble must be 4; anything else counts as not interesting rather than malformed.
  if ((ip[0] & 0xF0) != 0x40) return stop(stop_code, kFilterStopNotInteresting, STATUS_SUCCESS);
  // The low nibble counts 32-bit words: 5 gives 20 bytes, and the largest value, 15, gives 60,
  // which fits the buffer below.
  const ULONG header_length = (ip[0] & 0x0Fu) * 4u;
  if (header_length < kIPv4MinimumHeader) return stop(stop_code, kFilterStopMalformedHeader, STATUS_NOT_IMPLEMENTED);
  const USHORT fragment = FilterReadBe16(ip + 6);
  LOG_DBG(
      "Parsing %s IP packet (%p; ctx: %p) Src:%u.%u.%u.%u; Dst:%u.%u.%u.%u; Proto: %u; ID: %04X; Len: %u; Ofs: %u; "
      "Flags: [%s%s]; Offload: [%#x]",
      filtering->incoming != 0 ? "incoming" : "outgoing", filtering->packet, filtering, ip[12], ip[13], ip[14], ip[15],
      ip[16], ip[17], ip[18], ip[19], ip[9], FilterReadBe16(ip + 4), total_length, (fragment & 0x1FFFu) * 8u,
      (fragment & 0x4000) != 0 ? "<DF>" : "", (fragment & 0x2000) != 0 ? "<MF>" : "", 0u);
  // A total length below the header's own would make the transport length negative.
  if (filtering->ip_length < total_length || total_length < header_length) {
    return stop(stop_code, kFilterStopMalformedLength, STATUS_INSUFFICIENT_RESOURCES);
  }
  // The header is copied out of the packet, so the checksum is computed over contiguous bytes
  // whatever the packet's layout.
  UCHAR header[60];
  if (!NT_SUCCESS(copy_bytes(filtering, mac_size, header_length, header))) {
    return stop(stop_code, kFilterStopMalformedLength, STATUS_INSUFFICIENT_RESOURCES);
  }
  USHORT stored;
  // Both checksums stay in the header's byte order, so they are compared without conversion.
  std::memcpy(&stored, header + 10, sizeof stored);
  const USHORT expected = IPv4HeaderChecksum(header);
  // A zero checksum is left for the adapter to fill (offload) and is not checked.
  if (stored != 0 && stored != expected) {
    LOG_WARN("Received malformed packet: invalid IP Hdr checksum %04X (expected %04X)", FilterReadBe16(header + 10),
             FilterReadBe16(reinterpret_cast<const UCHAR*>(&expected)));
    return stop(stop_code, kFilterStopMalformedHeader, STATUS_NOT_IMPLEMENTED);
  }
  // Uses the same 0x3FFF mask as FastMatch_CheckPacket: the more-fragments bit or a nonzero offset
  // means a fragment.
  if ((fragment & 0x3FFF) != 0) return stop(stop_code, kFilterStopIPv4Fragment, STATUS_SUCCESS);
  filtering->transport_offset = mac_size + header_length;
  // ip_length already excludes the MAC header, so subtracting the IP header length leaves the
  // transport bytes.
  filtering->transport_length = filtering->ip_length - header_length;
  filtering->ip_protocol = ip[9];
  // Only an incoming packet with options (a header over 20 bytes) that is not AH or ESP goes to
  // GostMark_ParseIncoming, and that call's failure fails the stage.
  if (filtering->incoming != 0 && header_length > kIPv4MinimumHeader && ip[9] != kIpProtocolAH &&
      ip[9] != kIpProtocolESP) {
    const NTSTATUS status = GostMark_ParseIncoming(filtering);
    if (!NT_SUCCESS(status)) {
      LOG_ERR("parse incoming with no additional header failed: 0x%08X", static_cast<ULONG>(status));
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// Walks the chain of extension headers from the fixed 40-byte header to the transport protocol.
// Each step reads the next-header and length bytes and moves by (length + 1) * 8, so a length byte
// of 0 moves 8 bytes. Each header must end within the stated payload, and a fragment header ends
// the walk with its stop code, successfully.
NTSTATUS parse_ipv6(FilteringContext* filtering, ULONG mac_size, ULONG* stop_code) {
  const UCHAR* ip = filtering->ipv6_header;
  if (filtering->ip_length < kIPv6Header) return stop(stop_code, kFilterStopMalformedLength, STATUS_INSUFFICIENT_RESOURCES);
  if ((ip[0] >> 4) != 6) return stop(stop_code, kFilterStopNotInteresting, STATUS_SUCCESS);
  const ULONG payload_length = FilterReadBe16(ip + 4);
  // The addresses are formatted only when debug logging is on.
  if (LOG_ENABLED(LOG_LEVEL_DBG)) {
    char source[48];
    char destination[48];
    LOG_DBG("Parsing %s IPv6 packet (%p; ctx: %p) Src:%s; Dst:%s; NextHdr: %u; Len: %u; Offload: [%#x]",
            filtering->incoming != 0 ? "incoming" : "outgoing", filtering->packet, filtering, ipv6_text(ip + 8, source),
            ipv6_text(ip + 24, destination), ip[6], payload_length, 0u);
  }
  const ULONG end = payload_length + kIPv6Header;
  // The stated payload must fit the bytes present. ip_length is already the smaller of the two, so
  // this fails exactly when the frame is short.
  if (filtering->ip_length < end) return stop(stop_code, kFilterStopMalformedLength, STATUS_INSUFFICIENT_RESOURCES);
  ULONG offset = kIPv6Header;
  UCHAR next = ip[6];
  // Only next-header values 0, 43, 60 and 44 are walked; any other value ends the chain and
  // becomes the protocol.
  while (next == 0 || next == 43 || next == 60 || next == 44) {
    if (next == 44) return stop(stop_code, kFilterStopIPv6Fragment, STATUS_SUCCESS);
    UCHAR extension[2];
    if (offset + sizeof extension > end || !NT_SUCCESS(copy_bytes(filtering, mac_size + offset, 2, extension))) {
      return stop(stop_code, kFilterStopMalformedLength, STATUS_INSUFFICIENT_RESOURCES);
    }
    next = extension[0];
    offset += (extension[1] + 1u) * 8u;
    if (offset > end) return stop(stop_code, kFilterStopMalformedLength, STATUS_INSUFFICIENT_RESOURCES);
  }
  // offset counts from the start of the IPv6 header, so the transport offset adds the MAC size,
  // while the transport length subtracts from ip_length, which also starts at the IPv6 header.
  filtering->transport_offset = mac_size + offset;
  filtering->transport_length = filtering->ip_length - offset;
  filtering->ip_protocol = next;
  return STATUS_SUCCESS;
}

// The inbound AH or ESP packet's association, validation and sequence check. A foreign packet (no
// association has its SPI) goes on as plain traffic; the validation's failure is handed back in
// *validation for the end of the stage.
NTSTATUS parse_transformed(FilteringContext* filtering, ULONG* stop_code, NTSTATUS* validation) {
  // Clearing transform_spi makes FilterStage_SecurityAssociation look the packet up with SPI 0.
  const NTSTATUS status = ParseTransformedPacket(filtering, stop_code);
  if (status == kTransformForeignSpi) {
    filtering->transform_header = filtering->transform_spi = filtering->transform_sequence = nullptr;
    filtering->transform_protocol = 0;
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) {
    LOG_ERR("parse incoming AH/ESP failed: 0x%08X", static_cast<ULONG>(status));
    return status;
  }
  *validation = PreprocessTransformedPacket(filtering->packet, filtering, stop_code);
  if (!NT_SUCCESS(*validation)) {
    LOG_ERR("validate/decrypt incoming AH/ESP failed: 0x%08X", static_cast<ULONG>(*validation));
  }
  return STATUS_SUCCESS;
}

// Finds the IP header, sets ip_length, and parses the IP header and, for an incoming IPv4 AH or
// ESP packet, the transform; it then sizes the transport header and payload. With no_mac_header,
// the header pointers come from the packet ops and the ether type follows from whichever header
// exists. Otherwise the frame needs a MAC header and an IPv4 or IPv6 ether type. Any other ether
// type ends the stage as parsed with no IP header, so the address stage leaves the addresses
// unset.
NTSTATUS FilterStage_ParsePacket(FilteringContext* filtering, ULONG* stop_code) {
  // Only a context made by FilteringContext_Create is valid.
  if (filtering->valid == 0) return STATUS_UNSUCCESSFUL;
  PVOID packet = filtering->packet;
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  const ULONG64 frame_size = ExternalPacketGetPayloadSize(packet);
  ULONG mac_size = 0;
  if (filtering->no_mac_header != 0) {
    filtering->ipv4_header = ops->GetIPv4Header != nullptr ? ops->GetIPv4Header(packet) : nullptr;
    if (filtering->ipv4_header == nullptr && ops->GetIPv6Header != nullptr) {
      filtering->ipv6_header = ops->GetIPv6Header(packet);
    }
    if (filtering->ipv4_header == nullptr && filtering->ipv6_header == nullptr) return STATUS_UNSUCCESSFUL;
    filtering->ether_type = filtering->ipv4_header != nullptr ? kEtherTypeIPv4 : kEtherTypeIPv6;
    if (ExternalPacketHasMacHeader(packet)) mac_size = ops->GetMacHeaderSize(packet);
  } else {
    if (frame_size < kMacHeaderSize || !ExternalPacketHasMacHeader(packet)) {
      return stop(stop_code, kFilterStopMalformedLength, STATUS_INSUFFICIENT_RESOURCES);
    }
    mac_size = ops->GetMacHeaderSize(packet);
    filtering->ether_type = ops->GetEtherType(packet);
    if (filtering->ether_type == kEtherTypeIPv4) {
      filtering->ipv4_header = ops->GetIPv4Header != nullptr ? ops->GetIPv4Header(packet) : nullptr;
      if (filtering->ipv4_header == nullptr) return STATUS_UNSUCCESSFUL;
    } else if (filtering->ether_type == kEtherTypeIPv6) {
      filtering->ipv6_header = ops->GetIPv6Header != nullptr ? ops->GetIPv6Header(packet) : nullptr;
      if (filtering->ipv6_header == nullptr) return STATUS_UNSUCCESSFUL;
    } else {
      filtering->parsed = 1;
      return STATUS_SUCCESS;
    }
  }
  const ULONG64 available = frame_size > mac_size ? frame_size - mac_size : 0;
  const ULONG64 stated = filtering->ipv4_header != nullptr ? FilterReadBe16(filtering->ipv4_header + 2)
                                                           : FilterReadBe16(filtering->ipv6_header + 4) + ULONG64{kIPv6Header};
  // ip_length is the smaller of the IP header's stated length and the bytes after the MAC header;
  // for IPv6 the stated length adds the fixed 40-byte header. For example, a stated 1500 with 1400
  // bytes present gives 1400.
  filtering->ip_length = static_cast<ULONG>(stated < available ? stated : available);
  NTSTATUS status = filtering->ipv4_header != nullptr ? parse_ipv4(filtering, mac_size, stop_code)
                                                      : parse_ipv6(filtering, mac_size, stop_code);
  // A stop code set with success ends the stage without parsing the transport.
  if (!NT_SUCCESS(status) || *stop_code != kFilterStopNone) return status;
  NTSTATUS validation = STATUS_SUCCESS;
  if (filtering->incoming != 0 && filtering->ipv4_header != nullptr &&
      (filtering->ip_protocol == kIpProtocolAH || filtering->ip_protocol == kIpProtocolESP)) {
    status = parse_transformed(filtering, stop_code, &validation);
    if (!NT_SUCCESS(status)) return status;
  }
  if (!NT_SUCCESS(validation)) {
    // The refused packet is audited with its addresses.
    filtering->parsed = 1;
    // The addresses are filled before returning the failure, so that prepare's FilterFinalize can
    // audit the refused packet with them.
    FilterStage_FillConnectionInfo(filtering, stop_code);
    return validation;
  }
  ULONG header_length = 0;
  switch (filtering->ip_protocol) {
    case kIpProtocolIcmp:
      header_length = kIcmpHeader;
      break;
    case kIpProtocolUdp:
      header_length = kUdpHeader;
      break;
    case kIpProtocolTcp: {
      header_length = kTcpMinimumHeader;
      // A packet too short for a TCP header is rejected by the length check below.
      if (filtering->transport_length < kTcpMinimumHeader) break;
      const UCHAR* tcp = FilterReadTransportHeader(filtering, kIpProtocolTcp, kTcpMinimumHeader);
      if (tcp == nullptr) return stop(stop_code, kFilterStopMalformedLength, STATUS_INSUFFICIENT_RESOURCES);
      // The data offset nibble counts 32-bit words, so 0x80 in byte 12 gives 32 bytes. It is used
      // only when larger than 20 and within the transport; otherwise the 20-byte minimum stands.
      const ULONG data_offset = (tcp[12] >> 4) * 4u;
      if (data_offset > kTcpMinimumHeader && data_offset <= filtering->transport_length) header_length = data_offset;
      break;
    }
    default:
      break;
  }
  // Protocols other than ICMP, UDP and TCP need no header here, so their whole transport is
  // payload.
  if (filtering->transport_length < header_length) {
    LOG_WARN("Received malformed packet: packet of protocol %u is too short: %u (expected at least %u)",
             filtering->ip_protocol, filtering->transport_length, header_length);
    return stop(stop_code, kFilterStopMalformedHeader, STATUS_INSUFFICIENT_RESOURCES);
  }
  filtering->transport_header_length = header_length;
  filtering->payload_offset = filtering->transport_offset + header_length;
  filtering->payload_length = filtering->transport_length - header_length;
  filtering->parsed = 1;
  return STATUS_SUCCESS;
}

// Tracking runs when either the seam flag or FilterConnTrackEnabled enables it and a tracking
// function is set. Its result goes into tracking_result, which FilterFinalize and
// apply_protection_mode read. A failure is only logged, and not at all for the not-supported and
// not-tracked statuses; it never stops preparation.
NTSTATUS FilterStage_ConnTrack(FilteringContext* filtering, ULONG*) {
  if ((gPacketFilterSeams.conn_track_enabled == 0 && !FilterConnTrackEnabled()) || gPacketFilterSeams.conn_track == nullptr) {
    return STATUS_SUCCESS;
  }
  UCHAR invalid = 0;
  const NTSTATUS status = gPacketFilterSeams.conn_track(filtering, &invalid);
  if (NT_SUCCESS(status)) {
    filtering->tracking_result = static_cast<UCHAR>(kTrackingChecked | (invalid != 0 ? kTrackingInvalid : 0));
  } else if (status != STATUS_NOT_SUPPORTED && status != kConnTrackNotTracked) {
    LOG_ERR("ConnTrackMgr_ProcessPacket failed: 0x%08X", static_cast<ULONG>(status));
  }
  return STATUS_SUCCESS;
}

// Runs only for parsed IPv4 packets with translation rules configured. Before the lookup, any
// earlier closure is run and the actions are dropped, so the context holds only the new lookup's
// block. STATUS_NOT_FOUND means no translation and is not a failure.
NTSTATUS FilterStage_TranslationRule(FilteringContext* filtering, ULONG*) {
  if (filtering->parsed == 0 || filtering->ipv4_header == nullptr ||
      (rule_flags_of(filtering) & AUTHMODCFG_FLAG_TRANSLATION_RULES) == 0) {
    return STATUS_SUCCESS;
  }
  CfgReleaseClosure_Run(&filtering->translation_closure);
  filtering->translation_actions = nullptr;
  TranslationEndpoint local = {};
  local.address = filtering->local;
  TranslationEndpoint translated = {};
  const NTSTATUS status = Config_TranslationRule_Lookup(&filtering->remote, &local, filtering->incoming, &translated,
                                                        &filtering->translation_actions,
                                                        &filtering->translation_closure);
  if (status == STATUS_NOT_FOUND) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  filtering->translation_found = 1;
  // An inbound packet records the destination's translation and an outbound one the source's.
  FilterTranslationRecord* record =
      filtering->incoming != 0 ? &filtering->translation.destination : &filtering->translation.source;
  record->address_valid = 1;
  record->address = translated.address;
  // A translated port of 0 keeps the local port, and the protocol always follows the local one.
  if (record->address.port == 0) record->address.port = filtering->local.port;
  record->address.protocol = filtering->local.protocol;
  std::memcpy(record->mac, translated.hardware_address, sizeof record->mac);
  // mac_valid becomes 1 when any hardware address byte is nonzero.
  for (UCHAR byte : record->mac) record->mac_valid |= byte != 0 ? 1 : 0;
  filtering->translated_address = &record->address;
  // Inbound keeps local as found and points untranslated_address at it. Outbound moves the real
  // local into original_local and puts the translated address in local, so the later lookups and
  // access checks see the translated address.
  if (filtering->incoming != 0) {
    filtering->untranslated_address = &filtering->local;
  } else {
    filtering->original_local_valid = 1;
    filtering->original_local = filtering->local;
    filtering->local = record->address;
    filtering->untranslated_address = &filtering->original_local;
  }
  return STATUS_SUCCESS;
}

// The references hold offsets counted past the association's fixed part.
const AddressAttributeList* association_list(const SecurityAssociation* association, const SaBlobRef& ref) {
  return reinterpret_cast<const AddressAttributeList*>(reinterpret_cast<const UCHAR*>(association) +
                                                       kSaFixedPartBytes + ref.offset);
}

// An inbound ICMP "administratively prohibited" about a TCP or UDP datagram that went from the
// local to the remote address, whose quoted pair gives the association's own lists.
bool quoted_pair_matches(FilteringContext* filtering, const SecurityAssociation* association) {
  const UCHAR* icmp = FilteringContext_GetIcmpHeader(filtering);
  if (filtering->incoming == 0 || icmp == nullptr || icmp[0] != kIcmpDestinationUnreachable ||
      icmp[1] != kIcmpAdministrativelyProhibited) {
    return false;
  }
  UCHAR quote[kIcmpQuoteLength] = {};
  const ULONG64 start = filtering->transport_offset + kIcmpQuoteOffset;
  const ULONG64 end = filtering->transport_offset + filtering->transport_length;
  const ULONG64 length = end > start ? (end - start < sizeof quote ? end - start : sizeof quote) : 0;
  // The quote must hold at least a 20-byte header plus the four port bytes, 24 bytes in all; a
  // quote cut short by the packet end can fall below that.
  if (length < kIPv4MinimumHeader + 4 || !NT_SUCCESS(copy_bytes(filtering, start, length, quote))) return false;
  const ULONG header_length = (quote[0] & 0x0Fu) * 4u;
  const UCHAR protocol = quote[9];
  if ((protocol != kIpProtocolTcp && protocol != kIpProtocolUdp) || header_length < kIPv4MinimumHeader ||
      header_length + 4 > length) {
    return false;
  }
  NetAddr local = {};
  NetAddr remote = {};
  const ULONG source = FilterReadBe32(quote + 12);
  const ULONG destination = FilterReadBe32(quote + 16);
  std::memcpy(local.address, &source, sizeof source);
  std::memcpy(remote.address, &destination, sizeof destination);
  // The quoted source must be the local address and the quoted destination the remote one, so only
  // a reply to a datagram sent from this side can match.
  if (std::memcmp(local.address, filtering->local.address, 4) != 0 ||
      std::memcmp(remote.address, filtering->remote.address, 4) != 0) {
    return false;
  }
  local.family = remote.family = kNetAddrFamilyIPv4;
  local.protocol = remote.protocol = protocol;
  // The ports follow the quoted header at its own stated length, which was checked above to fit.
  local.port = FilterReadBe16(quote + header_length);
  remote.port = FilterReadBe16(quote + header_length + 2);
  NetAddrAttrList local_list;
  NetAddrAttrList remote_list;
  return NetAddrToAttributeList(&local, &local_list.header) && NetAddrToAttributeList(&remote, &remote_list.header) &&
         AttributeListsEqual(&local_list.header, association_list(association, association->local)) &&
         AttributeListsEqual(&remote_list.header, association_list(association, association->remote));
}

// Only this context's use of the association ends, so the packet is treated as having none; the
// reference taken by FilterHoldAssociation stays with the processing context.
VOID drop_association(FilteringContext* filtering) {
  filtering->association = nullptr;
  filtering->association_applies = 0;
}

// The protection mode of the packet: its association's, or without one the server policy its
// tracked connection looked up (complemented unless it is 3), with the level an authenticated
// packet is compared with; then the protection flags and the authentication state it gives. A
// zero mode asks for nothing.
VOID apply_protection_mode(FilteringContext* filtering) {
  // Mode bit 1 protects outbound traffic and bit 2 inbound. For example, a complemented
  // association, or any connection policy, with mode 1 yields mode 2, while mode 3 stays 3.
  const SecurityAssociation* association = filtering->association;
  ULONG mode = 0;
  ULONG level = 0;
  bool from_connection = false;
  if (association != nullptr) {
    mode = association->protection_mode;
    if (mode == 0) return;
    // Without an access token the expected level is all ones.
    level = filtering->access_token != nullptr ? filtering->access_token->level : ~0u;
    if ((association->flags & kSaKindMask) == kSaKindComplemented && mode != 3) mode = ~mode & 3;
  } else {
    auto* record = static_cast<ConnTrackInfo*>(filtering->conn_track_info);
    if ((filtering->tracking_result & kTrackingChecked) == 0 || record == nullptr) return;
    KIRQL irql;
    // The marking is copied under the record's lock so that its fields are read together.
    KeAcquireSpinLock(&record->lock, &irql);
    const ConnTrackMarking marking = record->marking;
    KeReleaseSpinLock(&record->lock, irql);
    if (marking.resolved == 0 || (marking.flags & kConnTrackMarkingPolicyFound) == 0 || marking.mode == 0) return;
    mode = marking.mode != 3 ? ~marking.mode & 3 : 3;
    level = marking.level;
    from_connection = true;
  }
  filtering->protection_flags = static_cast<UCHAR>(((mode & 1) != 0 ? kProtectionOutbound : 0) |
                                                   ((mode & 2) != 0 ? kProtectionInbound : 0) |
                                                   (from_connection ? kProtectionFromConnection : 0));
  // For example, an inbound packet under mode 1 needs nothing and gets NotRequired, so
  // authentication_failed lets it through.
  const ULONG required = filtering->incoming != 0 ? (mode & 2) : (mode & 1);
  if (required == 0) filtering->auth_state |= kAuthStateNotRequired;
  // An authenticated inbound packet under inbound protection counts as protected and not replayed.
  // Its signature counts as valid only when its level equals the expected one; otherwise
  // authentication_failed gives reason 1.
  if (filtering->incoming != 0 && filtering->authenticated != 0 && (mode & 2) != 0) {
    const bool equal = filtering->auth_level == level;
    if (equal) filtering->protection_flags |= kProtectionLevelMatches;
    filtering->auth_state |=
        static_cast<UCHAR>(kAuthStateProtected | kAuthStateNotReplay | (equal ? kAuthStateSignatureValid : 0));
  }
  // An outbound packet of a connection whose policy protects outbound traffic goes out with the
  // connection's level.
  if (from_connection && filtering->incoming == 0 && (mode & 1) != 0) {
    filtering->authenticated = 1;
    filtering->auth_level = level;
    filtering->protection_flags |= kProtectionLevelMatches;
  }
}

// An AH or ESP packet whose SPI no longer finds its association: it is looked up as the outer
// protocol, untranslated and without ports, and what its transform proved is forgotten.
VOID as_foreign_transform(FilteringContext* filtering) {
  filtering->auth_state &= static_cast<UCHAR>(~(kAuthStateProtected | kAuthStateSignatureValid | kAuthStateNotReplay));
  if (filtering->original_local_valid != 0) filtering->local = filtering->original_local;
  filtering->original_local_valid = 0;
  filtering->translation_found = 0;
  filtering->translation = {};
  filtering->translated_address = filtering->untranslated_address = nullptr;
  // The outer protocol replaces the parsed inner one for the later stages and the level checks.
  filtering->ip_protocol = filtering->transform_protocol;
  filtering->local.protocol = filtering->remote.protocol = filtering->transform_protocol;
  filtering->local.port = filtering->remote.port = 0;
  filtering->association_applies = 0;
}

// Needs the addresses; IPv6 packets skip the lookup and finish the stage with no association. The
// lookup keys on the pair, on the SPI of an inbound transformed packet and, for outbound packets,
// on the IPv4 identification as packet ID; FilterHoldAssociation records a hit.
// association_stage_done is set on every success path, and FilterFinalize fails a packet without
// it.
NTSTATUS FilterStage_SecurityAssociation(FilteringContext* filtering, ULONG*) {
  if (filtering->addresses_filled == 0) return STATUS_UNSUCCESSFUL;
  if (filtering->ipv4_header == nullptr) {
    filtering->association_stage_done = 1;
    return STATUS_SUCCESS;
  }
  NetAddrAttrList local_list;
  NetAddrAttrList remote_list;
  if (!FilterAttrLists(filtering, &local_list, &remote_list)) {
    LOG_ERR("Address convertation failed: 0x%08X", static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    return STATUS_UNSUCCESSFUL;
  }
  USHORT identification = FilterReadBe16(filtering->ipv4_header + 4);
  const ULONG spi = filtering->incoming != 0 && filtering->transform_spi != nullptr
                        ? FilterReadBe32(filtering->transform_spi)
                        : 0;
  ULONG lookup = kSaLookupNone;
  // Cleared first, because only the lookup's callback sets it.
  filtering->association = nullptr;
  NTSTATUS status = Config_Association_LookupByAddressesEx2(
      kFilterAssociationLookupMask, filtering->incoming, &local_list.header, &remote_list.header, spi,
      filtering->incoming != 0 ? nullptr : &identification, &lookup, FilterHoldAssociation, filtering);
  if (!NT_SUCCESS(status)) return status;
  // When no association knows the SPI, the packet is redone as foreign and looked up again by its
  // addresses alone.
  if (spi != 0 && filtering->association == nullptr) {
    LOG_WARN("AH/ESP packet with unknown SPI=0x%08X - PROCESSING AS FOREIGN AH/ESP", spi);
    as_foreign_transform(filtering);
    if (!FilterAttrLists(filtering, &local_list, &remote_list)) {
      LOG_ERR("Address convertation failed: 0x%08X", static_cast<ULONG>(STATUS_UNSUCCESSFUL));
      return STATUS_UNSUCCESSFUL;
    }
    status = Config_Association_LookupByAddressesEx2(kFilterAssociationLookupMask, filtering->incoming,
                                                     &local_list.header, &remote_list.header, 0, nullptr, &lookup,
                                                     FilterHoldAssociation, filtering);
    if (!NT_SUCCESS(status)) return status;
  }
  SecurityAssociation* association = filtering->association;
  // Without an association, the protection comes from the tracked connection's policy.
  if (association == nullptr) {
    apply_protection_mode(filtering);
    filtering->association_stage_done = 1;
    return STATUS_SUCCESS;
  }
  // The packet's pair must equal the association's own lists, unless the packet is an ICMP reject
  // that quotes that pair.
  if ((!AttributeListsEqual(&local_list.header, association_list(association, association->local)) ||
       !AttributeListsEqual(&remote_list.header, association_list(association, association->remote))) &&
      !quoted_pair_matches(filtering, association)) {
    LOG_ERR("addresses do not match SA");
    LOG_ERR("SA Address validation failed: 0x%08X", static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    return STATUS_UNSUCCESSFUL;
  }
  // The association applies unless it carries the protected flag with protection mode 0.
  filtering->association_applies =
      (association->flags & kSaFlagProtected) == 0 || association->protection_mode != 0 ? 1 : 0;
  // An outbound packet under an association without the signed bits is sent without the
  // association, unless the NoSAPacketIds option is set. This happens when its identification was
  // not found as a packet ID and it has no source translation.
  if (filtering->incoming == 0 && (association->flags & kSaFlagsSigned) == 0 && lookup != kSaLookupFoundPacketId &&
      filtering->translation.source.address_valid == 0 && GetFastOptionsTablePtr()->NoSAPacketIds == 0) {
    LOG_WARN("PKTID not found: SENDING UNSIGNED (PktID:%u)", identification);
    drop_association(filtering);
    filtering->association_stage_done = 1;
    return STATUS_SUCCESS;
  }
  // An association bound to an access token loads that token. An unknown token drops the
  // association and the packet goes on as anonymous; any other failure fails the stage.
  if (association->access_token_id != 0) {
    status = LookupAccessTokenByID(association->access_token_id, &filtering->access_token, &filtering->access_token_ref);
    if (status == STATUS_NOT_FOUND) {
      LOG_WARN("AccessToken %llu not found - processing as anonymous", association->access_token_id);
      drop_association(filtering);
      filtering->association_stage_done = 1;
      return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) return status;
  }
  apply_protection_mode(filtering);
  filtering->association_stage_done = 1;
  return STATUS_SUCCESS;
}

// The connection of the pair, from the one-entry cache of the processing context or the
// connection helper's request 0, which succeeds only for a connection it knows: *direction 1
// outgoing, 0 incoming, and the two sides' applications.
NTSTATUS FilterConnectionsQuery(FilteringContext* filtering, const NetAddr* local, const NetAddr* remote,
                                ULONG* direction, ConnClientInfo* clients) {
  // The cache is keyed on the packet direction and on both addresses, compared as whole
  // structures. The status is cached too, so a failing query is not repeated for the same key.
  // Only TCP and UDP pairs are asked.
  NetPktProcessingContext* processing = filtering->processing;
  if (local->protocol != kIpProtocolTcp && local->protocol != kIpProtocolUdp) return STATUS_NOT_SUPPORTED;
  NetPktConnectionQueryCache* cache = &processing->query_cache;
  if ((processing->flags & kNetPktContextQueryCached) == 0 || cache->inbound != filtering->incoming ||
      std::memcmp(&cache->local, local, sizeof *local) != 0 || std::memcmp(&cache->remote, remote, sizeof *remote) != 0) {
    // The helper's query routine is fetched once per processing context; the held flag and
    // component_use keep it for later packets.
    if ((processing->flags & kNetPktContextComponentHeld) == 0) {
      const ComponentDescriptor helper = {COMPONENT_VCONN_HELPER, 0, 0};
      ComponentObject* use = nullptr;
      const NTSTATUS status = Component_Get_User_Control_Fn(&helper, &use, &processing->query_routine);
      if (!NT_SUCCESS(status)) {
        LOG_ERR("Getting connections query routine failed: 0x%08X", static_cast<ULONG>(status));
        return status;
      }
      processing->component_use = use;
      processing->flags |= kNetPktContextComponentHeld;
    }
    ConnInfoByAddressesRequest arguments = {};
    arguments.local = local;
    arguments.remote = remote;
    // The hint is 1 for outgoing and 0 for incoming, the same sense as the direction returned.
    arguments.direction_hint = filtering->incoming != 0 ? 0 : 1;
    VConnHelperRequest request = {kVConnHelperConnectionInfoByAddresses, &arguments};
    const ComponentDescriptor helper = {COMPONENT_VCONN_HELPER, 0, 0};
    // A missing routine is cached as STATUS_NOT_IMPLEMENTED.
    cache->status = processing->query_routine != nullptr ? processing->query_routine(&helper, &request)
                                                         : STATUS_NOT_IMPLEMENTED;
    cache->local = *local;
    cache->remote = *remote;
    cache->inbound = filtering->incoming;
    cache->direction = arguments.direction;
    std::memcpy(cache->clients, arguments.clients, sizeof cache->clients);
    processing->flags |= kNetPktContextQueryCached;
  }
  *direction = cache->direction;
  std::memcpy(clients, cache->clients, sizeof cache->clients);
  return cache->status;
}

// The two types share a layout, and present is 1 only when the client record's filled field is
// exactly 1.
VOID copy_application(FilterApplicationInfo* application, const ConnClientInfo& client) {
  static_assert(sizeof *application == sizeof client);
  std::memcpy(application, &client, sizeof client);
  application->present = client.filled == 1 ? 1 : 0;
}

// Sets the direction bits: Inbound for an incoming packet, Reply when the connection's direction
// differs from the packet's, and Transit for a tracked transit connection. The connection's
// direction comes from the first of these that applies: without an association, a successful
// query; otherwise a tracked connection; otherwise the association's inbound bits or, for an
// outgoing packet without an association, its TCP flags; otherwise the packet's own direction.
NTSTATUS FilterStage_Direction(FilteringContext* filtering, ULONG*) {
  const bool inbound = filtering->incoming != 0;
  bool connection_inbound = inbound;
  bool transit = false;
  const SecurityAssociation* association = filtering->association;
  if (filtering->ipv4_header != nullptr || filtering->ipv6_header != nullptr) {
    if (association != nullptr) connection_inbound = (association->flags & kSaFlagsInbound) != 0;
    NTSTATUS query = STATUS_UNSUCCESSFUL;
    // With an association, the query still runs when the configuration's always flag is set, but
    // only its applications are used; its direction is ignored.
    if (association == nullptr || (rule_flags_of(filtering) & kFilterQueryAlwaysFlag) != 0) {
      ULONG direction = 0;
      ConnClientInfo clients[2] = {};
      // When a translation exists, the query uses the translated address rather than local.
      const NetAddr* local =
          filtering->translation_found != 0 && filtering->translated_address != nullptr ? filtering->translated_address
                                                                                       : &filtering->local;
      query = FilterConnectionsQuery(filtering, local, &filtering->remote, &direction, clients);
      copy_application(&filtering->source_application, clients[0]);
      copy_application(&filtering->destination_application, clients[1]);
      if (association == nullptr && NT_SUCCESS(query)) connection_inbound = direction == 0;
    }
    // Without an association a connection the query knows decides; else the tracked connection.
    const bool known = association == nullptr && NT_SUCCESS(query);
    const auto* record = static_cast<const ConnTrackInfo*>(filtering->conn_track_info);
    if (!known && record != nullptr) {
      // The record's flags never change once it is made.
      const bool tracked_inbound = (record->flags & kConnTrackIncoming) != 0;
      if (association != nullptr && tracked_inbound != connection_inbound) {
        LOG_ERR("Something wrong: association direction: %s; conn track direction: %s",
                connection_inbound ? "Inbound" : "Outbound", tracked_inbound ? "Inbound" : "Outbound");
      }
      connection_inbound = tracked_inbound;
      transit = (record->flags & kConnTrackTransit) != 0;
    } else if (!known && association == nullptr && !inbound) {
      const UCHAR* tcp = FilteringContext_GetTcpHeader(filtering);
      if (tcp != nullptr) {
        const UCHAR flags = tcp[13];
        // For example, an outgoing SYN-ACK or RST with nothing else known answers a connection
        // opened from outside, so connection_inbound becomes true and the packet gets the Reply
        // bit.
        connection_inbound = ((flags & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck)) || (flags & kTcpRst) != 0;
      }
    }
  }
  filtering->direction = (inbound ? kFilterDirectionInbound : 0) | (connection_inbound != inbound ? kFilterDirectionReply : 0) |
                         (transit ? kFilterDirectionTransit : 0);
  LOG_DBG("Detected direction for packet %#p: %s%s", filtering->packet, connection_inbound ? "Inbound" : "Outbound",
          (filtering->direction & kFilterDirectionTransit) != 0 ? "-Transit" : "");
  // The own side is the destination for inbound packets and the source for outbound ones; its
  // application wins, otherwise the other side's is used.
  const FilterApplicationInfo* own = inbound ? &filtering->destination_application : &filtering->source_application;
  const FilterApplicationInfo* other = inbound ? &filtering->source_application : &filtering->destination_application;
  if (own->present != 0 || other->present != 0) {
    filtering->application = own->present != 0 ? own : other;
    LOG_DBG("APPInfo: PID:%u", filtering->application->process_id);
  }
  return STATUS_SUCCESS;
}

// Only TCP and UDP IP packets are checked, only under mandatory authentication, and packets under
// an association lacking the protected flag are skipped. A rule with the required bit and without
// the deferred one sets auth_mandatory and fails the stage, so prepare's FilterFinalize audits the
// packet with reason 3 and drops it.
NTSTATUS FilterStage_AuthMandatory(FilteringContext* filtering, ULONG*) {
  if (filtering->ip_protocol != kIpProtocolTcp && filtering->ip_protocol != kIpProtocolUdp) return STATUS_SUCCESS;
  if (filtering->ipv4_header == nullptr && filtering->ipv6_header == nullptr) return STATUS_SUCCESS;
  if (filtering->association != nullptr && (filtering->association->flags & kSaFlagProtected) == 0) return STATUS_SUCCESS;
  if ((rule_flags_of(filtering) & AUTHMODCFG_FLAG_AUTH_MANDATORY) == 0) return STATUS_SUCCESS;
  // The server is the remote side of an outbound connection, the local side of an inbound or a
  // transit one.
  const bool connection_inbound = ((filtering->direction & kFilterDirectionInbound) != 0) !=
                                  ((filtering->direction & kFilterDirectionReply) != 0);
  // For example, an inbound reply (Inbound and Reply) belongs to an outbound connection, so the
  // remote side is the server and the local side the client.
  const bool server_remote = !connection_inbound && (filtering->direction & kFilterDirectionTransit) == 0;
  const NetAddr* server = server_remote ? &filtering->remote : &filtering->local;
  const NetAddr* client = server_remote ? &filtering->local : &filtering->remote;
  UCHAR required = 0;
  ULONG flags = 0;
  const NTSTATUS status = Config_AuthRule_Is_Auth_Required2(configuration_of(filtering), kFilterAuthService, nullptr,
                                                            server, client, 0, 0, &required, &flags, nullptr, nullptr);
  if (NT_SUCCESS(status) && (flags & kAuthRuleRequired) != 0 && (flags & kAuthRuleDeferred) == 0) {
    LOG_DBG("Auth is mandatory but no SA present - dropping packet");
    filtering->auth_mandatory = 1;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Each stage reads what earlier ones set. Parsing sets parsed and the headers the address stage
// needs; the translation and association stages use the addresses; the direction stage reads the
// association; and the authentication stage reads the direction.
constexpr FilterPrepareStage kStages[] = {
    FilterStage_ParsePacket,          FilterStage_FillConnectionInfo, FilterStage_ConnTrack,
    FilterStage_TranslationRule,      FilterStage_SecurityAssociation, FilterStage_Direction,
    FilterStage_AuthMandatory,
};

// A packet the fast match lets pass gets the not-interesting stop code and no context. Otherwise
// the stages run until one fails or sets a stop code. After a failure the context is still
// finalized, for its audit, and then released. A stop code with success hands the context to the
// caller with the code set.
NTSTATUS prepare(ExternalPacket* packet, UCHAR outgoing, UCHAR no_mac_header, NetPktProcessingContext* context,
                 FilteringContext** filtering, ULONG* stop_code) {
  if (packet == nullptr || context == nullptr || filtering == nullptr || stop_code == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *filtering = nullptr;
  *stop_code = kFilterStopNone;
  if (!FastMatch_CheckPacket(packet, context)) {
    *stop_code = kFilterStopNotInteresting;
    return STATUS_SUCCESS;
  }
  FilteringContext* created = nullptr;
  NTSTATUS status = FilteringContext_Create(packet, outgoing, context, &created);
  if (!NT_SUCCESS(status)) return status;
  // Set before the stages run, because the parse stage reads it.
  created->no_mac_header = no_mac_header;
  for (FilterPrepareStage stage : kStages) {
    status = stage(created, stop_code);
    if (!NT_SUCCESS(status) || *stop_code != kFilterStopNone) break;
  }
  if (!NT_SUCCESS(status)) {
    const NTSTATUS finalized = FilterFinalize(created);
    if (!NT_SUCCESS(finalized)) LOG_ERR("FilterFinalize failed: 0x%08X", static_cast<ULONG>(finalized));
    FilteringContext_Release(created);
    return status;
  }
  *filtering = created;
  return STATUS_SUCCESS;
}

}  // namespace

// The lookup's callback: the reference is held by the processing context, so the filtering context
// only points at the association. A failed hold leaves association null.
NTSTATUS FilterHoldAssociation(PVOID context, SecurityAssociation* record) {
  auto* filtering = static_cast<FilteringContext*>(context);
  const NTSTATUS status = NetPktProcessingContext_HoldReference(filtering->processing, record);
  if (NT_SUCCESS(status)) filtering->association = record;
  return status;
}

// Local and remote follow the packet direction, so an incoming packet's destination is local.
// Ports are read only for TCP and UDP, so other IP protocols keep port 0. A non-IP frame leaves
// both addresses zero with family unset, yet is still marked filled.
NTSTATUS FilterStage_FillConnectionInfo(FilteringContext* filtering, ULONG*) {
  if (filtering->parsed == 0) return STATUS_UNSUCCESSFUL;
  NetAddr source = {};
  NetAddr destination = {};
  if (filtering->ipv4_header != nullptr) {
    // The IPv4 addresses are read big-endian and stored as the resulting value's bytes, the same
    // form that quoted_pair_matches builds and compares.
    const ULONG source_address = FilterReadBe32(filtering->ipv4_header + 12);
    const ULONG destination_address = FilterReadBe32(filtering->ipv4_header + 16);
    std::memcpy(source.address, &source_address, sizeof source_address);
    std::memcpy(destination.address, &destination_address, sizeof destination_address);
    source.family = destination.family = kNetAddrFamilyIPv4;
  } else if (filtering->ipv6_header != nullptr) {
    std::memcpy(source.address, filtering->ipv6_header + 8, kNetAddrBytes);
    std::memcpy(destination.address, filtering->ipv6_header + 24, kNetAddrBytes);
    source.family = destination.family = kNetAddrFamilyIPv6;
  }
  if (source.family != kNetAddrFamilyUnset) {
    source.protocol = destination.protocol = filtering->ip_protocol;
    const UCHAR* ports = filtering->ip_protocol == kIpProtocolTcp ? FilteringContext_GetTcpHeader(filtering)
                         : filtering->ip_protocol == kIpProtocolUdp ? FilteringContext_GetUdpHeader(filtering)
                                                                    : nullptr;
    if (ports != nullptr) {
      source.port = FilterReadBe16(ports);
      destination.port = FilterReadBe16(ports + 2);
    }
  }
  filtering->local = filtering->incoming != 0 ? destination : source;
  filtering->remote = filtering->incoming != 0 ? source : destination;
  filtering->addresses_filled = 1;
  return STATUS_SUCCESS;
}

// Fails when either conversion fails; the local list may already be filled even then.
bool FilterAttrLists(const FilteringContext* filtering, NetAddrAttrList* local, NetAddrAttrList* remote) {
  return NetAddrToAttributeList(&filtering->local, &local->header) &&
         NetAddrToAttributeList(&filtering->remote, &remote->header);
}

NTSTATUS FilterPrepare(ExternalPacket* packet, UCHAR outgoing, NetPktProcessingContext* context,
                       FilteringContext** filtering, ULONG* stop_code) {
  return prepare(packet, outgoing, 0, context, filtering, stop_code);
}

NTSTATUS FilterIPPacket(ExternalPacket* packet, UCHAR outgoing, NetPktProcessingContext* context,
                        FilteringContext** filtering, ULONG* stop_code) {
  // A packet without a MAC header takes its IP header from the packet ops.
  return prepare(packet, outgoing, ExternalPacketHasMacHeader(packet) ? 0 : 1, context, filtering, stop_code);
}
