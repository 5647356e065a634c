// UTF-8/UTF-16 conversion and Windows-style case folding of names. Any thread; no state beyond a
// table built once.
#include "base/text.h"

#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool is_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

struct Utf8Sequence {
  char32_t code_point;
  std::size_t length;  // bytes consumed; for an ill-formed sequence, its maximal subpart
  bool valid;
};

// Decodes the sequence starting at text[at]. The allowed range of the second byte depends on the
// lead byte: that is what excludes overlong forms, encoded surrogates and values past U+10FFFF.
Utf8Sequence decode_utf8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t continuation_bytes = 0;
  char32_t code_point = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_bytes = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation_bytes = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // below: overlong
    if (lead == 0xED) high = 0x9F;  // above: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation_bytes = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // below: overlong
    if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }

  std::size_t length = 1;
  for (; length <= continuation_bytes; ++length) {
    if (at + length >= text.size()) return {kReplacement, length, false};
    const auto byte = static_cast<std::uint8_t>(text[at + length]);
    if (byte < low || byte > high) return {kReplacement, length, false};
    code_point = (code_point << 6) | (byte & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, length, true};
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// How one range of code units upper-cases: by a fixed distance, or as alternating upper/lower
// pairs that start with an upper-case letter (Latin Extended-A lays most of its letters out so).
enum class FoldRule : std::uint8_t { Shift, Pairs };

struct FoldRange {
  char16_t first;
  char16_t last;
  FoldRule rule;
  int shift;  // for Shift: upper minus lower
};

// The dotless and dotted i (U+0130, U+0131), kra (U+0138), n preceded by apostrophe (U+0149) and
// long s (U+017F) are absent on purpose: none has a one-unit partner Windows would fold to.
constexpr FoldRange kFoldRanges[] = {
    {u'a', u'z', FoldRule::Shift, -0x20},
    {0x00E0, 0x00F6, FoldRule::Shift, -0x20},            // à..ö; U+00F7 is the division sign
    {0x00F8, 0x00FE, FoldRule::Shift, -0x20},            // ø..þ
    {0x00FF, 0x00FF, FoldRule::Shift, 0x0178 - 0x00FF},  // ÿ's capital lives in Extended-A
    {0x0100, 0x012F, FoldRule::Pairs, 0},
    {0x0132, 0x0137, FoldRule::Pairs, 0},
    {0x0139, 0x0148, FoldRule::Pairs, 0},
    {0x014A, 0x0177, FoldRule::Pairs, 0},
    {0x0179, 0x017E, FoldRule::Pairs, 0},
    {0x03AC, 0x03AC, FoldRule::Shift, 0x0386 - 0x03AC},  // ά
    {0x03AD, 0x03AF, FoldRule::Shift, 0x0388 - 0x03AD},  // έ ή ί
    {0x03B1, 0x03C1, FoldRule::Shift, -0x20},            // α..ρ
    {0x03C2, 0x03C2, FoldRule::Shift, 0x03A3 - 0x03C2},  // final sigma folds with sigma
    {0x03C3, 0x03CB, FoldRule::Shift, -0x20},            // σ..ϋ
    {0x03CC, 0x03CC, FoldRule::Shift, 0x038C - 0x03CC},  // ό
    {0x03CD, 0x03CE, FoldRule::Shift, 0x038E - 0x03CD},  // ύ ώ
    {0x0430, 0x044F, FoldRule::Shift, -0x20},            // а..я
    {0x0450, 0x045F, FoldRule::Shift, -0x50},            // ѐ..џ
};

// For every folded unit, the highest unit that folds to it (σ rather than ς); units nothing else
// folds to map to themselves. Built from kFoldRanges so the two directions cannot disagree.
const std::array<char16_t, 0x10000>& lower_case_table() {
  static const auto table = [] {
    std::array<char16_t, 0x10000> lower{};
    for (std::uint32_t c = 0; c < lower.size(); ++c) lower[c] = static_cast<char16_t>(c);
    std::array<bool, 0x10000> assigned{};
    for (std::uint32_t c = lower.size(); c-- > 0;) {
      const char16_t folded = fold_case(static_cast<char16_t>(c));
      if (folded != c && !assigned[folded]) {
        lower[folded] = static_cast<char16_t>(c);
        assigned[folded] = true;
      }
    }
    return lower;
  }();
  return table;
}

}  // namespace

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const Utf8Sequence sequence = decode_utf8(utf8, at);
    at += sequence.length;
    if (sequence.code_point >= 0x10000) {
      const char32_t offset = sequence.code_point - 0x10000;
      out += static_cast<char16_t>(0xD800 + (offset >> 10));
      out += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
    } else {
      out += static_cast<char16_t>(sequence.code_point);
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t at = 0; at < utf16.size(); ++at) {
    const char16_t unit = utf16[at];
    if (is_high_surrogate(unit) && at + 1 < utf16.size() && is_low_surrogate(utf16[at + 1])) {
      append_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (utf16[at + 1] - 0xDC00));
      ++at;
    } else if (is_surrogate(unit)) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text, at);
    if (!sequence.valid) return false;
    at += sequence.length;
  }
  return true;
}

std::vector<std::string> utf16le_lines(std::string_view bytes, bool with_line_ends) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t at = 0; at < text.size(); ++at) {
    text[at] = static_cast<char16_t>(static_cast<std::uint8_t>(bytes[2 * at]) |
                                     static_cast<std::uint8_t>(bytes[2 * at + 1]) << 8);
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2) {
    lines.push_back(to_utf8(std::u16string_view(text).substr(start, (with_line_ends ? end + 2 : end) - start)));
  }
  return lines;
}

bool is_valid_utf16(std::u16string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (is_high_surrogate(text[at]) && at + 1 < text.size() && is_low_surrogate(text[at + 1])) {
      ++at;
    } else if (is_surrogate(text[at])) {
      return false;
    }
  }
  return true;
}

char16_t fold_case(char16_t c) {
  for (const FoldRange& range : kFoldRanges) {
    if (c < range.first || c > range.last) continue;
    if (range.rule == FoldRule::Shift) return static_cast<char16_t>(c + range.shift);
    return (c - range.first) % 2 == 1 ? static_cast<char16_t>(c - 1) : c;
  }
  return c;
}

char16_t lower_case(char16_t c) { return lower_case_table()[fold_case(c)]; }

int compare_nocase(std::u16string_view a, std::u16string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t at = 0; at < common; ++at) {
    const char16_t fa = fold_case(a[at]);
    const char16_t fb = fold_case(b[at]);
    if (fa != fb) return fa < fb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool equal_nocase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && compare_nocase(a, b) == 0;
}

std::string guid_text(std::span<const std::uint8_t, 16> bytes, GuidCase letters) {
  // Bytes in text order: Data1, Data2 and Data3 most significant first, then Data4.
  constexpr std::uint8_t kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  const char* digits = letters == GuidCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text = "{";
  for (std::size_t n = 0; n < 16; ++n) {
    if (n == 4 || n == 6 || n == 8 || n == 10) text += '-';
    const std::uint8_t byte = bytes[kTextOrder[n]];
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text + '}';
}

}  // namespace platform
