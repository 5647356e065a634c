#include "command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/registry.h"
#include "base/service_table.h"
#include "testing/support/scratch.h"

namespace scmctl_test {

namespace svc = platform::services;

struct Ran {
  int code;
  std::string out;
  std::string err;
};

Ran Scmctl(std::vector<std::string> words) {
  std::vector<std::string_view> arguments(words.begin(), words.end());
  std::ostringstream out;
  std::ostringstream err;
  const int code = scmctl::run(arguments, out, err);
  return {code, out.str(), err.str()};
}

struct UsageCase {
  const char* name;
  std::vector<std::string> words;
  const char* error;
};

class ScmctlUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ScmctlUsageTest, RefusesBeforeTouchingAnything) {
  testing_support::ScratchDir scratch;
  std::vector<std::string> words = GetParam().words;
  for (std::string& word : words) {
    if (word == "TABLE") word = (scratch.path() / "services").string();
  }
  const Ran ran = Scmctl(words);
  EXPECT_EQ(ran.code, scmctl::kUsageError);
  EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), std::string("scmctl: ") + GetParam().error);
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "services"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScmctlUsageTest,
    ::testing::Values(UsageCase{"NoTable", {"status", "A"}, "--table is required"},
                      UsageCase{"NoCommand", {"--table", "TABLE"}, "a command is required"},
                      UsageCase{"UnknownCommand", {"--table", "TABLE", "pause", "A"}, "unknown command pause"},
                      UsageCase{"StopWithoutName", {"--table", "TABLE", "stop"}, "stop takes the service's name"},
                      UsageCase{"StartWithoutProgram", {"--table", "TABLE", "start", "A"}, "start needs --program"},
                      UsageCase{"StartUnknownOption", {"--table", "TABLE", "start", "A", "--colour", "red"},
                                "unknown start option --colour"},
                      UsageCase{"StartOptionWithoutValue", {"--table", "TABLE", "start", "A", "--program"},
                                "--program needs a value"},
                      UsageCase{"ShutdownTwoNames", {"--table", "TABLE", "shutdown", "A", "B"},
                                "shutdown takes at most a service's name"}),
    [](const ::testing::TestParamInfo<UsageCase>& case_info) { return std::string(case_info.param.name); });

TEST(ScmctlTest, AnswersForServicesItDoesNotKnowOrThatDoNotRun) {
  testing_support::ScratchDir scratch;
  const std::string table = (scratch.path() / "services").string();
  EXPECT_EQ(Scmctl({"--table", table, "stop", "Missing"}).out, "Missing: STOP refused: error 1060\n");
  svc::ServiceTable(table).change("Idle", [](svc::ServiceEntry& entry) {
    entry.records.push_back({0x10, 1, 0, 0x8000ffff, 0, 0, 0});
  });
  const Ran status = Scmctl({"--table", table, "status", "Idle"});
  EXPECT_EQ(status.code, scmctl::kDone);
  EXPECT_EQ(status.out, "Idle: state=STOPPED accepted=0x0 exit=2147549183 service-exit=0 check-point=0 wait-hint=0\n");
  EXPECT_EQ(Scmctl({"--table", table, "interrogate", "Idle"}).code, scmctl::kRefused);
  EXPECT_EQ(Scmctl({"--table", table, "start", "Idle", "--program", (scratch.path() / "none").string()}).out,
            "Idle: start refused: error 2\n");
  std::ofstream(table) << "service=Broken\nmystery=1\n";
  const Ran broken = Scmctl({"--table", table, "status", "Broken"});
  EXPECT_EQ(broken.code, scmctl::kTableFailed);
  EXPECT_EQ(broken.err, "scmctl: service table line 2: unknown key mystery\n");
}

// The usage ends with the exit statuses, in the README's scheme.
TEST(ScmctlTest, HelpListsTheExitStatuses) {
  const Ran help = Scmctl({"--help"});
  EXPECT_EQ(help.code, scmctl::kDone);
  EXPECT_TRUE(help.out.starts_with("usage: scmctl --table <path> COMMAND\n")) << help.out;
  EXPECT_TRUE(help.out.ends_with("\nexit status: 0 done; 1 the manager or the service refused (a Win32 error), or the "
                                 "table could not\n             be read or written, or is malformed; 2 a bad command "
                                 "line, nothing changed\n"))
      << help.out;
}

