// The tables of the map of the pool's blocks, made on first use. They are published with a
// compare-exchange, so threads that reach a new part of the address space at once agree on one
// table.

#include "pool_block_map.h"

#include "km/bugcheck.h"

namespace km::pool_blocks::detail {

constinit std::array<std::atomic<Middle*>, size_t{1} << kTopBits> top{};

namespace {

// The table in `slot`, made and published first when there is none.
template <typename Table>
Table& table_in(std::atomic<Table*>& slot) {
  Table* table = slot.load(std::memory_order_acquire);
  if (table != nullptr) return *table;
  auto* made = new Table;
  if (slot.compare_exchange_strong(table, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread published one first; `table` is it
  return *table;
}

}  // namespace

void mark_first_in_leaf(const void* block) {
  Place place;
  if (!place_of(block, &place)) {
    km::bugcheck(MANUALLY_INITIATED_CRASH, "pool block outside the addresses the map of the pool's blocks covers",
                 reinterpret_cast<ULONG_PTR>(block));
  }
  Leaf& leaf = table_in(table_in(top[place.top]).leaves[place.middle]);
  leaf.words[place.word].fetch_or(place.bit, std::memory_order_release);
}

}  // namespace km::pool_blocks::detail
