// The SMB gate (module SMBSrvProxy): component 0xA on the switchable gate, the drop of the SMB
// connections that were open before its activation, the selection of the SMB streams and the
// handler that feeds each stream to the SMB1 or the SMB2 processor.

#include "trafficflt/smb/smb_srv_proxy.h"

#include "common/auto_init.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/utils.h"
#include "corbel/access_checks.h"
#include "corbel/audit.h"
#include "corbel/components.h"
#include "km/status.h"
#include "smb1_processing.h"
#include "smb2_processing.h"
#include "vconn/vconn.h"

namespace {

// Port 139 and port 445 are the only local ports SmbPort accepts as SMB. Both the drop of open
// connections and the selection of new streams use this one check.
constexpr USHORT kSmbSessionPort = 139;
constexpr USHORT kSmbDirectPort = 445;
// The first major version whose server speaks SMB2.
constexpr ULONG kSmb2MajorVersion = 6;

// Blocks for the per-stream records. The tests expect a fresh record to have no handler in slot 1
// and StmHandlerNum at 0. SmbOnStreamConnect depends on this, because it sets slot 1 only on newer
// systems.
FixedAlloc gSmbGateStreamBlocks = {NonPagedPool, sizeof(SmbGateStreamCtx), km::pool_tag("tban"), kFixedAllocZero};

BOOLEAN SmbPort(USHORT port) { return port == kSmbSessionPort || port == kSmbDirectPort; }

// Activation needs at least one access rule that names the shares service or the pipes service.
// The configuration argument is not read.
BOOLEAN SmbHasWork(AuthModCfg*) {
  return Config_AccessRule_CheckThereAreRulesWithSuchSvcID(u"SMBFolders") != 0 ||
         Config_AccessRule_CheckThereAreRulesWithSuchSvcID(u"Pipes") != 0;
}

// Closes the sub-streams the record still holds and frees it.
VOID SmbGateStreamClose(FFStream* stream, SmbGateStreamCtx* ctx) {
  // Only slots that still hold a handler have an open sub-stream. SmbGateSlotCreate clears every
  // slot that failed or answered not-interested.
  for (SmbGateStreamSlot& slot : ctx->slots) {
    if (slot.handler == nullptr) continue;
    const auto close = slot.handler->callbacks->on_stream_close;
    // A handler without a close callback counts as a failed close, which is only logged. The slot
    // is cleared either way.
    const NTSTATUS status = close != nullptr ? close(slot.handler, stream, slot.context) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) LOG_FAILED("ff_stream_handler_on_stream_close", status);
    slot = {};
  }
  // The record goes back to its pool even when some close failed.
  fixed_free(&gSmbGateStreamBlocks, ctx);
}

// Opens the slot's sub-stream; an answer of action 0 or a failure gives the slot up.
NTSTATUS SmbGateSlotCreate(SmbGateStreamSlot* slot, FFStream* stream, ULONG value, ULONG* combined) {
  const auto create = slot->handler->callbacks->on_stream_create;
  // The action starts as not-interested, so a create callback that fails gives the slot up.
  ULONG action = kFFCreateNotInterested;
  const NTSTATUS status =
      create != nullptr ? create(slot->handler, stream, value, &action, &slot->context) : STATUS_NOT_SUPPORTED;
  // Each slot's action overwrites the combined one, except that a plain handle never replaces an
  // absorbing one. For example, absorb then handle gives absorbing, handle then absorb gives
  // absorbing, and not-interested then handle gives handle.
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_stream_handler_on_stream_create", status);
    *slot = {};
  } else if (action == kFFCreateNotInterested) {
    *slot = {};
  } else if (!(*combined == kFFCreateHandleAbsorbing && action == kFFCreateHandle)) {
    *combined = action;
  }
  // The create status is returned even for a slot that was given up. The caller keeps the status
  // of the last slot it created.
  return status;
}

