// The TCP header's rules: its length, checksum, ports, reserved bits, flag combination and options.
//
// Kernel mode, any IRQL.

#include "common/bytes.h"
#include "pkt_check_internal.h"

namespace {

using pkt_check::Report;

constexpr ULONG kTcpHeader = 20;
constexpr ULONG kPorts = 4;
constexpr UCHAR kProtocolTcp = 6;

// Bit n set: flag combination n is allowed.
constexpr ULONG64 allowed_flags_mask() {
  ULONG64 mask = 0;
  for (const UCHAR flags : kPktCheckAllowedTcpFlags) mask |= ULONG64{1} << flags;
  return mask;
}

BOOLEAN ports_nonzero(const UCHAR* transport, BOOLEAN embedded, PktCheckResult* result, const PktCheckLog* log) {
  const ULONG source = read_be16(transport);
  const ULONG destination = read_be16(transport + 2);
  if (source != 0 && destination != 0) return TRUE;
  return Report(result, log, embedded, {PKT_CHECK_TCP_ZERO_PORT, source, destination},
                "PktCheck:%s Zero TCP ports %u/%u", source, destination);
}

// A TCP option's length counts its type and length bytes, but only a length of 0, which would stop
// the walk, is refused.
constexpr UCHAR kMinTcpOptionLength = 1;

using enum pkt_check::OptionValue;
constexpr pkt_check::OptionFinding kTcpOptionFindings[pkt_check::OPTION_FAULTS] = {
    {PKT_CHECK_TCP_OPTION_AFTER_END, VALUE_POSITION, VALUE_OPTION, "PktCheck:%s TCP option %u after end"},
    {PKT_CHECK_TCP_OPTION_AT_TAIL, VALUE_NEXT_POSITION, VALUE_END, "PktCheck:%s TCP option %u at tail"},
    {PKT_CHECK_TCP_OPTION_ZERO_LENGTH, VALUE_NEXT_POSITION, VALUE_ZERO, "PktCheck:%s TCP option %u 0 len"},
    {PKT_CHECK_TCP_OPTION_TOO_LONG, VALUE_NEXT_POSITION, VALUE_LENGTH, "PktCheck:%s TCP option %u at %u too long", 2},
};

}  // namespace

BOOLEAN PktCheckTCP(const UCHAR* ipv4_header, const UCHAR* transport, ULONG payload_length, ULONG fragment_offset,
                    BOOLEAN more_fragments, BOOLEAN embedded, PktCheckResult* result, const PktCheckLog* log) {
  pkt_check::Clear(result);
  if (fragment_offset != 0) return TRUE;
  if (payload_length < kTcpHeader) {
    if (!embedded) {
      return Report(result, log, embedded, {PKT_CHECK_TCP_SHORT, payload_length, kTcpHeader},
                    "PktCheck:%s Packet length %u < TCP header", payload_length);
    }
    // An error quotes at least 8 bytes of the segment, but the quoted datagram may be shorter
    // still: its ports are tested only when they are there.
    return payload_length < kPorts || ports_nonzero(transport, embedded, result, log);
  }
  const ULONG header_length = (transport[12] >> 4) * 4u;
  // A data offset below the minimum would put the data inside the fixed header.
  if (header_length < kTcpHeader) {
    return Report(result, log, embedded, {PKT_CHECK_TCP_SHORT, header_length, kTcpHeader},
                  "PktCheck:%s Packet length %u < TCP header", header_length);
  }
  if (payload_length < header_length) {
    if (embedded) return TRUE;
    return Report(result, log, embedded, {PKT_CHECK_TCP_HEADER_LONG, payload_length, header_length},
                  "PktCheck:%s Packet length %u < actual TCP header", payload_length, header_length);
  }
  if (!embedded && !more_fragments) {
    const ULONG residue = pkt_check::ChecksumResidue(ipv4_header, kProtocolTcp, transport, payload_length);
    if (residue != 0) return Report(result, log, embedded, {PKT_CHECK_TCP_CHECKSUM, residue, 0});
  }
  if (!ports_nonzero(transport, embedded, result, log)) return FALSE;
  const ULONG reserved = transport[12] & 0x0Fu;
  if (reserved != 0) {
    return Report(result, log, embedded, {PKT_CHECK_TCP_RESERVED_BITS, reserved, 0},
                  "PktCheck:%s TCP reserved bits not zero");
  }
  const ULONG flags = transport[13] & kPktCheckTcpFlagsMask;
  constexpr ULONG64 kAllowed = allowed_flags_mask();
  if ((kAllowed >> flags & 1) == 0) {
    return Report(result, log, embedded, {PKT_CHECK_TCP_FLAGS, flags, 0}, "PktCheck:%s TCP flags bad: %u", flags);
  }
  return pkt_check::OptionsSound(transport, kTcpHeader, header_length, kMinTcpOptionLength, kTcpOptionFindings,
                                 embedded, result, log);
}
