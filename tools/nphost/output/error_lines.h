// The drivers' error lines of a run, told apart as expected for its set-ups or not
// (expected_errors.h), in memory that does not grow with the run: a run as long as a relay's logs
// without end.
//
// A message's lines are counted, not kept: those logged while a row of the message expected any
// number of them (its set-up held, or a row expecting any number from its set-up on had seen it
// noted), and the rest, which at the end are expected up to the count its causes allow, the first
// ones first. The split happens as each line comes, so the verdict at the end needs the counts
// alone. Kept whole are only the lines the summary may print, the first unexpected ones: of a
// message no row bounds by its causes, the first kShown of the rest; of a message bounded by
// causes, those of the rest past the causes noted when they came, up to kAheadOfCauses of them,
// and the last kShown beyond those (a line its causes catch up with is let go). So the lines
// printed are the first unexpected ones unless, of one message, more than kAheadOfCauses lines
// awaited their causes at once and more than kShown stay unexpected at the end; then they are the
// first unexpected of those kept. The counts are exact whatever the order.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "output/expected_errors.h"

namespace nphost {

class ErrorLines {
 public:
  static constexpr size_t kShown = 5;           // the unexpected lines the summary prints
  static constexpr size_t kAheadOfCauses = 64;  // a message's lines kept past its causes

  ErrorLines();

  // The error line `line`, whole, its message what follows its level field.
  void count(std::string_view line, std::string_view message);
  // The run holds the set-up, or saw its cause once more.
  void note(SetUp set_up);

  struct Line {
    size_t index;  // among the run's error lines, from 0
    std::string text;
  };
  struct Verdict {
    size_t expected = 0;
    size_t unexpected = 0;
    std::vector<Line> first_unexpected;  // at most kShown, in the order they came
  };
  // The lines counted so far against the set-ups noted so far.
  Verdict verdict() const;

  // The lines counted of the table's message numbered `message`.
  size_t lines_of(size_t message) const { return messages_[message].lines; }

  // The lines kept whole (for the tests of the bound).
  size_t lines_kept() const;

 private:
  struct Kept {
    size_t rank;  // among the message's lines counted against its causes, from 1
    Line line;
  };
  struct MessageLines {
    size_t lines = 0;           // every line of the message
    size_t from_set_up = 0;     // those a row expected any number of from its set-up on
    size_t against_causes = 0;  // those logged while no row expected any number
    // Of the latter, those the summary may print, by rank: the ones that came at most
    // kAheadOfCauses past the causes noted, and the last kShown beyond them.
    std::deque<Kept> past_causes;
    std::deque<Kept> latest;
  };

  // What the message's rows allow under the set-ups noted so far (nothing for a message the table
  // does not have).
  Allowance allowed_now(size_t message) const;
  // Lets go of the kept lines the causes noted allow.
  static void release(std::deque<Kept>& kept, size_t by_causes);
  // Lets go of the kept lines the message's rows now expect.
  void release_expected(size_t message);

  SetUps set_ups_;
  std::vector<MessageLines> messages_;  // by the table's number; last, those the table does not have
  size_t lines_ = 0;
};

}  // namespace nphost
