// nphost's side of Corbel's internal state: the Moriad device that tells Corbel whether protection
// is active (and so whether its unload gate opens), and the refresh that applies the drivers'
// "TraceMask" values as soon as Corbel has started.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host/driver_image.h"
#include "moriad/moriad.h"

namespace nphost {

// The run's Moriad device. Given a state file, the double is installed and answers from that file
// (a file that does not exist yet answers "no protection"; moriadctl changes it while nphost runs).
// Without one there is no device, as on a host without Moriad: Corbel's unload gate opens at start.
class MoriadDevice {
 public:
  explicit MoriadDevice(const std::filesystem::path& state_file);
  // Before the kernel stops; the destructor does it too.
  void uninstall();
  std::string description() const;

 private:
  std::optional<peers::moriad::Moriad> moriad_;
};

// GetInternalState with the refresh flag, so that "TraceMask" applies now rather than after the
// first period of 15 s; what Corbel logged while starting stays unprinted, its mask being 0 until
// then. Reports the unload gate's state.
void refresh_internal_state(const DriverImage& corbel);

}  // namespace nphost
