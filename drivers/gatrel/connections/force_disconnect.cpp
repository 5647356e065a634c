// The disconnection the virtual-connection manager asks for through VConnControl: the connection
// is marked, so that its next stream inspection drops it, and a block filter for its five-tuple
// goes into the ALE layer that created it, so that the same connection attempted again is blocked
// by the disconnect callout of that layer. The filter is installed at PASSIVE_LEVEL: at once when
// the caller is there, else by an item of tpSceduledDisconnect. The object's destructor deletes it.
//
// Kernel mode: WFPForceConnectionDisconnect up to DISPATCH_LEVEL; the installation at PASSIVE_LEVEL.

#include "common/log.h"
#include "common/objects.h"
#include "common/thread_pool.h"
#include "connections/connection.h"
#include "connections/force_disconnect_layers.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"
#include "wfp/layers.h"
#include "wfp/wfp_objects.h"

SystemThreadPool tpSceduledDisconnect{.thread_count = 1, .name = "tpSceduledDisconnect"};
GVI_THREAD_POOL("tpSceduledDisconnect", tpSceduledDisconnect);

namespace {

constexpr ULONG kDisconnectConditionCount = 5;

LONG64 volatile* filter_id_of(ConnObj* connection) {
  return reinterpret_cast<LONG64 volatile*>(&connection->disconnect_filter_id);
}

// Whether a filter is installed or being installed.
BOOLEAN HasDisconnectFilter(ConnObj* connection) { return ReadAcquire64(filter_id_of(connection)) != 0; }

// The connection's disconnect callout: by the classification that created it and the family of its
// remote address; null for any other ale_kind.
const WfpCalloutDescriptor* DisconnectCallout(const ConnObj* connection) {
  const BOOLEAN v4 = connection->info.remote.family == kNetAddrFamilyIPv4;
  switch (connection->ale_kind) {
    case kConnAleConnect:
      return v4 ? &g_AleConnectDisconnectV4Callout : &g_AleConnectDisconnectV6Callout;
    case kConnAleRecvAccept:
      return v4 ? &g_AleRecvDisconnectV4Callout : &g_AleRecvDisconnectV6Callout;
    default:
      return nullptr;
  }
}

// An address condition's value: the host-order number for IPv4, the 16 bytes for IPv6 (the filter
// points into the object, which the engine reads during the add only).
VOID AddressValue(NetAddr* address, FWP_CONDITION_VALUE0* value) {
  if (address->family == kNetAddrFamilyIPv4) {
    value->type = FWP_UINT32;
    RtlCopyMemory(&value->uint32, address->address, sizeof(value->uint32));
  } else {
    value->type = FWP_BYTE_ARRAY16_TYPE;
    value->byteArray16 = reinterpret_cast<FWP_BYTE_ARRAY16*>(address->address);
  }
}

VOID PortValue(USHORT port, FWP_CONDITION_VALUE0* value) {
  value->type = FWP_UINT16;
  value->uint16 = port;
}

// Protocol, remote address and port, local address and port, each matched for equality.
VOID BuildDisconnectConditions(ConnObj* connection, FWPM_FILTER_CONDITION0 (&conditions)[kDisconnectConditionCount]) {
  RtlZeroMemory(conditions, sizeof(conditions));
  conditions[0].fieldKey = FWPM_CONDITION_IP_PROTOCOL;
  conditions[0].conditionValue.type = FWP_UINT8;
  conditions[0].conditionValue.uint8 = connection->info.protocol;
  conditions[1].fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
  AddressValue(&connection->info.remote, &conditions[1].conditionValue);
  conditions[2].fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
  PortValue(connection->info.remote.port, &conditions[2].conditionValue);
  conditions[3].fieldKey = FWPM_CONDITION_IP_LOCAL_ADDRESS;
  AddressValue(&connection->info.local, &conditions[3].conditionValue);
  conditions[4].fieldKey = FWPM_CONDITION_IP_LOCAL_PORT;
  PortValue(connection->info.local.port, &conditions[4].conditionValue);
  for (FWPM_FILTER_CONDITION0& condition : conditions) condition.matchType = FWP_MATCH_EQUAL;
}

// Adds the filter under a claim on disconnect_filter_id: of two installations of one connection
// (one queued, one at PASSIVE_LEVEL) only the one that swapped 0 for the claim adds a filter. A
// failed add gives the claim back.
NTSTATUS AddClaimedDisconnectFilter(ConnObj* connection, const WfpCalloutDescriptor* callout,
                                    FWPM_FILTER_CONDITION0 (&conditions)[kDisconnectConditionCount]) {
  if (InterlockedCompareExchange64(filter_id_of(connection), kDisconnectFilterClaimed, 0) != 0) {
    return STATUS_SUCCESS;
  }
  FWPM_FILTER0 filter;
  FillCalloutFilter(callout, kDisconnectConditionCount, conditions, &filter);
  UINT64 filter_id = 0;
  NTSTATUS status = WFPAddFilter(&filter, &filter_id);
  WriteRelease64(filter_id_of(connection), NT_SUCCESS(status) ? static_cast<LONG64>(filter_id) : 0);
  return status;
}

VOID ReleaseConnection(PVOID context) { obj_release(context); }

}  // namespace

