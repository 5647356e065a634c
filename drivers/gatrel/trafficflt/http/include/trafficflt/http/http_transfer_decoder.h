// The chunked transfer decoder: one stage of the HTTP stream handler's chain of body consumers,
// one per side of an HTTP request. It accepts only the plain chunk syntax; anything else, a chunk
// extension included, stops decoding for the rest of the message, and so does the last chunk
// (trailers are not read).
//
// Kernel mode, up to DISPATCH_LEVEL; no lock: a decoder belongs to the one side of one request the
// handler inspects under its connection's lock.
#pragma once

#include "km/types.h"

// Transfer kinds.
constexpr ULONG kHttpTransferNone = 0;
constexpr ULONG kHttpTransferChunked = 1;

// The decoded bytes of one call are gathered in a buffer of max(min(requested, this), 4096) bytes.
constexpr ULONG64 kHttpDecoderCapacityLimit = 64 * 1024;
constexpr ULONG64 kHttpDecoderMinCapacity = 4096;

// Decoder states.
enum HttpTransferState : ULONG {
  kHttpChunkSize = 0,       // reading the hex digits of a chunk size
  kHttpChunkSizeLf = 1,     // after the size line's CR
  kHttpChunkData = 2,       // copying chunk data
  kHttpChunkDataCr = 3,     // after the chunk data
  kHttpChunkDataLf = 4,     // after its CR
  kHttpTransferStopped = 5  // an error, the last chunk or a full buffer
};

struct HttpBodyRecord;

// A stage of the body chain: gets the data in the record, answers its status.
typedef NTSTATUS (*HttpBodyConsumer)(HttpBodyRecord* record);

// A decoder ("trHt"), followed by its buffer of `capacity` bytes.
struct HttpTransferDecoder {
  ULONG kind;
  HttpBodyConsumer next;
  ULONG state;
  ULONG64 chunk_left;
  ULONG64 capacity;
  // The size the handler asked for: when it exceeds the capacity, a full buffer goes to the next
  // consumer and decoding goes on in the emptied buffer; otherwise a full buffer stops decoding.
  ULONG64 requested;
};

// The decoders of the two sides of an HTTP request.
struct HttpRequestDecoders {
  HttpTransferDecoder* request;
  HttpTransferDecoder* response;
};

// What the chain passes from stage to stage.
struct HttpBodyRecord {
  UCHAR request_side;  // nonzero: the request's decoder; zero: the response's
  HttpRequestDecoders* decoders;
  const UCHAR* data;
  ULONG64 length;
};

// Prepares a side for a message: *consumer becomes `next` (pass-through); the decoder in *slot is
// replaced when its capacity differs (freed first, so a failed allocation leaves the slot empty
// and answers the allocator's status) and allocated when missing; it takes the kind and `next`.
// For kHttpTransferChunked it starts from the first size line and *consumer becomes
// HttpTransferDecode. STATUS_INVALID_PARAMETER, with nothing changed, for a null argument.
NTSTATUS HttpTransferDecoderSetup(HttpTransferDecoder** slot, HttpBodyConsumer* consumer, ULONG kind,
                                  HttpBodyConsumer next, ULONG64 requested);

// Decodes the record's data into the side's buffer and calls the next consumer with the decoded
// bytes (as the record's data); answers its status, or STATUS_SUCCESS without calling it once the
// decoder has stopped. STATUS_INVALID_PARAMETER when the side has no decoder.
NTSTATUS HttpTransferDecode(HttpBodyRecord* record);

// Frees a decoder; null is ignored.
VOID HttpTransferDecoderFree(HttpTransferDecoder* decoder);
