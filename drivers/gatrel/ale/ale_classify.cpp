// The steps the ALE connect and receive-accept classifications share (see ale_classify.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "ale_classify.h"

#include "common/log.h"
#include "common/objects.h"
#include "connections/connection_lists.h"
#include "connections/wfp_vconn.h"
#include "core/wfp_driver_settings.h"
#include "km/interlocked.h"
#include "km/rtl.h"
#include "km/status.h"
#include "wfp/injection.h"
#include "wfp/layers.h"
#include "wfp/wfp_layers.h"

namespace {

constexpr char kUndecodedAddress[] = "<unexpected>";

USHORT PortText(const FWP_VALUE0* value) { return value != nullptr ? static_cast<USHORT>(FwpValueToU32(value)) : 0; }

VOID AddressText(const AleClassification* c, ULONG position, char (&text)[kIPAddrTextChars]) {
  const FWP_VALUE0* value = IncomingFieldValue(c->values, position);
  NetAddr address{};
  if (value != nullptr && FillNetAddrFromValue(c->map, value, &address)) {
    IPAddrToStringA(address.address, address.family, text);
  } else {
    static_assert(sizeof(kUndecodedAddress) <= kIPAddrTextChars);
    RtlCopyMemory(text, kUndecodedAddress, sizeof(kUndecodedAddress));
  }
}

// The client record a connection's description carries, as the classification's process has it.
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

NTSTATUS BeginAleClassification(AleClassification* c, const char* routine, const FWPS_INCOMING_VALUES0* values,
                                const FWPS_INCOMING_METADATA_VALUES0* metadata, void* layer_data, UINT64 flow_context,
                                FWPS_CLASSIFY_OUT0* out) {
  *c = {};
  c->routine = routine;
  c->values = values;
  c->metadata = metadata;
  c->layer_data = layer_data;
  c->flow_context = flow_context;
  c->out = out;
  if (FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE)) {
    c->endpoint_handle = metadata->transportEndpointHandle;
  }
  if ((out->rights & FWPS_RIGHT_ACTION_WRITE) != 0) {
    out->actionType = FWP_ACTION_PERMIT;
    c->may_write = TRUE;
  }
  c->status = GetLayerFieldMap(values->layerId, &c->map);
  return c->status;
}

VOID EndAleClassification(const AleClassification* c) {
  if (!NT_SUCCESS(c->status)) LOG_ERR("%s failed: 0x%08X", c->routine, static_cast<ULONG>(c->status));
  LOG_DBG("Leaving function  (%s status:%#X)", c->routine, static_cast<ULONG>(c->status));
}

VOID AleBlock(AleClassification* c) {
  c->out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
  c->out->actionType = FWP_ACTION_BLOCK;
  c->blocked = TRUE;
}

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

ULONG AleFlags(const AleClassification* c) {
  const FWP_VALUE0* value = IncomingFieldValue(c->values, c->map->flags);
  return value != nullptr ? FwpValueToU32(value) : 0;
}

BOOLEAN AleIsReauthorization(const AleClassification* c) {
  return (AleFlags(c) & FWP_CONDITION_FLAG_IS_REAUTHORIZE) != 0;
}

UCHAR AleProtocol(const AleClassification* c) {
  const FWP_VALUE0* value = IncomingFieldValue(c->values, c->map->protocol);
  return value != nullptr ? static_cast<UCHAR>(FwpValueToU32(value)) : 0;
}

BOOLEAN AlePassesOwnInjection(const AleClassification* c) {
  if (c->layer_data == nullptr) return FALSE;
  const FWPS_PACKET_INJECTION_STATE state = FwpsQueryPacketInjectionState0(
      gWFPLayers.injectionHandle, static_cast<const NET_BUFFER_LIST*>(c->layer_data), nullptr);
  if (state != FWPS_PACKET_INJECTED_BY_SELF && state != FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF) return FALSE;
  LOG_DBG("Packet with layerData: %#p is already injected by self", c->layer_data);
  return TRUE;
}

VOID DescribeAleEndpoints(const AleClassification* c, AleEndpointTexts* texts) {
  AddressText(c, c->map->local_address, texts->local);
  AddressText(c, c->map->remote_address, texts->remote);
  texts->local_port = PortText(IncomingFieldValue(c->values, c->map->local_port));
  texts->remote_port = PortText(IncomingFieldValue(c->values, c->map->remote_port));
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
