// Typed values: creation, readings and comparison. The conversions between types are in
// lang_conversions.cpp, their text forms in lang_text.cpp.
//
// Kernel mode, any IRQL up to DISPATCH_LEVEL (values come from non-paged memory). Readings and
// comparisons allocate nothing and never read past a value's length.

#include "common/bytes.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/rtl.h"
#include "km/status.h"
#include "policy/lang/lang_value_ops.h"

namespace {

// Every body has room for 4 data bytes more than its length, so that a value of up to 4 bytes
// never needs a second size.
constexpr ULONG kLangValueSlack = 4;

const VarAlloc kLangValues = {kVarAllocDefaultNonPaged, kObjClassSignature, NormalPoolPriority,
                              kVarAllocZero | kVarAllocSizeClasses};
const ObjClass kLangValueClass = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &kLangValues};

constexpr ULONG64 kMacNumberMask = (ULONG64{1} << (8 * kLangMacBytes)) - 1;

// The first min(length, width) data bytes as a little-endian number.
ULONG64 read_le_prefix(const LangValue* value, ULONG width) {
  const UCHAR* data = LangValue_GetData(value);
  const ULONG count = value->length < width ? value->length : width;
  ULONG64 number = 0;
  for (ULONG i = count; i > 0; --i) number = (number << 8) | data[i - 1];
  return number;
}

// -1, 0 or 1: only the sign of a comparison is used, and a difference of two lengths or numbers
// need not fit the 32-bit result.
template <typename T>
LONG sign_of_comparison(T a, T b) {
  return static_cast<LONG>(a > b) - static_cast<LONG>(a < b);
}

LONG compare_strings(const LangValue* a, const LangValue* b) {
  ULONG a_count;
  ULONG b_count;
  LangValue_GetString(a, &a_count);
  LangValue_GetString(b, &b_count);
  const UCHAR* a_units = LangValue_GetData(a);
  const UCHAR* b_units = LangValue_GetData(b);
  const ULONG shorter = a_count < b_count ? a_count : b_count;
  for (ULONG i = 0; i < shorter; ++i) {
    const LONG a_unit = read_le16(a_units + 2 * i);
    const LONG b_unit = read_le16(b_units + 2 * i);
    if (a_unit != b_unit) return a_unit - b_unit;
  }
  return sign_of_comparison(a_count, b_count);
}

LONG compare_bytes(const LangValue* a, const LangValue* b) {
  const ULONG shorter = a->length < b->length ? a->length : b->length;
  const UCHAR* a_data = LangValue_GetData(a);
  const UCHAR* b_data = LangValue_GetData(b);
  for (ULONG i = 0; i < shorter; ++i) {
    if (a_data[i] != b_data[i]) return static_cast<LONG>(a_data[i]) - static_cast<LONG>(b_data[i]);
  }
  return sign_of_comparison(a->length, b->length);
}

}  // namespace

