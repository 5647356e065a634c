// The conversion table of typed values: one routine per pair of different types, used by the
// expression language's conversion operator and by the rule evaluator's final truth test. The
// table is constant, complete before any reader can see it.
//
// Kernel mode, any IRQL up to DISPATCH_LEVEL (the results come from non-paged memory).

#include "common/bytes.h"
#include "km/status.h"
#include "policy/lang/lang_text.h"
#include "policy/lang/lang_value_ops.h"

namespace {

LangText text_of(const LangValue* value) {
  ULONG count = 0;
  LangValue_GetString(value, &count);
  return {LangValue_GetData(value), count};
}

NTSTATUS make_string(const UCHAR* units, ULONG count, LangValue** out) {
  return LangValue_Create(LangTypeString, units, count * static_cast<ULONG>(sizeof(WCHAR)), out);
}

// The first min(length, limit) data bytes, unchanged.
NTSTATUS make_bytes(const LangValue* value, ULONG limit, LangValue** out) {
  const ULONG length = value->length < limit ? value->length : limit;
  return LangValue_Create(LangTypeBytes, LangValue_GetData(value), length, out);
}

// ---- To 64-bit integers: the integer reading of the source.

NTSTATUS to_int64(const LangValue* value, LangValue** out) {
  return LangValue_FromInt64(LangValue_GetBits(value), out);
}

NTSTATUS string_to_int64(const LangValue* value, LangValue** out) {
  return LangValue_FromInt64(static_cast<ULONG64>(lang_parse_decimal(text_of(value))), out);
}

// ---- To strings

NTSTATUS int64_to_string(const LangValue* value, LangValue** out) {
  UCHAR units[2 * kLangDecimalMaxUnits];
  return make_string(units, lang_format_decimal(LangValue_GetNumber(value), units), out);
}

NTSTATUS mac_to_string(const LangValue* value, LangValue** out) {
  UCHAR units[2 * kLangMacTextUnits];
  return make_string(units, lang_format_mac(LangValue_GetMacNumber(value), units), out);
}

NTSTATUS int32_to_string(const LangValue* value, LangValue** out) {
  UCHAR units[2 * kLangIPv4MaxUnits];
  return make_string(units, lang_format_ipv4(static_cast<ULONG>(LangValue_GetBits(value)), units), out);
}

// The text is built in place: four bytes of text per data byte.
NTSTATUS bytes_to_string(const LangValue* value, LangValue** out) {
  constexpr ULONG kTextBytesPerByte = 2 * sizeof(WCHAR);
  // A text whose length a 32-bit count cannot hold is refused as too large to allocate.
  if (value->length > ULONG{0xFFFFFFFF} / kTextBytesPerByte) return STATUS_INSUFFICIENT_RESOURCES;
  LangValue* text;
  NTSTATUS status = LangValue_Create(LangTypeString, nullptr, value->length * kTextBytesPerByte, &text);
  if (!NT_SUCCESS(status)) return status;
  lang_format_hex(LangValue_GetData(value), value->length, reinterpret_cast<UCHAR*>(text + 1));
  *out = text;
  return STATUS_SUCCESS;
}

// ---- To MAC addresses

NTSTATUS to_mac(const LangValue* value, LangValue** out) {
  return LangValue_FromMacNumber(LangValue_GetBits(value), out);
}

NTSTATUS string_to_mac(const LangValue* value, LangValue** out) {
  UCHAR octets[kLangMacBytes];
  lang_parse_mac(text_of(value), octets);
  return LangValue_FromMacOctets(octets, out);
}

// The integer's bytes, least significant first, become the first four octets of the address;
// the last two are 0.
NTSTATUS int32_to_mac(const LangValue* value, LangValue** out) {
  UCHAR octets[kLangMacBytes] = {};
  write_le32(octets, static_cast<ULONG>(LangValue_GetBits(value)));
  return LangValue_FromMacOctets(octets, out);
}

// ---- To 32-bit integers: the low 32 bits of the integer reading (for bytes, the first four).

NTSTATUS to_int32(const LangValue* value, LangValue** out) {
  return LangValue_FromInt32(static_cast<ULONG>(LangValue_GetBits(value)), out);
}

NTSTATUS string_to_int32(const LangValue* value, LangValue** out) {
  return LangValue_FromInt32(lang_parse_ipv4(text_of(value)), out);
}

// ---- To bytes

// The integer's 8 bytes without their trailing zero bytes, at least one kept.
NTSTATUS int64_to_bytes(const LangValue* value, LangValue** out) {
  UCHAR data[kLangInt64Bytes];
  write_le64(data, LangValue_GetBits(value));
  ULONG length = kLangInt64Bytes;
  while (length > 1 && data[length - 1] == 0) --length;
  return LangValue_Create(LangTypeBytes, data, length, out);
}

// The text's units, a trailing zero unit left out.
NTSTATUS string_to_bytes(const LangValue* value, LangValue** out) {
  const LangText text = text_of(value);
  return LangValue_Create(LangTypeBytes, text.units, text.count * static_cast<ULONG>(sizeof(WCHAR)), out);
}

NTSTATUS mac_to_bytes(const LangValue* value, LangValue** out) { return make_bytes(value, kLangMacBytes, out); }

NTSTATUS int32_to_bytes(const LangValue* value, LangValue** out) { return make_bytes(value, kLangInt32Bytes, out); }

}  // namespace

// Rows are sources, columns targets; the integer reading already gives what each numeric row
// needs (a MAC's number, a 32-bit integer zero-extended, the first bytes of a byte string), so
// the numeric conversions share their routines.
const LangConversionRoutine LangConversionTable[kLangTypeTableSize][kLangTypeTableSize] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, int64_to_string, to_mac, to_int32, int64_to_bytes},
    {nullptr, string_to_int64, nullptr, string_to_mac, string_to_int32, string_to_bytes},
    {nullptr, to_int64, mac_to_string, nullptr, to_int32, mac_to_bytes},
    {nullptr, to_int64, int32_to_string, int32_to_mac, nullptr, int32_to_bytes},
    {nullptr, to_int64, bytes_to_string, to_mac, to_int32, nullptr},
};

extern "C" NTSTATUS LangValue_Convert(const LangValue* value, ULONG target_type, LangValue** out) {
  if (value == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
  if (value->type >= kLangTypeTableSize || target_type >= kLangTypeTableSize) return STATUS_NOT_IMPLEMENTED;
  const LangConversionRoutine routine = LangConversionTable[value->type][target_type];
  if (routine == nullptr) return STATUS_NOT_IMPLEMENTED;
  return routine(value, out);
}
