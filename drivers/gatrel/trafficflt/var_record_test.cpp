/*
 * Tests VarRecord_AppendField on a 52-byte record with two fields. A field is added only when the
 * lengths the fields already use, summed without wrapping, plus the new length fit the size word.
 * A refused append leaves the record untouched and the reference cleared. An accepted one writes
 * the data, or zeros without data, at the sum and changes nothing else.
 */
#include "trafficflt/var_record.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/bytes.h"

namespace {

// A record of two fields: their references at 0 and 8 (the layout's offsets carry top bits that
// must not count), the variable part's size at 16 and its 32 bytes from 20 on.
constexpr ULONG kFieldOffsets[] = {0x40000000, 0x80000008};
// Variable part's size word at 16, two fields; its first member is not used by these tests.
constexpr VarRecordLayout kLayout = {0xFFFFFFFF, 16, 2, kFieldOffsets};
// 16 plus the four-byte size word.
constexpr ULONG kAreaStart = 20;
constexpr ULONG kAreaSize = 32;

struct Record {
  std::array<UCHAR, kAreaStart + kAreaSize> bytes{};

  // `first` and `second` bytes already used by the two fields.
  Record(ULONG first, ULONG second) {
    // 0xEE everywhere, so a byte the append writes where it should not shows.
    bytes.fill(0xEE);
    // Each field reference is a length word, then an offset word. The second field's offset is
    // `first`, right after the first field.
    write_le32(bytes.data(), first);
    write_le32(bytes.data() + 4, 0);
    write_le32(bytes.data() + 8, second);
    write_le32(bytes.data() + 12, first);
    write_le32(bytes.data() + 16, kAreaSize);
  }
  std::string area(ULONG offset, ULONG length) const {
    return std::string(reinterpret_cast<const char*>(bytes.data() + kAreaStart + offset), length);
  }
};

struct AppendCase {
  const char* why;
  ULONG first;
  ULONG second;
  ULONG length;
  bool fits;
};

// Worked sums: 4 + 6 = 10 used of 32 leaves 22, so 23 is refused. 10 + 0xFFFFFFF8 wraps to 2 in 32
// bits but exceeds 32 in 64. 0xFFFFFFF0 + 0x20 would wrap to 16 in 32 bits, and 16 + 1 would fit.
const AppendCase kAppendCases[] = {
    {"into an empty record", 0, 0, 5, true},
    {"after the fields", 4, 6, 5, true},
    {"exactly the space left", 4, 6, 22, true},
    {"one byte more", 4, 6, 23, false},
    {"nothing", 4, 6, 0, true},
    {"nothing into a full record", 16, 16, 0, true},
    {"one byte into a full record", 16, 16, 1, false},
    {"a length near 2^32 would wrap a 32-bit sum past the check", 4, 6, 0xFFFFFFF8, false},
    {"fields whose lengths pass 2^32 together", 0xFFFFFFF0, 0x20, 1, false},
};

TEST(VarRecordTest, AFieldIsAppendedOnlyWhenItFitsTheVariablePart) {
  for (const AppendCase& c : kAppendCases) {
    Record record(c.first, c.second);
    const Record before = record;
    // Preset to nonzero, so a refusal visibly clears it.
    VarFieldRef ref = {7, 7};
    // The data string is built only for lengths within the area. A refused append must not read
    // its data, so an empty string suffices there.
    const std::string data(c.length <= kAreaSize ? c.length : 0, 'd');
    EXPECT_EQ(VarRecord_AppendField(record.bytes.data(), &kLayout, &ref, data.data(), c.length) != FALSE, c.fits)
        << c.why;
    if (!c.fits) {
      EXPECT_EQ(ref.length, 0u) << c.why;
      EXPECT_EQ(ref.offset, 0u) << c.why;
      EXPECT_EQ(record.bytes, before.bytes) << c.why;
      continue;
    }
    const ULONG used = c.first + c.second;
    EXPECT_EQ(ref.length, c.length) << c.why;
    EXPECT_EQ(ref.offset, used) << c.why;
    EXPECT_EQ(record.area(used, c.length), data) << c.why;
    // Nothing else changed: the bytes before the new field and after it.
    EXPECT_EQ(record.area(0, used), before.area(0, used)) << c.why;
    EXPECT_EQ(record.area(used + c.length, kAreaSize - used - c.length),
              before.area(used + c.length, kAreaSize - used - c.length))
        << c.why;
  }
}

TEST(VarRecordTest, WithoutDataTheFieldIsZeros) {
  Record record(3, 0);
  VarFieldRef ref = {};
  // Null data makes the field zeros at offset 3, the bytes already used.
  ASSERT_TRUE(VarRecord_AppendField(record.bytes.data(), &kLayout, &ref, nullptr, 4));
  EXPECT_EQ(ref.length, 4u);
  EXPECT_EQ(ref.offset, 3u);
  EXPECT_EQ(record.area(3, 4), std::string(4, '\0'));
}

TEST(VarRecordTest, ALayoutWithoutFieldsStartsAtTheBeginning) {
  // With no fields the sum is 0, whatever the record's first words hold.
  const VarRecordLayout no_fields = {0, 16, 0, nullptr};
  Record record(9, 9);
  VarFieldRef ref = {};
  ASSERT_TRUE(VarRecord_AppendField(record.bytes.data(), &no_fields, &ref, "abc", 3));
  EXPECT_EQ(ref.offset, 0u);
  EXPECT_EQ(record.area(0, 3), "abc");
}

}  // namespace
