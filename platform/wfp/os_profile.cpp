// The system the stand-in plays. A profile is applied through the knobs that exist (the kernel's
// version, the engine's absent layers, the client module's exports); the current one is kept for what reads it later (the
// endpoint table's entry size).

#include "wfp/control/os_profile.h"

#include <array>
#include <charconv>
#include <mutex>

#include "km/control/modules.h"
#include "km/control/system.h"
#include "wfp/control/engine.h"
#include "wfp/layers.h"
#include "engine_internal.h"

namespace wfp {
namespace {

// Guards current_profile, which reset_os_profile, apply_os_profile and os_profile each read or
// replace under it.
std::mutex profile_mutex;
control::OsProfile current_profile;

// Every older profile has major version 6, lacks the MAC-frame layers and uses an entry size of
// 12; only minor, build and the two layer flags differ.
control::OsProfile older(std::string name, ULONG minor, ULONG build, bool resource_release, bool endpoint_closure) {
  control::OsProfile p;
  p.name = std::move(name);
  p.major = 6;
  p.minor = minor;
  p.build = build;
  p.resource_release = resource_release;
  p.endpoint_closure = endpoint_closure;
  p.mac_frame = false;
  p.tcp_dynamic_entry_size = 12;
  return p;
}

// This order is the order os_profile_names reports, and the first, default-constructed entry is
// the profile a fresh engine plays.
const std::array<control::OsProfile, 3>& known_profiles() {
  static const std::array<control::OsProfile, 3> profiles{
      control::OsProfile{},
      older("6.1.7601", 1, 7601, true, true),
      older("6.0.6002", 0, 6002, false, false),
  };
  return profiles;
}

// Strips spaces, tabs and carriage returns from both ends, so lines ending in CRLF read like LF
// lines; all-blank text yields an empty view.
std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The whole text must be digits that fit a ULONG: "12x" stops at the x and fails, and empty text
// or an out-of-range number fails too.
bool parse_number(std::string_view text, ULONG* out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc{} && end == text.data() + text.size();
}

// Needs two dots: "6.3.9600" gives 6, 3 and 9600, while "10.0" has no second dot and fails; an
// empty part or a third dot makes one of the numbers fail.
bool parse_version(std::string_view text, control::OsProfile* profile) {
  const size_t dot1 = text.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return false;
  return parse_number(text.substr(0, dot1), &profile->major) &&
         parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1), &profile->minor) &&
         parse_number(text.substr(dot2 + 1), &profile->build);
}

// Only the exact lowercase words are accepted; on failure out keeps its old value.
bool parse_yes_no(std::string_view text, bool* out) {
  if (text == "yes") *out = true;
  else if (text == "no") *out = false;
  else return false;
  return true;
}

// The layers a profile may lack.
struct OptionalLayer {
  // The profile flag that says whether the layer is present.
  bool control::OsProfile::*present;
  GUID key;
};
// One flag covers several layers, so clearing it removes both the V4 and V6 layers, or all four
// MAC-frame layers.
constexpr std::array<OptionalLayer, 8> kOptionalLayers{{
    {&control::OsProfile::resource_release, FWPM_LAYER_ALE_RESOURCE_RELEASE_V4},
    {&control::OsProfile::resource_release, FWPM_LAYER_ALE_RESOURCE_RELEASE_V6},
    {&control::OsProfile::endpoint_closure, FWPM_LAYER_ALE_ENDPOINT_CLOSURE_V4},
    {&control::OsProfile::endpoint_closure, FWPM_LAYER_ALE_ENDPOINT_CLOSURE_V6},
    {&control::OsProfile::mac_frame, FWPM_LAYER_INBOUND_MAC_FRAME_ETHERNET},
    {&control::OsProfile::mac_frame, FWPM_LAYER_OUTBOUND_MAC_FRAME_ETHERNET},
    {&control::OsProfile::mac_frame, FWPM_LAYER_INBOUND_MAC_FRAME_NATIVE},
    {&control::OsProfile::mac_frame, FWPM_LAYER_OUTBOUND_MAC_FRAME_NATIVE},
}};

// The client module's routines that came with the optional layers: the version-1 group with the
// endpoint-closure layers, the MAC injection pair with the MAC-frame layers. A system without the
// layers exports neither, so drivers that look the routines up see the system they run on.
struct ClientRoutine {
  bool control::OsProfile::*present;
  std::string_view name;
};
constexpr std::array<ClientRoutine, 7> kClientRoutines{{
    {&control::OsProfile::endpoint_closure, "FwpsCalloutRegister1"},
    {&control::OsProfile::endpoint_closure, "FwpsPendClassify0"},
    {&control::OsProfile::endpoint_closure, "FwpsCompleteClassify0"},
    {&control::OsProfile::endpoint_closure, "FwpsAcquireClassifyHandle0"},
    {&control::OsProfile::endpoint_closure, "FwpsReleaseClassifyHandle0"},
    {&control::OsProfile::mac_frame, "FwpsInjectMacSendAsync0"},
    {&control::OsProfile::mac_frame, "FwpsInjectMacReceiveAsync0"},
}};

