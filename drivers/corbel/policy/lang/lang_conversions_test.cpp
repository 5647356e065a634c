/*
 * Checks the conversions between typed values against a table. Each row gives a source type and
 * its data, a target type, and the data the new value must hold. One test runs every row through
 * LangValue_Convert and also through a direct call of the LangConversionTable cell. Other tests
 * check which cells are filled, and that a missing cell or a null argument fails without writing
 * the output. Further tests cover a failed allocation, which produces nothing, and a value's trip
 * to text and back, which leaves it unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/pool.h"
#include "lang_value_test_support.h"
#include "policy/lang/lang_value_ops.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using corbel_testing::CorbelTest;
using namespace lang_value_testing;

using LangValueConversionTest = CorbelTest;

// One conversion: the source's type and data, the target type and the expected data. `why` names
// the rule the row shows and is printed with any failure. The round-trip test reuses the struct
// with `expected` meaning the data after the trip back to `from`.
struct ConversionCase {
  ULONG from;
  Bytes data;
  ULONG to;
  Bytes expected;  // the new value's data (its type is `to`)
  const char* why;
};

// Short names for the table. `mac` takes octets in wire order, and the Mac-to-Bytes row shows that
// the stored data runs the other way: wire 11 22 33 44 55 66 is stored as 66 55 44 33 22 11.
Bytes text(const std::u16string& units) { return text_bytes(units); }
Bytes mac(const Bytes& wire) { return mac_data(wire); }
// A string whose data ends in one zero unit; every row using it expects the same result as the
// same text without it.
Bytes with_trailing_zero(const std::u16string& units) { return text_bytes(units + u'\0'); }

// Every entry of the table, source row by source row.
const std::vector<ConversionCase> kConversions = {
    // 1 Int64
    {1, int64_data(0), 2, text(u"0"), "decimal text of zero"},
    {1, int64_data(12345), 2, text(u"12345"), "decimal text"},
    {1, int64_data(-42), 2, text(u"-42"), "a minus sign for negative numbers"},
    {1, int64_data(kInt64Max), 2, text(u"9223372036854775807"), "the largest number"},
    {1, int64_data(kInt64Min), 2, text(u"-9223372036854775808"), "the most negative number has its own text"},
    {1, int64_data(0x1122334455667788), 3, le_bytes(0x334455667788, 6), "a MAC from the low 48 bits"},
    {1, int64_data(-1), 3, Bytes(6, 0xFF), "a MAC from the low 48 bits of -1"},
    {1, int64_data(0x1122334455667788), 4, int32_data(0x55667788), "the low 32 bits"},
    {1, int64_data(0), 5, {0x00}, "zero keeps one byte"},
    {1, int64_data(0x1234), 5, {0x34, 0x12}, "trailing zero bytes dropped"},
    {1, int64_data(0x0100000000000000), 5, {0, 0, 0, 0, 0, 0, 0, 1}, "inner zero bytes stay"},
    {1, int64_data(-1), 5, Bytes(8, 0xFF), "all eight bytes"},
    // 2 String
    {2, text(u"123"), 1, int64_data(123), "decimal parse"},
    {2, text(u"-45"), 1, int64_data(-45), "a leading minus"},
    {2, text(u"12ab3"), 1, int64_data(12), "digits up to the first other unit"},
    {2, text(u""), 1, int64_data(0), "no text"},
    {2, text(u"-"), 1, int64_data(0), "a minus without digits"},
    {2, text(u"--5"), 1, int64_data(0), "only one minus is skipped"},
    {2, text(u" 5"), 1, int64_data(0), "no blanks are skipped"},
    {2, text(u"+5"), 1, int64_data(0), "no plus sign"},
    {2, with_trailing_zero(u"77"), 1, int64_data(77), "a trailing zero unit is absent"},
    {2, text(u"-9223372036854775808"), 1, int64_data(kInt64Min), "the most negative number"},
    {2, text(u"18446744073709551617"), 1, int64_data(1), "no overflow check: the value wraps at 64 bits"},
    {2, text(u"\uFF11"), 1, int64_data(0), "only ASCII digits"},
    {2, text(u"00-1A-2b-3C-4d-5E"), 3, mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), "MAC parse with dashes"},
    {2, text(u"00:1A:2b:3C:4d:5E"), 3, mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), "MAC parse with colons"},
    {2, text(u"0:1A:2B:3C:4D:5E"), 3, Bytes(6, 0), "a group of one digit ends the parse"},
    {2, text(u"AB:CD"), 3, mac({0xAB, 0xCD, 0, 0, 0, 0}), "missing bytes are 0"},
    {2, text(u"AB:CD:"), 3, mac({0xAB, 0xCD, 0, 0, 0, 0}), "a separator at the end"},
    {2, text(u"AB:CD:EF:01:23:45:67"), 3, mac({0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45}), "at most six bytes"},
    {2, text(u"ABC:DE"), 3, mac({0xAB, 0, 0, 0, 0, 0}), "a third digit ends the parse"},
    {2, text(u"AB.CD"), 3, mac({0xAB, 0, 0, 0, 0, 0}), "another separator ends the parse"},
    {2, text(u"AB-CD:EF"), 3, mac({0xAB, 0xCD, 0xEF, 0, 0, 0}), "either separator between any two bytes"},
    {2, text(u"GG:00"), 3, Bytes(6, 0), "not hexadecimal"},
    {2, text(u""), 3, Bytes(6, 0), "no text"},
    {2, text(u"192.168.0.1"), 4, int32_data(0xC0A80001), "IPv4 parse"},
    {2, text(u"1.2.3"), 4, int32_data(0x01020300), "missing octets are 0"},
    {2, text(u"1..2"), 4, int32_data(0x01000000), "a dot after no digit ends the parse"},
    {2, text(u"300.1.1.1"), 4, int32_data(0x2C010101), "octets are taken modulo 256"},
    {2, text(u"1234.5.6.7"), 4, int32_data(0xD2000000), "the fourth digit ends the parse"},
    {2, text(u"1.2.3.4.5"), 4, int32_data(0x01020304), "four octets complete the parse"},
    {2, text(u".1.2.3"), 4, int32_data(0), "a leading dot"},
    {2, text(u"10.0.0.1 rest"), 4, int32_data(0x0A000001), "another unit ends the parse"},
    {2, with_trailing_zero(u"1.2.3.4"), 4, int32_data(0x01020304), "a trailing zero unit is absent"},
    {2, text(u""), 4, int32_data(0), "no text"},
    {2, text(u"ab"), 5, {'a', 0, 'b', 0}, "the raw units"},
    {2, with_trailing_zero(u"ab"), 5, {'a', 0, 'b', 0}, "without a trailing zero unit"},
    {2, text(u""), 5, {}, "no text, no bytes"},
    // 3 Mac
    {3, mac({0, 0, 0, 0x0B, 0x0C, 0x0D}), 1, int64_data(0x0B0C0D), "the MAC number"},
    {3, mac({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1, int64_data(0xFFFFFFFFFFFF), "48 bits, positive"},
    {3, mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), 2, text(u"00:1A:2B:3C:4D:5E"), "MAC text, upper case"},
    {3, mac({0, 0, 0, 0, 0, 0}), 2, text(u"00:00:00:00:00:00"), "the zero MAC"},
    {3, mac({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), 4, int32_data(0x33445566), "the low 32 bits of the number"},
    {3, mac({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), 5, {0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, "the stored bytes"},
    // 4 Int32
    {4, int32_data(0xFFFFFFFF), 1, int64_data(0xFFFFFFFF), "zero-extended"},
    {4, int32_data(0xC0A80001), 2, text(u"192.168.0.1"), "dotted IPv4 text"},
    {4, int32_data(0), 2, text(u"0.0.0.0"), "the zero address"},
    {4, int32_data(0xFFFFFFFF), 2, text(u"255.255.255.255"), "the longest text"},
    {4, int32_data(0x11223344), 3, mac({0x44, 0x33, 0x22, 0x11, 0, 0}),
     "the integer's bytes, least significant first, open the MAC; the last two octets are 0"},
    {4, int32_data(0x11223344), 5, {0x44, 0x33, 0x22, 0x11}, "the stored bytes"},
    // 5 Bytes
    {5, {1, 2, 3}, 1, int64_data(0x030201), "little-endian"},
    {5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, int64_data(0x0807060504030201), "the first 8 bytes"},
    {5, {}, 1, int64_data(0), "no bytes"},
    {5, {0x00, 0xAB, 0xFF, 0x5c}, 2, text(u"00ABFF5C"), "hexadecimal text, upper case"},
    {5, {}, 2, text(u""), "no bytes, no text"},
    {5, {1, 2, 3, 4, 5, 6, 7, 8}, 3, {1, 2, 3, 4, 5, 6}, "the first 6 bytes become the data"},
    {5, {1, 2}, 3, {1, 2, 0, 0, 0, 0}, "fewer bytes are zero-extended"},
    {5, {1, 2, 3, 4, 5}, 4, int32_data(0x04030201), "the first 4 bytes"},
    {5, {1}, 4, int32_data(1), "fewer than 4"},
};

TEST_F(LangValueConversionTest, EveryTableEntryWithItsCases) {
  for (const ConversionCase& c : kConversions) {
    // Labels each failure with its row, for example "2 to 4: octets are taken modulo 256", so a
    // single loop still points at the row that broke.
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) + ": " + c.why);
    Value source = make(c.from, c.data);
    LangValue* converted = nullptr;
    // ASSERT ends the whole test at the first failing row, because the checks below would
    // dereference a null result.
    ASSERT_EQ(LangValue_Convert(source.get(), c.to, &converted), STATUS_SUCCESS);
    Value result(converted);
    EXPECT_EQ(result->type, c.to);
    EXPECT_EQ(data_of(converted), c.expected);
    EXPECT_EQ(result->offset, 0u);
    // Every result starts at the beginning of its block and has room for at least four bytes. A
    // six-byte MAC has capacity 6, an Int32 has 4, and the empty Bytes value made from empty text
    // still has 4.
    EXPECT_EQ(result->capacity, std::max<ULONG>(result->length, 4));
    // Table lookups give the same routine the conversion used.
    LangValue* again = nullptr;
    // Converting the same source through the cell directly must give the same data. This ties
    // LangValue_Convert's dispatch for two different types to this table.
    ASSERT_EQ(LangConversionTable[c.from][c.to](source.get(), &again), STATUS_SUCCESS);
    Value held(again);
    EXPECT_EQ(data_of(again), c.expected);
  }
}

// Row 0, column 0 and the diagonal stay empty, and every other cell below kLangTypeTableSize holds
// a routine. A new type therefore needs its whole row and column filled.
TEST_F(LangValueConversionTest, EveryPairOfDifferentTypesHasAnEntryAndNoOtherCellHasOne) {
  for (ULONG from = 0; from < kLangTypeTableSize; ++from) {
    for (ULONG to = 0; to < kLangTypeTableSize; ++to) {
      const bool expected = from != 0 && to != 0 && from != to;
      EXPECT_EQ(LangConversionTable[from][to] != nullptr, expected) << from << " to " << to;
    }
  }
}

TEST_F(LangValueConversionTest, ConversionsWithoutAnEntryFail) {
  struct Case {
    ULONG from;
    ULONG to;
    const char* why;
  };
  // Each pair here, whether a type to itself, index 0 or an index past the table, must give
  // STATUS_NOT_IMPLEMENTED.
  const Case cases[] = {
      {1, 1, "the same type is handled before the table"},
      {2, 2, "the same type"},
      {5, 5, "the same type"},
      {1, 0, "column 0"},
      {0, 1, "row 0"},
      {1, 6, "a target above 5"},
      {6, 1, "a source above 5"},
      {0xFFFFFFFF, 2, "a source far above 5"},
      {3, 0xFFFFFFFF, "a target far above 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // One Int64-sized payload serves every source type, because only the type pair decides these
    // outcomes.
    Value source = make(c.from, int64_data(1));
    // A non-null address that is not a value marks the output slot. If it is unchanged after the
    // call, the failed conversion wrote nothing.
    LangValue* untouched = reinterpret_cast<LangValue*>(this);
    EXPECT_EQ(LangValue_Convert(source.get(), c.to, &untouched), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(untouched, reinterpret_cast<LangValue*>(this));
  }
  LangValue* untouched = reinterpret_cast<LangValue*>(this);
  // A null source and a null output slot both give STATUS_INVALID_PARAMETER; the second call has
  // nowhere to write.
  EXPECT_EQ(LangValue_Convert(nullptr, 1, &untouched), STATUS_INVALID_PARAMETER);
  Value source = make(1, int64_data(1));
  EXPECT_EQ(LangValue_Convert(source.get(), 2, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(LangValueConversionTest, AConversionThatCannotAllocateProducesNothing) {
  // A hexadecimal text four times the bytes' size comes straight from the pool.
  Value source = make(LangTypeBytes, Bytes(2000, 0xAB));
  // Only the first allocation under this pool tag is made to fail. That allocation is the text's,
  // since 2000 bytes need 8000 bytes of units.
  km::control::fail_nth_allocation(km::pool_tag("TOgm"), 1);
  LangValue* untouched = reinterpret_cast<LangValue*>(this);
  EXPECT_EQ(LangValue_Convert(source.get(), LangTypeString, &untouched), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(untouched, reinterpret_cast<LangValue*>(this));

  LangValue* text = nullptr;
  // The failure was set for one allocation only, so the identical call now succeeds.
  ASSERT_EQ(LangValue_Convert(source.get(), LangTypeString, &text), STATUS_SUCCESS) << "the next try works";
  Value held(text);
  // 2000 bytes times two hexadecimal digits times two bytes per unit gives 8000.
  EXPECT_EQ(text->length, 8000u);
}

// The MAC stored from wire 00 00 00 0B 0C 0D reads as the number 0x0B0C0D. Converting that Int64
// back to Mac must restore the same six stored bytes.
TEST_F(LangValueConversionTest, AMacConvertsToAnIntegerAndBack) {
  Value mac_value = make(LangTypeMac, mac({0, 0, 0, 0x0B, 0x0C, 0x0D}));
  LangValue* number = nullptr;
  ASSERT_EQ(LangValue_Convert(mac_value.get(), LangTypeInt64, &number), STATUS_SUCCESS);
  Value held_number(number);
  LangValue* back = nullptr;
  ASSERT_EQ(LangValue_Convert(number, LangTypeMac, &back), STATUS_SUCCESS);
  Value held_back(back);
  EXPECT_EQ(data_of(back), data_of(mac_value.get()));
  LangValue* int32 = nullptr;
  ASSERT_EQ(LangValue_Convert(mac_value.get(), LangTypeInt32, &int32), STATUS_SUCCESS);
  Value held_int32(int32);
  // The Int32 holds the low 32 bits, 0x000B0C0D, which equal the whole number only because the two
  // top octets are zero. A MAC with either of them nonzero would give different numbers.
  EXPECT_EQ(LangValue_GetNumber(int32), LangValue_GetNumber(number));
}

TEST_F(LangValueConversionTest, ConvertedTextsReadBackAsTheirValues) {
  // Text forms and parsers agree: a value survives the trip to its text and back.
  const ConversionCase round_trips[] = {
      {1, int64_data(kInt64Min), 2, int64_data(kInt64Min), "decimal"},
      {1, int64_data(-987654321), 2, int64_data(-987654321), "decimal"},
      {3, mac({0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01}), 2, mac({0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01}), "MAC"},
      {4, int32_data(0x7F000001), 2, int32_data(0x7F000001), "IPv4"},
  };
  for (const ConversionCase& c : round_trips) {
    SCOPED_TRACE(c.why);
    Value source = make(c.from, c.data);
    LangValue* text_value = nullptr;
    ASSERT_EQ(LangValue_Convert(source.get(), LangTypeString, &text_value), STATUS_SUCCESS);
    Value held_text(text_value);
    LangValue* back = nullptr;
    // Each value is parsed back into its own source type: decimal text to Int64, MAC text to Mac
    // and dotted text to Int32.
    ASSERT_EQ(LangValue_Convert(text_value, c.from, &back), STATUS_SUCCESS);
    Value held_back(back);
    // kInt64Min survives because the formatter writes its magnitude in unsigned arithmetic. The
    // parser's unsigned wrap then turns 2^63 back into the same bits.
    EXPECT_EQ(data_of(back), c.expected);
  }
}

}  // namespace
