// The bytes of a stream indication: walking a chain of net buffer lists, their net buffers and
// MDLs, and the engine's own copies of data it holds.
#pragma once

#include <cstddef>
#include <vector>

#include "wfp/stream.h"

namespace wfp {

// The bytes of the chain (every list's net buffers from their data start) in *length; false when a
// list has no net buffer.
bool stream_chain_length(const NET_BUFFER_LIST* chain, size_t* length);

// Where the byte at `position` of the chain lies; false past its end.
bool stream_offset_at(NET_BUFFER_LIST* chain, size_t position, FWPS_STREAM_DATA_OFFSET0* offset);

// Copies up to `count` bytes from the offset on, across MDLs, net buffers and lists. Answers how
// many: fewer when the chain ends or an MDL cannot be mapped.
size_t copy_stream_bytes(const FWPS_STREAM_DATA_OFFSET0& from, UINT8* out, size_t count);

// Bytes the engine holds, as one list with one net buffer over one MDL of non-paged memory.
class OwnedChain {
 public:
  explicit OwnedChain(std::vector<UINT8> bytes);
  OwnedChain(const OwnedChain&) = delete;
  OwnedChain& operator=(const OwnedChain&) = delete;

  NET_BUFFER_LIST* chain() { return &list_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<UINT8> bytes_;
  MDL mdl_{};
  NET_BUFFER buffer_{};
  NET_BUFFER_LIST list_{};
};

}  // namespace wfp
