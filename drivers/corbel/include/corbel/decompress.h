// Streaming inflation for the stream handlers: the caller owns a DecompressCtx and an output
// buffer, feeds compressed chunks as they arrive and receives the inflated bytes through a
// callback, one output buffer at a time. zlib's memory comes from Corbel's non-paged allocator
// "tzli".
//
// Kernel mode, up to DISPATCH_LEVEL. A context belongs to one stream and is used by one thread at a
// time.
#pragma once

#include <zlib.h>

#include "common/export.h"
#include "km/types.h"

// Decompress_InitContext's kinds.
constexpr ULONG kDecompressRawDeflate = 1;
constexpr ULONG kDecompressGzip = 2;

// Decompress_ProcessChunk's flags: deliver the partial buffer too (Z_SYNC_FLUSH), or finish the
// stream (Z_FINISH, which wins).
constexpr ULONG kDecompressFlush = 1;
constexpr ULONG kDecompressFinish = 2;

// Placed and owned by the caller.
struct DecompressCtx {
  z_stream stream;
  UCHAR* output;
  ULONG64 output_size;  // only the low 32 bits are used
  UCHAR active;         // 1 while the stream may be fed
};

// Receives `length` inflated bytes at `data` (the caller's output buffer); a negative status stops
// the chunk.
using DecompressChunkRoutine = NTSTATUS (*)(PVOID context, PVOID data, ULONG64 length);

extern "C" {

// Zeroes the context, records the buffer and starts an inflate stream of `kind`. Always
// STATUS_SUCCESS (STATUS_INVALID_PARAMETER only for a null context): the context is active only
// for kind 1 or 2, a buffer of a size whose low 32 bits are not 0, and a stream zlib could start.
DRIVER_EXPORT NTSTATUS Decompress_InitContext(ULONG kind, PVOID output, ULONG64 output_size, DecompressCtx* ctx);

// Ends the inflate stream, freeing its memory, and leaves the context inactive. STATUS_SUCCESS
// (null does nothing).
DRIVER_EXPORT NTSTATUS Decompress_ClearContext(DecompressCtx* ctx);

// Inflates one chunk. Without flags the callback sees full buffers only and the tail stays for the
// next chunk; a flush or finish delivers the tail too. Returns the last status the callback
// returned: 0 when it was not called or the context is inactive (or null). A stream error (corrupt
// data, a dictionary request, no memory) makes the context inactive for good; the end of the
// stream leaves it active. STATUS_INVALID_PARAMETER for a null callback or null input with a
// length.
DRIVER_EXPORT NTSTATUS Decompress_ProcessChunk(DecompressCtx* ctx, const VOID* input, ULONG length, ULONG flags,
                                               DecompressChunkRoutine callback, PVOID callback_context);

}  // extern "C"
