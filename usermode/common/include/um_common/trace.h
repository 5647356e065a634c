// Scope traces: a line when an operation starts and one when it ends, and every line the thread
// logs in between indented one step (two columns) more. Indentation is per thread (the logger keys
// it by thread ID), so tracers on different threads never shift each other's lines. A tracer
// belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <string>

#include "um/types.h"
#include "um_common/log_record.h"

// The indentation steps one object added to its thread's lines, taken back together.
class CLogIndent {
 public:
  CLogIndent() = default;
  ~CLogIndent() { Reset(); }
  CLogIndent(const CLogIndent&) = delete;
  CLogIndent& operator=(const CLogIndent&) = delete;

  // Indents the calling thread's lines one step more.
  void Indent();
  // Takes back every step this object added (nothing when none).
  void Reset();

 private:
  unsigned count_ = 0;
};

// Logs "<name> - starting" when made, and when left "<name> - succeeded (<n> ms)" with the
// milliseconds of the tick count in between, or "*** EXCEPTION: <name> - failed" when an exception
// leaves the scope (one that was already in flight when the trace was made does not count), each
// when the level is enabled, at the trace's level and severity and source position. Indents the
// thread while level 2 is enabled, even when the trace's own level is not.
class CTimedScopeTrace {
 public:
  // The name is copied; without one the start line shows "<NULL>" and the end line nothing.
  CTimedScopeTrace(const WCHAR* name, LogLevel level, LogSeverity severity, const WCHAR* sourceFile,
                   unsigned sourceLine);
  ~CTimedScopeTrace();
  CTimedScopeTrace(const CTimedScopeTrace&) = delete;
  CTimedScopeTrace& operator=(const CTimedScopeTrace&) = delete;

 private:
  std::u16string name_;
  LogLevel level_;
  LogSeverity severity_;
  const WCHAR* sourceFile_;
  unsigned sourceLine_;
  uint64_t startTick_;
  CLogIndent indent_;
  bool exceptionInFlightAtStart_;
};

// A function's entry and exit at level 2, severity "DBG", written only while level 2 is enabled:
// "Entering <name>", then "Exiting <name>", or "*** EXCEPTION Exiting <name>" while an exception is
// in flight; the lines between are indented one step. The service module passes its own source
// file, which every line of the tracer shows.
class CFunctionTracer {
 public:
  // The name is not copied and must outlive the tracer; without one the entry line shows
  // "<NULL>" and the exit line nothing.
  CFunctionTracer(const WCHAR* name, const WCHAR* sourceFile, unsigned sourceLine);
  ~CFunctionTracer();
  CFunctionTracer(const CFunctionTracer&) = delete;
  CFunctionTracer& operator=(const CFunctionTracer&) = delete;

 private:
  const WCHAR* name_;
  const WCHAR* sourceFile_;
  unsigned sourceLine_;
  CLogIndent indent_;
};
