// The memory helpers: what each leaves in memory, the matching-prefix count of RtlCompareMemory,
// and that a zero length never touches its pointers.
#include <gtest/gtest.h>

#include <array>

#include "km/rtl.h"

namespace {

using Bytes = std::array<UCHAR, 8>;

TEST(RtlMemoryTest, CopyMoveFillZero) {
  Bytes source{1, 2, 3, 4, 5, 6, 7, 8};
  Bytes dest{};
  RtlCopyMemory(dest.data(), source.data(), 4);
  EXPECT_EQ(dest, (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));

  Bytes overlap{1, 2, 3, 4, 5, 6, 7, 8};
  RtlMoveMemory(overlap.data() + 2, overlap.data(), 6);
  EXPECT_EQ(overlap, (Bytes{1, 2, 1, 2, 3, 4, 5, 6}));

  RtlFillMemory(dest.data() + 1, 3, 0xAB);
  EXPECT_EQ(dest, (Bytes{1, 0xAB, 0xAB, 0xAB, 0, 0, 0, 0}));
  RtlZeroMemory(dest.data(), 2);
  EXPECT_EQ(dest, (Bytes{0, 0, 0xAB, 0xAB, 0, 0, 0, 0}));
  EXPECT_EQ(RtlSecureZeroMemory(dest.data(), dest.size()), dest.data());
  EXPECT_EQ(dest, Bytes{});
}

TEST(RtlMemoryTest, CompareAndEqual) {
  const Bytes a{1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes b{1, 2, 3, 9, 5, 6, 7, 8};
  struct Case {
    SIZE_T length;
    SIZE_T matching;
    BOOLEAN equal;
  };
  const Case cases[] = {{0, 0, TRUE}, {3, 3, TRUE}, {4, 3, FALSE}, {8, 3, FALSE}};
  for (const Case& c : cases) {
    EXPECT_EQ(RtlCompareMemory(a.data(), b.data(), c.length), c.matching) << c.length;
    EXPECT_EQ(RtlEqualMemory(a.data(), b.data(), c.length), c.equal) << c.length;
  }
  EXPECT_EQ(RtlCompareMemory(a.data(), a.data(), a.size()), a.size());
}

// Drivers pass NULL with a zero length (an empty optional buffer); that must not reach the C
// library, whose functions may not be given NULL (the undefined-behaviour sanitizer checks).
TEST(RtlMemoryTest, ZeroLengthIgnoresNullPointers) {
  RtlCopyMemory(nullptr, nullptr, 0);
  RtlMoveMemory(nullptr, nullptr, 0);
  RtlFillMemory(nullptr, 0, 1);
  RtlZeroMemory(nullptr, 0);
  EXPECT_TRUE(RtlEqualMemory(nullptr, nullptr, 0));
  EXPECT_EQ(RtlCompareMemory(nullptr, nullptr, 0), 0u);
}

}  // namespace
