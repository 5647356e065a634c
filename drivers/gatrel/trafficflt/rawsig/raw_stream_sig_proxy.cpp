// The raw-stream gate (module RawStreamSigProxy): component 0x12, the selection of the connections
// to inspect and the gate handler that forwards them to "raw_stream_handler".

#include "common/auto_init.h"
#include "common/log.h"
#include "corbel/ids_signatures.h"
#include "km/status.h"
#include "rawsig/raw_stream_sig.h"
#include "raw_stream_sig_internal.h"

namespace {

// The component's work test: the configuration holds at least one active raw-stream (parser kind
// 1) signature.
BOOLEAN RawStreamSigHasWork(AuthModCfg* cfg) {
  return SigIDS_StreamSearch_AreThreActiveSignaturesForParser(cfg, kRawStreamSigParserKind);
}

// Checks the size before reading the raw-stream byte, so a short IDSConfig counts as switched off.
// Only bit 0 of the byte is tested.
BOOLEAN RawStreamSigSwitchOn(AuthModCfg* cfg) {
  return cfg->ids_config != nullptr && cfg->ids_config_size > kIDSConfigRawStreamSignaturesOffset &&
         (cfg->ids_config[kIDSConfigRawStreamSignaturesOffset] & 1) != 0;
}

// Connections that are not selected stay not-interested and succeed. Selected ones are handed to
// "raw_stream_handler"'s creation callback. A failure in either the selection or the creation is
// logged and then audited as event 0x202 carrying its status.
NTSTATUS RawStreamSigProxyOnStreamConnect(const FFStreamHandler*, FFStream* stream, ULONG value, ULONG* action,
                                          ULONG64* context) {
  *action = kFFCreateNotInterested;
  *context = 0;
  LOG_DBG("RawStreamSigProxyOnStreamConnect: pStm=%p", static_cast<PVOID>(stream));
  BOOLEAN monitor = FALSE;
  NTSTATUS status = IsRAWStreamSigStreamToMonitor(stream, &monitor);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("IsRAWStreamSigStreamToMonitor", status);
  } else if (monitor) {
    const FFStreamHandlerCallbacks* callbacks = gRawStreamHandler.callbacks;
    status = callbacks->on_stream_create != nullptr
                 ? callbacks->on_stream_create(&gRawStreamHandler, stream, value, action, context)
                 : STATUS_NOT_SUPPORTED;
  }
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("RawStreamSigProxyOnStreamConnect", status);
    ff_proxy_audit_start_failure(stream, u"NDIS_SigIDS", kRawStreamSigEventFailure, status);
  }
  return status;
}

// Forwards the close with the context exactly as it was received.
NTSTATUS RawStreamSigProxyOnStreamDisconnect(const FFStreamHandler*, FFStream* stream, ULONG64 context) {
  LOG_DBG("RawStreamSigProxyOnStreamDisconnect: pStm=%p", static_cast<PVOID>(stream));
  const FFStreamHandlerCallbacks* callbacks = gRawStreamHandler.callbacks;
  const NTSTATUS status = callbacks->on_stream_close != nullptr
                              ? callbacks->on_stream_close(&gRawStreamHandler, stream, context)
                              : STATUS_NOT_SUPPORTED;
  if (!NT_SUCCESS(status)) LOG_FAILED("ff_stream_handler_on_stream_close", status);
  return status;
}

// Empty chunks return success without reaching the handler, leaving the action at permit and bytes
// at 0.
NTSTATUS RawStreamSigProxyOnStreamDataItem(const FFStreamHandler*, FFStream* stream, ULONG64 context,
                                           const FFDataChunk* chunk, ULONG* action, ULONG64* bytes) {
  *action = kFFDataPermit;
  *bytes = 0;
  LOG_DBG("RawStreamSigProxyOnStreamDataItem: is_receive=%u DataSize=%Iu", chunk->in, chunk->size);
  if (chunk->size == 0) {
    LOG_DBG(" - skipping empty data block");
    return STATUS_SUCCESS;
  }
  const FFStreamHandlerCallbacks* callbacks = gRawStreamHandler.callbacks;
  const NTSTATUS status = callbacks->on_stream_data_item != nullptr
                              ? callbacks->on_stream_data_item(&gRawStreamHandler, stream, context, chunk, action, bytes)
                              : STATUS_NOT_SUPPORTED;
  // STATUS_FF_MORE_DATA is returned as-is without being logged as a failure.
  if (!NT_SUCCESS(status) && status != STATUS_FF_MORE_DATA) {
    LOG_FAILED("ff_stream_handler_on_stream_data_item", status);
    LOG_FAILED("RawStreamSigProxyOnStreamDataItem", status);
  }
  return status;
}

