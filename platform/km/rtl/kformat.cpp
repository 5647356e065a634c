// The Windows kernel's printf formatting: one formatter over the format's unit type (narrow or
// UTF-16) and an output (a fixed buffer or a growing string). See kformat.h for the meanings.
#include "km/kformat.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "base/text.h"
#include "km/types.h"

namespace km {
namespace {

// Width and precision beyond this are taken as this: formats are literals in driver code, and a
// runaway number must not turn into gigabytes of padding or an integer overflow.
constexpr int kMaxFieldWidth = 1 << 16;

// How many bits an integer argument occupies, from its length modifier.
enum class IntegerSize { kChar, kShort, kInt32, kInt64 };

// Which text an argument holds, from the length modifier: natural follows the format's own width.
enum class TextWidth { kNatural, kNarrow, kWide };

// What one conversion asked for: flags, width, precision and length modifier.
struct Field {
  // Set by '-' and also by a negative '*' width; it wins over zero_pad, so "%-05d" of 3 gives "3
  // ".
  bool left_align = false;
  bool plus_sign = false;
  bool space_sign = false;
  bool alternate = false;
  // Applies only to integers and only without a precision and without left_align; text fields
  // always pad with spaces.
  bool zero_pad = false;
  // Never negative: a negative '*' width becomes left_align, and every path caps it at
  // kMaxFieldWidth.
  int width = 0;
  // Set to 0 by a bare "." with no digits, so "%.d" of 0 prints no digit at all.
  int precision = -1;  // -1: none given
  // With no length modifier an integer argument is read as an int.
  IntegerSize size = IntegerSize::kInt32;
  TextWidth text = TextWidth::kNatural;
};

// Writes at most size - 1 units so that finish always has room for the terminator; units that do
// not fit are dropped and only recorded in truncated_.
template <typename CharT>
class BoundedOutput {
 public:
  using char_type = CharT;
  explicit BoundedOutput(std::span<CharT> dest) : dest_(dest) {}

  void put(CharT c) {
    // With 5 units, "abc" then "12345" stores "abc1" and drops "2345", leaving index 4 for the
    // terminator.
    if (used_ + 1 < dest_.size()) {
      dest_[used_++] = c;
    } else {
      truncated_ = true;
    }
  }

  FormatResult finish() {
    // An empty span has no room even for the terminator, so nothing is written and the result
    // counts as truncated even for an empty format.
    if (dest_.empty()) return {0, true};
    // used_ is below dest_.size() here because put never fills the last slot.
    dest_[used_] = CharT{0};
    return {used_, truncated_};
  }

 private:
  std::span<CharT> dest_;
  size_t used_ = 0;
  bool truncated_ = false;
};

// Grows without limit; only kMaxFieldWidth bounds how much padding one conversion can add.
class StringOutput {
 public:
  using char_type = char;
  explicit StringOutput(std::string& text) : text_(text) {}
  void put(char c) { text_.push_back(c); }

 private:
  std::string& text_;
};

// Takes char16_t so that both unit types compare against ASCII digits through one function.
bool is_digit(char16_t c) { return c >= '0' && c <= '9'; }

template <typename Output>
class Formatter {
  using CharT = typename Output::char_type;
  // Decides what %s and %c mean without a modifier, and whether UTF-16 text is copied as is or
  // converted to UTF-8.
  static constexpr bool kWideOutput = std::is_same_v<CharT, char16_t>;

 public:
  // Works on its own va_copy, ended in the destructor, so the caller still ends its own list;
  // copying is deleted so no list is ended twice.
  Formatter(Output& output, va_list args) : output_(output) { va_copy(args_, args); }
  ~Formatter() { va_end(args_); }
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  void run(const CharT* format) {
    // A null format produces nothing; in the bounded case finish still writes the terminator.
    if (format == nullptr) return;
    const CharT* p = format;
    while (*p != 0) {
      if (*p != '%') {
        output_.put(*p++);
        continue;
      }
      // conversion consumes the whole conversion and hands back where plain text resumes.
      p = conversion(p);
    }
  }

