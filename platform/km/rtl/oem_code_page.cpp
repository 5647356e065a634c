// The system's OEM code page and the Rtl routines that convert OEM text to UTF-16.
//
// Two single-byte pages with their real upper halves, 437 (the default) and 866, and one
// multi-byte page, 932, of which the stand-in knows the single bytes below 0x80 only: a byte from
// 0x80 is a lead byte that takes the byte after it (when there is one) into one character that
// converts to '?', the default character Windows writes for what a table lacks. That is enough
// for drivers that must tell the two kinds of page apart (NlsMbOemCodePageTag) and size buffers.
//
// The conversion tables of Windows are paged memory, so the routines stop the system above
// APC_LEVEL, as a page fault there would.

#include <algorithm>
#include <array>
#include <atomic>

#include "kernel/routine_failure.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

using UpperHalf = std::array<char16_t, 128>;  // bytes 0x80-0xFF; the lower half is ASCII

struct OemCodePage {
  UINT number;
  bool multi_byte;
  UpperHalf upper_half;  // single-byte pages only
};

// 0xB0-0xDF: shades, box drawing and blocks, the same in 437 and 866.
constexpr char16_t kBoxDrawing[48] = {
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
};

constexpr UpperHalf with_box_drawing(UpperHalf table) {
  for (size_t i = 0; i < std::size(kBoxDrawing); ++i) table[0x30 + i] = kBoxDrawing[i];
  return table;
}

// United States: accented Latin letters, currency signs, then box drawing, Greek and mathematics.
constexpr UpperHalf oem_437() {
  return with_box_drawing({
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
      0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
      0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
      0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
      0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
      0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                  // 0xB0
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                  // 0xC0
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                  // 0xD0
      0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
      0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
      0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
      0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
  });
}

// Cyrillic: А-Я and а-п in 0x80-0xAF, р-я in 0xE0-0xEF, Ё and the Ukrainian and Belarusian
// letters in 0xF0-0xF7.
constexpr UpperHalf oem_866() {
  UpperHalf table{};
  for (size_t i = 0; i < 0x30; ++i) table[i] = static_cast<char16_t>(0x0410 + i);
  for (size_t i = 0; i < 0x10; ++i) table[0x60 + i] = static_cast<char16_t>(0x0440 + i);
  constexpr char16_t kLast[16] = {0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
                                  0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0};
  for (size_t i = 0; i < std::size(kLast); ++i) table[0x70 + i] = kLast[i];
  return with_box_drawing(table);
}

constexpr OemCodePage kOem437{437, false, oem_437()};
constexpr OemCodePage kOem866{866, false, oem_866()};
constexpr OemCodePage kOem932{932, true, {}};

constexpr const OemCodePage* kOemCodePages[] = {&kOem437, &kOem866, &kOem932};

std::atomic<const OemCodePage*> active_oem_code_page{&kOem437};
// What NlsMbOemCodePageTag points at. Written only by the control routine, which a test or host
// calls while no driver converts text.
BOOLEAN multi_byte_tag = FALSE;

// Walks the characters of OEM text: `emit(unit)` for each, until it answers false.
template <typename Emit>
void for_each_character(const OemCodePage& page, const UCHAR* bytes, ULONG length, Emit emit) {
  for (ULONG i = 0; i < length; ++i) {
    char16_t unit = bytes[i];
    if (bytes[i] >= 0x80) {
      if (page.multi_byte) {
        unit = u'?';
        if (i + 1 < length) ++i;  // the trail byte
      } else {
        unit = page.upper_half[bytes[i] - 0x80];
      }
    }
    if (!emit(unit)) return;
  }
}

}  // namespace

extern "C" {

PBOOLEAN NlsMbOemCodePageTag = &multi_byte_tag;

NTSTATUS RtlOemToUnicodeN(PWCH unicode_string, ULONG max_bytes_in_unicode_string, PULONG bytes_in_unicode_string,
                          PCCH oem_string, ULONG bytes_in_oem_string) {
  km::require_irql_at_most(APC_LEVEL, "RtlOemToUnicodeN above APC_LEVEL");
  if (NTSTATUS failure = km::routine_failure("RtlOemToUnicodeN"); failure != STATUS_SUCCESS) return failure;
  const ULONG room = max_bytes_in_unicode_string / sizeof(WCHAR);
  ULONG written = 0;
  bool overflow = false;
  for_each_character(*active_oem_code_page.load(), reinterpret_cast<const UCHAR*>(oem_string), bytes_in_oem_string,
                     [&](char16_t unit) {
                       if (written == room) {
                         overflow = true;
                         return false;
                       }
                       unicode_string[written++] = unit;
                       return true;
                     });
  if (bytes_in_unicode_string != nullptr) *bytes_in_unicode_string = written * sizeof(WCHAR);
  return overflow ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

ULONG RtlxOemStringToUnicodeSize(PCOEM_STRING oem_string) {
  km::require_irql_at_most(APC_LEVEL, "RtlxOemStringToUnicodeSize above APC_LEVEL");
  ULONG characters = 0;
  for_each_character(*active_oem_code_page.load(), reinterpret_cast<const UCHAR*>(oem_string->Buffer),
                     oem_string->Length, [&](char16_t) {
                       ++characters;
                       return true;
                     });
  return (characters + 1) * sizeof(WCHAR);
}

}  // extern "C"

namespace km::control {

bool set_oem_code_page(UINT code_page) {
  auto found = std::find_if(std::begin(kOemCodePages), std::end(kOemCodePages),
                            [&](const OemCodePage* page) { return page->number == code_page; });
  if (found == std::end(kOemCodePages)) return false;
  active_oem_code_page = *found;
  multi_byte_tag = (*found)->multi_byte ? TRUE : FALSE;
  return true;
}

UINT oem_code_page() { return active_oem_code_page.load()->number; }

}  // namespace km::control
