/*
 * Builds log text into UTF-16 strings. DecimalDigits feeds the unsigned, signed and zero-padded
 * decimal appenders, and those build the day-and-time stamp, the numeric columns and the header
 * values. FormatLine joins them into one log line, while Banner and ModuleHeader build the fixed
 * blocks that open a log. The Append functions add to whatever the string already holds.
 * FormatLine instead clears `line`, and clears `location` only when the location column is shown.
 */
#include "log_text.h"

#include <algorithm>

namespace um_common::log_text {

namespace {

// Counts by repeated division and always returns at least 1, so 0 gets one digit, and 12345 gives
// 5.
unsigned DecimalDigits(uint64_t value) {
  unsigned digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

std::u16string_view OrEmpty(const WCHAR* text) { return text != nullptr ? std::u16string_view(text) : u""; }

// Longer text is kept whole; only shorter text is padded on the right up to `width`.
void AppendPaddedRight(std::u16string& out, std::u16string_view text, unsigned width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), u' ');
}

}  // namespace

// Pads on the left first, then grows the string by the digit count and fills it from its end
// backwards. For 7 with width 3 that gives two pads and then "7".
void AppendDecimal(std::u16string& out, uint64_t value, unsigned width, char16_t pad) {
  const unsigned digits = DecimalDigits(value);
  if (digits < width) out.append(width - digits, pad);
  const size_t end = out.size() + digits;
  out.resize(end);
  // Each pass writes the lowest remaining digit one place further left, so 42 fills "2" and then
  // "4".
  for (size_t i = end; i > end - digits; --i, value /= 10) out[i - 1] = static_cast<char16_t>(u'0' + value % 10);
}

void AppendDayAndTime(std::u16string& out, const SYSTEMTIME& time, unsigned millisecondWidth) {
  AppendDecimal(out, time.wDay, 2, u'0');
  out += u'.';
  AppendDecimal(out, time.wMonth, 2, u'0');
  out += u' ';
  AppendDecimal(out, time.wHour, 2, u'0');
  out += u':';
  AppendDecimal(out, time.wMinute, 2, u'0');
  out += u':';
  AppendDecimal(out, time.wSecond, 2, u'0');
  out += u'.';
  // `millisecondWidth` is only a minimum: with 2, 8 ms becomes "08" and 123 ms stays "123".
  AppendDecimal(out, time.wMilliseconds, millisecondWidth, u'0');
}

void AppendSignedDecimal(std::u16string& out, int64_t value, unsigned width) {
  // The magnitude as unsigned, so the most negative value needs no special case.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // The length counts the sign, so padding goes before the '-': -7 in width 3 is " -7", and -100
  // in width 3 is not cut.
  const unsigned length = DecimalDigits(magnitude) + (value < 0 ? 1 : 0);
  if (length < width) out.append(width - length, u' ');
  if (value < 0) out += u'-';
  AppendDecimal(out, magnitude);
}

void AppendAddress(std::u16string& out, uint64_t value) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  out += u"0x";
  // Sixteen nibbles from the top down, so leading zeros are always kept: 0xABCDEF becomes
  // 0x0000000000abcdef.
  for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

std::u16string_view SourceFileName(std::u16string_view path) {
  const size_t separator = path.find_last_of(u"\\/");
  // Without a separator the whole path is the name; a path ending in a separator gives an empty
  // name.
  return separator == std::u16string_view::npos ? path : path.substr(separator + 1);
}

void FormatLine(const LineFields& fields, std::u16string& location, std::u16string& line) {
  line.clear();
  AppendDayAndTime(line, fields.time, 3);
  line += u" |";
  if (fields.withLocation) {
    // The name gives way to the line number, so name, parentheses and number never pass the column.
    const unsigned nameWidth = kLocationWidth - DecimalDigits(fields.line) - 2;
    location.clear();
    location += SourceFileName(OrEmpty(fields.file)).substr(0, nameWidth);
    location += u'(';
    AppendDecimal(location, fields.line);
    location += u')';
    line += u' ';
    // The location is at most kLocationWidth long, so this always yields exactly 30 columns.
    AppendPaddedRight(line, location, kLocationWidth);
    line += u" |";
  }
  // There is no space before the process id, so its right-aligned width of 5 supplies the gap.
  // 1234 gives "| 1234", while a six-digit id touches the bar.
  AppendDecimal(line, fields.processId, 5);
  line += u' ';
  AppendDecimal(line, fields.threadId, 5);
  line += u" | ";
  AppendPaddedRight(line, OrEmpty(fields.severityName), 5);
  line += u" | ";
  line.append(std::min(fields.indentation, kMaximumIndentation), u' ');
  line += OrEmpty(fields.text);
  line += u"\r\n";
}

std::u16string Banner() {
  const std::u16string rule(79, u'#');
  // Two empty lines, then the rule lines framing the start message.
  return u"\r\n\r\n" + rule + u"\r\n##Starting logging...\r\n" + rule + u"\r\n";
}

std::u16string ModuleHeader(const ModuleFacts& facts) {
  const std::u16string rule = std::u16string(101, u'*') + u"\r\n";
  std::u16string out = u"\r\n" + rule + u"** Module info...\r\n" + rule;
  out += u"** Module:       " + facts.path + u"\r\n** Process ID:   ";
  AppendDecimal(out, facts.processId);
  out += u"\r\n** File version: ";
  // Joins the four version parts with dots in stored order, for example 10.0.19041.7.
  for (size_t i = 0; i < facts.fileVersion.size(); ++i) {
    if (i != 0) out += u'.';
    AppendDecimal(out, facts.fileVersion[i]);
  }
  out += u"\r\n** Load address: ";
  AppendAddress(out, facts.loadAddress);
  out += u'-';
  AppendAddress(out, facts.firstRegionEnd);
  out += u"\r\n** Start time:   ";
  // The header shows milliseconds at width 2, while log lines use 3.
  AppendDayAndTime(out, facts.localTime, 2);
  out += u" (local) ";
  AppendDayAndTime(out, facts.systemTime, 2);
  out += u" (system) ";
  AppendDecimal(out, facts.ticks);
  out += u" (ticks)\r\n" + rule + u"\r\n";
  return out;
}

}  // namespace um_common::log_text
