// The drivers' error lines counted against the table of those a run's set-ups bring: the verdict
// every line judged whole at the run's end gives, in memory that does not grow with the lines.

#include "error_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using nphost::ErrorLines;

std::string error_line(const std::string& message, size_t index) {
  return "[Gatrel] | 0004." + std::to_string(index) + " | some_file.cpp:83 | err  | " + message;
}

// A step of a run: a set-up noted, or an error line with that message.
struct Step {
  std::optional<nphost::SetUp> noted;
  std::string message;
};

ErrorLines::Verdict counted(const std::vector<Step>& steps) {
  ErrorLines lines;
  size_t index = 0;
  for (const Step& step : steps) {
    if (step.noted) {
      lines.note(*step.noted);
    } else {
      lines.count(error_line(step.message, index++), step.message);
    }
  }
  return lines.verdict();
}

// Every line kept and judged at the end, in the order they came, against the set-ups noted by then:
// expected when a row of its message has a set-up that holds and no bound, or expects any number
// from its set-up on and that was noted before the line, or while the message's lines so judged
// are fewer than its rows' causes noted.
ErrorLines::Verdict judged_whole(const std::vector<Step>& steps) {
  nphost::SetUps at_end;
  for (const Step& step : steps) {
    if (step.noted) at_end.add(*step.noted);
  }
  std::array<bool, nphost::kSetUpCount> noted{};
  std::map<std::string, size_t> within_causes;
  ErrorLines::Verdict verdict;
  size_t index = 0;
  for (const Step& step : steps) {
    if (step.noted) {
      noted[static_cast<size_t>(*step.noted)] = true;
      continue;
    }
    bool any_number = false;
    size_t by_causes = 0;
    for (const nphost::ExpectedErrorLine& row : nphost::expected_error_lines()) {
      if (row.message != step.message || !at_end.has(row.set_up)) continue;
      any_number |= row.bound == nphost::Bound::kWhileSetUp ||
                    (row.bound == nphost::Bound::kAfterSetUp && noted[static_cast<size_t>(row.set_up)]);
      if (row.bound == nphost::Bound::kOncePerCause) by_causes += at_end.count(row.set_up);
    }
    if (any_number || within_causes[step.message] < by_causes) {
      if (!any_number) ++within_causes[step.message];
      ++verdict.expected;
    } else {
      ++verdict.unexpected;
      if (verdict.first_unexpected.size() < ErrorLines::kShown) {
        verdict.first_unexpected.push_back({index, error_line(step.message, index)});
      }
    }
    ++index;
  }
  return verdict;
}

void expect_same(const ErrorLines::Verdict& verdict, const ErrorLines::Verdict& whole) {
  EXPECT_EQ(verdict.expected, whole.expected);
  EXPECT_EQ(verdict.unexpected, whole.unexpected);
  ASSERT_EQ(verdict.first_unexpected.size(), whole.first_unexpected.size());
  for (size_t i = 0; i < whole.first_unexpected.size(); ++i) {
    EXPECT_EQ(verdict.first_unexpected[i].index, whole.first_unexpected[i].index);
    EXPECT_EQ(verdict.first_unexpected[i].text, whole.first_unexpected[i].text);
  }
}

// Runs of set-ups and lines in every order, causes before and after their lines, set-ups noted
// before, amid and after the lines they bring: the counts give every line's verdict, and the
// first unexpected lines, as judging each line whole at the end does.
TEST(ErrorLinesTest, TheVerdictIsEveryLineJudgedWholeAtTheEnd) {
  const std::vector<std::string> messages = {
      "Auth validation failed: 0xC0000001",          // one a cause
      "FilterFinalize failed: 0xC0000001",           // one a cause, of two set-ups
      "KmToUmGetClientResponse failed: 0xC0000225",  // any number while, or one a cause
      "Lookup for transportEndpointHandle failed: 0xC0000225",
      "KmToUmNotifyClient failed: 0xC0000225",      // any number while, or from its set-up on
      "SmbOnStreamDataItem failed: 0xE0010001",     // any number while its set-up holds
      "RtlQueryRegistryValues failed: 0xC0000034",  // every run
      "Some_Routine failed: 0xC0000001",            // not in the table
  };
  const std::vector<nphost::SetUp> set_ups = {
      nphost::SetUp::kUnprotectedPeer,         nphost::SetUp::kMalformedPackets,
      nphost::SetUp::kUnknownNameAsked,        nphost::SetUp::kNoUserModeClient,
      nphost::SetUp::kSocketBoundBeforeGatrel, nphost::SetUp::kSocketOfEndedProcess,
      nphost::SetUp::kUserModeClientGone,      nphost::SetUp::kSmbGate};
  std::mt19937 random(127);
  for (int run = 0; run < 500; ++run) {
    // Fewer set-ups than lines in some runs, more in others.
    const unsigned lines_in_eight = 2 + random() % 6;
    std::vector<Step> steps;
    for (int i = 0; i < 100; ++i) {
      if (random() % 8 < lines_in_eight) {
        steps.push_back({std::nullopt, messages[random() % messages.size()]});
      } else {
        steps.push_back({set_ups[random() % set_ups.size()], ""});
      }
    }
    SCOPED_TRACE("run " + std::to_string(run));
    expect_same(counted(steps), judged_whole(steps));
    if (HasFailure()) return;
  }
}

