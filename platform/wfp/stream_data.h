// The bytes of a stream indication: walking a chain of net buffer lists, their net buffers and
// MDLs, and chains the engine makes over bytes it is given or holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "wfp/stream.h"

namespace wfp {

// The bytes of the chain (every list's net buffers from their data start) in *length; false when a
// list has no net buffer.
bool stream_chain_length(const NET_BUFFER_LIST* chain, size_t* length);

// Where the byte at `position` of the chain lies; false past its end.
bool stream_offset_at(NET_BUFFER_LIST* chain, size_t position, FWPS_STREAM_DATA_OFFSET0* offset);

// The next net buffer of the stream after `buffer` of `list`, moving `list` on when it ends.
NET_BUFFER* next_stream_buffer(NET_BUFFER_LIST*& list, NET_BUFFER* buffer);

// The walk of walk_stream_bytes over the chain's net buffers and MDLs, a run at a time: apart, so
// that the usual walk of one run stays small enough to inline into its caller.
template <typename Visit>
[[gnu::noinline]] size_t walk_stream_runs(const FWPS_STREAM_DATA_OFFSET0& from, size_t count, Visit visit) {
  NET_BUFFER_LIST* list = from.netBufferList;
  NET_BUFFER* buffer = from.netBuffer;
  MDL* mdl = from.mdl;
  size_t into_mdl = from.mdlOffset;
  size_t left_in_buffer = buffer == nullptr ? 0 : buffer->DataLength - from.netBufferOffset;
  size_t walked = 0;
  while (walked < count && buffer != nullptr) {
    while (walked < count && left_in_buffer != 0 && mdl != nullptr) {
      size_t take = std::min({static_cast<size_t>(mdl->ByteCount) - into_mdl, left_in_buffer, count - walked});
      if (take != 0) {
        auto* base =
            static_cast<const UINT8*>(MmGetSystemAddressForMdlSafe(mdl, LowPagePriority | MdlMappingNoExecute));
        if (base == nullptr) return walked;
        visit(base + into_mdl, take);
        walked += take;
        left_in_buffer -= take;
        into_mdl += take;
      }
      if (into_mdl >= mdl->ByteCount) {
        mdl = mdl->Next;
        into_mdl = 0;
      }
    }
    if (left_in_buffer != 0 && walked < count) return walked;  // the MDL chain ends before the data does
    buffer = next_stream_buffer(list, buffer);
    if (buffer != nullptr) {
      mdl = buffer->CurrentMdl;
      into_mdl = buffer->CurrentMdlOffset;
      left_in_buffer = buffer->DataLength;
    }
  }
  return walked;
}

// Hands up to `count` bytes from the offset on, across MDLs, net buffers and lists, to
// `visit(const UINT8* bytes, size_t length)` one mapped run at a time. Answers how many: fewer
// when the chain ends or an MDL cannot be mapped.
template <typename Visit>
size_t walk_stream_bytes(const FWPS_STREAM_DATA_OFFSET0& from, size_t count, Visit visit) {
  MDL* mdl = from.mdl;
  const size_t into_mdl = from.mdlOffset;
  // Most walks lie in one MDL of one net buffer: one run, without the loops.
  if (count != 0 && mdl != nullptr && from.netBuffer != nullptr && into_mdl < mdl->ByteCount &&
      count <= mdl->ByteCount - into_mdl && count <= from.netBuffer->DataLength - from.netBufferOffset) {
    auto* base = static_cast<const UINT8*>(MmGetSystemAddressForMdlSafe(mdl, LowPagePriority | MdlMappingNoExecute));
    if (base == nullptr) return 0;
    visit(base + into_mdl, count);
    return count;
  }
  return walk_stream_runs(from, count, visit);
}

// Copies up to `count` bytes from the offset on into `out` (walk_stream_bytes); answers how many.
size_t copy_stream_bytes(const FWPS_STREAM_DATA_OFFSET0& from, UINT8* out, size_t count);

// One list with one net buffer over one MDL of non-paged memory, over bytes the caller keeps
// while the chain is in use. Made for every indication of bytes: its records are cleared with
// stores written out (base/clear_record.h).
class BytesChain {
 public:
  explicit BytesChain(std::span<const UINT8> bytes);
  BytesChain(const BytesChain&) = delete;
  BytesChain& operator=(const BytesChain&) = delete;

  NET_BUFFER_LIST* chain() { return &list_; }
  size_t size() const { return buffer_.DataLength; }

 private:
  MDL mdl_;
  NET_BUFFER buffer_;
  NET_BUFFER_LIST list_;
};

// Bytes the engine holds, as a BytesChain over them.
class OwnedChain {
 public:
  explicit OwnedChain(std::vector<UINT8> bytes) : bytes_(std::move(bytes)), chain_(bytes_) {}
  OwnedChain(const OwnedChain&) = delete;
  OwnedChain& operator=(const OwnedChain&) = delete;

  NET_BUFFER_LIST* chain() { return chain_.chain(); }
  size_t size() const { return chain_.size(); }

 private:
  std::vector<UINT8> bytes_;
  BytesChain chain_;
};

}  // namespace wfp
