// The virtual-connection manager's answer for each connection life: an nphost line of the lives
// file, `manager <answer>` inside a life (docs/platform.md, "Host simulator"), which nphost takes
// out of the text before the host simulator reads it: the simulator is the network, the manager
// is Gatrel's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosted_gatrel/hosted_manager.h"

namespace nphost {

struct ManagerAnswer {
  HostedVconnAnswer answer;
  std::string text;  // as the file words it: "late 30s refuse"
};

struct ManagerScript {
  std::string lives_text;  // the file with its manager lines blanked, numbered as before
  // One entry per `life` line, in order: its answer, or none when the life has no manager line.
  std::vector<std::optional<ManagerAnswer>> answers;
};

// Throws hostsim::LifeTextError for a manager line outside a life, a second one in a life, or an
// answer that is not one of: allow, refuse, late <n>ms|<n>s allow|refuse, never, not-held.
ManagerScript take_manager_answers(std::string_view text);

// A life without a manager line: decided at the announcement and allowed, nothing held (what the
// interim answers of libgatrel.so do).
ManagerAnswer default_manager_answer();

}  // namespace nphost
