// The Moriad double's user-mode face: \Device\Moriad_Sys in a user-mode process's device table
// (um/control/devices.h), answering from the same state file as the kernel's face (moriad.h), so
// a host's kernel, the user-mode service and moriadctl all see one state. Any thread.
//
//   peers::moriad::UserModeMoriad moriad(peers::moriad::state_file_in(state_directory));
//   moriad.install();   // NtCreateFile(\Device\Moriad_Sys) and DeviceIoControl now reach it
#pragma once

// Only um headers here: the kernel's declarations (moriad/state_file.h) stay in the source, so a
// user-mode program can include this beside ntdll's.

#include <filesystem>
#include <memory>

#include "um/control/devices.h"

namespace peers::moriad {

class UserModeMoriad {
 public:
  explicit UserModeMoriad(std::filesystem::path state_file);
  ~UserModeMoriad();  // uninstalls
  UserModeMoriad(const UserModeMoriad&) = delete;
  UserModeMoriad& operator=(const UserModeMoriad&) = delete;

  // Registers the device in this process's table (nothing when installed already);
  // std::runtime_error when another device holds the name.
  void install();
  void uninstall() { registration_.unregister(); }
  bool installed() const noexcept { return registration_.registered(); }

 private:
  class Device;
  std::shared_ptr<Device> device_;
  um::control::DeviceRegistration registration_;
};

}  // namespace peers::moriad
