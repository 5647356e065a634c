/*
 * Tests the record-layout validator and its three checked readers against the layout tables,
 * records built by the writer, hand-set references and arrays, and the fault injector. Before a
 * test validates a record, it copies the record into an Exact block of the record's own size, so
 * AddressSanitizer catches a read past the end. Parameterized suites run each row of a table
 * through one check. kLayouts covers every layout. kReferences and kArrays probe the edges of a
 * ConfigInformation record, whose variable part starts at byte 44. The other tests pin minimum
 * sizes, the 2^30 limits on sizes and V, bad arguments, bad layouts and nested IDSConfig records.
 */
#include "sd87/record_layout.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sd87/writer.h"
#include "testing/sd87/faults.h"

namespace {

using sd87::writer::Bytes;
using sd87::writer::CurrentServerPolicyRecord;
using sd87::writer::IDSConfigRecord;
using sd87::writer::RecordBuilder;
using sd87_testing::broken;
using sd87_testing::RecordFault;

// The array kind bit, ORed into a reference's byte offset in the tables below; for example 28 |
// kArray is a BlobArrayRef at byte 28, while a bare offset is a BlobRef.
constexpr ULONG kArray = RECORD_LAYOUT_BLOB_ARRAY_REF;

// A record in a heap block of exactly its size, so that AddressSanitizer reports any read beyond
// it (a vector's spare capacity would hide one).
class Exact {
 public:
  // The bytes are copied into a fresh block instead of viewed in place, because a vector's spare
  // capacity would leave readable bytes after the record.
  explicit Exact(const Bytes& bytes) : size_(bytes.size()), data_(new UCHAR[bytes.size()]) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  const UCHAR* data() const { return data_.get(); }
  UCHAR* data() { return data_.get(); }
  ULONG64 size() const { return size_; }

