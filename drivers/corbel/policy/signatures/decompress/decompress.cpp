// Streaming inflation over zlib, its memory from the VarAlloc "tzli".
//
// Kernel mode; see corbel/decompress.h.

#include "corbel/decompress.h"

#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "km/pool.h"
#include "km/status.h"

namespace {

// zlib's blocks come from here: non-paged, zeroed and tagged "tzli", so the tests can count live
// blocks and fail allocations by that tag.
const VarAlloc gZlibAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tzli"), NormalPoolPriority,
                             kVarAllocZero | kVarAllocSizeClasses};

// Answers null on failure, which zlib reports as Z_MEM_ERROR.
voidpf zlib_alloc(voidpf, uInt items, uInt size) {
  const SIZE_T bytes = static_cast<SIZE_T>(items) * size;  // two 32-bit factors cannot overflow
  PVOID block = nullptr;
  return NT_SUCCESS(mem_alloc_n(&gZlibAlloc, bytes, &block)) ? block : nullptr;
}

void zlib_free(voidpf, voidpf block) {
  if (block != nullptr) mem_free_n(&gZlibAlloc, block);
}

// Flags holding both bits give Z_FINISH.
int flush_mode(ULONG flags) {
  if ((flags & kDecompressFinish) != 0) return Z_FINISH;
  if ((flags & kDecompressFlush) != 0) return Z_SYNC_FLUSH;
  return Z_NO_FLUSH;
}

}  // namespace

extern "C" {

// Answers success for any non-null context. A null output, an output_size whose low 32 bits are
// zero (such as 0x100000000), an unknown kind or a failed inflateInit2 leave active at 0, and
// later chunks are then ignored.
NTSTATUS Decompress_InitContext(ULONG kind, PVOID output, ULONG64 output_size, DecompressCtx* ctx) {
  if (ctx == nullptr) return STATUS_INVALID_PARAMETER;
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->output = static_cast<UCHAR*>(output);
  ctx->output_size = output_size;
  ctx->stream.zalloc = zlib_alloc;
  ctx->stream.zfree = zlib_free;
  if (output == nullptr || static_cast<uInt>(output_size) == 0) return STATUS_SUCCESS;
  int window_bits = 0;
  if (kind == kDecompressRawDeflate) {
    window_bits = -MAX_WBITS;
  } else if (kind == kDecompressGzip) {
    window_bits = MAX_WBITS + 16;
  } else {
    return STATUS_SUCCESS;
  }
  const int result = inflateInit2(&ctx->stream, window_bits);
  if (result != Z_OK) {
    LOG_DBG("inflateInit2 failed: %d", result);
    return STATUS_SUCCESS;
  }
  ctx->active = 1;
  return STATUS_SUCCESS;
}

NTSTATUS Decompress_ClearContext(DecompressCtx* ctx) {
  if (ctx == nullptr) return STATUS_SUCCESS;
  // A stream that never started (or has ended) answers Z_STREAM_ERROR and holds nothing.
  inflateEnd(&ctx->stream);
  ctx->active = 0;
  return STATUS_SUCCESS;
}

NTSTATUS Decompress_ProcessChunk(DecompressCtx* ctx, const VOID* input, ULONG length, ULONG flags,
                                 DecompressChunkRoutine callback, PVOID callback_context) {
  if (ctx == nullptr || ctx->active == 0) return STATUS_SUCCESS;
  if (callback == nullptr || (input == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  z_stream& stream = ctx->stream;
  const uInt buffer_size = static_cast<uInt>(ctx->output_size);
  const int mode = flush_mode(flags);
  stream.next_in = static_cast<Bytef*>(const_cast<VOID*>(input));
  stream.avail_in = length;
  NTSTATUS status = STATUS_SUCCESS;
  for (;;) {
    // A partial buffer held under no flush keeps filling across chunks. Output restarts at the
    // buffer's start only after a delivery.
    if (stream.avail_out == 0) {
      stream.next_out = ctx->output;
      stream.avail_out = buffer_size;
    }
    const int result = inflate(&stream, mode);
    // Z_BUF_ERROR only means no progress was possible. Any other error deactivates the context for
    // good and drops the bytes not yet delivered.
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      LOG_DBG("inflate failed: %d", result);
      ctx->active = 0;
      return status;
    }
    if (stream.avail_out == buffer_size) return status;
    const bool full = stream.avail_out == 0;
    // Without flush or finish, only full buffers go out. A 256-byte buffer and 5000 bytes of text
    // give 19 calls, and the 136-byte tail waits for a finish.
    if (!full && mode == Z_NO_FLUSH) return status;
    // The result is the last callback's status. A negative one stops the chunk but leaves the
    // context active.
    status = callback(callback_context, ctx->output, buffer_size - stream.avail_out);
    if (status < 0) return status;
    if (!full) {
      // Marks the delivered partial buffer as consumed, so the next chunk writes from its start.
      stream.avail_out = 0;
      return status;
    }
  }
}

}  // extern "C"
