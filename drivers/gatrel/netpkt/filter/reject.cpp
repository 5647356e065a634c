// The rejects of denied inbound packets (a TCP reset to a SYN, else an ICMP "communication
// administratively prohibited"), and the checksums and reply header they are built with.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include <cstring>

#include "common/log.h"
#include "common/objects.h"
#include "corbel/local_addresses.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/filter/packet_transform.h"
#include "netpkt/payload.h"
#include "packet_filter_internal.h"
#include "wfp/ipv4_header_checksum.h"

namespace {

// Builds and sends the answer to a denied inbound IPv4 packet: a TCP RST+ACK when the packet is a
// SYN, otherwise an ICMP type 3 code 13 message that quotes the packet's IP header and first
// transport bytes. SendRejectPacket first checks that the packet came from one host to this one
// with a MAC header, then gets its adapter. build_reject writes a new frame with MAC and IP
// addresses swapped, using BuildIPv4ReplyHeader and TransportChecksum. transform_reject passes the
// frame through the association's outbound side when that association applies, and the frame and
// adapter are released after the send whatever its outcome.
constexpr ULONG kReplyIPv4Header = 20;
// A 14-byte MAC header, a 20-byte reply header and a 20-byte TCP header without options.
constexpr ULONG kRstPacketSize = 54;
constexpr ULONG kRstPacketCapacity = 116;
constexpr ULONG kIcmpRejectOverhead = 42;  // MAC header, reply header and the ICMP header
constexpr ULONG kIcmpRejectRoom = 62;
constexpr ULONG kIcmpMessageHeader = 8;
// The RST (0x04) and ACK (0x10) bits.
constexpr UCHAR kTcpRstAck = 0x14;
constexpr UCHAR kReplyTtl = 128;

VOID put_be32(UCHAR* bytes, ULONG value) {
  FilterWriteBe16(bytes, static_cast<USHORT>(value >> 16));
  FilterWriteBe16(bytes + 2, static_cast<USHORT>(value));
}

// Not a single host: 0/8, 127/8, 224/4 and above, or a local broadcast address.
bool single_host(ULONG address, const NetAddr& net_address) {
  const UCHAR first = static_cast<UCHAR>(address >> 24);
  // The first octet in host order: 0, 127, or 224 and above cannot be a single sender.
  if (first == 0 || first == 127 || first >= 224) return false;
  NetAddrAttrList list;
  // An address that fails to convert to an attribute list counts as a single host.
  return !(NetAddrToAttributeList(&net_address, &list.header) && AddrInfo_IsLocalBroadcastAddress_CA(&list.header));
}

// Whether answering the packet would answer a group: a group destination MAC or address, a local
// broadcast, or a source that is no single host.
bool answers_group(const FilteringContext* filtering, const UCHAR* mac, const UCHAR* ip) {
  // The group bit of the destination MAC, set for multicast and broadcast frames.
  if ((mac[0] & 1) != 0) return true;
  const ULONG destination = FilterReadBe32(ip + 16);
  if ((destination >> 28) >= 0xE) return true;
  NetAddrAttrList list;
  if (NetAddrToAttributeList(&filtering->local, &list.header) && AddrInfo_IsLocalBroadcastAddress_CA(&list.header)) {
    return true;
  }
  // The source address read from the header is checked together with the context's remote address.
  return !single_host(FilterReadBe32(ip + 12), filtering->remote);
}

// The reject's bytes; *size is its length.
NTSTATUS build_reject(FilteringContext* filtering, const UCHAR* mac, const UCHAR* ip, LinearDataBufferPacket** made) {
  const ULONG header_length = (ip[0] & 0x0Fu) * 4u;
  const UCHAR* tcp = FilteringContext_GetTcpHeader(filtering);
  // Only a TCP segment with SYN set gets a reset; every other packet, including other TCP
  // segments, gets ICMP.
  const bool reset = tcp != nullptr && (tcp[13] & kTcpSyn) != 0;
  ULONG quoted = 0;
  if (!reset) {
    const ULONG limit = filtering->ip_protocol == kIpProtocolTcp ? 20 : 8;
    // At most 20 transport bytes of TCP or 8 of other protocols, rounded down to even: a 5-byte
    // UDP transport quotes 4, a 30-byte TCP one 20.
    quoted = (filtering->transport_length < limit ? filtering->transport_length : limit) & ~1u;
  }
  // For ICMP with a 20-byte IP header and 20 quoted bytes: 20 + 20 + 42 = 82 bytes, and a capacity
  // of 82 + 62 = 144.
  const ULONG size = reset ? kRstPacketSize : header_length + quoted + kIcmpRejectOverhead;
  const ULONG capacity = reset ? kRstPacketCapacity : size + kIcmpRejectRoom;
  LinearDataBufferPacket* packet = nullptr;
  NTSTATUS status = LinearDataBufferPacketWrapper_Create(0, size, capacity, nullptr, nullptr, &packet);
  if (!NT_SUCCESS(status)) return status;
  UCHAR* data = packet->data;
  // Zeroing leaves the fields not written below (the reset's sequence number and window, the rest
  // of the ICMP header) at 0.
  std::memset(data, 0, size);
  // The reply's destination MAC is the request's source and its source is the request's
  // destination; the EtherType is copied.
  std::memcpy(data, mac + 6, 6);
  std::memcpy(data + 6, mac, 6);
  std::memcpy(data + 12, mac + 12, 2);
  UCHAR* reply = data + kMacHeaderSize;
  UCHAR* transport = reply + kReplyIPv4Header;
  if (reset) {
    status = BuildIPv4ReplyHeader(reply, ip, kReplyIPv4Header + 20, kIpProtocolTcp);
    std::memcpy(transport, tcp + 2, 2);
    std::memcpy(transport + 2, tcp, 2);
    // Acknowledges the SYN's sequence number plus one, because a SYN uses one number.
    put_be32(transport + 8, FilterReadBe32(tcp + 4) + 1);
    transport[12] = 5 << 4;
    transport[13] = kTcpRstAck;
    // The checksum field sits at TCP offset 16 and is skipped while summing.
    const USHORT checksum = TransportChecksum(reply, kIpProtocolTcp, transport, 20, 16);
    std::memcpy(transport + 16, &checksum, sizeof checksum);
  } else {
    // An 8-byte ICMP header plus the quoted IP header and transport bytes: 48 in the example
    // above, for a total length of 68.
    const ULONG message = kIcmpMessageHeader + header_length + quoted;
    status = BuildIPv4ReplyHeader(reply, ip, kReplyIPv4Header + message, kIpProtocolIcmp);
    transport[0] = 3;
    transport[1] = 13;
    if (NT_SUCCESS(status)) {
      // The copy starts at the IP header (transport offset minus header length), so the header and
      // the quoted bytes come in one copy.
      status = ExternalPacketCopyPayload(filtering->packet, filtering->transport_offset - header_length,
                                         header_length + quoted, transport + kIcmpMessageHeader);
    }
    const USHORT checksum = TransportChecksum(reply, kIpProtocolIcmp, transport, message, 2);
    std::memcpy(transport + 2, &checksum, sizeof checksum);
  }
  // On any failure the new frame is released here, so the caller owns it only on success.
  if (!NT_SUCCESS(status)) {
    ExternalPacketRelease(packet, 0, 0);
    return status;
  }
  *made = packet;
  return STATUS_SUCCESS;
}

// The reject of a packet whose association applies goes out transformed by the association's
// outbound side (the same cookie), in an outbound context of its own.
NTSTATUS transform_reject(FilteringContext* filtering, LinearDataBufferPacket* reject) {
  SecurityAssociation* association = nullptr;
  NTSTATUS status = Config_Association_LookupByCookie(0, filtering->association->cookie, &association);
  FilteringContext* outbound = nullptr;
  auto* packet = reinterpret_cast<ExternalPacket*>(reject);
  if (NT_SUCCESS(status)) status = FilteringContext_Create(packet, 1, filtering->processing, &outbound);
  if (NT_SUCCESS(status) && association != nullptr) {
    // The processing context takes a reference of its own, which is why the lookup's reference can
    // be released at the end.
    status = NetPktProcessingContext_HoldReference(filtering->processing, association);
    if (NT_SUCCESS(status)) {
      outbound->association = association;
      outbound->association_applies = 1;
      if ((association->protection_mode & kSaProtectOutbound) != 0) outbound->protection_flags = kProtectionOutbound;
    }
  }
  if (NT_SUCCESS(status)) {
    // Filled as a parse would: the reply header right behind the MAC header, and the transport
    // length from its total length minus the 20-byte header.
    outbound->ipv4_header = ExternalPacketGetIPv4Header(packet);
    outbound->ip_protocol = outbound->ipv4_header[9];
    outbound->transport_offset = kMacHeaderSize + kReplyIPv4Header;
    outbound->transport_length = FilterReadBe16(outbound->ipv4_header + 2) - kReplyIPv4Header;
    outbound->payload_offset = outbound->transport_offset;
    outbound->parsed = 1;
    status = TransformPacket(packet, outbound);
    if (!NT_SUCCESS(status)) LOG_ERR("TransformPacket failed: 0x%08X", static_cast<ULONG>(status));
  }
  if (association != nullptr) obj_release(association);
  FilteringContext_Release(outbound);
  return status;
}

}  // namespace

