// nphost's inputs, read and checked before the kernel starts: every file the command line names
// must be readable and well formed, or the run is refused with one line naming the file and the
// fault.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/registry.h"
#include "inputs/access_check_list.h"
#include "inputs/adapters_file.h"
#include "inputs/command_line.h"
#include "inputs/frames_file.h"
#include "inputs/lives_file.h"
#include "inputs/local_addresses_file.h"
#include "inputs/names_file.h"
#include "inputs/process_list.h"
#include "inputs/smb_steps.h"
#include "inputs/sockets_file.h"
#include "inputs/stage_queries.h"
#include "wfp/control/os_profile.h"

namespace nphost {

// An input that cannot be used: "<file>: <fault>".
class InputError : public std::runtime_error {
 public:
  InputError(const std::filesystem::path& file, const std::string& fault)
      : std::runtime_error(file.string() + ": " + fault) {}
};

// What the host run (host_run.h) takes of the inputs, read and checked before the kernel starts.
struct HostRunInputs {
  std::vector<std::filesystem::path> policy_files;  // the registry files published: a JSON policy compiled
  std::vector<ProcessEntry> processes;
  wfp::control::OsProfile os_profile;
  std::filesystem::path gatrel;    // the Gatrel image the run loads (choose_gatrel_image)
  bool script_inspectors = false;  // its stream inspectors scripted (Gatrel's hosted image's)
  std::vector<std::string> notes;  // what the run says of its inputs before the kernel starts
  // What the policies switch on but can never act on (sd87c/policy_notes.h): the last policy's
  // configuration with the lists and bases of every file given, said on standard error so that the
  // run's output stays as it is.
  std::vector<std::string> policy_notes;
};

// What the tour's stages' input files and queries hold besides (tour.h).
struct Inputs : HostRunInputs {
  BlockedUrlQuery blocked_url;
  std::vector<AuthPairQuery> auth_pairs;
  TranslationQuery translation;
  PeerListsQuery peer_lists;
  AccessCheckList checks;
  Lives lives;
  SocketsFile sockets;
  AdaptersFile adapters;
  FramesFile frames;
  LocalAddressesFile local_addresses;
  std::vector<NameEntry> names;
  std::vector<SmbStep> smb_steps;
};

// InputError unless the file exists, is a regular file and can be read.
void check_readable(const std::filesystem::path& file);

// The routines each driver image must export: the system calls them first.
inline constexpr const char* kCorbelEntry = "DllInitialize";
inline constexpr const char* kGatrelEntry = "DriverEntry";

// The host run's inputs: the Corbel image a driver image (driver_image_file.h), the registry files
// go into `registry` (each parsed whole first, so a refused one changes nothing), the policy files
// (a JSON policy compiled first, as sd87c does, into a folder removed at exit) parse into a scratch
// store after the registry files (they are published once Corbel runs; the store, what Corbel will
// read, gives the policy notes), the Moriad state file must be well formed or, in a folder that
// exists, not there yet (a note says so), and the OS profile and the processes are read into
// *inputs. The first fault ends the check: an InputError, or the std::runtime_error of a
// file's reader, naming the file.
void check_host_run_inputs(const HostRunOptions& options, platform::Registry& registry, HostRunInputs* inputs);

// The Gatrel image into inputs->gatrel: the one named, else the one built beside nphost, or with
// `hosted` its hosted image, whose inspectors can be scripted and which hands out its adapters.
// InputError unless it is a driver image exporting Gatrel's entry (driver_image_file.h).
void choose_gatrel_image(const HostRunOptions& options, bool hosted, HostRunInputs* inputs);

// The file, read into *contents by `reader` once it is readable; nothing when `file` is empty.
template <typename Contents>
void read_named(const std::filesystem::path& file, Contents (*reader)(const std::filesystem::path&),
                Contents* contents) {
  if (file.empty()) return;
  check_readable(file);
  *contents = reader(file);
}

// InputError for the frames file unless Gatrel's MAC-frame callouts meet its frames: on a system
// that has the layers, 6.3 or newer, and while Corbel's "ForceUseLWFForNetPacketAccessChecks" (its
// first data byte) is 0.
void check_frame_layers(const std::filesystem::path& file, const wfp::control::OsProfile& profile,
                        const platform::Registry& registry);

}  // namespace nphost
