// The map of the pool's blocks: one bit per 16 bytes of the address space, set while the pool
// holds a block that starts there (live, or freed and kept for reuse: the block's header tells
// which). Any thread, any IRQL; one atomic operation to mark or clear a block, no lock.
//
// It answers whether an address is a block of the pool without reading the memory at the
// address, which for a block given back to the C heap or a pointer that never came from pool is
// not ours (AddressSanitizer would report the read as its own fault, and it is undefined without
// it).
//
// The bits lie in a three-level radix tree over the address: a fixed top table, then middle tables
// and leaves made on first use and kept for the life of the process (a leaf of 8 KiB covers 1 MiB,
// so the map stays a small fraction of the heap it describes). Finding a bit is two dependent
// loads from the top table, inline in the pool's routines.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace km::pool_blocks {

// The pool's own: calls between its files stay direct.
#pragma GCC visibility push(hidden)

namespace detail {

constexpr unsigned kGranuleShift = 4;  // one bit per 16 bytes
constexpr unsigned kAddressBits = 48;
constexpr unsigned kLeafBits = 16;    // granules per leaf: 1 MiB of addresses in 8 KiB
constexpr unsigned kMiddleBits = 14;  // leaves per middle table: 16 GiB of addresses
constexpr unsigned kTopBits = kAddressBits - kGranuleShift - kLeafBits - kMiddleBits;

struct Leaf {
  std::array<std::atomic<uint64_t>, (size_t{1} << kLeafBits) / 64> words{};
};

struct Middle {
  std::array<std::atomic<Leaf*>, size_t{1} << kMiddleBits> leaves{};
};

// Constant-initialized, so blocks allocated by static constructors anywhere find it ready; never
// destroyed, since a kernel thread may free a block while the process exits.
extern constinit std::array<std::atomic<Middle*>, size_t{1} << kTopBits> top;

struct Place {
  size_t top;
  size_t middle;
  size_t word;
  uint64_t bit;
};

// False for an address no block can start at.
inline bool place_of(const void* address, Place* place) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  if ((a & ((uintptr_t{1} << kGranuleShift) - 1)) != 0 || (a >> kAddressBits) != 0) return false;
  const uintptr_t granule = a >> kGranuleShift;
  place->bit = uint64_t{1} << (granule & 63);
  place->word = (granule & ((uintptr_t{1} << kLeafBits) - 1)) >> 6;
  place->middle = (granule >> kLeafBits) & ((uintptr_t{1} << kMiddleBits) - 1);
  place->top = granule >> (kLeafBits + kMiddleBits);
  return true;
}

// The word holding the bit, or nullptr when no block was ever marked in its leaf.
inline std::atomic<uint64_t>* word_of(const Place& place) {
  const Middle* middle = top[place.top].load(std::memory_order_acquire);
  if (middle == nullptr) return nullptr;
  Leaf* leaf = middle->leaves[place.middle].load(std::memory_order_acquire);
  return leaf != nullptr ? &leaf->words[place.word] : nullptr;
}

// mark() of a block in a part of the address space it has not covered yet, or outside the
// addresses it covers (a bug check).
void mark_first_in_leaf(const void* block);

}  // namespace detail

// Blocks start 16-byte aligned, and two live blocks never start in the same 16 bytes (each has a
// header in front of it). Addresses beyond the 48 bits of a user address space are never live.
inline void mark(const void* block) {
  detail::Place place;
  std::atomic<uint64_t>* word = detail::place_of(block, &place) ? detail::word_of(place) : nullptr;
  if (word == nullptr) [[unlikely]] {
    detail::mark_first_in_leaf(block);
    return;
  }
  word->fetch_or(place.bit, std::memory_order_release);
}

// Whether a block of the pool starts at `address`.
inline bool contains(const void* address) {
  detail::Place place;
  if (!detail::place_of(address, &place)) return false;
  const std::atomic<uint64_t>* word = detail::word_of(place);
  return word != nullptr && (word->load(std::memory_order_acquire) & place.bit) != 0;
}

// Before the block's memory goes back to the C heap; `block` is one contains() answers for.
inline void clear(const void* block) {
  detail::Place place;
  if (!detail::place_of(block, &place)) return;
  if (std::atomic<uint64_t>* word = detail::word_of(place)) word->fetch_and(~place.bit, std::memory_order_release);
}

#pragma GCC visibility pop

}  // namespace km::pool_blocks
