// Times and memory counters of the system and the process: Linux's, or what a program or test
// scripted. Any thread.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "um/control/process.h"
#include "um/last_error.h"
#include "um/process.h"
#include "um/psapi.h"

namespace {

// Each counter answers Linux's (monostate), scripted values, or a scripted failure (a DWORD).
template <typename Values>
using Answer = std::variant<std::monostate, Values, DWORD>;

// One shared record for every thread: the lock guards the three answers and creation_time alike.
// reset_process_counters clears the answers but not creation_time, so the creation time stays
// fixed once GetProcessTimes has run.
struct Scripts {
  std::mutex lock;
  Answer<um::control::SystemTimes> system_times;
  Answer<um::control::ProcessTimes> process_times;
  Answer<PROCESS_MEMORY_COUNTERS> memory;
  std::optional<uint64_t> creation_time;  // the system time of the first GetProcessTimes
};

// A function-local static, so the record is built on first use by whichever thread gets there
// first.
Scripts& scripts() {
  static Scripts instance;
  return instance;
}

// Copies the chosen answer out under the lock, so callers inspect it afterwards without holding
// the lock.
template <typename Values>
Answer<Values> answer(Answer<Values> Scripts::*which) {
  std::lock_guard hold(scripts().lock);
  return scripts().*which;
}

template <typename Values>
void script(Answer<Values> Scripts::*which, Answer<Values> value) {
  std::lock_guard hold(scripts().lock);
  scripts().*which = std::move(value);
}

// Splits a 100-nanosecond count into the FILETIME halves, e.g. 0x1'0000'0002 gives high 1 and low
// 2. A null output is skipped, which makes each GetSystemTimes output optional.
void put(LPFILETIME time, uint64_t value) {
  if (time == nullptr) return;
  time->dwLowDateTime = static_cast<DWORD>(value);
  time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

constexpr uint64_t kHundredNanosecondsPerSecond = 10'000'000;

// Converts kernel clock ticks to 100-nanosecond units, falling back to 100 ticks a second if
// sysconf reports no positive rate; at 100 a second, 120 ticks become 120 * 10,000,000 / 100 =
// 12,000,000.
uint64_t from_clock_ticks(unsigned long long ticks) {
  static const long ticks_per_second = sysconf(_SC_CLK_TCK);
  return ticks * kHundredNanosecondsPerSecond / static_cast<uint64_t>(ticks_per_second > 0 ? ticks_per_second : 100);
}

// The "cpu" line of /proc/stat: user nice system idle iowait irq softirq steal, in clock ticks.
std::optional<um::control::SystemTimes> linux_system_times() {
  std::ifstream stat("/proc/stat");
  std::string label;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  // A failed read, or a first line whose label is not exactly "cpu", gives nullopt, which
  // GetSystemTimes reports as ERROR_NOT_SUPPORTED.
  if (!(stat >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq) || label != "cpu") {
    return std::nullopt;
  }
  // Idle time is counted inside kernel time as well, so kernel is never below idle: with
  // idle+iowait at 120 ticks and system+irq+softirq at 50, at 100 a second, idle is 12,000,000 and
  // kernel 17,000,000.
  const uint64_t idle_time = from_clock_ticks(idle + iowait);
  return um::control::SystemTimes{idle_time, from_clock_ticks(system + irq + softirq) + idle_time,
                                  from_clock_ticks(user + nice)};
}

// Seconds and microseconds to 100-nanosecond units: 1 s and 500000 us give 10,000,000 + 5,000,000
// = 15,000,000.
uint64_t from_timeval(const timeval& time) {
  return static_cast<uint64_t>(time.tv_sec) * kHundredNanosecondsPerSecond + static_cast<uint64_t>(time.tv_usec) * 10;
}

// Kilobytes of a "Name:   123 kB" line of /proc/self/status, in bytes.
SIZE_T status_bytes(const std::string& status, const std::string& name) {
  // Searching for a newline before the name keeps "VmRSS" from matching inside a longer name; the
  // caller puts a newline before the first line so that it matches too. A missing line gives 0.
  const size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  // Skips the newline, the name and the colon; the stream then skips blanks, reads the number and
  // stops at " kB", so "VmRSS:   123 kB" gives 123 * 1024 = 125952.
  std::istringstream line(status.substr(at + name.size() + 2));
  SIZE_T kilobytes = 0;
  line >> kilobytes;
  return kilobytes * 1024;
}

PROCESS_MEMORY_COUNTERS linux_memory() {
  std::ifstream file("/proc/self/status");
  std::stringstream text;
  text << "\n" << file.rdbuf();
  const std::string status = text.str();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  PROCESS_MEMORY_COUNTERS counters{};
  // Minor and major faults together; the quota pool fields stay zero from the value-initialized
  // record.
  counters.PageFaultCount = static_cast<DWORD>(usage.ru_minflt + usage.ru_majflt);
  counters.PeakWorkingSetSize = status_bytes(status, "VmHWM");
  counters.WorkingSetSize = status_bytes(status, "VmRSS");
  counters.PagefileUsage = status_bytes(status, "VmData");
  // The peak is the current data size, not a separate reading.
  counters.PeakPagefileUsage = counters.PagefileUsage;
  return counters;
}

// Only the pseudo handle that GetCurrentProcess returns, INVALID_HANDLE_VALUE, is accepted.
bool is_current_process(HANDLE process) { return process == GetCurrentProcess(); }

}  // namespace

namespace um::control {

void set_system_times(const SystemTimes& times) { script(&Scripts::system_times, {times}); }
void fail_system_times(DWORD error) { script(&Scripts::system_times, {error}); }
void set_process_times(const ProcessTimes& times) { script(&Scripts::process_times, {times}); }
void fail_process_times(DWORD error) { script(&Scripts::process_times, {error}); }
void set_process_memory(const PROCESS_MEMORY_COUNTERS& counters) { script(&Scripts::memory, {counters}); }
void fail_process_memory(DWORD error) { script(&Scripts::memory, {error}); }

// Back to Linux's counters for all three; creation_time is left as it is.
void reset_process_counters() {
  std::lock_guard hold(scripts().lock);
  scripts().system_times = {};
  scripts().process_times = {};
  scripts().memory = {};
}

}  // namespace um::control

extern "C" {

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

BOOL GetSystemTimes(LPFILETIME idle_time, LPFILETIME kernel_time, LPFILETIME user_time) {
  // A scripted failure wins; otherwise scripted values are returned as given, and only a monostate
  // reads /proc/stat.
  const Answer<um::control::SystemTimes> scripted = answer(&Scripts::system_times);
  if (const DWORD* error = std::get_if<DWORD>(&scripted)) {
    SetLastError(*error);
    return FALSE;
  }
  const auto* values = std::get_if<um::control::SystemTimes>(&scripted);
  const std::optional<um::control::SystemTimes> times = values != nullptr ? *values : linux_system_times();
  if (!times) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  put(idle_time, times->idle);
  put(kernel_time, times->kernel);
  put(user_time, times->user);
  return TRUE;
}

BOOL GetProcessTimes(HANDLE process, LPFILETIME creation_time, LPFILETIME exit_time, LPFILETIME kernel_time,
                     LPFILETIME user_time) {
  // The handle is checked before the outputs, and both before the script, so a bad handle or a
  // null output is reported even while a failure is scripted.
  if (!is_current_process(process)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Unlike GetSystemTimes, all four outputs are required here.
  if (creation_time == nullptr || exit_time == nullptr || kernel_time == nullptr || user_time == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const Answer<um::control::ProcessTimes> scripted = answer(&Scripts::process_times);
  if (const DWORD* error = std::get_if<DWORD>(&scripted)) {
    SetLastError(*error);
    return FALSE;
  }
  um::control::ProcessTimes times{};
  if (const auto* values = std::get_if<um::control::ProcessTimes>(&scripted)) {
    times = *values;
  } else {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    times = {from_timeval(usage.ru_stime), from_timeval(usage.ru_utime)};
  }
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  uint64_t creation = 0;
  {
    std::lock_guard hold(scripts().lock);
    // The first call to get this far, from any thread, fixes the creation time as that moment's
    // system time; every later call returns the same value.
    if (!scripts().creation_time) scripts().creation_time = uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime;
    creation = *scripts().creation_time;
  }
  put(creation_time, creation);
  // The process is still running, so the exit time is zero.
  put(exit_time, 0);
  put(kernel_time, times.kernel);
  put(user_time, times.user);
  return TRUE;
}

BOOL GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb) {
  if (!is_current_process(process)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (counters == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A larger buffer is accepted, but only a PROCESS_MEMORY_COUNTERS is written.
  if (cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const Answer<PROCESS_MEMORY_COUNTERS> scripted = answer(&Scripts::memory);
  if (const DWORD* error = std::get_if<DWORD>(&scripted)) {
    SetLastError(*error);
    return FALSE;
  }
  const auto* values = std::get_if<PROCESS_MEMORY_COUNTERS>(&scripted);
  *counters = values != nullptr ? *values : linux_memory();
  // Set after the copy, so a scripted cb is always replaced by the record's own size.
  counters->cb = sizeof(PROCESS_MEMORY_COUNTERS);
  return TRUE;
}

}  // extern "C"
