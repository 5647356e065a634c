// What the engine logs as it goes (the bytes a stream's receiver got, blocked or absorbed, the
// stream's events, the stream injections and their completions): appended to blocks, so a long log
// never moves what it already holds, and the blocks come from and go back to lists the process
// keeps, so a log takes no fresh pages from the system for every engine and flow that logs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace wfp {

// The n-th block of a log: the first is small, each next one twice the size up to the largest, so a
// flow that logs a few records keeps a few kilobytes and one that logs megabytes takes a block
// once every 256 KiB.
inline constexpr size_t kSmallestLogBlock = size_t{4} << 10;
inline constexpr size_t kLogBlockSizes = 7;  // 4 KiB to 256 KiB
constexpr size_t log_block_size(size_t block) { return kSmallestLogBlock << std::min(block, kLogBlockSizes - 1); }
// A block of that size, from the lists or new; back to the lists (or freed when they hold enough).
unsigned char* take_log_block(size_t size);
void give_log_block(unsigned char* block, size_t size);

// Memory by address, for the processor's prefetch.
struct MemoryRange {
  uintptr_t start = 0;
  size_t bytes = 0;
};

// Asks the processor to bring the range in for writing (at most its first 4 KiB: beyond that the
// processor's own prefetch follows a long copy), so that a copy into it made a while later does
// not wait for the memory. The range is read under the log's lock and the prefetch made after the
// section, which stays as short as it was. Four cache lines a step, so the loop's own instructions
// stay few; the last step may reach a few lines past the range, which a prefetch may (it never
// faults).
inline void prefetch_for_write(const MemoryRange& range) {
  constexpr size_t kMostBytes = size_t{4} << 10;
  const uintptr_t end = range.start + std::min(range.bytes, kMostBytes);
  for (uintptr_t line = range.start; line < end; line += 256) {
    __builtin_prefetch(reinterpret_cast<const void*>(line), 1, 3);
    __builtin_prefetch(reinterpret_cast<const void*>(line + 64), 1, 3);
    __builtin_prefetch(reinterpret_cast<const void*>(line + 128), 1, 3);
    __builtin_prefetch(reinterpret_cast<const void*>(line + 192), 1, 3);
  }
}

// Items appended in order, read by index; plain records only.
template <typename T>
class AppendLog {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(std::max_align_t));

 public:
  AppendLog() = default;
  ~AppendLog() { release(); }
  AppendLog(AppendLog&& other) noexcept { swap(other); }
  AppendLog& operator=(AppendLog&& other) noexcept {
    AppendLog taken(std::move(other));
    swap(taken);
    return *this;
  }

  size_t size() const { return size_; }

  void append(const T* items, size_t count) {
    while (count != 0) {
      if (room_ == 0) grow();
      const size_t take = std::min(room_, count);
      std::memcpy(next_, items, take * sizeof(T));
      next_ += take;
      room_ -= take;
      size_ += take;
      items += take;
      count -= take;
    }
  }
  // Where the next `count` items go, as far as the last block reaches: read under the log's lock,
  // for prefetch_for_write after it.
  MemoryRange tail(size_t count) const {
    return {reinterpret_cast<uintptr_t>(next_), std::min(room_, count) * sizeof(T)};
  }

  // Answers the item in the log, which stays where it is as long as the log.
  T& push_back(const T& item) {
    if (room_ == 0) grow();
    T* added = new (next_) T(item);  // built in place: a copy through memory would stall on the item's stores
    ++next_;
    --room_;
    ++size_;
    return *added;
  }

  T& operator[](size_t index) { return *at(index); }
  const T& operator[](size_t index) const { return *at(index); }

  // Copies up to `count` items from `offset` on into `out`; answers how many.
  size_t read(size_t offset, T* out, size_t count) const {
    size_t copied = 0;
    for (size_t i = 0, start = 0; i < blocks_.size() && copied < count && offset < size_; ++i) {
      const size_t end = std::min(start + capacity(i), size_);
      if (offset < end) {
        const size_t take = std::min(end - offset, count - copied);
        std::memcpy(out + copied, blocks_[i] + (offset - start) * sizeof(T), take * sizeof(T));
        copied += take;
        offset += take;
      }
      start = end;
    }
    return copied;
  }

  template <typename Visit>
  void for_each(Visit visit) const {
    for (size_t i = 0, left = size_; i < blocks_.size(); ++i) {
      const T* items = reinterpret_cast<const T*>(blocks_[i]);
      for (size_t k = 0, n = std::min(capacity(i), left); k < n; ++k) visit(items[k]);
      left -= std::min(capacity(i), left);
    }
  }

  std::vector<T> items() const {
    std::vector<T> all(size_);
    read(0, all.data(), all.size());
    return all;
  }

 private:
  static constexpr size_t capacity(size_t block) { return log_block_size(block) / sizeof(T); }

  // Apart, so that the appends stay small enough to be inlined where the engine logs.
  [[gnu::noinline]] void grow() {
    blocks_.push_back(take_log_block(log_block_size(blocks_.size())));
    next_ = reinterpret_cast<T*>(blocks_.back());
    room_ = capacity(blocks_.size() - 1);
  }

  // Where each of the growing blocks starts, in items; the blocks after them are all the largest.
  static constexpr std::array<size_t, kLogBlockSizes> kStarts = [] {
    std::array<size_t, kLogBlockSizes> starts{};
    for (size_t block = 1; block < kLogBlockSizes; ++block) starts[block] = starts[block - 1] + capacity(block - 1);
    return starts;
  }();

  T* at(size_t index) const {
    constexpr size_t kLargest = kLogBlockSizes - 1;
    size_t block = 0;
    if (index >= kStarts[kLargest]) {
      const size_t past = index - kStarts[kLargest];
      block = kLargest + past / capacity(kLargest);
      index = past % capacity(kLargest);
    } else {
      while (index >= kStarts[block + 1]) ++block;
      index -= kStarts[block];
    }
    return reinterpret_cast<T*>(blocks_[block]) + index;
  }

  void release() {
    for (size_t i = 0; i < blocks_.size(); ++i) give_log_block(blocks_[i], log_block_size(i));
    blocks_.clear();
  }

  void swap(AppendLog& other) noexcept {
    std::swap(blocks_, other.blocks_);
    std::swap(size_, other.size_);
    std::swap(next_, other.next_);
    std::swap(room_, other.room_);
  }

  std::vector<unsigned char*> blocks_;  // all but the last full
  size_t size_ = 0;
  T* next_ = nullptr;  // where the next item goes in the last block
  size_t room_ = 0;    // items the last block has room for
};

}  // namespace wfp
