// The packet format checks: an IPv4 header and its ICMP, UDP or TCP header held against the rules
// of the protocols (lengths, options, fragments, checksums, flag combinations, ICMP types and codes,
// and the IPv4 header an ICMP error message carries). The first rule a packet breaks gives a check
// code and two values; the invalid-packet-format detector turns that into its finding and event.
//
// Every read stays inside the bytes the caller says are there: the captured length of the packet,
// and for the header an ICMP error carries, the rest of that ICMP message.
//
// Pure: bytes and a length in, a verdict out; no state, no allocation, no kernel routine, so the
// detector and the fuzz target link the same code. Kernel mode, any IRQL; plain C++ as well.
#pragma once

#include "km/types.h"

// The finding, in the layout of the detector's event data: kind (the detector's bit), length of the
// record, the check code and two values.
struct PktCheckResult {
  ULONG kind;
  ULONG length;
  ULONG code;
  ULONG value1;
  ULONG value2;
};
static_assert(sizeof(PktCheckResult) == 20);

constexpr ULONG kPktCheckResultKind = 0x10;
constexpr ULONG kPktCheckResultLength = sizeof(PktCheckResult);

// Check codes: bits 24-31 the layer (1 IPv4, 2 ICMP, 3 UDP, 4 TCP), bits 16-23 the class (0x00
// structure, 0x10 fragment, 0x11 too short, 0x12 too long, 0x13 truncated, 0x20 checksum, 0x30
// value, 0x31 reserved field not zero, 0x32 zero field), bits 0-15 the check number.
enum PktCheckCode : ULONG {
  // IPv4
  PKT_CHECK_IP_LENGTH = 0x1110001,              // captured length below the header or the total length
  PKT_CHECK_IP_EMBEDDED_FRAGMENT = 0x1000002,
  PKT_CHECK_IP_OPTION_AFTER_END = 0x1000003,
  PKT_CHECK_IP_OPTION_AT_TAIL = 0x1000004,
  PKT_CHECK_IP_OPTION_LENGTH = 0x1110005,
  PKT_CHECK_IP_OPTION_TOO_LONG = 0x1120006,
  PKT_CHECK_IP_TRUNCATED_FRAGMENT = 0x1130007,
  PKT_CHECK_IP_OVERSIZE_FRAGMENT = 0x1120008,
  PKT_CHECK_IP_ZERO_SIZE_FRAGMENT = 0x1100009,
  PKT_CHECK_IP_FIRST_FRAGMENT_SMALL = 0x111000A,
  PKT_CHECK_IP_FRAGMENT_START = 0x100000B,
  PKT_CHECK_IP_ZERO_PROTOCOL = 0x132000C,
  PKT_CHECK_IP_RESERVED_FLAG = 0x131000D,
  // ICMP
  PKT_CHECK_ICMP_SHORT = 0x2110001,
  PKT_CHECK_ICMP_CHECKSUM = 0x2200002,
  PKT_CHECK_ICMP_TYPE_SHORT = 0x2110003,
  PKT_CHECK_ICMP_INNER_SHORT = 0x2110004,
  PKT_CHECK_ICMP_CODE = 0x2300005,
  PKT_CHECK_ICMP_TYPE_LONG = 0x2120006,
  PKT_CHECK_ICMP_POINTER = 0x2300007,
  PKT_CHECK_ICMP_UNUSED = 0x2310008,
  PKT_CHECK_ICMP_NOT_EMBEDDABLE = 0x2300009,
  // UDP
  PKT_CHECK_UDP_LENGTH_SHORT = 0x3110001,
  PKT_CHECK_UDP_LENGTH_LONG = 0x3120002,
  PKT_CHECK_UDP_CHECKSUM = 0x3200003,
  PKT_CHECK_UDP_ZERO_PORT = 0x3320004,
  PKT_CHECK_UDP_FRAGMENT_LENGTH = 0x3110005,
  // TCP
  PKT_CHECK_TCP_SHORT = 0x4110001,
  PKT_CHECK_TCP_ZERO_PORT = 0x4320002,
  PKT_CHECK_TCP_HEADER_LONG = 0x4120003,
  PKT_CHECK_TCP_CHECKSUM = 0x4200003,
  PKT_CHECK_TCP_RESERVED_BITS = 0x4310004,
  PKT_CHECK_TCP_FLAGS = 0x4300005,
  PKT_CHECK_TCP_OPTION_AFTER_END = 0x4000006,
  PKT_CHECK_TCP_OPTION_AT_TAIL = 0x4000007,
  PKT_CHECK_TCP_OPTION_ZERO_LENGTH = 0x4110008,
  PKT_CHECK_TCP_OPTION_TOO_LONG = 0x4120009,
};

