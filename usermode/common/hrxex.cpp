#include "um_common/hrxex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "um/module.h"
#include "um_common/bstr.h"
#include "um_common/crt_format.h"
#include "um_common/error_text.h"
#include "um_common/load_order.h"
#include "um_common/log_record.h"

// The back trace counts frames: HRXEx's own routines and AtlThrow must each keep a frame of their
// own (never inlined, never left by a sibling call; CMakeLists.txt compiles this file without
// sibling-call optimisation), so that skipping them starts the trace in the failing function.

namespace {

using CaptureStackBackTraceRoutine = USHORT (*)(ULONG, ULONG, PVOID*, PULONG);

// CaptureBackTrace, Throw, ThrowIfFailed and the constructor or AtlThrow.
constexpr ULONG kFramesToSkip = 4;

CaptureStackBackTraceRoutine ResolveCaptureStackBackTrace() {
  HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  if (ntdll == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<CaptureStackBackTraceRoutine>(GetProcAddress(ntdll, "RtlCaptureStackBackTrace"));
}

// Resolved once as the module loads; the stand-in's library, which answers, is loaded before it.
struct BackTraceRoutine {
  CaptureStackBackTraceRoutine routine = ResolveCaptureStackBackTrace();
};
UM_LOAD_ORDER(UM_LOAD_ORDER_BACK_TRACE) const BackTraceRoutine g_captureStackBackTrace;

}  // namespace

[[gnu::noinline]] HRXEx::HRXEx(HRESULT failure) : code(S_OK), backTrace{}, errorInfo(nullptr) {
  try {
    ThrowIfFailed(failure, false);
  } catch (...) {
    // The thrown copy holds its own reference; this object is never destroyed, since its
    // construction did not complete.
    ReleaseErrorInfo();
    throw;
  }
}

HRXEx::HRXEx(const HRXEx& other) : code(other.code), errorInfo(other.errorInfo) {
  std::copy(std::begin(other.backTrace), std::end(other.backTrace), backTrace);
  if (errorInfo != nullptr) {
    errorInfo->AddRef();
  }
}

HRXEx& HRXEx::operator=(const HRXEx& other) {
  if (this == &other) {
    return *this;
  }
  if (other.errorInfo != nullptr) {
    other.errorInfo->AddRef();
  }
  ReleaseErrorInfo();
  code = other.code;
  std::copy(std::begin(other.backTrace), std::end(other.backTrace), backTrace);
  errorInfo = other.errorInfo;
  return *this;
}

HRXEx::~HRXEx() { ReleaseErrorInfo(); }

void HRXEx::ReleaseErrorInfo() {
  if (errorInfo != nullptr) {
    errorInfo->Release();
    errorInfo = nullptr;
  }
}

[[gnu::noinline]] HRESULT HRXEx::ThrowIfFailed(HRESULT result, bool skipErrorInfo) {
  code = result;
  if (SUCCEEDED(result)) {
    std::fill(std::begin(backTrace), std::end(backTrace), nullptr);
    return S_OK;
  }
  ReleaseErrorInfo();
  if (!skipErrorInfo && GetErrorInfo(0, &errorInfo) != S_OK) {
    errorInfo = nullptr;
  }
  Throw();
}

[[gnu::noinline]] void HRXEx::Throw() {
  CaptureBackTrace();
  throw *this;
}

[[gnu::noinline]] void HRXEx::CaptureBackTrace() {
  // A trace shorter than the last one leaves no stale entries behind.
  std::fill(std::begin(backTrace), std::end(backTrace), nullptr);
  if (g_captureStackBackTrace.routine != nullptr) {
    g_captureStackBackTrace.routine(kFramesToSkip, kBackTraceLength, backTrace, nullptr);
  }
}

[[gnu::noinline]] void AtlThrow(HRESULT code) {
  HRXEx exception(S_OK);
  exception.ThrowIfFailed(code, false);
}

namespace um_common {

std::u16string BackTraceText(void* const* addresses, size_t count) {
  std::u16string trace = u"\x7F[EIP: ";
  for (size_t i = 0; i < count && addresses[i] != nullptr; ++i) {
    trace += FormatAddress(addresses[i]);
    trace += u',';
  }
  if (trace.back() == u',') {
    trace.back() = u']';
  } else {
    trace += u']';
  }
  return trace;
}

}  // namespace um_common

CLogRecord& LogInsertHRXEx(CLogRecord& record, const HRXEx& exception) {
  const um_common::UniqueBstr text(GetErrorText(exception.code, exception.errorInfo));
  record << um_common::BstrText(text.get());

  record << um_common::BackTraceText(exception.backTrace, HRXEx::kBackTraceLength);

  char code[32];
  int length = std::snprintf(code, sizeof(code), " 0x%X", static_cast<unsigned>(exception.code));
  return record.AppendUtf8(code, static_cast<size_t>(length));
}
