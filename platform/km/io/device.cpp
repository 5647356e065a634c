// The device namespace and device I/O: devices that peers and tests register
// (km/control/device.h), opened through ZwCreateFile (file.cpp hands over every name under
// \Device\ ) and sent controls through ZwDeviceIoControlFile. The Zw routines run at
// PASSIVE_LEVEL only; the control API on any thread.
//
// A registration is a RegisteredDevice record shared by the namespace, the registration object
// and every file object opened on it. Unregistering takes the name out of the namespace and the
// handler out of the record, so a handle opened before finds no handler and answers
// STATUS_DEVICE_REMOVED, while a call already in the handler holds a reference of its own and
// finishes there.

#include "km/device.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "file_object.h"
#include "kernel/zw_routine.h"
#include "km/control/device.h"

namespace km::control {

class RegisteredDevice {
 public:
  RegisteredDevice(std::u16string name, std::shared_ptr<DeviceHandler> handler)
      : name_(std::move(name)), handler_(std::move(handler)) {}

  const std::u16string& name() const { return name_; }
  // nullptr once the device is unregistered.
  std::shared_ptr<DeviceHandler> handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }
  void remove() {
    std::lock_guard lock(mutex_);
    handler_.reset();
  }

 private:
  const std::u16string name_;  // \Device\<Name> as registered
  mutable std::mutex mutex_;
  std::shared_ptr<DeviceHandler> handler_;  // under mutex_
};

}  // namespace km::control

namespace {

using km::control::DeviceHandler;
using km::control::RegisteredDevice;

constexpr std::u16string_view kDevicePrefix = u"\\Device\\";

// A name under \Device\: the component after the prefix (empty for "\Device\" itself) and whether
// more components follow it.
struct DevicePath {
  std::u16string_view device;
  bool more;
};

std::optional<DevicePath> device_path(std::u16string_view name) {
  if (name.size() < kDevicePrefix.size() ||
      !platform::equal_nocase(name.substr(0, kDevicePrefix.size()), kDevicePrefix)) {
    return std::nullopt;
  }
  name.remove_prefix(kDevicePrefix.size());
  const size_t end = name.find(u'\\');
  return DevicePath{name.substr(0, end), end != std::u16string_view::npos};
}

std::mutex namespace_mutex;
// The registered devices by the component after \Device\.
std::map<std::u16string, std::shared_ptr<RegisteredDevice>, platform::NoCaseLess> devices;  // under namespace_mutex

std::shared_ptr<RegisteredDevice> find_device(std::u16string_view device) {
  std::lock_guard lock(namespace_mutex);
  const auto found = devices.find(device);
  return found == devices.end() ? nullptr : found->second;
}

// An open device: what a file object opened on \Device\<Name> refers to.
struct DeviceFile final : km::FileTarget {
  explicit DeviceFile(std::shared_ptr<RegisteredDevice> device_) : device(std::move(device_)) {}
  const std::shared_ptr<RegisteredDevice> device;
};

bool is_error(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

// Sends a control to the handler. A handler that leaves a control pending or claims more output
// than there is room for would, on Windows, hang its caller or overrun the caller's buffer; the
// stand-in stops at once instead, naming the control.
NTSTATUS call_handler(DeviceHandler& handler, ULONG code, std::span<const UCHAR> input, std::span<UCHAR> output,
                      ULONG_PTR& information) {
  const NTSTATUS status = handler.device_control(code, input, output, information);
  if (status == STATUS_PENDING) {
    km::bugcheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "device handler left a control pending", code);
  }
  if (!is_error(status) && information > output.size()) {
    km::bugcheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "device handler reported more output than the buffer holds", code,
                 information, output.size());
  }
  return status;
}

}  // namespace

