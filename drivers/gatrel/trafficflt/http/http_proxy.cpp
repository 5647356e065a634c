// The HTTP gate (module HTTPProxy): component 0xB, the selection of the connections to inspect and
// the gate handler that forwards them to "http_stream_handler".

#include "trafficflt/http/http_proxy.h"

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/log.h"
#include "corbel/components.h"
#include "http_stream_internal.h"
#include "km/status.h"
#include "trafficflt/ff_ids_config.h"
#include "trafficflt/http/http_stream.h"

namespace {

// The first byte of IDSConfig's variable area, where the list offsets count from.
constexpr ULONG64 kIDSConfigVariableArea = kIDSConfigVarLengthOffset + 4;

// Activation asks for intrusion prevention and HTTP inspection with signatures or URL lists.
BOOLEAN HttpProxyHasWork(AuthModCfg* cfg) {
  // This byte is tested by mask here and again for each stream in IsHTTPStreamToMonitor, so
  // activation and stream selection read the same configuration field.
  const UCHAR inspection = FFCfgByte(cfg, kIDSConfigHttpInspectionOffset);
  // All three conditions must hold: the low bit of the signature detection byte, the inspection
  // switch, and at least one of signatures or URL lists. The switch with only the client or server
  // bit set does not activate the component.
  return (FFCfgByte(cfg, kIDSConfigSignatureDetectionOffset) & 1) != 0 && (inspection & kHttpInspectOn) != 0 &&
         (inspection & (kHttpInspectSignatures | kHttpInspectURLLists)) != 0;
}

// The entries are positional, in the order connect, disconnect and data item. Each one is a gate
// function below that filters and then forwards to gHttpStreamHandler.
const FFStreamHandlerCallbacks kHttpProxyCallbacks = {HttpProxyOnStreamConnect, HttpProxyOnStreamDisconnect,
                                                      HttpProxyOnStreamDataItem};

}  // namespace

const FFStreamHandler gHttpProxyHandler = {"http_stream_proxy_handler", &kFFStreamTrafficGuid, kFFHandlerOrderKey,
                                           &kHttpProxyCallbacks};

// This binds the gate handler, the configuration update handler and HttpProxyHasWork to one
// component. The activation message is logged once, when the predicate first holds. A later
// configuration without work leaves the component activated.
FFProxyComponent gHttpProxy = {
    "HTTPProxy",
    COMPONENT_HTTP_PROXY,
    &gHttpProxyHandler,
    HTTPClientMonConfigUpdateHandler,
    "HTTPClientMonConfigUpdateHandler",
    HttpProxyHasWork,
    "HTTP signatures/rules found - activating HTTP proxy component",
    TRUE,
    nullptr,
    nullptr,
    {},
};

// Both lifetime calls act on the same gHttpProxy. The configuration and status entry points below
// pass that object to the shared component code as well.
NTSTATUS Initialize_HTTPProxy() { return ff_proxy_component_initialize(&gHttpProxy); }
VOID Cleanup_HTTPProxy() { ff_proxy_component_cleanup(&gHttpProxy); }

GVI_MODULE("Initialize_HTTPProxy", nullptr, Initialize_HTTPProxy, "Cleanup_HTTPProxy", Cleanup_HTTPProxy);

// Each new configuration goes to the shared component code, which checks HttpProxyHasWork against
// it to decide on activation.
VOID HTTPClientMonConfigUpdateHandler(AuthModCfg* cfg) { ff_proxy_component_config_updated(&gHttpProxy, cfg); }

NTSTATUS HTTPProxy_OnStatusRequest(ULONG request) {
  // Only the descriptor is passed on. The tests show that an unsupported request value is refused
  // with STATUS_UNSUCCESSFUL, and that CSR_DEACTIVATE deactivates the component and resets the
  // signature detection count.
  return ff_proxy_component_change_status(request, &gHttpProxy.descriptor, nullptr);
}

// A port matches a pair of little-endian 16-bit low and high bounds, both inclusive. Without an
// IDS configuration nothing matches. With ranges {80,80} and {8080,8090}, port 8085 fails the
// first pair and matches the second, while 8091 matches neither and returns FALSE.
BOOLEAN HTTPPortRangesContain(const AuthModCfg* cfg, USHORT port) {
  const UCHAR* ids = FFIDSConfig(cfg);
  if (ids == nullptr) return FALSE;
  // The reference holds the list's byte length and then its offset, counted from the start of the
  // variable area. The sums are kept in 64 bits, so a large offset cannot wrap.
  const ULONG64 length = read_le32(ids + kIDSConfigHttpPortRangesRef);
  const ULONG64 start = kIDSConfigVariableArea + read_le32(ids + kIDSConfigHttpPortRangesRef + 4);
  // Trailing bytes that do not fill a whole entry are ignored.
  const ULONG64 count = length / kIDSConfigHttpPortRangeSize;
  for (ULONG64 i = 0; i < count; ++i) {
    const ULONG64 at = start + i * kIDSConfigHttpPortRangeSize;
    // The first entry that reaches past the record ends the search with FALSE. A length that
    // overstates the list therefore reads nothing outside the configuration.
    if (at + kIDSConfigHttpPortRangeSize > cfg->ids_config_size) return FALSE;
    if (read_le16(ids + at) <= port && port <= read_le16(ids + at + 2)) return TRUE;
  }
  return FALSE;
}

