// The Moriad double in a user-mode process's device table.

#include "moriad/user_mode.h"

#include "moriad/device_answers.h"

#include <stdexcept>
#include <utility>

namespace peers::moriad {

// Each open and each device control takes the state from readable_state(state_) anew and hands it
// to open_answer or control_answer, so a change to the file reaches the next request; the input
// and the granted access are ignored.
class UserModeMoriad::Device final : public um::control::DeviceHandler {
 public:
  explicit Device(std::filesystem::path state_file) : state_(std::move(state_file)) {}

  NTSTATUS open(ACCESS_MASK /*granted_access*/) override { return open_answer(readable_state(state_)); }

  NTSTATUS device_control(ULONG code, std::span<const UCHAR> /*input*/, std::span<UCHAR> output,
                          ULONG_PTR& information) override {
    return control_answer(readable_state(state_), code, output, information);
  }

 private:
  StateFile state_;
};

UserModeMoriad::UserModeMoriad(std::filesystem::path state_file)
    : device_(std::make_shared<Device>(std::move(state_file))) {}

UserModeMoriad::~UserModeMoriad() = default;

// Installing twice on one object does nothing. Any failed registration, for instance while another
// object holds the device name, throws with the status formatted.
void UserModeMoriad::install() {
  if (installed()) return;
  const NTSTATUS status = um::control::register_device(kDeviceName, device_, registration_);
  if (!NT_SUCCESS(status)) {
    throw std::runtime_error("cannot register \\Device\\Moriad_Sys: status " + format_status(status));
  }
}

}  // namespace peers::moriad
