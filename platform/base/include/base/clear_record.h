// Zeroing a plain record with one 16-byte store per part, written out: for records made on the
// hot paths, where GCC clears a record of a known size of a few hundred bytes with `rep stos`,
// whose start-up costs more than the stores, or calls memset.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace platform {

namespace detail {

template <typename T, size_t... kPart>
void clear_parts(T& record, std::index_sequence<kPart...>) {
  using Part = long long __attribute__((vector_size(16), aligned(8), may_alias));
  auto* parts = reinterpret_cast<Part*>(&record);
  ((parts[kPart] = Part{0, 0}), ...);
}

}  // namespace detail

template <typename T>
void clear_record(T& record) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 16 == 0 && alignof(T) >= 8);
  detail::clear_parts(record, std::make_index_sequence<sizeof(T) / 16>());
}

}  // namespace platform