 private:
  // Kept apart because a unique_ptr to an array carries no length.
  size_t size_;
  std::unique_ptr<UCHAR[]> data_;
};

// Each call copies the payload into its own Exact block and frees it on return, so a test can pass
// any vector without minding its capacity.
bool valid(const Bytes& payload, const RecordLayout& layout) {
  const Exact exact(payload);
  return RecordLayout_Validate(exact.data(), exact.size(), &layout) != FALSE;
}

// Only the kind bits are compared, so any offset in the low bits leaves the answer unchanged.
bool is_array(ULONG descriptor) { return (descriptor & RECORD_LAYOUT_KIND_MASK) == kArray; }
ULONG offset_of(ULONG descriptor) { return descriptor & RECORD_LAYOUT_OFFSET_MASK; }

// ---- The layouts, as the format tables them

struct LayoutCase {
  // Used both as the instance name and by PrintTo.
  const char* name;
  const RecordLayout* layout;
  // minimum, var_length_offset and references are the values the format gives, written out by
  // hand; MatchesTheFormat checks the compiled layout against them.
  ULONG minimum;
  LONG var_length_offset;
  std::vector<ULONG> references;
};

// References are listed in the compiled table's order, because MatchesTheFormat compares the two
// vectors element by element. For example, IDSConfig's last BlobRef at 212 ends at 220, exactly
// where its V field starts.
const LayoutCase kLayouts[] = {
    {"ConfigInformation", &kLayoutConfigInformation, 48, 40, {0, 8, 28 | kArray}},
    {"CurrentServerPolicy", &kLayoutCurrentServerPolicy, 205, 200, {184, 192, 63, 71, 176}},
    {"IDSConfig", &kLayoutIDSConfig, 225, 220, {109, 117 | kArray, 76, 19, 27, 193, 139, 160, 168, 212}},
    {"AccessRule",
     &kLayoutAccessRule,
     320,
     312,
     {144, 152, 160, 168 | kArray, 180 | kArray, 200, 208 | kArray, 304, 220, 232, 240, 252 | kArray, 264 | kArray}},
    {"RuleActions", &kLayoutRuleActions, 56, 48, {24, 32, 40}},
    {"AuthRule", &kLayoutAuthRule, 208, 200, {32}},
    {"ServerAuthPolicy", &kLayoutServerAuthPolicy, 116, 108, {95}},
    {"TranslationRule", &kLayoutTranslationRule, 188, 180, {152, 160 | kArray, 172}},
    {"StreamFiltrationRule", &kLayoutStreamFiltrationRule, 64, 57, {25, 33, 41}},
    {"IDSBaseInformation", &kLayoutIDSBaseInformation, 20, 12, {0}},
    {"IDSBase", &kLayoutIDSBase, 102, 97, {65 | kArray, 77 | kArray, 89}},
    {"TelemetryInformation", &kLayoutTelemetryInformation, 48, 40, {32}},
    {"TelemetryAddressList", &kLayoutTelemetryAddressList, 45, 40, {0, 8, 16, 24, 32}},
    {"TelemetryDNSList", &kLayoutTelemetryDNSList, 25, 20, {4, 12}},
};

// A record of the layout with an item behind every reference: three bytes per BlobRef, two items
// per array, each distinct so that the readers can be checked.
RecordBuilder filled(const RecordLayout& layout) {
  RecordBuilder record(layout);
  // Each BlobRef uses one mark and each array uses two. AccessRule, the largest layout, has 8
  // BlobRefs and 5 arrays, so it uses marks 1 to 18 and the mark never wraps.
  UCHAR mark = 1;
  for (ULONG i = 0; i < layout.reference_count; ++i) {
    const ULONG descriptor = layout.references[i];
    if (is_array(descriptor)) {
      // Two elements, the first two bytes long and the second one byte; the read-back test expects
      // exactly these bytes and a count of 2.
      record.array(offset_of(descriptor), {Bytes{mark, mark}, Bytes{static_cast<UCHAR>(mark + 1)}});
      mark = static_cast<UCHAR>(mark + 2);
    } else {
      record.blob(offset_of(descriptor), Bytes{mark, mark, mark});
      ++mark;
    }
  }
  return record;
}

class RecordLayoutTest : public ::testing::Test {};

// gtest finds this overload, so a failing case prints the layout's name instead of its raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class RecordLayoutTableTest : public RecordLayoutTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(RecordLayoutTableTest, MatchesTheFormat) {
  const LayoutCase& c = GetParam();
  EXPECT_EQ(c.layout->minimum_size, c.minimum);
  EXPECT_EQ(c.layout->var_length_offset, c.var_length_offset);
  // The vector is built from the table's pointer and count, so a wrong count fails here as surely
  // as a wrong offset.
  EXPECT_EQ(std::vector<ULONG>(c.layout->references, c.layout->references + c.layout->reference_count), c.references);
}

TEST_P(RecordLayoutTableTest, EveryFieldItReadsLiesInTheFixedPartOfAMinimalRecord) {
  const RecordLayout& layout = *GetParam().layout;
  // The 4-byte V field must end within a minimal record; for CurrentServerPolicy, 200 + 4 = 204,
  // which is at most 205.
  EXPECT_LE(layout.var_length_offset + 4u, layout.minimum_size);
  for (ULONG i = 0; i < layout.reference_count; ++i) {
    const ULONG width = is_array(layout.references[i]) ? BLOB_ARRAY_REF_SIZE : BLOB_REF_SIZE;
    // Every reference must end at or before the V field. Then, once a record passes the
    // minimum-size check, reading any of its references stays inside its fixed part.
    EXPECT_LE(offset_of(layout.references[i]) + width, static_cast<ULONG>(layout.var_length_offset))
        << "reference at " << offset_of(layout.references[i]);
  }
}

