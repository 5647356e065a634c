// The key of the connection lists' buckets and the match of a connection against a description.
// The key is the address pair's (vconn/address_pair_key.h), which the virtual-connection manager
// hashes too.
//
// Kernel mode, any IRQL.

#include "connections/connection_lists.h"
#include "km/rtl.h"

namespace {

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