// A service without a process lives in the table alone: the tools install, start, stop, mark and
// remove it.
TEST(ScmctlTest, AServiceWithoutAProcessIsPlayedInTheTable) {
  testing_support::ScratchDir scratch;
  const std::string table = (scratch.path() / "services").string();
  struct Step {
    std::vector<std::string> words;
    int code;
    const char* out;
  };
  const Step steps[] = {
      {{"start", "MpsSvc"}, scmctl::kUsageError, ""},
      {{"mark-delete", "MpsSvc"}, scmctl::kRefused, "MpsSvc: mark-delete refused: error 1060\n"},
      {{"remove", "MpsSvc"}, scmctl::kRefused, "MpsSvc: remove refused: error 1060\n"},
      {{"install", "MpsSvc"}, scmctl::kDone, "MpsSvc: installed\n"},
      {{"install", "MpsSvc"}, scmctl::kRefused, "MpsSvc: install refused: error 1073\n"},
      {{"start", "MpsSvc"},
       scmctl::kDone,
       "MpsSvc: started, state=RUNNING accepted=0x1 exit=0 service-exit=0 check-point=0 wait-hint=0\n"},
      {{"stop", "MpsSvc"},
       scmctl::kDone,
       "MpsSvc: stopped, state=STOPPED accepted=0x0 exit=0 service-exit=0 check-point=0 wait-hint=0\n"},
      {{"mark-delete", "MpsSvc"}, scmctl::kDone, "MpsSvc: marked for deletion\n"},
      {{"remove", "MpsSvc"}, scmctl::kDone, "MpsSvc: removed\n"},
      {{"status", "MpsSvc"}, scmctl::kRefused, "MpsSvc: status refused: error 1060\n"},
  };
  for (const Step& step : steps) {
    std::vector<std::string> words{"--table", table};
    words.insert(words.end(), step.words.begin(), step.words.end());
    const Ran ran = Scmctl(words);
    EXPECT_EQ(ran.code, step.code) << step.words[0];
    EXPECT_EQ(ran.out, step.out) << step.words[0];
  }
}

// A real pellhaven process, started and stopped through the table, with a live registry file and
// the Moriad double's state file (protection on).
class PellhavenProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scratch_.path() / "sandbox");
    std::ofstream(scratch_.path() / "moriad.state") << "mode=answers\nstate=1\n";
    registry_.attach(registry_file_);
  }

  Ran Scm(std::vector<std::string> words) {
    words.insert(words.begin(), {"--table", table_});
    return Scmctl(words);
  }

  Ran Start() {
    return Scm({"start", "Pellhaven", "--program", PELLHAVEN_PATH, "--sandbox", (scratch_.path() / "sandbox").string(),
                "--registry", registry_file_.string(), "--moriad-state", (scratch_.path() / "moriad.state").string()});
  }

  bool GuardExists() { return registry_.key_exists(kGuard); }

  static constexpr char16_t kGuard[] =
      u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\services\\Pellhaven\\WatchDogGuard";
  testing_support::ScratchDir scratch_;
  std::string table_ = (scratch_.path() / "services").string();
  std::filesystem::path registry_file_ = scratch_.path() / "registry.txt";
  platform::Registry registry_;
};

TEST_F(PellhavenProcessTest, StopIsRefusedUntilStopAcceptAndTheGuardGoesAtExit) {
  const Ran started = Start();
  ASSERT_EQ(started.code, scmctl::kDone) << started.out << started.err;
  EXPECT_EQ(started.out, "Pellhaven: started, state=RUNNING accepted=0x4 exit=0 service-exit=0 check-point=0 wait-hint=0\n");
  EXPECT_TRUE(GuardExists());
  EXPECT_TRUE(registry_.key_is_volatile(kGuard));
  EXPECT_EQ(Scm({"stop", "Pellhaven"}).out, "Pellhaven: STOP refused: error 1052\n");
  registry_.put_dword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Pellhaven\\Parameters", "StopAccept", 1);
  EXPECT_EQ(Scm({"interrogate", "Pellhaven"}).out, "Pellhaven: INTERROGATE taken\n");
  EXPECT_EQ(Scm({"stop", "Pellhaven"}).out, "Pellhaven: STOP taken\nPellhaven: process ended\n");
  EXPECT_FALSE(GuardExists());
  EXPECT_EQ(Scm({"status", "Pellhaven"}).out,
            "Pellhaven: state=START_PENDING accepted=0x0 exit=0 service-exit=0 check-point=0 wait-hint=0\n"
            "Pellhaven: state=RUNNING accepted=0x4 exit=0 service-exit=0 check-point=0 wait-hint=0\n"
            "Pellhaven: state=RUNNING accepted=0x5 exit=0 service-exit=0 check-point=0 wait-hint=0\n"
            "Pellhaven: state=STOP_PENDING accepted=0x5 exit=0 service-exit=0 check-point=0 wait-hint=0\n"
            "Pellhaven: state=STOPPED accepted=0x5 exit=0 service-exit=0 check-point=0 wait-hint=0\n");
}

TEST_F(PellhavenProcessTest, TerminationArrivesAsShutdown) {
  ASSERT_EQ(Start().code, scmctl::kDone);
  EXPECT_EQ(Start().out, "Pellhaven: start refused: error 1056\n");
  const int64_t pid = svc::ServiceTable(table_).find("Pellhaven")->pid;
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  EXPECT_TRUE(svc::wait_for_process_end(svc::ServiceTable(table_), "Pellhaven"));
  const std::vector<svc::StatusRecord> records = svc::ServiceTable(table_).find("Pellhaven")->records;
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].state, svc::kStopPending);
  EXPECT_EQ(records[3].state, svc::kStopped);
  EXPECT_FALSE(GuardExists());
}

TEST_F(PellhavenProcessTest, AfterACrashTheGuardGoesAtTheNextReboot) {
  ASSERT_EQ(Start().code, scmctl::kDone);
  const int64_t pid = svc::ServiceTable(table_).find("Pellhaven")->pid;
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  EXPECT_TRUE(svc::wait_for_process_end(svc::ServiceTable(table_), "Pellhaven"));
  EXPECT_TRUE(GuardExists());
  registry_.reboot();
  EXPECT_FALSE(GuardExists());
  EXPECT_TRUE(registry_.key_exists(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\services\\Pellhaven"));
}

}  // namespace scmctl_test
