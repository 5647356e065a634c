// The address-pair key of the connection lists' buckets and the match of a connection against a
// description. The key is the virtual-connection manager's too: both hash an address pair the
// same way (AddressPairBucketKey).
//
// Kernel mode, any IRQL.

#include "connections/connection_lists.h"
#include "km/rtl.h"

namespace {

constexpr ULONG kBucketMask = 0x3FF;

// The bytes of an address that count: none for a family the lists do not know.
SIZE_T address_bytes(USHORT family) {
  switch (family) {
    case kNetAddrFamilyIPv4:
      return 4;
    case kNetAddrFamilyIPv6:
      return kNetAddrBytes;
    default:
      return 0;
  }
}

// Port, protocol, family and address, in that order.
bool same_endpoint(const NetAddr& object, const NetAddr& key) {
  if (object.port != key.port || object.protocol != key.protocol) return false;
  if (object.family != key.family) return false;
  return RtlEqualMemory(object.address, key.address, address_bytes(key.family));
}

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

ULONG ConnListBucketKey(const ConnectionInfo* info) {
  return AddressPairBucketKey(info->protocol, &info->local, &info->remote);
}

BOOLEAN ConnectionMatchesInfo(const ConnObj* connection, const ConnectionInfo* key) {
  const ConnectionInfo& object = connection->info;
  if (!same_endpoint(object.remote, key->remote) || !same_endpoint(object.local, key->local)) return FALSE;
  if ((key->flags & kConnInfoDirectionKnown) != 0 && object.outbound != key->outbound) return FALSE;
  if ((key->flags & kConnInfoFilled) != 0) return object.not_tcp == key->not_tcp;
  return TRUE;
}
