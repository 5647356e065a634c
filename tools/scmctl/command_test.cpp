/*
 * Tests scmctl by calling scmctl::run in this process through Scmctl, which passes it a command
 * line and collects its exit code and both streams as text. One test instead spawns the built
 * scmctl binary, so that it can watch scmctl's real standard streams. Every test works in its own
 * ScratchDir, which holds the service table, the sandbox and the registry files. No state passes
 * between tests except the process environment, which one test changes and then restores. The
 * usage cases check that a bad command line leaves the scratch folder empty of output, the
 * table-only cases take a service without a process through its whole life, and
 * PellhavenProcessTest starts the real pellhaven program and then sends it controls, reads its
 * status history and inspects the live registry it uses.
 */
#include "command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/registry.h"
#include "base/service_table.h"
#include "testing/support/scratch.h"

namespace scmctl_test {

namespace svc = platform::services;

// The result of one in-process run: the exit code and everything written to each stream.
struct Ran {
  int code;
  std::string out;
  std::string err;
};

// The views in `arguments` point into `words`, which lives until this function returns, so they
// stay valid for the whole call to run.
Ran Scmctl(std::vector<std::string> words) {
  std::vector<std::string_view> arguments(words.begin(), words.end());
  std::ostringstream out;
  std::ostringstream err;
  const int code = scmctl::run(arguments, out, err);
  return {code, out.str(), err.str()};
}

// `name` becomes the suffix of the test's name, and `error` is the expected first line of the
// error stream without its "scmctl: " prefix.
struct UsageCase {
  const char* name;
  std::vector<std::string> words;
  const char* error;
};

class ScmctlUsageTest : public ::testing::TestWithParam<UsageCase> {};

// Only the first line of the error stream is compared, because the usage text follows it. The two
// existence checks prove that the refusal came before any table or log folder was written.
TEST_P(ScmctlUsageTest, RefusesBeforeTouchingAnything) {
  testing_support::ScratchDir scratch;
  std::vector<std::string> words = GetParam().words;
  // "SCRATCH" in a word or the error stands for the scratch folder.
  const auto in_scratch = [&scratch](std::string text) {
    // Only the first occurrence is replaced, and 7 is the length of "SCRATCH". For example,
    // "SCRATCH/missing.reg" becomes "<scratch path>/missing.reg".
    if (const size_t at = text.find("SCRATCH"); at != std::string::npos) text.replace(at, 7, scratch.path().string());
    return text;
  };
  for (std::string& word : words) {
    // TABLE is replaced only when it is the whole word, and it always points at a file that does
    // not exist yet.
    word = word == "TABLE" ? (scratch.path() / "services").string() : in_scratch(word);
  }
  const std::string error = in_scratch(std::string("scmctl: ") + GetParam().error);
  const Ran ran = Scmctl(words);
  EXPECT_EQ(ran.code, scmctl::kUsageError);
  // If the error has no newline, find gives npos and substr keeps the whole text.
  EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), error);
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "services"));
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "service-manager"));
}

// The name generator turns each case into a test such as
// Cases/ScmctlUsageTest.RefusesBeforeTouchingAnything/NoTable. In the last case the sandbox is
// valid, so the refusal is due to the missing registry file alone.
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
                                "shutdown takes at most a service's name"},
                      UsageCase{"StartRegistryMissing",
                                {"--table", "TABLE", "start", "A", "--program", "p", "--sandbox", "SCRATCH",
                                 "--registry", "SCRATCH/missing.reg"},
                                "--registry SCRATCH/missing.reg: no such file"}),
    [](const ::testing::TestParamInfo<UsageCase>& case_info) { return std::string(case_info.param.name); });

