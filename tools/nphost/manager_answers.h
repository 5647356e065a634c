// The virtual-connection manager's answer for a connection life: an nphost line of the lives file,
// `manager <answer>` inside a life (docs/platform.md, "Host simulator"), which nphost takes out of
// the text before the host simulator reads it (nphost_lines.h): the simulator is the network, the
// manager is Gatrel's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hosted_gatrel/hosted_manager.h"

namespace nphost {

struct ManagerAnswer {
  HostedVconnAnswer answer;
  std::string text;  // as the file words it: "late 30s refuse"
};

// The answer of the line whose words (words[0] is "manager") are given, line `number` of the file.
// Throws hostsim::LifeTextError for an answer that is not one of: allow, refuse,
// late <n>ms|<n>s allow|refuse, never, not-held.
ManagerAnswer parse_manager_answer(const std::vector<std::string_view>& words, size_t number);

// A life without a manager line: decided at the announcement and allowed, nothing held (what the
// interim answers of libgatrel.so do).
ManagerAnswer default_manager_answer();

}  // namespace nphost
