// How the product's user-mode client, component 1's double, replies to the new-connection notices
// of a connection life that ask for a reply: an nphost line of the lives file,
// `user-mode <answer>` inside a life (docs/platform.md, "Host simulator"), which nphost takes out
// of the text before the host simulator reads it (nphost_lines.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillon/quillon.h"

namespace nphost {

struct UserModeAnswer {
  peers::quillon::Answer answer;
  std::string text;  // as the file words it: "late 2s drop"
};

// The answer of the line whose words (words[0] is "user-mode") are given, line `number` of the
// file. Throws hostsim::LifeTextError for an answer that is not one of: allow, drop, check,
// late <n>ms|<n>s allow|drop|check, never.
UserModeAnswer parse_user_mode_answer(const std::vector<std::string_view>& words, size_t number);

// A life without a user-mode line: the reply at once, asking neither to drop nor to allow without
// the authentication check.
UserModeAnswer default_user_mode_answer();

}  // namespace nphost
