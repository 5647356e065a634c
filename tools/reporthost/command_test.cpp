/*
 * Runs reporthost::run inside the test process, using the library and installed sandbox the build
 * names, with Rovan answering from a scratch fixture directory each test writes. Tests check the
 * exit code together with the exact output and error text. The fixture clears Rovan's recorded
 * calls before each test. After each test it expects no live Rovan objects and resets the fixture
 * directory, so one test's state cannot leak into the next.
 */
#include "command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "rovan/fixture_writer.h"
#include "rovan/rovan.h"
#include "testing/support/scratch.h"

namespace reporthost_test {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

class ReporthostTest : public ::testing::Test {
 protected:
  // Clears the recorded calls so that the usage tests can prove a refusal made none.
  void SetUp() override { peers::rovan::clear_calls(); }
  void TearDown() override {
    // A nonzero count means Rovan objects the library created were not released by the end of the
    // run.
    EXPECT_EQ(peers::rovan::live_objects(), 0u);
    peers::rovan::set_fixture_directory({});
  }

  // The library can be swapped so a test can name one that does not exist.
  Outcome Run(std::vector<std::string_view> arguments, const char* library = NP_TALLYRIN_LIBRARY) const {
    std::ostringstream out;
    std::ostringstream err;
    const int code = reporthost::run(arguments, {library, NP_INSTALLED_SANDBOX}, out, err);
    return {code, out.str(), err.str()};
  }

  // FW and NETPROTECTION answering; NIPS inactive.
  void Components() const {
    // The FW answer carries é as UTF-8 bytes, so the expected report shows whether the text
    // survives the trip to UTF-16 and back.
    peers::rovan::write_component(fixtures_.path(), "FW", "answer ComponentStatus 2 s.xml\nanswer status 2 t.xml\n",
                                  {{"s.xml", "<s><On>\xC3\xA9</On></s>"}, {"t.xml", "<t/>"}});
    // NIPS is written as inactive; the library then sends its message to the sink instead of
    // report data.
    peers::rovan::write_component(fixtures_.path(), "NIPS", "active no\n");
    peers::rovan::write_component(fixtures_.path(), "NETPROTECTION", "");
  }

  std::string fixtures() const { return fixtures_.path().string(); }

