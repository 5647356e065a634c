// Serialized records and their layouts. Every record that reaches Corbel from outside (the
// records of the configuration and of each base, nested records inside them) has one shape:
//
//   fixed part | u32 variable-part length V | V bytes of variable part | possibly padding
//
// Strings, arrays and nested records live in the variable part and are reached through
// references kept in the fixed part, their offsets counted from the first byte of the variable
// part:
//
//   BlobRef       {u32 length, u32 offset}
//   BlobArrayRef  {u32 length, u32 offset, u32 count}; at the offset lie count elements
//                 {u32 offset, u32 length} (offset first), each locating one item
//
// A RecordLayout describes one record kind; RecordLayout_Validate checks a record's framing
// against it (sizes, and that every reference and array element lies inside the variable part)
// before any field is read, and again for each nested record. It checks only framing: each
// record's handler checks the values. Integers are little-endian and unaligned; fields are read
// through common/bytes.h, never through a cast.
//
// Kernel mode, any IRQL at which the record may be touched. Pure: reads only the record, and no
// byte outside [payload, payload + size).
#pragma once

#include "common/bytes.h"
#include "km/types.h"

// ---- References

struct BlobRef {
  ULONG length;
  ULONG offset;
};

struct BlobArrayRef {
  ULONG length;
  ULONG offset;
  ULONG count;
};

// One element of the table a BlobArrayRef points to.
struct BlobArrayElement {
  ULONG offset;
  ULONG length;
};

constexpr ULONG BLOB_REF_SIZE = 8;
constexpr ULONG BLOB_ARRAY_REF_SIZE = 12;
constexpr ULONG BLOB_ARRAY_ELEMENT_SIZE = 8;

constexpr BlobRef ReadBlobRef(const UCHAR* bytes) { return {read_le32(bytes), read_le32(bytes + 4)}; }

constexpr BlobArrayRef ReadBlobArrayRef(const UCHAR* bytes) {
  return {read_le32(bytes), read_le32(bytes + 4), read_le32(bytes + 8)};
}

constexpr BlobArrayElement ReadBlobArrayElement(const UCHAR* bytes) { return {read_le32(bytes), read_le32(bytes + 4)}; }

constexpr void WriteBlobRef(UCHAR* bytes, BlobRef ref) {
  write_le32(bytes, ref.length);
  write_le32(bytes + 4, ref.offset);
}

constexpr void WriteBlobArrayRef(UCHAR* bytes, BlobArrayRef ref) {
  write_le32(bytes, ref.length);
  write_le32(bytes + 4, ref.offset);
  write_le32(bytes + 8, ref.count);
}

constexpr void WriteBlobArrayElement(UCHAR* bytes, BlobArrayElement element) {
  write_le32(bytes, element.offset);
  write_le32(bytes + 4, element.length);
}

// ---- Layouts

// One record kind.
struct RecordLayout {
  ULONG minimum_size;      // of the payload
  LONG var_length_offset;  // of the u32 V; the variable part starts 4 bytes after it
  ULONG reference_count;
  const ULONG* references;  // descriptors: offset in the fixed part | kind
};

// A descriptor: the low 30 bits are the offset of a reference in the fixed part, the top two its
// kind (binary 00 BlobRef, 01 BlobArrayRef; 10 and 11 are no kind, and a layout holding one
// validates nothing).
constexpr ULONG RECORD_LAYOUT_OFFSET_MASK = 0x3FFFFFFF;
constexpr ULONG RECORD_LAYOUT_KIND_MASK = 0xC0000000;
constexpr ULONG RECORD_LAYOUT_BLOB_REF = 0;
constexpr ULONG RECORD_LAYOUT_BLOB_ARRAY_REF = 0x40000000;

// Record sizes, variable-part lengths, reference offsets and lengths, and array element words all
// stay below 2^30. With every term below 2^30, sums of two cannot wrap even in 32 bits; the
// validator still computes them in 64.
constexpr ULONG RECORD_LAYOUT_LIMIT = 0x40000000;

