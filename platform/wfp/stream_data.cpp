// Stream data over net buffer lists: a net buffer's data starts at its current MDL and offset and
// runs DataLength bytes along the MDL chain; the stream runs through each list's net buffers and
// then the next list's.

#include "stream_data.h"

#include <algorithm>
#include <cstring>

#include "base/clear_record.h"
#include "engine_internal.h"

namespace wfp {

// Follows stream order. It returns the next net buffer in the same list, or else the first buffer
// of a later list, skipping lists that have none. It updates `list` in place so the caller knows
// which list owns the returned buffer, and returns null at the end of the chain.
NET_BUFFER* next_stream_buffer(NET_BUFFER_LIST*& list, NET_BUFFER* buffer) {
  if (buffer->Next != nullptr) return buffer->Next;
  for (list = list->Next; list != nullptr; list = list->Next) {
    if (list->FirstNetBuffer != nullptr) return list->FirstNetBuffer;
  }
  return nullptr;
}

// Sums DataLength over every buffer of every list. A list with no net buffer fails the whole chain
// and leaves *length untouched. A null chain succeeds with length 0.
bool stream_chain_length(const NET_BUFFER_LIST* chain, size_t* length) {
  size_t total = 0;
  for (const NET_BUFFER_LIST* list = chain; list != nullptr; list = list->Next) {
    if (list->FirstNetBuffer == nullptr) return false;
    for (const NET_BUFFER* buffer = list->FirstNetBuffer; buffer != nullptr; buffer = buffer->Next) {
      total += buffer->DataLength;
    }
  }
  *length = total;
  return true;
}

// Skips whole buffers until the position falls inside one, then walks the MDLs from the buffer's
// current MDL, counting from CurrentMdlOffset. For example, with buffers of 10 and 20 bytes,
// position 15 lands 5 bytes into the second buffer. It fails when the position is at or past the
// end, or when the MDL chain runs out first.
bool stream_offset_at(NET_BUFFER_LIST* chain, size_t position, FWPS_STREAM_DATA_OFFSET0* offset) {
  size_t consumed = 0;
  for (NET_BUFFER_LIST* list = chain; list != nullptr; list = list->Next) {
    for (NET_BUFFER* buffer = list->FirstNetBuffer; buffer != nullptr; buffer = buffer->Next) {
      if (position >= consumed + buffer->DataLength) {
        consumed += buffer->DataLength;
        continue;
      }
      size_t into_buffer = position - consumed;
      MDL* mdl = buffer->CurrentMdl;
      size_t into_mdl = buffer->CurrentMdlOffset + into_buffer;
      while (mdl != nullptr && into_mdl >= mdl->ByteCount) {
        into_mdl -= mdl->ByteCount;
        mdl = mdl->Next;
      }
      if (mdl == nullptr) return false;
      *offset = {list, buffer, mdl, into_mdl, into_buffer, position};
      return true;
    }
  }
  return false;
}

// Returns the count walk_stream_bytes gives back, which callers take as the number of bytes
// copied. `out` must have room for `count` bytes.
size_t copy_stream_bytes(const FWPS_STREAM_DATA_OFFSET0& from, UINT8* out, size_t count) {
  return walk_stream_bytes(from, count, [&](const UINT8* piece, size_t length) {
    std::memcpy(out, piece, length);
    out += length;
  });
}

// Presents the span as a single list holding one buffer and one MDL, with the span itself as the
// mapped address. No bytes are copied, so the span must outlive the chain.
BytesChain::BytesChain(std::span<const UINT8> bytes) {
  platform::clear_record(mdl_);
  platform::clear_record(buffer_);
  platform::clear_record(list_);
  // The engine only reads the bytes, and so do the callouts it shows them to.
  auto* data = const_cast<UINT8*>(bytes.data());
  mdl_.Size = static_cast<CSHORT>(sizeof(MDL));
  mdl_.MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
  mdl_.StartVa = PAGE_ALIGN(data);
  mdl_.ByteOffset = BYTE_OFFSET(data);
  mdl_.ByteCount = static_cast<ULONG>(bytes.size());
  mdl_.MappedSystemVa = data;
  buffer_.CurrentMdl = &mdl_;
  buffer_.MdlChain = &mdl_;
  buffer_.DataLength = static_cast<ULONG>(bytes.size());
  list_.FirstNetBuffer = &buffer_;
}

}  // namespace wfp

extern "C" {

// Copies at most dataLength bytes, however large the callout's buffer is. With a null record,
// buffer or chain it copies nothing, and it still writes 0 when bytesCopied is given.
void FwpsCopyStreamDataToBuffer0(const FWPS_STREAM_DATA0* calloutStreamData, PVOID buffer, SIZE_T bytesToCopy,
                                 SIZE_T* bytesCopied) {
  wfp::require_at_most_dispatch("FwpsCopyStreamDataToBuffer0");
  SIZE_T copied = 0;
  if (calloutStreamData != nullptr && buffer != nullptr && calloutStreamData->netBufferListChain != nullptr) {
    copied = wfp::copy_stream_bytes(calloutStreamData->dataOffset, static_cast<UINT8*>(buffer),
                                    std::min(bytesToCopy, calloutStreamData->dataLength));
    wfp::strike_link_fault(wfp::engine(), calloutStreamData->netBufferListChain);
  }
  if (bytesCopied != nullptr) *bytesCopied = copied;
}

}  // extern "C"
