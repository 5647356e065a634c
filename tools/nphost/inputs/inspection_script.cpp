/*
 * Reads a life's inspect, give-back and consumer lines into an InspectionScript and turns its
 * answers into Gatrel's hosted script. add_inspection_line takes one line at a time, already split
 * into words, and chooses what to do by the first word. check_inspection_script must run once the
 * life has been read whole, because only then can a missing inspect line be found. Every fault is
 * thrown as hostsim::LifeTextError carrying the line number.
 */
#include "inputs/inspection_script.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "hostsim/life_text.h"
#include "inputs/line_words.h"

namespace nphost {
namespace {

// Maps an answer word of an inspect line to its HostedInspect value; add_answers searches it
// linearly, so a word must match exactly, case included.
struct AnswerWord {
  std::string_view word;
  ULONG answer;
};
constexpr AnswerWord kAnswerWords[] = {
    {"accept", kHostedInspectAccept}, {"block", kHostedInspectBlock},
    {"absorb", kHostedInspectAbsorb}, {"not-accepted", kHostedInspectNotAccepted},
    {"fail", kHostedInspectFail},     {"disconnect", kHostedInspectDisconnect},
    {"pass", kHostedInspectPass},
};

void add_answers(InspectionScript& script, const std::vector<std::string_view>& words, size_t number) {
  // An inspect line always adds at least one answer, so a non-empty answers list exactly marks an
  // inspect line already read.
  if (!script.answers.empty()) throw hostsim::LifeTextError(number, "the life has an inspect line already");
  if (words.size() < 2) throw hostsim::LifeTextError(number, "an inspect line names the inspector's answers");
  // words[0] is the keyword, so an inspect line of n words holds n - 1 answers.
  if (words.size() - 1 > kHostedInspectAnswersMax) {
    throw hostsim::LifeTextError(number, "at most " + std::to_string(kHostedInspectAnswersMax) + " inspector answers");
  }
  for (size_t i = 1; i < words.size(); ++i) {
    const auto found = std::find_if(std::begin(kAnswerWords), std::end(kAnswerWords),
                                    [&](const AnswerWord& known) { return known.word == words[i]; });
    if (found == std::end(kAnswerWords)) {
      throw hostsim::LifeTextError(
          number, "an inspector answer is accept, block, absorb, not-accepted, fail, disconnect or pass");
    }
    script.answers.push_back(found->answer);
    script.text += (i > 1 ? " " : "") + std::string(words[i]);
  }
}

// A positive decimal count that fills the whole word: "4096" gives 4096, while "0", "", "12k",
// "-1" and values beyond ULONG64 give nothing.
std::optional<ULONG64> byte_count(std::string_view text) {
  ULONG64 count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || count == 0) return std::nullopt;
  return count;
}

// give-back at <time> in|out all|<n> bytes|end
std::optional<TimedAction> give_back(const std::vector<std::string_view>& words, size_t number) {
  // Five words end in all or end, six in <n> bytes, as in "give-back at 2s in 100 bytes".
  if (words.size() < 5 || words.size() > 6 || words[1] != "at" || (words[3] != "in" && words[3] != "out")) {
    return std::nullopt;
  }
  const std::optional<ULONG> at = time_ms(words[2]);
  if (!at) return std::nullopt;
  // Starts as a give-back of everything, with the second value 1 for in and 0 for out; the
  // branches below change only the kind and the byte count.
  TimedAction action{TimedAction::kGiveBack, *at, {kHostedGiveBackAll, words[3] == "in" ? 1u : 0u, 0, 0}, number};
  if (words.size() == 6) {
    const std::optional<ULONG64> bytes = byte_count(words[4]);
    if (!bytes || words[5] != "bytes") return std::nullopt;
    action.give_back.kind = kHostedGiveBackBytes;
    action.give_back.bytes = *bytes;
    return action;
  }
  if (words[4] == "all") return action;
  if (words[4] != "end") return std::nullopt;
  action.give_back.kind = kHostedGiveBackEnd;
  return action;
}

}  // namespace

bool InspectionScript::slow_consumer() const {
  return std::any_of(actions.begin(), actions.end(),
                     [](const TimedAction& action) { return action.kind == TimedAction::kConsumer; });
}

bool is_inspection_line(std::string_view keyword) {
  return keyword == "inspect" || keyword == "give-back" || keyword == "consumer";
}

// Any keyword other than inspect or give-back is read as consumer, so callers pass only lines that
// is_inspection_line accepts, and words must not be empty.
void add_inspection_line(InspectionScript& script, const std::vector<std::string_view>& words, size_t number) {
  if (words[0] == "inspect") {
    add_answers(script, words, number);
    return;
  }
  if (words[0] == "give-back") {
    const std::optional<TimedAction> action = give_back(words, number);
    if (!action) {
      throw hostsim::LifeTextError(number, "a give-back is at <n>ms|<n>s in|out all|<n> bytes|end, at most 3600s");
    }
    script.actions.push_back(*action);
    return;
  }
  // Only exactly three words, "consumer at <time>", are accepted; time_ms refuses times over an
  // hour.
  const std::optional<ULONG> at = words.size() == 3 && words[1] == "at" ? time_ms(words[2]) : std::nullopt;
  if (!at) throw hostsim::LifeTextError(number, "a consumer line is at <n>ms|<n>s, at most 3600s");
  script.actions.push_back({TimedAction::kConsumer, *at, {}, number});
}

void check_inspection_script(const InspectionScript& script) {
  // Actions keep file order, so the error names the first give-back or consumer line.
  if (script.answers.empty() && !script.actions.empty()) {
    throw hostsim::LifeTextError(script.actions.front().line, "give-back and consumer lines need an inspect line");
  }
}

HostedInspectorScript inspector_script(const InspectionScript& script) {
  // The count goes first and the answers array starts zeroed; the answers are then copied in
  // order.
  HostedInspectorScript hosted = {static_cast<ULONG>(script.answers.size()), {}};
  std::copy(script.answers.begin(), script.answers.end(), hosted.answers);
  return hosted;
}

}  // namespace nphost
