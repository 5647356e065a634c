/*
 * Tests for the typed-value routines: creating values, reading them as data, integer, MAC number
 * or text, and comparing them. Most values come from the support header's make, which calls
 * LangValue_Create and wraps the reference in a Value that drops it on scope exit. Case tables are
 * walked in loops, with SCOPED_TRACE naming the failing row. Failure paths check statuses and that
 * out pointers still hold a sentinel: the test object's own address, which no routine would write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/memory.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "lang_value_test_support.h"
#include "policy/lang/lang_value_ops.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using corbel_testing::CorbelTest;
using namespace lang_value_testing;

using LangValueTest = CorbelTest;

// ---- Creation

TEST_F(LangValueTest, ACreatedValueHoldsACopyOfItsBytes) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7};
  Value value = make(LangTypeBytes, data);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->type, LangTypeBytes);
  EXPECT_EQ(value->length, 7u);
  EXPECT_EQ(value->offset, 0u);
  EXPECT_EQ(value->capacity, 7u);
  // A freshly created value has offset 0, so its data starts right after the LangValue header,
  // which is what value.get() + 1 points to.
  EXPECT_EQ(LangValue_GetData(value.get()), reinterpret_cast<const UCHAR*>(value.get() + 1));
  EXPECT_EQ(data_of(value.get()), data);
  // Creation hands the caller the only reference, and the Value wrapper releases it at the end of
  // the test.
  EXPECT_EQ(obj_header(value.get())->count, 1) << "one reference for the caller";

  // A size-class block whose header records the request: object header, value header, data and 4.
  const auto* block = reinterpret_cast<const SizeClassHeader*>(obj_header(value.get())) - 1;
  // The size-class header sits just before the object header and records the requested size: for 7
  // data bytes that is 16 + 16 + 7 + 4 = 43.
  EXPECT_EQ(block->size, 16u + 16u + 7u + 4u);
  EXPECT_EQ(block->owner_tag, km::pool_tag("TOgm"));
}

// With a null source the data is zero-filled, and the capacity equals the requested length of 6.
TEST_F(LangValueTest, WithoutBytesTheDataIsZeroFilled) {
  LangValue* raw = nullptr;
  ASSERT_EQ(LangValue_Create(LangTypeString, nullptr, 6, &raw), STATUS_SUCCESS);
  Value value(raw);
  EXPECT_EQ(data_of(raw), Bytes(6, 0));
  EXPECT_EQ(value->capacity, 6u);
}

// For each of types 1 to 5 an empty value still reports a capacity of 4, but every reader treats
// it as absent. GetString also overwrites the sentinel count 99 with 0.
TEST_F(LangValueTest, AZeroLengthValueHasNoDataAndReadsAsNothing) {
  for (ULONG type : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("type " + std::to_string(type));
    Value value = make(type, {});
    EXPECT_EQ(value->length, 0u);
    EXPECT_EQ(value->capacity, 4u) << "room for 4 bytes all the same";
    EXPECT_EQ(LangValue_GetData(value.get()), nullptr);
    EXPECT_EQ(LangValue_GetNumber(value.get()), 0);
    ULONG characters = 99;
    EXPECT_EQ(LangValue_GetString(value.get(), &characters), nullptr);
    EXPECT_EQ(characters, 0u);
  }
}

// LangValue_Create does not check the type, so type 0 is stored as given.
TEST_F(LangValueTest, AnyTypeNumberCanBeCreated) {
  // The packet pipeline makes its values through LangValue_Create; what a type means is decided
  // where the value is used.
  Value value = make(0, {1});
  EXPECT_EQ(value->type, 0u);
  EXPECT_EQ(LangValue_GetNumber(value.get()), 0) << "a type without meaning reads as 0";
}

TEST_F(LangValueTest, AValueThatCannotBeAllocatedLeavesTheOutPointer) {
  // Large enough to come straight from the pool under the values' tag.
  km::control::fail_nth_allocation(km::pool_tag("TOgm"), 1);
  LangValue* untouched = reinterpret_cast<LangValue*>(this);
  EXPECT_EQ(LangValue_Create(LangTypeBytes, nullptr, 5000, &untouched), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(untouched, reinterpret_cast<LangValue*>(this));
  // A null out pointer is rejected before any allocation is made.
  EXPECT_EQ(LangValue_Create(LangTypeBytes, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(LangValueTest, ALengthBeyondTheAllocatorsLimitIsRefused) {
  LangValue* untouched = reinterpret_cast<LangValue*>(this);
  // A length of 0xFFFFFFFF plus the headers cannot be allocated, and the out pointer keeps its
  // sentinel.
  EXPECT_EQ(LangValue_Create(LangTypeBytes, nullptr, 0xFFFFFFFF, &untouched), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(untouched, reinterpret_cast<LangValue*>(this));
}

// One creator per row, with the type it must produce and the stored bytes, lowest byte first.
struct CreatorCase {
  const char* what;
  NTSTATUS (*create)(LangValue** out);
  ULONG type;
  Bytes data;
};

const UCHAR kIPv4Octets[] = {192, 168, 0, 1};
const UCHAR kMacOctets[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

const CreatorCase kCreatorCases[] = {
    {"FromInt64",
     [](LangValue** out) { return LangValue_FromInt64(0x0102030405060708, out); },
     LangTypeInt64,
     {8, 7, 6, 5, 4, 3, 2, 1}},
    {"FromInt32",
     [](LangValue** out) { return LangValue_FromInt32(0xC0A80001, out); },
     LangTypeInt32,
     {0x01, 0x00, 0xA8, 0xC0}},
    {"FromIPv4Octets: the first octet most significant",
     [](LangValue** out) { return LangValue_FromIPv4Octets(kIPv4Octets, out); },
     LangTypeInt32,
     {0x01, 0x00, 0xA8, 0xC0}},
    {"FromMacOctets: stored reversed",
     [](LangValue** out) { return LangValue_FromMacOctets(kMacOctets, out); },
     LangTypeMac,
     {0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x00}},
    {"FromMacNumber: the low 48 bits",
     [](LangValue** out) { return LangValue_FromMacNumber(0xFFFF001A2B3C4D5E, out); },
     LangTypeMac,
     {0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x00}},
    {"FromNumber 1", [](LangValue** out) { return LangValue_FromNumber(1, ~0ull, out); }, LangTypeInt64,
     Bytes(8, 0xFF)},
    {"FromNumber 3", [](LangValue** out) { return LangValue_FromNumber(3, ~0ull, out); }, LangTypeMac, Bytes(6, 0xFF)},
    {"FromNumber 4: the low 32 bits",
     [](LangValue** out) { return LangValue_FromNumber(4, 0x1122334455667788, out); },
     LangTypeInt32,
     {0x88, 0x77, 0x66, 0x55}},
};

TEST_F(LangValueTest, TheCreatorsStoreTheirTypesData) {
  for (const CreatorCase& c : kCreatorCases) {
    SCOPED_TRACE(c.what);
    LangValue* raw = nullptr;
    ASSERT_EQ(c.create(&raw), STATUS_SUCCESS);
    Value value(raw);
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(data_of(raw), c.data);
    // Capacity is never below 4: an Int32 of length 4 has capacity 4, and a MAC of length 6 has
    // capacity 6.
    EXPECT_EQ(value->capacity, std::max<ULONG>(value->length, 4));
  }
}

TEST_F(LangValueTest, FromNumberKnowsOnlyTheIntegerTypes) {
  // FromNumber covers only types 1, 3 and 4; any other type gives STATUS_NOT_IMPLEMENTED and
  // writes nothing.
  for (ULONG type : {0u, 2u, 5u, 6u}) {
    LangValue* untouched = reinterpret_cast<LangValue*>(this);
    EXPECT_EQ(LangValue_FromNumber(type, 1, &untouched), STATUS_NOT_IMPLEMENTED) << "type " << type;
    EXPECT_EQ(untouched, reinterpret_cast<LangValue*>(this));
  }
  LangValue* untouched = reinterpret_cast<LangValue*>(this);
  // The octet creators reject a null octet pointer without writing the out pointer.
  EXPECT_EQ(LangValue_FromIPv4Octets(nullptr, &untouched), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LangValue_FromMacOctets(nullptr, &untouched), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(untouched, reinterpret_cast<LangValue*>(this));
}

// ---- Readings

struct NumberCase {
  ULONG type;
  Bytes data;
  std::int64_t number;
  const char* why;
};

// MAC rows are written in wire order and stored reversed, so wire 00 00 00 0B 0C 0D reads back as
// 0x0B0C0D. Byte values read at most their first 8 bytes, little-endian, and short Int64 data
// reads only the bytes present.
const NumberCase kNumberCases[] = {
    {LangTypeInt64, int64_data(-2), -2, "type 1 is signed"},
    {LangTypeInt64, int64_data(kInt64Min), kInt64Min, "the most negative number"},
    {LangTypeInt64, {0x01, 0x02, 0x03}, 0x030201, "a short type 1 reads only its bytes"},
    {LangTypeMac, mac_data({0x00, 0x00, 0x00, 0x0B, 0x0C, 0x0D}), 0x0B0C0D, "type 3 is the MAC number"},
    {LangTypeMac, mac_data({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFFFFF, "48 bits, never negative"},
    {LangTypeInt32, int32_data(0xFFFFFFFF), 0xFFFFFFFF, "type 4 zero-extended"},
    {LangTypeBytes, {0x01, 0x02, 0x03}, 0x030201, "type 5: its bytes little-endian"},
    {LangTypeBytes, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0x0807060504030201, "type 5: at most its first 8 bytes"},
    {LangTypeBytes, {}, 0, "no bytes"},
    {LangTypeString, text_bytes(u"123"), 0, "strings have no integer reading"},
    {0, int64_data(5), 0, "type 0 has no meaning"},
    {6, int64_data(5), 0, "nor has type 6"},
};

TEST_F(LangValueTest, TheIntegerReadingOfEveryType) {
  for (const NumberCase& c : kNumberCases) {
    SCOPED_TRACE(c.why);
    Value value = make(c.type, c.data);
    EXPECT_EQ(LangValue_GetNumber(value.get()), c.number);
  }
  // A null value reads as 0.
  EXPECT_EQ(LangValue_GetNumber(nullptr), 0);
}

TEST_F(LangValueTest, OnlyMacAddressesHaveAMacNumber) {
  Value mac = make(LangTypeMac, mac_data({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  // Wire order 11 22 33 44 55 66 gives 0x112233445566, with the first octet most significant.
  EXPECT_EQ(LangValue_GetMacNumber(mac.get()), 0x112233445566u);
  Value int64 = make(LangTypeInt64, int64_data(0x112233445566));
  EXPECT_EQ(LangValue_GetMacNumber(int64.get()), 0u);
  EXPECT_EQ(LangValue_GetMacNumber(nullptr), 0u);
}

struct StringCase {
  Bytes data;
  ULONG characters;
  const char* why;
};

// The count is the number of whole 2-byte units, less one trailing zero unit. For example, "abc\0"
// is 8 bytes, which is 4 units, giving 3. A 3-byte value {'a', 0, 'b'} holds 1 unit, and its odd
// byte is ignored.
const StringCase kStringCases[] = {
    {text_bytes(u"abc"), 3, "three units"},
    {text_bytes(std::u16string(u"abc\0", 4)), 3, "a trailing zero unit is not part of the text"},
    {text_bytes(std::u16string(u"a\0b", 3)), 3, "an inner zero unit is"},
    {text_bytes(std::u16string(u"\0", 1)), 0, "only a zero unit"},
    {{'a', 0, 'b'}, 1, "an odd byte belongs to no unit"},
    {{'a'}, 0, "a single byte holds no unit"},
};

TEST_F(LangValueTest, TheStringViewCountsCharacters) {
  for (const StringCase& c : kStringCases) {
    SCOPED_TRACE(c.why);
    Value value = make(LangTypeString, c.data);
    ULONG characters = 99;
    // The string view points straight into the value's data; nothing is copied.
    EXPECT_EQ(LangValue_GetString(value.get(), &characters), reinterpret_cast<PCWSTR>(value.get() + 1));
    EXPECT_EQ(characters, c.characters);
    EXPECT_NE(LangValue_GetString(value.get(), nullptr), nullptr) << "the count is optional";
  }
  Value bytes = make(LangTypeBytes, text_bytes(u"abc"));
  ULONG characters = 99;
  // Only string values have a string view; any other type returns null and sets the count to 0.
  EXPECT_EQ(LangValue_GetString(bytes.get(), &characters), nullptr);
  EXPECT_EQ(characters, 0u);
  EXPECT_EQ(LangValue_GetString(nullptr, &characters), nullptr);
}

// A value is built by hand, with its data placed 4 bytes past the header, to show that readers
// find the data through the offset rather than assuming it follows the header.
TEST_F(LangValueTest, ReadersHonourTheDataOffset) {
  // A value as another maker may lay it out: its data 4 bytes after the header.
  alignas(LangValue) UCHAR body[sizeof(LangValue) + 4 + 4] = {};
  auto* value = reinterpret_cast<LangValue*>(body);
  *value = {LangTypeInt32, 4, 4, 8};
  const Bytes data = int32_data(0xC0A80001);
  std::memcpy(body + sizeof(LangValue) + 4, data.data(), data.size());
  EXPECT_EQ(LangValue_GetData(value), body + sizeof(LangValue) + 4);
  EXPECT_EQ(LangValue_GetNumber(value), 0xC0A80001);

  LangValue* text = nullptr;
  // Converting an Int32 to a string prints it as a dotted address, most significant byte first, so
  // 0xC0A80001 becomes 192.168.0.1.
  ASSERT_EQ(LangValue_Convert(value, LangTypeString, &text), STATUS_SUCCESS);
  Value held(text);
  EXPECT_EQ(data_of(text), text_bytes(u"192.168.0.1"));
}

// ---- Comparison

struct CompareCase {
  ULONG type;
  Bytes a;
  Bytes b;
  int sign;  // of the result
  const char* why;
};

// Compare promises only the sign of its result, so any LONG is reduced to -1, 0 or 1 before
// checking.
int sign(LONG result) { return (result > 0) - (result < 0); }

// Integers compare by value, not by subtraction: kInt64Min - 1 would wrap to a positive number.
// Strings compare unit by unit, unsigned, with a trailing zero unit ignored and a prefix ordering
// first. Bytes compare unsigned, and the first differing byte decides before length, so {FF}
// orders after {01, 00}.
const CompareCase kCompareCases[] = {
    {LangTypeInt64, int64_data(5), int64_data(7), -1, "5 < 7"},
    {LangTypeInt64, int64_data(7), int64_data(5), 1, "7 > 5"},
    {LangTypeInt64, int64_data(-3), int64_data(-3), 0, "equal"},
    {LangTypeInt64, int64_data(kInt64Min), int64_data(1), -1, "by value: a wrapping difference would be positive"},
    {LangTypeInt64, int64_data(kInt64Max), int64_data(-1), 1, "by value: a wrapping difference would be negative"},
    {LangTypeInt64, int64_data(-1), int64_data(0), -1, "signed"},
    {LangTypeMac, mac_data({0, 0, 0, 0, 0, 1}), mac_data({0, 0, 0, 0, 0, 2}), -1, "MAC numbers"},
    {LangTypeMac, mac_data({0xFF, 0, 0, 0, 0, 0}), mac_data({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1,
     "the first octet is most significant"},
    {LangTypeInt32, int32_data(0xFFFFFFFF), int32_data(1), 1, "unsigned 32-bit"},
    {LangTypeInt32, int32_data(0xC0A80001), int32_data(0xC0A80001), 0, "equal addresses"},
    {LangTypeString, text_bytes(u"ab"), text_bytes(u"abc"), -1, "a prefix orders first"},
    {LangTypeString, text_bytes(u"abc"), text_bytes(u"ab"), 1, "the longer orders after"},
    {LangTypeString, text_bytes(u"b"), text_bytes(u"abc"), 1, "the first different unit decides"},
    {LangTypeString, text_bytes(std::u16string(u"ab\0", 3)), text_bytes(u"ab"), 0, "a trailing zero unit is absent"},
    {LangTypeString, text_bytes(u"A"), text_bytes(u"a"), -1, "case counts"},
    {LangTypeString, text_bytes(u"\uFFFF"), text_bytes(u"a"), 1, "units are unsigned"},
    {LangTypeString, {}, {}, 0, "two empty texts"},
    {LangTypeBytes, {1, 2}, {1, 3}, -1, "bytes"},
    {LangTypeBytes, {1, 2, 3}, {1, 2}, 1, "the longer after"},
    {LangTypeBytes, {0xFF}, {0x01, 0x00}, 1, "bytes are unsigned and decide before lengths"},
    {LangTypeBytes, {}, {}, 0, "no bytes"},
};

TEST_F(LangValueTest, ComparisonsWithinEachType) {
  for (const CompareCase& c : kCompareCases) {
    SCOPED_TRACE(c.why);
    Value a = make(c.type, c.a);
    Value b = make(c.type, c.b);
    LONG result = 99;
    ASSERT_EQ(LangValue_Compare(a.get(), b.get(), &result), STATUS_SUCCESS);
    EXPECT_EQ(sign(result), c.sign);
    // The operands are swapped, and the sign must flip; equal cases must give 0 both ways.
    ASSERT_EQ(LangValue_Compare(b.get(), a.get(), &result), STATUS_SUCCESS);
    EXPECT_EQ(sign(result), -c.sign) << "the other way round";
  }
}

// All 20 ordered pairs of distinct types 1 to 5 are checked. Every value holds the same 8 bytes,
// so only the type differs, and the result must keep the sentinel 99.
TEST_F(LangValueTest, ValuesOfDifferentTypesDoNotCompare) {
  const ULONG types[] = {1, 2, 3, 4, 5};
  for (ULONG a_type : types) {
    for (ULONG b_type : types) {
      if (a_type == b_type) continue;
      SCOPED_TRACE("types " + std::to_string(a_type) + " and " + std::to_string(b_type));
      Value a = make(a_type, int64_data(1));
      Value b = make(b_type, int64_data(1));
      LONG result = 99;
      EXPECT_EQ(LangValue_Compare(a.get(), b.get(), &result), STATUS_INVALID_PARAMETER);
      EXPECT_EQ(result, 99) << "no result";
    }
  }
}

TEST_F(LangValueTest, TypesWithoutMeaningDoNotCompare) {
  // Two values of the same type still fail when that type has no comparison defined, and the
  // result is not written.
  for (ULONG type : {0u, 6u, 0xFFFFFFFFu}) {
    Value a = make(type, {1});
    Value b = make(type, {1});
    LONG result = 99;
    EXPECT_EQ(LangValue_Compare(a.get(), b.get(), &result), STATUS_NOT_IMPLEMENTED) << "type " << type;
    EXPECT_EQ(result, 99);
  }
  Value a = make(LangTypeInt64, int64_data(1));
  LONG result = 99;
  // A null operand or a null result pointer gives STATUS_INVALID_PARAMETER.
  EXPECT_EQ(LangValue_Compare(a.get(), nullptr, &result), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LangValue_Compare(a.get(), a.get(), nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
