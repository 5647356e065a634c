// The register of counting threads and the counts of threads that ended, shared by every thread,
// and the slow steps of counting: a thread's first count, a page's first, a thread's end.

#include "pool_tally.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace km::pool_tally {
namespace detail {

constinit thread_local ThreadCounts* own [[gnu::tls_model("initial-exec")]] = nullptr;

ThreadCounts::~ThreadCounts() {
  for (std::atomic<Page*>& page : pages) delete page.load(std::memory_order_relaxed);
}

namespace {

struct CountingThreads {
  std::mutex lock;
  std::vector<ThreadCounts*> threads;  // of the threads counting now
  std::array<Count, kTallySlots> ended{};
};

// Never destroyed: a thread may count after the process has begun to exit.
CountingThreads& counting() {
  static CountingThreads* instance = new CountingThreads;
  return *instance;
}

constinit thread_local bool own_ended [[gnu::tls_model("initial-exec")]] = false;

// Moves the thread's counts to the shared ones when the thread ends; counts the thread makes
// after that (in later destructors of its exit) go to the shared ones directly.
struct Retirement {
  Retirement() = default;
  Retirement(const Retirement&) = delete;
  Retirement& operator=(const Retirement&) = delete;
  ~Retirement() {
    ThreadCounts* counts = own;
    own = nullptr;
    own_ended = true;
    CountingThreads& r = counting();
    {
      std::lock_guard hold(r.lock);
      for (size_t p = 0; p < kPages; ++p) {
        const Page* page = counts->pages[p].load(std::memory_order_relaxed);
        if (page == nullptr) continue;
        for (size_t i = 0; i < kPageSlots; ++i) {
          const Count& from = page->counts[i];
          Count& to = r.ended[p * kPageSlots + i];
          to.allocations.fetch_add(from.allocations.load(std::memory_order_relaxed), std::memory_order_relaxed);
          to.frees.fetch_add(from.frees.load(std::memory_order_relaxed), std::memory_order_relaxed);
          to.bytes.fetch_add(from.bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
      }
      r.threads.erase(std::find(r.threads.begin(), r.threads.end(), counts));
    }
    delete counts;
  }
};

}  // namespace

Count& first_count(size_t slot, bool* shared) {
  ThreadCounts* counts = own;
  if (counts == nullptr) {
    if (own_ended) {
      *shared = true;
      return counting().ended[slot];
    }
    thread_local Retirement retirement;
    static_cast<void>(&retirement);
    counts = new ThreadCounts;
    CountingThreads& r = counting();
    {
      std::lock_guard hold(r.lock);
      r.threads.push_back(counts);
    }
    own = counts;
  }
  std::atomic<Page*>& page = counts->pages[slot / kPageSlots];
  Page* made = page.load(std::memory_order_relaxed);
  if (made == nullptr) {
    made = new Page;
    page.store(made, std::memory_order_release);
  }
  return made->counts[slot % kPageSlots];
}

void count_first(size_t slot, uint64_t allocations, uint64_t frees, uint64_t bytes) {
  bool shared = false;
  Count& count = first_count(slot, &shared);
  // In the shared counts of ended threads any thread adds to them.
  auto add = [&](std::atomic<uint64_t>& to, uint64_t value) {
    if (shared) {
      to.fetch_add(value, std::memory_order_release);
    } else {
      add_own(to, value);
    }
  };
  add(count.bytes, bytes);
  if (allocations != 0) add(count.allocations, allocations);
  if (frees != 0) add(count.frees, frees);
}

}  // namespace detail

Sums sums(size_t slot) {
  using detail::Count;
  const size_t page = slot / detail::kPageSlots;
  const size_t index = slot % detail::kPageSlots;
  detail::CountingThreads& r = detail::counting();
  std::lock_guard hold(r.lock);
  // Each pass reads the shared count and then every thread's.
  auto sum = [&](std::atomic<uint64_t> Count::*field) {
    uint64_t total = (r.ended[slot].*field).load(std::memory_order_acquire);
    for (const detail::ThreadCounts* counts : r.threads) {
      if (const detail::Page* p = counts->pages[page].load(std::memory_order_acquire)) {
        total += (p->counts[index].*field).load(std::memory_order_acquire);
      }
    }
    return total;
  };
  Sums s;
  s.frees = sum(&Count::frees);
  s.allocations = sum(&Count::allocations);
  s.bytes = sum(&Count::bytes);
  return s;
}

}  // namespace km::pool_tally