// Each answer is checked against a table built step by step: first the table is empty, then it has
// a record written directly, and last it holds a line that does not parse.
TEST(ScmctlTest, AnswersForServicesItDoesNotKnowOrThatDoNotRun) {
  testing_support::ScratchDir scratch;
  const std::string table = (scratch.path() / "services").string();
  EXPECT_EQ(Scmctl({"--table", table, "stop", "Missing"}).out,
            "Missing: STOP refused: error 1060: The specified service does not exist as an installed service.\n");
  svc::ServiceTable(table).change("Idle", [](svc::ServiceEntry& entry) {
    // The record's fields print in the order shown by the status line below: state 1 prints as
    // STOPPED, and 0x8000ffff prints in decimal as exit=2147549183.
    entry.records.push_back({0x10, 1, 0, 0x8000ffff, 0, 0, 0});
  });
  const Ran status = Scmctl({"--table", table, "status", "Idle"});
  EXPECT_EQ(status.code, scmctl::kDone);
  EXPECT_EQ(status.out, "Idle: state=STOPPED accepted=0x0 exit=2147549183 service-exit=0 check-point=0 wait-hint=0\n");
  EXPECT_EQ(Scmctl({"--table", table, "interrogate", "Idle"}).out,
            "Idle: INTERROGATE refused: error 1062: The service has not been started.\n");
  // The program does not exist. The log line is printed before the refusal, so the log's folder is
  // made before the launch fails with error 2.
  EXPECT_EQ(Scmctl({"--table", table, "start", "Idle", "--program", (scratch.path() / "none").string(), "--sandbox",
                    scratch.path().string()})
                .out,
            "Idle: standard output and error to " + (scratch.path() / "service-manager" / "Idle" / "output.log").string() +
                "\nIdle: start refused: error 2: The system cannot find the file specified.\n");
  // The file is overwritten with a second line whose key is unknown. The parse error names that
  // line, and the run exits with kTableFailed, whose value equals kRefused.
  std::ofstream(table) << "service=Broken\nmystery=1\n";
  const Ran broken = Scmctl({"--table", table, "status", "Broken"});
  EXPECT_EQ(broken.code, scmctl::kTableFailed);
  EXPECT_EQ(broken.err, "scmctl: service table line 2: unknown key mystery\n");
}