TEST_P(RecordLayoutTableTest, AMinimalRecordValidatesAndOneByteLessDoesNot) {
  const RecordLayout& layout = *GetParam().layout;
  const RecordBuilder record(layout);
  // A builder given no items produces exactly the minimum, so this record is the smallest the
  // validator may accept.
  EXPECT_EQ(record.build().size(), layout.minimum_size);
  EXPECT_TRUE(valid(record.build(), layout));
  EXPECT_FALSE(valid(broken(record, RecordFault::BelowMinimumSize), layout));
}

TEST_P(RecordLayoutTableTest, ARecordWithEveryReferenceFilledValidatesAndReadsBack) {
  const RecordLayout& layout = *GetParam().layout;
  const Exact record(filled(layout).build());
  ASSERT_TRUE(RecordLayout_Validate(record.data(), record.size(), &layout));
  // Walks the references in the same order and with the same increments as filled(), so mark names
  // the bytes each item should hold.
  UCHAR mark = 1;
  for (ULONG i = 0; i < layout.reference_count; ++i) {
    const ULONG ref_offset = offset_of(layout.references[i]);
    const UCHAR* data = nullptr;
    ULONG length = 0;
    if (is_array(layout.references[i])) {
      BlobArrayRef array;
      ASSERT_TRUE(RecordLayout_GetArray(record.data(), record.size(), &layout, ref_offset, &array));
      EXPECT_EQ(array.count, 2u);
      ASSERT_TRUE(RecordLayout_GetArrayItem(record.data(), record.size(), &layout, ref_offset, 0, &data, &length));
      EXPECT_EQ(Bytes(data, data + length), (Bytes{mark, mark}));
      ASSERT_TRUE(RecordLayout_GetArrayItem(record.data(), record.size(), &layout, ref_offset, 1, &data, &length));
      EXPECT_EQ(Bytes(data, data + length), Bytes{static_cast<UCHAR>(mark + 1)});
      // Index 2 is refused by the count check, because the array holds two elements.
      EXPECT_FALSE(RecordLayout_GetArrayItem(record.data(), record.size(), &layout, ref_offset, 2, &data, &length));
      mark = static_cast<UCHAR>(mark + 2);
    } else {
      ASSERT_TRUE(RecordLayout_GetBlob(record.data(), record.size(), &layout, ref_offset, &data, &length));
      EXPECT_EQ(Bytes(data, data + length), (Bytes{mark, mark, mark}));
      ++mark;
    }
  }
}

TEST_P(RecordLayoutTableTest, EveryFaultOnEveryReferenceIsRefused) {
  const RecordLayout& layout = *GetParam().layout;
  const RecordBuilder record = filled(layout);
  // Reference faults apply to references of both kinds; the array faults below are tried only
  // where the descriptor has the array kind.
  const RecordFault reference_faults[] = {RecordFault::ReferenceBeyondEnd, RecordFault::ReferenceOffsetBeyondEnd,
                                          RecordFault::ReferenceOffsetWraps, RecordFault::ReferenceLengthWraps};
  const RecordFault array_faults[] = {RecordFault::ArrayCountCannotFit, RecordFault::ArrayCountWraps,
                                      RecordFault::ArrayElementBeyondEnd, RecordFault::ArrayElementOffsetAtLimit};
  for (ULONG i = 0; i < layout.reference_count; ++i) {
    const ULONG ref_offset = offset_of(layout.references[i]);
    for (const RecordFault fault : reference_faults) {
      EXPECT_FALSE(valid(broken(record, fault, ref_offset), layout))
          << "fault " << static_cast<int>(fault) << " at " << ref_offset;
    }
    if (!is_array(layout.references[i])) continue;
    for (const RecordFault fault : array_faults) {
      EXPECT_FALSE(valid(broken(record, fault, ref_offset), layout))
          << "fault " << static_cast<int>(fault) << " at " << ref_offset;
    }
  }
}