VOID InstallDisconnectFilterWorkItem(PVOID context) {
  auto* connection = static_cast<ConnObj*>(context);
  if (HasDisconnectFilter(connection)) return;
  NTSTATUS status = STATUS_SUCCESS;
  const USHORT family = connection->info.remote.family;
  if (family != kNetAddrFamilyIPv4 && family != kNetAddrFamilyIPv6) {
    status = STATUS_NOT_IMPLEMENTED;
  } else if (const WfpCalloutDescriptor* callout = DisconnectCallout(connection); callout != nullptr) {
    FWPM_FILTER_CONDITION0 conditions[kDisconnectConditionCount];
    BuildDisconnectConditions(connection, conditions);
    status = AddClaimedDisconnectFilter(connection, callout, conditions);
  }
  if (!NT_SUCCESS(status)) LOG_FAILED("InstallDisconnectFilterWorkItem", status);
}

NTSTATUS WFPForceConnectionDisconnect(ConnObj* connection) {
  LOG_DBG("Called WFPForceConnectionDisconnect for connection %#p (cookie: %#I64x)", static_cast<PVOID>(connection),
          connection->flow_cookie);
  InterlockedExchange(reinterpret_cast<LONG volatile*>(&connection->access_state), kConnAccessRefused);
  // Sequentially consistent with the stream inspection, which counts itself in before it reads
  // the mark: either it sees the mark and drops the connection, or this sees it running and leaves
  // the connection to it, which then drops it.
  connection->disconnect_marked.store(1, std::memory_order_seq_cst);
  if (HasDisconnectFilter(connection) || InterlockedCompareExchange(&connection->inspections_in_progress, 0, 0) != 0) {
    return STATUS_SUCCESS;
  }
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    InstallDisconnectFilterWorkItem(connection);
    return STATUS_SUCCESS;
  }

  ThreadPoolWorkItem* item = nullptr;
  NTSTATUS status =
      AllocateThreadPoolWorkItem(InstallDisconnectFilterWorkItem, connection, ReleaseConnection, 0, &item);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("AllocateThreadPoolWorkItem", status);
    return status;
  }
  obj_addref(connection);  // the item's, dropped by its clean-up whether it runs or not
  status = ScheduleThreadPoolWorkItem(&tpSceduledDisconnect, item, IO_NO_INCREMENT);
  if (NT_SUCCESS(status)) {
    status = STATUS_PENDING;
  } else {
    LOG_FAILED("ScheduleThreadPoolWorkItem", status);
  }
  obj_release(item);
  return status;
}
