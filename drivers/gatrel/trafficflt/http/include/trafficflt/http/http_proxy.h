// The HTTP gate (module HTTPProxy, component 0xB): a switchable gate of ff_proxy_component.h that
// stands in front of HTTP connections.
//
// The HTTP gate registers "http_stream_proxy_handler" while active: it selects the connections to
// inspect by direction, the configured HTTP port ranges and locality, and forwards the selected
// ones to the HTTP stream handler (http_stream.h). It is activated by the first configuration with
// intrusion prevention (IDSConfig 0x81 bit 0) and HTTP inspection (0xB0 bit 0x01) with signatures
// or URL lists (0x08 or 0x10); no configuration switches it off, later ones only stop selecting.
// A failed selection or handler start fails the stream's creation and is audited (0x102).
//
// Kernel mode: module steps, updates and status requests at PASSIVE_LEVEL; stream callbacks up to
// DISPATCH_LEVEL.
#pragma once

#include "corbel/config.h"
#include "km/types.h"
#include "trafficflt/ff_proxy_component.h"
#include "trafficflt/ff_stream.h"

// The audit code of a stream the gate could not take.
constexpr ULONG kHttpProxyEventStartFailure = 0x102;

extern const FFStreamHandler gHttpProxyHandler;  // "http_stream_proxy_handler"
extern FFProxyComponent gHttpProxy;

NTSTATUS Initialize_HTTPProxy();
VOID Cleanup_HTTPProxy();
VOID HTTPClientMonConfigUpdateHandler(AuthModCfg* cfg);
NTSTATUS HTTPProxy_OnStatusRequest(ULONG request);

// Whether the gate inspects the stream; a failing parameter read is logged and returned.
NTSTATUS IsHTTPStreamToMonitor(FFStream* stream, BOOLEAN* monitor);
// Whether a range of the configuration's HTTP port-range list holds the port (in NetAddr order).
// The list is the IDSConfig reference at 0xC1; an entry that would lie outside the record is not
// read.
BOOLEAN HTTPPortRangesContain(const AuthModCfg* cfg, USHORT port);

// The gate's callbacks.
NTSTATUS HttpProxyOnStreamConnect(const FFStreamHandler* handler, FFStream* stream, ULONG reserved, ULONG* action,
                                  ULONG64* context);
NTSTATUS HttpProxyOnStreamDisconnect(const FFStreamHandler* handler, FFStream* stream, ULONG64 context);
NTSTATUS HttpProxyOnStreamDataItem(const FFStreamHandler* handler, FFStream* stream, ULONG64 context,
                                   const FFDataChunk* chunk, ULONG* action, ULONG64* bytes);
VOID HttpProxyReportStartFailure(FFStream* stream, NTSTATUS failure);
