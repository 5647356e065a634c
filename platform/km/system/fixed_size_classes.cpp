// The fixed-size classes of ZwQuerySystemInformation. A test's kernel answers the records the
// test set (zeros until then), so a driver that gathers entropy from them sees the same bytes on
// every run; a program's kernel answers the host's entropy: its time of day and the OS's random
// bytes standing for counters that a busy system moves all the time.

#include "fixed_size_classes.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "kernel/routine_failure.h"
#include "km/control/system.h"
#include "km/status.h"

namespace {

struct FixedSizeClass {
  SYSTEM_INFORMATION_CLASS information_class;
  ULONG length;
  const char* name;  // its failure switch (km/control/routine_failures.h)
};

constexpr std::array<FixedSizeClass, 5> kFixedSizeClasses = {{
    {SystemPerformanceInformation, sizeof(SYSTEM_PERFORMANCE_INFORMATION), "SystemPerformanceInformation"},
    {SystemTimeOfDayInformation, sizeof(SYSTEM_TIMEOFDAY_INFORMATION), "SystemTimeOfDayInformation"},
    {SystemInterruptInformation, sizeof(SYSTEM_INTERRUPT_INFORMATION), "SystemInterruptInformation"},
    {SystemExceptionInformation, sizeof(SYSTEM_EXCEPTION_INFORMATION), "SystemExceptionInformation"},
    {SystemLookasideInformation, sizeof(SYSTEM_LOOKASIDE_INFORMATION), "SystemLookasideInformation"},
}};

std::atomic<bool> answer_host_entropy{false};
std::mutex records_mutex;
std::array<std::vector<UCHAR>, kFixedSizeClasses.size()> records;

// The index of the class in kFixedSizeClasses, or kFixedSizeClasses.size().
size_t class_index(SYSTEM_INFORMATION_CLASS information_class) {
  return static_cast<size_t>(std::find_if(kFixedSizeClasses.begin(), kFixedSizeClasses.end(),
                                          [information_class](const FixedSizeClass& entry) {
                                            return entry.information_class == information_class;
                                          }) -
                             kFixedSizeClasses.begin());
}

void host_random_bytes(UCHAR* buffer, size_t length) {
  while (length != 0) {
    const ssize_t got = getrandom(buffer, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    buffer += got;
    length -= static_cast<size_t>(got);
  }
}

// A host clock in 100-ns units.
LONG64 host_clock(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<LONG64>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

// The host's time of day as SYSTEM_TIMEOFDAY_INFORMATION lays it out: boot time and current time
// since 1601 (UTC), then bias, zone and sleep fields, all zero.
void host_time_of_day(UCHAR* record) {
  constexpr LONG64 kUnixEpochSince1601 = 116'444'736'000'000'000;
  const LONG64 current = kUnixEpochSince1601 + host_clock(CLOCK_REALTIME);
  const LONG64 boot = current - host_clock(CLOCK_BOOTTIME);
  std::memset(record, 0, sizeof(SYSTEM_TIMEOFDAY_INFORMATION));
  std::memcpy(record, &boot, sizeof boot);
  std::memcpy(record + 8, &current, sizeof current);
}

}  // namespace

namespace km {

NTSTATUS fixed_size_class_information(SYSTEM_INFORMATION_CLASS information_class, PVOID buffer, ULONG length,
                                      PULONG return_length) {
  const size_t index = class_index(information_class);
  const NTSTATUS failure = routine_failure(kFixedSizeClasses[index].name);
  if (failure != STATUS_SUCCESS) return failure;
  const ULONG needed = kFixedSizeClasses[index].length;
  if (return_length != nullptr) *return_length = needed;
  if (length < needed || buffer == nullptr) return STATUS_INFO_LENGTH_MISMATCH;
  auto* record = static_cast<UCHAR*>(buffer);
  if (!answer_host_entropy.load()) {
    std::lock_guard lock(records_mutex);
    std::memcpy(record, records[index].data(), needed);
  } else if (information_class == SystemTimeOfDayInformation) {
    host_time_of_day(record);
  } else {
    host_random_bytes(record, needed);
  }
  return STATUS_SUCCESS;
}

void start_fixed_size_classes(bool host_entropy) {
  answer_host_entropy.store(host_entropy);
  std::lock_guard lock(records_mutex);
  for (size_t i = 0; i < records.size(); ++i) records[i].assign(kFixedSizeClasses[i].length, 0);
}

}  // namespace km

namespace km::control {

bool set_system_information(SYSTEM_INFORMATION_CLASS information_class, std::span<const UCHAR> record) {
  const size_t index = class_index(information_class);
  if (index == kFixedSizeClasses.size() || record.size() != kFixedSizeClasses[index].length) return false;
  std::lock_guard lock(records_mutex);
  records[index].assign(record.begin(), record.end());
  return true;
}

}  // namespace km::control
