// What a failed report call leaves behind: the COM error object whose description carries the
// failure's text and back trace, and the per-thread error records.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "um/com.h"
#include "um/types.h"
#include "um_common/hrxex.h"

// The back-trace text (um_common::BackTraceText) of up to `count` addresses as a new BSTR;
// E_OUTOFMEMORY through AtlThrow.
BSTR FormatBackTrace(void* const* addresses, size_t count);

// Makes an error object the calling thread's and returns `code`. The object is the given one, else
// the thread's current one, else a new one. Its description becomes:
// - no object given, none on the thread: the message text of the code (GetMessageText);
// - no object given, the thread's with description d: the message text, "|", d, "|";
// - an object given with description d: d.
// With `count` above 0 the back trace of the addresses follows. An object that cannot take a
// description (no ICreateErrorInfo) is replaced by a new one. The caller keeps its reference on the
// given object. E_OUTOFMEMORY through AtlThrow when memory runs out.
HRESULT SetErrorInfoText(HRESULT code, IErrorInfo* errorInfo, void* const* addresses, size_t count);

// The error object of a caught exception: its description, the exception's back trace and its
// code go into the calling thread's error record (SetThreadErrorRecord), and the thread is left
// without an error object. Returns the exception's code.
HRESULT SetErrorFromHRXEx(const HRXEx& exception);

// What a thread's last report call returned.
struct ThreadErrorRecord {
  HRESULT code;
  // Owned reference, or null.
  IErrorInfo* errorInfo;
};

// One record per thread, kept until the table goes, which releases every record's error object.
class ThreadErrorTable {
 public:
  ThreadErrorTable() = default;
  ThreadErrorTable(const ThreadErrorTable&) = delete;
  ThreadErrorTable& operator=(const ThreadErrorTable&) = delete;
  ~ThreadErrorTable();

  // The calling thread's record takes the code and the object (its own reference; the caller's is
  // released) in place of what it held. Returns the code. E_OUTOFMEMORY through AtlThrow.
  HRESULT Set(HRESULT code, IErrorInfo* errorInfo);

  // A copy of a thread's record; its error object stays the table's (no reference is taken).
  std::optional<ThreadErrorRecord> Find(DWORD threadId) const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<DWORD, ThreadErrorRecord> records_;
};

// The library's records, released as it unloads.
extern ThreadErrorTable g_threadErrorTable;

// Records the code and the error object (the caller's reference, taken over; may be null) as the
// calling thread's in the library's table, and returns the code.
HRESULT SetThreadErrorRecord(HRESULT code, IErrorInfo* errorInfo);
