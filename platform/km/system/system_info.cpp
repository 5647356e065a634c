// The system's version, boot mode and routine table, and their control. Any thread.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "km/control/system.h"
#include "km/status.h"
#include "km/system.h"
#include "module_list.h"

namespace {

// The Windows 10 release most drivers in the field last met.
struct OsVersion {
  ULONG major = 10;
  ULONG minor = 0;
  ULONG build = 19045;
};

// Constant-initialized, so RtlGetVersion answers even from other files' static initializers.
std::mutex version_mutex;
OsVersion os_version;

ULONG safe_boot_mode = 0;

using RoutineMap = std::map<std::string, void*, std::less<>>;

struct RoutineTable {
  std::mutex mutex;
  RoutineMap registered;  // what the kernel's files registered: what a reset goes back to
  RoutineMap current;     // what lookups see
};

// Never destroyed: the kernel's files may register from their static initializers, and drivers
// may look routines up while the process runs its exit handlers.
RoutineTable& routine_table() {
  static RoutineTable* table = new RoutineTable;
  return *table;
}

void set_routine(RoutineMap& routines, std::string_view name, void* address) {
  if (address != nullptr) {
    routines.insert_or_assign(std::string(name), address);
  } else if (auto found = routines.find(name); found != routines.end()) {
    routines.erase(found);
  }
}

// Routine names are ASCII; a name with any other unit names no routine.
std::optional<std::string> ascii_name(const UNICODE_STRING* name) {
  if (name == nullptr || name->Buffer == nullptr) return std::nullopt;
  std::string text;
  for (USHORT i = 0; i < name->Length / sizeof(WCHAR); ++i) {
    WCHAR unit = name->Buffer[i];
    if (unit >= 0x80) return std::nullopt;
    text.push_back(static_cast<char>(unit));
  }
  return text;
}

}  // namespace

extern "C" {

PULONG InitSafeBootMode = &safe_boot_mode;

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW version_information) {
  ULONG size = version_information->dwOSVersionInfoSize;
  if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW)) {
    return STATUS_INVALID_PARAMETER;
  }
  OsVersion version;
  {
    std::lock_guard lock(version_mutex);
    version = os_version;
  }
  version_information->dwMajorVersion = version.major;
  version_information->dwMinorVersion = version.minor;
  version_information->dwBuildNumber = version.build;
  version_information->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::fill(std::begin(version_information->szCSDVersion), std::end(version_information->szCSDVersion), u'\0');
  if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
    auto* extended = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(version_information);
    extended->wServicePackMajor = 0;
    extended->wServicePackMinor = 0;
    extended->wSuiteMask = VER_SUITE_SINGLEUSERTS;  // what a desktop edition reports
    extended->wProductType = VER_NT_WORKSTATION;
    extended->wReserved = 0;
  }
  return STATUS_SUCCESS;
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING system_routine_name) {
  std::optional<std::string> name = ascii_name(system_routine_name);
  if (!name) return nullptr;
  void* routine = nullptr;
  {
    RoutineTable& table = routine_table();
    std::lock_guard lock(table.mutex);
    auto found = table.current.find(*name);
    if (found != table.current.end()) routine = found->second;
  }
  return km::kernel_image_address(routine);
}

// Not declared for drivers: they look it up by name and declare its type themselves. The CSD
// string is the service pack's name, empty on the systems the stand-in plays; FALSE says this is
// no checked build.
BOOLEAN PsGetVersion(PULONG major_version, PULONG minor_version, PULONG build_number, PUNICODE_STRING csd_version) {
  OsVersion version;
  {
    std::lock_guard lock(version_mutex);
    version = os_version;
  }
  if (major_version != nullptr) *major_version = version.major;
  if (minor_version != nullptr) *minor_version = version.minor;
  if (build_number != nullptr) *build_number = version.build;
  if (csd_version != nullptr) {
    csd_version->Length = 0;
    if (csd_version->Buffer != nullptr && csd_version->MaximumLength >= sizeof(WCHAR)) csd_version->Buffer[0] = u'\0';
  }
  return FALSE;
}

}  // extern "C"

namespace km {

void register_system_routine(std::string_view name, void* address) {
  RoutineTable& table = routine_table();
  std::lock_guard lock(table.mutex);
  set_routine(table.registered, name, address);
  set_routine(table.current, name, address);
}

void register_version_routines() { register_system_routine("PsGetVersion", reinterpret_cast<void*>(&PsGetVersion)); }

std::vector<std::pair<std::string, void*>> registered_system_routines() {
  RoutineTable& table = routine_table();
  std::lock_guard lock(table.mutex);
  return {table.registered.begin(), table.registered.end()};
}

}  // namespace km

namespace km::control {

void set_os_version(ULONG major, ULONG minor, ULONG build) {
  std::lock_guard lock(version_mutex);
  os_version = {major, minor, build};
}

void set_safe_boot_mode(ULONG mode) { safe_boot_mode = mode; }

void set_system_routine(std::string_view name, void* address) {
  RoutineTable& table = routine_table();
  std::lock_guard lock(table.mutex);
  set_routine(table.current, name, address);
}

void reset_system_routines() {
  RoutineTable& table = routine_table();
  std::lock_guard lock(table.mutex);
  table.current = table.registered;
}

}  // namespace km::control
