// The drivers' error lines of a run, counted. See error_lines.h.

#include "error_lines.h"

#include <algorithm>
#include <utility>

namespace nphost {

// One slot per table message, plus a last slot for messages the table does not have.
ErrorLines::ErrorLines() : messages_(expected_message_count() + 1) {}

void ErrorLines::count(std::string_view line, std::string_view message) {
  // Unknown messages fall into the last slot, whose allowance is empty, so each of its lines
  // counts against causes with none allowed.
  const size_t number = expected_message(message).value_or(expected_message_count());
  MessageLines& lines = messages_[number];
  // Numbers every line across all messages, so printed lines can later be ordered as they came.
  const size_t index = lines_++;
  ++lines.lines;
  const Allowance allowed = allowed_now(number);
  if (allowed.any_number) return;
  if (allowed.from_now) {
    ++lines.from_set_up;
    return;
  }
  // Rank is 1-based among this message's lines counted against causes; ranks within the causes
  // noted now are not kept.
  const size_t rank = ++lines.against_causes;
  if (rank <= allowed.by_causes) return;
  const bool bounded = number < expected_message_count() && bounded_by_causes(number);
  Kept kept{rank, {index, std::string(line)}};
  // Example: by_causes 2 on a bounded message keeps ranks 3 to 66 here, and later ranks rotate
  // through latest, which holds only the last kShown.
  if (rank <= allowed.by_causes + (bounded ? kAheadOfCauses : kShown)) {
    lines.past_causes.push_back(std::move(kept));
  } else if (bounded) {
    lines.latest.push_back(std::move(kept));
    if (lines.latest.size() > kShown) lines.latest.pop_front();
  }
}

void ErrorLines::note(SetUp set_up) {
  set_ups_.add(set_up);
  // Each table message rechecks its kept lines against the grown set-ups; the unknown slot is
  // skipped since its allowance is always empty.
  for (size_t message = 0; message < expected_message_count(); ++message) release_expected(message);
}

Allowance ErrorLines::allowed_now(size_t message) const {
  return message < expected_message_count() ? allowance(message, set_ups_) : Allowance{};
}

// Lines are pushed in rising rank, so popping from the front stops at the first one the causes do
// not cover.
void ErrorLines::release(std::deque<Kept>& kept, size_t by_causes) {
  while (!kept.empty() && kept.front().rank <= by_causes) kept.pop_front();
}

void ErrorLines::release_expected(size_t message) {
  MessageLines& lines = messages_[message];
  if (lines.past_causes.empty() && lines.latest.empty()) return;
  const Allowance allowed = allowed_now(message);
  if (allowed.any_number) {
    lines.past_causes.clear();
    lines.latest.clear();
    return;
  }
  release(lines.past_causes, allowed.by_causes);
  release(lines.latest, allowed.by_causes);
}

ErrorLines::Verdict ErrorLines::verdict() const {
  Verdict verdict;
  for (size_t message = 0; message < messages_.size(); ++message) {
    const MessageLines& lines = messages_[message];
    const Allowance allowed = allowed_now(message);
    if (allowed.any_number) {
      verdict.expected += lines.lines;
      continue;
    }
    // Example: 7 lines against causes with 4 allowed gives 4 expected and 3 unexpected.
    const size_t within_causes = std::min(lines.against_causes, allowed.by_causes);
    verdict.expected += lines.from_set_up + within_causes;
    verdict.unexpected += lines.against_causes - within_causes;
    for (const std::deque<Kept>* kept : {&lines.past_causes, &lines.latest}) {
      for (const Kept& line : *kept) {
        if (line.rank > allowed.by_causes) verdict.first_unexpected.push_back(line.line);
      }
    }
  }
  // Kept lines of every message are merged by line index, then cut to the first kShown.
  std::ranges::sort(verdict.first_unexpected, {}, &Line::index);
  if (verdict.first_unexpected.size() > kShown) verdict.first_unexpected.resize(kShown);
  return verdict;
}

size_t ErrorLines::lines_kept() const {
  size_t kept = 0;
  for (const MessageLines& lines : messages_) kept += lines.past_causes.size() + lines.latest.size();
  return kept;
}

}  // namespace nphost