TEST_P(RecordLayoutTableTest, TheVariablePartLengthMustFitTheRecordAndStayBelow2To30) {
  const RecordLayout& layout = *GetParam().layout;
  const RecordBuilder record = filled(layout);
  EXPECT_FALSE(valid(broken(record, RecordFault::VariableLengthBeyondRecord), layout));
  EXPECT_FALSE(valid(broken(record, RecordFault::VariableLengthAtLimit), layout));
}

TEST_P(RecordLayoutTableTest, BytesAfterTheVariablePartAreAllowed) {
  const RecordLayout& layout = *GetParam().layout;
  Bytes payload = filled(layout).build();
  // Seven bytes follow the variable part; the validator asks only that size is at least start + V,
  // so they pass.
  payload.resize(payload.size() + 7, 0xCC);
  EXPECT_TRUE(valid(payload, layout));
}

INSTANTIATE_TEST_SUITE_P(RecordLayout, RecordLayoutTableTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Type bytes 0 to 6 each select a layout; 7 and every value above it, up to 255, select none.
TEST_F(RecordLayoutTest, ConfigurationTypesMapToTheirLayouts) {
  EXPECT_EQ(RecordLayout_ForAuthModCfgRecord(0), &kLayoutConfigInformation);
  EXPECT_EQ(RecordLayout_ForAuthModCfgRecord(1), &kLayoutCurrentServerPolicy);
  EXPECT_EQ(RecordLayout_ForAuthModCfgRecord(2), &kLayoutAccessRule);
  EXPECT_EQ(RecordLayout_ForAuthModCfgRecord(3), &kLayoutAuthRule);
  EXPECT_EQ(RecordLayout_ForAuthModCfgRecord(4), &kLayoutServerAuthPolicy);
  EXPECT_EQ(RecordLayout_ForAuthModCfgRecord(5), &kLayoutTranslationRule);
  EXPECT_EQ(RecordLayout_ForAuthModCfgRecord(6), &kLayoutStreamFiltrationRule);
  EXPECT_EQ(RecordLayout_ForAuthModCfgRecord(7), nullptr);
  EXPECT_EQ(RecordLayout_ForAuthModCfgRecord(255), nullptr);
}

// ---- Minimum sizes

TEST_F(RecordLayoutTest, ACurrentServerPolicyNeedsOneByteAfterItsLengthField) {
  Bytes payload = RecordBuilder(kLayoutCurrentServerPolicy).build();
  ASSERT_EQ(payload.size(), 205u);
  EXPECT_TRUE(valid(payload, kLayoutCurrentServerPolicy));
  payload.resize(204);  // V = 0 and the variable part fits, but the minimum is 205
  EXPECT_FALSE(valid(payload, kLayoutCurrentServerPolicy));
  // One byte of variable part is exactly the minimum.
  EXPECT_TRUE(valid(RecordBuilder(kLayoutCurrentServerPolicy).blob(192, Bytes{1}).build(), kLayoutCurrentServerPolicy));
}

// As with CurrentServerPolicy, V = 0 and 220 + 4 = 224 bytes would frame the variable part, but
// the minimum is 225.
TEST_F(RecordLayoutTest, AnIDSConfigNeedsOneByteAfterItsLengthField) {
  Bytes payload = RecordBuilder(kLayoutIDSConfig).build();
  ASSERT_EQ(payload.size(), 225u);
  EXPECT_TRUE(valid(payload, kLayoutIDSConfig));
  payload.resize(224);
  EXPECT_FALSE(valid(payload, kLayoutIDSConfig));
}

// ---- References at the end of the variable part

// A ConfigInformation record with `v` bytes of variable part and its reference at 0 set to `ref`.
Bytes with_reference(ULONG v, BlobRef ref) {
  // ConfigInformation keeps V at byte 40, so its variable part starts at 44, which is where the
  // reference tests expect data to point.
  RecordBuilder record(kLayoutConfigInformation);
  record.append(Bytes(v, 0x33));
  // The reference at byte 0 is overwritten with ref as given, unchecked, so a case may point
  // anywhere.
  record.set_blob_ref(0, ref);
  return record.build();
}

struct ReferenceCase {
  const char* why;
  BlobRef ref;  // {length, offset}
  bool valid;
};

// Every reference case straddles the end of this 64-byte variable part.
constexpr ULONG kV = 64;
// Each reference is checked as offset + length <= 64 in 64 bits, with offset and length each below
// 2^30. For example {2, 63} ends at 65 and is refused, while {0, 64} is an empty item ending
// exactly at 64 and passes.
const ReferenceCase kReferences[] = {
    {"empty item exactly at the end", {0, kV}, true},
    {"last byte", {1, kV - 1}, true},
    {"the whole variable part", {kV, 0}, true},
    {"empty item one byte beyond the end", {0, kV + 1}, false},
    {"one byte beyond the end", {2, kV - 1}, false},
    {"length one more than the variable part", {kV + 1, 0}, false},
    {"offset near 2^32: 32-bit sum wraps to 4", {8, 0xFFFFFFFC}, false},
    {"length near 2^32: 32-bit sum wraps to 4", {0xFFFFFFFC, 8}, false},
    {"both at 2^31: 32-bit sum wraps to 0", {0x80000000, 0x80000000}, false},
    {"offset 2^30", {0, 0x40000000}, false},
    {"length 2^30", {0x40000000, 0}, false},
};

void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.why; }

