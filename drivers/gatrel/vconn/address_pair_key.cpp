// The bucket of an address pair (see address_pair_key.h).
//
// Kernel mode, any IRQL.

#include "vconn/address_pair_key.h"

namespace {

constexpr ULONG kBucketMask = 0x3FF;

}  // namespace

ULONG AddressPairBucketKey(UCHAR protocol, const NetAddr* local, const NetAddr* remote) {
  // An IPv6 address differs most in its last word, an IPv4 one (host order) in its first.
  const UCHAR* word = remote->address + (remote->family == kNetAddrFamilyIPv6 ? 12 : 0);
  const ULONG low_half = static_cast<ULONG>(word[0]) | (static_cast<ULONG>(word[1]) << 8);
  const ULONG x = static_cast<ULONG>(remote->port) ^ static_cast<ULONG>(local->port) ^ low_half;
  const ULONG spread = (((x >> 7) & ~1u) ^ (x * 2)) & kBucketMask;
  ULONG protocol_bits = protocol;
  if (protocol == kIpProtocolTcp) protocol_bits = 0;
  if (protocol == kIpProtocolUdp) protocol_bits = 1;
  return spread | protocol_bits;
}