// True when the payload is a well-formed record of the layout:
//   1. layout minimum <= size < 2^30;
//   2. V < 2^30 and size >= layout offset + 4 + V;
//   3. every reference: offset < 2^30, length < 2^30, offset + length <= V;
//   4. every BlobArrayRef also: offset + 8 x count <= V (checked before any element is read), and
//      each element: both words < 2^30, offset + length <= V.
// Null payload or layout gives false, and so does a layout that would make the validator read
// outside the payload (V's field or a reference beyond `size`, a negative offset, a kind that is
// none of the two).
BOOLEAN RecordLayout_Validate(const VOID* payload, ULONG64 size, const RecordLayout* layout);

// Readers of a record's references for handlers. Each re-checks what it reads against the record
// (the same rules as the validator), so a handler never steps outside the record even when it
// reads a reference its layout does not list. The item pointer is the byte at the reference's
// offset in the variable part (it may be the end of the variable part for an empty item).
BOOLEAN RecordLayout_GetBlob(const VOID* payload, ULONG64 size, const RecordLayout* layout, ULONG ref_offset,
                             const UCHAR** data, ULONG* length);
// The BlobArrayRef at `ref_offset`, once its element table is known to fit in the variable part.
BOOLEAN RecordLayout_GetArray(const VOID* payload, ULONG64 size, const RecordLayout* layout, ULONG ref_offset,
                              BlobArrayRef* array);
// The item of element `index` of the array at `ref_offset`; false for an index beyond its count.
BOOLEAN RecordLayout_GetArrayItem(const VOID* payload, ULONG64 size, const RecordLayout* layout, ULONG ref_offset,
                                  ULONG index, const UCHAR** data, ULONG* length);

// ---- The configuration container's records

// The record types of the configuration container ("USN"); any other type refuses the blob.
enum AuthModCfgRecordType : UCHAR {
  AUTHMODCFG_CONFIG_INFORMATION = 0,
  AUTHMODCFG_CURRENT_SERVER_POLICY = 1,
  AUTHMODCFG_ACCESS_RULE = 2,
  AUTHMODCFG_AUTH_RULE = 3,
  AUTHMODCFG_SERVER_AUTH_POLICY = 4,
  AUTHMODCFG_TRANSLATION_RULE = 5,
  AUTHMODCFG_STREAM_FILTRATION_RULE = 6,
};

// Where the nested records sit: the BlobRef of the IDSConfig in a CurrentServerPolicy, of the
// RuleActions block in an AccessRule and in a TranslationRule. The ConfigInformation's items: a
// BlobArrayRef, each item's first u32 its id.
constexpr ULONG CONFIG_INFORMATION_ITEMS_REF = 28;
constexpr ULONG CURRENT_SERVER_POLICY_IDS_CONFIG_REF = 184;
constexpr ULONG ACCESS_RULE_RULE_ACTIONS_REF = 304;
constexpr ULONG TRANSLATION_RULE_RULE_ACTIONS_REF = 172;

// The descriptor tables, in the order the layouts list their references.
namespace record_layout_refs {
constexpr ULONG kArray = RECORD_LAYOUT_BLOB_ARRAY_REF;
inline constexpr ULONG kConfigInformation[] = {0, 8, CONFIG_INFORMATION_ITEMS_REF | kArray};
inline constexpr ULONG kCurrentServerPolicy[] = {CURRENT_SERVER_POLICY_IDS_CONFIG_REF, 192, 63, 71, 176};
inline constexpr ULONG kIDSConfig[] = {109, 117 | kArray, 76, 19, 27, 193, 139, 160, 168, 212};
inline constexpr ULONG kAccessRule[] = {
    144, 152, 160, 168 | kArray, 180 | kArray, 200, 208 | kArray, ACCESS_RULE_RULE_ACTIONS_REF,
    220, 232, 240, 252 | kArray, 264 | kArray};
inline constexpr ULONG kRuleActions[] = {24, 32, 40};
inline constexpr ULONG kAuthRule[] = {32};
inline constexpr ULONG kServerAuthPolicy[] = {95};
inline constexpr ULONG kTranslationRule[] = {152, 160 | kArray, TRANSLATION_RULE_RULE_ACTIONS_REF};
inline constexpr ULONG kStreamFiltrationRule[] = {25, 33, 41};
inline constexpr ULONG kIDSSignature[] = {29, 37, 45 | kArray, 57};
inline constexpr ULONG kIDSBaseInformation[] = {0};
inline constexpr ULONG kIDSBase[] = {65 | kArray, 77 | kArray, 89};
inline constexpr ULONG kPktSignatureSummary[] = {0 | kArray};

template <size_t N>
constexpr RecordLayout layout(ULONG minimum_size, LONG var_length_offset, const ULONG (&references)[N]) {
  return {minimum_size, var_length_offset, static_cast<ULONG>(N), references};
}
}  // namespace record_layout_refs