const FFStreamHandlerCallbacks kRawStreamSigProxyCallbacks = {
    RawStreamSigProxyOnStreamConnect, RawStreamSigProxyOnStreamDisconnect, RawStreamSigProxyOnStreamDataItem};

}  // namespace

const FFStreamHandler gRawStreamSigProxyHandler = {"raw_stream_sig_proxy_handler", &kFFStreamTrafficGuid,
                                                   kFFHandlerOrderKey, &kRawStreamSigProxyCallbacks};

// The gate's component record: its name, component id, handler, update routine and that routine's
// name, the work test, and the log line written on activation.
FFProxyComponent gRawStreamSigProxy = {
    "RawStreamSigProxy",
    COMPONENT_RAW_STREAM_SIG_PROXY,
    &gRawStreamSigProxyHandler,
    RAWStreamSigClientMonConfigUpdateHandler,
    "RAWStreamSigClientMonConfigUpdateHandler",
    RawStreamSigHasWork,
    "RAWStreamSig signatures/rules found - activating RAWStreamSig proxy component",
    TRUE,
    nullptr,
    nullptr,
    {},
};

NTSTATUS Initialize_RawStreamSigProxy() { return ff_proxy_component_initialize(&gRawStreamSigProxy); }
VOID Cleanup_RawStreamSigProxy() { ff_proxy_component_cleanup(&gRawStreamSigProxy); }

GVI_MODULE("Initialize_RawStreamSigProxy", nullptr, Initialize_RawStreamSigProxy, "Cleanup_RawStreamSigProxy",
           Cleanup_RawStreamSigProxy);

// Delegates the activation decision to the proxy-component layer for this component.
VOID RAWStreamSigClientMonConfigUpdateHandler(AuthModCfg* cfg) {
  ff_proxy_component_config_updated(&gRawStreamSigProxy, cfg);
}

NTSTATUS RAWStreamSigGetParam(FFStream* stream, ULONG id, PVOID buffer, ULONG64 size) {
  return ff_proxy_get_param(stream, id, buffer, size);
}

// Leaves monitor FALSE unless every test passes. The active configuration is released on every
// path after it was taken.
NTSTATUS IsRAWStreamSigStreamToMonitor(FFStream* stream, BOOLEAN* monitor) {
  *monitor = FALSE;
  AuthModCfg* cfg = nullptr;
  NTSTATUS status = Config_Get_Active_Cfg(&cfg);
  if (!NT_SUCCESS(status)) return status;
  UCHAR inbound = 0;
  NetAddr local = {};
  NetAddr remote = {};
  // When the switch is off, no parameter is read and the call returns success with monitor FALSE.
  if (RawStreamSigSwitchOn(cfg)) {
    status = RAWStreamSigGetParam(stream, kFFStreamParamIsInbound, &inbound, sizeof(inbound));
    if (NT_SUCCESS(status)) status = RAWStreamSigGetAddresses(stream, &local, &remote);
    UCHAR found = 0;
    // A failed parameter read is returned as the call's status. A failed signature query only
    // leaves monitor FALSE and does not fail the call.
    if (NT_SUCCESS(status) &&
        NT_SUCCESS(SigIDS_StreamSearch_AreThereActiveSignaturesForAddr(cfg, kRawStreamSigParserKind, inbound, &local,
                                                                       &remote, &found)) &&
        found != 0) {
      // Local-peer connections are skipped even when a signature matches their addresses.
      if (ff_proxy_local_peer(&local, &remote)) {
        LOG_DBG("IsRAWStreamSigStreamToMonitor: Skipping local RAWStreamSig connection");
      } else {
        *monitor = TRUE;
      }
    }
  }
  Config_Release_Cfg(&cfg);
  return status;
}
