// Request 0 of the connection helper: the direction and client of an address pair, asked of the
// connecting list first (an attempt still being authorized has no virtual connection yet), then of
// the manager's virtual connections, then of the endpoint owners.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/objects.h"
#include "connections/connection_lists.h"
#include "connections/wfp_vconn.h"
#include "endpoints/endpoint_owners.h"
#include "km/status.h"
#include "vconn/vconn.h"

namespace {

// The address pair as a connecting list key: its flags know neither the direction nor the
// TCP-ness, so the match compares neither.
ConnectionInfo KeyOf(const ConnInfoByAddressesRequest* request) {
  ConnectionInfo key = {};
  key.protocol = request->remote->protocol;
  key.local = *request->local;
  key.remote = *request->remote;
  key.flags = kConnInfoProtocolFromValues;
  return key;
}

// Step 1: the connecting list. TRUE when an object of the pair is there (its direction written);
// *answered when its client is known too (the outputs written).
BOOLEAN FindInConnectingList(ConnInfoByAddressesRequest* request, BOOLEAN* answered) {
  *answered = FALSE;
  const ConnectionInfo key = KeyOf(request);
  ConnObj* connection = nullptr;
  if (!NT_SUCCESS(FindConnectionInConnectingList(&key, &connection))) return FALSE;
  request->direction = connection->info.outbound;
  if (connection->client.filled != 0) {
    request->clients[0] = connection->client;
    if (connection->info.outbound == kVconnInbound) request->clients[1] = connection->client;
    *answered = TRUE;
  }
  obj_release(connection);
  return TRUE;
}

}  // namespace

NTSTATUS WFPGetConnectionInfoByAddresses(ConnInfoByAddressesRequest* request) {
  if (request == nullptr || request->local == nullptr || request->remote == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }

  BOOLEAN answered = FALSE;
  const BOOLEAN in_connecting_list = FindInConnectingList(request, &answered);
  if (answered) return STATUS_SUCCESS;

  // The object's direction stands over the manager's. (The request is packed: its words are
  // written whole, never through a pointer.)
  ULONG manager_direction = request->direction;
  const NTSTATUS manager_status =
      VconnGetConnectionInfoByAddresses(request->local, request->remote, &manager_direction, request->clients);
  if (!in_connecting_list) request->direction = manager_direction;
  if (NT_SUCCESS(manager_status) && request->clients[0].filled != 0) return STATUS_SUCCESS;

  UCHAR owner_direction = 0;
  const NTSTATUS owner_status = FindWfpResClientInfo(request->local, request->direction_hint == kVconnOutbound ? 1 : 0,
                                                     &request->clients[0], &request->clients[1], &owner_direction);
  if (NT_SUCCESS(owner_status)) {
    request->direction = owner_direction != 0 ? kVconnOutbound : kVconnInbound;
    return STATUS_SUCCESS;
  }
  if (in_connecting_list || NT_SUCCESS(manager_status)) return STATUS_SUCCESS;
  return manager_status;
}