// The minimum sizes are part of the format: 205 (not 204) for the CurrentServerPolicy and 225
// (not 224) for the IDSConfig, so those two carry at least one byte after their V field; 64 for
// the StreamFiltrationRule, whose fixed part ends at 61.
inline constexpr RecordLayout kLayoutConfigInformation =
    record_layout_refs::layout(48, 40, record_layout_refs::kConfigInformation);
inline constexpr RecordLayout kLayoutCurrentServerPolicy =
    record_layout_refs::layout(205, 200, record_layout_refs::kCurrentServerPolicy);
inline constexpr RecordLayout kLayoutIDSConfig = record_layout_refs::layout(225, 220, record_layout_refs::kIDSConfig);
inline constexpr RecordLayout kLayoutAccessRule = record_layout_refs::layout(320, 312, record_layout_refs::kAccessRule);
inline constexpr RecordLayout kLayoutRuleActions = record_layout_refs::layout(56, 48, record_layout_refs::kRuleActions);
inline constexpr RecordLayout kLayoutAuthRule = record_layout_refs::layout(208, 200, record_layout_refs::kAuthRule);
inline constexpr RecordLayout kLayoutServerAuthPolicy =
    record_layout_refs::layout(116, 108, record_layout_refs::kServerAuthPolicy);
inline constexpr RecordLayout kLayoutTranslationRule =
    record_layout_refs::layout(188, 180, record_layout_refs::kTranslationRule);
inline constexpr RecordLayout kLayoutStreamFiltrationRule =
    record_layout_refs::layout(64, 57, record_layout_refs::kStreamFiltrationRule);
// An IDS signature (from an IDS base, or converted from a stream filtration rule) and one of its
// contents, which has no references: its pattern is located by the two words at 0 and 4.
inline constexpr RecordLayout kLayoutIDSSignature =
    record_layout_refs::layout(70, 65, record_layout_refs::kIDSSignature);
inline constexpr RecordLayout kLayoutIDSSigContent = {33, 29, 0, nullptr};

// ---- The packet-signature base ("USN-PKTSIG")

// Its record types; any other type refuses the blob. An access rule there is a configuration
// access rule (kLayoutAccessRule) that must carry a RuleActions block.
enum PktSignatureRecordType : UCHAR {
  PKT_SIGNATURE_ACCESS_RULE = 2,
  PKT_SIGNATURE_SUMMARY = 64,
};

// The summary: an array of items at 0 whose items of at least 37 bytes each add their u32 at
// item offset 32 to the base's signature total.
inline constexpr RecordLayout kLayoutPktSignatureSummary =
    record_layout_refs::layout(17, 12, record_layout_refs::kPktSignatureSummary);
constexpr ULONG kPktSignatureSummaryItemsRef = 0;
constexpr ULONG kPktSignatureSummaryCountedItemSize = 37;
constexpr ULONG kPktSignatureSummaryCountOffset = 32;

