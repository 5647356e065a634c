// Kernel pool: tagged blocks from the C heap, the map of the pool's blocks, per-tag accounting and
// failure injection. Kernel mode up to DISPATCH_LEVEL (paged pool up to APC_LEVEL); the control
// routines at the end serve tests and host programs from any thread.
//
// A block is laid out as [padding][BlockHeader][caller's bytes]: the header sits right before the
// address the caller gets, which is 16-byte aligned like Windows pool (64 for the cache-aligned
// types). The header is poisoned for AddressSanitizer while the block lives, so a driver writing
// in front of its block is caught at the write.
//
// Why a map of the pool's blocks besides the header's magic word: a double free or a foreign
// pointer would otherwise be judged by reading memory that is not ours (freed, or someone else's),
// which AddressSanitizer reports as its own fault and which is undefined without it. The map
// answers first; the header is read only for memory the pool holds. The map holds a block from
// its first allocation until its memory goes back to the C heap, and the magic word says whether
// it is live or freed and kept for reuse (below); a free claims its block by changing the word,
// so of two threads that free one block at once, one finds it freed.
//
// Large blocks ask the host for huge pages. Pool memory is resident in a kernel, while the C heap
// maps a large block lazily: the first touch of each 4 KiB page is a page fault, which under a
// hypervisor costs tens of microseconds, more than most work done on the page, so a driver filling
// a table of tens of megabytes would otherwise spend most of its time in the host's fault handler.
//
// Hot path: the tag's record is found without a lock (records are never removed), inline; its
// slot is kept in the block's header for the free, with the class of the thread's cache the free
// gives the block to, so the free reads neither the record nor the size's class again, and it
// reads the header's fields into registers. Each thread counts its own allocations and frees
// (pool_tally.h), a free claims its block with one atomic operation on the magic word, and a
// block the thread kept for reuse is taken again without touching the map (pool_block_map.h).
// Nothing is allocated except a tag's record and a page of its thread's counts on first use and,
// rarely, a table of the map for a new part of the address space.

#include "km/pool.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "address_sanitizer.h"
#include "base/short_lock.h"
#include "km/bugcheck.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "pool_block_map.h"
#include "pool_tally.h"
#include "processes/kthread.h"

namespace km {
namespace {

[[noreturn, gnu::cold, gnu::noinline]] void pool_irql_fault(POOL_TYPE type, const char* routine, ULONG tag,
                                                           const void* address, KIRQL irql);

// require_pool_irql inline, for the pool's own allocations and frees: the thread's record is one
// load away, where KeGetCurrentIrql is a call through the library's table.
inline void check_pool_irql(const KTHREAD& thread, POOL_TYPE type, const char* routine, ULONG tag,
                            const void* address) {
  const KIRQL irql = thread.irql;
  if (irql > (is_paged_pool(type) ? APC_LEVEL : DISPATCH_LEVEL)) pool_irql_fault(type, routine, tag, address, irql);
}

inline void check_pool_irql(POOL_TYPE type, const char* routine, ULONG tag, const void* address) {
  check_pool_irql(current_thread(), type, routine, tag, address);
}

}  // namespace
}  // namespace km

