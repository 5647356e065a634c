// How the stream inspector of a connection life answers and what it and the receiving application
// do at set virtual times: nphost's lines inside a life (docs/platform.md, "Host simulator"),
// taken out of the text with nphost's others (nphost_lines.h):
//
//   inspect <answer>...                                        answers in order, the last standing
//   give-back at <n>ms|<n>s in|out all|<n> bytes|end           what the inspector gives back
//   consumer at <n>ms|<n>s                                     when the application takes injected data
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hosted_gatrel/hosted_inspectors.h"

namespace nphost {

// Something done at a time counted from the life's start.
struct TimedAction {
  enum Kind { kGiveBack, kConsumer } kind;
  ULONG at_ms;
  HostedVconnGiveBackRequest give_back;  // of kGiveBack
  size_t line;                           // in the file
};

struct InspectionScript {
  std::vector<ULONG> answers;        // HostedInspectAnswer; none: the connection is not inspected
  std::string text;                  // the answers as the file words them
  std::vector<TimedAction> actions;  // in file order

  // With a consumer line the application is slow: the completions of injected data are held and
  // handed back only at the consumer's times.
  bool slow_consumer() const;
};

// Whether the line (its first word) is one of the above.
bool is_inspection_line(std::string_view keyword);

// Adds the line whose words are given, line `number` of the file. Throws hostsim::LifeTextError for
// a second inspect line, more than kHostedInspectAnswersMax answers, an unknown answer, or a
// give-back or consumer line not worded as above.
void add_inspection_line(InspectionScript& script, const std::vector<std::string_view>& words, size_t number);

// Throws hostsim::LifeTextError at the first give-back or consumer line when the life, now read
// whole, has no inspect line.
void check_inspection_script(const InspectionScript& script);

// The answers as Gatrel's hosted image takes them for the life's connection.
HostedInspectorScript inspector_script(const InspectionScript& script);

}  // namespace nphost