// The layout of a configuration record type, or null for a type the container does not have.
constexpr const RecordLayout* RecordLayout_ForAuthModCfgRecord(UCHAR type) {
  switch (type) {
    case AUTHMODCFG_CONFIG_INFORMATION:
      return &kLayoutConfigInformation;
    case AUTHMODCFG_CURRENT_SERVER_POLICY:
      return &kLayoutCurrentServerPolicy;
    case AUTHMODCFG_ACCESS_RULE:
      return &kLayoutAccessRule;
    case AUTHMODCFG_AUTH_RULE:
      return &kLayoutAuthRule;
    case AUTHMODCFG_SERVER_AUTH_POLICY:
      return &kLayoutServerAuthPolicy;
    case AUTHMODCFG_TRANSLATION_RULE:
      return &kLayoutTranslationRule;
    case AUTHMODCFG_STREAM_FILTRATION_RULE:
      return &kLayoutStreamFiltrationRule;
    default:
      return nullptr;
  }
}

// ---- Stream filtration rules (type 6) and IDS signatures: where their fields lie

// The stream filtration rule.
constexpr ULONG kStreamRuleIdOffset = 0;                 // 16 bytes, the GUID the signature takes
constexpr ULONG kStreamRuleDirectionEnablesOffset = 20;  // one byte per direction kind 0 to 3
constexpr ULONG kStreamRuleDirectionKinds = 4;
constexpr ULONG kStreamRuleOptionsOffset = 24;       // u8, kStreamRuleOption*
constexpr ULONG kStreamRulePatternRef = 25;          // BlobRef: 8-bit pattern text
constexpr ULONG kStreamRuleSide0ConditionsRef = 33;  // BlobRef: NetAddrCondition records
constexpr ULONG kStreamRuleSide1ConditionsRef = 41;  // BlobRef: NetAddrCondition records
constexpr ULONG kStreamRuleActionOffset = 52;        // u32: kStreamRuleActionBlock blocks, others report
constexpr ULONG kStreamRuleFlagsOffset = 56;         // u8, for the stream handler's reports
constexpr ULONG kStreamRuleVariableLengthOffset = 57;
constexpr ULONG kStreamRuleVariablePartOffset = 61;
constexpr ULONG kStreamRuleMinimumSize = 64;

constexpr UCHAR kStreamRuleOptionCaseInsensitive = 0x01;
constexpr UCHAR kStreamRuleOptionStarPieces = 0x02;  // the text is pieces separated by "*"
constexpr UCHAR kStreamRuleOptionAnyByte = 0x04;     // "?" matches any one byte
constexpr ULONG kStreamRuleActionBlock = 2;

// The IDS signature record.
constexpr ULONG kIDSSignatureIdOffset = 0;  // 16 bytes, a GUID
constexpr ULONG kIDSSignatureFlagsOffset = 16;
constexpr ULONG kIDSSignatureParserKindOffset = 20;  // 0 to kIDSSignatureParserKinds - 1
constexpr ULONG kIDSSignatureActionOffset = 21;      // 2 or more blocks
constexpr ULONG kIDSSignatureSide0ModeOffset = 22;
constexpr ULONG kIDSSignatureSide0UnconditionalOffset = 23;
constexpr ULONG kIDSSignatureSide1ModeOffset = 24;
constexpr ULONG kIDSSignatureSide1UnconditionalOffset = 25;
constexpr ULONG kIDSSignatureRuleDirectionsOffset = 26;  // written by the rule conversion, read by nobody
constexpr ULONG kIDSSignatureDirectionBitsOffset = 27;   // u16
constexpr ULONG kIDSSignatureSide0ConditionsRef = 29;    // BlobRef: NetAddrCondition records
constexpr ULONG kIDSSignatureSide1ConditionsRef = 37;    // BlobRef: NetAddrCondition records
constexpr ULONG kIDSSignatureContentsRef = 45;           // BlobArrayRef of IDSSigContent records
constexpr ULONG kIDSSignatureTextRef = 57;               // BlobRef: 8-bit text
constexpr ULONG kIDSSignatureVariableLengthOffset = 65;
constexpr ULONG kIDSSignatureVariablePartOffset = 69;
constexpr ULONG kIDSSignatureMinimumSize = 70;
constexpr ULONG kIDSSignatureParserKinds = 9;