// The positional order is create, close and data item, the same order the slots' callbacks are
// read in.
const FFStreamHandlerCallbacks kSmbDispatchCallbacks = {SmbOnStreamConnect, SmbOnStreamDisconnect,
                                                        SmbOnStreamDataItem};

}  // namespace

const FFStreamHandler smb_dispatch_handler = {"smb_dispatch_handler", &kFFStreamTrafficGuid, kFFHandlerOrderKey,
                                              &kSmbDispatchCallbacks};

// Slot 0 holds the SMB1 processor and slot 1 the SMB2 one. Each connect reads the entries, so a
// replaced entry only affects streams that connect afterwards.
const FFStreamHandler* gSmbGateSlotHandlers[2] = {&smb1_handler, &smb2_handler};

// Ties the dispatch handler, the configuration callback, the SmbHasWork activation check with its
// log text, and DropSmbConnections, run when the gate activates, each with its name for the logs.
FFProxyComponent gSMBSrvProxy = {
    "SMBSrvProxy",
    COMPONENT_SMB_SRV_PROXY,
    &smb_dispatch_handler,
    SMBClientMonConfigUpdateHandler,
    "SMBClientMonConfigUpdateHandler",
    SmbHasWork,
    "SMB rules found - activating server proxy component",
    FALSE,
    DropSmbConnections,
    "DropSmbConnections",
    {},
};

NTSTATUS Initialize_SMBSrvProxy() { return ff_proxy_component_initialize(&gSMBSrvProxy); }
VOID Cleanup_SMBSrvProxy() { ff_proxy_component_cleanup(&gSMBSrvProxy); }

GVI_MODULE("Initialize_SMBSrvProxy", nullptr, Initialize_SMBSrvProxy, "Cleanup_SMBSrvProxy", Cleanup_SMBSrvProxy);
GVI_FIXED_ALLOC("tban", gSmbGateStreamBlocks);

VOID SMBClientMonConfigUpdateHandler(AuthModCfg* cfg) { ff_proxy_component_config_updated(&gSMBSrvProxy, cfg); }

NTSTATUS SMBSrvProxy_OnStatusRequest(ULONG request, const ComponentDescriptor* descriptor, PVOID reserved) {
  return ff_proxy_component_change_status(request, descriptor, reserved);
}

// Looks up the helper component's control routine and forwards the request to it. A lookup failure
// becomes the answer, and Component_Unlock runs in both cases.
NTSTATUS VConnExternalCall(VConnHelperRequest* request) {
  ComponentObject* component = nullptr;
  ComponentUserControlFn routine = nullptr;
  NTSTATUS status = Component_Get_User_Control_Fn(&kVConnHelperComponent, &component, &routine);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Component_Get_User_Control_Fn(VConnHelper)", status);
  } else {
    status = routine(&kVConnHelperComponent, request);
  }
  Component_Unlock(&component);
  return status;
}

VOID VConnExternalFreeEnumeration(VConnHelperConnEntry* entries) {
  VConnHelperFreeRequest arguments = {entries};
  VConnHelperRequest request = {kVConnHelperFreeEnumBuffer, &arguments};
  VConnExternalCall(&request);
}

// A failed enumeration is returned as the activation's answer. After that, any failed disconnect
// or audit is only logged, and the answer is success.
NTSTATUS DropSmbConnections() {
  VConnHelperEnumRequest enumeration = {};
  VConnHelperRequest request = {kVConnHelperEnumConnections, &enumeration};
  const NTSTATUS status = VConnExternalCall(&request);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("VConnExternalEnumConnectionsEx", status);
    return status;
  }
  for (ULONG64 i = 0; i < enumeration.written; ++i) {
    const VConnHelperConnEntry& entry = enumeration.result[i];
    // Unlike stream selection, a local peer is not skipped here. For example, a loopback
    // connection on 445 with direction 0 is dropped as well.
    if (entry.direction != 0 || !SmbPort(entry.local.port)) continue;
    LOG_INFO("Dropping existing unprotected connection (conn_cookie=%#I64x)", entry.cookie);
    VConnHelperDisconnectRequest disconnect = {entry.cookie};
    VConnHelperRequest disconnect_request = {kVConnHelperDisconnect, &disconnect};
    NTSTATUS result = VConnExternalCall(&disconnect_request);
    // A failed disconnect gets no audit, and the loop moves on to the next entry.
    if (!NT_SUCCESS(result)) {
      LOG_FAILED("VConnExternalDisconnect", result);
      continue;
    }
    const NetAddr local = entry.local;
    const NetAddr remote = entry.remote;
    result = Audit_Access(u"SMBFolders", nullptr, kAuditInbound, &local, &remote, nullptr, 0, kSmbGateEventDropped,
                          nullptr);
    if (!NT_SUCCESS(result)) LOG_FAILED("Audit_Access", result);
  }
  // The enumeration buffer is handed back through the helper once every entry has been seen.
  VConnExternalFreeEnumeration(enumeration.result);
  return STATUS_SUCCESS;
}