namespace km {

bool names_device(const OBJECT_ATTRIBUTES* attributes) {
  if (attributes == nullptr || attributes->ObjectName == nullptr || attributes->RootDirectory != nullptr) return false;
  const std::optional<std::u16string_view> name = counted_text(*attributes->ObjectName);
  return name && device_path(*name);
}

// Dispositions other than FILE_OPEN and FILE_OPEN_IF would create or empty what the name holds;
// a device can be neither, so they are refused.
NTSTATUS open_device(const OBJECT_ATTRIBUTES& attributes, ACCESS_MASK granted_access, ULONG disposition, ULONG options,
                     PHANDLE handle, PIO_STATUS_BLOCK io_status_block) {
  const DevicePath path = *device_path(*counted_text(*attributes.ObjectName));
  if (path.device.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::shared_ptr<RegisteredDevice> device = find_device(path.device);
  if (device == nullptr) return path.more ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
  if (path.more) return STATUS_OBJECT_NAME_INVALID;  // the devices here hold no names below them
  if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return STATUS_INVALID_PARAMETER;
  if ((options & FILE_DIRECTORY_FILE) != 0) return STATUS_NOT_A_DIRECTORY;
  const std::shared_ptr<DeviceHandler> handler = device->handler();
  if (handler == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;  // unregistered since it was found
  const NTSTATUS status = handler->open(granted_access);
  if (!NT_SUCCESS(status)) return status;
  *handle = insert_file(std::make_unique<DeviceFile>(std::move(device)), granted_access);
  complete(io_status_block, STATUS_SUCCESS, FILE_OPENED);
  return STATUS_SUCCESS;
}

}  // namespace km

namespace km::control {

NTSTATUS DeviceHandler::open(ACCESS_MASK) { return STATUS_SUCCESS; }

DeviceRegistration::DeviceRegistration(DeviceRegistration&& other) noexcept : device_(std::move(other.device_)) {}

DeviceRegistration& DeviceRegistration::operator=(DeviceRegistration&& other) noexcept {
  if (this != &other) {
    unregister();
    device_ = std::move(other.device_);
  }
  return *this;
}

DeviceRegistration::~DeviceRegistration() { unregister(); }

std::u16string_view DeviceRegistration::name() const noexcept {
  return device_ == nullptr ? std::u16string_view() : std::u16string_view(device_->name());
}

void DeviceRegistration::unregister() {
  if (device_ == nullptr) return;
  {
    std::lock_guard lock(namespace_mutex);
    devices.erase(std::u16string(device_path(device_->name())->device));  // a registered device holds its name
  }
  device_->remove();
  device_.reset();
}

NTSTATUS register_device(std::u16string_view name, std::shared_ptr<DeviceHandler> handler,
                         DeviceRegistration& registration) {
  if (handler == nullptr) return STATUS_INVALID_PARAMETER;
  const std::optional<DevicePath> path = device_path(name);
  if (!path || path->device.empty() || path->more) return STATUS_OBJECT_NAME_INVALID;
  auto device = std::make_shared<RegisteredDevice>(std::u16string(name), std::move(handler));
  {
    std::lock_guard lock(namespace_mutex);
    if (!devices.emplace(std::u16string(path->device), device).second) return STATUS_OBJECT_NAME_COLLISION;
  }
  DeviceRegistration registered;
  registered.device_ = std::move(device);
  registration = std::move(registered);
  return STATUS_SUCCESS;
}

}  // namespace km::control

extern "C" {

NTSTATUS ZwDeviceIoControlFile(HANDLE file_handle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK io_status_block,
                               ULONG io_control_code, PVOID input_buffer, ULONG input_buffer_length,
                               PVOID output_buffer, ULONG output_buffer_length) {
  km::require_passive_level("ZwDeviceIoControlFile");
  if (io_status_block == nullptr || (input_buffer == nullptr && input_buffer_length != 0) ||
      (output_buffer == nullptr && output_buffer_length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  km::ObjectReference<km::FileObject> file;
  ACCESS_MASK granted = 0;
  NTSTATUS status = km::reference_handle(file_handle, &km::file_object_type, file, granted);
  if (!NT_SUCCESS(status)) return status;
  // The code's access bits are FILE_READ_DATA and FILE_WRITE_DATA; the handle must grant each.
  const ACCESS_MASK required = (io_control_code >> 14) & (FILE_READ_ACCESS | FILE_WRITE_ACCESS);
  if ((granted & required) != required) return STATUS_ACCESS_DENIED;
  const DeviceFile* opened = km::target_of<DeviceFile>(*file);
  if (opened == nullptr) return STATUS_INVALID_DEVICE_REQUEST;  // a host file takes no device controls
  const std::shared_ptr<DeviceHandler> handler = opened->device->handler();
  if (handler == nullptr) return STATUS_DEVICE_REMOVED;

  const auto* input_bytes = static_cast<const UCHAR*>(input_buffer);
  const std::vector<UCHAR> input(input_bytes, input_bytes + input_buffer_length);
  std::vector<UCHAR> output(output_buffer_length);
  ULONG_PTR information = 0;
  status = call_handler(*handler, io_control_code, input, output, information);
  if (is_error(status)) return status;
  if (information != 0) std::memcpy(output_buffer, output.data(), information);
  km::complete(io_status_block, status, information);
  return status;
}

}  // extern "C"
