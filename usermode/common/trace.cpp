/*
 * Writes start and end lines for timed scopes and traced functions through the module's singleton
 * file logger, and indents the logger's output while each is open. CTimedScopeTrace logs a start
 * line, then either a succeeded line with the elapsed milliseconds or a failed line when an
 * exception began unwinding after it was built. CFunctionTracer logs entering and exiting lines
 * only while level 2 is enabled. Both undo their indentation through CLogIndent, which counts its
 * steps. Text is built only for enabled levels, and destructors drop a line whose building throws
 * HRXEx.
 */
#include "um_common/trace.h"

#include <exception>
#include <string>

#include "um/time.h"
#include "um_common/file_logger.h"
#include "um_common/hrxex.h"
#include "um_common/out_of_memory.h"
#include "um_common/singleton.h"

namespace {

constexpr LogLevel kFunctionLevel = 2;
constexpr LogLevel kIndentLevel = 2;

IFileLoggerItf& ModuleLogger() { return stdex::singleton<CBasicFileLogger>::Instance(); }

const WCHAR* OrNull(const WCHAR* name) { return name != nullptr ? name : u"<NULL>"; }
const WCHAR* OrEmpty(const WCHAR* name) { return name != nullptr ? name : u""; }

bool ExceptionInFlight() { return std::uncaught_exceptions() != 0; }

// The line, when the level is enabled; the text is built only then.
template <class Text>
void LogWhenEnabled(LogLevel level, LogSeverity severity, const WCHAR* file, unsigned line, Text text) {
  IFileLoggerItf& logger = ModuleLogger();
  if (!logger.IsEnabled(level)) return;
  std::u16string built;
  um_common::OrOutOfMemory([&] { built = text(); });
  logger.Write(file, line, built.c_str(), level, SeverityName(severity));
}

// A destructor's line: lost when memory runs out, since a destructor must not throw.
template <class Text>
void LogFromDestructor(LogLevel level, LogSeverity severity, const WCHAR* file, unsigned line, Text text) noexcept {
  try {
    LogWhenEnabled(level, severity, file, line, text);
  } catch (const HRXEx&) {
  }
}

}  // namespace

void CLogIndent::Indent() {
  ModuleLogger().ChangeIndent(1);
  ++count_;
}

void CLogIndent::Reset() {
  // A second Reset, or one without any Indent, changes nothing. The logger gets a single change of
  // minus the whole count.
  if (count_ == 0) return;
  ModuleLogger().ChangeIndent(-static_cast<int>(count_));
  count_ = 0;
}

CTimedScopeTrace::CTimedScopeTrace(const WCHAR* name, LogLevel level, LogSeverity severity, const WCHAR* sourceFile,
                                   unsigned sourceLine)
    : level_(level),
      severity_(severity),
      sourceFile_(sourceFile),
      sourceLine_(sourceLine),
      startTick_(GetTickCount64()),
      exceptionInFlightAtStart_(false) {
  // The end line uses this copy. A null name is stored empty, so the end line starts with " -
  // succeeded".
  um_common::OrOutOfMemory([&] { name_ = OrEmpty(name); });
  LogWhenEnabled(level_, severity_, sourceFile_, sourceLine_,
                 [name] { return std::u16string(OrNull(name)) + u" - starting"; });
  // Recorded after the start line, so a trace built while an exception already unwinds still logs
  // the succeeded form at its end.
  exceptionInFlightAtStart_ = ExceptionInFlight();
  // The indent follows level 2 alone, not level_, so a trace whose own lines are disabled can
  // still indent.
  if (ModuleLogger().IsEnabled(kIndentLevel)) indent_.Indent();
}

CTimedScopeTrace::~CTimedScopeTrace() {
  // Undone before the end line, so that line lines up with the start line.
  indent_.Reset();
  if (!ExceptionInFlight() || exceptionInFlightAtStart_) {
    const uint64_t elapsed = GetTickCount64() - startTick_;
    LogFromDestructor(level_, severity_, sourceFile_, sourceLine_, [&] {
      const std::string milliseconds = std::to_string(elapsed);
      return name_ + u" - succeeded (" + std::u16string(milliseconds.begin(), milliseconds.end()) + u" ms)";
    });
  } else {
    LogFromDestructor(level_, severity_, sourceFile_, sourceLine_,
                      [&] { return u"*** EXCEPTION: " + name_ + u" - failed"; });
  }
}

CFunctionTracer::CFunctionTracer(const WCHAR* name, const WCHAR* sourceFile, unsigned sourceLine)
    : name_(name), sourceFile_(sourceFile), sourceLine_(sourceLine) {
  // With level 2 off there is no entering line and no indent. The destructor's Reset then does
  // nothing, and its exiting line fails the level check.
  if (!ModuleLogger().IsEnabled(kFunctionLevel)) return;
  LogWhenEnabled(kFunctionLevel, LogSeverity::kDbg, sourceFile_, sourceLine_,
                 [this] { return u"Entering " + std::u16string(OrNull(name_)); });
  indent_.Indent();
}

CFunctionTracer::~CFunctionTracer() {
  indent_.Reset();
  LogFromDestructor(kFunctionLevel, LogSeverity::kDbg, sourceFile_, sourceLine_, [this] {
    // Only whether an exception is in flight now is asked, so a tracer built during unwinding
    // still logs the EXCEPTION form.
    return (ExceptionInFlight() ? u"*** EXCEPTION Exiting " : u"Exiting ") + std::u16string(OrEmpty(name_));
  });
}
