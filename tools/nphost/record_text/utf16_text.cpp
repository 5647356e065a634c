// nphost's UTF-16 text. See utf16_text.h.

#include "record_text/utf16_text.h"

#include <cstdio>

namespace nphost {

// Reads the bytes as little-endian UTF-16 units, one at a time, with no pairing of surrogates into
// code points.
std::string utf16_text(const UCHAR* bytes, size_t size) {
  std::string text;
  char escape[8];
  for (size_t n = 0; n + 1 < size; n += 2) {
    const unsigned unit = bytes[n] | (bytes[n + 1] << 8);
    if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') {
      text += static_cast<char>(unit);
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04X", unit);
      text += escape;
    }
  }
  // An odd length leaves a byte no unit takes: the bytes 'o', 0, 'k' give "o\x6B".
  if (size % 2 != 0) {
    std::snprintf(escape, sizeof escape, "\\x%02X", bytes[size - 1]);
    text += escape;
  }
  return text;
}

}  // namespace nphost