namespace {

// BAD_POOL_CALLER first parameters, with Windows's meanings.
constexpr ULONG_PTR kPoolHeaderCorrupted = 0x01;
constexpr ULONG_PTR kFreeWithWrongTag = 0x0A;
constexpr ULONG_PTR kFreeOfInvalidAddress = 0x46;
constexpr ULONG_PTR kFreeOfNonPoolAddress = 0x99;

// Requests above this fail like a machine out of memory, before the C heap sees them: the
// AddressSanitizer heap treats a request it cannot serve as a fatal error, and no driver has a
// reason to ask Windows for a single block this large.
constexpr SIZE_T kLargestBlock = SIZE_T{1} << 32;

constexpr ULONG kUntaggedTag = km::pool_tag("None");

// --- blocks

struct alignas(16) BlockHeader {
  // kBlockMagic ^ the block's address while the block is live, so a header copied elsewhere does
  // not pass, and kFreedMagic ^ the address once freed; read and changed atomically.
  uint64_t magic;
  ULONG tag;
  uint16_t type;        // the POOL_TYPE, whose values all fit in 16 bits
  uint8_t cache_class;  // where the free puts the block: a class of the thread's cache, or none
  uint64_t size;
  // The tag's record's slot, which the free counts in (pool_tally.h): the free reads no record.
  uint64_t slot;
};
static_assert(sizeof(BlockHeader) == 32);
static_assert(NonPagedPoolSessionNx <= UINT16_MAX);

constexpr uint64_t kBlockMagic = 0x6c6f6f506d4b6c62;
constexpr uint64_t kFreedMagic = 0x6465657246506d4b;

struct Layout {
  size_t alignment;
  size_t header_space;  // from the start of the heap block to the caller's bytes
};

constexpr Layout layout_of(POOL_TYPE type) {
  return km::is_cache_aligned_pool(type) ? Layout{64, 64} : Layout{16, sizeof(BlockHeader)};
}

uint64_t magic_for(const void* block) { return kBlockMagic ^ reinterpret_cast<uintptr_t>(block); }
uint64_t freed_magic_for(const void* block) { return kFreedMagic ^ reinterpret_cast<uintptr_t>(block); }

BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }
const BlockHeader* header_of(const void* block) { return static_cast<const BlockHeader*>(block) - 1; }

// The header is poisoned for AddressSanitizer while the pool holds the block and stays so: the
// routines below reach it past the sanitizer, field by field (a copy of the whole record could
// become a call to the sanitizer's memcpy), so threads reading one header at once do not toggle
// its poison under each other. The magic word is an atomic object for the threads that meet on it.

// The header of a block the map holds, its magic word last, so that readers that see the block
// live see the rest.
[[gnu::no_sanitize_address]] void write_header(void* block, ULONG tag, POOL_TYPE type, SIZE_T size, size_t cache_class,
                                              size_t slot) {
  BlockHeader* at = header_of(block);
  at->tag = tag;
  at->type = static_cast<uint16_t>(type);
  at->cache_class = static_cast<uint8_t>(cache_class);
  at->size = size;
  at->slot = slot;
  __atomic_store_n(&at->magic, magic_for(block), __ATOMIC_RELEASE);
}

[[gnu::no_sanitize_address]] uint64_t read_magic(const void* block) {
  return __atomic_load_n(&header_of(block)->magic, __ATOMIC_ACQUIRE);
}

