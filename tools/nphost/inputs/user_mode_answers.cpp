/*
 * Turns the words of a user-mode line into a quillon Answer. never holds the connection, allow,
 * drop and check answer at once, and late <time> <verdict> answers after a delay. The words after
 * the keyword are also kept as text for printing. default_user_mode_answer gives the immediate
 * check answer with the text "check".
 */
#include "inputs/user_mode_answers.h"

#include <optional>

#include "base/clock.h"
#include "hostsim/life_text.h"
#include "inputs/line_words.h"
#include "quillon/connection_reply.h"

namespace nphost {
namespace {

using peers::quillon::Answer;
using peers::quillon::ConnectionVerdict;

std::optional<ConnectionVerdict> verdict_of(std::string_view word) {
  if (word == "allow") return ConnectionVerdict::allow_without_check;
  if (word == "drop") return ConnectionVerdict::drop;
  // check maps to the neither verdict, allow to allow_without_check.
  if (word == "check") return ConnectionVerdict::neither;
  return std::nullopt;
}

}  // namespace

UserModeAnswer parse_user_mode_answer(const std::vector<std::string_view>& words, size_t number) {
  UserModeAnswer answer;
  // Joins the words after the first with single spaces, so user-mode late 250ms drop keeps "late
  // 250ms drop".
  for (size_t i = 1; i < words.size(); ++i) answer.text += (i > 1 ? " " : "") + std::string(words[i]);
  const size_t count = words.size() - 1;
  // With no word after user-mode, kind is empty and the line falls through to the general error.
  const std::string_view kind = count != 0 ? words[1] : std::string_view();
  if (count == 1 && kind == "never") {
    answer.answer = Answer::held();
    return answer;
  }
  if (count == 1) {
    if (const std::optional<ConnectionVerdict> verdict = verdict_of(kind)) {
      answer.answer = Answer::immediate(peers::quillon::connection_reply(*verdict));
      return answer;
    }
  }
  // late needs exactly a delay and a verdict. A bad delay throws its own message, while a bad
  // verdict falls through to the general one.
  if (count == 3 && kind == "late") {
    const std::optional<ULONG> delay = time_ms(words[2]);
    if (!delay) throw hostsim::LifeTextError(number, "a user-mode delay is <n>ms or <n>s, at most 3600s");
    if (const std::optional<ConnectionVerdict> verdict = verdict_of(words[3])) {
      answer.answer = Answer::late(platform::milliseconds(*delay), peers::quillon::connection_reply(*verdict));
      return answer;
    }
  }
  throw hostsim::LifeTextError(number,
                               "a user-mode answer is allow, drop, check, late <n>ms|<n>s allow|drop|check or never");
}

UserModeAnswer default_user_mode_answer() {
  return {Answer::immediate(peers::quillon::connection_reply(ConnectionVerdict::neither)), "check"};
}

}  // namespace nphost
