/*
 * Checks both 32-bit rotations against a table whose counts include 0, 32, 40 and 0xFFFFFFFF, so
 * each rotation must use the count modulo 32.
 */
#include "crypto/rotate.h"

#include <gtest/gtest.h>

namespace {

struct RotateCase {
  ULONG value;
  ULONG count;
  ULONG left;
  ULONG right;
  const char* why;
};

// Rotating 0x12345678 left by 31 equals rotating it right by 1: 0x12345678 >> 1 is 0x091A2B3C, and
// the low bit, 0, wraps to the top.
const RotateCase kRotateCases[] = {
    {0x80000001, 0, 0x80000001, 0x80000001, "no rotation"},
    {0x80000001, 1, 0x00000003, 0xC0000000, "the top and bottom bits wrap around"},
    {0x12345678, 8, 0x34567812, 0x78123456, "a whole byte"},
    {0x12345678, 31, 0x091A2B3C, 0x2468ACF0, "the widest rotation"},
    {0x12345678, 32, 0x12345678, 0x12345678, "32 is 0 modulo 32"},
    {0x12345678, 40, 0x34567812, 0x78123456, "40 is 8 modulo 32"},
    {0x12345678, 0xFFFFFFFF, 0x091A2B3C, 0x2468ACF0, "the largest count is 31 modulo 32"},
};

TEST(RotateTest, RotatesByTheCountModulo32) {
  for (const RotateCase& c : kRotateCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(RotateLeft32(c.value, c.count), c.left);
    EXPECT_EQ(RotateRight32(c.value, c.count), c.right);
  }
}

}  // namespace