// What the rules know of each ICMP type from 0 to 18.
enum IcmpTypeKind : UCHAR {
  ICMP_KIND_OTHER = 0,
  ICMP_KIND_ERROR = 1,  // carries the IPv4 header and the first bytes of the datagram it answers
  ICMP_KIND_QUERY = 2,
};
struct IcmpTypeRule {
  ULONG min_length;  // of the whole message; 0 unchecked
  ULONG max_length;  // 0 unchecked
  IcmpTypeKind kind;
  UCHAR low_code;
  UCHAR high_code;
};
constexpr ULONG kIcmpTypeRuleCount = 19;
extern const IcmpTypeRule kIcmpTypeRules[kIcmpTypeRuleCount];

// The TCP flag combinations a segment may carry (FIN 0x01, SYN 0x02, RST 0x04, PSH 0x08, ACK 0x10,
// URG 0x20; the two high bits are ignored); the other 50 are refused.
constexpr ULONG kPktCheckTcpFlagsMask = 0x3F;
inline constexpr UCHAR kPktCheckAllowedTcpFlags[] = {
    0x02,  // SYN
    0x04,  // RST
    0x10,  // ACK
    0x11,  // FIN+ACK
    0x12,  // SYN+ACK
    0x14,  // RST+ACK
    0x18,  // PSH+ACK
    0x19,  // FIN+PSH+ACK
    0x1A,  // SYN+PSH+ACK
    0x1C,  // RST+PSH+ACK
    0x30,  // ACK+URG
    0x31,  // FIN+ACK+URG
    0x38,  // PSH+ACK+URG
    0x39,  // FIN+PSH+ACK+URG
};

// The message of a broken rule, for the caller's "dbg" line: `format` begins "PktCheck:%s " and
// takes `context` ("" for the packet itself, " (emb)" for the header inside an ICMP error) and then
// as many of `args` as it names (a caller may pass all three: the surplus is ignored).
struct PktCheckMessage {
  const char* format;
  const char* context;
  ULONG args[3];
};
// Called once for each broken rule that has a message, in the order the rules are met: the header
// inside an ICMP error may report a rule that the ICMP check then sets aside.
typedef VOID PktCheckLogRoutine(PVOID context, const PktCheckMessage* message);
struct PktCheckLog {
  PktCheckLogRoutine* routine;
  PVOID context;
};

// The checks below answer TRUE when no rule is broken, else FALSE with the finding in `result`
// (kind and length are set either way, the code and values are 0 without a finding). `log` may be
// null.

// The IPv4 header at `header` of a packet of which `length` bytes were captured, and then the ICMP,
// UDP or TCP header behind it. `embedded`: the header is the one an ICMP error carries.
BOOLEAN PktCheckIPv4(const UCHAR* header, ULONG length, BOOLEAN embedded, PktCheckResult* result,
                     const PktCheckLog* log);

// The transport checks, behind an IPv4 header (at least 20 bytes) that PktCheckIPv4 has checked:
// `transport` points at `payload_length` readable bytes (the datagram past the IPv4 header);
// `fragment_offset` in 8-byte units and `more_fragments` come from that header.
BOOLEAN PktCheckICMP(const UCHAR* ipv4_header, const UCHAR* transport, ULONG payload_length, ULONG fragment_offset,
                     BOOLEAN more_fragments, BOOLEAN embedded, PktCheckResult* result, const PktCheckLog* log);
BOOLEAN PktCheckUDP(const UCHAR* ipv4_header, const UCHAR* transport, ULONG payload_length, ULONG fragment_offset,
                    BOOLEAN more_fragments, BOOLEAN embedded, PktCheckResult* result, const PktCheckLog* log);
BOOLEAN PktCheckTCP(const UCHAR* ipv4_header, const UCHAR* transport, ULONG payload_length, ULONG fragment_offset,
                    BOOLEAN more_fragments, BOOLEAN embedded, PktCheckResult* result, const PktCheckLog* log);