class RecordLayoutReferenceTest : public RecordLayoutTest, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(RecordLayoutReferenceTest, IsJudgedAgainstTheVariablePart) {
  const ReferenceCase& c = GetParam();
  const Exact record(with_reference(kV, c.ref));
  // The validator and GetBlob must give the same answer on every case.
  EXPECT_EQ(RecordLayout_Validate(record.data(), record.size(), &kLayoutConfigInformation) != FALSE, c.valid) << c.why;
  const UCHAR* data = nullptr;
  ULONG length = 0;
  EXPECT_EQ(RecordLayout_GetBlob(record.data(), record.size(), &kLayoutConfigInformation, 0, &data, &length) != FALSE,
            c.valid)
      << c.why;
  if (c.valid) {
    // Byte 44 is the V field at 40 plus its 4 bytes.
    EXPECT_EQ(data, record.data() + 44 + c.ref.offset);
    EXPECT_EQ(length, c.ref.length);
  }
}

INSTANTIATE_TEST_SUITE_P(RecordLayout, RecordLayoutReferenceTest, ::testing::ValuesIn(kReferences),
                         [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

// ---- Arrays

// A ConfigInformation record whose array at 28 has its table at offset `table` of a `v`-byte
// variable part, `count` elements claimed, and the given elements written there.
Bytes with_array(ULONG v, ULONG table, ULONG count, const std::vector<BlobArrayElement>& elements) {
  RecordBuilder record(kLayoutConfigInformation);
  Bytes variable(v, 0);
  // Elements are written back to back, 8 bytes each, from the table's offset. The claimed count
  // may exceed what was written; any further elements are then zero bytes or lie outside the
  // variable part.
  for (size_t i = 0; i < elements.size(); ++i) WriteBlobArrayElement(variable.data() + table + 8 * i, elements[i]);
  record.append(variable);
  // The array item runs from the table to the end of the variable part, so v - table bytes are
  // always in range. The table-size check, not the item check, therefore decides the count cases.
  record.set_array_ref(28, {v - table, table, count});
  return record.build();
}

struct ArrayCase {
  const char* why;
  ULONG table;
  ULONG count;
  std::vector<BlobArrayElement> elements;  // {offset, length}
  bool valid;
};

// The table must satisfy offset + 8 × count <= 64 in 64 bits. From offset 32, a count of 4 gives
// 64 and passes, while a count of 5 gives 72 and is refused. A count of 2^29 gives 2^32, which is
// 0 in 32 bits but far beyond 64 in 64 bits.
const ArrayCase kArrays[] = {
    {"no elements", 0, 0, {}, true},
    {"a table that ends exactly at the end", 32, 4, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, true},
    {"one element more than fits", 32, 5, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, false},
    {"overlapping elements", 0, 2, {{0, 64}, {8, 16}}, true},
    {"an element exactly at the end", 0, 1, {{kV, 0}}, true},
    {"an element ending one byte beyond", 0, 1, {{kV - 3, 4}}, false},
    {"count 2^27: 2^30 bytes never fit", 0, 0x08000000, {{0, 0}}, false},
    {"count 2^29: 8 x count wraps to 0 in 32 bits", 0, 0x20000000, {{0, 0}}, false},
    {"count 2^29 + 1: 8 x count wraps to 8", 0, 0x20000001, {{0, 0}}, false},
    {"count 2^32 - 1 past offset 8: the 32-bit sum wraps to 0", 8, 0xFFFFFFFF, {{0, 0}}, false},
    {"element offset near 2^32: 32-bit sum wraps to 8", 0, 1, {{0xFFFFFFF8, 0x10}}, false},
    {"element length near 2^32: 32-bit sum wraps to 8", 0, 1, {{0x10, 0xFFFFFFF8}}, false},
    {"element offset 2^30", 0, 1, {{0x40000000, 0}}, false},
    {"element length 2^30", 0, 1, {{0, 0x40000000}}, false},
};

void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.why; }

class RecordLayoutArrayTest : public RecordLayoutTest, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(RecordLayoutArrayTest, IsJudgedAgainstTheVariablePart) {
  const ArrayCase& c = GetParam();
  EXPECT_EQ(valid(with_array(kV, c.table, c.count, c.elements), kLayoutConfigInformation), c.valid) << c.why;
}

INSTANTIATE_TEST_SUITE_P(RecordLayout, RecordLayoutArrayTest, ::testing::ValuesIn(kArrays),
                         [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

TEST_F(RecordLayoutTest, AnArrayThatCannotFitIsRefusedBeforeAnyElementIsRead) {
  // The table claims 2^29 elements in a 16-byte variable part; reading them would run far past
  // the record, which AddressSanitizer would report.
  const Exact record(with_array(16, 0, 0x20000000, {}));
  EXPECT_FALSE(RecordLayout_Validate(record.data(), record.size(), &kLayoutConfigInformation));
  BlobArrayRef array;
  EXPECT_FALSE(RecordLayout_GetArray(record.data(), record.size(), &kLayoutConfigInformation, 28, &array));
  const UCHAR* data = nullptr;
  ULONG length = 0;
  // The index check is never reached: read_array_ref has already refused the table.
  EXPECT_FALSE(
      RecordLayout_GetArrayItem(record.data(), record.size(), &kLayoutConfigInformation, 28, 5, &data, &length));
}

// ---- Sizes and the variable-part length

TEST_F(RecordLayoutTest, RecordsOf2To30BytesOrMoreAreRefusedBeforeAnyRead) {
  // Only the first 48 bytes exist; the claim alone must be enough to refuse.
  const Exact record(RecordBuilder(kLayoutConfigInformation).build());
  // A claimed size of 2^30 or more is refused by the size limit before any byte of the payload is
  // read.
  EXPECT_FALSE(RecordLayout_Validate(record.data(), 0x40000000, &kLayoutConfigInformation));
  EXPECT_FALSE(RecordLayout_Validate(record.data(), 0x40000000ull + 48, &kLayoutConfigInformation));
  // This is 2^32 + 48. Truncated to 32 bits it would be 48, the real size, and would pass.
  EXPECT_FALSE(RecordLayout_Validate(record.data(), 0x100000030ull, &kLayoutConfigInformation));
}

TEST_F(RecordLayoutTest, AVariablePartLengthOf2To30IsRefusedEvenWithTheBytesClaimed) {
  Bytes payload = RecordBuilder(kLayoutConfigInformation).build();
  // Writes V = 2^30 into ConfigInformation's length field at byte 40.
  write_le32(payload.data() + 40, 0x40000000);
  const Exact record(payload);
  EXPECT_FALSE(RecordLayout_Validate(record.data(), record.size(), &kLayoutConfigInformation));
  // A payload claimed large enough for it is refused as well: it is beyond 2^30 itself.
  EXPECT_FALSE(RecordLayout_Validate(record.data(), 44ull + 0x40000000, &kLayoutConfigInformation));
}

TEST_F(RecordLayoutTest, AVariablePartLengthBeyondThePayloadIsRefused) {
  Bytes payload = RecordBuilder(kLayoutConfigInformation).build();  // 48 bytes: up to 4 of variable part
  // 44 + 4 = 48, so the variable part ends exactly at the end of the 48-byte record.
  write_le32(payload.data() + 40, 4);
  EXPECT_TRUE(valid(payload, kLayoutConfigInformation));
  // 44 + 5 = 49 > 48.
  write_le32(payload.data() + 40, 5);
  EXPECT_FALSE(valid(payload, kLayoutConfigInformation));
  write_le32(payload.data() + 40, 0xFFFFFFFC);  // 44 + V wraps to 40 in 32 bits
  EXPECT_FALSE(valid(payload, kLayoutConfigInformation));
}

// ---- Arguments and layouts that would make the validator read outside the record

TEST_F(RecordLayoutTest, NullPayloadOrLayoutIsRefused) {
  const Exact record(RecordBuilder(kLayoutConfigInformation).build());
  // A null payload is refused before its claimed size is looked at; a null output pointer is
  // refused the same way below.
  EXPECT_FALSE(RecordLayout_Validate(nullptr, 48, &kLayoutConfigInformation));
  EXPECT_FALSE(RecordLayout_Validate(record.data(), record.size(), nullptr));
  const UCHAR* data = nullptr;
  ULONG length = 0;
  EXPECT_FALSE(RecordLayout_GetBlob(nullptr, 48, &kLayoutConfigInformation, 0, &data, &length));
  EXPECT_FALSE(RecordLayout_GetBlob(record.data(), record.size(), &kLayoutConfigInformation, 0, nullptr, &length));
}

TEST_F(RecordLayoutTest, LayoutsThatPointOutsideTheRecordValidateNothing) {
  // Sixteen zero bytes, so any V field or reference read from them holds zeros.
  const Exact record(Bytes(16, 0));
  const ULONG in_range[] = {0};
  const ULONG beyond[] = {12};                // a BlobRef at 12 ends at 20
  const ULONG array_beyond[] = {8 | kArray};  // a BlobArrayRef at 8 ends at 20
  // Top bits 10 and 11 are neither the blob kind nor the array kind, so validate_reference refuses
  // them in its default case.
  const ULONG no_kind[] = {0 | 0x80000000};
  const ULONG other_no_kind[] = {0 | 0xC0000000};
  struct BadLayout {
    const char* why;
    RecordLayout layout;
  };
  // A V field at 14 needs bytes 14 to 17 of a 16-byte record. A reference at 12 or an array
  // reference at 8 would end at byte 20.
  const BadLayout layouts[] = {
      {"length field at a negative offset", {8, -4, 0, nullptr}},
      {"length field beyond the record", {8, 14, 0, nullptr}},
      {"a reference beyond the record", {8, 0, 1, beyond}},
      {"an array reference beyond the record", {8, 0, 1, array_beyond}},
      {"a descriptor of kind 10", {8, 12, 1, no_kind}},
      {"a descriptor of kind 11", {8, 12, 1, other_no_kind}},
      {"descriptors counted but missing", {8, 12, 1, nullptr}},
  };
  for (const BadLayout& bad : layouts) {
    EXPECT_FALSE(RecordLayout_Validate(record.data(), record.size(), &bad.layout)) << bad.why;
  }
  // The V field at 12 gives a variable part starting at 16 with V = 0. The zero BlobRef at 0 is an
  // empty item at offset 0, which fits.
  const RecordLayout sane = {8, 12, 1, in_range};
  EXPECT_TRUE(RecordLayout_Validate(record.data(), record.size(), &sane));
}

TEST_F(RecordLayoutTest, ReadersRefuseAReferenceOutsideTheRecord) {
  const Exact record(RecordBuilder(kLayoutConfigInformation).build());
  const UCHAR* data = nullptr;
  ULONG length = 0;
  // A BlobRef at 44 needs bytes 44 to 51 of a 48-byte record.
  EXPECT_FALSE(RecordLayout_GetBlob(record.data(), record.size(), &kLayoutConfigInformation, 44, &data, &length));
  // 40 + 8 = 48, so the reference can be read. The readers check only that the reference's bytes
  // lie in the record, not that the layout lists its offset.
  EXPECT_TRUE(RecordLayout_GetBlob(record.data(), record.size(), &kLayoutConfigInformation, 40, &data, &length));
  BlobArrayRef array;
  // An array reference is 12 bytes wide, and 40 + 12 = 52 > 48.
  EXPECT_FALSE(RecordLayout_GetArray(record.data(), record.size(), &kLayoutConfigInformation, 40, &array));
}

// ---- Nested records

TEST_F(RecordLayoutTest, ANestedIDSConfigIsValidatedOnItsOwn) {
  // Each fault is applied only to the nested IDSConfig, never to the outer record's own framing.
  const RecordFault faults[] = {RecordFault::BelowMinimumSize,         RecordFault::VariableLengthBeyondRecord,
                                RecordFault::VariableLengthAtLimit,    RecordFault::ReferenceBeyondEnd,
                                RecordFault::ReferenceOffsetBeyondEnd, RecordFault::ArrayCountCannotFit,
                                RecordFault::ArrayCountWraps};
  for (const RecordFault fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    const Exact policy(sd87_testing::with_broken_nested(CurrentServerPolicyRecord(),
                                                        CURRENT_SERVER_POLICY_IDS_CONFIG_REF, IDSConfigRecord(), fault)
                           .build());
    // The outer record's framing is sound: the nested record is only bytes to it.
    ASSERT_TRUE(RecordLayout_Validate(policy.data(), policy.size(), &kLayoutCurrentServerPolicy));
    const UCHAR* ids = nullptr;
    ULONG length = 0;
    ASSERT_TRUE(RecordLayout_GetBlob(policy.data(), policy.size(), &kLayoutCurrentServerPolicy,
                                     CURRENT_SERVER_POLICY_IDS_CONFIG_REF, &ids, &length));
    // The nested blob's pointer and length serve as payload and size, so the IDSConfig is judged
    // against its own bounds alone.
    EXPECT_FALSE(RecordLayout_Validate(ids, length, &kLayoutIDSConfig));
  }
  const Exact sound(CurrentServerPolicyRecord().IDSConfig(IDSConfigRecord()).build());
  const UCHAR* ids = nullptr;
  ULONG length = 0;
  ASSERT_TRUE(RecordLayout_GetBlob(sound.data(), sound.size(), &kLayoutCurrentServerPolicy,
                                   CURRENT_SERVER_POLICY_IDS_CONFIG_REF, &ids, &length));
  // 225 is a minimal IDSConfig, as AnIDSConfigNeedsOneByteAfterItsLengthField pins.
  EXPECT_EQ(length, 225u);
  EXPECT_TRUE(RecordLayout_Validate(ids, length, &kLayoutIDSConfig));
}

}  // namespace