// Marks a live block freed: false, with the word found in *found, when it was not live.
[[gnu::no_sanitize_address]] bool claim_magic(void* block, uint64_t* found) {
  *found = magic_for(block);
  return __atomic_compare_exchange_n(&header_of(block)->magic, found, freed_magic_for(block), false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// The fields besides the magic word (left 0), of a block whose word was read or claimed.
[[gnu::no_sanitize_address]] BlockHeader read_header(const void* block) {
  const BlockHeader* at = header_of(block);
  return BlockHeader{0, at->tag, at->type, at->cache_class, at->size, at->slot};
}

// --- per-tag accounting and failure injection

struct TagRecord {
  TagRecord(ULONG t, size_t s) : tag(t), slot(s) {}

  const ULONG tag;
  const size_t slot;  // in the tag table, which numbers the tag's counts (pool_tally.h)
  // The counts' sums at the last reset: allocations and frees are reported since then, while the
  // live blocks and bytes are those of every count.
  std::atomic<uint64_t> allocations_base{0};
  std::atomic<uint64_t> frees_base{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> fail_countdown{0};  // the allocation that brings it from 1 to 0 fails
  std::atomic<bool> fail_every{false};
};

// Records are added with a compare-exchange and never removed, so lookups need no lock. 4096
// slots is far beyond the few hundred tags a system uses; running out is a stand-in limit.
// A record keeps its slot, which numbers its counts.
class TagTable {
 public:
  // The tag's record when it lies in its home slot (where nearly every tag's does), else nullptr.
  TagRecord* at_home(ULONG tag) const {
    TagRecord* record = slots_[home_of(tag)].load(std::memory_order_acquire);
    return record != nullptr && record->tag == tag ? record : nullptr;
  }

  TagRecord* find(ULONG tag) const {
    for (size_t i = home_of(tag), probes = 0; probes < kSlots; i = (i + 1) % kSlots, ++probes) {
      TagRecord* record = slots_[i].load(std::memory_order_acquire);
      if (record == nullptr || record->tag == tag) return record;
    }
    return nullptr;
  }

  TagRecord& find_or_add(ULONG tag) {
    for (size_t i = home_of(tag), probes = 0; probes < kSlots; i = (i + 1) % kSlots, ++probes) {
      TagRecord* record = slots_[i].load(std::memory_order_acquire);
      if (record == nullptr) {
        auto* created = new TagRecord(tag, i);
        if (slots_[i].compare_exchange_strong(record, created, std::memory_order_acq_rel)) {
          return *created;
        }
        delete created;  // another thread filled the slot first; `record` is what it put there
      }
      if (record->tag == tag) return *record;
    }
    km::bugcheck(MANUALLY_INITIATED_CRASH, "more distinct pool tags than the stand-in's tag table holds");
  }

  template <typename Visit>
  void for_each(Visit visit) const {
    for (const auto& slot : slots_) {
      if (TagRecord* record = slot.load(std::memory_order_acquire)) visit(*record);
    }
  }

 private:
  static constexpr size_t kSlots = km::pool_tally::kTallySlots;

  // The top 12 bits of a multiplicative hash: one of the 4096 slots.
  static size_t home_of(ULONG tag) { return (tag * 0x9E3779B1u) >> 20; }

  std::array<std::atomic<TagRecord*>, kSlots> slots_{};
};

// Constant-initialized, so allocations made by static constructors anywhere find them ready.
constinit TagTable tags;
constinit std::atomic<bool> fail_everything{false};
// Set with any failure switch and cleared only with all of them (reset_pool_failures): while it is
// clear no allocation can fail by a switch, which the common allocation reads in one load. A
// switch turned off on its own leaves it set, so allocations then take the whole way, which
// answers each switch as it is.
constinit std::atomic<bool> switches_set{false};

bool take_injected_failure(TagRecord& record) {
  // Every attempt counts towards the n-th, including those another switch fails anyway.
  bool nth = false;
  uint64_t pending = record.fail_countdown.load(std::memory_order_relaxed);
  while (pending != 0) {
    if (record.fail_countdown.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) {
      nth = pending == 1;
      break;
    }
  }
  return nth || record.fail_every.load(std::memory_order_relaxed) || fail_everything.load(std::memory_order_relaxed);
}

// The tag's record when the tag was seen before and no failure switch is set (the common case,
// answered without the table's walk), else nullptr. Inline: it is most of what an allocation asks
// before it takes a cached block.
[[gnu::always_inline]] inline TagRecord* unswitched_record(ULONG tag) {
  if (switches_set.load(std::memory_order_acquire)) return nullptr;
  return tags.at_home(tag);
}

// The host's huge page, and the parts of a heap block that whole ones cover: advised, so that the
// host backs them with huge pages where it can (an advice the host may ignore).
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

void advise_huge_pages(void* base, size_t size) {
  const uintptr_t start = (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(base) + size) & ~(kHugePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

std::string address_text(const void* p) {
  char text[24];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// --- each thread's cache of small blocks
//
// A small block freed goes to a list of its size class that its thread keeps, and that thread's
// next allocation of the class takes it back: the C heap's own work (and its locks, for blocks
// beyond its per-thread cache) is left out of a driver's per-packet allocations, and so is the
// map of the pool's blocks, which holds a cached block as it was. A cached block is no longer
// live for the pool: its accounting and every check of a free are the same, its header's word
// says it is freed, and the list's link lies in the caller's bytes. AddressSanitizer builds leave
// the cache out, so that the sanitizer's own heap keeps reporting use after free.

constexpr bool kThreadCache = KM_ADDRESS_SANITIZER == 0;

constexpr size_t kCacheClassBytes = 64;
constexpr size_t kCacheClasses = 32;  // heap blocks up to 2 KiB
constexpr size_t kCachedPerClass = 8;

// The class of a heap block of `bytes`, or kCacheClasses when it is too large for the cache.
constexpr size_t cache_class(size_t bytes) {
  return bytes <= kCacheClassBytes * kCacheClasses ? (bytes - 1) / kCacheClassBytes : kCacheClasses;
}
constexpr size_t class_bytes(size_t cache_class) { return (cache_class + 1) * kCacheClassBytes; }

// The class a block of `size` bytes laid out as `layout` says goes to when freed (the one its heap
// block was made the size of), or kCacheClasses when the cache does not take it.
constexpr size_t free_class(const Layout& layout, SIZE_T size) {
  return kThreadCache && layout.alignment <= alignof(std::max_align_t) ? cache_class(layout.header_space + size)
                                                                       : kCacheClasses;
}

struct CachedBlock {
  CachedBlock* next;
};

enum class Drain : uint8_t { kNone, kSet, kDone };

// Static thread-local storage (initial-exec): reached with one load, where a dynamic model would
// call into the loader on every allocation.
struct ThreadCache {
  std::array<CachedBlock*, kCacheClasses> heads;
  std::array<uint8_t, kCacheClasses> counts;
  Drain drain;
};

constinit thread_local ThreadCache thread_cache [[gnu::tls_model("initial-exec")]] = {};

// Gives a block's memory back to the C heap, `header_space` bytes of which lie in front of it.
// Apart from the free, which keeps its registers for the blocks the thread's cache takes.
[[gnu::noinline]] void give_back_to_heap(void* block, size_t header_space) {
  km::pool_blocks::clear(block);
  std::free(static_cast<std::byte*>(block) - header_space);
}

// Gives the thread's cached blocks back to the C heap when the thread ends.
struct CacheDrain {
  CacheDrain() = default;
  CacheDrain(const CacheDrain&) = delete;
  CacheDrain& operator=(const CacheDrain&) = delete;
  ~CacheDrain() {
    // Blocks freed later in the thread's exit go straight back to the heap.
    thread_cache.drain = Drain::kDone;
    for (size_t c = 0; c < kCacheClasses; ++c) {
      while (CachedBlock* block = thread_cache.heads[c]) {
        thread_cache.heads[c] = block->next;
        give_back_to_heap(block, sizeof(BlockHeader));
      }
      thread_cache.counts[c] = 0;
    }
  }
};

// A block of the class that the thread freed, or nullptr.
void* take_cached(size_t cache_class) {
  CachedBlock* block = thread_cache.heads[cache_class];
  if (block == nullptr) return nullptr;
  thread_cache.heads[cache_class] = block->next;
  --thread_cache.counts[cache_class];
  return block;
}

void push_cached(void* block_address, size_t cache_class) {
  auto* block = static_cast<CachedBlock*>(block_address);
  block->next = thread_cache.heads[cache_class];
  thread_cache.heads[cache_class] = block;
  ++thread_cache.counts[cache_class];
}

// The first block the thread caches: its drain is set up, once per thread, through the
// thread-local object's own registration.
[[gnu::noinline]] void cache_first_block(void* block, size_t cache_class) {
  thread_local CacheDrain drain;
  static_cast<void>(&drain);
  thread_cache.drain = Drain::kSet;
  push_cached(block, cache_class);
}

// The last step of a free: the block into the thread's cache when its class (kCacheClasses for
// none) has room and the thread is not ending, else back to the C heap. Each way ends in at most
// a tail call, so the free keeps no registers across it.
[[gnu::always_inline]] inline void put_away(void* block, size_t cache_class, POOL_TYPE type) {
  if (kThreadCache && cache_class < kCacheClasses && thread_cache.counts[cache_class] < kCachedPerClass) {
    if (thread_cache.drain == Drain::kSet) [[likely]] {
      push_cached(block, cache_class);
      return;
    }
    if (thread_cache.drain == Drain::kNone) {
      cache_first_block(block, cache_class);
      return;
    }
  }
  give_back_to_heap(block, layout_of(type).header_space);
}

// --- allocation and free

// Heap memory for a block of `size` bytes laid out as `layout` says. malloc already aligns enough
// for most blocks (16 bytes with glibc) and is cheaper than posix_memalign, which serves the rest.
// A block the thread's cache takes back is made the size of its class.
void* heap_block(const Layout& layout, SIZE_T size, size_t free_class) {
  const size_t bytes = free_class < kCacheClasses ? class_bytes(free_class) : layout.header_space + size;
  if (layout.alignment <= alignof(std::max_align_t)) {
    void* base = std::malloc(bytes);
    if (base == nullptr || reinterpret_cast<uintptr_t>(base) % layout.alignment == 0) return base;
    std::free(base);
  }
  void* base = nullptr;
  return posix_memalign(&base, layout.alignment, bytes) == 0 ? base : nullptr;
}

// The allocation beyond allocate_cached's: a thread's or a tag's first, an armed failure switch, a
// block from the C heap. It checks the IRQL itself, for a thread the pool meets for the first time
// (the check is repeated for the others).
[[gnu::noinline]] PVOID allocate_uncached(POOL_TYPE type, SIZE_T size, ULONG tag, const char* routine) {
  km::check_pool_irql(type, routine, tag, nullptr);
  TagRecord& record = tags.find_or_add(tag);
  if (take_injected_failure(record) || size > kLargestBlock) {
    record.failures.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  const Layout layout = layout_of(type);
  const size_t c = free_class(layout, size);
  void* block = c < kCacheClasses ? take_cached(c) : nullptr;  // the map holds a cached block already
  if (block == nullptr) {
    void* base = heap_block(layout, size, c);
    if (base == nullptr) {
      record.failures.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    if (layout.header_space + size >= kHugePage) advise_huge_pages(base, layout.header_space + size);
    block = static_cast<std::byte*>(base) + layout.header_space;
    ASAN_POISON_MEMORY_REGION(base, layout.header_space);
    km::pool_blocks::mark(block);
  }
  write_header(block, tag, type, size, c, record.slot);
  km::pool_tally::count_allocation(record.slot, size);
  return block;
}

// The common allocation, which touches neither the map nor the C heap and calls nothing: a small
// block of a tag seen before, no failure switch set, the thread's count of the tag made, a block
// of the class in the thread's cache. nullptr when any of it does not hold, before anything
// changed, and allocate_uncached does it all.
[[gnu::always_inline]] inline void* allocate_cached(POOL_TYPE type, SIZE_T size, ULONG tag) {
  if (!kThreadCache || km::is_cache_aligned_pool(type) ||
      size > kCacheClassBytes * kCacheClasses - sizeof(BlockHeader)) {
    return nullptr;
  }
  const TagRecord* record = unswitched_record(tag);
  if (record == nullptr) return nullptr;
  km::pool_tally::OwnCount* count = km::pool_tally::own_count(record->slot);
  if (count == nullptr) return nullptr;
  const size_t c = cache_class(sizeof(BlockHeader) + size);
  void* block = take_cached(c);
  if (block == nullptr) return nullptr;
  write_header(block, tag, type, size, c, record->slot);
  km::pool_tally::count_allocation(*count, size);
  return block;
}

// The thread's record is read here rather than made when missing, so that the common allocation
// calls nothing.
[[gnu::always_inline]] inline PVOID allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const char* routine) {
  if (const KTHREAD* thread = km::detail::current_thread_record) [[likely]] {
    km::check_pool_irql(*thread, type, routine, tag, nullptr);
    if (void* block = allocate_cached(type, size, tag)) return block;
  }
  return allocate_uncached(type, size, tag, routine);
}

// The faults a free can find, each a bug check.
enum class FreeFault { kNull, kNotLive, kHeaderCorrupted, kWrongTag };

// The bug check of a free's fault, apart from the free so that the free makes no frame for the
// message it builds. `found_word` is the header's magic word as the claim found it, `block_tag` the
// header's tag, each where the fault has read it. By value: a header passed by reference would be
// copied to the free's stack.
[[noreturn, gnu::cold, gnu::noinline]] void free_fault(FreeFault fault, void* block, ULONG tag, const char* routine,
                                                      uint64_t found_word = 0, ULONG block_tag = 0) {
  const auto key = reinterpret_cast<uintptr_t>(block);
  switch (fault) {
    case FreeFault::kNull:
      km::bugcheck(BAD_POOL_CALLER, (std::string(routine) + " of a NULL pointer").c_str(), kFreeOfInvalidAddress);
    case FreeFault::kNotLive: {
#if KM_ADDRESS_SANITIZER
      // AddressSanitizer knows where this memory was allocated and freed, if anywhere: the fastest
      // way to the bug.
      __asan_describe_address(block);
#endif
      const std::string what = std::string(routine) + "(" + address_text(block) +
                               "): not a live pool block (freed already, or never allocated from "
                               "pool)";
      km::bugcheck(BAD_POOL_CALLER, what.c_str(), kFreeOfNonPoolAddress, key);
    }
    case FreeFault::kHeaderCorrupted: {
      const std::string what = std::string(routine) + "(" + address_text(block) +
                               "): pool header corrupted (overwritten from in front of the block)";
      km::bugcheck(BAD_POOL_CALLER, what.c_str(), kPoolHeaderCorrupted, reinterpret_cast<ULONG_PTR>(header_of(block)),
                   found_word);
    }
    case FreeFault::kWrongTag: {
      const std::string what = std::string(routine) + "(" + address_text(block) + ", '" + km::tag_text(tag) +
                               "'): the block was allocated with tag '" + km::tag_text(block_tag) + "'";
      km::bugcheck(BAD_POOL_CALLER, what.c_str(), kFreeWithWrongTag, key, block_tag, tag);
    }
  }
  __builtin_unreachable();
}

// Marks the block freed and returns its header, after the checks a free makes of the block: a
// live block, an intact header, the right tag (0 accepts any); the IRQL's follows. Each failed
// check is a bug check. Claiming the block first makes the thread its only owner before the rest
// of its header is read, also when another thread frees it at the same time.
[[gnu::always_inline]] inline BlockHeader claim_for_free(void* block, ULONG tag, const char* routine) {
  if (block == nullptr) free_fault(FreeFault::kNull, block, tag, routine);
  if (!km::pool_blocks::contains(block)) free_fault(FreeFault::kNotLive, block, tag, routine);
  if (uint64_t found = 0; !claim_magic(block, &found)) {
    free_fault(found == freed_magic_for(block) ? FreeFault::kNotLive : FreeFault::kHeaderCorrupted, block, tag, routine,
               found);
  }
  const BlockHeader header = read_header(block);
  if (tag != 0 && tag != header.tag) free_fault(FreeFault::kWrongTag, block, tag, routine, 0, header.tag);
  return header;
}

// The free's steps after the claim: the IRQL's check, the count, the block put away. Apart from
// free_block for a thread's first time (its thread record or its count of the tag to make), so
// that the common free calls nothing before its last step. The header is read again: the claim
// made it this thread's.
[[gnu::noinline]] void finish_free(void* block, const char* routine) {
  const BlockHeader header = read_header(block);
  const auto type = static_cast<POOL_TYPE>(header.type);
  km::check_pool_irql(type, routine, header.tag, block);
  km::pool_tally::count_free(header.slot, header.size);
  put_away(block, header.cache_class, type);
}

[[gnu::always_inline]] inline void free_block(void* block, ULONG tag, const char* routine) {
  const BlockHeader header = claim_for_free(block, tag, routine);
  const KTHREAD* thread = km::detail::current_thread_record;
  km::pool_tally::OwnCount* count = km::pool_tally::own_count(header.slot);
  if (thread == nullptr || count == nullptr) [[unlikely]] {
    finish_free(block, routine);
    return;
  }
  const auto type = static_cast<POOL_TYPE>(header.type);
  km::check_pool_irql(*thread, type, routine, header.tag, block);
  km::pool_tally::count_free(*count, header.size);
  put_away(block, header.cache_class, type);
}

km::control::TagStats snapshot(const TagRecord& record) {
  const km::pool_tally::Sums sums = km::pool_tally::sums(record.slot);
  const auto live = static_cast<int64_t>(sums.allocations - sums.frees);
  return {record.tag,
          live > 0 ? static_cast<uint64_t>(live) : 0,
          sums.bytes,
          sums.allocations - record.allocations_base.load(std::memory_order_relaxed),
          sums.frees - record.frees_base.load(std::memory_order_relaxed),
          record.failures.load(std::memory_order_relaxed)};
}

// Tags sort by their text: byte by byte, lowest byte first.
bool text_order(const km::control::TagStats& a, const km::control::TagStats& b) {
  return __builtin_bswap32(a.tag) < __builtin_bswap32(b.tag);
}

template <typename Keep>
std::vector<km::control::TagStats> collect(Keep keep) {
  std::vector<km::control::TagStats> result;
  tags.for_each([&](const TagRecord& record) {
    km::control::TagStats stats = snapshot(record);
    if (keep(stats)) result.push_back(stats);
  });
  std::sort(result.begin(), result.end(), text_order);
  return result;
}

}  // namespace

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T number_of_bytes, ULONG tag) {
  return allocate(pool_type, number_of_bytes, tag, "ExAllocatePoolWithTag");
}

PVOID ExAllocatePoolWithTagPriority(POOL_TYPE pool_type, SIZE_T number_of_bytes, ULONG tag, EX_POOL_PRIORITY) {
  return allocate(pool_type, number_of_bytes, tag, "ExAllocatePoolWithTagPriority");
}

PVOID ExAllocatePool(POOL_TYPE pool_type, SIZE_T number_of_bytes) {
  return allocate(pool_type, number_of_bytes, kUntaggedTag, "ExAllocatePool");
}

VOID ExFreePoolWithTag(PVOID p, ULONG tag) { free_block(p, tag, "ExFreePoolWithTag"); }

VOID ExFreePool(PVOID p) { free_block(p, 0, "ExFreePool"); }

}  // extern "C"

namespace km {

std::string tag_text(ULONG tag) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) {
    const auto c = static_cast<unsigned char>(tag >> shift);
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    }
  }
  return text;
}

namespace {

// The bug check of the pool's IRQL test, apart from the test so that the test makes no frame for
// the message it builds.
void pool_irql_fault(POOL_TYPE type, const char* routine, ULONG tag, const void* address, KIRQL irql) {
  const bool paged = is_paged_pool(type);
  const std::string what = std::string(routine) + " at IRQL " + std::to_string(irql) + ", tag '" + tag_text(tag) +
                           "': " +
                           (paged ? "paged pool is reachable only at APC_LEVEL or below"
                                  : "pool is reachable only at DISPATCH_LEVEL or below");
  // The fault is the pool manager's own access, hence the kernel's code rather than the driver's.
  bugcheck(IRQL_NOT_LESS_OR_EQUAL, what.c_str(), reinterpret_cast<ULONG_PTR>(address), irql);
}

}  // namespace

void require_pool_irql(POOL_TYPE type, const char* routine, ULONG tag, const void* address) {
  check_pool_irql(type, routine, tag, address);
}

namespace {

// pool_injects_failure beyond its common answer, apart so that the answer takes no frame.
[[gnu::noinline]] bool take_failure_of(ULONG tag) {
  TagRecord& record = tags.find_or_add(tag);
  if (!take_injected_failure(record)) return false;
  record.failures.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

bool pool_injects_failure(ULONG tag) {
  return unswitched_record(tag) == nullptr && take_failure_of(tag);
}

}  // namespace km

namespace km::control {

std::vector<TagStats> pool_stats() {
  return collect([](const TagStats& s) {
    return s.live_blocks != 0 || s.live_bytes != 0 || s.allocations != 0 || s.frees != 0 || s.failures != 0;
  });
}

TagStats pool_stats(ULONG tag) {
  const TagRecord* record = tags.find(tag);
  return record != nullptr ? snapshot(*record) : TagStats{.tag = tag};
}

std::vector<TagStats> pool_leaks() {
  return collect([](const TagStats& s) { return s.live_blocks != 0; });
}

std::string describe_pool_leaks() {
  std::string text;
  for (const TagStats& leak : pool_leaks()) {
    char line[96];
    std::snprintf(line, sizeof line, "'%s': %llu %s, %llu bytes\n", tag_text(leak.tag).c_str(),
                  static_cast<unsigned long long>(leak.live_blocks), leak.live_blocks == 1 ? "block" : "blocks",
                  static_cast<unsigned long long>(leak.live_bytes));
    text += line;
  }
  return text;
}

void reset_pool_accounting() {
  tags.for_each([](TagRecord& record) {
    const km::pool_tally::Sums sums = km::pool_tally::sums(record.slot);
    record.allocations_base.store(sums.allocations, std::memory_order_relaxed);
    record.frees_base.store(sums.frees, std::memory_order_relaxed);
    record.failures.store(0, std::memory_order_relaxed);
  });
  const std::string leaks = describe_pool_leaks();
  if (!leaks.empty()) {
    std::fprintf(stderr, "pool: accounting reset while blocks are live; they stay counted:\n%s", leaks.c_str());
  }
}

void fail_nth_allocation(ULONG tag, uint64_t n) {
  tags.find_or_add(tag).fail_countdown.store(n, std::memory_order_relaxed);
  if (n != 0) switches_set.store(true, std::memory_order_relaxed);
}

void fail_allocations(ULONG tag, bool on) {
  tags.find_or_add(tag).fail_every.store(on, std::memory_order_relaxed);
  if (on) switches_set.store(true, std::memory_order_relaxed);
}

void fail_all_allocations(bool on) {
  fail_everything.store(on, std::memory_order_relaxed);
  if (on) switches_set.store(true, std::memory_order_relaxed);
}

void reset_pool_failures() {
  fail_everything.store(false, std::memory_order_relaxed);
  tags.for_each([](TagRecord& record) {
    record.fail_countdown.store(0, std::memory_order_relaxed);
    record.fail_every.store(false, std::memory_order_relaxed);
  });
  // Last: an allocation that finds the flag clear must find no switch set.
  switches_set.store(false, std::memory_order_release);
}

std::optional<PoolBlockInfo> pool_block_info(const void* p) {
  if (!km::pool_blocks::contains(p) || read_magic(p) != magic_for(p)) return std::nullopt;
  const BlockHeader header = read_header(p);
  return PoolBlockInfo{header.tag, header.size, static_cast<POOL_TYPE>(header.type)};
}

}  // namespace km::control
