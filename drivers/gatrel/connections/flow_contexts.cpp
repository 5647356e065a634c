// The two flow-context slots that tie a connection object to the platform's flows: the stream
// callout's and the stream-inspection callout's. A slot's associated word changes only by
// compare-exchange, so of two callers only one associates or removes it.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "connections/connection.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "wfp/fwpsk.h"

namespace {

VOID log_disassociated(ConnObj* connection, const ConnFlowContext* context) {
  LOG_DBG("Disassociated flow context (connObj: %#p; flowId: %#I64x)", static_cast<PVOID>(connection),
          context->flow_id);
}

}  // namespace

NTSTATUS AssociateConnectionFlowContext(ConnObj* connection, ULONG slot, ULONG64 flow_id, USHORT layer_id,
                                        ULONG callout_id) {
  ConnFlowContext* context = &connection->flow_contexts[slot];
  if (InterlockedCompareExchange(&context->associated, 1, 0) != 0) return STATUS_UNSUCCESSFUL;
  context->layer_id = layer_id;
  context->flow_id = flow_id;
  context->callout_id = callout_id;
  NTSTATUS status = FwpsFlowAssociateContext0(flow_id, layer_id, callout_id, connection->flow_cookie);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FwpsFlowAssociateContext0", status);
    InterlockedCompareExchange(&context->associated, 0, 1);
    return status;
  }
  LOG_DBG("Associated flow context %#I64x (connObj: %#p; flowId: %#I64x; layerId: %#x)", connection->flow_cookie,
          static_cast<PVOID>(connection), flow_id, static_cast<ULONG>(layer_id));
  return STATUS_SUCCESS;
}

NTSTATUS DisassociateConnectionFlowContext(ConnObj* connection, ULONG slot) {
  ConnFlowContext* context = &connection->flow_contexts[slot];
  if (InterlockedCompareExchange(&context->associated, 0, 1) != 1) return STATUS_SUCCESS;
  log_disassociated(connection, context);
  NTSTATUS status = FwpsFlowRemoveContext0(context->flow_id, context->layer_id, context->callout_id);
  // The platform deletes a flow's contexts itself when the flow ends or its callout is being
  // unregistered, through a flow-delete routine that may have left the slot set: the context is
  // gone either way.
  if (status == STATUS_FWP_NOT_FOUND || status == STATUS_FWP_CALLOUT_NOT_FOUND) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpsFlowRemoveContext0", status);
  return status;
}

NTSTATUS ConnectionFlowContextRemoved(ConnObj* connection, ULONG slot) {
  ConnFlowContext* context = &connection->flow_contexts[slot];
  if (InterlockedCompareExchange(&context->associated, 0, 1) == 1) log_disassociated(connection, context);
  return STATUS_SUCCESS;
}
