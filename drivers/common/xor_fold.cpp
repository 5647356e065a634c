// The XOR-fold hash. Words are assembled byte by byte: buffers need no alignment, and the value
// does not depend on the host's byte order.

#include "common/xor_fold.h"

ULONG64 mem_xor_fold64(const VOID* buffer, SIZE_T length) {
  const auto* bytes = static_cast<const UCHAR*>(buffer);
  ULONG64 hash = 0;
  SIZE_T whole = length / 8 * 8;
  for (SIZE_T word = 0; word < whole; word += 8) {
    ULONG64 value = 0;
    for (SIZE_T i = 0; i < 8; ++i) value |= static_cast<ULONG64>(bytes[word + i]) << (8 * i);
    hash ^= value;
  }
  // The trailing bytes land in the top of their word: byte i of k at position 8 - k + i.
  SIZE_T trailing = length - whole;
  ULONG64 tail = 0;
  for (SIZE_T i = 0; i < trailing; ++i) tail |= static_cast<ULONG64>(bytes[whole + i]) << (8 * (8 - trailing + i));
  return hash ^ tail;
}
