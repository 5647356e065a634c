// The system the stand-in plays: its version, which optional filtering layers it has and the entry
// size of its TCP endpoint table. A test or host program picks one after starting the kernel and
// the engine (a fresh engine plays the default); namespace wfp::control, not for driver code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "km/types.h"

namespace wfp::control {

struct OsProfile {
  std::string name = "10.0.19045";
  // What RtlGetVersion answers.
  ULONG major = 10;
  ULONG minor = 0;
  ULONG build = 19045;
  // Optional layers: ALE_RESOURCE_RELEASE_V4/V6, ALE_ENDPOINT_CLOSURE_V4/V6, the four MAC-frame
  // layers. A missing one refuses objects at it and the registration of the callouts named for it.
  bool resource_release = true;
  bool endpoint_closure = true;
  bool mac_frame = true;
  // Bytes of one dynamic entry of the TCP endpoint table (12 or 16), for the endpoint tables to
  // hold a read of the other size to (the platform answers it STATUS_BUFFER_TOO_SMALL).
  ULONG tcp_dynamic_entry_size = 16;
  bool operator==(const OsProfile&) const = default;
};

// The profiles the stand-in knows by name: "10.0.19045" (the default: every layer, entries of 16
// bytes), "6.1.7601" (no MAC-frame layers, entries of 12 bytes) and "6.0.6002" (no optional
// layer, entries of 12 bytes).
std::optional<OsProfile> named_os_profile(std::string_view name);
std::vector<std::string> os_profile_names();

// A profile from its text form, one `key = value` per line (blank lines and lines starting with
// '#' skipped): `base` (a name above, first if present; else the default), `version`
// (major.minor.build), `resource-release`, `endpoint-closure`, `mac-frame` (yes or no),
// `tcp-dynamic-entry-size` (12 or 16). The name is the base's, or "custom" when a key changed
// it. On a bad line: nullopt and *error says which and why.
std::optional<OsProfile> parse_os_profile(std::string_view text, std::string* error);

// A driver's run-time callout and the layer it classifies at, so that a profile without the layer
// refuses its registration (the run-time registration names no layer).
struct CalloutLayer {
  GUID callout_key;
  GUID layer_key;
};

// Plays the profile: the version (km::control::set_os_version) and each missing optional layer
// (set_layer_absent, with the callouts of `callouts` at it). Layers the profile has are left as
// they are, so apply it to a fresh engine. The kernel and the engine must be running.
void apply_os_profile(const OsProfile& profile, const std::vector<CalloutLayer>& callouts = {});
// The profile applied since the engine started; the default before any.
OsProfile os_profile();

}  // namespace wfp::control
