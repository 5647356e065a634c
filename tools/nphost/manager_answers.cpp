#include "manager_answers.h"

#include <charconv>

#include "hostsim/life_text.h"

namespace nphost {
namespace {

// Longer than any life waits for a held connection (the host simulator gives up after 120 s).
constexpr ULONG kLongestDelayMs = 3'600'000;

// The blank-separated words of a line, up to a comment. Manager lines quote nothing, and for the
// rest only the first word matters: whether the line opens or closes a life.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos || line[at] == '#') return words;
    const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
}

// "30s", "250ms", "0s".
std::optional<ULONG> delay_ms(std::string_view text) {
  ULONG unit = 1;
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    unit = 1000;
  } else {
    return std::nullopt;
  }
  ULONG count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || count > kLongestDelayMs / unit) {
    return std::nullopt;
  }
  return count * unit;
}

std::optional<ULONG> refusal(std::string_view verdict) {
  if (verdict == "allow") return 0;
  if (verdict == "refuse") return 1;
  return std::nullopt;
}

// words[0] is "manager".
ManagerAnswer parse_answer(const std::vector<std::string_view>& words, size_t number) {
  ManagerAnswer answer{{kHostedVconnAtAnnouncement, 0, 0}, {}};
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
    const std::optional<ULONG> delay = delay_ms(words[2]);
    const std::optional<ULONG> refuse = refusal(words[3]);
    if (!delay) throw hostsim::LifeTextError(number, "a manager's delay is <n>ms or <n>s, at most 3600s");
    if (refuse) {
      answer.answer = {kHostedVconnLater, *refuse, *delay};
      return answer;
    }
  }
  throw hostsim::LifeTextError(number,
                               "a manager answer is allow, refuse, late <n>ms|<n>s allow|refuse, never or not-held");
}

}  // namespace

ManagerScript take_manager_answers(std::string_view text) {
  ManagerScript script;
  bool in_life = false;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::vector<std::string_view> words = words_of(line);
    const bool manager_line = !words.empty() && words[0] == "manager";
    if (!manager_line) {
      script.lives_text += line;
    } else if (!in_life) {
      throw hostsim::LifeTextError(number, "a manager answer belongs inside a life");
    } else if (script.answers.back()) {
      throw hostsim::LifeTextError(number, "the life has a manager answer already");
    } else {
      script.answers.back() = parse_answer(words, number);
    }
    if (end != std::string_view::npos) script.lives_text += '\n';
    if (words.empty()) continue;
    if (!in_life && words[0] == "life") {
      in_life = true;
      script.answers.emplace_back();
    } else if (in_life && words[0] == "end" && words.size() == 1) {
      in_life = false;
    }
  }
  return script;
}

ManagerAnswer default_manager_answer() { return {{kHostedVconnAtAnnouncement, 0, 0}, "not-held"}; }

}  // namespace nphost
