// What the raw-stream gate and handler share: the stream parameter reads with their log lines and
// the protocol handler's callbacks, which the gate calls directly.
#pragma once

#include "corbel/net_addr.h"
#include "km/types.h"
#include "trafficflt/ff_stream.h"

// One parameter of the stream (kFFStreamParamIsInbound, ...LocalAddr or ...RemoteAddr); a failure
// is logged under the parameter's name and returned.
NTSTATUS RAWStreamSigGetParam(FFStream* stream, ULONG id, PVOID buffer, ULONG64 size);
inline NTSTATUS RAWStreamSigGetAddresses(FFStream* stream, NetAddr* local, NetAddr* remote) {
  NTSTATUS status = RAWStreamSigGetParam(stream, kFFStreamParamLocalAddr, local, sizeof(*local));
  if (NT_SUCCESS(status)) status = RAWStreamSigGetParam(stream, kFFStreamParamRemoteAddr, remote, sizeof(*remote));
  return status;
}

NTSTATUS RAWStreamSigOnStreamConnect(const FFStreamHandler* handler, FFStream* stream, ULONG value, ULONG* action,
                                     ULONG64* context);
NTSTATUS RAWStreamSigOnStreamDisconnect(const FFStreamHandler* handler, FFStream* stream, ULONG64 context);
NTSTATUS RAWStreamSig_ProcessStreamData(const FFStreamHandler* handler, FFStream* stream, ULONG64 context,
                                        const FFDataChunk* chunk, ULONG* action, ULONG64* bytes);

// The service of the handler's reports and audits.
inline constexpr WCHAR kRawStreamSigAuditService[] = u"NDIS_SigIDS";
