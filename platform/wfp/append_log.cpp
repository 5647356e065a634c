// The log blocks' lists: one per size, each keeping what is given back (poisoned for
// AddressSanitizer meanwhile) up to a bound, beyond which blocks are freed.

#include "append_log.h"

#include <sanitizer/asan_interface.h>

#include <array>
#include <mutex>

namespace wfp {
namespace {

// What each size's list keeps at most: the logs of a few engines' worth of megabyte streams, little
// next to a test process's heap.
constexpr size_t kKeptPerSize = size_t{16} << 20;

class BlockLists {
 public:
  unsigned char* take(size_t size) {
    {
      std::lock_guard hold(lock_);
      std::vector<unsigned char*>& free = lists_[index_of(size)];
      if (!free.empty()) {
        unsigned char* block = free.back();
        free.pop_back();
        ASAN_UNPOISON_MEMORY_REGION(block, size);
        return block;
      }
    }
    return new unsigned char[size];
  }

  void give(unsigned char* block, size_t size) {
    {
      std::lock_guard hold(lock_);
      std::vector<unsigned char*>& free = lists_[index_of(size)];
      if (free.size() * size < kKeptPerSize) {
        ASAN_POISON_MEMORY_REGION(block, size);
        free.push_back(block);
        return;
      }
    }
    delete[] block;
  }

 private:
  static size_t index_of(size_t size) { return static_cast<size_t>(__builtin_ctzll(size / kSmallestLogBlock)); }

  std::mutex lock_;
  std::array<std::vector<unsigned char*>, kLogBlockSizes> lists_;
};

// Never destroyed: an engine's flows may still give blocks back while the process exits.
BlockLists& block_lists() {
  static auto* lists = new BlockLists;
  return *lists;
}

}  // namespace

unsigned char* take_log_block(size_t size) { return block_lists().take(size); }

void give_log_block(unsigned char* block, size_t size) { block_lists().give(block, size); }

}  // namespace wfp