// A process's service needs a sandbox for its log: --sandbox, else the one scmctl's environment names.
TEST(ScmctlTest, StartingAProcessNeedsASandbox) {
  // The inherited NP_UM_SANDBOX_ROOT is saved and restored right after the run, so the tests that
  // follow see the environment they started with.
  testing_support::ScratchDir scratch;
  const char* inherited = std::getenv("NP_UM_SANDBOX_ROOT");
  const std::optional<std::string> saved = inherited ? std::optional<std::string>(inherited) : std::nullopt;
  ::unsetenv("NP_UM_SANDBOX_ROOT");
  const Ran ran = Scmctl({"--table", (scratch.path() / "services").string(), "start", "A", "--program", "p"});
  if (saved) ::setenv("NP_UM_SANDBOX_ROOT", saved->c_str(), 1);
  EXPECT_EQ(ran.code, scmctl::kUsageError);
  EXPECT_TRUE(ran.err.starts_with("scmctl: start needs --sandbox (or NP_UM_SANDBOX_ROOT): the service's log goes "
                                  "there\nusage: "))
      << ran.err;
  // The refusal comes before anything is written, so the scratch folder stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// The usage ends with the exit statuses, in the README's scheme.
TEST(ScmctlTest, HelpListsTheExitStatuses) {
  // Help is not an error: it goes to `out` and exits with kDone.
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
  // The steps run in order against one table, and each step depends on the ones before it. For
  // example, the second install is refused with 1073 only because the first one succeeded.
  testing_support::ScratchDir scratch;
  const std::string table = (scratch.path() / "services").string();
  const std::string kNotInstalled = ": The specified service does not exist as an installed service.\n";
  struct Step {
    std::vector<std::string> words;
    int code;
    std::string out;
  };
  // The first start gives no --program for a service the table does not have, so it is a usage
  // error and prints nothing to `out`.
  const Step steps[] = {
      {{"start", "MpsSvc"}, scmctl::kUsageError, ""},
      {{"mark-delete", "MpsSvc"}, scmctl::kRefused, "MpsSvc: mark-delete refused: error 1060" + kNotInstalled},
      {{"remove", "MpsSvc"}, scmctl::kRefused, "MpsSvc: remove refused: error 1060" + kNotInstalled},
      {{"install", "MpsSvc"}, scmctl::kDone, "MpsSvc: installed\n"},
      {{"install", "MpsSvc"},
       scmctl::kRefused,
       "MpsSvc: install refused: error 1073: The specified service already exists.\n"},
      {{"start", "MpsSvc"},
       scmctl::kDone,
       "MpsSvc: started, state=RUNNING accepted=0x1 exit=0 service-exit=0 check-point=0 wait-hint=0\n"},
      {{"stop", "MpsSvc"},
       scmctl::kDone,
       "MpsSvc: stopped, state=STOPPED accepted=0x0 exit=0 service-exit=0 check-point=0 wait-hint=0\n"},
      {{"mark-delete", "MpsSvc"}, scmctl::kDone, "MpsSvc: marked for deletion\n"},
      {{"remove", "MpsSvc"}, scmctl::kDone, "MpsSvc: removed\n"},
      {{"status", "MpsSvc"}, scmctl::kRefused, "MpsSvc: status refused: error 1060" + kNotInstalled},
  };
  // The step's command word is streamed into each failure message, so a failing step can be told
  // apart from the others.
  for (const Step& step : steps) {
    std::vector<std::string> words{"--table", table};
    words.insert(words.end(), step.words.begin(), step.words.end());
    const Ran ran = Scmctl(words);
    EXPECT_EQ(ran.code, step.code) << step.words[0];
    EXPECT_EQ(ran.out, step.out) << step.words[0];
  }
}

// A real pellhaven process, started and stopped through the table, with a registry file given
// (copied into the sandbox as the live registry) and the Moriad double's state file (protection on).
class PellhavenProcessTest : public ::testing::Test {
 protected:
  // StopAccept starts at 0, so pellhaven at first accepts no STOP. The file's text is compared
  // again after the run, to show that the given file was never written.
  static constexpr char kRegistryText[] =
      "; the registry a test host starts with\n"
      "[\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Pellhaven\\Parameters]\n"
      "\"StopAccept\"=dword:00000000\n";

  // The sandbox must exist and the Moriad state file and the registry file must be written before
  // any test calls Start.
  void SetUp() override {
    std::filesystem::create_directories(scratch_.path() / "sandbox");
    std::ofstream(scratch_.path() / "moriad.state") << "mode=answers\nstate=1\n";
    std::ofstream(registry_file_) << kRegistryText;
  }

  // Every command runs against this fixture's table, so the tests leave out --table.
  Ran Scm(std::vector<std::string> words) {
    words.insert(words.begin(), {"--table", table_});
    return Scmctl(words);
  }

  // Started, the live registry attached here too.
  Ran Start() {
    const Ran ran = Scm({"start", "Pellhaven", "--program", PELLHAVEN_PATH, "--sandbox",
                         (scratch_.path() / "sandbox").string(), "--registry", registry_file_.string(),
                         "--moriad-state", (scratch_.path() / "moriad.state").string()});
    // Attaching happens only after a successful start, because the live copy exists only then.
    // registry_ then reads and writes the same registry the service uses.
    if (ran.code == scmctl::kDone) registry_.attach(live_registry_);
    return ran;
  }

  // The two lines that start prints before its "started" line: first the live registry's source,
  // then the log file.
  std::string StartedLines() const {
    return "Pellhaven: live registry " + live_registry_.string() + ", a copy of " + registry_file_.string() +
           "\nPellhaven: standard output and error to " + (folder_ / "output.log").string() + "\n";
  }

  bool GuardExists() { return registry_.key_exists(kGuard); }

  static std::string Text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The guard key the service makes while it runs. The tests check whether it exists, whether it
  // is volatile and whether it is gone after the service exits or after a reboot.
  static constexpr char16_t kGuard[] =
      u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\services\\Pellhaven\\WatchDogGuard";
  testing_support::ScratchDir scratch_;
  std::string table_ = (scratch_.path() / "services").string();
  std::filesystem::path registry_file_ = scratch_.path() / "registry.reg";
  // The service's own folder in the sandbox, service-manager/NAME, which holds output.log and the
  // live registry.txt.
  std::filesystem::path folder_ = scratch_.path() / "sandbox" / "service-manager" / "Pellhaven";
  std::filesystem::path live_registry_ = folder_ / "registry.txt";
  platform::Registry registry_;
};

// STOP is refused, saying why and what stops the service instead, until StopAccept is set in
// the live registry; the file given stays as it was written, without a lock beside it.
TEST_F(PellhavenProcessTest, StopIsRefusedUntilStopAcceptAndTheGuardGoesAtExit) {
  // The accepted bits change from 0x4 (SHUTDOWN only, as the refusal says) to 0x5 once StopAccept
  // is set, where 0x5 is 0x4 plus 0x1 for STOP.
  const Ran started = Start();
  ASSERT_EQ(started.code, scmctl::kDone) << started.out << started.err;
  EXPECT_EQ(started.out, StartedLines() +
                             "Pellhaven: started, state=RUNNING accepted=0x4 exit=0 service-exit=0 check-point=0 "
                             "wait-hint=0\n");
  EXPECT_TRUE(GuardExists());
  EXPECT_TRUE(registry_.key_is_volatile(kGuard));
  EXPECT_EQ(Scm({"stop", "Pellhaven"}).out,
            "Pellhaven: STOP refused: error 1052: The requested control is not valid for this service.\n"
            "Pellhaven: it accepts no STOP now (accepted=0x4); it accepts SHUTDOWN: scmctl --table " +
                table_ + " shutdown Pellhaven\n");
  // The value is written into the live copy through registry_, not into registry_file_, which is
  // why the file's text still matches kRegistryText at the end.
  registry_.put_dword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Pellhaven\\Parameters", "StopAccept", 1);
  EXPECT_EQ(Scm({"interrogate", "Pellhaven"}).out, "Pellhaven: INTERROGATE taken\n");
  EXPECT_EQ(Scm({"stop", "Pellhaven"}).out, "Pellhaven: STOP taken\nPellhaven: process ended\n");
  EXPECT_FALSE(GuardExists());
  // The history lists the records oldest first, and it includes the RUNNING record with
  // accepted=0x5 that came between the two STOP attempts.
  EXPECT_EQ(Scm({"status", "Pellhaven"}).out,
            "Pellhaven: state=START_PENDING accepted=0x0 exit=0 service-exit=0 check-point=0 wait-hint=0\n"
            "Pellhaven: state=RUNNING accepted=0x4 exit=0 service-exit=0 check-point=0 wait-hint=0\n"
            "Pellhaven: state=RUNNING accepted=0x5 exit=0 service-exit=0 check-point=0 wait-hint=0\n"
            "Pellhaven: state=STOP_PENDING accepted=0x5 exit=0 service-exit=0 check-point=0 wait-hint=0\n"
            "Pellhaven: state=STOPPED accepted=0x5 exit=0 service-exit=0 check-point=0 wait-hint=0\n");
  EXPECT_EQ(Text(registry_file_), kRegistryText);
  EXPECT_FALSE(std::filesystem::exists(registry_file_.string() + ".lock"));
}

// What the refusal says works: SHUTDOWN stops a service that accepts no STOP.
TEST_F(PellhavenProcessTest, ShutdownStopsAServiceThatRefusesStop) {
  // The refused STOP must not change the service, so the SHUTDOWN that follows still finds it
  // running and stops it.
  ASSERT_EQ(Start().code, scmctl::kDone);
  EXPECT_EQ(Scm({"stop", "Pellhaven"}).code, scmctl::kRefused);
  EXPECT_EQ(Scm({"shutdown", "Pellhaven"}).out, "Pellhaven: SHUTDOWN taken\nPellhaven: process ended\n");
  EXPECT_EQ(svc::ServiceTable(table_).find("Pellhaven")->records.back().state, svc::kStopped);
}

// The service's standard streams go to its log, not to scmctl's: a piped scmctl ends once the
// service runs, while the service goes on. A program that ends at once leaves its words there.
TEST_F(PellhavenProcessTest, TheServicesStreamsGoToItsLog) {
  int pipe_ends[2];
  // O_CLOEXEC keeps the test's own pipe ends out of any child. dup2 gives scmctl's standard output
  // and error a copy of the write end without that flag.
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t streams;
  ::posix_spawn_file_actions_init(&streams);
  ::posix_spawn_file_actions_adddup2(&streams, pipe_ends[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&streams, pipe_ends[1], STDERR_FILENO);
  const std::string sandbox = (scratch_.path() / "sandbox").string();
  std::vector<std::string> words{SCMCTL_PATH, "--table", table_,   "start",   "Pellhaven",
                                 "--program", PELLHAVEN_PATH, "--sandbox", sandbox};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t scmctl = 0;
  // The child is the built scmctl binary, not run(), because only a separate process shows which
  // streams the service inherits.
  ASSERT_EQ(::posix_spawn(&scmctl, SCMCTL_PATH, &streams, nullptr, argv.data(), environ), 0);
  ::posix_spawn_file_actions_destroy(&streams);
  ::close(pipe_ends[1]);
  // The test closes its own write end before waiting. After scmctl exits, the only process that
  // could still hold the write end is the service.
  int status = 0;
  ASSERT_EQ(::waitpid(scmctl, &status, 0), scmctl);
  EXPECT_EQ(WEXITSTATUS(status), scmctl::kDone);
  // scmctl has ended: the pipe reaches its end at once unless the service holds it.
  ASSERT_EQ(::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK), 0);
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
  }
  EXPECT_EQ(got, 0) << "the service holds scmctl's output";
  ::close(pipe_ends[0]);
  // scmctl has ended but the service is still RUNNING, so the service outlived scmctl's streams.
  EXPECT_EQ(svc::current_state(*svc::ServiceTable(table_).find("Pellhaven")), svc::kRunning);
  EXPECT_EQ(Scm({"shutdown", "Pellhaven"}).code, scmctl::kDone);

  // A live registry that does not read: pellhaven says so on its standard error and ends.
  std::ofstream(registry_file_) << "[unclosed\n";
  const Ran refused = Start();
  EXPECT_EQ(refused.code, scmctl::kRefused);
  EXPECT_TRUE(refused.out.ends_with("Pellhaven: start refused: error 1053: The service did not respond to the start "
                                    "or control request in a timely fashion.\n"))
      << refused.out;
  // The service's complaint reaches output.log and not scmctl's streams, which is why it is read
  // from the file.
  EXPECT_TRUE(Text(folder_ / "output.log").starts_with("pellhaven: ")) << Text(folder_ / "output.log");
}

TEST_F(PellhavenProcessTest, TerminationArrivesAsShutdown) {
  ASSERT_EQ(Start().code, scmctl::kDone);
  // The second start prints only the refusal, with neither the registry line nor the log line, so
  // it stops before touching the sandbox.
  EXPECT_EQ(Start().out, "Pellhaven: start refused: error 1056: An instance of the service is already running.\n");
  const int64_t pid = svc::ServiceTable(table_).find("Pellhaven")->pid;
  // The status history ends with STOP_PENDING and then STOPPED, so SIGTERM is handled like a
  // SHUTDOWN control and the guard is removed at exit.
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
  // SIGKILL gives the service no chance to clean up, so the volatile guard survives the process.
  // Only reboot() removes it, and the service's own key is kept.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  EXPECT_TRUE(svc::wait_for_process_end(svc::ServiceTable(table_), "Pellhaven"));
  EXPECT_TRUE(GuardExists());
  registry_.reboot();
  EXPECT_FALSE(GuardExists());
  EXPECT_TRUE(registry_.key_exists(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\services\\Pellhaven"));
}

}  // namespace scmctl_test
