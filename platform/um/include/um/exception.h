// Vectored exception handlers and the exception records they receive.
//
// There are no processor faults here: every C++ throw in the process becomes a record with code
// EXCEPTION_CPP (0xE06D7363) that the handlers see before the stack unwinds (its four words: the
// magic EXCEPTION_CPP_MAGIC, the thrown object, the CxxThrowInfo naming the thrown type, and the
// base of the module whose code threw), and a test or program raises any other record with
// um::control::raise_exception (um/control/exceptions.h). Signals are not turned into records:
// nothing a handler does (a log line) may run inside a signal handler.
#pragma once

#include <typeinfo>

#include "um/types.h"

inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
// The code of every C++ throw.
inline constexpr DWORD EXCEPTION_CPP = 0xE06D7363;
// The first word of a C++ throw's record.
inline constexpr ULONG_PTR EXCEPTION_CPP_MAGIC = 0x19930520;
inline constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;
inline constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

// What a handler returns: go on with the next handler (and then unwind), or stop here.
inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
inline constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
using PEXCEPTION_RECORD = EXCEPTION_RECORD*;

// The processor state: none is captured here, so ContextRecord is always null.
struct CONTEXT;
using PCONTEXT = CONTEXT*;

struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

using PVECTORED_EXCEPTION_HANDLER = LONG (*)(PEXCEPTION_POINTERS exceptionInfo);

// The throw information of a C++ throw's record (its third word): the thrown object's type as the
// C++ runtime names it, the first type a handler may catch it as. Valid while the handlers run.
struct CxxThrowInfo {
  const std::type_info* type;
};

extern "C" {

// Adds the handler first (first != 0) or last in the process's list; the same routine may be in it
// several times. Returns the entry's handle, never null and never reused; null for a null handler.
PVOID AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler);

// Takes the entry out of the list. Non-zero when the handle named an entry still in it.
ULONG RemoveVectoredExceptionHandler(PVOID handle);

}  // extern "C"
