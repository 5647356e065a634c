// The rules of the ICMP types.
//
// Kernel mode, any IRQL.

#include "pkt_check/pkt_check.h"

namespace {

// An ICMP message is at most the largest datagram's payload, so 65536 leaves the length unchecked
// from above while saying that the type has a rule.
constexpr ULONG kAnyLength = 65536;

}  // namespace

// Errors carry the 20-byte header and 8 bytes of the datagram they answer behind their own 8 bytes,
// hence 36; the fixed-size queries are the lengths of RFC 792 and RFC 950.
const IcmpTypeRule kIcmpTypeRules[kIcmpTypeRuleCount] = {
    {8, kAnyLength, ICMP_KIND_QUERY, 0, 0},   // 0 Echo Reply
    {0, 0, ICMP_KIND_OTHER, 0, 0},            // 1
    {0, 0, ICMP_KIND_OTHER, 0, 0},            // 2
    {36, kAnyLength, ICMP_KIND_ERROR, 0, 15}, // 3 Destination Unreachable
    {36, kAnyLength, ICMP_KIND_ERROR, 0, 0},  // 4 Source Quench
    {36, kAnyLength, ICMP_KIND_ERROR, 0, 3},  // 5 Redirect
    {0, 0, ICMP_KIND_OTHER, 0, 0},            // 6
    {0, 0, ICMP_KIND_OTHER, 0, 0},            // 7
    {8, kAnyLength, ICMP_KIND_QUERY, 0, 0},   // 8 Echo
    {8, 2048, ICMP_KIND_QUERY, 0, 0},         // 9 Router Advertisement
    {8, 8, ICMP_KIND_QUERY, 0, 0},            // 10 Router Solicitation
    {36, kAnyLength, ICMP_KIND_ERROR, 0, 1},  // 11 Time Exceeded
    {36, kAnyLength, ICMP_KIND_ERROR, 0, 1},  // 12 Parameter Problem
    {20, 20, ICMP_KIND_QUERY, 0, 0},          // 13 Timestamp
    {20, 20, ICMP_KIND_QUERY, 0, 0},          // 14 Timestamp Reply
    {8, kAnyLength, ICMP_KIND_QUERY, 0, 0},   // 15 Information Request
    {8, kAnyLength, ICMP_KIND_QUERY, 0, 0},   // 16 Information Reply
    {12, 12, ICMP_KIND_QUERY, 0, 0},          // 17 Address Mask Request
    {12, 12, ICMP_KIND_QUERY, 0, 0},          // 18 Address Mask Reply
};
