// What the tests of the subcommands' preparations (nphost replay, nphost relay) share: a
// preparation made quietly, and the usage's lines.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"

namespace subcommand_preparation_test {

// What `prepare` (prepare_replay, prepare_relay) makes of `arguments`, the registry files loaded
// into a store of the case's own; it prints nothing.
template <typename Prepare>
auto prepared_quietly(Prepare prepare, const std::vector<std::string>& arguments) {
  platform::Registry registry;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto prepared = prepare(arguments, registry);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  return prepared;
}

// The usage starts with `start` and names each word on a line of its own ("  --host ...", or
// "  -h, --help ...").
inline void expect_usage(std::string_view usage, std::string_view start, std::initializer_list<const char*> words) {
  const std::string text(usage);
  EXPECT_TRUE(text.starts_with(start)) << text;
  for (const std::string word : words) {
    EXPECT_TRUE(text.find("\n  " + word + " ") != std::string::npos ||
                text.find(", " + word + " ") != std::string::npos)
        << word;
  }
}

// A command line the subcommand refuses, and the first line of what it prints then (the usage
// follows).
struct FaultyCommandLine {
  std::vector<std::string> arguments;
  std::string first_line;
};

// `words` after the words of a good command line.
inline auto after_good(const std::vector<std::string>& good) {
  return [good](std::vector<std::string> words) {
    words.insert(words.begin(), good.begin(), good.end());
    return words;
  };
}

template <typename Prepare>
void expect_usage_refusals(Prepare prepare, std::string_view usage, const std::vector<FaultyCommandLine>& cases) {
  for (const FaultyCommandLine& c : cases) {
    EXPECT_EQ(prepared_quietly(prepare, c.arguments).refusal, c.first_line + "\n" + std::string(usage));
  }
}

}  // namespace subcommand_preparation_test
