/*
 * Expands a printf-like dump command template into a command line, allowing only conversions that
 * match four fixed arguments in order: process id, dump path, exception pointers and thread id.
 * ExpandDumpCommand walks the template once, copying text, turning "%%" into "%", and parsing each
 * conversion's flags, width, optional l or w, and type. Conversion holds the parsed flags and
 * width, and the Format helpers render the matching argument through Pad. Precision, "*", "%n",
 * "%c", a fifth conversion, a mismatched type or a line over kDumpCommandMax all set refusal with
 * the template position and return an empty string.
 */
#include "um_common/dump_command.h"

#include <cstdint>

#include "um_common/crt_format.h"

namespace um_common {
namespace {

enum class ArgumentType { kInteger, kString, kPointer };

// Slot i is the type of argument i: the first conversion must be an integer (process id), the
// second a string (dump path), the third a pointer, the fourth an integer (thread id); fewer than
// four is allowed.
constexpr ArgumentType kArgumentTypes[] = {ArgumentType::kInteger, ArgumentType::kString, ArgumentType::kPointer,
                                           ArgumentType::kInteger};

// Holds the flags and width of one conversion; there is no precision field because '.' is refused
// as a type.
struct Conversion {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  size_t width = 0;
};

// Produces unsigned digits of value, most significant first; 0 gives "0".
std::u16string Digits(uint32_t value, unsigned base, bool upper) {
  const char16_t* digits = upper ? u"0123456789ABCDEF" : u"0123456789abcdef";
  std::u16string text;
  do {
    text.insert(text.begin(), digits[value % base]);
    value /= base;
  } while (value != 0);
  return text;
}

// Pads the body to the width: spaces on the left, on the right with "-", or zeros between the
// prefix (sign, "0x") and the body with "0".
std::u16string Pad(const Conversion& c, std::u16string_view prefix, std::u16string_view body, bool zerosAllowed) {
  const size_t length = prefix.size() + body.size();
  std::u16string text;
  // A width at or below prefix plus body changes nothing, e.g. "%2d" of 1234 stays "1234".
  if (length >= c.width) return std::u16string(prefix) + std::u16string(body);
  const size_t fill = c.width - length;
  // '-' is checked before '0', so "%-06d" pads with spaces on the right.
  if (c.left) return std::u16string(prefix) + std::u16string(body) + std::u16string(fill, u' ');
  if (c.zero && zerosAllowed) return std::u16string(prefix) + std::u16string(fill, u'0') + std::u16string(body);
  return std::u16string(fill, u' ') + std::u16string(prefix) + std::u16string(body);
}

std::u16string FormatInteger(const Conversion& c, char16_t type, DWORD value) {
  std::u16string prefix;
  std::u16string body;
  if (type == u'd' || type == u'i') {
    const auto signedValue = static_cast<int32_t>(value);
    // 0u - value gives the magnitude even for the most negative value, where negating the signed
    // value would overflow; e.g. 0x80000000 becomes 2147483648.
    const uint32_t magnitude = signedValue < 0 ? 0u - value : value;
    body = Digits(magnitude, 10, false);
    if (signedValue < 0) prefix = u"-";
    else if (c.plus) prefix = u"+";
    else if (c.space) prefix = u" ";
  } else if (type == u'u') {
    body = Digits(value, 10, false);
  } else if (type == u'o') {
    body = Digits(value, 8, false);
    // For octal, '#' prepends 0 to the digits rather than the prefix, so zero padding goes before
    // it: 1234 gives "02322".
    if (c.alternate && value != 0) body.insert(body.begin(), u'0');
  } else {
    body = Digits(value, 16, type == u'X');
    // The alternate form adds 0x or 0X only for a nonzero value; 1234 with "%#x" gives "0x4d2".
    if (c.alternate && value != 0) prefix = type == u'X' ? u"0X" : u"0x";
  }
  return Pad(c, prefix, body, true);
}

std::u16string FormatPointer(const Conversion& c, const void* value) {
  std::u16string text = FormatAddress(value);  // "0X" + 16 digits
  // Without '#' the "0X" is dropped, leaving 16 uppercase digits, e.g. 000000000012FF40.
  if (!c.alternate) text.erase(0, 2);
  const std::u16string_view view(text);
  const size_t prefixLength = c.alternate ? 2 : 0;
  // With '#' the "0X" is treated as a prefix, so zero padding lands after it.
  return Pad(c, view.substr(0, prefixLength), view.substr(prefixLength), true);
}

std::u16string FormatString(const Conversion& c, const WCHAR* value) {
  // The zero flag pads strings too, e.g. "%010ws" of "C:\\d.dmp" gives "00C:\\d.dmp"; a null path
  // prints "(null)".
  return Pad(c, u"", value != nullptr ? std::u16string_view(value) : std::u16string_view(u"(null)"), true);
}

}  // namespace

std::u16string ExpandDumpCommand(std::u16string_view commandTemplate, const DumpCommandArguments& arguments,
                                 std::u16string& refusal) {
  std::u16string line;
  size_t argument = 0;
  size_t at = 0;
  // Reports the position held in at, which is why callers reset at to the conversion's '%' first;
  // it returns the empty line.
  const auto refuse = [&](std::u16string_view why) {
    refusal = std::u16string(why) + u" at character " + Digits(static_cast<uint32_t>(at), 10, false);
    return std::u16string();
  };
  while (at < commandTemplate.size()) {
    const char16_t ch = commandTemplate[at];
    if (ch != u'%') {
      line += ch;
      ++at;
      // Checked after every unit, so the line never grows past kDumpCommandMax + 1 before it is
      // refused.
      if (line.size() > kDumpCommandMax) return refuse(u"command line longer than 259 characters");
      continue;
    }
    const size_t start = at++;
    if (at < commandTemplate.size() && commandTemplate[at] == u'%') {
      line += u'%';
      ++at;
      if (line.size() > kDumpCommandMax) return refuse(u"command line longer than 259 characters");
      continue;
    }
    Conversion c;
    // Flags may come in any order and repeat; each one only sets its bool.
    for (; at < commandTemplate.size(); ++at) {
      const char16_t flag = commandTemplate[at];
      if (flag == u'-') c.left = true;
      else if (flag == u'+') c.plus = true;
      else if (flag == u' ') c.space = true;
      else if (flag == u'#') c.alternate = true;
      else if (flag == u'0') c.zero = true;
      else break;
    }
    for (; at < commandTemplate.size() && commandTemplate[at] >= u'0' && commandTemplate[at] <= u'9'; ++at) {
      c.width = c.width * 10 + (commandTemplate[at] - u'0');
      // Checked per digit, so a long run of digits is refused long before width could overflow.
      if (c.width > kDumpCommandMax) {
        at = start;
        return refuse(u"width too large");
      }
    }
    char16_t length = 0;
    // Only l and w count as length letters. h, ll and I64 leave a letter in the type position,
    // which is refused below.
    if (at < commandTemplate.size() && (commandTemplate[at] == u'l' || commandTemplate[at] == u'w')) {
      length = commandTemplate[at++];
    }
    if (at >= commandTemplate.size()) {
      at = start;
      return refuse(u"unfinished conversion");
    }
    const char16_t type = commandTemplate[at++];
    const bool integer = type == u'd' || type == u'i' || type == u'u' || type == u'x' || type == u'X' || type == u'o';
    ArgumentType wanted;
    // On an integer, l changes nothing because every argument is 32-bit; w on an integer is
    // refused.
    if (integer && length != u'w') {
      wanted = ArgumentType::kInteger;
    } else if (type == u's') {
      wanted = ArgumentType::kString;
    } else if (type == u'p' && length == 0) {
      wanted = ArgumentType::kPointer;
    } else {
      at = start;
      return refuse(u"conversion not allowed");
    }
    // At most four conversions; a fifth is refused at its '%'.
    if (argument >= std::size(kArgumentTypes)) {
      at = start;
      return refuse(u"more conversions than arguments");
    }
    if (kArgumentTypes[argument] != wanted) {
      at = start;
      return refuse(u"conversion does not match its argument");
    }
    // argument indexes the fixed order, so the default case (index 3) is the thread id.
    switch (argument++) {
      case 0: line += FormatInteger(c, type, arguments.processId); break;
      case 1: line += FormatString(c, arguments.dumpPath); break;
      case 2: line += FormatPointer(c, arguments.exceptionPointers); break;
      default: line += FormatInteger(c, type, arguments.threadId); break;
    }
    // Width alone can push a conversion past the limit, e.g. "%250u" after 17 units of text.
    if (line.size() > kDumpCommandMax) {
      at = start;
      return refuse(u"command line longer than 259 characters");
    }
  }
  return line;
}

}  // namespace um_common