USHORT TransportChecksum(const UCHAR* ipv4_header, UCHAR protocol, const UCHAR* data, ULONG length,
                         ULONG checksum_offset) {
  // ICMP has no pseudo-header.
  ULONG sum = protocol != kIpProtocolIcmp ? InternetChecksumAddPseudoHeader(0, ipv4_header, protocol, length) : 0;
  // Clamped, so an offset past the data sums all of it.
  if (checksum_offset > length) checksum_offset = length;
  sum = InternetChecksumAdd(sum, data, checksum_offset);
  // The 2-byte field itself is left out, which is the same as summing it as zero: a 20-byte TCP
  // header with offset 16 sums bytes 0 to 15, then 18 and 19.
  if (checksum_offset + 2 < length) {
    // The bytes behind the checksum field keep their word alignment: the field starts at an even
    // offset in every header summed here.
    sum = InternetChecksumAdd(sum, data + checksum_offset + 2, length - checksum_offset - 2);
  }
  return InternetChecksumFinish(sum);
}

NTSTATUS BuildIPv4ReplyHeader(UCHAR* header, const UCHAR* request, ULONG total_length, UCHAR protocol) {
  if (header == nullptr || request == nullptr || total_length > 0xFFFF) return STATUS_INVALID_PARAMETER;
  std::memset(header, 0, kReplyIPv4Header);
  // Version 4 with a 5-word header and no options.
  header[0] = 0x45;
  // The type of service and the identification are copied; flags and fragment offset stay 0.
  header[1] = request[1];
  FilterWriteBe16(header + 2, static_cast<USHORT>(total_length));
  std::memcpy(header + 4, request + 4, 2);
  header[8] = kReplyTtl;
  header[9] = protocol;
  // Source and destination are swapped, so the reply goes back to the sender.
  std::memcpy(header + 12, request + 16, 4);
  std::memcpy(header + 16, request + 12, 4);
  // Computed once every other field is written, with the checksum field still 0.
  const USHORT checksum = IPv4HeaderChecksum(header);
  std::memcpy(header + 10, &checksum, sizeof checksum);
  return STATUS_SUCCESS;
}

