// A lock for sections of a few dozen instructions on the stand-in's hot paths: one atomic
// operation to take it and one to give it back when uncontended, inline, where std::mutex calls
// into the C library each way. A thread that finds it taken sleeps on the word once it has marked
// it contended (0 free, 1 held, 2 held and waited for), so threads that outnumber the processors
// never spin against a holder that is not running. Not recursive; meets BasicLockable, so
// std::lock_guard and std::unique_lock take it.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class ShortLock {
 public:
  constexpr ShortLock() = default;
  ShortLock(const ShortLock&) = delete;
  ShortLock& operator=(const ShortLock&) = delete;

  void lock() {
    uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<uint32_t> state_{0};
};

}  // namespace platform