extern "C" {

NTSTATUS LangValue_Create(ULONG type, const VOID* bytes, ULONG length, LangValue** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID body;
  NTSTATUS status = obj_create_n(&kLangValueClass, sizeof(LangValue) + SIZE_T{length} + kLangValueSlack, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* value = static_cast<LangValue*>(body);
  value->type = type;
  value->length = length;
  value->offset = 0;
  value->capacity = length > kLangValueSlack ? length : kLangValueSlack;
  // The allocator zeroes the body, so without bytes the data is already zero-filled.
  if (bytes != nullptr) RtlCopyMemory(value + 1, bytes, length);
  *out = value;
  return STATUS_SUCCESS;
}

NTSTATUS LangValue_FromInt64(ULONG64 number, LangValue** out) {
  UCHAR data[kLangInt64Bytes];
  write_le64(data, number);
  return LangValue_Create(LangTypeInt64, data, sizeof data, out);
}

NTSTATUS LangValue_FromInt32(ULONG number, LangValue** out) {
  UCHAR data[kLangInt32Bytes];
  write_le32(data, number);
  return LangValue_Create(LangTypeInt32, data, sizeof data, out);
}

NTSTATUS LangValue_FromIPv4Octets(const UCHAR* octets, LangValue** out) {
  if (octets == nullptr) return STATUS_INVALID_PARAMETER;
  return LangValue_FromInt32(read_be32(octets), out);
}

NTSTATUS LangValue_FromMacOctets(const UCHAR* octets, LangValue** out) {
  if (octets == nullptr) return STATUS_INVALID_PARAMETER;
  UCHAR data[kLangMacBytes];
  for (ULONG i = 0; i < kLangMacBytes; ++i) data[i] = octets[kLangMacBytes - 1 - i];
  return LangValue_Create(LangTypeMac, data, sizeof data, out);
}

NTSTATUS LangValue_FromMacNumber(ULONG64 number, LangValue** out) {
  UCHAR data[kLangInt64Bytes];
  write_le64(data, number);
  return LangValue_Create(LangTypeMac, data, kLangMacBytes, out);
}

NTSTATUS LangValue_FromNumber(ULONG type, ULONG64 number, LangValue** out) {
  switch (type) {
    case LangTypeInt64:
      return LangValue_FromInt64(number, out);
    case LangTypeMac:
      return LangValue_FromMacNumber(number, out);
    case LangTypeInt32:
      return LangValue_FromInt32(static_cast<ULONG>(number), out);
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
}

const UCHAR* LangValue_GetData(const LangValue* value) {
  if (value == nullptr || value->length == 0) return nullptr;
  return reinterpret_cast<const UCHAR*>(value + 1) + value->offset;
}

LONG64 LangValue_GetNumber(const LangValue* value) {
  if (value == nullptr) return 0;
  switch (value->type) {
    case LangTypeInt64:
      return static_cast<LONG64>(read_le_prefix(value, kLangInt64Bytes));
    case LangTypeMac:
      return static_cast<LONG64>(LangValue_GetMacNumber(value));
    case LangTypeInt32:
      return static_cast<LONG64>(read_le_prefix(value, kLangInt32Bytes));
    case LangTypeBytes:
      return static_cast<LONG64>(read_le_prefix(value, kLangInt64Bytes));
    default:
      return 0;
  }
}

ULONG64 LangValue_GetMacNumber(const LangValue* value) {
  if (value == nullptr || value->type != LangTypeMac) return 0;
  return read_le_prefix(value, kLangMacBytes) & kMacNumberMask;
}

PCWSTR LangValue_GetString(const LangValue* value, ULONG* characters) {
  if (characters != nullptr) *characters = 0;
  if (value == nullptr || value->type != LangTypeString) return nullptr;
  const UCHAR* data = LangValue_GetData(value);
  ULONG count = value->length / sizeof(WCHAR);
  if (count != 0 && read_le16(data + 2 * (count - 1)) == 0) --count;
  if (characters != nullptr) *characters = count;
  return reinterpret_cast<PCWSTR>(data);
}

NTSTATUS LangValue_Compare(const LangValue* a, const LangValue* b, LONG* result) {
  if (a == nullptr || b == nullptr || result == nullptr || a->type != b->type) return STATUS_INVALID_PARAMETER;
  switch (a->type) {
    case LangTypeInt64:
    case LangTypeMac:
    case LangTypeInt32:
      // The values themselves are compared: the sign of a wrapping difference would order
      // INT64_MIN after 1.
      *result = sign_of_comparison(LangValue_GetNumber(a), LangValue_GetNumber(b));
      return STATUS_SUCCESS;
    case LangTypeString:
      *result = compare_strings(a, b);
      return STATUS_SUCCESS;
    case LangTypeBytes:
      *result = compare_bytes(a, b);
      return STATUS_SUCCESS;
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
}

}  // extern "C"
