// The failure switches of the kernel routines that tests turn on to reach a driver's fallbacks.

#include "km/control/routine_failures.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "km/status.h"
#include "routine_failure.h"

namespace {

// Only these names can be switched to fail. fail_routine returns false for any other name, so a
// test that misspells a routine gets a false return rather than a switch that no routine ever
// reads.
constexpr std::array<std::string_view, 25> kSwitchableRoutines = {
    "ObReferenceObjectByHandle",
    "PsSetCreateProcessNotifyRoutine",
    "PsSetCreateProcessNotifyRoutineEx",
    "PsSetLoadImageNotifyRoutine",
    "PsReferenceProcessFilePointer",
    "ObQueryNameString",
    "IoQueryFileDosDeviceName",
    "ProcessImageFileName",
    "ProcessImageFileNameWin32",
    "SystemProcessInformation",
    "SystemPerformanceInformation",
    "SystemTimeOfDayInformation",
    "SystemInterruptInformation",
    "SystemExceptionInformation",
    "SystemLookasideInformation",
    "SeRegisterLogonSessionTerminatedRoutine",
    "SeMarkLogonSessionForTerminationNotification",
    "RtlOemToUnicodeN",
    "NotifyIpInterfaceChange",
    "NotifyUnicastIpAddressChange",
    "CancelMibChangeNotify2",
    "GetIpInterfaceTable",
    "GetUnicastIpAddressTable",
    "GetIpInterfaceEntry",
    "GetIfEntry2",
};

// Guards the failures map, which both the routines' lookups and the tests' switches touch,
// possibly from different threads.
std::mutex failures_mutex;
// A routine with no entry is not failing. The std::less<> comparator lets routine_failure find a
// string_view key without building a std::string.
std::map<std::string, NTSTATUS, std::less<>> failures;
// Kept apart from the map and read without the mutex. Only clear_routine_failures and
// set_image_name_length_unreported change it.
std::atomic<bool> length_unreported{false};

}  // namespace

namespace km {

NTSTATUS routine_failure(std::string_view routine) {
  std::lock_guard lock(failures_mutex);
  auto found = failures.find(routine);
  return found != failures.end() ? found->second : STATUS_SUCCESS;
}

bool image_name_length_unreported() { return length_unreported.load(); }

}  // namespace km

namespace km::control {

// STATUS_SUCCESS turns the switch off. A success code other than STATUS_SUCCESS is refused, since
// it would neither fail the routine nor clear it. Any status that NT_SUCCESS rejects, warnings
// included, is stored, and replaces an earlier one.
bool fail_routine(std::string_view routine, NTSTATUS status) {
  if (std::find(kSwitchableRoutines.begin(), kSwitchableRoutines.end(), routine) == kSwitchableRoutines.end()) {
    return false;
  }
  if (NT_SUCCESS(status) && status != STATUS_SUCCESS) return false;
  std::lock_guard lock(failures_mutex);
  if (status == STATUS_SUCCESS) {
    failures.erase(std::string(routine));
  } else {
    failures.insert_or_assign(std::string(routine), status);
  }
  return true;
}

// Resets every switch at once, including the image-name length one, so a test can start from
// nothing failing.
void clear_routine_failures() {
  std::lock_guard lock(failures_mutex);
  failures.clear();
  length_unreported.store(false);
}

void set_image_name_length_unreported(bool unreported) { length_unreported.store(unreported); }

}  // namespace km::control