 private:
  // Handles the conversion starting at the '%' at start; returns where the text resumes.
  const CharT* conversion(const CharT* start) {
    // Flags may come in any order and may repeat; the loop stops at the first character that is
    // not a flag.
    const CharT* p = start + 1;
    Field field;
    for (;; ++p) {
      if (*p == '-') {
        field.left_align = true;
      } else if (*p == '+') {
        field.plus_sign = true;
      } else if (*p == ' ') {
        field.space_sign = true;
      } else if (*p == '#') {
        field.alternate = true;
      } else if (*p == '0') {
        field.zero_pad = true;
      } else {
        break;
      }
    }
    // The width argument is taken before the precision argument, so "%*.*s" reads the width, then
    // the precision, then the string.
    if (*p == '*') {
      ++p;
      int width = va_arg(args_, int);
      if (width < 0) {
        field.left_align = true;
        // Negating INT32_MIN would overflow, so it maps straight to the cap.
        width = width == INT32_MIN ? kMaxFieldWidth : -width;
      }
      field.width = std::min(width, kMaxFieldWidth);
    } else {
      p = number(p, field.width);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        int precision = va_arg(args_, int);
        // A negative '*' precision counts as none given, as in C.
        field.precision = precision < 0 ? -1 : std::min(precision, kMaxFieldWidth);
      } else {
        field.precision = 0;
        p = number(p, field.precision);
      }
    }
    // The modifier comes after width and precision, so "%-6wZ" parses "-", 6, then "w".
    p = length_modifier(p, field);

    switch (*p) {
      case 'd':
      case 'i':
        signed_integer(field);
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        unsigned_integer(field, *p);
        break;
      case 'p':
        pointer(field);
        break;
      case 'c':
      case 'C':
        // 'C' and 'S' pass upper_case true so that takes_wide can swap the natural width.
        character(field, takes_wide(field.text, *p == 'C'));
        break;
      case 's':
      case 'S':
        zero_terminated_string(field, takes_wide(field.text, *p == 'S'));
        break;
      case 'Z':
        // %Z picks its string type from the modifier alone: only a wide modifier ('w', 'l', "ll")
        // selects UNICODE_STRING, in either format width.
        counted_string(field);
        break;
      case 'n':
        (void)va_arg(args_, void*);
        break;
      case '%':
        // Flags and width are parsed but ignored here, so "%5%" prints a single '%'.
        output_.put(CharT('%'));
        break;
      default:
        // Not a conversion we know: the text as written, so the mistake shows in the output.
        for (const CharT* q = start; q != p; ++q) output_.put(*q);
        // Returning p, not p + 1, lets run copy the offending unit as plain text: "%5k!" puts "%5"
        // here and run adds "k!"; a terminator there ends run.
        return p;
    }
    return p + 1;
  }

  const CharT* number(const CharT* p, int& value) {
    // The cap keeps value below 65537 before each step, so value * 10 + 9 never exceeds 655379 and
    // cannot overflow an int.
    for (; is_digit(*p); ++p) value = std::min(value * 10 + (*p - '0'), kMaxFieldWidth);
    return p;
  }

  static bool starts_with(const CharT* p, const char* text) {
    // Stops at the first mismatch, and the format's terminator never matches a letter of text, so
    // it never reads past the end of the format.
    for (; *text != 0; ++p, ++text) {
      if (*p != CharT(*text)) return false;
    }
    return true;
  }

