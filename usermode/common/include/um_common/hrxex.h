// The exception of all user-mode code: a failing HRESULT, the return addresses where it was thrown
// and the thread's COM error object at the time. Thrown by value and caught by reference at every
// exported or thread boundary, which logs it with LogInsertHRXEx.
#pragma once

#include <cstddef>
#include <string>

#include "um/com.h"
#include "um/types.h"

class CLogRecord;

class HRXEx {
 public:
  static constexpr int kBackTraceLength = 5;

  // From a failure code this throws at once; from a success code it is an object that its owner
  // keeps and fills later with ThrowIfFailed.
  explicit HRXEx(HRESULT failure);
  // Every copy, assigned ones too, holds its own reference on the error object.
  HRXEx(const HRXEx& other);
  HRXEx& operator=(const HRXEx& other);
  ~HRXEx();

  // Success (S_FALSE too): clears the back trace and returns S_OK. Failure: drops the error object
  // held, takes the thread's current one unless skipErrorInfo is set, and throws.
  HRESULT ThrowIfFailed(HRESULT result, bool skipErrorInfo = false);
  // Captures the back trace and throws a copy of this object.
  [[noreturn]] void Throw();
  // The return addresses from the function that failed outwards: the frames of this class (and of
  // AtlThrow) are skipped.
  void CaptureBackTrace();

  HRESULT code;
  // Unfilled entries are null.
  void* backTrace[kBackTraceLength];
  // Owned reference, or null.
  IErrorInfo* errorInfo;

 private:
  void ReleaseErrorInfo();
};

// The failure hook of the template classes: a failure code is thrown as an HRXEx carrying the
// thread's error object; a success code returns.
void AtlThrow(HRESULT code);

// Appends the exception's text: its message text, U+007F, "[EIP: " with the back-trace addresses
// separated by commas, "]", then " 0x" and the code in upper-case hexadecimal.
CLogRecord& LogInsertHRXEx(CLogRecord& record, const HRXEx& exception);

namespace um_common {

// The back-trace text of a failure, as a logged exception and an error object's description carry
// it: U+007F (which ends the human-readable text), "[EIP: ", the addresses up to the first null one
// (at most `count`) as "%#p" prints them, separated by commas, and "]"; "[EIP: ]" with none.
std::u16string BackTraceText(void* const* addresses, size_t count);

}  // namespace um_common

// Lets a log statement insert an exception in its chain: LogInsertHRXEx.
inline CLogRecord& operator<<(CLogRecord& record, const HRXEx& exception) { return LogInsertHRXEx(record, exception); }