// However many lines come, only those the summary may print are kept: a relay's connections each
// bring a line expected any number of times, one of a gate noted only at the end, one whose cause
// comes after it and one no row expects.
TEST(ErrorLinesTest, TheLinesKeptStayBoundedHoweverManyCome) {
  const size_t bound = (nphost::expected_message_count() + 1) * (ErrorLines::kAheadOfCauses + ErrorLines::kShown);
  ErrorLines lines;
  lines.note(nphost::SetUp::kNoUserModeClient);
  size_t index = 0;
  const auto count = [&](const std::string& message) { lines.count(error_line(message, index++), message); };
  size_t most_kept = 0;
  constexpr size_t kConnections = 25'000;  // 100,000 lines
  for (size_t connection = 0; connection < kConnections; ++connection) {
    count("KmToUmNotifyClient failed: 0xC0000225");
    count("SmbOnStreamDataItem failed: 0xE0010001");
    count("Auth validation failed: 0xC0000001");
    lines.note(nphost::SetUp::kUnprotectedPeer);
    count("Some_Routine failed: 0xC0000001");
    if (connection % 1000 == 0) most_kept = std::max(most_kept, lines.lines_kept());
  }
  lines.note(nphost::SetUp::kSmbGate);
  EXPECT_LE(most_kept, bound) << "of " << index << " lines";
  const ErrorLines::Verdict verdict = lines.verdict();
  EXPECT_EQ(verdict.expected, 3 * kConnections);
  EXPECT_EQ(verdict.unexpected, kConnections);
  ASSERT_EQ(verdict.first_unexpected.size(), ErrorLines::kShown);
  for (size_t i = 0; i < ErrorLines::kShown; ++i) {
    EXPECT_EQ(verdict.first_unexpected[i].index, 3 + 4 * i);
    EXPECT_EQ(verdict.first_unexpected[i].text, error_line("Some_Routine failed: 0xC0000001", 3 + 4 * i));
  }
}

// A message's lines far ahead of their causes: the counts stay exact, and the lines printed are
// the first unexpected ones when the causes never come or catch up with all but the last few.
TEST(ErrorLinesTest, LinesFarAheadOfTheirCausesAreCountedExactly) {
  const std::string auth = "Auth validation failed: 0xC0000001";
  const struct {
    size_t lines;
    size_t causes_after;
    std::vector<size_t> printed;
  } cases[] = {
      {1000, 0, {0, 1, 2, 3, 4}},
      {1000, 998, {998, 999}},
      {1000, 995, {995, 996, 997, 998, 999}},
      {1000, 1000, {}},
  };
  for (const auto& c : cases) {
    std::vector<Step> steps(c.lines, Step{std::nullopt, auth});
    steps.insert(steps.end(), c.causes_after, Step{nphost::SetUp::kUnprotectedPeer, ""});
    const ErrorLines::Verdict verdict = counted(steps);
    EXPECT_EQ(verdict.expected, c.causes_after);
    EXPECT_EQ(verdict.unexpected, c.lines - c.causes_after);
    std::vector<size_t> printed;
    for (const ErrorLines::Line& line : verdict.first_unexpected) printed.push_back(line.index);
    EXPECT_EQ(printed, c.printed) << c.causes_after << " causes after " << c.lines << " lines";
  }
}

}  // namespace