// The result stays FALSE unless every check passes. A returned failure comes either from getting
// the configuration or from a stream parameter query.
NTSTATUS IsHTTPStreamToMonitor(FFStream* stream, BOOLEAN* monitor) {
  *monitor = FALSE;
  AuthModCfg* cfg = nullptr;
  // This holds a reference to the active configuration. Every later path must reach the release at
  // the end, which is why the checks break out of the loop instead of returning.
  NTSTATUS status = Config_Get_Active_Cfg(&cfg);
  if (!NT_SUCCESS(status)) return status;
  const UCHAR inspection = FFCfgByte(cfg, kIDSConfigHttpInspectionOffset);
  do {
    if ((inspection & kHttpInspectOn) == 0) break;
    UCHAR inbound = 0;
    NetAddr local = {};
    NetAddr remote = {};
    // The three queries stop at the first failure. In the test with a failing remote address,
    // STATUS_NOT_FOUND is returned and monitor stays FALSE.
    status = ff_proxy_get_param(stream, kFFStreamParamIsInbound, &inbound, sizeof(inbound));
    if (NT_SUCCESS(status)) status = ff_proxy_get_param(stream, kFFStreamParamLocalAddr, &local, sizeof(local));
    if (NT_SUCCESS(status)) status = ff_proxy_get_param(stream, kFFStreamParamRemoteAddr, &remote, sizeof(remote));
    if (!NT_SUCCESS(status)) break;
    // Inbound streams are judged by the local port and need the server bit. Outbound streams are
    // judged by the remote port and need the client bit.
    const BOOLEAN candidate = inbound != 0
                                  ? (inspection & kHttpInspectServer) != 0 && HTTPPortRangesContain(cfg, local.port)
                                  : (inspection & kHttpInspectClient) != 0 && HTTPPortRangesContain(cfg, remote.port);
    if (!candidate) break;
    // This check comes last, so only streams that would otherwise be taken are logged as skipped
    // local connections.
    if (ff_proxy_local_peer(&local, &remote)) {
      LOG_DBG("IsHTTPStreamToMonitor: Skipping local HTTP connection");
      break;
    }
    *monitor = TRUE;
  } while (false);
  Config_Release_Cfg(&cfg);
  return status;
}

VOID HttpProxyReportStartFailure(FFStream* stream, NTSTATUS failure) {
  ff_proxy_audit_start_failure(stream, u"NDIS_SigIDS", kHttpProxyEventStartFailure, failure);
}

// The defaults are set first, so any failure leaves the stream refused with a zero context.
NTSTATUS HttpProxyOnStreamConnect(const FFStreamHandler*, FFStream* stream, ULONG value, ULONG* action,
                                  ULONG64* context) {
  *action = kFFCreateNotInterested;
  *context = 0;
  BOOLEAN monitor = FALSE;
  NTSTATUS status = IsHTTPStreamToMonitor(stream, &monitor);
  // A selection failure is logged here and logged again below, and it is audited like a failed
  // start.
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("IsHTTPStreamToMonitor", status);
  } else if (monitor) {
    LOG_DBG("HttpProxyOnStreamConnect: pStm=%p", static_cast<PVOID>(stream));
    // Only a selected stream reaches the HTTP stream handler, which may set the action and
    // context. An unselected stream returns success with the defaults.
    status = HttpOnStreamConnect(&gHttpStreamHandler, stream, value, action, context);
  }
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("HttpProxyOnStreamConnect", status);
    HttpProxyReportStartFailure(stream, status);
  }
  return status;
}

// This is forwarded for every context the connect path handed out; selection is not repeated.
NTSTATUS HttpProxyOnStreamDisconnect(const FFStreamHandler*, FFStream* stream, ULONG64 context) {
  LOG_DBG("HttpProxyOnStreamDisconnect: pStm=%p", static_cast<PVOID>(stream));
  const NTSTATUS status = HttpOnStreamDisconnect(&gHttpStreamHandler, stream, context);
  if (!NT_SUCCESS(status)) LOG_FAILED("ff_stream_handler_on_stream_close", status);
  return status;
}

NTSTATUS HttpProxyOnStreamDataItem(const FFStreamHandler*, FFStream* stream, ULONG64 context, const FFDataChunk* chunk,
                                   ULONG* action, ULONG64* bytes) {
  *action = kFFDataPermit;
  *bytes = 0;
  LOG_DBG("HttpProxyOnStreamDataItem: is_receive=%u DataSize=%Iu", chunk->in, chunk->size);
  // An empty chunk returns before the stream handler sees it, keeping the permit action and zero
  // byte count set above.
  if (chunk->size == 0) {
    LOG_DBG(" - skipping empty data block");
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = Http_ProcessStreamData(&gHttpStreamHandler, stream, context, chunk, action, bytes);
  // STATUS_FF_MORE_DATA means the handler is holding bytes until more input arrives, so it is
  // returned without being logged as a failure.
  if (status != STATUS_SUCCESS && status != STATUS_FF_MORE_DATA) {
    LOG_FAILED("ff_stream_handler_on_stream_data_item", status);
    LOG_FAILED("HttpProxyOnStreamDataItem", status);
  }
  return status;
}