// Queries run in order: inbound, then local address, then remote address. Each query runs only if
// the one before it passed. A failing query returns its status with *monitor still FALSE. A stream
// filtered out returns success.
NTSTATUS IsSMBStreamToMonitor(FFStream* stream, BOOLEAN* monitor) {
  *monitor = FALSE;
  UCHAR inbound = 0;
  NTSTATUS status = ff_proxy_get_param(stream, kFFStreamParamIsInbound, &inbound, sizeof(inbound));
  if (!NT_SUCCESS(status) || inbound == 0) return status;
  NetAddr local = {};
  status = ff_proxy_get_param(stream, kFFStreamParamLocalAddr, &local, sizeof(local));
  if (!NT_SUCCESS(status) || !SmbPort(local.port)) return status;
  NetAddr remote = {};
  status = ff_proxy_get_param(stream, kFFStreamParamRemoteAddr, &remote, sizeof(remote));
  if (!NT_SUCCESS(status)) return status;
  // The tests show that loopback, the host's own addresses, equal addresses and a peer of no
  // family all count as local here.
  if (ff_proxy_local_peer(&local, &remote)) {
    LOG_DBG("IsSMBStreamToMonitor: Skipping local SMB connection");
  } else {
    *monitor = TRUE;
  }
  return STATUS_SUCCESS;
}

VOID SmbReportStreamFailure(FFStream* stream, NTSTATUS failure) {
  ff_proxy_audit_start_failure(stream, u"SMBFolders", kSmbGateEventStreamFailure, failure);
}

