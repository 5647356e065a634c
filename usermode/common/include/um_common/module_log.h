// The module log: each user-mode deliverable's log file and its exception logger.
//
// A deliverable sets its module log up from its static initialisation, in one of its own sources:
//
//   [[maybe_unused]] const um_common::ModuleLog& g_moduleLog = um_common::SetUpModuleLog();
//
// SetUpModuleLog asks for the settings and then the logger singleton (C++ orders no static objects
// across files: these calls fix the order), works out the module's log file name, initialises the
// logger with it and registers LogVectoredException first among the vectored exception handlers;
// an exit routine of the module removes the handler again (at process exit, or when a library is
// unloaded).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "um/exception.h"
#include "um/module.h"
#include "um_common/file_logger.h"

namespace um_common {

// The value that follows "-name" on a command line: the words are walked from the start, "-name"
// matching the first five characters of a word without regard to case (so "-nameX" gives "X" and
// "-namespace x" gives "space x"); the spaces after it are skipped and the rest of the line, spaces
// kept, is the value. The value names a log file, so it counts only as one file-name component:
// empty, or holding '\', '/', a control character, one of <>:"|?* or an unpaired surrogate, it
// is no value (nullopt).
std::optional<std::u16string> ProcessNameArgument(std::u16string_view commandLine);

// ProcessNameArgument of the command line in the process block, which ntdll's
// NtQueryInformationProcess (found at run time) gives; nullopt when any step fails.
std::optional<std::u16string> ProcessNameFromCommandLine();

// The module's log file name: for the executable "<name>(<process ID>).log", for a library
// "<name>_<process name>(<process ID>).log", where a name is the module's file name without its
// directory and extension (the extension starts at the last dot, unless that dot comes first), and
// the process name is ProcessNameFromCommandLine, else the executable's name. A module is the
// executable when their full paths are equal (case-sensitively).
std::u16string GetLogFileName(HMODULE module);

// The exception logger of the handler, over a logger of the caller's choosing: one line at level
// 1, severity "DBG", for a record whose information words (the first four at most that it
// carries) are all non-zero:
//   "*** Exception: ACCESS_VIOLATION at <address>"                          (0xC0000005)
//   "*** Exception: <LogInsertHRXEx text>"                                  (a thrown HRXEx)
//   "*** Exception: Unknown type of exception object: <mangled type name>"  (any other throw)
//   "*** Exception: (0x<code>) Address: <address>"                          (any other code)
// each followed by " in module: <module>": the thrower's module for a throw, else the allocation
// base of the region holding the address; addresses as "%#p" prints them. A throw raised while
// the thread builds or writes such a line is not logged again. Never throws.
void LogException(IFileLoggerItf& logger, const EXCEPTION_POINTERS* pointers) noexcept;

// The vectored exception handler: LogException over the module's logger singleton. Always
// EXCEPTION_CONTINUE_SEARCH: it never changes the course of an exception.
LONG LogVectoredException(EXCEPTION_POINTERS* pointers);

// The module's log; one per module, made by SetUpModuleLog.
class ModuleLog {
 public:
  // Initialises the module's logger singleton with the file name, the title "Module log", a header
  // and default options; an HRXEx it throws is dropped, leaving the module without a log file.
  void Init(const std::u16string& fileName);
  // The handle of the registered exception handler (removed at exit).
  PVOID handler() const { return handler_; }

 private:
  friend ModuleLog& SetUpModuleLog();
  explicit ModuleLog(HINSTANCE instance);

  LoggerOptions options_;
  HINSTANCE instance_;
  PVOID handler_ = nullptr;
};

// Sets the module log up once (see the top of this file) and returns it.
ModuleLog& SetUpModuleLog();

}  // namespace um_common
