// The double of Moriad's protection-state device, \Device\Moriad_Sys, for tests and host programs.
//
// Whoever wants to know whether Moriad's protection is active opens the device and sends
// IOCTL_MORIAD_QUERY_STATE with no input and four bytes of output: a little-endian 32-bit state,
// non-zero while protection is active. What the device answers comes from the shared state file
// (moriad/state_file.h), read again at every open and query, so a change made by another process
// (a test's child, moriadctl, the user-mode service's own copy of the double) shows at the next
// query:
//
//   mode     open                             IOCTL_MORIAD_QUERY_STATE
//   answers  succeeds                         STATUS_SUCCESS, the state in 4 bytes (Information 4)
//   fails    succeeds                         the configured status (STATUS_DEVICE_NOT_READY unless set)
//   absent   STATUS_OBJECT_NAME_NOT_FOUND     STATUS_DEVICE_REMOVED (a handle opened before)
//
// In every mode but absent: another code is STATUS_INVALID_DEVICE_REQUEST; in mode answers an
// output shorter than 4 bytes is STATUS_BUFFER_TOO_SMALL. While the state file is malformed or
// unreadable, opens succeed and every control fails with kUnreadableStateStatus.
//
// The device stays registered in mode absent: the mode can change in another process at any
// time, and only this process can register or unregister its device, so the device turns opens
// away the way a missing name would.
//
// The double records each open and control that reaches it (opens refused for mode absent
// included), with what it answered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "km/control/device.h"
#include "km/device.h"
#include "moriad/device_answers.h"
#include "moriad/state_file.h"

namespace peers::moriad {

static_assert(IOCTL_MORIAD_QUERY_STATE == CTL_CODE(FILE_DEVICE_UNKNOWN, 0x001, METHOD_BUFFERED, FILE_READ_ACCESS));

struct ReceivedOpen {
  ACCESS_MASK access;  // as granted
  NTSTATUS status;     // what the device answered
};

struct ReceivedControl {
  ULONG code;
  std::vector<UCHAR> input;
  size_t output_length;
  NTSTATUS status;  // what the device answered
};

// One copy of the double: the shared state at `state_file`, and the device, which this process's
// kernel knows while the copy is installed. Any thread.
class Moriad {
 public:
  explicit Moriad(std::filesystem::path state_file);
  ~Moriad();  // uninstalls
  Moriad(const Moriad&) = delete;
  Moriad& operator=(const Moriad&) = delete;

  const std::filesystem::path& state_file() const noexcept { return state_.path(); }

  // Registers \Device\Moriad_Sys in this process's device namespace (nothing when this copy is
  // installed already); std::runtime_error when another device holds the name.
  void install();
  // Unregisters it: handles still open answer STATUS_DEVICE_REMOVED.
  void uninstall();
  bool installed() const noexcept { return registration_.registered(); }

  // The shared state, as StateFile reads and changes it (and throws).
  void set_state(uint32_t value);
  void set_mode(Mode mode, std::optional<NTSTATUS> failure = std::nullopt);
  State state();

  // What reached the device since this copy was made, oldest first.
  std::vector<ReceivedOpen> opens() const;
  std::vector<ReceivedControl> controls() const;

 private:
  class Device;
  StateFile state_;
  std::shared_ptr<Device> device_;
  km::control::DeviceRegistration registration_;
};

}  // namespace peers::moriad
