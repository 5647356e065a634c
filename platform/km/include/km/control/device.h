// The device namespace, for the peers and tests that stand in for other drivers: a device is a
// name under \Device (compared without case, as Windows compares object names) and a handler
// object that answers what ZwCreateFile and ZwDeviceIoControlFile send to it. Any thread.
//
// The namespace belongs to the process, like the registry store: a device stays registered until
// its registration goes, whatever kernel starts and stops in between, so a peer that registers
// a device also unregisters it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "km/status.h"
#include "km/types.h"

namespace km::control {

// What a device does with the requests that reach it. The kernel calls it at PASSIVE_LEVEL on
// the requesting thread, from several threads at once when several threads use the device; it
// finishes each request before it returns, blocks only through stand-in waits and throws
// nothing.
class DeviceHandler {
 public:
  virtual ~DeviceHandler() = default;

  // An open of the device (ZwCreateFile, ZwOpenFile) that will be granted `granted_access`. An
  // unsuccessful status refuses it and is what the open returns.
  virtual NTSTATUS open(ACCESS_MASK granted_access);

  // A device control (ZwDeviceIoControlFile). `input` is a copy of the caller's input; `output`
  // is a zeroed buffer of the caller's output length. On success or a warning, `information`
  // says how many bytes of `output` reach the caller (at most output.size(): more is a bug check);
  // on an error status nothing does.
  virtual NTSTATUS device_control(ULONG code, std::span<const UCHAR> input, std::span<UCHAR> output,
                                  ULONG_PTR& information) = 0;
};

class RegisteredDevice;

// A device's place in the namespace, held for as long as this object holds it (move-only, like a
// std::unique_ptr). Unregistering removes the name at once; handles opened before then stay
// valid, but every call through them answers STATUS_DEVICE_REMOVED and never reaches the
// handler again, even once another device takes the name. A call already in the handler when the
// device is unregistered finishes there (it holds the handler).
class DeviceRegistration {
 public:
  DeviceRegistration() = default;
  DeviceRegistration(DeviceRegistration&& other) noexcept;
  DeviceRegistration& operator=(DeviceRegistration&& other) noexcept;
  DeviceRegistration(const DeviceRegistration&) = delete;
  DeviceRegistration& operator=(const DeviceRegistration&) = delete;
  ~DeviceRegistration();

  bool registered() const noexcept { return device_ != nullptr; }
  // The name as it was registered; empty when nothing is registered.
  std::u16string_view name() const noexcept;
  // Unregisters the device (nothing when none is registered).
  void unregister();

 private:
  friend NTSTATUS register_device(std::u16string_view, std::shared_ptr<DeviceHandler>, DeviceRegistration&);
  std::shared_ptr<RegisteredDevice> device_;
};

// Registers `handler` as the device `name`, which is \Device\<Name> (any case) with one non-empty
// component <Name>, and hands the registration to `registration` (unregistering what it held
// before). STATUS_OBJECT_NAME_INVALID for another name, STATUS_OBJECT_NAME_COLLISION when a
// device holds the name already, STATUS_INVALID_PARAMETER without a handler; on a failure
// `registration` is left as it was.
NTSTATUS register_device(std::u16string_view name, std::shared_ptr<DeviceHandler> handler,
                         DeviceRegistration& registration);

}  // namespace km::control