// The text after the last backslash; with no backslash, rfind gives npos and npos plus one wraps
// to 0, so the whole path is used.
std::string_view client_module_file_name() {
  const std::string_view path = km::control::kWfpClientModulePath;
  return path.substr(path.rfind('\\') + 1);
}

// Takes the routines the profile lacks out of the loaded client module, or puts back those it has
// that an earlier profile took out.
void export_client_routines(const control::OsProfile& profile, const control::OsProfile& before) {
  // Only routines whose flag differs between the two profiles are touched, so applying the current
  // profile again changes no export.
  for (const ClientRoutine& routine : kClientRoutines) {
    if (profile.*routine.present == before.*routine.present) continue;
    // A present routine gets its real address back; an absent one is set to NULL, which the tests
    // show drops it from the module's export names.
    void* address = profile.*routine.present ? km::wfp_client_routine(routine.name) : nullptr;
    km::control::set_module_export(client_module_file_name(), routine.name, address);
  }
}

}  // namespace

// Compares the default with what is played now, so every routine an earlier profile took out is
// put back before the default is stored.
void reset_os_profile() {
  std::lock_guard lock(profile_mutex);
  export_client_routines(control::OsProfile{}, current_profile);
  current_profile = control::OsProfile{};
}

}  // namespace wfp

namespace wfp::control {

// Exact match on the whole name; the profile is returned as a copy.
std::optional<OsProfile> named_os_profile(std::string_view name) {
  for (const OsProfile& profile : known_profiles()) {
    if (profile.name == name) return profile;
  }
  return std::nullopt;
}

std::vector<std::string> os_profile_names() {
  std::vector<std::string> names;
  for (const OsProfile& profile : known_profiles()) names.push_back(profile.name);
  return names;
}

// Starts from the default profile and applies lines in order, so a later key overrides an earlier
// one.
std::optional<OsProfile> parse_os_profile(std::string_view text, std::string* error) {
  OsProfile profile;
  bool changed = false;
  bool first_setting = true;
  // Counts every line, blank and comment lines too, so an error names the line as it stands in the
  // text.
  size_t line_number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    // A last line without a newline is taken whole and ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    const auto fail = [&](const std::string& why) {
      if (error != nullptr) *error = "line " + std::to_string(line_number) + ": " + why;
      return std::nullopt;
    };
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail("no '=' in \"" + std::string(line) + "\"");
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    bool ok = true;
    if (key == "base") {
      // base replaces the whole profile, so it is allowed only before any other setting; a second
      // base fails here too, since the first already cleared first_setting.
      if (!first_setting) return fail("base must come first");
      std::optional<OsProfile> base = named_os_profile(value);
      if (!base) return fail("unknown profile \"" + std::string(value) + "\"");
      profile = *base;
    } else if (key == "version") {
      ok = parse_version(value, &profile);
      // Every key but base marks the profile changed, so it no longer carries a known profile's
      // name.
      changed = true;
    } else if (key == "resource-release") {
      ok = parse_yes_no(value, &profile.resource_release);
      changed = true;
    } else if (key == "endpoint-closure") {
      ok = parse_yes_no(value, &profile.endpoint_closure);
      changed = true;
    } else if (key == "mac-frame") {
      ok = parse_yes_no(value, &profile.mac_frame);
      changed = true;
    } else if (key == "tcp-dynamic-entry-size") {
      // Only 12 and 16 are accepted; a rejected value is still written, but the whole profile is
      // then discarded.
      ok = parse_number(value, &profile.tcp_dynamic_entry_size) &&
           (profile.tcp_dynamic_entry_size == 12 || profile.tcp_dynamic_entry_size == 16);
      changed = true;
    } else {
      return fail("unknown key \"" + std::string(key) + "\"");
    }
    if (!ok) return fail("bad value \"" + std::string(value) + "\" for " + std::string(key));
    first_setting = false;
  }
  // base alone keeps the base's name, while "base = 6.1.7601" followed by "mac-frame = yes"
  // becomes "custom".
  if (changed) profile.name = "custom";
  return profile;
}

// Sets the version, then marks each layer the profile lacks as absent, passing the keys of those
// callouts in callouts that sit on that layer so they are refused too; layers the profile has are
// not passed to set_layer_absent.
void apply_os_profile(const OsProfile& profile, const std::vector<CalloutLayer>& callouts) {
  km::control::set_os_version(profile.major, profile.minor, profile.build);
  for (const OptionalLayer& layer : kOptionalLayers) {
    if (profile.*layer.present) continue;
    std::vector<GUID> refused;
    for (const CalloutLayer& callout : callouts) {
      if (same_guid(callout.layer_key, layer.key)) refused.push_back(callout.callout_key);
    }
    set_layer_absent(layer.key, refused);
  }
  // Only the export change and the stored profile are done under the lock; the version and layer
  // changes above are not.
  std::lock_guard lock(profile_mutex);
  export_client_routines(profile, current_profile);
  current_profile = profile;
}

OsProfile os_profile() {
  std::lock_guard lock(profile_mutex);
  return current_profile;
}

}  // namespace wfp::control