constexpr UCHAR kIDSSignatureFlagNoContentSearch = 0x01;
constexpr UCHAR kIDSSignatureFlagList1 = 0x02;
constexpr UCHAR kIDSSignatureFlagList2 = 0x04;
constexpr USHORT kIDSSignatureFromRule = 0x100;  // direction-bits word: converted from a stream rule

// One content of a signature.
constexpr ULONG kIDSSigContentPatternLengthOffset = 0;    // u32
constexpr ULONG kIDSSigContentPatternOffsetOffset = 4;    // u32, counted from kIDSSigContentVariablePartOffset
constexpr ULONG kIDSSigContentOptionsOffset = 8;          // u8, kIDSSigContentOption*
constexpr ULONG kIDSSigContentPlacementOffset = 9;        // u8: bit 1 absolute, bit 0 relative
constexpr ULONG kIDSSigContentBufferKindOffset = 12;      // u8
constexpr ULONG kIDSSigContentAbsoluteLengthOffset = 13;  // i32
constexpr ULONG kIDSSigContentAbsoluteStartOffset = 17;   // u32
constexpr ULONG kIDSSigContentDistanceOffset = 21;        // i32
constexpr ULONG kIDSSigContentRelativeLengthOffset = 25;  // i32
constexpr ULONG kIDSSigContentVariableLengthOffset = 29;
constexpr ULONG kIDSSigContentVariablePartOffset = 33;
constexpr ULONG kIDSSigContentMinimumSize = 33;

constexpr UCHAR kIDSSigContentOptionCaseInsensitive = 0x02;
constexpr UCHAR kIDSSigContentOptionAbsoluteLength = 0x04;
constexpr UCHAR kIDSSigContentOptionAbsoluteStart = 0x08;
constexpr UCHAR kIDSSigContentOptionDistance = 0x10;
constexpr UCHAR kIDSSigContentOptionRelativeLength = 0x20;
constexpr UCHAR kIDSSigContentOptionRegex = 0x40;
constexpr UCHAR kIDSSigContentOptionLiteralQuestionMark = 0x80;  // clear: "?" matches any one byte

static_assert(kLayoutStreamFiltrationRule.minimum_size == kStreamRuleMinimumSize &&
              kLayoutStreamFiltrationRule.var_length_offset == kStreamRuleVariableLengthOffset);
static_assert(kLayoutIDSSignature.minimum_size == kIDSSignatureMinimumSize &&
              kLayoutIDSSignature.var_length_offset == kIDSSignatureVariableLengthOffset);
static_assert(kLayoutIDSSigContent.minimum_size == kIDSSigContentMinimumSize &&
              kLayoutIDSSigContent.var_length_offset == kIDSSigContentVariableLengthOffset);

// ---- The IDS signature bases container ("USN-IDSSIG")

// Its record types; any other type refuses the blob.
enum IDSBasesRecordType : UCHAR {
  IDS_BASES_INFORMATION = 96,  // checked against its layout, not read
  IDS_BASES_BASE = 97,         // one base: signatures, automata and slot assignments
};

inline constexpr RecordLayout kLayoutIDSBaseInformation =
    record_layout_refs::layout(20, 12, record_layout_refs::kIDSBaseInformation);
inline constexpr RecordLayout kLayoutIDSBase = record_layout_refs::layout(102, 97, record_layout_refs::kIDSBase);

// The base record (type 97). Its first 65 bytes are not read.
constexpr ULONG kIDSBaseSignaturesRef = 65;   // BlobArrayRef of IDSSignatureRecord records
constexpr ULONG kIDSBaseAutomataRef = 77;     // BlobArrayRef of fast-match automaton descriptions
constexpr ULONG kIDSBaseAssignmentsRef = 89;  // BlobRef: {u8 slot, u8 automaton index} pairs
constexpr ULONG kIDSBaseVariableLengthOffset = 97;
constexpr ULONG kIDSBaseVariablePartOffset = 101;
constexpr ULONG kIDSBaseMinimumSize = 102;

