// The steps the ALE connect and receive-accept classifications share (see ale_classify.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "ale_classify.h"

#include "common/log.h"
#include "common/objects.h"
#include "connections/connection_lists.h"
#include "connections/wfp_vconn.h"
#include "km/interlocked.h"
#include "km/rtl.h"
#include "km/status.h"
#include "settings/wfp_driver_settings.h"
#include "wfp/injection.h"
#include "wfp/layers.h"
#include "wfp/wfp_objects.h"

namespace {

VOID TakeClientInfo(ConnectionInfo* info, const ConnClientInfo& client) {
  info->client = client;
  if (client.filled != 0) info->flags |= kConnInfoClientPresent;
}

// A connection found for a first classification: whether it decides the classification (the same
// connection), blocking it when it is marked for disconnection or refused. `list` names the list
// in the lines; a connection of the connecting list with no client yet counts as the same.
BOOLEAN DecideByExistingConnection(AleClassification* c, ConnObj* existing, ULONG process_id, BOOLEAN connecting) {
  const char* list = connecting ? "connecting" : "connected";
  if (existing->disconnect_marked.load() != 0) {
    LOG_DBG("Detected [%s] connection in disconnecting state: %#p", list, static_cast<PVOID>(existing));
    AleBlock(c);
    return TRUE;
  }
  const BOOLEAN same = existing->client.process_id == process_id || (connecting && existing->client.filled == 0);
  if (!same) return FALSE;
  LOG_INFO("Connection already exists (%s %#p)", list, static_cast<PVOID>(existing));
  if (ReadAccessState(existing) == kConnAccessRefused) {
    LOG_DBG("Detected [%s] connection in disallowed state: %#p", list, static_cast<PVOID>(existing));
    AleBlock(c);
  }
  return TRUE;
}

// Creates the connection, announces it and links it into the connecting list; the caller holds
// ConnListsLock. A connection the list refuses is asked to time out, which closes its virtual
// connection, and is left in *connection for the caller to release.
NTSTATUS CreateAnnouncedConnection(const AleClassification* c, const ConnectionInfo* info, const ConnClientInfo* client,
                                   ULONG ale_kind, ULONG vconn_kind, ConnObj** connection) {
  NTSTATUS status = CreateConnection(info, client, connection);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("CreateConnection", status);
    return status;
  }
  ConnObj* created = *connection;
  created->ale_kind = ale_kind;
  created->endpoint_handle = c->endpoint_handle;
  created->vconn_kind = vconn_kind;
  // The pump fills access_state, vconn_flags and vconn_notify before the object becomes visible.
  RequestConnectionConnecting(created);
  status = AddConnectionToConnectingList(created);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("AddConnectionToConnectingList", status);
    RequestConnectionTimeout(created);
  }
  return status;
}

}  // namespace

NTSTATUS AlePend(AleClassification* c, ConnObj* connection, ALEPendedPacket** packet) {
  NTSTATUS status = WFPPendOperation(connection, c->values, c->metadata, c->layer_data, c->out, packet);
  if (!NT_SUCCESS(status)) return status;
  c->out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
  c->out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
  c->out->actionType = FWP_ACTION_BLOCK;
  return STATUS_SUCCESS;
}

VOID AleApplyAccessState(AleClassification* c, ULONG access_state) {
  if (access_state == kConnAccessRefused) {
    AleBlock(c);
  } else if (access_state == kConnAccessUnchecked) {
    LOG_ERR("Connection is not yet ispected");
  }
}

BOOLEAN AleDecidesOtherProtocol(AleClassification* c) {
  const UCHAR protocol = AleProtocol(c);
  if (protocol == kIpProtocolTcp || protocol == kIpProtocolUdp) return FALSE;
  LOG_DBG("Delayed authorization is not supported for IP protocol %u", static_cast<ULONG>(protocol));
  if (ReadUCharNoFence(&WFPSettings.ConnLvlAccessCheckForNonTCPUDP) == 0) return TRUE;
  ConnectionInfo info;
  NTSTATUS status = FillConnectionInfo(&info, c->values, c->metadata, 0);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FillConnectionInfo", status);
    c->status = status;
    return TRUE;
  }
  ConnClientInfo client;
  FillClientInfo(c->metadata, &client);  // a process it cannot tell is checked without one
  TakeClientInfo(&info, client);
  if (WFPVconnIsConnectionAllowed(&info) == kWFPVconnRefused) AleBlock(c);
  return TRUE;
}

NTSTATUS AleFindOrCreateConnection(AleClassification* c, ULONG ale_kind, ULONG vconn_kind, ConnObj** connection,
                                   BOOLEAN* created) {
  *connection = nullptr;
  *created = FALSE;
  ConnectionInfo info;
  NTSTATUS status = FillConnectionInfo(&info, c->values, c->metadata, 0);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FillConnectionInfo", status);
    return status;
  }
  ConnClientInfo client;
  status = FillClientInfo(c->metadata, &client);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FillClientInfo", status);
    return status;
  }
  TakeClientInfo(&info, client);

  recursive_spinlock_acquire(&ConnListsLock);
  ConnObj* existing = nullptr;
  BOOLEAN decided = FALSE;
  if (NT_SUCCESS(FindConnectionInConnectedList(&info, &existing))) {
    decided = DecideByExistingConnection(c, existing, client.process_id, FALSE);
  } else if (NT_SUCCESS(FindConnectionInConnectingList(&info, &existing))) {
    decided = DecideByExistingConnection(c, existing, client.process_id, TRUE);
  }
  if (decided) {
    *connection = existing;
  } else {
    obj_release(existing);
    status = CreateAnnouncedConnection(c, &info, &client, ale_kind, vconn_kind, connection);
    *created = NT_SUCCESS(status);
  }
  recursive_spinlock_release(&ConnListsLock);
  if (!NT_SUCCESS(status)) {
    // An attempt the driver cannot follow is permitted, as the classifications fail open.
    obj_release(*connection);  // after the lock: it may be the last reference
    *connection = nullptr;
  }
  return status;
}

VOID DropVconnNotify(ConnObj* connection) {
  obj_release(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&connection->vconn_notify), nullptr));
}

ULONG ReadAccessState(ConnObj* connection) {
  return static_cast<ULONG>(ReadNoFence(reinterpret_cast<LONG volatile*>(&connection->access_state)));
}
