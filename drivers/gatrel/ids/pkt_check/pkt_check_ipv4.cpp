// The IPv4 header's rules, then the transport check its protocol names.
//
// Kernel mode, any IRQL.

#include "common/bytes.h"
#include "pkt_check_internal.h"

namespace {

using pkt_check::Report;

constexpr ULONG kMinHeader = 20;
// A first fragment shorter than this, or a later one starting below it, lets an attacker split or
// overlap the transport header across fragments.
constexpr ULONG kMinFirstFragment = 128;
constexpr USHORT kReservedFlag = 0x8000;
constexpr USHORT kMoreFragments = 0x2000;
constexpr USHORT kOffsetMask = 0x1FFF;

BOOLEAN ip_options_sound(const UCHAR* header, ULONG header_length, BOOLEAN embedded, PktCheckResult* result,
                      const PktCheckLog* log) {
  const pkt_check::OptionWalk walk = pkt_check::WalkOptions(header, kMinHeader, header_length, 2);
  switch (walk.fault) {
    case pkt_check::OPTIONS_SOUND:
      return TRUE;
    case pkt_check::OPTION_AFTER_END:
      return Report(result, log, embedded, {PKT_CHECK_IP_OPTION_AFTER_END, walk.position, walk.option},
                    "PktCheck:%s IP option %u after end", walk.position);
    case pkt_check::OPTION_AT_TAIL:
      return Report(result, log, embedded, {PKT_CHECK_IP_OPTION_AT_TAIL, walk.position + 1, header_length},
                    "PktCheck:%s IP option %u at tail", walk.position + 1);
    case pkt_check::OPTION_LENGTH_SHORT:
      return Report(result, log, embedded, {PKT_CHECK_IP_OPTION_LENGTH, walk.option, walk.length},
                    "PktCheck:%s IP option %u %u len", walk.option, walk.length);
    case pkt_check::OPTION_PAST_END:
      return Report(result, log, embedded, {PKT_CHECK_IP_OPTION_TOO_LONG, walk.option, walk.position},
                    "PktCheck:%s IP option %u at %u too long", walk.option, walk.position);
  }
  return TRUE;
}

}  // namespace

BOOLEAN PktCheckIPv4(const UCHAR* header, ULONG length, BOOLEAN embedded, PktCheckResult* result,
                     const PktCheckLog* log) {
  pkt_check::Clear(result);
  if (length < kMinHeader) {
    return Report(result, log, embedded, {PKT_CHECK_IP_LENGTH, length, kMinHeader},
                  "PktCheck:%s Packet length %u < IP header", length);
  }
  const ULONG header_length = (header[0] & 0x0Fu) * 4;
  if (length < header_length) {
    return Report(result, log, embedded, {PKT_CHECK_IP_LENGTH, length, header_length},
                  "PktCheck:%s Packet length %u < IP header", length);
  }
  // A header length below the minimum would put the transport header inside the IPv4 header.
  if (header_length < kMinHeader) {
    return Report(result, log, embedded, {PKT_CHECK_IP_LENGTH, header_length, kMinHeader},
                  "PktCheck:%s Packet length %u < IP header", header_length);
  }
  const ULONG total_length = read_be16(header + 2);
  if (length < total_length) {
    return Report(result, log, embedded, {PKT_CHECK_IP_LENGTH, length, total_length},
                  "PktCheck:%s Packet length %u < IP total length %u", length, total_length);
  }
  // Below the header length, the payload length T - H would wrap and the transport checks would
  // read past the packet.
  if (total_length < header_length) {
    return Report(result, log, embedded, {PKT_CHECK_IP_LENGTH, total_length, header_length},
                  "PktCheck:%s Packet length %u < IP header", total_length);
  }
  const USHORT flags_offset = read_be16(header + 6);
  const ULONG offset = flags_offset & kOffsetMask;
  const BOOLEAN more_fragments = (flags_offset & kMoreFragments) != 0;
  const ULONG payload_length = total_length - header_length;
  if (embedded && offset != 0) {
    return Report(result, log, embedded, {PKT_CHECK_IP_EMBEDDED_FRAGMENT, offset, 0}, "PktCheck:%s Embedded fragment");
  }
  if (!ip_options_sound(header, header_length, embedded, result, log)) return FALSE;
  if (more_fragments && payload_length % 8 != 0) {
    return Report(result, log, embedded, {PKT_CHECK_IP_TRUNCATED_FRAGMENT, payload_length, 0},
                  "PktCheck:%s Truncated fragment %u long", payload_length);
  }
  if (offset * 8 + payload_length > 0xFFFF) {
    return Report(result, log, embedded, {PKT_CHECK_IP_OVERSIZE_FRAGMENT, offset * 8, 0},
                  "PktCheck:%s Oversize fragment to %u", offset * 8);
  }
  if ((offset != 0 || more_fragments) && payload_length == 0) {
    return Report(result, log, embedded, {PKT_CHECK_IP_ZERO_SIZE_FRAGMENT, payload_length, 0},
                  "PktCheck:%s Zero size fragment offset=%u", offset * 8);
  }
  if (offset == 0 && more_fragments && total_length < kMinFirstFragment) {
    return Report(result, log, embedded, {PKT_CHECK_IP_FIRST_FRAGMENT_SMALL, kMinFirstFragment, 0},
                  "PktCheck:%s First fragment size %u < %u", total_length, kMinFirstFragment);
  }
  if (offset != 0 && offset * 8 < kMinFirstFragment - header_length) {
    return Report(result, log, embedded, {PKT_CHECK_IP_FRAGMENT_START, kMinFirstFragment - header_length, 0},
                  "PktCheck:%s Fragment starts at %u < %u", offset * 8, kMinFirstFragment - header_length);
  }
  const UCHAR protocol = header[9];
  if (protocol == 0) return Report(result, log, embedded, {PKT_CHECK_IP_ZERO_PROTOCOL, 0, 0}, "PktCheck:%s Zero protocol");
  if ((flags_offset & kReservedFlag) != 0) {
    return Report(result, log, embedded, {PKT_CHECK_IP_RESERVED_FLAG, 0, 0}, "PktCheck:%s IP unused bit set");
  }
  const UCHAR* transport = header + header_length;
  switch (protocol) {
    case 1:
      return PktCheckICMP(header, transport, payload_length, offset, more_fragments, embedded, result, log);
    case 6:
      return PktCheckTCP(header, transport, payload_length, offset, more_fragments, embedded, result, log);
    case 17:
      return PktCheckUDP(header, transport, payload_length, offset, more_fragments, embedded, result, log);
    default:
      return TRUE;
  }
}
