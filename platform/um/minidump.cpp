/*
 * Writes a short text dump for the calling process only, filling the role of MiniDumpWriteDump.
 * Another process handle or id fails with ERROR_INVALID_PARAMETER, and a user-stream or callback
 * argument fails with ERROR_NOT_SUPPORTED. Otherwise a code stored through fail_minidumps is
 * returned until ERROR_SUCCESS is stored again. Without one, lines naming the process, thread,
 * whether exception pointers came and the dump type go to the file through WriteFile.
 */
#include <atomic>
#include <string>

#include "sync_objects.h"
#include "um/control/threads.h"
#include "um/dbghelp.h"
#include "um/file.h"
#include "um/last_error.h"
#include "um/module.h"
#include "um/process.h"

namespace um {
namespace {

std::atomic<DWORD> minidump_failure{ERROR_SUCCESS};

}  // namespace
}  // namespace um

namespace um::control {

void fail_minidumps(DWORD error) { um::minidump_failure.store(error); }

}  // namespace um::control

extern "C" {

BOOL MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE dump_type,
                       PMINIDUMP_EXCEPTION_INFORMATION exception_param, void* user_stream_param,
                       void* callback_param) {
  if (process != GetCurrentProcess() || process_id != GetCurrentProcessId()) {
    return um::fail_with(ERROR_INVALID_PARAMETER);
  }
  if (user_stream_param != nullptr || callback_param != nullptr) return um::fail_with(ERROR_NOT_SUPPORTED);
  // The stored failure is checked after the argument checks, so bad arguments keep their own error
  // while a failure is set.
  if (const DWORD failure = um::minidump_failure.load(); failure != ERROR_SUCCESS) return um::fail_with(failure);
  const std::string text = "MDMP stand-in\nprocess=" + std::to_string(process_id) +
                           "\nthread=" + std::to_string(exception_param != nullptr ? exception_param->ThreadId : 0) +
                           "\nexception=" +
                           (exception_param != nullptr && exception_param->ExceptionPointers != nullptr ? "yes" : "no") +
                           "\ntype=" + std::to_string(dump_type) + "\n";
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // extern "C"
