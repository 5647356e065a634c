// The UDP header's rules: its length against the datagram's, its checksum and its destination port.
//
// Kernel mode, any IRQL.

#include "common/bytes.h"
#include "pkt_check_internal.h"

namespace {

constexpr ULONG kUdpHeader = 8;
constexpr UCHAR kProtocolUdp = 17;

}  // namespace

BOOLEAN PktCheckUDP(const UCHAR* ipv4_header, const UCHAR* transport, ULONG payload_length, ULONG fragment_offset,
                    BOOLEAN more_fragments, BOOLEAN embedded, PktCheckResult* result, const PktCheckLog* log) {
  using pkt_check::Report;
  pkt_check::Clear(result);
  if (fragment_offset != 0) return TRUE;
  if (payload_length < kUdpHeader) {
    return Report(result, log, embedded, {PKT_CHECK_UDP_LENGTH_SHORT, payload_length, 0},
                  "PktCheck:%s UDP len=%u too short", payload_length);
  }
  // A checksum of 0 says the sender computed none (RFC 768).
  if (!embedded && !more_fragments && read_be16(transport + 6) != 0) {
    const ULONG residue = pkt_check::ChecksumResidue(ipv4_header, kProtocolUdp, transport, payload_length);
    if (residue != 0) return Report(result, log, embedded, {PKT_CHECK_UDP_CHECKSUM, residue, 0});
  }
  if (read_be16(transport + 2) == 0) {
    return Report(result, log, embedded, {PKT_CHECK_UDP_ZERO_PORT, 0, 0}, "PktCheck:%s UDP zero destination port");
  }
  const ULONG udp_length = read_be16(transport + 4);
  if (more_fragments) {
    // A first fragment holds less than the whole datagram.
    if (payload_length >= udp_length) {
      return Report(result, log, embedded, {PKT_CHECK_UDP_FRAGMENT_LENGTH, udp_length, payload_length},
                    "PktCheck:%s UDP fragment len too short %u vs %u", udp_length, payload_length);
    }
  } else if (embedded) {
    // An error may quote less than the datagram, never more.
    if (udp_length < payload_length) {
      return Report(result, log, embedded, {PKT_CHECK_UDP_LENGTH_LONG, udp_length, payload_length},
                    "PktCheck:%s UDP len too long %u vs %u", udp_length, payload_length);
    }
  } else if (udp_length != payload_length) {
    return Report(result, log, embedded, {PKT_CHECK_UDP_LENGTH_SHORT, udp_length, payload_length},
                  "PktCheck:%s UDP len too short %u vs %u", udp_length, payload_length);
  }
  return TRUE;
}
