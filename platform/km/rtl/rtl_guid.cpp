// GUIDs as the registry writes them, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": parsing and
// formatting. Parsing at any IRQL; formatting allocates from paged pool.
#include <array>
#include <string>
#include <string_view>

#include "base/text.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

constexpr size_t kGuidTextLength = 38;
// Where each of the 16 bytes' two digits start, in the order Data1 (most significant first),
// Data2, Data3, then Data4's bytes; the braces and dashes stand between.
constexpr std::array<size_t, 16> kDigitPairs = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
constexpr std::array<size_t, 4> kDashes = {9, 14, 19, 24};

int hex_value(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING guid_string, GUID* guid) {
  if (guid_string == nullptr || guid == nullptr || guid_string->Length != kGuidTextLength * sizeof(WCHAR) ||
      guid_string->Buffer == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const std::u16string_view text(guid_string->Buffer, kGuidTextLength);
  if (text.front() != u'{' || text.back() != u'}') return STATUS_INVALID_PARAMETER;
  for (size_t dash : kDashes) {
    if (text[dash] != u'-') return STATUS_INVALID_PARAMETER;
  }
  std::array<UCHAR, 16> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_value(text[kDigitPairs[i]]);
    const int low = hex_value(text[kDigitPairs[i] + 1]);
    if (high < 0 || low < 0) return STATUS_INVALID_PARAMETER;
    bytes[i] = static_cast<UCHAR>(high << 4 | low);
  }
  guid->Data1 = ULONG{bytes[0]} << 24 | ULONG{bytes[1]} << 16 | ULONG{bytes[2]} << 8 | bytes[3];
  guid->Data2 = static_cast<USHORT>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<USHORT>(bytes[6] << 8 | bytes[7]);
  for (size_t i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
  return STATUS_SUCCESS;
}

NTSTATUS RtlStringFromGUID(const GUID& guid, PUNICODE_STRING guid_string) {
  const std::u16string text = platform::to_utf16(platform::guid_text(guid));
  const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, km::kRtlStringTag));
  if (buffer == nullptr) return STATUS_NO_MEMORY;
  text.copy(buffer, text.size());
  buffer[text.size()] = u'\0';
  guid_string->Buffer = buffer;
  guid_string->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  guid_string->MaximumLength = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

}  // extern "C"
