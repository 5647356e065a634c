// The endpoint owners' queries: the order of two addresses and the owner of a local address (see
// endpoint_owners.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/objects.h"
#include "endpoints/endpoint_owners.h"
#include "endpoints/nsi_snapshot.h"
#include "km/rtl.h"
#include "km/status.h"
#include "wfp_res.h"

namespace {

int order_of(ULONG a, ULONG b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The record is the first address, so that a record bound to the zero address answers any address.
NTSTATUS MatchLocalAddress(PVOID entry, PVOID key) {
  return CompareNetAddr(&static_cast<WfpRes*>(entry)->local, static_cast<const NetAddr*>(key), TRUE) == 0
             ? STATUS_SUCCESS
             : STATUS_NOT_FOUND;
}

}  // namespace

int CompareNetAddr(const NetAddr* a, const NetAddr* b, BOOLEAN wildcard) {
  if (a->port != b->port) return order_of(a->port, b->port);
  if (a->protocol != b->protocol) return order_of(a->protocol, b->protocol);
  if (a->family != b->family && !(wildcard && a->family == kNetAddrFamilyUnset)) {
    return order_of(a->family, b->family);
  }
  if (wildcard && IsAnyAddress(a->address, kNetAddrBytes)) return 0;
  switch (a->family) {
    case kNetAddrFamilyIPv4:
      return order_of(read_le32(a->address), read_le32(b->address));
    case kNetAddrFamilyIPv6: {
      const int order = std::memcmp(a->address, b->address, kNetAddrBytes);
      return (order > 0) - (order < 0);
    }
    default:
      return 0;
  }
}

NTSTATUS FindWfpResClientInfo(const NetAddr* local, UCHAR default_direction, ConnClientInfo* outbound_client,
                              ConnClientInfo* inbound_client, UCHAR* direction) {
  if (local == nullptr || outbound_client == nullptr || inbound_client == nullptr || direction == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  RtlZeroMemory(outbound_client, sizeof(*outbound_client));
  RtlZeroMemory(inbound_client, sizeof(*inbound_client));
  *direction = 0;

  // Under the store lock, so that the first query alone fixes the direction.
  WfpResLock();
  PVOID entry = nullptr;
  NTSTATUS status = HashListFindEntryInBucket(&hlWfpResAddressesByLocalAddr, local->port & 0xFF, MatchLocalAddress,
                                              const_cast<NetAddr*>(local), nullptr, &entry);
  if (NT_SUCCESS(status)) {
    auto* record = static_cast<WfpRes*>(entry);
    LOG_DBG("Found WfpRes object %#p for requested address", entry);
    if (record->direction_known == 0) {
      record->direction = default_direction;
      record->direction_known = 1;
    }
    *direction = record->direction;
    *(record->direction != 0 ? outbound_client : inbound_client) = record->client;
  }
  WfpResUnlock();
  obj_release(entry);
  return status;
}
