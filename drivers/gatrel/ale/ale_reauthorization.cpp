// The platform's re-authorization of a connection the ALE connect or receive-accept callout has
// seen: the decision stored in the connection object applies (see ale_classify.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "ale/ale_pending.h"
#include "ale_classify.h"
#include "common/log.h"
#include "connections/connection_lists.h"

namespace {

// The connection of a re-authorization whose connection is in neither list (an older one): the
// owner of the held packet it completes. Null when there is none, after the packet list is told.
ConnObj* ReauthorizedPacketOwner(const AleClassification* c, const ConnectionInfo* info, BOOLEAN described) {
  ConnObj* owner = described ? FindReauthorizedPacketOwner(c->endpoint_handle, info) : nullptr;
  if (owner == nullptr) NotifyPendedPacketReauthorized(nullptr, FALSE);
  return owner;
}

}  // namespace

ConnObj* AleReauthorize(AleClassification* c, BOOLEAN connect_layer) {
  const char* layer = connect_layer ? "ALE_AUTH_CONNECT" : "ALE_AUTH_RECV_ACCEPT";
  LOG_DBG("%s layer re-authorization", layer);

  ConnectionInfo info;
  ConnObj* connection = nullptr;
  NTSTATUS status = FillConnectionInfo(&info, c->values, c->metadata, 0);
  const BOOLEAN described = NT_SUCCESS(status);
  if (!described) {
    LOG_FAILED("FillConnectionInfo", status);
  } else {
    status = FindConnectionInConnectingList(&info, &connection);
    if (!NT_SUCCESS(status)) status = FindConnectionInConnectedList(&info, &connection);
  }
  if (!NT_SUCCESS(status)) {
    LOG_ERR("FindConnection for %s layer re-authorization failed: 0x%08X", layer, static_cast<ULONG>(status));
    if (!connect_layer) return nullptr;
    connection = ReauthorizedPacketOwner(c, &info, described);
    if (connection == nullptr) return nullptr;
  }

  const ULONG access_state = ReadAccessState(connection);
  if (connect_layer) NotifyPendedPacketReauthorized(connection, FALSE);
  if (connection->disconnect_marked.load() != 0) {
    LOG_DBG("Connection %#p dropped (%s)", static_cast<PVOID>(connection), "in disconnecting state");
    AleBlock(c);
  }
  AleApplyAccessState(c, access_state);
  return connection;
}