  const CharT* length_modifier(const CharT* p, Field& field) {
    // The three-letter and two-letter forms are tried first so that "I64" is not taken as a bare
    // 'I' and "hh" or "ll" not as a single 'h' or 'l'.
    if (starts_with(p, "I64")) {
      field.size = IntegerSize::kInt64;
      return p + 3;
    }
    if (starts_with(p, "I32")) {
      field.size = IntegerSize::kInt32;
      return p + 3;
    }
    if (starts_with(p, "hh")) {
      field.size = IntegerSize::kChar;
      field.text = TextWidth::kNarrow;
      return p + 2;
    }
    if (starts_with(p, "ll")) {
      field.size = IntegerSize::kInt64;
      // "ll" also selects wide text, so "%lls" reads a UTF-16 string.
      field.text = TextWidth::kWide;
      return p + 2;
    }
    switch (*p) {
      case 'h':
        field.size = IntegerSize::kShort;
        field.text = TextWidth::kNarrow;
        return p + 1;
      case 'l':  // 32 bits: long is 32 bits on Windows
        field.size = IntegerSize::kInt32;
        field.text = TextWidth::kWide;
        return p + 1;
      case 'w':
        field.text = TextWidth::kWide;
        return p + 1;
      case 'L':
      case 'I':  // pointer-sized when not followed by 32 or 64
      case 'z':
      case 'j':
      case 't':
        // These all read a 64-bit argument; the tests pass size_t, ptrdiff_t and 64-bit values
        // here.
        field.size = IntegerSize::kInt64;
        return p + 1;
      default:
        // With no modifier p is returned unchanged and the Field defaults stand.
        return p;
    }
  }

  // The upper-case conversions (%S, %C) name the text width opposite to the format's own.
  static bool takes_wide(TextWidth width, bool upper_case) {
    // An explicit modifier decides outright: 'h' is always narrow and 'w' or 'l' always wide, in
    // either format.
    if (width != TextWidth::kNatural) return width == TextWidth::kWide;
    // In a narrow format %s gives false != false, so narrow, and %S gives false != true, so wide;
    // a UTF-16 format gives the reverse.
    return kWideOutput != upper_case;
  }

  int64_t fetch_signed(IntegerSize size) {
    switch (size) {
      case IntegerSize::kChar:
        // Variadic promotion passes short and char values as int, so the value is read as int and
        // cut down: %hd of 70000 keeps 70000 - 65536 = 4464.
        return static_cast<signed char>(va_arg(args_, int));
      case IntegerSize::kShort:
        return static_cast<int16_t>(va_arg(args_, int));
      case IntegerSize::kInt32:
        return static_cast<int32_t>(va_arg(args_, int));
      case IntegerSize::kInt64:
        break;
    }
    return static_cast<int64_t>(va_arg(args_, long long));
  }

  uint64_t fetch_unsigned(IntegerSize size) {
    switch (size) {
      case IntegerSize::kChar:
        return static_cast<unsigned char>(va_arg(args_, unsigned int));
      case IntegerSize::kShort:
        return static_cast<uint16_t>(va_arg(args_, unsigned int));
      case IntegerSize::kInt32:
        return static_cast<uint32_t>(va_arg(args_, unsigned int));
      case IntegerSize::kInt64:
        break;
    }
    return static_cast<uint64_t>(va_arg(args_, unsigned long long));
  }

  void signed_integer(const Field& field) {
    int64_t value = fetch_signed(field.size);
    // Negating in uint64_t keeps INT64_MIN well defined: its magnitude 2^63 fits, whereas negating
    // the int64_t would overflow.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // A minus sign beats '+', and '+' beats ' ', whatever order the flags came in.
    const char* sign = value < 0 ? "-" : field.plus_sign ? "+" : field.space_sign ? " " : "";
    integer(field, magnitude, 10, false, sign);
  }

  void unsigned_integer(const Field& field, CharT conversion) {
    uint64_t value = fetch_unsigned(field.size);
    unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
    bool upper_case = conversion == 'X';
    const char* prefix = "";
    // The 0x prefix goes only on nonzero hex, so "%#x" of 0 prints "0"; the octal alternate form
    // is handled inside integer.
    if (field.alternate && base == 16 && value != 0) prefix = upper_case ? "0X" : "0x";
    integer(field, value, base, upper_case, prefix);
  }