// An assignment pair: slot 0 to 3 is a direction kind, kIDSBaseAllSlots all four, other values
// none; an automaton index of kIDSBaseNoAutomaton (or one not below the number of descriptions)
// puts no automaton in the slots it names.
constexpr ULONG kIDSBaseAssignmentSize = 2;
constexpr ULONG kIDSBaseSlots = 4;
constexpr UCHAR kIDSBaseAllSlots = 255;
constexpr UCHAR kIDSBaseNoAutomaton = 255;

static_assert(kLayoutIDSBase.minimum_size == kIDSBaseMinimumSize &&
              kLayoutIDSBase.var_length_offset == kIDSBaseVariableLengthOffset);

// ---- The URL list containers ("USN-ULB", "USN-ULW")

// Their record types; any other type refuses the blob.
enum URLListRecordType : UCHAR {
  URL_LISTS_INFORMATION = 32,  // checked against its layout, not read
  URL_LISTS_LIST = 33,         // one list: suffix entries, label keys and rule blocks
};

namespace record_layout_refs {
inline constexpr ULONG kURLListInformation[] = {0};
inline constexpr ULONG kURLList[] = {32, 40, 48, 56 | kArray, 68, 76 | kArray};
}  // namespace record_layout_refs

inline constexpr RecordLayout kLayoutURLListInformation =
    record_layout_refs::layout(13, 8, record_layout_refs::kURLListInformation);
inline constexpr RecordLayout kLayoutURLList = record_layout_refs::layout(97, 92, record_layout_refs::kURLList);

// The list record (type 33). Its first 32 bytes are not read.
constexpr ULONG kURLListNameRef = 32;           // BlobRef: UTF-16 list name
constexpr ULONG kURLListRuleInfoRef = 40;       // BlobRef: rule-information items
constexpr ULONG kURLListSuffixKeysRef = 48;     // BlobRef: ascending u32 label keys, one per suffix entry
constexpr ULONG kURLListSuffixEntriesRef = 56;  // BlobArrayRef: suffix entries
constexpr ULONG kURLListLabelKeysRef = 68;      // BlobRef: u32 label keys
constexpr ULONG kURLListRuleBlocksRef = 76;     // BlobArrayRef: rule blocks
constexpr ULONG kURLListVariableLengthOffset = 92;
constexpr ULONG kURLListVariablePartOffset = 96;
constexpr ULONG kURLListMinimumSize = 97;

// A rule-information item: BlobRef text 1, BlobRef text 2 (both 8-bit), 32 bytes not read.
constexpr ULONG kURLRuleInfoSize = 48;
// A suffix entry: u16 L, L bytes of suffix text, then ranges {lowest key, highest key, first
// label-key index, label-key count, rule block index}, five u32 each.
constexpr ULONG kURLSuffixRangeSize = 20;
// A rule block: u8 flags, then its rules (a raw deflate stream of them when this bit is set).
constexpr UCHAR kURLRuleBlockCompressed = 0x01;
// A rule's match flags: bits 0-1 the domain mode; path prefix up to a "/"; any path under it.
constexpr UCHAR kURLRuleDomainModeMask = 0x03;
constexpr UCHAR kURLRulePathToSlash = 0x08;
constexpr UCHAR kURLRulePathAnyUnder = 0x10;

// The key of a label (URLLabelKey): its last six bytes, padded on the left with "-", read as six
// base-37 digits, the leftmost the lowest; a byte taken as signed counts 0 below "0", 1 to 10 for
// the digits (and what lies below "a"), 11 and up from "a". 32-bit arithmetic, wrapping.
constexpr ULONG URLLabelKey(const UCHAR* text, ULONG64 length) {
  ULONG key = 0;
  ULONG weight = 1;
  for (ULONG64 j = 0; j < 6; ++j) {
    const bool padding = length < 6 - j;
    const auto byte = static_cast<signed char>(padding ? '-' : text[length - 6 + j]);
    const LONG code = byte < 48 ? 0 : byte < 97 ? byte - 47 : byte - 86;
    key += static_cast<ULONG>(code) * weight;
    weight *= 37;
  }
  return key;
}

