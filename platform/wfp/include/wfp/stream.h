// The stream layer as callouts meet it: the data of one indication over net buffer lists, net
// buffers and MDLs, the callout's stream answer, and the routines that copy, inject and continue
// a stream. The records keep the platform's x64 layout; the routines their Windows names, extern "C".
#pragma once

#include <cstddef>

#include "km/mdl.h"
#include "km/types.h"
#include "ndis/ndis.h"
#include "wfp/injection.h"

// Direction and kind of an indication (FWPS_STREAM_DATA0::flags) or of an injection's data.
#define FWPS_STREAM_FLAG_RECEIVE 0x00000001u
#define FWPS_STREAM_FLAG_SEND 0x00000002u
#define FWPS_STREAM_FLAG_RECEIVE_EXPEDITED 0x00000004u
#define FWPS_STREAM_FLAG_SEND_EXPEDITED 0x00000008u
#define FWPS_STREAM_FLAG_RECEIVE_DISCONNECT 0x00000010u
#define FWPS_STREAM_FLAG_SEND_DISCONNECT 0x00000020u
#define FWPS_STREAM_FLAG_RECEIVE_ABORT 0x00000040u
#define FWPS_STREAM_FLAG_SEND_ABORT 0x00000080u
#define FWPS_STREAM_FLAG_RECEIVE_PUSH 0x00000100u
#define FWPS_STREAM_FLAG_SEND_NODELAY 0x00000200u

enum FWPS_STREAM_ACTION_TYPE : UINT32 {
  FWPS_STREAM_ACTION_NONE = 0,
  FWPS_STREAM_ACTION_ALLOW_CONNECTION = 1,
  FWPS_STREAM_ACTION_REQUEST_MORE_DATA = 2,
  FWPS_STREAM_ACTION_DROP_CONNECTION = 3,
  FWPS_STREAM_ACTION_DEFER = 4,
  FWPS_STREAM_ACTION_TYPE_MAX = 5,
};

// Where an indication's data starts: the list, its net buffer and the MDL holding the first byte,
// the byte's offset in that MDL and in the net buffer's data, and its offset in the whole chain.
struct FWPS_STREAM_DATA_OFFSET0 {
  NET_BUFFER_LIST* netBufferList;
  NET_BUFFER* netBuffer;
  MDL* mdl;
  SIZE_T mdlOffset;
  SIZE_T netBufferOffset;
  SIZE_T streamDataOffset;
};
static_assert(offsetof(FWPS_STREAM_DATA_OFFSET0, netBuffer) == 8);
static_assert(offsetof(FWPS_STREAM_DATA_OFFSET0, mdl) == 16);
static_assert(offsetof(FWPS_STREAM_DATA_OFFSET0, mdlOffset) == 24);
static_assert(offsetof(FWPS_STREAM_DATA_OFFSET0, netBufferOffset) == 32);
static_assert(offsetof(FWPS_STREAM_DATA_OFFSET0, streamDataOffset) == 40);
static_assert(sizeof(FWPS_STREAM_DATA_OFFSET0) == 48);

// One indication: dataLength bytes from dataOffset on, running across the net buffers of each list
// and the lists of the chain. A FIN or RST is an indication without data (no chain).
struct FWPS_STREAM_DATA0 {
  UINT32 flags;
  FWPS_STREAM_DATA_OFFSET0 dataOffset;
  SIZE_T dataLength;
  NET_BUFFER_LIST* netBufferListChain;
};
static_assert(offsetof(FWPS_STREAM_DATA0, dataOffset) == 8);
static_assert(offsetof(FWPS_STREAM_DATA0, dataLength) == 56);
static_assert(offsetof(FWPS_STREAM_DATA0, netBufferListChain) == 64);
static_assert(sizeof(FWPS_STREAM_DATA0) == 72);

// The layer data of a stream classification. The callout answers through streamAction and the
// classify output: a permit or block applies to the first countBytesEnforced bytes (0: all of
// them) and the rest is indicated again; REQUEST_MORE_DATA holds the data until countBytesRequired
// bytes are there; DEFER (inbound only) holds this and later data until FwpsStreamContinue0;
// DROP_CONNECTION ends the connection.
struct FWPS_STREAM_CALLOUT_IO_PACKET0 {
  FWPS_STREAM_DATA0* streamData;
  SIZE_T missedBytes;
  UINT32 countBytesRequired;
  SIZE_T countBytesEnforced;
  FWPS_STREAM_ACTION_TYPE streamAction;
};
static_assert(offsetof(FWPS_STREAM_CALLOUT_IO_PACKET0, missedBytes) == 8);
static_assert(offsetof(FWPS_STREAM_CALLOUT_IO_PACKET0, countBytesRequired) == 16);
static_assert(offsetof(FWPS_STREAM_CALLOUT_IO_PACKET0, countBytesEnforced) == 24);
static_assert(offsetof(FWPS_STREAM_CALLOUT_IO_PACKET0, streamAction) == 32);
static_assert(sizeof(FWPS_STREAM_CALLOUT_IO_PACKET0) == 40);

extern "C" {

// Copies up to bytesToCopy bytes of the indication, from its data offset on, into buffer;
// *bytesCopied is how many (at most the indication's length). Up to DISPATCH_LEVEL.
void FwpsCopyStreamDataToBuffer0(const FWPS_STREAM_DATA0* calloutStreamData, PVOID buffer, SIZE_T bytesToCopy,
                                 SIZE_T* bytesCopied);

// Appends dataLength bytes of the chain (each list's net buffers from their data start) to the
// flow's stream in the direction of streamFlags (FWPS_STREAM_FLAG_SEND* outbound, else inbound),
// in call order, also from inside a classification of the flow. A zero length with a DISCONNECT
// flag injects a FIN. The completion routine receives each list once, as the shared completion
// mode says (wfp/control/transport_injection.h). STATUS_INVALID_PARAMETER, nothing injected, for
// a handle not open for streams of the flow's family, flags other than 0, a missing completion
// routine, or a chain holding fewer bytes than dataLength; STATUS_FWP_NOT_FOUND for a flow the
// engine does not know or that has ended, or a callout without a context on the flow at the layer;
// STATUS_INSUFFICIENT_RESOURCES when an MDL of the chain cannot be mapped.
NTSTATUS FwpsStreamInjectAsync0(HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags, UINT64 flowId,
                                UINT32 calloutId, UINT16 layerId, UINT32 streamFlags, NET_BUFFER_LIST* netBufferList,
                                SIZE_T dataLength, FWPS_INJECT_COMPLETE0 completionFn, HANDLE completionContext);

// Ends a DEFER of the flow's inbound stream: what was held, with what came meanwhile, is indicated
// again (inside the call, or after the running classification of the stream when there is one).
// STATUS_FWP_NOT_FOUND for a flow the engine does not know or that has ended, or a callout without
// a context on the flow at the layer; STATUS_INVALID_DEVICE_STATE when the stream is not deferred.
NTSTATUS FwpsStreamContinue0(UINT64 flowId, UINT32 calloutId, UINT16 layerId, UINT32 streamFlags);

}  // extern "C"
