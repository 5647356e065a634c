// The drivers' error lines a run expects: each row of the table is a line the drivers log at "err"
// for a condition that is none of theirs, with the set-up of the run that brings it. The summary
// counts the drivers' error lines it knows for the run's set-up apart from the others, the
// unexpected ones (run_events.h).
#pragma once

#include <span>
#include <string_view>

namespace nphost {

// What a run is set up with, as far as the table's rows need to know.
enum class SetUp : unsigned {
  kAnyRun,            // every run
  kNoUserModeClient,  // no component 1 (no --component1): nothing reads the drivers' messages
  kHttpGate,          // the HTTP gate active
  kSmbGate,           // the SMB gate active
  kUnprotectedPeer,   // a peer's packets come plain on a flow whose transform wants them protected
  kMalformedPackets,  // packets the format checks refuse, or frames that do not parse
};

// The set-ups a run holds, one bit a SetUp; kAnyRun's is always there.
class SetUps {
 public:
  void add(SetUp set_up) { bits_ |= bit(set_up); }
  bool has(SetUp set_up) const { return ((bits_ | bit(SetUp::kAnyRun)) & bit(set_up)) != 0; }

 private:
  static unsigned bit(SetUp set_up) { return 1u << static_cast<unsigned>(set_up); }
  unsigned bits_ = 0;
};

struct ExpectedErrorLine {
  std::string_view message;  // the line's text after its level field, status included
  SetUp set_up;
};

std::span<const ExpectedErrorLine> expected_error_lines();

// Whether a line the drivers logged at "err" with that message is one the table expects for the set-ups.
bool error_expected(std::string_view message, const SetUps& set_ups);

}  // namespace nphost
