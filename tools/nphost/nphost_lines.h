// nphost's own lines inside the lives of a lives file: the manager's answer (manager_answers.h) and
// the stream inspection (inspection_script.h). nphost takes them out of the text before the host
// simulator reads it, blanked so that the other lines keep their numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspection_script.h"
#include "manager_answers.h"

namespace nphost {

// What nphost's lines say of one life.
struct LifeLines {
  std::optional<ManagerAnswer> manager;  // none: the life has no manager line
  InspectionScript inspection;
};

struct NphostLines {
  std::string lives_text;        // the file with nphost's lines blanked, numbered as before
  std::vector<LifeLines> lives;  // one entry per `life` line, in order
};

// Throws hostsim::LifeTextError for such a line outside a life, a second manager line in a life, or
// what the lines' own readers refuse.
NphostLines take_nphost_lines(std::string_view text);

}  // namespace nphost
