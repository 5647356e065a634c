/*
 * Splits a lives text in two. Lines whose first word is nphost's (user-mode, association and the
 * inspection lines) are parsed into one LifeLines per life. Every other line is copied to
 * lives_text for the simulator's reader. nphost's lines are left out of lives_text, but their line
 * breaks stay, so both readers number lines alike and errors point at the same line.
 */
#include "inputs/nphost_lines.h"

#include "hostsim/life_text.h"
#include "inputs/line_words.h"

namespace nphost {
namespace {

bool is_nphost_line(std::string_view keyword) {
  return keyword == "user-mode" || keyword == "association" || is_inspection_line(keyword);
}

void add_line(LifeLines& life, const std::vector<std::string_view>& words, size_t number) {
  if (words[0] == "user-mode") {
    // A second user-mode line in one life is refused rather than replacing the first.
    if (life.user_mode) throw hostsim::LifeTextError(number, "the life has a user-mode answer already");
    life.user_mode = parse_user_mode_answer(words, number);
  } else if (words[0] == "association") {
    if (words.size() != 1) throw hostsim::LifeTextError(number, "an association line has no more words");
    if (life.association) throw hostsim::LifeTextError(number, "the life has an association line already");
    life.association = true;
  } else {
    add_inspection_line(life.inspection, words, number);
  }
}

}  // namespace

NphostLines take_nphost_lines(std::string_view text) {
  NphostLines taken;
  bool in_life = false;
  size_t number = 0;
  // Each pass takes one line up to '\n'. A last line without one is still read and adds no '\n' to
  // lives_text.
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::vector<std::string_view> words = words_of(line);
    // A blank line has no words, so it is always copied through.
    const bool nphost_line = !words.empty() && is_nphost_line(words[0]);
    if (!nphost_line) {
      taken.lives_text += line;
    } else if (!in_life) {
      throw hostsim::LifeTextError(
          number, "user-mode, association, inspect, give-back and consumer lines belong inside a life");
    } else {
      // in_life is set only after emplace_back, so back() is the open life.
      add_line(taken.lives.back(), words, number);
    }
    if (end != std::string_view::npos) taken.lives_text += '\n';
    if (words.empty()) continue;
    // A life opens at a life line outside a life and closes at an end line with no other words.
    // When the life closes, its inspection lines are checked as a whole.
    if (!in_life && words[0] == "life") {
      in_life = true;
      taken.lives.emplace_back();
    } else if (in_life && words[0] == "end" && words.size() == 1) {
      in_life = false;
      check_inspection_script(taken.lives.back().inspection);
    }
  }
  return taken;
}

}  // namespace nphost
