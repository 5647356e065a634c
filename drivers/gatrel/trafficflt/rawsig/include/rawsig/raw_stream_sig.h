// Raw-stream signatures: the gate that brings the raw-stream handler into the stream pipeline while
// the configuration holds signatures of the raw stream (component 0x12, "RawStreamSigProxy"), the
// selection of the connections to inspect, the handler that feeds both directions of a connection
// to Corbel's signature search and disconnects it on a blocking hit, and the driver's copy of the
// IDSConfig record ("SigAnalyzersConfig").
//
// Every hit that the connection's addresses confirm is reported (service "NDIS_SigIDS", event
// 0x200) with two data blocks: the signature's identifier followed by 13 zero bytes (29 bytes, the
// text of the optional data, which only the message carries) and the stream offset at which the
// match begins (u64, the binary). A stream that cannot be selected fails its creation and is
// audited (event 0x202, the status as data).
//
// Kernel mode: the module steps and the update routines at PASSIVE_LEVEL; the stream callbacks up
// to DISPATCH_LEVEL under the stream provider's lock, one connection's search serialised by its
// context's lock.
#pragma once

#include "corbel/config.h"
#include "km/types.h"
#include "trafficflt/ff_proxy_component.h"
#include "trafficflt/ff_stream.h"

// The parser kind of the raw stream's signatures.
constexpr LONG kRawStreamSigParserKind = 1;

// The events of service "NDIS_SigIDS".
constexpr ULONG kRawStreamSigEventHit = 0x200;
constexpr ULONG kRawStreamSigEventFailure = 0x202;
// The first data block of a hit: the identifier and 13 zero bytes.
constexpr ULONG kRawStreamSigHitDataSize = 29;

// The direction code of a hit's report: the connection's direction, and whether the hit lies in the
// data the connection's server sent ("reverse").
constexpr ULONG kRawStreamSigOutbound = 0;
constexpr ULONG kRawStreamSigInbound = 1;
constexpr ULONG kRawStreamSigInboundReverse = 2;
constexpr ULONG kRawStreamSigOutboundReverse = 3;

// The gate (component 0x12).
extern FFProxyComponent gRawStreamSigProxy;
// "raw_stream_sig_proxy_handler", registered while the gate is active, and "raw_stream_handler",
// which only the gate calls.
extern const FFStreamHandler gRawStreamSigProxyHandler;
extern const FFStreamHandler gRawStreamHandler;

// The module steps.
NTSTATUS Initialize_RawStreamSigProxy();
VOID Cleanup_RawStreamSigProxy();

// The gate's update routine: activates a loaded gate when the configuration holds raw-stream
// signatures.
VOID RAWStreamSigClientMonConfigUpdateHandler(AuthModCfg* cfg);

// Whether the stream is to be inspected: the raw-stream switch of the active configuration's
// IDSConfig is on, a raw-stream signature passes the connection's address test, and the peer is
// neither one of the host's addresses (loopback included) nor of family 0 nor the local address.
// The failure of a parameter read is logged and returned.
NTSTATUS IsRAWStreamSigStreamToMonitor(FFStream* stream, BOOLEAN* monitor);

// ---- SigAnalyzersConfig: the driver's copy of the fixed part of the active IDSConfig

NTSTATUS Initialize_SigAnalyzersConfig();
VOID Cleanup_SigAnalyzersConfig();
// Copies the fixed 225 bytes into `out` (zeros while the active configuration has no IDSConfig).
VOID SigAnalyzersConfig_Read(UCHAR* out);
