/*
 * Runs moriadctl::run inside the test process against a state file in a scratch directory. Each
 * case gives the file's content beforehand (or none), the arguments with "{file}" replaced by the
 * path, and the expected exit code, out, a part of err and the file's content afterwards.
 * Comparing the file afterwards shows that usage errors and malformed files leave it unchanged.
 * Separate tests cover help, version, unknown options, the layout of the usage text, and a state
 * file whose folder does not exist.
 */
#include "command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/scratch.h"

namespace moriadctl {
namespace {

// What show prints for a missing file; the same values fill in any key a file lacks.
constexpr const char* kDefaults = "mode=answers\nstate=0\nstatus=0xC00000A3\n";

struct CommandCase {
  const char* name;
  std::vector<std::string> arguments;  // "{file}" stands for the state file's path
  const char* before;                  // the file's content beforehand; nullptr: no file
  int exit_code;
  const char* out;
  const char* err;    // a part of what goes to err; "" when nothing should
  const char* after;  // the file's content afterwards; nullptr: no file
};

class MoriadctlTest : public ::testing::TestWithParam<CommandCase> {
 protected:
  // The same path in every case, inside this test's own scratch directory.
  std::filesystem::path state_file() const { return directory_ / "moriad.state"; }

  // nullopt when there is no file, so "never made" stays apart from an empty file.
  std::optional<std::string> content() const {
    if (!std::filesystem::exists(state_file())) return std::nullopt;
    std::ifstream in(state_file(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  ::testing_support::ScratchDir directory_;
};

TEST_P(MoriadctlTest, RunsTheCommandLine) {
  const CommandCase& c = GetParam();
  // A nullptr `before` leaves no file, which tests the commands' behaviour on a missing state
  // file.
  if (c.before != nullptr) std::ofstream(state_file(), std::ios::binary) << c.before;
  std::vector<std::string> words = c.arguments;
  for (std::string& word : words) {
    if (word == "{file}") word = state_file().string();
  }
  // The views point into `words`, which stays alive until run returns.
  const std::vector<std::string_view> arguments(words.begin(), words.end());
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run(arguments, out, err), c.exit_code) << err.str();
  EXPECT_EQ(out.str(), c.out);
  // An empty expected err demands that nothing at all went to err; otherwise it is only a
  // substring check.
  if (std::string_view(c.err).empty()) {
    EXPECT_EQ(err.str(), "");
  } else {
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
  }
  EXPECT_EQ(content(), c.after == nullptr ? std::nullopt : std::optional<std::string>(c.after));
}

// show leaves a partial file as it was ("state=5" stays as it is) while set commands write all
// three keys. "0x10" is stored as 16, and the mode already in the file is kept. --state-file may
// come before, after or among the command's words. A duplicate key counts as malformed, and status
// 0 is refused because it is a success.
INSTANTIATE_TEST_SUITE_P(
    Moriadctl, MoriadctlTest,
    ::testing::Values(
        // Commands that work.
        // A file not made yet shows the defaults, and says so.
        CommandCase{"ShowIsTheDefault",
                    {"--state-file", "{file}"},
                    nullptr,
                    kDone,
                    kDefaults,
                    "moriad.state does not exist yet: the Moriad double answers from the defaults, no protection\n",
                    nullptr},
        CommandCase{"Show",
                    {"--state-file", "{file}", "show"},
                    "state=5\n",
                    kDone,
                    "mode=answers\nstate=5\nstatus=0xC00000A3\n",
                    "",
                    "state=5\n"},
        CommandCase{"SetState",
                    {"--state-file", "{file}", "set-state", "7"},
                    nullptr,
                    kDone,
                    "",
                    "",
                    "mode=answers\nstate=7\nstatus=0xC00000A3\n"},
        CommandCase{"SetStateInHex",
                    {"--state-file", "{file}", "set-state", "0x10"},
                    "mode=fails\n",
                    kDone,
                    "",
                    "",
                    "mode=fails\nstate=16\nstatus=0xC00000A3\n"},
        CommandCase{"SetModeFailsWithAStatus",
                    {"--state-file", "{file}", "set-mode", "fails", "0xC0000001"},
                    "state=1\n",
                    kDone,
                    "",
                    "",
                    "mode=fails\nstate=1\nstatus=0xC0000001\n"},
        CommandCase{"SetModeAbsent",
                    {"--state-file", "{file}", "set-mode", "absent"},
                    nullptr,
                    kDone,
                    "",
                    "",
                    "mode=absent\nstate=0\nstatus=0xC00000A3\n"},
        // The path option after the command, or among its words.
        CommandCase{"StateFileAfterTheCommand",
                    {"show", "--state-file", "{file}"},
                    "state=5\n",
                    kDone,
                    "mode=answers\nstate=5\nstatus=0xC00000A3\n",
                    "",
                    "state=5\n"},
        CommandCase{"StateFileAmongTheWords",
                    {"set-mode", "--state-file", "{file}", "fails", "0xC0000001"},
                    nullptr,
                    kDone,
                    "",
                    "",
                    "mode=fails\nstate=0\nstatus=0xC0000001\n"},
        // Usage errors change nothing.
        CommandCase{"CommandWithoutPath",
                    {"set-state", "1"},
                    nullptr,
                    kUsageError,
                    "",
                    "--state-file is required",
                    nullptr},
        CommandCase{"UnknownOptionAfterTheCommand",
                    {"--state-file", "{file}", "set-state", "1", "--force"},
                    nullptr,
                    kUsageError,
                    "",
                    "unknown option --force",
                    nullptr},
        CommandCase{"NoArguments", {}, nullptr, kUsageError, "", "--state-file is required", nullptr},
        CommandCase{"NoPath", {"--state-file"}, nullptr, kUsageError, "", "--state-file needs a path", nullptr},
        CommandCase{"UnknownOption",
                    {"--verbose", "--state-file", "{file}"},
                    nullptr,
                    kUsageError,
                    "",
                    "unknown option --verbose",
                    nullptr},
        CommandCase{"UnknownCommand",
                    {"--state-file", "{file}", "toggle"},
                    "state=1\n",
                    kUsageError,
                    "",
                    "unknown command toggle",
                    "state=1\n"},
        CommandCase{"SetStateWithoutN",
                    {"--state-file", "{file}", "set-state"},
                    nullptr,
                    kUsageError,
                    "",
                    "set-state takes 1 argument(s)",
                    nullptr},
        CommandCase{"SetStateNotANumber",
                    {"--state-file", "{file}", "set-state", "on"},
                    nullptr,
                    kUsageError,
                    "",
                    "set-state needs a 32-bit number",
                    nullptr},
        CommandCase{"SetStateTooLarge",
                    {"--state-file", "{file}", "set-state", "4294967296"},
                    nullptr,
                    kUsageError,
                    "",
                    "set-state needs a 32-bit number",
                    nullptr},
        CommandCase{"UnknownMode",
                    {"--state-file", "{file}", "set-mode", "sometimes"},
                    nullptr,
                    kUsageError,
                    "",
                    "unknown mode sometimes",
                    nullptr},
        CommandCase{"StatusWithoutFails",
                    {"--state-file", "{file}", "set-mode", "answers", "0xC0000001"},
                    nullptr,
                    kUsageError,
                    "",
                    "a status goes with mode fails only",
                    nullptr},
        CommandCase{"SuccessAsTheFailure",
                    {"--state-file", "{file}", "set-mode", "fails", "0"},
                    nullptr,
                    kUsageError,
                    "",
                    "not a warning or error NTSTATUS: 0",
                    nullptr},
        CommandCase{"ShowWithWords",
                    {"--state-file", "{file}", "show", "all"},
                    nullptr,
                    kUsageError,
                    "",
                    "show takes 0 argument(s)",
                    nullptr},
        // The state file's own faults.
        CommandCase{"ShowMalformed",
                    {"--state-file", "{file}"},
                    "mode=on\n",
                    kStateFileFailed,
                    "",
                    "moriad.state: line 1: mode=\"on\" is not answers, fails or absent",
                    "mode=on\n"},
        CommandCase{"SetMalformed",
                    {"--state-file", "{file}", "set-state", "1"},
                    "state=1\nstate=2\n",
                    kStateFileFailed,
                    "",
                    "remove it to start again from the defaults",
                    "state=1\nstate=2\n"}),
    [](const ::testing::TestParamInfo<CommandCase>& param) { return param.param.name; });

// One help or option line. An empty expected prefix means that stream must stay empty.
struct HelpCase {
  std::vector<std::string_view> arguments;
  int exit_code;
  std::string out_starts;  // "" when nothing should go to out
  std::string err_starts;  // "" when nothing should go to err
};

// --help wins even after a command word. An unknown option is refused whether or not a command
// follows it.
TEST(MoriadctlHelpTest, HelpVersionAndUnknownOptions) {
  const std::string usage = "usage: moriadctl --state-file <path>";
  const HelpCase cases[] = {
      {{"--help"}, kDone, usage, ""},
      {{"-h"}, kDone, usage, ""},
      {{"--version"}, kDone, std::string("moriadctl ") + NP_VERSION + "\n", ""},
      {{"--bogus"}, kUsageError, "", "moriadctl: unknown option --bogus\n" + usage},
      {{"-x", "show"}, kUsageError, "", "moriadctl: unknown option -x\n" + usage},
      {{"show", "--help"}, kDone, usage, ""},
  };
  for (const HelpCase& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run(c.arguments, out, err), c.exit_code) << c.arguments[0];
    // starts_with("") is always true, so the second clause is what makes an empty expected prefix
    // require empty output.
    EXPECT_TRUE(out.str().starts_with(c.out_starts) && (c.out_starts.empty() == out.str().empty())) << out.str();
    EXPECT_TRUE(err.str().starts_with(c.err_starts) && (c.err_starts.empty() == err.str().empty())) << err.str();
  }
}

// Each word must appear at the start of a usage line ("\n  ") or after a comma, as -h, --help
// does, and must be followed by a space.
TEST(MoriadctlHelpTest, TheUsageNamesEveryWordOnALineOfItsOwn) {
  const std::vector<std::string_view> arguments{"--help"};
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(run(arguments, out, err), kDone);
  const std::string text = out.str();
  // Each literal is copied into a std::string so it can be joined with + to the string literals.
  for (const std::string word : {"--state-file", "show", "set-state", "set-mode", "--help", "--version"}) {
    EXPECT_TRUE(text.find("\n  " + word + " ") != std::string::npos ||
                text.find(", " + word + " ") != std::string::npos)
        << word;
  }
  EXPECT_NE(text.find("\nexit status: 0 done; 1 the state file could not be read or written, or is malformed; 2 a "
                      "bad command\n             line"),
            std::string::npos)
      << text;
}

// A state file in a folder that does not exist: every command refuses it as nphost does, and
// makes nothing.
TEST(MoriadctlDirectoryTest, AFileInAMissingFolderIsRefusedNamingTheFolder) {
  // The folder is never created, so the state file inside it cannot be made by any command.
  const ::testing_support::ScratchDir directory;
  const std::filesystem::path folder = directory.path() / "gone";
  const std::string file = (folder / "moriad.state").string();
  // show, set-state and set-mode all get the same refusal with exit code 1 and print nothing to
  // out.
  for (const std::vector<std::string_view>& command :
       {std::vector<std::string_view>{"show"}, {"set-state", "1"}, {"set-mode", "absent"}}) {
    std::vector<std::string_view> arguments{"--state-file", file};
    arguments.insert(arguments.end(), command.begin(), command.end());
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run(arguments, out, err), kStateFileFailed) << command[0];
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "moriadctl: " + file + ": its folder " + folder.string() +
                             " does not exist, so no state file can be made there\n");
  }
  // Even set-state and set-mode, which write, leave the folder uncreated.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace moriadctl
