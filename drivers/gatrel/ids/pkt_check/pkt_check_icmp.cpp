// The ICMP message's rules: its length, checksum, type and code, the fields its type leaves unused,
// and for an error message the IPv4 header it carries, checked as an embedded header.
//
// Kernel mode, any IRQL.

#include "common/bytes.h"
#include "pkt_check_internal.h"

namespace {

using pkt_check::Report;

constexpr ULONG kIcmpHeader = 8;
constexpr ULONG kMinInnerHeader = 20;
// What an error must quote of the datagram it answers besides its IPv4 header.
constexpr ULONG kQuotedBytes = 8;
constexpr UCHAR kSourceQuench = 4;
constexpr UCHAR kTimeExceeded = 11;
constexpr UCHAR kParameterProblem = 12;

const IcmpTypeRule* rule_of(UCHAR type) { return type < kIcmpTypeRuleCount ? &kIcmpTypeRules[type] : nullptr; }

// The IPv4 header an error carries, behind the ICMP header: `length` bytes of the message remain.
// Its captured length falling short of its total length is what errors do (they quote the start of
// the datagram), so only its other findings count.
BOOLEAN inner_header_sound(const UCHAR* message, ULONG length, PktCheckResult* result, const PktCheckLog* log) {
  const UCHAR* inner = message + kIcmpHeader;
  const ULONG quoted = length - kIcmpHeader;
  if (quoted < kMinInnerHeader) {
    return Report(result, log, FALSE, {PKT_CHECK_ICMP_INNER_SHORT, quoted, kMinInnerHeader},
                  "PktCheck:%s ICMP error internal way too short");
  }
  const ULONG inner_header = (inner[0] & 0x0Fu) * 4;
  if (quoted < inner_header + kQuotedBytes) {
    return Report(result, log, FALSE, {PKT_CHECK_ICMP_INNER_SHORT, quoted, inner_header + kQuotedBytes},
                  "PktCheck:%s ICMP error internal too short");
  }
  PktCheckResult inner_result;
  if (!PktCheckIPv4(inner, quoted, TRUE, &inner_result, log) && inner_result.code != PKT_CHECK_IP_LENGTH) {
    *result = inner_result;
    return FALSE;
  }
  return TRUE;
}

// Types 4, 11 and 12 are errors, so their messages are at least 36 bytes long here.
BOOLEAN unused_fields_zero(UCHAR type, const UCHAR* message, PktCheckResult* result, const PktCheckLog* log) {
  if (type == kSourceQuench) {
    const ULONG unused = read_be32(message + 4);
    if (unused != 0) {
      return Report(result, log, FALSE, {PKT_CHECK_ICMP_UNUSED, type, unused}, "PktCheck:%s ICMP type=%u unused = %u",
                    type, unused);
    }
  } else if (type == kTimeExceeded) {
    // Byte 5 may hold the length of the quoted datagram (RFC 4884).
    const ULONG unused0 = message[4];
    const ULONG unused2 = read_be16(message + 6);
    if (unused0 != 0 || unused2 != 0) {
      return Report(result, log, FALSE, {PKT_CHECK_ICMP_UNUSED, type, unused0 << 16 | unused2},
                    "PktCheck:%s ICMP type=%u unused0 = %u unused2 = %u", type, unused0, unused2);
    }
  } else if (type == kParameterProblem) {
    const ULONG pointer = message[4];
    const ULONG inner_header = (message[kIcmpHeader] & 0x0Fu) * 4;
    if (message[1] == 0 && pointer >= inner_header) {
      return Report(result, log, FALSE, {PKT_CHECK_ICMP_POINTER, pointer, inner_header},
                    "PktCheck:%s ICMP PARAMETERPROB ptr = %u", pointer);
    }
    const ULONG argument = read_be16(message + 5);
    if (argument != 0) {
      return Report(result, log, FALSE, {PKT_CHECK_ICMP_UNUSED, type, argument},
                    "PktCheck:%s ICMP PARAMETERPROB nonzero arg = %u", argument);
    }
  }
  return TRUE;
}

}  // namespace

BOOLEAN PktCheckICMP(const UCHAR* ipv4_header, const UCHAR* transport, ULONG payload_length, ULONG fragment_offset,
                     BOOLEAN more_fragments, BOOLEAN embedded, PktCheckResult* result, const PktCheckLog* log) {
  pkt_check::Clear(result);
  if (fragment_offset != 0) return TRUE;
  if (payload_length < 2) {
    return Report(result, log, embedded, {PKT_CHECK_ICMP_SHORT, payload_length, 0},
                  "PktCheck:%s ICMP len=%u too short", payload_length);
  }
  const UCHAR type = transport[0];
  const UCHAR code = transport[1];
  const IcmpTypeRule* rule = rule_of(type);
  // Only a query may sit inside an error: an error about an error is never sent (RFC 1122).
  if (embedded && (rule == nullptr || rule->kind != ICMP_KIND_QUERY)) {
    return Report(result, log, embedded, {PKT_CHECK_ICMP_NOT_EMBEDDABLE, type, 0},
                  "PktCheck:%s ICMP type %u not embeddable", type);
  }
  if (!embedded) {
    // A first fragment holds only part of the message the checksum covers.
    if (!more_fragments) {
      const ULONG residue = pkt_check::ChecksumResidue(ipv4_header, 0, transport, payload_length);
      if (residue != 0) return Report(result, log, embedded, {PKT_CHECK_ICMP_CHECKSUM, residue, 0});
    }
    if (rule != nullptr && rule->min_length > payload_length) {
      return Report(result, log, embedded, {PKT_CHECK_ICMP_TYPE_SHORT, type, payload_length},
                    "PktCheck:%s ICMP type %u len %u too short", type, payload_length);
    }
    if (rule != nullptr && rule->kind == ICMP_KIND_ERROR && !inner_header_sound(transport, payload_length, result, log)) {
      return FALSE;
    }
  }
  if (rule == nullptr) return TRUE;
  if (code < rule->low_code || code > rule->high_code) {
    return Report(result, log, embedded, {PKT_CHECK_ICMP_CODE, type, code}, "PktCheck:%s ICMP type=%u code=%u", type,
                  code);
  }
  if (rule->max_length != 0 && rule->max_length < payload_length) {
    return Report(result, log, embedded, {PKT_CHECK_ICMP_TYPE_LONG, type, payload_length},
                  "PktCheck:%s ICMP type=%u too long: %u bytes", type, payload_length);
  }
  return unused_fields_zero(type, transport, result, log);
}
