// The device table of the process, for the doubles that stand in for other drivers' devices in
// user mode: a device is a name under \Device (compared without case) and a handler shaped as the
// kernel's (km/control/device.h), which answers what NtCreateFile and DeviceIoControl send it
// (um/ntdevice.h). Any thread. A registration holds the name until it goes.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "um/types.h"

using NTSTATUS = LONG;
using ACCESS_MASK = ULONG;
using UCHAR = unsigned char;

namespace um::control {

class DeviceHandler {
 public:
  virtual ~DeviceHandler() = default;
  // An open that will be granted `granted_access` (generic rights mapped as for files); an
  // unsuccessful status refuses it and is what NtCreateFile returns.
  virtual NTSTATUS open(ACCESS_MASK granted_access);
  // A device control. `input` is a copy of the caller's input, `output` a zeroed buffer of the
  // caller's output length; on success or a warning `information` (at most output.size()) bytes
  // reach the caller. Called on the requesting thread, from several at once; throws nothing.
  virtual NTSTATUS device_control(ULONG code, std::span<const UCHAR> input, std::span<UCHAR> output,
                                  ULONG_PTR& information) = 0;
};

struct RegisteredDevice;

// Move-only; unregistering removes the name at once, and handles opened before then answer
// STATUS_DEVICE_REMOVED from then on.
class DeviceRegistration {
 public:
  DeviceRegistration() = default;
  DeviceRegistration(DeviceRegistration&& other) noexcept;
  DeviceRegistration& operator=(DeviceRegistration&& other) noexcept;
  DeviceRegistration(const DeviceRegistration&) = delete;
  DeviceRegistration& operator=(const DeviceRegistration&) = delete;
  ~DeviceRegistration();

  bool registered() const noexcept { return device_ != nullptr; }
  void unregister();

 private:
  friend NTSTATUS register_device(std::u16string_view, std::shared_ptr<DeviceHandler>, DeviceRegistration&);
  std::shared_ptr<RegisteredDevice> device_;
};

// STATUS_OBJECT_NAME_INVALID (0xC0000033) for a name other than \Device\<Name>,
// STATUS_OBJECT_NAME_COLLISION (0xC0000035) for a name held, STATUS_INVALID_PARAMETER
// (0xC000000D) without a handler; `registration` is left as it was on a failure.
NTSTATUS register_device(std::u16string_view name, std::shared_ptr<DeviceHandler> handler,
                         DeviceRegistration& registration);

}  // namespace um::control
