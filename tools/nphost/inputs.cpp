/*
 * Reads and checks every input a host run names before the kernel starts, and turns each fault
 * into an InputError that names the file. check_inputs runs check_host_run_inputs first: the
 * Corbel image, the registry and policy files, the Moriad state, the OS profile and the process
 * list. It then reads the remaining files into *inputs, filling `registry` in place. The order
 * matters: the lives file is read before the Gatrel image is chosen, because its inspected() picks
 * the hosted image. The adapters are read before the frames, because read_frames is given them.
 */
#include "inputs.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "corbel/driver.h"
#include "moriad/state_file.h"

namespace nphost {

namespace {

// A profile by name (wfp/control/os_profile.h), else from its file.
wfp::control::OsProfile read_os_profile(const std::string& source) {
  // A name known to named_os_profile wins, so a file whose path equals a profile name (say
  // "6.1.7601") is never read; only otherwise is the text taken as a path.
  if (auto named = wfp::control::named_os_profile(source)) return *named;
  const std::filesystem::path file = source;
  check_readable(file);
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string error;
  auto profile = wfp::control::parse_os_profile(text, &error);
  // The parser's error text becomes the fault after the file's name.
  if (!profile) throw InputError(file, error);
  return *profile;
}

// The file an option names, read into *contents once it is readable; nothing when the option names
// none.
template <typename Contents>
void read_named(const std::filesystem::path& file, Contents (*reader)(const std::filesystem::path&),
                Contents* contents) {
  // An empty path means the option was not given: *contents keeps what it held and the reader is
  // never called.
  if (file.empty()) return;
  check_readable(file);
  *contents = reader(file);
}

// The frames meet Gatrel's MAC-frame callouts only on a system that has the layers, 6.3 or newer,
// and while Corbel's "ForceUseLWFForNetPacketAccessChecks" (its first data byte) is 0.
void check_frame_layers(const std::filesystem::path& file, const wfp::control::OsProfile& profile,
                        const platform::Registry& registry) {
  const std::string needed = "the frames need Gatrel's MAC-frame layers, ";
  // The profile must have the MAC-frame layers at all before its version is looked at.
  if (!profile.mac_frame) throw InputError(file, needed + "which the OS profile " + profile.name + " lacks");
  // Example: 6.1.7601 (major 6, minor 1) is refused, 6.3 passes, and 10.0.19045 passes on its
  // major alone.
  if (profile.major < 6 || (profile.major == 6 && profile.minor < 3)) {
    throw InputError(file, needed + "which Gatrel uses from system 6.3 on, not on the OS profile " + profile.name);
  }
  const std::optional<platform::RegValue> lwf =
      registry.get_value(kCorbelParametersKey, u"ForceUseLWFForNetPacketAccessChecks");
  // A missing value, or one with no data bytes, lets the frames through; only a nonzero first byte
  // refuses them.
  if (lwf && !lwf->data.empty() && lwf->data[0] != 0) {
    throw InputError(file, needed + "which Corbel's \"ForceUseLWFForNetPacketAccessChecks\" turns off");
  }
}

}  // namespace

void check_readable(const std::filesystem::path& file) {
  std::error_code error;
  // The error_code overloads keep filesystem errors from throwing; a failed query reads as false
  // and gives the matching fault.
  if (!std::filesystem::exists(file, error)) throw InputError(file, "no such file");
  if (!std::filesystem::is_regular_file(file, error)) throw InputError(file, "not a file");
  // Opening the file is the last check, catching files that exist but cannot be opened for
  // reading.
  if (!std::ifstream(file, std::ios::binary)) throw InputError(file, "cannot read the file");
}

void check_host_run_inputs(const HostRunOptions& options, platform::Registry& registry, HostRunInputs* inputs) {
  check_readable(options.corbel);
  try {
    // Registry files load into the caller's registry in command-line order; the policy files only
    // parse into a scratch store that is dropped at the end of the block.
    for (const auto& file : options.registry_files) registry.load_file(file);
    platform::Registry scratch;
    for (const auto& file : options.policy_files) scratch.load_file(file);
  } catch (const platform::RegistryFileError& error) {
    throw InputError(error.origin(),
                     (error.line() != 0 ? "line " + std::to_string(error.line()) + ": " : "") + error.reason());
  }
  if (!options.moriad_state.empty()) {
    try {
      // The state file is read only to prove it can be; what it holds is discarded.
      peers::moriad::StateFile(options.moriad_state).read();  // MalformedState names the file itself
    } catch (const std::system_error& error) {
      // Only failures thrown as std::system_error are rewrapped here with the state file's name.
      throw InputError(options.moriad_state, error.what());
    }
  }
  // Without --os-profile, inputs->os_profile keeps the value it already held.
  if (!options.os_profile_source.empty()) inputs->os_profile = read_os_profile(options.os_profile_source);
  read_named(options.processes, read_process_list, &inputs->processes);
}

void choose_gatrel_image(const HostRunOptions& options, bool hosted, HostRunInputs* inputs) {
  // An explicit --gatrel wins; otherwise `hosted` picks between the two built-in paths, and the
  // chosen path must still be readable.
  inputs->gatrel = !options.gatrel.empty() ? options.gatrel
                   : hosted               ? std::filesystem::path(NPHOST_GATREL_HOSTED_PATH)
                                          : std::filesystem::path(NPHOST_GATREL_PATH);
  check_readable(inputs->gatrel);
}

void check_inputs(const Options& options, platform::Registry& registry, Inputs* inputs) {
  check_host_run_inputs(options, registry, inputs);
  // The conversation and the URL list only need to be readable here; their contents are not read.
  if (!options.conversation.empty()) check_readable(options.conversation);
  if (!options.urls.empty()) check_readable(options.urls);
  read_named(options.lives, read_lives, &inputs->lives);
  // Checked right after the lives file is read: a lives file answered in user mode needs
  // --component1.
  if (inputs->lives.answered_by_user_mode() && !options.component1) {
    throw InputError(options.lives, "user-mode answers need --component1");
  }
  inputs->script_inspectors = inputs->lives.inspected();
  // The hosted image is chosen when the lives file inspects streams or an adapters file is named.
  choose_gatrel_image(options, inputs->lives.inspected() || !options.adapters.empty(), inputs);
  read_named(options.sockets, read_sockets, &inputs->sockets);
  read_named(options.checks, read_access_check_list, &inputs->checks);
  read_named(options.adapters, read_adapters, &inputs->adapters);
  if (!options.frames.empty()) {
    check_readable(options.frames);
    // The frames are read before the layer check, so a frames file with a bad line fails on that
    // line first.
    inputs->frames = read_frames(options.frames, inputs->adapters);
    check_frame_layers(options.frames, inputs->os_profile, registry);
  }
  read_named(options.local_addresses, read_local_addresses, &inputs->local_addresses);
  read_named(options.names, read_names, &inputs->names);
  read_named(options.smb, read_smb_steps, &inputs->smb_steps);
}

}  // namespace nphost
