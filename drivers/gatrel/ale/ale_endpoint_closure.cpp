// The ALE endpoint-closure callout (module ALEEndpointClosureLayers): a closing endpoint takes its
// connections out of the connection lists. A UDP endpoint has many (one per peer), found by its
// transport endpoint handle, the owners of its held sends included; a TCP endpoint has one, found by
// its addresses. It never blocks.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "ale/ale_callouts.h"
#include "ale/ale_pending.h"
#include "ale_classify.h"
#include "common/log.h"
#include "common/objects.h"
#include "connections/connection_lists.h"
#include "wfp/fwp_types.h"

namespace {

constexpr char kInvalidHandle[] = "(invalid value)";

// The connections to take out of each list.
struct ClosedConnections {
  GatheredConnections connecting;
  GatheredConnections connected;
};

const char* HandleMark(const AleClassification* c) {
  return FWPS_IS_METADATA_FIELD_PRESENT(c->metadata, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE) ? ""
                                                                                                    : kInvalidHandle;
}

BOOLEAN GatherPendedPacketOwner(ConnObj* owner, PVOID context) {
  // A packet without an owner has no connection to remove.
  return owner == nullptr || GatherConnectionsFn(owner, static_cast<GatheredConnections*>(context));
}

VOID GatherUdpEndpoint(const AleClassification* c, ClosedConnections* closed) {
  LOG_DBG(
      "Entering function (HvALEEndpointClosureClassify) Detected closed connection: Proto: %u; layerData: %#p; "
      "flowContext: %#I64x; transportEndpointHandle: %s%#I64X",
      static_cast<ULONG>(kIpProtocolUdp), c->layer_data, c->flow_context, HandleMark(c), c->endpoint_handle);
  if (!FWPS_IS_METADATA_FIELD_PRESENT(c->metadata, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE)) return;
  FindPendedPacketsOfEndpoint(c->endpoint_handle, GatherPendedPacketOwner, &closed->connecting);
  GatherConnectionsByEndpoint(c->endpoint_handle, FALSE, &closed->connecting);
  GatherConnectionsByEndpoint(c->endpoint_handle, TRUE, &closed->connected);
}

// Found by its addresses, in either direction: the closure layer tells none, and a description
// without a known direction matches both.
NTSTATUS GatherByAddresses(AleClassification* c, UCHAR protocol, ClosedConnections* closed) {
  if (LOG_ENABLED(LOG_LEVEL_DBG)) {
    AleEndpointTexts texts;
    DescribeAleEndpoints(c, &texts);
    LOG_DBG(
        "Entering function (HvALEEndpointClosureClassify) Detected closed connection: Proto: %u; Local: %s:%u; "
        "Remote: %s:%u; layerData: %#p; flowContext: %#I64x; transportEndpointHandle: %s%#I64X",
        static_cast<ULONG>(protocol), texts.local, texts.local_port, texts.remote, texts.remote_port, c->layer_data,
        c->flow_context, HandleMark(c), c->endpoint_handle);
  }
  ConnectionInfo info;
  NTSTATUS status = FillConnectionInfo(&info, c->values, c->metadata, kFillDirectionOptional);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FillConnectionInfo", status);
    return status;
  }
  ConnObj* found = nullptr;
  if (NT_SUCCESS(FindConnectionInConnectingList(&info, &found))) GatherConnectionsFn(found, &closed->connecting);
  obj_release_and_clear(reinterpret_cast<PVOID*>(&found));
  if (NT_SUCCESS(FindConnectionInConnectedList(&info, &found))) GatherConnectionsFn(found, &closed->connected);
  obj_release(found);
  return STATUS_SUCCESS;
}

// Connected ones first; the first failure ends the removal.
NTSTATUS RemoveClosed(ClosedConnections* closed) {
  for (ULONG64 i = 0; i < closed->connected.count; ++i) {
    const NTSTATUS status = RemoveConnectionFromConnectedList(closed->connected.items[i]);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("RemoveConnectionFromConnectedList", status);
      return status;
    }
  }
  for (ULONG64 i = 0; i < closed->connecting.count; ++i) {
    const NTSTATUS status = RemoveConnectionFromConnectingList(closed->connecting.items[i], TRUE);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("RemoveConnectionFromConnectingList", status);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace

void HvALEEndpointClosureClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                  const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData, const void*,
                                  const FWPS_FILTER1*, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut) {
  AleClassification c;
  ClosedConnections closed;
  InitializeGatheredConnections(&closed.connecting);
  InitializeGatheredConnections(&closed.connected);
  if (NT_SUCCESS(BeginAleClassification(&c, "HvALEEndpointClosureClassify", inFixedValues, inMetaValues, layerData,
                                        flowContext, classifyOut))) {
    // Held across the look-ups and the removal, so that no connection moves between the lists
    // meanwhile.
    recursive_spinlock_acquire(&ConnListsLock);
    const UCHAR protocol = AleProtocol(&c);
    if (protocol == kIpProtocolUdp) {
      GatherUdpEndpoint(&c, &closed);
    } else {
      c.status = GatherByAddresses(&c, protocol, &closed);
    }
    if (NT_SUCCESS(c.status)) c.status = RemoveClosed(&closed);
    recursive_spinlock_release(&ConnListsLock);
  }
  FreeGatheredConnections(&closed.connecting);
  FreeGatheredConnections(&closed.connected);
  EndAleClassification(&c);
}
