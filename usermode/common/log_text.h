// The texts of a log file: its lines, the banner that opens a log and the pieces of the headers.
// Pure formatting of values the caller gathered, so each byte can be checked on its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "um/time.h"
#include "um/types.h"

namespace um_common::log_text {

// The location column's width and the cap on a line's indentation, in characters.
inline constexpr unsigned kLocationWidth = 30;
inline constexpr unsigned kMaximumIndentation = 50;

struct LineFields {
  SYSTEMTIME time;    // local time; only day, month and time of day are shown
  const WCHAR* file;  // the source file's path; null or empty gives an empty name
  unsigned line;      // its line number
  bool withLocation;  // the location column is shown when level 2 is enabled
  DWORD processId;
  DWORD threadId;
  const WCHAR* severityName;  // null: empty
  unsigned indentation;       // spaces before the text, cut to kMaximumIndentation
  const WCHAR* text;          // null: empty
};

// Replaces `line` with the statement's line, CR LF included. `location` is the scratch buffer of
// the location column; both are reused from line to line so a typical line allocates nothing.
void FormatLine(const LineFields& fields, std::u16string& location, std::u16string& line);

// The source file's name: what follows its last '\' or '/' (our paths use '/').
std::u16string_view SourceFileName(std::u16string_view path);

// CR LF CR LF, 79 '#', "##Starting logging...", 79 '#', each line ending with CR LF.
std::u16string Banner();

// What the module-information header says of a module and of the moment the logger started.
struct ModuleFacts {
  std::u16string path;
  DWORD processId;
  std::array<WORD, 4> fileVersion;  // most significant part first
  uint64_t loadAddress;             // the module's allocation base
  uint64_t firstRegionEnd;          // the end of its first memory region
  SYSTEMTIME localTime;
  SYSTEMTIME systemTime;
  uint64_t ticks;
};

// The module-information header, framed by an empty line before and after.
std::u16string ModuleHeader(const ModuleFacts& facts);

// "dd.mm hh:mm:ss.mmm", each field zero-padded to two digits and the milliseconds to
// `millisecondWidth`: lines show three, the module header at least two.
void AppendDayAndTime(std::u16string& out, const SYSTEMTIME& time, unsigned millisecondWidth);

// `value` in decimal, right-aligned in `width` columns (or wider when it needs more).
void AppendDecimal(std::u16string& out, uint64_t value, unsigned width = 0, char16_t pad = u' ');
// A signed value in decimal, right-aligned in `width` columns.
void AppendSignedDecimal(std::u16string& out, int64_t value, unsigned width = 0);
// "0x" and 16 lower-case hexadecimal digits.
void AppendAddress(std::u16string& out, uint64_t value);

}  // namespace um_common::log_text
