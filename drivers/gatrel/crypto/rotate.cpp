// The rotations. A count of 0 (or a multiple of 32) must not shift by 32, which C++ leaves undefined.

#include "crypto/rotate.h"

ULONG RotateLeft32(ULONG value, ULONG count) {
  count &= 31;
  return count == 0 ? value : (value << count) | (value >> (32 - count));
}

ULONG RotateRight32(ULONG value, ULONG count) {
  count &= 31;
  return count == 0 ? value : (value >> count) | (value << (32 - count));
}
