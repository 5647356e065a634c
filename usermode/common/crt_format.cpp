/*
 * Formats a pointer as "0X" followed by every hex digit of its width in upper case, keeping
 * leading zeros, filling digits from the last one leftward.
 */
#include "um_common/crt_format.h"

#include <cstdint>

namespace um_common {

std::u16string FormatAddress(const void* address) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  auto value = reinterpret_cast<uintptr_t>(address);
  std::u16string text(2 + 2 * sizeof(value), u'0');
  text[1] = u'X';
  for (size_t i = text.size(); i > 2; --i, value >>= 4) {
    text[i - 1] = kDigits[value & 0xF];
  }
  return text;
}

}  // namespace um_common
