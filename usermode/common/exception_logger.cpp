#include <algorithm>
#include <cstdio>
#include <typeinfo>

#include "um_common/crt_format.h"
#include "um_common/hrxex.h"
#include "um_common/log_record.h"
#include "um_common/module_log.h"
#include "um_common/singleton.h"

namespace {

// Set while this thread builds or writes an exception's line: a throw on the way is not logged.
// Initial-exec, from the loader's static TLS reserve: a library loaded at run time (Tallyrin's) carries
// this file, and a dynamic thread-local's block sometimes sits where LeakSanitizer's exit scan takes
// it for an old glibc's header and reads a range from it that crashes the scan.
constinit thread_local bool t_loggingException [[gnu::tls_model("initial-exec")]] = false;

// The words a throw's record carries: magic, object, throw information, module.
constexpr DWORD kThrowWords = 4;

const void* AllocationBaseOf(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(address, &region, sizeof(region)) == 0) return nullptr;
  return region.AllocationBase;
}

void AppendThrownObject(CLogRecord& record, const EXCEPTION_RECORD& exception) {
  const auto* info = reinterpret_cast<const CxxThrowInfo*>(exception.ExceptionInformation[2]);
  const std::type_info* type = info != nullptr ? info->type : nullptr;
  if (type != nullptr && *type == typeid(HRXEx)) {
    LogInsertHRXEx(record, *reinterpret_cast<const HRXEx*>(exception.ExceptionInformation[1]));
    return;
  }
  record << u"Unknown type of exception object: ";
  if (type == nullptr) {
    record << u"<NULL>";
  } else {
    const char* name = type->name();
    record.AppendUtf8(name, std::char_traits<char>::length(name));
  }
}

void LogRecordOf(IFileLoggerItf& logger, const EXCEPTION_RECORD& exception) {
  if (!logger.IsEnabled(1)) return;
  // Only the words the record carries are read.
  const DWORD count = std::min(exception.NumberParameters, kThrowWords);
  for (DWORD i = 0; i < count; ++i) {
    if (exception.ExceptionInformation[i] == 0) return;
  }
  const bool thrown = exception.ExceptionCode == EXCEPTION_CPP && count == kThrowWords;
  const void* module = thrown ? reinterpret_cast<const void*>(exception.ExceptionInformation[3])
                              : AllocationBaseOf(exception.ExceptionAddress);
  CLogRecord record;
  record << u"*** Exception: ";
  if (exception.ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
    record << u"ACCESS_VIOLATION at " << um_common::FormatAddress(exception.ExceptionAddress);
  } else if (thrown) {
    AppendThrownObject(record, exception);
  } else {
    char code[16];
    const int length = std::snprintf(code, sizeof(code), "0x%08X", exception.ExceptionCode);
    record << u"(";
    record.AppendUtf8(code, static_cast<size_t>(length));
    record << u")" << u" Address: " << um_common::FormatAddress(exception.ExceptionAddress);
  }
  record << u" in module: " << um_common::FormatAddress(module);
  logger.Write(u"" __FILE__, __LINE__, record.text().c_str(), 1, SeverityName(LogSeverity::kDbg));
}

}  // namespace

namespace um_common {

void LogException(IFileLoggerItf& logger, const EXCEPTION_POINTERS* pointers) noexcept {
  if (t_loggingException || pointers == nullptr || pointers->ExceptionRecord == nullptr) return;
  t_loggingException = true;
  try {
    LogRecordOf(logger, *pointers->ExceptionRecord);
  } catch (...) {
    // The line is lost; the exception goes on as it would without the logger.
  }
  t_loggingException = false;
}

LONG LogVectoredException(EXCEPTION_POINTERS* pointers) {
  LogException(stdex::singleton<CBasicFileLogger>::Instance(), pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace um_common