NTSTATUS SmbOnStreamConnect(const FFStreamHandler*, FFStream* stream, ULONG value, ULONG* action, ULONG64* context) {
  *action = kFFCreateNotInterested;
  *context = 0;
  BOOLEAN monitor = FALSE;
  NTSTATUS status = IsSMBStreamToMonitor(stream, &monitor);
  if (!NT_SUCCESS(status)) LOG_FAILED("IsSMBStreamToMonitor", status);
  // A stream that is not monitored is declined quietly. A failed query skips the allocation but
  // still reaches the log and audit below, so it is audited once.
  if (NT_SUCCESS(status) && !monitor) return STATUS_SUCCESS;
  SmbGateStreamCtx* ctx = nullptr;
  if (NT_SUCCESS(status)) {
    LOG_DBG("SmbOnStreamConnect: pStm=%p", static_cast<PVOID>(stream));
    ctx = static_cast<SmbGateStreamCtx*>(fixed_alloc(&gSmbGateStreamBlocks));
    if (ctx == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (ctx != nullptr) {
    ctx->slots[0].handler = gSmbGateSlotHandlers[0];
    // The SMB2 slot is filled only when the major version is 6 or later. Otherwise slot 1 stays
    // empty, and every loop over the slots skips it.
    if (GetOsVersionInfo()->dwMajorVersion >= kSmb2MajorVersion) ctx->slots[1].handler = gSmbGateSlotHandlers[1];
    ULONG combined = kFFCreateNotInterested;
    // Every slot is created even after an earlier one fails, and status ends as the last slot's
    // result. So an SMB1 failure followed by an SMB2 success accepts the stream, while an SMB2
    // failure refuses it.
    for (SmbGateStreamSlot& slot : ctx->slots) {
      if (slot.handler != nullptr) status = SmbGateSlotCreate(&slot, stream, value, &combined);
    }
    // A stream nobody takes, or whose creation fails, gets no context: the framework never closes it.
    if (combined == kFFCreateNotInterested || !NT_SUCCESS(status)) {
      // This closes any sub-streams that were opened before the stream is refused.
      SmbGateStreamClose(stream, ctx);
    } else {
      *action = combined;
      *context = reinterpret_cast<ULONG64>(ctx);
    }
  }
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SmbOnStreamConnect", status);
    SmbReportStreamFailure(stream, status);
  }
  return status;
}

NTSTATUS SmbOnStreamDisconnect(const FFStreamHandler*, FFStream* stream, ULONG64 context) {
  LOG_DBG("SmbOnStreamDisconnect: pStm=%p", static_cast<PVOID>(stream));
  auto* ctx = reinterpret_cast<SmbGateStreamCtx*>(context);
  // A zero context means the connect refused the stream, so there is nothing to close.
  if (ctx != nullptr) SmbGateStreamClose(stream, ctx);
  return STATUS_SUCCESS;
}

// StmHandlerNum is the first slot still to be tried. The walk starts there and stops at the first
// answer that succeeds or asks for more data. Every slot that fails is passed for good. For
// example, if SMB1 fails and SMB2 succeeds, the index ends at 1 and SMB1 is never called again.
NTSTATUS SmbOnStreamDataItem(const FFStreamHandler*, FFStream* stream, ULONG64 context, const FFDataChunk* chunk,
                             ULONG* action, ULONG64* bytes) {
  *action = kFFDataPermit;
  *bytes = 0;
  auto* ctx = reinterpret_cast<SmbGateStreamCtx*>(context);
  const ULONG64 item_size =
      chunk->item != nullptr && chunk->item->ops->size != nullptr ? chunk->item->ops->size(chunk->item) : 0;
  LOG_DBG("SmbOnStreamDataItem: is_receive=%u DataSize=%Iu StmHandlerNum=%Iu", ULONG{chunk->in}, item_size,
          ctx->StmHandlerNum);
  // A chunk without an item is permitted with 0 bytes, and no slot sees it.
  if (chunk->item == nullptr) {
    LOG_DBG(" - skipping empty data block");
    return STATUS_SUCCESS;
  }
  // This value is returned when no slot remains. That happens once both slots have failed, or when
  // slot 1 is empty after SMB1 failed.
  NTSTATUS status = STATUS_FF_MALFORMED_DATA;
  NTSTATUS first_failure = STATUS_SUCCESS;
  ULONG64 i = ctx->StmHandlerNum;
  for (; i < 2; ++i) {
    SmbGateStreamSlot& slot = ctx->slots[i];
    if (slot.handler != nullptr) {
      const auto data = slot.handler->callbacks->on_stream_data_item;
      status = data != nullptr ? data(slot.handler, stream, slot.context, chunk, action, bytes) : STATUS_NOT_SUPPORTED;
      if (NT_SUCCESS(status) || status == STATUS_FF_MORE_DATA) break;
      // Only the first failure is kept; it is the code the audit reports.
      if (NT_SUCCESS(first_failure)) first_failure = status;
      LOG_FAILED("ff_stream_handler_on_stream_data_item", status);
    }
    LOG_DBG("skipping StmHandlerNum %Iu", i);
  }
  ctx->StmHandlerNum = i;
  if (!NT_SUCCESS(status)) LOG_FAILED("SmbOnStreamDataItem", status);
  // The audit fires only in the call that passes the last slot. Later calls start at 2, so
  // first_failure stays success and the stream is audited once.
  if (!NT_SUCCESS(first_failure) && i >= 2) SmbReportStreamFailure(stream, first_failure);
  return status;
}
