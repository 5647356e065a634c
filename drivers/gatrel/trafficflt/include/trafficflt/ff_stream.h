// The stream handler contract of the traffic filter: the stream a provider offers its handler
// (FFStream), the pieces of its data (FFDataChunk), the handlers' answers (the action codes) and the
// statuses that travel between the framework and its handlers.
//
// What every handler of "StreamTraffic" may count on, whether the provider or the composite calls it:
// - A data call sees the chunk's bytes [offset, offset + size) of the chunk's item. An answer counts
//   bytes from the chunk's first byte: success with an action applies it to the first `bytes` bytes,
//   and a handler that finished part of the data answers success for that part and is called again
//   with the rest.
// - STATUS_FF_MORE_DATA consumes nothing: `bytes` is the number of buffered bytes the handler wants
//   before its next call (0, or no more than it has: at the next chunk). Only the composite buffers;
//   the provider takes the answer as a failure. Success for 0 bytes of a non-empty chunk is
//   answered alike by the composite (it waits for the next chunk) and refused by the provider
//   (STATUS_FF_INVALID_ANSWER).
// - A chunk carrying kFFChunkDisconnect or kFFChunkAbort is the last of its direction: it reaches
//   the handler whatever the handler waits for, and "more data" in answer to it permits everything
//   buffered. An end flag travels once, with the chunk that reaches the end of its direction's
//   buffered bytes (an empty one when those were blocked).
// - The composite holds at most kFFStreamBufferBound bytes per sub-handler and direction: a handler
//   that asks for more, or still waits with that much buffered, fails the stream with
//   STATUS_FF_MALFORMED_DATA (the provider then disconnects the connection).
//
// Kernel mode, up to DISPATCH_LEVEL: one stream's calls come one at a time, under its provider's
// processing lock.
#pragma once

#include "km/status.h"
#include "km/types.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/ff_traffic.h"

// ---- Statuses between the framework and its handlers

// More data is needed (with the number of bytes wanted); the same value as the items' end of data.
constexpr NTSTATUS STATUS_FF_MORE_DATA = STATUS_FF_END_OF_DATA;
constexpr NTSTATUS STATUS_FF_MALFORMED_DATA = NTSTATUS_VALUE(0xE0010002);
constexpr NTSTATUS STATUS_FF_NOT_THIS_PROTOCOL = NTSTATUS_VALUE(0xE0010003);
// A handler's answer failed the provider's checks.
constexpr NTSTATUS STATUS_FF_INVALID_ANSWER = NTSTATUS_VALUE(0xE0010004);
// A success: the message was absorbed or replaced, so the received frame is not passed on.
constexpr NTSTATUS STATUS_FF_ABSORBED = NTSTATUS_VALUE(0x20010001);

// The most a sub-handler may keep buffered in one direction: the largest SMB frame (2^24 bytes of
// message behind a 4-byte header), less one.
constexpr ULONG64 kFFStreamBufferBound = (1ull << 24) + 3;

// ---- Actions

// on_stream_create
constexpr ULONG kFFCreateNotInterested = 0;
constexpr ULONG kFFCreateHandle = 1;
constexpr ULONG kFFCreateHandleAbsorbing = 2;  // accepted by the composite (dominates 1), refused by the provider
constexpr ULONG kFFCreateDisconnect = 3;
constexpr ULONG kFFCreateDisconnectOnly = 4;  // the provider disconnects; the composite refuses it

// on_stream_data_item
constexpr ULONG kFFDataPermit = 0;
constexpr ULONG kFFDataBlock = 1;
constexpr ULONG kFFDataAbsorb = 2;  // the handler passes on data of its own through the stream
constexpr ULONG kFFDataAbandon = 3;

// ---- Chunks

// FFDataChunk.flags
constexpr ULONG kFFChunkDisconnect = 0x01;  // the sending side closed its direction
constexpr ULONG kFFChunkExpedited = 0x02;
constexpr ULONG kFFChunkAbort = 0x80;  // the connection was reset
constexpr ULONG kFFChunkEndFlags = kFFChunkDisconnect | kFFChunkAbort;

// A piece of a stream's data: the bytes [offset, offset + size) of `item`. Chunks carrying an end
// flag may have size 0.
struct FFDataChunk {
  UCHAR in;  // 1 inbound (received), 0 outbound (sent)
  ULONG flags;
  FFDataItem* item;
  ULONG64 offset;
  ULONG64 size;
};

// ---- Streams

// get_param's ids and the sizes they take exactly.
constexpr ULONG kFFStreamParamIsInbound = 1;    // 1 byte: 1 when the connection is inbound
constexpr ULONG kFFStreamParamLocalAddr = 2;    // NetAddr (21 bytes)
constexpr ULONG kFFStreamParamRemoteAddr = 3;   // NetAddr (21 bytes)
constexpr ULONG kFFStreamParamClientInfo = 4;   // ConnClientInfo (17 bytes)

// The operations, in slot order.
struct FFStreamOps {
  // STATUS_BUFFER_TOO_SMALL below the parameter's size, STATUS_INVALID_BUFFER_SIZE above it,
  // STATUS_INVALID_PARAMETER for an unknown id; a stream whose connection is gone answers the
  // look-up's failure.
  NTSTATUS (*get_param)(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer);
  // Passes the chunk's bytes on in the chunk's direction, then its end flags.
  NTSTATUS (*inject_data_item)(FFStream* stream, const FFDataChunk* chunk);
};

// What every stream begins with.
struct FFStream {
  const FFStreamOps* ops;
};

// ---- The composite stream handler

// The constructor of "StreamTraffic"'s composite: a new composite ("trch") with one reference for
// the caller. *composite is cleared first; STATUS_INVALID_PARAMETER without it; an allocation
// failure is returned.
NTSTATUS CSH_CreateCompositeHandler(FFTrafficType* type, FFCompositeHandler** composite);
