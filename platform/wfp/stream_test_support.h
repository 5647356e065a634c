// Chains of net buffer lists built by hand for the stream tests: any number of lists, net buffers
// and MDLs, with data that starts inside or after the first MDL and ends before the last one's end.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "km/km.h"
#include "ndis/ndis.h"

namespace stream_testing {

inline std::vector<UINT8> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const std::vector<UINT8>& bytes) { return {bytes.begin(), bytes.end()}; }

// One net buffer: the sizes of its MDLs, the bytes of the chain before its data, and its length.
struct BufferShape {
  std::vector<ULONG> mdl_sizes;
  ULONG data_offset;
  ULONG data_length;
  bool mappable = true;  // false: MDLs of locked pages with no system address yet
};

class HandChain {
 public:
  explicit HandChain(const std::vector<std::vector<BufferShape>>& lists) {
    size_t total = 0;
    for (const auto& list : lists) {
      for (const BufferShape& b : list) {
        for (ULONG size : b.mdl_sizes) total += size;
      }
    }
    memory_.resize(total);
    for (size_t i = 0; i < total; ++i) memory_[i] = static_cast<UINT8>(i * 7 + 3);
    size_t at = 0;
    NET_BUFFER_LIST* previous_list = nullptr;
    for (const auto& list_shape : lists) {
      NET_BUFFER_LIST& list = lists_.emplace_back();
      if (previous_list != nullptr) previous_list->Next = &list;
      previous_list = &list;
      NET_BUFFER* previous_buffer = nullptr;
      for (const BufferShape& shape : list_shape) {
        NET_BUFFER& buffer = buffers_.emplace_back();
        if (previous_buffer == nullptr) {
          list.FirstNetBuffer = &buffer;
        } else {
          previous_buffer->Next = &buffer;
        }
        previous_buffer = &buffer;
        std::vector<UINT8> chain_bytes;
        MDL* previous_mdl = nullptr;
        for (ULONG size : shape.mdl_sizes) {
          MDL* mdl = IoAllocateMdl(memory_.data() + at, size, FALSE, FALSE, nullptr);
          if (shape.mappable) {
            MmBuildMdlForNonPagedPool(mdl);
          } else {
            mdl->MdlFlags |= MDL_PAGES_LOCKED;
          }
          mdls_.push_back(mdl);
          chain_bytes.insert(chain_bytes.end(), memory_.begin() + static_cast<std::ptrdiff_t>(at),
                             memory_.begin() + static_cast<std::ptrdiff_t>(at + size));
          at += size;
          if (previous_mdl == nullptr) {
            buffer.MdlChain = mdl;
          } else {
            previous_mdl->Next = mdl;
          }
          previous_mdl = mdl;
        }
        buffer.DataOffset = shape.data_offset;
        buffer.DataLength = shape.data_length;
        buffer.CurrentMdl = buffer.MdlChain;
        buffer.CurrentMdlOffset = shape.data_offset;
        while (buffer.CurrentMdlOffset >= buffer.CurrentMdl->ByteCount) {
          buffer.CurrentMdlOffset -= buffer.CurrentMdl->ByteCount;
          buffer.CurrentMdl = buffer.CurrentMdl->Next;
        }
        data_.insert(data_.end(), chain_bytes.begin() + shape.data_offset,
                     chain_bytes.begin() + shape.data_offset + shape.data_length);
      }
    }
  }
  HandChain(const HandChain&) = delete;
  HandChain& operator=(const HandChain&) = delete;
  ~HandChain() {
    for (MDL* mdl : mdls_) IoFreeMdl(mdl);
  }

  NET_BUFFER_LIST* chain() { return &lists_.front(); }
  const std::vector<UINT8>& data() const { return data_; }
  size_t mdl_count() const { return mdls_.size(); }

 private:
  std::vector<UINT8> memory_;
  std::deque<NET_BUFFER_LIST> lists_;
  std::deque<NET_BUFFER> buffers_;
  std::vector<MDL*> mdls_;
  std::vector<UINT8> data_;
};

}  // namespace stream_testing