static_assert(kLayoutURLList.minimum_size == kURLListMinimumSize &&
              kLayoutURLList.var_length_offset == kURLListVariableLengthOffset);
// ---- The HTTP block page base ("USN-HTTPBP")

// Its one record type; any other type refuses the blob.
constexpr UCHAR HTTP_BLOCK_PAGE_RECORD = 48;

inline constexpr ULONG kHTTPBlockPage[] = {32 | record_layout_refs::kArray, 44 | record_layout_refs::kArray,
                                           56 | record_layout_refs::kArray};
inline constexpr RecordLayout kLayoutHTTPBlockPage = record_layout_refs::layout(73, 68, kHTTPBlockPage);

// The page record (type 48). Its first 32 bytes are not read. Each array's items are fragments:
// u8 flags, then the data. Only the first list is rendered; the other two are carried.
constexpr ULONG kHTTPBlockPageListRefs[] = {32, 44, 56};
constexpr ULONG kHTTPBlockPageLists = 3;
constexpr ULONG kHTTPBlockPageVariableLengthOffset = 68;
constexpr ULONG kHTTPBlockPageMinimumSize = 73;

// A fragment's flags: the low four bits its kind, and for a literal whether its data is a raw
// deflate stream.
constexpr UCHAR kHTTPBlockPageKindMask = 0x0F;
constexpr UCHAR kHTTPBlockPageLiteral = 0;
constexpr UCHAR kHTTPBlockPageUrlPercent = 1;
constexpr UCHAR kHTTPBlockPageUrlHtml = 2;
constexpr UCHAR kHTTPBlockPageCompressed = 0x10;

static_assert(kLayoutHTTPBlockPage.minimum_size == kHTTPBlockPageMinimumSize &&
              kLayoutHTTPBlockPage.var_length_offset == static_cast<LONG>(kHTTPBlockPageVariableLengthOffset));

// ---- The IP black and white lists container ("USN-ILBW")

// Its record types; any other type refuses the blob.
enum IPListRecordType : UCHAR {
  IP_LISTS_INFORMATION = 16,  // how many black and white lists to expect
  IP_LISTS_LIST = 17,         // one list: black or white, its name and text, its addresses
};

namespace record_layout_refs {
inline constexpr ULONG kIPListsInformation[] = {0};
inline constexpr ULONG kIPList[] = {36, 44, 52, 60, 68, 76};
}  // namespace record_layout_refs

inline constexpr RecordLayout kLayoutIPListsInformation =
    record_layout_refs::layout(20, 14, record_layout_refs::kIPListsInformation);
inline constexpr RecordLayout kLayoutIPList = record_layout_refs::layout(92, 84, record_layout_refs::kIPList);

// The information record (type 16): its BlobRef at 0 and the u16 at 8 are not read; the two
// numbers only reserve room.
constexpr ULONG kIPListsExpectedBlackOffset = 10;  // u16
constexpr ULONG kIPListsExpectedWhiteOffset = 12;  // u16
constexpr ULONG kIPListsInformationVariableLengthOffset = 14;
constexpr ULONG kIPListsInformationMinimumSize = 20;

// The list record (type 17). Bytes 4 to 35 are not read. The four address arrays follow each other
// as BlobRefs from kIPListAddressArraysRef: IPv4 addresses (u32 each, little-endian, the first
// octet most significant), IPv4 ranges ({u32 first, u32 last}), IPv6 addresses (16 bytes, network
// order) and IPv6 ranges ({16-byte first, 16-byte last}); their lengths are in bytes.
constexpr ULONG kIPListFlagsOffset = 0;  // u32
constexpr ULONG kIPListFlagBlack = 0x1;  // clear: a white list
constexpr ULONG kIPListNameRef = 36;     // BlobRef: UTF-16 name, a final zero unit dropped
constexpr ULONG kIPListTextRef = 44;     // BlobRef: UTF-16 text, a final zero unit dropped
constexpr ULONG kIPListAddressArraysRef = 52;
constexpr ULONG kIPListVariableLengthOffset = 84;
constexpr ULONG kIPListVariablePartOffset = 88;
constexpr ULONG kIPListMinimumSize = 92;