  testing_support::ScratchDir fixtures_;
};

TEST_F(ReporthostTest, PrintsTheReportThenTheResult) {
  Components();
  // Kept in a named string because the string_view arguments point into it, so it must outlive
  // Run.
  const std::string directory = fixtures();
  const Outcome outcome = Run({"FW", "state", directory, "-name", "reports"});
  EXPECT_EQ(outcome.code, reporthost::kDone);
  // The answers appear nested under <FW> and <state> with é unchanged, and the result line comes
  // after the report.
  EXPECT_EQ(outcome.out,
            "<FW>\n    <state>\n        <ComponentStatus>\n            <On>\xC3\xA9</On>\n        </ComponentStatus>\n"
            "        <status/>\n    </state>\n</FW>\n0x00000000\n");
  EXPECT_EQ(outcome.err, "");
}

// Lustrel's text, found where the product key's "ProductInstallPath" says, as on an installed host.
TEST_F(ReporthostTest, PrintsTheMessageOfAnInactiveComponentOnTheErrorOutput) {
  Components();
  const std::string directory = fixtures();
  const Outcome outcome = Run({"NIPS", "config", directory, "-name", "reports"});
  // An inactive component is not a failure: the result is S_OK and only the message goes to the
  // error output.
  EXPECT_EQ(outcome.code, reporthost::kDone);
  EXPECT_EQ(outcome.out, "0x00000000\n");
  EXPECT_EQ(outcome.err, "The network protection component is not running, so it has no report data.\n");
}

TEST_F(ReporthostTest, AFailureIsPrintedWithItsTextAndEndsWithOne) {
  // An empty script for FW makes the export fail with 0x80070032, which is printed with its text
  // and makes the exit code 1.
  peers::rovan::write_component(fixtures_.path(), "FW", "");
  const std::string directory = fixtures();
  const Outcome outcome = Run({"FW", "all", directory, "-name", "reports"});
  EXPECT_EQ(outcome.code, reporthost::kReportFailed);
  EXPECT_EQ(outcome.out, "0x80070032: The component does not support reports.\n");
}

TEST_F(ReporthostTest, AnUnknownFilterIsAnsweredWithTheFiltersThatExist) {
  Components();
  const std::string directory = fixtures();
  const Outcome outcome = Run({"FW", "bogus", directory, "-name", "reports"});
  EXPECT_EQ(outcome.code, reporthost::kReportFailed);
  // An unknown filter gives E_INVALIDARG on the output and the filter list on the error output.
  EXPECT_EQ(outcome.out, "0x80070057: The report request is not valid.\n");
  EXPECT_EQ(outcome.err, "reporthost: the filters are all, *, state, audit, config, or empty for all\n");
}

// The fixtures scripts/run reports on: every component's report is made.
TEST_F(ReporthostTest, TheExampleFixturesGiveEachComponentsReport) {
  for (const std::string_view component : {"FW", "NIPS", "NETAUTH"}) {
    // Runs against the build's example fixtures, and checks only the opening tag and the closing
    // tag with the result, not the report's contents.
    const Outcome outcome = Run({component, "all", NP_EXAMPLE_FIXTURES, "-name", "reports"});
    EXPECT_EQ(outcome.code, reporthost::kDone) << component << outcome.err;
    std::string opening = "<";
    opening += component;
    opening += ">\n";
    std::string closing = "</";
    closing += component;
    closing += ">\n0x00000000\n";
    EXPECT_TRUE(outcome.out.starts_with(opening)) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with(closing)) << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
}

struct UsageCase {
  std::vector<std::string_view> arguments;
  const char* problem;
};

// Runs each UsageCase below through the same fixture, with its setup and teardown checks.
class ReporthostUsageTest : public ReporthostTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(ReporthostUsageTest, IsRefusedWithTheUsage) {
  const Outcome outcome = Run(GetParam().arguments);
  EXPECT_EQ(outcome.code, reporthost::kUsageError);
  EXPECT_EQ(outcome.out, "");
  // The usage text must follow the problem directly, after one line break.
  EXPECT_TRUE(outcome.err.starts_with(std::string("reporthost: ") + GetParam().problem + "\nusage: reporthost "))
      << outcome.err;
  // No Rovan calls shows the refusal happened before Rovan or the library was touched.
  EXPECT_TRUE(peers::rovan::calls().empty());
}

constexpr char kOrder[] = "give the component, the filter, the fixture directory, then -name and the process's name";

INSTANTIATE_TEST_SUITE_P(
    Lines, ReporthostUsageTest,
    ::testing::Values(UsageCase{{}, kOrder}, UsageCase{{"FW", "all", "dir"}, kOrder},
                      UsageCase{{"FW", "all", "dir", "-name"}, kOrder},
                      UsageCase{{"FW", "all", "dir", "reports", "-name"}, kOrder},
                      UsageCase{{"FW", "-name", "reports", "dir", "x"}, kOrder},
                      UsageCase{{"fw", "all", "dir", "-name", "reports"},
                                "the component is FW, NIPS or NETAUTH, not \"fw\""}));

TEST_F(ReporthostTest, HelpAndVersion) {
  const Outcome help = Run({"--help"});
  EXPECT_TRUE(help.out.starts_with("usage: reporthost "));
  EXPECT_NE(help.out.find("exit status: 0 "), std::string::npos) << help.out;
  EXPECT_EQ(Run({"-h"}).code, reporthost::kDone);
  // --version prints the build's version to the output, followed by a line break.
  EXPECT_EQ(Run({"--version"}).out, std::string("reporthost ") + NP_VERSION + "\n");
}

TEST_F(ReporthostTest, AMalformedFixtureDirectoryIsNamed) {
  peers::rovan::write_component(fixtures_.path(), "FW", "answer x\n");
  const std::string directory = fixtures();
  const Outcome outcome = Run({"FW", "all", directory, "-name", "reports"});
  EXPECT_EQ(outcome.code, reporthost::kUsageError);
  // The message comes from the fixture check and names the file and line; a malformed directory is
  // a usage error, not a report failure.
  EXPECT_EQ(outcome.err, "reporthost: " + directory + "/FW/answers:1: \"answer\" takes 3 words\n");
  EXPECT_EQ(outcome.out, "");
}

// An empty fixture directory, or one without the folder of the component asked for, is refused
// naming the folder, before anything is loaded.
TEST_F(ReporthostTest, AFixtureDirectoryWithoutTheComponentsFolderIsNamed) {
  const std::string directory = fixtures();
  // The scratch directory is still empty here, so the FW folder is missing.
  const Outcome empty = Run({"FW", "all", directory, "-name", "reports"});
  EXPECT_EQ(empty.code, reporthost::kUsageError);
  EXPECT_EQ(empty.err, "reporthost: " + directory + "/FW does not exist: the fixture directory holds no answers of FW\n");
  EXPECT_EQ(empty.out, "");
  // Components() writes FW, NIPS and NETPROTECTION but not NETAUTH, so the second run is refused
  // for its folder alone.
  Components();
  const Outcome other = Run({"NETAUTH", "all", directory, "-name", "reports"});
  EXPECT_EQ(other.code, reporthost::kUsageError);
  EXPECT_EQ(other.err,
            "reporthost: " + directory + "/NETAUTH does not exist: the fixture directory holds no answers of NETAUTH\n");
  EXPECT_TRUE(peers::rovan::calls().empty());
}

TEST_F(ReporthostTest, AMissingLibraryIsNamed) {
  Components();
  const std::string directory = fixtures();
  // The library name cannot be found, so the dlopen error, which names it, is printed with exit
  // code 1.
  const Outcome outcome = Run({"FW", "all", directory, "-name", "reports"}, "libAbsentReports.so");
  EXPECT_EQ(outcome.code, reporthost::kReportFailed);
  EXPECT_NE(outcome.err.find("libAbsentReports.so"), std::string::npos) << outcome.err;
}

}  // namespace reporthost_test
