// The chunked transfer decoder.

#include <algorithm>

#include "common/memory.h"
#include "http_internal.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/status.h"
#include "trafficflt/http/http_transfer_decoder.h"

namespace {

// Each decoder block holds the HttpTransferDecoder followed by its `capacity`-byte buffer, so one
// free releases both.
const VarAlloc decoder_blocks = {kVarAllocDefaultNonPaged, km::pool_tag("trHt"), NormalPoolPriority, 0};

// The buffer starts right after the struct, inside the block that Setup sized as
// sizeof(HttpTransferDecoder) + capacity.
PUCHAR buffer_of(HttpTransferDecoder* decoder) { return reinterpret_cast<PUCHAR>(decoder + 1); }

// Hands the buffer's first `length` bytes to the next consumer.
NTSTATUS pass_on(HttpTransferDecoder* decoder, HttpBodyRecord* record, ULONG64 length) {
  // This overwrites the caller's record. Decode keeps its own `in`/`end` pointers, so later bytes
  // of the input are still read correctly.
  record->data = buffer_of(decoder);
  record->length = length;
  return decoder->next(record);
}

}  // namespace

VOID HttpTransferDecoderFree(HttpTransferDecoder* decoder) {
  if (decoder != nullptr) mem_free_n(&decoder_blocks, decoder);
}

// `*consumer` becomes `next` before any allocation, so a failed setup leaves a chain that passes
// bytes on undecoded. The capacity clamp works as in these examples: a request of 100 becomes
// kHttpDecoderMinCapacity, and ~0 becomes kHttpDecoderCapacityLimit.
NTSTATUS HttpTransferDecoderSetup(HttpTransferDecoder** slot, HttpBodyConsumer* consumer, ULONG kind,
                                  HttpBodyConsumer next, ULONG64 requested) {
  if (slot == nullptr || consumer == nullptr || next == nullptr) return STATUS_INVALID_PARAMETER;
  *consumer = next;
  // Never above the limit, so the block's size cannot wrap.
  const ULONG64 capacity = std::max(std::min(requested, kHttpDecoderCapacityLimit), kHttpDecoderMinCapacity);
  HttpTransferDecoder* decoder = *slot;
  // The slot is cleared together with the free, so a failed allocation below never leaves a freed
  // pointer in it.
  if (decoder != nullptr && decoder->capacity != capacity) {
    HttpTransferDecoderFree(decoder);
    decoder = nullptr;
    *slot = nullptr;
  }
  if (decoder == nullptr) {
    PVOID block;
    const NTSTATUS status =
        mem_alloc_n(&decoder_blocks, sizeof(HttpTransferDecoder) + static_cast<SIZE_T>(capacity), &block);
    if (!NT_SUCCESS(status)) return status;
    decoder = static_cast<HttpTransferDecoder*>(block);
    decoder->capacity = capacity;
    // A fresh decoder is stopped. Only the chunked kind below arms it and routes the chain through
    // HttpTransferDecode.
    decoder->state = kHttpTransferStopped;
    decoder->chunk_left = 0;
    *slot = decoder;
  }
  decoder->kind = kind;
  decoder->next = next;
  decoder->requested = requested;
  // A reused decoder is reset too, dropping any partial chunk left from an earlier message.
  if (kind == kHttpTransferChunked) {
    decoder->state = kHttpChunkSize;
    decoder->chunk_left = 0;
    *consumer = HttpTransferDecode;
  }
  return STATUS_SUCCESS;
}

// Decoding state persists across calls, so size lines, CRLFs and chunk data may be split anywhere.
// Data collects in the buffer. Full buffers are passed on mid-call only when `requested` exceeds
// the capacity. Every call that reaches the loop ends with one pass_on, even one of zero bytes.
NTSTATUS HttpTransferDecode(HttpBodyRecord* record) {
  if (record->decoders == nullptr) return STATUS_INVALID_PARAMETER;
  HttpTransferDecoder* decoder = record->request_side ? record->decoders->request : record->decoders->response;
  if (decoder == nullptr) return STATUS_INVALID_PARAMETER;
  if (decoder->state == kHttpTransferStopped) return STATUS_SUCCESS;

  const UCHAR* in = record->data;
  const UCHAR* const end = in + record->length;
  PUCHAR buffer = buffer_of(decoder);
  ULONG64 filled = 0;
  while (in < end && decoder->state != kHttpTransferStopped) {
    const UCHAR c = *in;
    switch (decoder->state) {
      case kHttpChunkSize:
        if (http_is_hex_digit(static_cast<CHAR>(c))) {
          // A size past 2^64 - 1 stops decoding instead of wrapping.
          if (decoder->chunk_left >> 60 != 0) {
            decoder->state = kHttpTransferStopped;
            break;
          }
          decoder->chunk_left = decoder->chunk_left * 16 + http_hex_value(static_cast<CHAR>(c));
          ++in;
        } else if (c == '\r') {
          decoder->state = kHttpChunkSizeLf;
          ++in;
        } else {
          // Only CR may end the size digits, so a ';' extension or a blank stops decoding.
          decoder->state = kHttpTransferStopped;  // a chunk extension too
        }
        break;
      case kHttpChunkSizeLf:
        if (c == '\n') {
          ++in;
          // A zero size marks the last chunk. Trailers after it are never read.
          decoder->state = decoder->chunk_left != 0 ? kHttpChunkData : kHttpTransferStopped;
        } else {
          decoder->state = kHttpTransferStopped;
        }
        break;
      case kHttpChunkData: {
        // The copy is bounded by the chunk's remainder, the free buffer space and the input left.
        // For example, a 26-byte chunk with 10 input bytes copies 10.
        const ULONG64 n = std::min({decoder->chunk_left, decoder->capacity - filled, static_cast<ULONG64>(end - in)});
        RtlCopyMemory(buffer + filled, in, static_cast<SIZE_T>(n));
        in += n;
        filled += n;
        decoder->chunk_left -= n;
        if (decoder->chunk_left == 0) decoder->state = kHttpChunkDataCr;
        if (filled == decoder->capacity) {
          // Here the caller wanted no more than one buffer, so decoding stops. The full buffer
          // goes out through the final pass_on.
          if (decoder->requested <= decoder->capacity) {
            decoder->state = kHttpTransferStopped;
            break;
          }
          const NTSTATUS status = pass_on(decoder, record, filled);
          filled = 0;
          if (!NT_SUCCESS(status)) return status;
        }
        break;
      }
      case kHttpChunkDataCr:
        if (c == '\r') {
          ++in;
          decoder->state = kHttpChunkDataLf;
        } else {
          decoder->state = kHttpTransferStopped;
        }
        break;
      case kHttpChunkDataLf:
        if (c == '\n') {
          ++in;
          decoder->state = kHttpChunkSize;
        } else {
          decoder->state = kHttpTransferStopped;
        }
        break;
      default:
        decoder->state = kHttpTransferStopped;
        break;
    }
  }
  // Any bytes collected before a stop are still delivered here.
  return pass_on(decoder, record, filled);
}