  void pointer(const Field& field) {
    Field digits = field;
    // 2 * sizeof(void*) digits gives the fixed full-width field, and setting a precision also
    // rules out zero fill, so a width pads with spaces.
    digits.precision = 2 * sizeof(void*);
    digits.zero_pad = false;
    // Pointers are always upper-case hex with no 0x, whatever the flags.
    integer(digits, reinterpret_cast<uintptr_t>(va_arg(args_, void*)), 16, true, "");
  }

  // Lays out prefix (sign or 0x), zeros to the precision or the width, and the digits.
  void integer(const Field& field, uint64_t value, unsigned base, bool upper_case, std::string_view prefix) {
    const char* digit_set = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    // 64 slots cover any base used here: a 64-bit value needs at most 22 octal digits.
    char digits[64];
    size_t count = 0;
    // Digits are stored least significant first and emitted in reverse; a value of 0 leaves count
    // at 0.
    for (uint64_t rest = value; rest != 0; rest /= base) digits[count++] = digit_set[rest % base];
    // The default minimum of one digit makes 0 print as "0", while an explicit precision of 0
    // makes it print nothing.
    size_t min_digits = field.precision < 0 ? 1 : static_cast<size_t>(field.precision);
    // For 8, count is 2 and min_digits 1, so min_digits becomes 3 and gives "010"; for 0 it
    // becomes 1 and gives "0"; a precision above count already supplies the leading zero.
    if (field.alternate && base == 8 && (count == 0 || min_digits <= count)) {
      min_digits = count + 1;  // octal's alternate form leads with a zero
    }
    size_t zeros = min_digits > count ? min_digits - count : 0;
    size_t body = prefix.size() + zeros + count;
    size_t width = static_cast<size_t>(field.width);
    // For "%#010x" of 255: prefix 2 + zeros 0 + digits 2 gives body 4, so fill is 6 and the output
    // is "0x000000ff".
    size_t fill = width > body ? width - body : 0;
    // A precision turns the zero flag off, as in C.
    bool zero_fill = field.zero_pad && !field.left_align && field.precision < 0;

    // Order: leading spaces, prefix, zero fill, precision zeros, digits, trailing spaces; "%05d"
    // of -42 gives "-", two fill zeros, then "42".
    if (!field.left_align && !zero_fill) repeat(' ', fill);
    for (char c : prefix) output_.put(CharT(c));
    if (zero_fill) repeat('0', fill);
    repeat('0', zeros);
    while (count > 0) output_.put(CharT(digits[--count]));
    if (field.left_align) repeat(' ', fill);
  }

  void character(const Field& field, bool wide) {
    if (wide) {
      // char and char16_t arguments arrive promoted to int.
      char16_t c = static_cast<char16_t>(va_arg(args_, int));
      text(field, std::u16string_view(&c, 1));
    } else {
      char c = static_cast<char>(va_arg(args_, int));
      text(field, std::string_view(&c, 1));
    }
  }

  void zero_terminated_string(const Field& field, bool wide) {
    if (wide) {
      const char16_t* s = va_arg(args_, const char16_t*);
      // A null pointer prints "(null)", itself cut by any precision.
      if (s == nullptr) return null_text(field);
      // bounded_length already stops at the precision; limited is applied again only to drop a
      // split surrogate pair.
      text(field, limited(std::u16string_view(s, bounded_length(s, field.precision)), field));
    } else {
      const char* s = va_arg(args_, const char*);
      if (s == nullptr) return null_text(field);
      // No limited call is needed here because bounded_length has already applied the precision to
      // the byte count.
      text(field, std::string_view(s, bounded_length(s, field.precision)));
    }
  }