static_assert(kLayoutIPListsInformation.minimum_size == kIPListsInformationMinimumSize &&
              kLayoutIPListsInformation.var_length_offset ==
                  static_cast<LONG>(kIPListsInformationVariableLengthOffset));
static_assert(kLayoutIPList.minimum_size == kIPListMinimumSize &&
              kLayoutIPList.var_length_offset == static_cast<LONG>(kIPListVariableLengthOffset));

// ---- The telemetry bases container ("USN-WINTM")

// Its record types; any other type refuses the blob.
enum TelemetryRecordType : UCHAR {
  TELEMETRY_INFORMATION = 80,   // checked against its layout, not read
  TELEMETRY_ADDRESS_LIST = 81,  // one list of IPv4 and IPv6 addresses and ranges
  TELEMETRY_DNS_LIST = 82,      // one list of DNS names, a trie of the reversed names (sd87/name_trie.h)
};

namespace record_layout_refs {
inline constexpr ULONG kTelemetryInformation[] = {32};
inline constexpr ULONG kTelemetryAddressList[] = {0, 8, 16, 24, 32};
inline constexpr ULONG kTelemetryDNSList[] = {4, 12};
}  // namespace record_layout_refs

inline constexpr RecordLayout kLayoutTelemetryInformation =
    record_layout_refs::layout(48, 40, record_layout_refs::kTelemetryInformation);
inline constexpr RecordLayout kLayoutTelemetryAddressList =
    record_layout_refs::layout(45, 40, record_layout_refs::kTelemetryAddressList);
inline constexpr RecordLayout kLayoutTelemetryDNSList =
    record_layout_refs::layout(25, 20, record_layout_refs::kTelemetryDNSList);

// The address list (type 81). Array lengths are in bytes; a trailing part shorter than one element
// is ignored. IPv4 addresses are u32 numbers (first octet in the most significant byte), IPv6
// addresses 16 bytes in network order.
constexpr ULONG kTelemetryAddressListNameRef = 0;  // BlobRef: 8-bit list name, a final zero byte dropped
constexpr ULONG kTelemetryIPv4AddressesRef = 8;    // BlobRef: u32 each
constexpr ULONG kTelemetryIPv4RangesRef = 16;      // BlobRef: {u32 first, u32 last} each
constexpr ULONG kTelemetryIPv6AddressesRef = 24;   // BlobRef: 16 bytes each
constexpr ULONG kTelemetryIPv6RangesRef = 32;      // BlobRef: {16-byte first, 16-byte last} each
constexpr ULONG kTelemetryAddressListVariableLengthOffset = 40;
constexpr ULONG kTelemetryAddressListVariablePartOffset = 44;
constexpr ULONG kTelemetryAddressListMinimumSize = 45;

// The DNS name list (type 82).
constexpr ULONG kTelemetryDNSListCountOffset = 0;  // u32: the number of names in the trie
constexpr ULONG kTelemetryDNSListRootRef = 4;      // BlobRef: the trie's root node
constexpr ULONG kTelemetryDNSListNameRef = 12;     // BlobRef: 8-bit list name, at least 1 byte, a final zero dropped
constexpr ULONG kTelemetryDNSListVariableLengthOffset = 20;
constexpr ULONG kTelemetryDNSListVariablePartOffset = 24;
constexpr ULONG kTelemetryDNSListMinimumSize = 25;

static_assert(kLayoutTelemetryAddressList.minimum_size == kTelemetryAddressListMinimumSize &&
              kLayoutTelemetryAddressList.var_length_offset ==
                  static_cast<LONG>(kTelemetryAddressListVariableLengthOffset));
static_assert(kLayoutTelemetryDNSList.minimum_size == kTelemetryDNSListMinimumSize &&
              kLayoutTelemetryDNSList.var_length_offset == static_cast<LONG>(kTelemetryDNSListVariableLengthOffset));
