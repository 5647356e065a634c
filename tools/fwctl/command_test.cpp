/*
 * Tests fwctl::run in this process against product lists in scratch folders, checking exit codes
 * and the exact text on out and err. The fwctl helper turns the words into views, collects both
 * streams and returns them with the code. Each test builds its list through ProductList, or writes
 * raw text through SharedState, before running the command.
 */
#include "command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/firewall_products.h"
#include "base/shared_state.h"
#include "testing/support/scratch.h"

namespace fwctl_test {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome fwctl(const std::vector<std::string>& words) {
  // The views point into words, which outlives the run call.
  const std::vector<std::string_view> arguments(words.begin(), words.end());
  std::ostringstream out;
  std::ostringstream err;
  const int code = fwctl::run(arguments, out, err);
  return {code, out.str(), err.str()};
}

// A removed registration must not show up. The two added afterwards belong to this process, so
// both owners are its pid. They are listed in the order added, and empty categories print as "-".
TEST(FwctlTest, ListsEachRegistrationWithItsOwnerAndCategories) {
  testing_support::ScratchDir scratch;
  const platform::firewall::ProductList products(scratch.path() / "products");
  const std::string path = products.path().string();
  const uint64_t gone = products.add("Gone", {1});
  products.remove(gone);
  EXPECT_EQ(fwctl({"--products", path, "list"}).out, "");
  products.add("Tellmark", {0, 2});
  products.add("Other product", {});
  const std::string pid = std::to_string(::getpid());
  const Outcome listed = fwctl({"--products", path, "list"});
  EXPECT_EQ(listed.code, fwctl::kDone);
  EXPECT_EQ(listed.out, "owner=" + pid + " categories=0,2 name=Tellmark\nowner=" + pid +
                            " categories=- name=Other product\n");
}

TEST(FwctlTest, UsageErrorsNameWhatIsWrong) {
  struct Case {
    std::vector<std::string> words;
    const char* what;
  };
  // Each case must give exit code 2, an error text containing its phrase, and the usage text after
  // it.
  for (const Case& c : {Case{{}, "--products is required"}, Case{{"--products"}, "--products needs a path"},
                        Case{{"--products", "p"}, "a command is required"},
                        Case{{"--products", "p", "register"}, "unknown command register"},
                        Case{{"--products", "p", "list", "x"}, "list takes no arguments"},
                        Case{{"--table", "p", "list"}, "unknown option --table"}}) {
    const Outcome outcome = fwctl(c.words);
    EXPECT_EQ(outcome.code, fwctl::kUsageError) << c.what;
    EXPECT_NE(outcome.err.find(c.what), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("usage: fwctl"), std::string::npos);
  }
}

// Each failure names the file: a list that does not parse, a path where no list is (the platform
// takes a missing list for an empty one, fwctl does not), a folder.
TEST(FwctlTest, AListThatCannotBeReadFailsNamingItsFile) {
  testing_support::ScratchDir scratch;
  const std::string malformed = (scratch.path() / "products").string();
  // Raw text is written straight to the file, bypassing ProductList, so the list can hold a line
  // that the parser rejects.
  platform::SharedState(malformed).update([](std::string_view) { return "1 x - a\n"; });
  const std::string missing = (scratch.path() / "missing").string();
  const std::string folder = scratch.path().string();
  struct Case {
    std::string path;
    std::string err;
  };
  // The missing and folder texts end with the system's error strings for ENOENT and EISDIR.
  for (const Case& c : {Case{malformed, "fwctl: " + malformed + ": firewall product list, line 1: the owner is not a "
                                                                 "process ID\n"},
                        Case{missing, "fwctl: no firewall product list at " + missing + ": No such file or directory\n"},
                        Case{folder, "fwctl: cannot read " + folder + ": Is a directory\n"}}) {
    const Outcome outcome = fwctl({"--products", c.path, "list"});
    EXPECT_EQ(outcome.code, fwctl::kListFailed) << c.path;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
}

// The help must end with the exit-status line of the usage, and the version line must begin with
// "fwctl ".
TEST(FwctlTest, HelpAndVersion) {
  const std::string help = fwctl({"--help"}).out;
  EXPECT_NE(help.find("usage: fwctl"), std::string::npos);
  EXPECT_TRUE(help.ends_with("\nexit status: 0 done; 1 the list is missing, could not be read or is malformed; 2 a "
                             "bad command line\n"))
      << help;
  EXPECT_EQ(fwctl({"--version"}).out.rfind("fwctl ", 0), 0u);
}

}  // namespace fwctl_test