VOID SendRejectPacket(FilteringContext* filtering) {
  // Only an inbound IPv4 packet with a MAC header can be answered.
  if (filtering == nullptr || filtering->incoming == 0 || filtering->ipv4_header == nullptr ||
      filtering->no_mac_header != 0) {
    return;
  }
  PVOID packet = filtering->packet;
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  const UCHAR* mac = ExternalPacketHasMacHeader(packet) ? ExternalPacketGetMacHeader(packet) : nullptr;
  // GetAdapter may be absent from the ops table, and without it there is no adapter to send
  // through.
  if (mac == nullptr || ops->GetAdapter == nullptr) return;
  const UCHAR* ip = filtering->ipv4_header;
  if (answers_group(filtering, mac, ip)) {
    LOG_DBG("No reject for packet %#p: it was not sent from one host to this one", packet);
    return;
  }
  PVOID adapter = nullptr;
  NTSTATUS status = ops->GetAdapter(packet, TRUE, &adapter);
  LinearDataBufferPacket* reject = nullptr;
  if (NT_SUCCESS(status)) status = build_reject(filtering, mac, ip, &reject);
  // Only a packet whose association applies gets its reject transformed.
  if (NT_SUCCESS(status) && filtering->association_applies != 0) status = transform_reject(filtering, reject);
  if (NT_SUCCESS(status)) {
    // Sent through the packet's adapter with the original packet passed along; a missing send
    // routine counts as STATUS_NOT_IMPLEMENTED.
    status = gExternalAdaptOps.ExternalAdaptSendPacketEx != nullptr
                 ? gExternalAdaptOps.ExternalAdaptSendPacketEx(adapter, 1, reject, 0, packet)
                 : STATUS_NOT_IMPLEMENTED;
  }
  // Released whether or not the send succeeded.
  if (reject != nullptr) ExternalPacketRelease(reject, 0, 0);
  if (adapter != nullptr && gExternalAdaptOps.ExternalAdaptRelease != nullptr) gExternalAdaptOps.ExternalAdaptRelease(&adapter);
  // Failures are only logged; the caller gets no status.
  if (!NT_SUCCESS(status)) LOG_ERR("SendRejectPacket failed: 0x%08X", static_cast<ULONG>(status));
}
