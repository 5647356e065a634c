/*
 * Turns the words of a `manager` line into a HostedVconnAnswer together with its text. Each answer
 * starts as decided at the announcement, allowed, with no delay, and the word count and first word
 * choose what changes; any other shape throws with the line's number.
 */
#include "manager_answers.h"

#include <optional>

#include "hostsim/life_text.h"
#include "line_words.h"

namespace nphost {
namespace {

// Maps the verdict word to the answer's refuse field: allow gives 0 and refuse gives 1.
std::optional<ULONG> refusal(std::string_view verdict) {
  if (verdict == "allow") return 0;
  if (verdict == "refuse") return 1;
  return std::nullopt;
}

}  // namespace

ManagerAnswer parse_manager_answer(const std::vector<std::string_view>& words, size_t number) {
  ManagerAnswer answer{{kHostedVconnAtAnnouncement, 0, 0}, {}};
  // Joins the words after "manager" with single spaces, so "manager late 30s refuse" keeps "late
  // 30s refuse".
  for (size_t i = 1; i < words.size(); ++i) answer.text += (i > 1 ? " " : "") + std::string(words[i]);
  const size_t count = words.size() - 1;
  const std::string_view kind = count != 0 ? words[1] : std::string_view();
  if (count == 1 && kind == "not-held") return answer;
  if (count == 1 && kind == "refuse") {
    answer.answer.refuse = 1;
    return answer;
  }
  if (count == 1 && kind == "allow") {
    answer.answer.timing = kHostedVconnLater;
    return answer;
  }
  if (count == 1 && kind == "never") {
    answer.answer.timing = kHostedVconnNever;
    return answer;
  }
  if (count == 3 && kind == "late") {
    const std::optional<ULONG> delay = time_ms(words[2]);
    const std::optional<ULONG> refuse = refusal(words[3]);
    // A bad delay gets its own message. A bad verdict falls through to the general error below.
    if (!delay) throw hostsim::LifeTextError(number, "a manager's delay is <n>ms or <n>s, at most 3600s");
    if (refuse) {
      answer.answer = {kHostedVconnLater, *refuse, *delay};
      return answer;
    }
  }
  throw hostsim::LifeTextError(number,
                               "a manager answer is allow, refuse, late <n>ms|<n>s allow|refuse, never or not-held");
}

// The same answer as an explicit not-held.
ManagerAnswer default_manager_answer() { return {{kHostedVconnAtAnnouncement, 0, 0}, "not-held"}; }

}  // namespace nphost
