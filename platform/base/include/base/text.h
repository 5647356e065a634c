// Text conversion between the UTF-8 of Linux files and tools and the UTF-16 of Windows names,
// and the case folding Windows applies when it compares registry and file names.
// Any thread; no state.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

// Malformed input never fails: each maximal ill-formed subsequence of UTF-8 (an invalid lead byte,
// a truncated or overlong sequence, an encoded surrogate, anything above U+10FFFF) and each
// unpaired UTF-16 surrogate becomes one U+FFFD, as the Unicode standard recommends.
std::u16string to_utf16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);

// The lines of a Windows text file from its UTF-16LE bytes (no byte order mark), as UTF-8, each
// with or without its CR LF. What follows the last CR LF is no whole line and is left out.
std::vector<std::string> utf16le_lines(std::string_view bytes, bool with_line_ends = false);

bool is_valid_utf8(std::string_view text);
// True when every surrogate is part of a pair, so the text survives a trip through UTF-8.
bool is_valid_utf16(std::u16string_view text);

// Upper-cases one code unit the way Windows does before comparing names: ASCII, Latin-1,
// Latin Extended-A, basic Greek and basic Cyrillic letters. Letters without a one-unit upper
// case (German sharp s, dotless i) stay as they are.
char16_t fold_case(char16_t c);
// The one lower-case spelling of the letters that fold_case treats as equal:
// lower_case(a) == lower_case(b) exactly when fold_case(a) == fold_case(b).
char16_t lower_case(char16_t c);

bool equal_nocase(std::u16string_view a, std::u16string_view b);
// Orders by the folded code units, as Windows orders subkeys (so "a" < "_" because 'A' < '_').
// Negative, zero or positive like std::u16string::compare.
int compare_nocase(std::u16string_view a, std::u16string_view b);

// A transparent case-insensitive ordering for maps and sets of names.
struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const { return compare_nocase(a, b) < 0; }
};

enum class GuidCase { kUpper, kLower };

// The braced text of a GUID, "{0123ABCD-4567-89AB-CDEF-0123456789AB}", from its 16 bytes as a GUID
// lies in memory: Data1, Data2 and Data3 little-endian, then Data4's eight bytes in order.
std::string guid_text(std::span<const std::uint8_t, 16> bytes, GuidCase letters = GuidCase::kUpper);

// The same for any 16-byte record of that layout (GUID, an identifier held as 16 bytes).
template <class Guid>
  requires(sizeof(Guid) == 16 && std::is_trivially_copyable_v<Guid>)
std::string guid_text(const Guid& guid, GuidCase letters = GuidCase::kUpper) {
  std::uint8_t bytes[16];
  std::memcpy(bytes, &guid, sizeof bytes);
  return guid_text(std::span<const std::uint8_t, 16>(bytes), letters);
}

}  // namespace platform
