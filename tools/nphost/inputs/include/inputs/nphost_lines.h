// nphost's own lines inside the lives of a lives file: the user-mode client's reply
// (user_mode_answers.h), the pair's security association, and the stream inspection
// (inspection_script.h). nphost takes them out of the text before the host simulator reads it,
// blanked so that the other lines keep their numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/inspection_script.h"
#include "inputs/user_mode_answers.h"

namespace nphost {

// What nphost's lines say of one life.
struct LifeLines {
  std::optional<UserModeAnswer> user_mode;  // none: the life has no user-mode line
  bool association = false;                 // an `association` line: the pair is authenticated
  InspectionScript inspection;
};

struct NphostLines {
  std::string lives_text;        // the file with nphost's lines blanked, numbered as before
  std::vector<LifeLines> lives;  // one entry per `life` line, in order
};

// Throws hostsim::LifeTextError for such a line outside a life, a second user-mode or association
// line in a life, or what the lines' own readers refuse.
NphostLines take_nphost_lines(std::string_view text);

}  // namespace nphost
