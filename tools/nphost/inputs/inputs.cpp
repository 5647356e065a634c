#include "inputs/inputs.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "command.h"
#include "corbel/driver.h"
#include "inputs/driver_image_file.h"
#include "moriad/state_file.h"
#include "policy.h"
#include "policy_notes.h"

namespace nphost {

namespace {

// A profile by name (wfp/control/os_profile.h), else from its file.
wfp::control::OsProfile read_os_profile(const std::string& source) {
  if (auto named = wfp::control::named_os_profile(source)) return *named;
  const std::filesystem::path file = source;
  std::error_code missing;
  if (!std::filesystem::exists(file, missing)) {
    std::string names;
    for (const std::string& name : wfp::control::os_profile_names()) names += (names.empty() ? "" : ", ") + name;
    throw InputError(file, "no such file, and no profile is named so (" + names + ")");
  }
  check_readable(file);
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string error;
  auto profile = wfp::control::parse_os_profile(text, &error);
  if (!profile) throw InputError(file, error);
  return *profile;
}

// The folder the JSON policies are compiled into, made at the first and removed at exit.
class CompiledPolicies {
 public:
  CompiledPolicies() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nphost-policies-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the compiled policies");
    folder_ = pattern;
  }
  ~CompiledPolicies() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  CompiledPolicies(const CompiledPolicies&) = delete;
  CompiledPolicies& operator=(const CompiledPolicies&) = delete;

  // The JSON policy compiled as sd87c compiles it; std::runtime_error naming the file when the
  // compiler refuses it.
  std::filesystem::path compile(const std::filesystem::path& policy) {
    check_readable(policy);
    const std::filesystem::path out = folder_ / (std::to_string(++count_) + "-" + policy.stem().string() + ".reg");
    std::ostringstream printed;
    std::ostringstream refused;
    const std::vector<std::string> arguments{"compile", policy.string(), "-o", out.string()};
    if (sd87c::run(arguments, printed, refused) != 0) {
      std::string fault = refused.str();
      fault = fault.substr(0, fault.find('\n'));
      if (fault.starts_with("sd87c: ")) fault.erase(0, 7);
      throw std::runtime_error(fault);
    }
    return out;
  }

 private:
  std::filesystem::path folder_;
  size_t count_ = 0;
};

// The Moriad state file must be well formed; a missing one is all defaults, but only in a folder
// where moriadctl can make it.
void check_moriad_state(const std::filesystem::path& file, HostRunInputs* inputs) {
  if (const std::optional<std::string> fault = peers::moriad::missing_folder_fault(file)) throw InputError(file, *fault);
  std::error_code error;
  if (!std::filesystem::exists(file, error)) {
    inputs->notes.push_back(peers::moriad::missing_state_note(file));
    return;
  }
  try {
    peers::moriad::StateFile(file).read();  // MalformedState names the file itself
  } catch (const std::system_error& failure) {
    throw InputError(file, failure.what());
  }
}

// The notes of the configuration Corbel reads from `published` (the registry files and the
// policies loaded in turn), each naming `given`, the policy whose configuration that is.
void note_policy(const std::filesystem::path& given, const platform::Registry& published, HostRunInputs* inputs) {
  try {
    for (const std::string& note : sd87c::policy_notes(published, given.string())) {
      inputs->policy_notes.push_back(given.string() + ": " + note);
    }
  } catch (const sd87c::DumpError&) {
    // A registry without a configuration blob switches nothing on.
  }
}

}  // namespace

void check_frame_layers(const std::filesystem::path& file, const wfp::control::OsProfile& profile,
                        const platform::Registry& registry) {
  const std::string needed = "the frames need Gatrel's MAC-frame layers, ";
  if (!profile.mac_frame) throw InputError(file, needed + "which the OS profile " + profile.name + " lacks");
  if (profile.major < 6 || (profile.major == 6 && profile.minor < 3)) {
    throw InputError(file, needed + "which Gatrel uses from system 6.3 on, not on the OS profile " + profile.name);
  }
  const std::optional<platform::RegValue> lwf =
      registry.get_value(kCorbelParametersKey, u"ForceUseLWFForNetPacketAccessChecks");
  if (lwf && !lwf->data.empty() && lwf->data[0] != 0) {
    throw InputError(file, needed + "which Corbel's \"ForceUseLWFForNetPacketAccessChecks\" turns off");
  }
}

void check_readable(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) throw InputError(file, "no such file");
  if (!std::filesystem::is_regular_file(file, error)) throw InputError(file, "not a file");
  if (!std::ifstream(file, std::ios::binary)) throw InputError(file, "cannot read the file");
}

void check_host_run_inputs(const HostRunOptions& options, platform::Registry& registry, HostRunInputs* inputs) {
  check_driver_image(options.corbel, kCorbelEntry);
  try {
    // The scratch store holds what Corbel will read: the registry files, then the policies.
    platform::Registry scratch;
    for (const auto& file : options.registry_files) {
      registry.load_file(file);
      scratch.load_file(file);
    }
    for (const auto& file : options.policy_files) {
      static CompiledPolicies compiled;
      inputs->policy_files.push_back(file.extension() == ".json" ? compiled.compile(file) : file);
      scratch.load_file(inputs->policy_files.back());
    }
    if (!options.policy_files.empty()) note_policy(options.policy_files.back(), scratch, inputs);
  } catch (const platform::RegistryFileError& error) {
    throw InputError(error.origin(),
                     (error.line() != 0 ? "line " + std::to_string(error.line()) + ": " : "") + error.reason());
  }
  if (!options.moriad_state.empty()) check_moriad_state(options.moriad_state, inputs);
  if (!options.os_profile_source.empty()) inputs->os_profile = read_os_profile(options.os_profile_source);
  read_named(options.processes, read_process_list, &inputs->processes);
}

void choose_gatrel_image(const HostRunOptions& options, bool hosted, HostRunInputs* inputs) {
  inputs->gatrel = !options.gatrel.empty() ? options.gatrel
                   : hosted               ? std::filesystem::path(NPHOST_GATREL_HOSTED_PATH)
                                          : std::filesystem::path(NPHOST_GATREL_PATH);
  check_driver_image(inputs->gatrel, kGatrelEntry);
}

}  // namespace nphost
