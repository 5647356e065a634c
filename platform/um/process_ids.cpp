// The process's and threads' identifiers: Linux's own, or what a test fixed. Any thread.
#include <unistd.h>

#include <atomic>
#include <optional>

#include "um/control/modules.h"
#include "um/module.h"

namespace {

// Outside the range of a DWORD: no identifier fixed.
constexpr int64_t real_id = -1;
std::atomic<int64_t> fixed_process_id{real_id};
thread_local std::optional<DWORD> fixed_thread_id;

}  // namespace

extern "C" {

DWORD GetCurrentProcessId() {
  const int64_t fixed = fixed_process_id.load(std::memory_order_relaxed);
  return fixed == real_id ? static_cast<DWORD>(getpid()) : static_cast<DWORD>(fixed);
}

DWORD GetCurrentThreadId() { return fixed_thread_id.value_or(static_cast<DWORD>(gettid())); }

}  // extern "C"

namespace um::control {

void set_current_process_id(std::optional<DWORD> id) {
  fixed_process_id.store(id ? int64_t{*id} : real_id, std::memory_order_relaxed);
}

void set_current_thread_id(std::optional<DWORD> id) { fixed_thread_id = id; }

}  // namespace um::control
