// The walk over an outbound list's net buffers: each packet's addresses, ports and identification,
// and the groups they form.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/bytes.h"
#include "common/log.h"
#include "ip_packets/ip_packet_layers.h"
#include "km/rtl.h"
#include "km/status.h"
#include "vconn/vconn.h"
#include "wfp/layers.h"

namespace {

// The fixed sizes without options. The transport headers are checked at full length, though only
// their first four bytes, the ports, are used.
constexpr ULONG kIPv4HeaderBytes = 20;
constexpr ULONG kTcpHeaderBytes = 20;
constexpr ULONG kUdpHeaderBytes = 8;

// `length` bytes of the net buffer's data from `offset` on, copied into `buffer` when they span MDLs.
NTSTATUS ReadNetBufferData(const NET_BUFFER* net_buffer, ULONG offset, ULONG length, UCHAR* buffer,
                           const UCHAR** data) {
  PVOID found = nullptr;
  // The offset is widened to 64 bits before the addition, so the net buffer's data offset plus
  // `offset` cannot wrap. The caller reads only through *data, which may point into `buffer`, so
  // `buffer` must live as long as that read.
  NTSTATUS status = MDLChain_GetDataBuffered(
      NET_BUFFER_FIRST_MDL(net_buffer), ULONG64{NET_BUFFER_DATA_OFFSET(net_buffer)} + offset, length, buffer, &found);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("MDLChain_GetDataBuffered", status);
    return status;
  }
  *data = static_cast<const UCHAR*>(found);
  return STATUS_SUCCESS;
}

VOID SetAddress(NetAddr* address, ULONG host_order, USHORT port, UCHAR protocol) {
  // Zeroed first so that unused address bytes and padding are equal from call to call, as
  // SamePacketIdPair's byte comparison needs. The address is stored in host order.
  RtlZeroMemory(address, sizeof(*address));
  RtlCopyMemory(address->address, &host_order, sizeof(host_order));
  address->port = port;
  address->protocol = protocol;
  address->family = kNetAddrFamilyIPv4;
}

}  // namespace

BOOLEAN SamePacketIdPair(const PacketIdRange& a, const PacketIdRange& b) {
  return RtlEqualMemory(&a.local, &b.local, sizeof(NetAddr)) && RtlEqualMemory(&a.remote, &b.remote, sizeof(NetAddr));
}

NTSTATUS ParsePacketIDInfo(const NET_BUFFER* net_buffer, ULONG ip_header_size, PacketIdRange* range) {
  const ULONG data_length = NET_BUFFER_DATA_LENGTH(net_buffer);
  // The metadata's size is only checked against 20; the header's own length nibble decides where
  // the transport header starts.
  if (ip_header_size < kIPv4HeaderBytes || data_length < kIPv4HeaderBytes) return STATUS_UNSUCCESSFUL;
  UCHAR header_copy[kIPv4HeaderBytes];
  const UCHAR* header = nullptr;
  NTSTATUS status = ReadNetBufferData(net_buffer, 0, kIPv4HeaderBytes, header_copy, &header);
  if (!NT_SUCCESS(status)) return status;
  // The high nibble of the first byte is the version, which must be 4.
  if ((header[0] & 0xF0) != 0x40) return STATUS_UNSUCCESSFUL;
  // A header length below the fixed part is no IPv4 header, and would put the ports inside it.
  const ULONG header_length = (header[0] & 0x0Fu) * 4;
  // For example, a nibble of 5 gives 20 bytes and 15 gives 60.
  if (header_length < kIPv4HeaderBytes || header_length > data_length) return STATUS_UNSUCCESSFUL;

  const UCHAR protocol = header[9];
  const ULONG source = read_be32(header + 12);
  const ULONG destination = read_be32(header + 16);
  const USHORT identification = read_be16(header + 4);
  USHORT source_port = 0;
  USHORT destination_port = 0;
  // Other protocols keep ports 0, so their pairs differ only by addresses and protocol.
  if (protocol == kIpProtocolTcp || protocol == kIpProtocolUdp) {
    const ULONG transport_length = protocol == kIpProtocolTcp ? kTcpHeaderBytes : kUdpHeaderBytes;
    // This cannot wrap, since header_length <= data_length was checked. For example, 30 bytes with
    // a 20-byte header leave 10, short of TCP's 20.
    if (data_length - header_length < transport_length) return STATUS_UNSUCCESSFUL;
    // Sized for TCP, the larger of the two.
    UCHAR transport_copy[kTcpHeaderBytes];
    const UCHAR* transport = nullptr;
    status = ReadNetBufferData(net_buffer, header_length, transport_length, transport_copy, &transport);
    if (!NT_SUCCESS(status)) return status;
    source_port = read_be16(transport);
    destination_port = read_be16(transport + 2);
  }
  SetAddress(&range->local, source, source_port, protocol);
  SetAddress(&range->remote, destination, destination_port, protocol);
  range->first_identification = identification;
  range->last_identification = identification;
  range->packets = 1;
  return STATUS_SUCCESS;
}

NTSTATUS FillPacketIDInfo(USHORT layer_id, const FWPS_INCOMING_METADATA_VALUES0* metadata, NET_BUFFER** net_buffer,
                          PacketIdRange* range, BOOLEAN* more) {
  if (layer_id != FWPS_LAYER_OUTBOUND_IPPACKET_V4) return STATUS_NOT_SUPPORTED;
  // A header size of 0, when the metadata has none, makes every parse fail.
  const ULONG ip_header_size =
      FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_IP_HEADER_SIZE) ? metadata->ipHeaderSize : 0;
  NTSTATUS status = ParsePacketIDInfo(*net_buffer, ip_header_size, range);
  if (!NT_SUCCESS(status)) return status;
  NET_BUFFER* current = NET_BUFFER_NEXT_NB(*net_buffer);
  for (; current != nullptr; current = NET_BUFFER_NEXT_NB(current)) {
    PacketIdRange next;
    // A parse failure or another pair ends only the group. The next call starts at that buffer and
    // returns its failure.
    if (!NT_SUCCESS(ParsePacketIDInfo(current, ip_header_size, &next)) || !SamePacketIdPair(*range, next)) break;
    // Only a step of one past either end extends the range. The cast wraps, so 0 extends a last of
    // 0xFFFF and 0xFFFF extends a first of 0. A repeat or gap, such as 11 after 10..12, ends the
    // group.
    if (next.first_identification == static_cast<USHORT>(range->last_identification + 1)) {
      range->last_identification = next.first_identification;
    } else if (next.first_identification == static_cast<USHORT>(range->first_identification - 1)) {
      range->first_identification = next.first_identification;
    } else {
      break;
    }
    ++range->packets;
  }
  *net_buffer = current;
  *more = current != nullptr ? TRUE : FALSE;
  return STATUS_SUCCESS;
}
