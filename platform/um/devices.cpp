// The process's device table and the user-mode routines that reach it: NtCreateFile, NtClose and
// DeviceIoControl.

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "handle_table.h"
#include "sync_objects.h"
#include "um/control/devices.h"
#include "um/ntdevice.h"

namespace um::control {

struct RegisteredDevice {
  std::u16string name;
  std::shared_ptr<DeviceHandler> handler;
  std::mutex mutex;
  bool removed = false;  // under mutex
};

}  // namespace um::control

namespace um {
namespace {

constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kStatusDataError = static_cast<NTSTATUS>(0xC000003E);
constexpr NTSTATUS kStatusDeviceNotReady = static_cast<NTSTATUS>(0xC00000A3);
constexpr std::u16string_view kDevicePrefix = u"\\Device\\";

// Orders names without regard to case, so \Device\Echo and \DEVICE\echo reach one device and a
// second registration under either spelling collides.
struct NoCase {
  bool operator()(const std::u16string& left, const std::u16string& right) const {
    return platform::compare_nocase(left, right) < 0;
  }
};

// Guards the name table only; the shown code never holds it together with a device's own mutex.
std::mutex devices_mutex;
std::map<std::u16string, std::shared_ptr<control::RegisteredDevice>, NoCase>& devices() {
  // Allocated once and never deleted, so no destructor runs for the table at exit.
  static auto* table = new std::map<std::u16string, std::shared_ptr<control::RegisteredDevice>, NoCase>;
  return *table;
}

// What a handle holds: the device and the rights granted after mapping, which DeviceIoControl
// checks.
struct DeviceHandle {
  std::shared_ptr<control::RegisteredDevice> device;
  ACCESS_MASK access;
};

HandleTable<DeviceHandle>& device_handles() {
  static HandleTable<DeviceHandle> table;
  return table;
}

// The generic rights as a file maps them.
ACCESS_MASK mapped(ACCESS_MASK access) {
  if (access & 0x80000000u) access |= 0x120089;  // GENERIC_READ: FILE_GENERIC_READ
  if (access & 0x40000000u) access |= 0x120116;  // GENERIC_WRITE: FILE_GENERIC_WRITE
  if (access & 0x20000000u) access |= 0x1200A0;  // GENERIC_EXECUTE: FILE_GENERIC_EXECUTE
  if (access & 0x10000000u) access |= 0x1F01FF;  // GENERIC_ALL: FILE_ALL_ACCESS
  // Clearing the top four bits drops the generic rights themselves: GENERIC_READ (0x80000000)
  // becomes 0x120089.
  return access & 0x0FFFFFFFu;
}

// The device a name reaches: \Device\<Name>, one component.
NTSTATUS find_device(std::u16string_view name, std::shared_ptr<control::RegisteredDevice>& device) {
  if (name.size() <= kDevicePrefix.size() || !platform::equal_nocase(name.substr(0, kDevicePrefix.size()), kDevicePrefix)) {
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  const std::u16string_view rest = name.substr(kDevicePrefix.size());
  const size_t slash = rest.find(u'\\');
  std::lock_guard lock(devices_mutex);
  const auto found = devices().find(std::u16string(rest.substr(0, slash)));
  // With a deeper component the first one decides: \Device\Echo\x, with Echo registered, is an
  // invalid name, while \Device\Other\x is a missing path.
  if (slash != std::u16string_view::npos) {
    return found == devices().end() ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_INVALID;
  }
  if (found == devices().end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  device = found->second;
  return STATUS_SUCCESS;
}

DWORD win32_error_of(NTSTATUS status) {
  static constexpr std::pair<NTSTATUS, DWORD> kErrors[] = {
      {STATUS_DEVICE_REMOVED, ERROR_DEV_NOT_EXIST},     {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {kStatusBufferTooSmall, ERROR_INSUFFICIENT_BUFFER}, {kStatusDeviceNotReady, ERROR_NOT_READY},
      {kStatusDataError, ERROR_CRC},                     {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {kStatusBufferOverflow, ERROR_MORE_DATA},          {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
  };
  // Linear lookup; any status not listed maps to ERROR_MR_MID_NOT_FOUND.
  for (const auto& [known, error] : kErrors) {
    if (known == status) return error;
  }
  return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace
}  // namespace um

namespace um::control {

// Handlers that do not override open accept every open, whatever the rights.
NTSTATUS DeviceHandler::open(ACCESS_MASK /*granted_access*/) { return STATUS_SUCCESS; }

DeviceRegistration::DeviceRegistration(DeviceRegistration&& other) noexcept : device_(std::move(other.device_)) {}

// The target first drops its own registration, so its device leaves the table, before taking the
// other's; the moved-from object is left empty.
DeviceRegistration& DeviceRegistration::operator=(DeviceRegistration&& other) noexcept {
  if (this != &other) {
    unregister();
    device_ = std::move(other.device_);
  }
  return *this;
}

DeviceRegistration::~DeviceRegistration() { unregister(); }

void DeviceRegistration::unregister() {
  if (!device_) return;
  {
    std::lock_guard lock(um::devices_mutex);
    const auto found = um::devices().find(device_->name);
    // Only an entry that still points at this same device is erased.
    if (found != um::devices().end() && found->second == device_) um::devices().erase(found);
  }
  {
    std::lock_guard lock(device_->mutex);
    // Handles already open keep the device alive; from here DeviceIoControl refuses them with
    // ERROR_DEV_NOT_EXIST.
    device_->removed = true;
  }
  device_.reset();
}

NTSTATUS register_device(std::u16string_view name, std::shared_ptr<DeviceHandler> handler,
                         DeviceRegistration& registration) {
  if (!handler) return STATUS_INVALID_PARAMETER;
  const std::u16string_view prefix = um::kDevicePrefix;
  if (name.size() <= prefix.size() || !platform::equal_nocase(name.substr(0, prefix.size()), prefix) ||
      name.substr(prefix.size()).find(u'\\') != std::u16string_view::npos) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  auto device = std::make_shared<RegisteredDevice>();
  device->name = std::u16string(name.substr(prefix.size()));
  device->handler = std::move(handler);
  {
    std::lock_guard lock(um::devices_mutex);
    // A name already taken, in any case, refuses the new device and leaves `registration` as it
    // was.
    if (!um::devices().emplace(device->name, device).second) return um::kStatusObjectNameCollision;
  }
  // Only after success is whatever device the registration held before unregistered and replaced.
  registration.unregister();
  registration.device_ = std::move(device);
  return STATUS_SUCCESS;
}

}  // namespace um::control

extern "C" {

NTSTATUS NtCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK status,
                      PLARGE_INTEGER /*allocation*/, ULONG /*file_attributes*/, ULONG /*share*/, ULONG disposition,
                      ULONG /*options*/, PVOID /*ea*/, ULONG /*ea_length*/) {
  // Names relative to a root directory are refused.
  if (handle == nullptr || status == nullptr || attributes == nullptr || attributes->ObjectName == nullptr ||
      attributes->RootDirectory != nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const UNICODE_STRING& name = *attributes->ObjectName;
  std::shared_ptr<um::control::RegisteredDevice> device;
  // ObjectName's Length is in bytes, so it is halved to count UTF-16 units; no terminator is
  // needed.
  NTSTATUS result = um::find_device(std::u16string_view(name.Buffer, name.Length / sizeof(WCHAR)), device);
  // The disposition is checked only after the name resolves, so a missing device still reports its
  // lookup status.
  if (NT_SUCCESS(result) && disposition != FILE_OPEN && disposition != FILE_OPEN_IF) result = STATUS_INVALID_PARAMETER;
  const ACCESS_MASK granted = um::mapped(access);
  // The handler sees the mapped rights and may refuse, in which case no handle is made.
  if (NT_SUCCESS(result)) result = device->handler->open(granted);
  if (!NT_SUCCESS(result)) return result;
  *handle = reinterpret_cast<HANDLE>(um::device_handles().insert({device, granted}));
  status->Status = STATUS_SUCCESS;
  status->Information = FILE_OPENED;
  return STATUS_SUCCESS;
}

// Device handles are tried first; any other handle goes to CloseHandle.
NTSTATUS NtClose(HANDLE handle) {
  if (um::device_handles().remove(reinterpret_cast<ULONG_PTR>(handle))) return STATUS_SUCCESS;
  return CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size,
                     LPDWORD returned, LPOVERLAPPED overlapped) {
  if (overlapped != nullptr || returned == nullptr || (input == nullptr && input_size != 0) ||
      (output == nullptr && output_size != 0)) {
    return um::fail_with(ERROR_INVALID_PARAMETER);
  }
  // The DeviceHandle is held by value, so its shared_ptr keeps the device alive through the call
  // even if it is unregistered or the handle closed meanwhile.
  const std::optional<um::DeviceHandle> opened = um::device_handles().find(reinterpret_cast<ULONG_PTR>(device));
  if (!opened) return um::fail_with(ERROR_INVALID_HANDLE);
  // Bits 14 and 15 of a CTL_CODE give the access the code requires, checked against the handle's
  // FILE_READ_DATA and FILE_WRITE_DATA before the handler is reached.
  const DWORD access = (code >> 14) & 3;
  if (((access & FILE_READ_ACCESS) && !(opened->access & FILE_READ_DATA)) ||
      ((access & FILE_WRITE_ACCESS) && !(opened->access & FILE_WRITE_DATA))) {
    return um::fail_with(ERROR_ACCESS_DENIED);
  }
  {
    std::lock_guard lock(opened->device->mutex);
    if (opened->device->removed) return um::fail_with(um::win32_error_of(STATUS_DEVICE_REMOVED));
  }
  const auto* in = static_cast<const UCHAR*>(input);
  // The handler writes into a zeroed buffer of the caller's size, never into the caller's memory
  // directly.
  std::vector<UCHAR> buffer(output_size, 0);
  ULONG_PTR information = 0;
  const NTSTATUS status =
      opened->device->handler->device_control(code, std::span<const UCHAR>(in, in + input_size), buffer, information);
  // Severity 2 is a warning, e.g. kStatusBufferOverflow (0x80000005 >> 30 is 2): the data is
  // copied and counted, then the call still fails, here with ERROR_MORE_DATA.
  if (NT_SUCCESS(status) || (static_cast<ULONG>(status) >> 30) == 2) {  // success or a warning
    // A handler claiming more than the buffer holds is cut to its size: information 10 with an
    // 8-byte output returns 8.
    const size_t reaching = std::min<size_t>(information, buffer.size());
    if (reaching != 0) std::memcpy(output, buffer.data(), reaching);
    *returned = static_cast<DWORD>(reaching);
    if (NT_SUCCESS(status)) return TRUE;
  }
  // Errors leave *returned untouched.
  return um::fail_with(um::win32_error_of(status));
}

}  // extern "C"
