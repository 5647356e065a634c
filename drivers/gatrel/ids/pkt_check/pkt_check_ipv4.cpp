// The IPv4 header's rules, then the transport check its protocol names.
//
// Kernel mode, any IRQL.

#include "common/bytes.h"
#include "pkt_check_internal.h"

namespace {

using pkt_check::Report;

// The smallest IPv4 header, with no options; it is also where the option walk starts.
constexpr ULONG kMinHeader = 20;
// A first fragment shorter than this, or a later one starting below it, lets an attacker split or
// overlap the transport header across fragments.
constexpr ULONG kMinFirstFragment = 128;
// These masks apply to the flags and offset word at byte 6: bit 15 is reserved, bit 13 means more
// fragments, and the low 13 bits are the offset in 8-byte units.
constexpr USHORT kReservedFlag = 0x8000;
constexpr USHORT kMoreFragments = 0x2000;
constexpr USHORT kOffsetMask = 0x1FFF;

// Every IP option but end-of-options and no-operation has a length of at least 2, its type and
// length bytes.
constexpr UCHAR kMinIpOptionLength = 2;

using enum pkt_check::OptionValue;
// Rows are indexed by OptionFault, so they must keep the enum's order. The last two rows log both
// values (logged = 2).
constexpr pkt_check::OptionFinding kIpOptionFindings[pkt_check::OPTION_FAULTS] = {
    {PKT_CHECK_IP_OPTION_AFTER_END, VALUE_POSITION, VALUE_OPTION, "PktCheck:%s IP option %u after end"},
    {PKT_CHECK_IP_OPTION_AT_TAIL, VALUE_NEXT_POSITION, VALUE_END, "PktCheck:%s IP option %u at tail"},
    {PKT_CHECK_IP_OPTION_LENGTH, VALUE_OPTION, VALUE_LENGTH, "PktCheck:%s IP option %u %u len", 2},
    {PKT_CHECK_IP_OPTION_TOO_LONG, VALUE_OPTION, VALUE_POSITION, "PktCheck:%s IP option %u at %u too long", 2},
};

}  // namespace

BOOLEAN PktCheckIPv4(const UCHAR* header, ULONG length, BOOLEAN embedded, PktCheckResult* result,
                     const PktCheckLog* log) {
  // The record is cleared first, so a packet that passes every rule leaves no finding behind.
  pkt_check::Clear(result);
  if (length < kMinHeader) {
    return Report(result, log, embedded, {PKT_CHECK_IP_LENGTH, length, kMinHeader},
                  "PktCheck:%s Packet length %u < IP header", length);
  }
  // The low nibble of byte 0 counts 4-byte words: 0x45 gives 20 and 0x4F gives 60. The check above
  // keeps byte 0 readable.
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
  // Every length check comes before any read past byte 19, so the option walk and the transport
  // checks see only captured bytes.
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
  // This cannot wrap, because the two checks above ensure total_length is at least header_length.
  const ULONG payload_length = total_length - header_length;
  // An embedded header is one quoted inside an error. A nonzero offset there is reported before
  // its options are walked.
  if (embedded && offset != 0) {
    return Report(result, log, embedded, {PKT_CHECK_IP_EMBEDDED_FRAGMENT, offset, 0}, "PktCheck:%s Embedded fragment");
  }
  // Options lie from byte 20 to the header end, and the checks above keep that end within
  // `length`.
  if (!pkt_check::OptionsSound(header, kMinHeader, header_length, kMinIpOptionLength, kIpOptionFindings, embedded,
                               result, log)) {
    return FALSE;
  }
  if (more_fragments && payload_length % 8 != 0) {
    return Report(result, log, embedded, {PKT_CHECK_IP_TRUNCATED_FRAGMENT, payload_length, 0},
                  "PktCheck:%s Truncated fragment %u long", payload_length);
  }
  // offset*8 is the byte offset. 8189 units reach 65512, and 200 more bytes of payload pass 65535.
  // The value reported is the byte offset.
  if (offset * 8 + payload_length > 0xFFFF) {
    return Report(result, log, embedded, {PKT_CHECK_IP_OVERSIZE_FRAGMENT, offset * 8, 0},
                  "PktCheck:%s Oversize fragment to %u", offset * 8);
  }
  if ((offset != 0 || more_fragments) && payload_length == 0) {
    return Report(result, log, embedded, {PKT_CHECK_IP_ZERO_SIZE_FRAGMENT, payload_length, 0},
                  "PktCheck:%s Zero size fragment offset=%u", offset * 8);
  }
  // The total length counts the header, so a 20-byte header with 80 bytes of payload gives 100,
  // which is below 128.
  if (offset == 0 && more_fragments && total_length < kMinFirstFragment) {
    return Report(result, log, embedded, {PKT_CHECK_IP_FIRST_FRAGMENT_SMALL, kMinFirstFragment, 0},
                  "PktCheck:%s First fragment size %u < %u", total_length, kMinFirstFragment);
  }
  // With a 20-byte header, a later fragment must start at byte 108 or later: offset 13 (104) fails
  // and offset 14 (112) passes. header_length is at most 60, so 128 minus it never wraps.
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
  // The transport checks get the offset and the more-fragments flag so they can tell fragments
  // apart. Protocols other than 1, 6 and 17 pass without examination.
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
