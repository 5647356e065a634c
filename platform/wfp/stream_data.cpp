// Stream data over net buffer lists: a net buffer's data starts at its current MDL and offset and
// runs DataLength bytes along the MDL chain; the stream runs through each list's net buffers and
// then the next list's.

#include "stream_data.h"

#include <algorithm>
#include <cstring>

#include "engine_internal.h"

namespace wfp {
namespace {

// The next net buffer of the stream after `buffer` of `list`, moving `list` on when it ends.
NET_BUFFER* next_buffer(NET_BUFFER_LIST*& list, NET_BUFFER* buffer) {
  if (buffer->Next != nullptr) return buffer->Next;
  for (list = list->Next; list != nullptr; list = list->Next) {
    if (list->FirstNetBuffer != nullptr) return list->FirstNetBuffer;
  }
  return nullptr;
}

}  // namespace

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

size_t copy_stream_bytes(const FWPS_STREAM_DATA_OFFSET0& from, UINT8* out, size_t count) {
  NET_BUFFER_LIST* list = from.netBufferList;
  NET_BUFFER* buffer = from.netBuffer;
  MDL* mdl = from.mdl;
  size_t into_mdl = from.mdlOffset;
  size_t left_in_buffer = buffer == nullptr ? 0 : buffer->DataLength - from.netBufferOffset;
  size_t copied = 0;
  while (copied < count && buffer != nullptr) {
    while (copied < count && left_in_buffer != 0 && mdl != nullptr) {
      size_t take = std::min({static_cast<size_t>(mdl->ByteCount) - into_mdl, left_in_buffer, count - copied});
      if (take != 0) {
        auto* base = static_cast<const UINT8*>(MmGetSystemAddressForMdlSafe(mdl, LowPagePriority | MdlMappingNoExecute));
        if (base == nullptr) return copied;
        std::memcpy(out + copied, base + into_mdl, take);
        copied += take;
        left_in_buffer -= take;
        into_mdl += take;
      }
      if (into_mdl >= mdl->ByteCount) {
        mdl = mdl->Next;
        into_mdl = 0;
      }
    }
    if (left_in_buffer != 0 && copied < count) return copied;  // the MDL chain ends before the data does
    buffer = next_buffer(list, buffer);
    if (buffer != nullptr) {
      mdl = buffer->CurrentMdl;
      into_mdl = buffer->CurrentMdlOffset;
      left_in_buffer = buffer->DataLength;
    }
  }
  return copied;
}

OwnedChain::OwnedChain(std::vector<UINT8> bytes) : bytes_(std::move(bytes)) {
  UINT8* data = bytes_.data();
  mdl_.Size = static_cast<CSHORT>(sizeof(MDL));
  mdl_.MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
  mdl_.StartVa = PAGE_ALIGN(data);
  mdl_.ByteOffset = BYTE_OFFSET(data);
  mdl_.ByteCount = static_cast<ULONG>(bytes_.size());
  mdl_.MappedSystemVa = data;
  buffer_.CurrentMdl = &mdl_;
  buffer_.MdlChain = &mdl_;
  buffer_.DataLength = static_cast<ULONG>(bytes_.size());
  list_.FirstNetBuffer = &buffer_;
}

}  // namespace wfp

extern "C" {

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
