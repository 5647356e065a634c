// nphost's inputs, read and checked before the kernel starts: every file the command line names
// must be readable and well formed, or the run is refused with one line naming the file and the
// fault.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "access_check_list.h"
#include "adapters_file.h"
#include "base/registry.h"
#include "command_line.h"
#include "frames_file.h"
#include "lives_file.h"
#include "local_addresses_file.h"
#include "names_file.h"
#include "process_list.h"
#include "smb_steps.h"
#include "sockets_file.h"
#include "wfp/control/os_profile.h"

namespace nphost {

// An input that cannot be used: "<file>: <fault>".
class InputError : public std::runtime_error {
 public:
  InputError(const std::filesystem::path& file, const std::string& fault)
      : std::runtime_error(file.string() + ": " + fault) {}
};

// What the input files hold, read and checked before the kernel starts.
struct Inputs {
  std::vector<ProcessEntry> processes;
  AccessCheckList checks;
  Lives lives;
  wfp::control::OsProfile os_profile;
  SocketsFile sockets;
  AdaptersFile adapters;
  FramesFile frames;
  LocalAddressesFile local_addresses;
  std::vector<NameEntry> names;
  std::vector<SmbStep> smb_steps;
};

// The Gatrel image to load: the one named, else the one built beside nphost; when the lives script
// stream inspectors or nphost prints Gatrel's adapters (--adapters), its hosted image, whose
// inspectors can be scripted and which hands out its adapters.
std::filesystem::path gatrel_image(const Options& options, const Lives& lives);

// Every input, before the kernel starts: the registry files go into `registry` (each parsed whole
// first, so a refused one changes nothing), the policy files parse into a scratch store (they are
// published once Corbel runs), the Moriad state file must be well formed, the driver images, the
// conversation and the URL list readable, and the other files are read into *inputs. The first
// fault ends the check: an InputError, or the std::runtime_error of a file's reader, naming the
// file.
void check_inputs(const Options& options, platform::Registry& registry, Inputs* inputs);

}  // namespace nphost
