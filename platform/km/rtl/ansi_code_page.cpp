// The ANSI code pages the stand-in offers: their upper halves as tables, and the choice between
// them. Any thread.
#include "ansi_code_page.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "km/control/system.h"

namespace {

using UpperHalf = std::array<char16_t, 128>;  // bytes 0x80-0xFF; the lower half is ASCII

struct CodePage {
  UINT number;
  UpperHalf upper_half;
};

// Western European: its own punctuation and letters in 0x80-0x9F, Latin-1 as it is above.
constexpr UpperHalf windows_1252() {
  UpperHalf table = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
  };
  for (size_t i = 0x20; i < table.size(); ++i) table[i] = static_cast<char16_t>(0x80 + i);
  return table;
}

// Cyrillic: 0xC0-0xFF are the 64 basic letters in alphabetical order.
constexpr UpperHalf windows_1251() {
  UpperHalf table = {
      0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
      0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 0x88
      0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
      0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 0x98
      0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // 0xA0
      0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // 0xA8
      0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
      0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // 0xB8
  };
  for (size_t i = 0x40; i < table.size(); ++i) table[i] = static_cast<char16_t>(0x0410 - 0x40 + i);
  return table;
}

constexpr CodePage kWindows1252{1252, windows_1252()};
constexpr CodePage kWindows1251{1251, windows_1251()};

constexpr const CodePage* kCodePages[] = {&kWindows1252, &kWindows1251};

// The tables are constant, so switching is one pointer store.
std::atomic<const CodePage*> active_code_page{&kWindows1252};

}  // namespace

namespace km {

char16_t ansi_to_unicode(UCHAR byte) {
  if (byte < 0x80) return byte;
  return active_code_page.load()->upper_half[byte - 0x80];
}

UCHAR unicode_to_ansi(char16_t unit) {
  if (unit < 0x80) return static_cast<UCHAR>(unit);
  const UpperHalf& upper_half = active_code_page.load()->upper_half;
  auto found = std::find(upper_half.begin(), upper_half.end(), unit);
  if (found == upper_half.end()) return '?';
  return static_cast<UCHAR>(0x80 + (found - upper_half.begin()));
}

}  // namespace km

namespace km::control {

bool set_ansi_code_page(UINT code_page) {
  for (const CodePage* candidate : kCodePages) {
    if (candidate->number == code_page) {
      active_code_page = candidate;
      return true;
    }
  }
  return false;
}

UINT ansi_code_page() { return active_code_page.load()->number; }

}  // namespace km::control
