/*
 * Installs the Moriad double when a state file is given, and calls Corbel's GetInternalState with
 * the refresh flag, printing the flags and the unload gate's state taken from bit 0.
 */
#include "internal_state.h"

#include <cstdio>

#include "km/types.h"

namespace nphost {

namespace {

// Bit 0 of GetInternalState's answer: the unload gate is still closed.
constexpr ULONG kUnloadGateClosed = 0x1;

}  // namespace

MoriadDevice::MoriadDevice(const std::filesystem::path& state_file) {
  // An empty path leaves no device, so uninstall then does nothing.
  if (state_file.empty()) return;
  moriad_.emplace(state_file);
  moriad_->install();
}

void MoriadDevice::uninstall() {
  if (moriad_) moriad_->uninstall();
}

std::string MoriadDevice::description() const {
  if (!moriad_) return "no Moriad device";
  return "Moriad device answering from " + moriad_->state_file().string();
}

void refresh_internal_state(const DriverImage& corbel) {
  auto* get_internal_state = corbel.routine<ULONG(BOOLEAN)>("GetInternalState");
  ULONG flags = get_internal_state(TRUE);
  std::printf("nphost: internal state 0x%08X, unload gate %s\n", flags,
              (flags & kUnloadGateClosed) != 0 ? "closed" : "open");
}

}  // namespace nphost
