/*
 * Appends CPU-time and memory lines to a log text, each reported as a change since the last
 * reading. QueryTimes reads the system and process times. TakeBaseline stores a first reading.
 * AppendTimes and AppendMemory write against previousTimes_ and previousMemory_ and then replace
 * them, so each Block covers the span since the previous Block or the baseline.
 */
#include "process_statistics.h"

#include "log_text.h"
#include "um/process.h"
#include "um/psapi.h"

namespace {

// A FILETIME splits a 64-bit count into two halves; high 1 and low 5 give 4294967301.
uint64_t Ticks(const FILETIME& time) { return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

// The share of `busy` that `part` makes, in whole percent.
int64_t Percentage(uint64_t part, uint64_t busy) {
  // Integer division truncates: a part of 250 out of 1000 gives 25000 / 1000 = 25. The caller only
  // calls with a nonzero busy.
  return static_cast<int64_t>(part) * 100 / static_cast<int64_t>(busy);
}

}  // namespace

bool ProcessStatistics::QueryTimes(Times& times) {
  FILETIME idle{};
  FILETIME systemKernel{};
  FILETIME systemUser{};
  FILETIME creation{};
  FILETIME exit{};
  FILETIME processKernel{};
  FILETIME processUser{};
  if (!GetSystemTimes(&idle, &systemKernel, &systemUser) ||
      !GetProcessTimes(GetCurrentProcess(), &creation, &exit, &processKernel, &processUser)) {
    return false;
  }
  // The system's kernel time already holds its idle time: adding idle again would count it twice.
  times.systemBusy = Ticks(systemKernel) + Ticks(systemUser);
  times.processKernel = Ticks(processKernel);
  times.processUser = Ticks(processUser);
  return true;
}

// If the query fails, previousTimes_ keeps what it held.
void ProcessStatistics::TakeBaseline() { QueryTimes(previousTimes_); }

void ProcessStatistics::AppendTimes(std::u16string& out) {
  Times now;
  if (!QueryTimes(now)) {
    out += u"* Failed to query times\r\n";
    return;
  }
  const uint64_t busy = now.systemBusy - previousTimes_.systemBusy;
  // A span with no counted system time would divide by zero, so the percentage lines are left out.
  if (busy != 0) {
    out += u"* Kernel time usage: ";
    um_common::log_text::AppendSignedDecimal(out, Percentage(now.processKernel - previousTimes_.processKernel, busy),
                                             3);
    out += u" %\r\n* User time usage:   ";
    um_common::log_text::AppendSignedDecimal(out, Percentage(now.processUser - previousTimes_.processUser, busy), 3);
    out += u" %\r\n";
  }
  // The reading is kept even when busy was 0, so the next span starts here.
  previousTimes_ = now;
}

void ProcessStatistics::AppendMemory(std::u16string& out) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
    out += u"* Failed to GetProcessMemoryInfo\r\n";
    return;
  }
  static constexpr std::array<const char16_t*, 4> kLabels = {u"* WorkingSetSize:    ", u"* PagedPoolUsage:    ",
                                                             u"* NonPagedPoolUsage: ", u"* PagefileUsage:     "};
  const std::array<uint64_t, 4> now = {counters.WorkingSetSize, counters.QuotaPagedPoolUsage,
                                       counters.QuotaNonPagedPoolUsage, counters.PagefileUsage};
  for (size_t i = 0; i < now.size(); ++i) {
    // The unsigned difference wraps when a counter shrinks; the signed cast turns 60 after 100
    // into -40.
    const auto change = static_cast<int64_t>(now[i] - previousMemory_[i]);
    out += kLabels[i];
    um_common::log_text::AppendDecimal(out, now[i], 12);
    // Only a rise gets the explicit plus.
    out += change >= 1 ? u"(+" : u"(";
    um_common::log_text::AppendSignedDecimal(out, change);
    out += u")\r\n";
  }
  previousMemory_ = now;
}

// Times first, then memory, with a line of 60 stars before, between and after them.
std::u16string ProcessStatistics::Block() {
  const std::u16string separator = std::u16string(60, u'*') + u"\r\n";
  std::u16string out = separator;
  AppendTimes(out);
  out += separator;
  AppendMemory(out);
  out += separator;
  return out;
}
