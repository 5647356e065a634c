// The kernel log line: "[%s] | %04X.%04X%c| %s:%-4u| %-4s | " and the message.

#include "common/log.h"

#include <cstdarg>
#include <cstring>

#include "km/debug.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/thread.h"

// Builds one kernel debug line per call: a prefix with the driver name, the low 16 bits of the
// process and thread ids, an IRQL mark, the tail of the source path, the line number and a level
// word, then the caller's printf-style message and a newline, all passed to DbgPrint in a single
// call. DrvLogLine never reads gLogMask itself.
ULONG gLogMask = 0;

namespace {

// Lines longer than this are cut; the debug print of the system cuts at 512 bytes anyway.
constexpr size_t kMaxLine = 1024;
// For example, "/src/drivers/corbel/framework/internal_state.cpp" keeps "k/internal_state.cpp",
// which is exactly 20 characters.
constexpr size_t kFileTail = 20;

// The prefix pads the word to four places, so "err" prints as "err " and "dbg2" fills the column.
// Unknown levels print "?".
const char* level_word(ULONG level) {
  switch (level) {
    case LOG_LEVEL_ERR:
      return "err";
    case LOG_LEVEL_WARN:
      return "warn";
    case LOG_LEVEL_INFO:
      return "info";
    case LOG_LEVEL_DBG:
      return "dbg";
    case LOG_LEVEL_DBG2:
      return "dbg2";
    case LOG_LEVEL_DBG3:
      return "dbg3";
  }
  return "?";
}

// Every IRQL above DISPATCH_LEVEL shares '%'. PASSIVE_LEVEL gives a space so the column stays one
// character wide.
char irql_mark(KIRQL irql) {
  if (irql == PASSIVE_LEVEL) return ' ';
  if (irql == APC_LEVEL) return '`';
  if (irql == DISPATCH_LEVEL) return '^';
  return '%';
}

// Returns a pointer into the caller's string, not a copy. Paths of 20 characters or fewer are
// shown whole. The file argument must be non-null because strlen reads it.
const char* file_tail(const char* file) {
  size_t length = std::strlen(file);
  return length > kFileTail ? file + length - kFileTail : file;
}

}  // namespace

void DrvLogLine(ULONG level, const char* file, unsigned line, const char* format, ...) {
  char text[kMaxLine];
  // Masking keeps four hex digits at most, so %04X always prints exactly four: an id of 0x12345
  // prints as 2345.
  auto process = reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()) & 0xFFFF;
  auto thread = reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId()) & 0xFFFF;
  RtlStringCbPrintfA(text, sizeof text, "[%s] | %04X.%04X%c| %s:%-4u| %-4s | ", gDriverName,
                     static_cast<ULONG>(process), static_cast<ULONG>(thread), irql_mark(KeGetCurrentIrql()),
                     file_tail(file), line, level_word(level));
  // The message is written right after the prefix, so its length is measured here.
  size_t prefix = std::strlen(text);
  va_list arguments;
  va_start(arguments, format);
  // One byte is held back so the newline below still fits after a message that was cut.
  RtlStringCbVPrintfA(text + prefix, sizeof text - prefix - 1, format, arguments);
  va_end(arguments);
  RtlStringCbCatA(text, sizeof text, "\n");
  // Printing through "%s" keeps a '%' in the message, or the '%' IRQL mark, from being read as a
  // format directive.
  DbgPrint("%s", text);
}
