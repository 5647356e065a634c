// A library with a module log of its own, set up when it loads and taken down when it unloads,
// as a deliverable library's is. The tests load it with dlopen.
#include <algorithm>
#include <cstddef>
#include <string>

#include "um/exception.h"
#include "um_common/hrxex.h"
#include "um_common/log_record.h"
#include "um_common/module_log.h"

namespace {

[[maybe_unused]] const um_common::ModuleLog& g_moduleLog = um_common::SetUpModuleLog();

}  // namespace

extern "C" {

// The handle of the exception handler the module log registered.
__attribute__((visibility("default"))) PVOID module_log_test_library_handler() { return g_moduleLog.handler(); }

// Throws an HRXEx (E_FAIL) and catches it; copies the text LogInsertHRXEx gives it (cut to the
// buffer, zero-terminated) and returns its full length.
__attribute__((visibility("default"))) size_t module_log_test_library_fail(char16_t* text, size_t size) {
  std::u16string inserted;
  try {
    AtlThrow(E_FAIL);
  } catch (const HRXEx& failure) {
    CLogRecord record;
    LogInsertHRXEx(record, failure);
    inserted = record.text();
  }
  if (size > 0) {
    const size_t copied = std::min(inserted.size(), size - 1);
    std::copy_n(inserted.begin(), copied, text);
    text[copied] = u'\0';
  }
  return inserted.size();
}

}  // extern "C"
