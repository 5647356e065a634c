// The Moriad double: the device handler, which answers from the shared state file at every open
// and control, and its installation in this process's kernel. The kernel calls the handler at
// PASSIVE_LEVEL on the requesting thread, from several threads at once if they ask at once.

#include "moriad/moriad.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace peers::moriad {

class Moriad::Device final : public km::control::DeviceHandler {
 public:
  explicit Device(std::filesystem::path state_file) : state_(std::move(state_file)) {}

  NTSTATUS open(ACCESS_MASK granted_access) override {
    const NTSTATUS status = open_answer(readable_state(state_));
    std::lock_guard lock(mutex_);
    opens_.push_back({granted_access, status});
    return status;
  }

  NTSTATUS device_control(ULONG code, std::span<const UCHAR> input, std::span<UCHAR> output,
                          ULONG_PTR& information) override {
    const NTSTATUS status = control_answer(readable_state(state_), code, output, information);
    std::lock_guard lock(mutex_);
    controls_.push_back({code, {input.begin(), input.end()}, output.size(), status});
    return status;
  }

  std::vector<ReceivedOpen> opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }

  std::vector<ReceivedControl> controls() const {
    std::lock_guard lock(mutex_);
    return controls_;
  }

 private:
  StateFile state_;
  mutable std::mutex mutex_;
  std::vector<ReceivedOpen> opens_;        // under mutex_
  std::vector<ReceivedControl> controls_;  // under mutex_
};

Moriad::Moriad(std::filesystem::path state_file)
    : state_(state_file), device_(std::make_shared<Device>(std::move(state_file))) {}

Moriad::~Moriad() = default;

void Moriad::install() {
  if (installed()) return;
  const NTSTATUS status = km::control::register_device(kDeviceName, device_, registration_);
  if (!NT_SUCCESS(status)) {
    throw std::runtime_error("cannot register \\Device\\Moriad_Sys: status " + format_status(status));
  }
}

void Moriad::uninstall() { registration_.unregister(); }

void Moriad::set_state(uint32_t value) { state_.set_value(value); }

void Moriad::set_mode(Mode mode, std::optional<NTSTATUS> failure) { state_.set_mode(mode, failure); }

State Moriad::state() { return state_.read(); }

std::vector<ReceivedOpen> Moriad::opens() const { return device_->opens(); }

std::vector<ReceivedControl> Moriad::controls() const { return device_->controls(); }

}  // namespace peers::moriad