  void counted_string(const Field& field) {
    if (field.text == TextWidth::kWide) {
      const UNICODE_STRING* s = va_arg(args_, const UNICODE_STRING*);
      if (s == nullptr || s->Buffer == nullptr) return null_text(field);
      // Length counts bytes and is not a terminator bound; integer division drops an odd last
      // byte, so a Length of 5 gives 2 units.
      text(field, limited(std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR)), field));
    } else {
      const ANSI_STRING* s = va_arg(args_, const ANSI_STRING*);
      if (s == nullptr || s->Buffer == nullptr) return null_text(field);
      text(field, limited(std::string_view(s->Buffer, s->Length), field));
    }
  }

  // The narrow literal goes through text(string_view), which widens it unit by unit in a UTF-16
  // format.
  void null_text(const Field& field) { text(field, limited(std::string_view("(null)"), field)); }

  // The length up to the terminator, never reading past the precision: a precision may bound a
  // buffer that has no terminator.
  template <typename TextChar>
  static size_t bounded_length(const TextChar* s, int precision) {
    size_t n = 0;
    while ((precision < 0 || n < static_cast<size_t>(precision)) && s[n] != 0) ++n;
    return n;
  }

  static std::string_view limited(std::string_view s, const Field& field) {
    return field.precision < 0 ? s : s.substr(0, static_cast<size_t>(field.precision));
  }
  static std::u16string_view limited(std::u16string_view s, const Field& field) {
    if (field.precision < 0) return s;
    size_t precision = static_cast<size_t>(field.precision);
    s = s.substr(0, precision);
    // A precision that ends on the first half of a surrogate pair drops that half as well.
    if (s.size() == precision && !s.empty() && s.back() >= 0xD800 && s.back() <= 0xDBFF) {
      s.remove_suffix(1);
    }
    return s;
  }

  void text(const Field& field, std::string_view s) {
    size_t fill = padding(field, s.size());
    if (!field.left_align) repeat(' ', fill);
    // The cast through unsigned char keeps bytes from 0x80 as units 0x80-0xFF instead of
    // sign-extending them.
    for (char c : s) output_.put(CharT(static_cast<unsigned char>(c)));
    if (field.left_align) repeat(' ', fill);
  }

  void text(const Field& field, std::u16string_view s) {
    // The width counts UTF-16 units, not the UTF-8 bytes they may turn into.
    size_t fill = padding(field, s.size());
    if (!field.left_align) repeat(' ', fill);
    if constexpr (kWideOutput) {
      for (char16_t c : s) output_.put(c);
    } else {
      // In a narrow format UTF-16 text becomes UTF-8 through platform::to_utf8, so one unit can
      // become several bytes.
      for (char c : platform::to_utf8(s)) output_.put(c);
    }
    if (field.left_align) repeat(' ', fill);
  }

  static size_t padding(const Field& field, size_t length) {
    // Text pads only with spaces; a zero flag has no effect on strings or characters.
    size_t width = static_cast<size_t>(field.width);
    return width > length ? width - length : 0;
  }

  void repeat(char c, size_t count) {
    for (size_t i = 0; i < count; ++i) output_.put(CharT(c));
  }

  Output& output_;
  va_list args_;
};

template <typename CharT>
FormatResult format_bounded(std::span<CharT> dest, const CharT* format, va_list args) {
  BoundedOutput<CharT> output(dest);
  // The Formatter is a temporary, ended before finish writes the terminator after all of its
  // output.
  Formatter<BoundedOutput<CharT>>(output, args).run(format);
  return output.finish();
}

}  // namespace

// Narrow text into a caller's buffer; the result gives the units written, without the terminator,
// and whether any were dropped.
FormatResult kformat_to(std::span<char> dest, const char* format, va_list args) {
  return format_bounded(dest, format, args);
}

// The only way to format with a UTF-16 format string; the output is UTF-16 as well.
FormatResult kformat_to(std::span<char16_t> dest, const char16_t* format, va_list args) {
  return format_bounded(dest, format, args);
}

// Uses its own copy of args, so the caller still owns args and must end it.
std::string vkformat(const char* format, va_list args) {
  std::string text;
  StringOutput output(text);
  Formatter<StringOutput>(output, args).run(format);
  return text;
}

// Variadic front end: it builds the va_list, hands it to vkformat and ends it.
std::string kformat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vkformat(format, args);
  va_end(args);
  return text;
}

}  // namespace km
