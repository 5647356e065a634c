// A run's events and its summary, in process: what the summary folds from them, the rows it prints
// and records, the drivers' log lines it counts and the names of audit lines.

#include "output/run_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/scratch.h"

namespace {

// Each line of the file without its line end; a file that cannot be opened gives none.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A conversation event with both sides, which fold reads with at and so needs.
nphost::Event conversation(const char* verdict, unsigned delivered_out, unsigned carried_out, unsigned delivered_in,
                           unsigned carried_in) {
  return {{"event", "conversation"},
          {"verdict", verdict},
          {"to_peer", {{"delivered", delivered_out}, {"carried", carried_out}}},
          {"to_application", {{"delivered", delivered_in}, {"carried", carried_in}}}};
}

// Worked totals: to the peer 10+0+1=11 delivered and 0+4+0=4 withheld; to the application 5+0+1=6
// delivered and 3+0+0=3 withheld.
TEST(RunEventsTest, TheSummaryFoldsTheEventsAndRecordsEachRow) {
  const testing_support::ScratchDir scratch;
  nphost::reset_events();
  // Opened before any event is recorded, so every one of them reaches the file.
  nphost::write_events_to(scratch / "events.jsonl");
  nphost::record_event(conversation("closed", 10, 10, 5, 8));
  nphost::record_event(conversation("refused", 0, 4, 0, 0));
  nphost::record_event(conversation("closed", 1, 1, 1, 1));
  for (const char* name : {"Connection allowed", "Connection allowed", "SMBClient Denied"}) {
    nphost::record_event({{"event", "audit"}, {"name", name}});
  }
  nphost::record_event({{"event", "user_mode_notice"}, {"reply_awaited", true}});
  nphost::record_event({{"event", "user_mode_notice"}, {"reply_awaited", false}});
  nphost::record_event({{"event", "user_mode_answer"}, {"number", 1}});
  for (const char* line : {
           "[Corbel] | 03E8.0104 | /process_monitor.cpp:656 | dbg  | Resent 2 notifications, result: 0",
           "[Corbel] | 0004.01A0 | s/interface_name.cpp:58  | err  | RtlQueryRegistryValues failed: 0xC0000034",
           "[Gatrel] | 0004.019C^| ablished_callout.cpp:83  | err  | VconnGetConnectionDataInspector failed",
           "[Gatrel] | 0004.0120 | deferred_actions.cpp:27  | warn | a warning",
           "not a line of the drivers' log | err",
       }) {
    // Of these five, the dbg line counts nowhere, the warn line is the one warning, the line with
    // a single bar has no level at all, and of the two err lines only the Gatrel one is counted
    // unexpected and listed under the row; its '^' form still parses.
    nphost::count_driver_line(line);
  }

  // say writes to standard output, which is not diverted here, so the whole summary is captured.
  testing::internal::CaptureStdout();
  // The expected output shows no line number, as log_line_numbers finds no matching line at
  // out/drivers.log.
  nphost::print_summary("out/drivers.log", 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "nphost: summary\n"
            "  conversations        3: closed 2, refused 1\n"
            "  to the peer          11 byte(s) delivered, 4 withheld\n"
            "  to the application   6 byte(s) delivered, 3 withheld\n"
            "  audit lines          3: Connection allowed 2, SMBClient Denied 1\n"
            "  user mode            asked 2 (1 awaiting a reply), answered 1\n"
            "  pool blocks left     2\n"
            "  driver log           out/drivers.log: 1 warning(s), 1 expected error(s), 1 unexpected error(s)\n"
            "    unexpected, [Gatrel] | 0004.019C^| ablished_callout.cpp:83  | err  | VconnGetConnectionDataInspector "
            "failed\n");
  // Resetting closes the events file before it is read back.
  nphost::reset_events();

  const std::vector<std::string> events = lines_of(scratch / "events.jsonl");
  // The file holds the recorded events in order, then the driver_log and pool events, then one
  // summary event for each row; with no cause words noted there is no cause event.
  const std::vector<std::string> expected = {
      R"({"event":"conversation","verdict":"closed","to_peer":{"delivered":10,"carried":10},"to_application":{"delivered":5,"carried":8}})",
      R"({"event":"conversation","verdict":"refused","to_peer":{"delivered":0,"carried":4},"to_application":{"delivered":0,"carried":0}})",
      R"({"event":"conversation","verdict":"closed","to_peer":{"delivered":1,"carried":1},"to_application":{"delivered":1,"carried":1}})",
      R"({"event":"audit","name":"Connection allowed"})",
      R"({"event":"audit","name":"Connection allowed"})",
      R"({"event":"audit","name":"SMBClient Denied"})",
      R"({"event":"user_mode_notice","reply_awaited":true})",
      R"({"event":"user_mode_notice","reply_awaited":false})",
      R"({"event":"user_mode_answer","number":1})",
      R"({"event":"driver_log","warnings":1,"expected_errors":1,"unexpected_errors":1,"file":"out/drivers.log"})",
      R"({"event":"pool","blocks_left":2})",
      R"({"event":"summary","row":"conversations","count":3,"by_verdict":{"closed":2,"refused":1}})",
      R"({"event":"summary","row":"to the peer","delivered":11,"withheld":4})",
      R"({"event":"summary","row":"to the application","delivered":6,"withheld":3})",
      R"({"event":"summary","row":"audit lines","count":3,"by_event":{"Connection allowed":2,"SMBClient Denied":1}})",
      R"({"event":"summary","row":"user mode","asked":2,"replies_awaited":1,"answered":1})",
      R"({"event":"summary","row":"pool blocks left","count":2})",
      R"({"event":"summary","row":"driver log","warnings":1,"expected_errors":1,"unexpected_errors":1})",
  };
  EXPECT_EQ(events, expected);
}

// No events file is open, so only the printed summary is checked; the empty path reads "printed
// above", and zero conversations and audit lines print no colon or list.
TEST(RunEventsTest, NothingRecordedMakesASummaryOfNothing) {
  nphost::reset_events();
  testing::internal::CaptureStdout();
  nphost::print_summary("", 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "nphost: summary\n"
            "  conversations        0\n"
            "  to the peer          0 byte(s) delivered, 0 withheld\n"
            "  to the application   0 byte(s) delivered, 0 withheld\n"
            "  audit lines          0\n"
            "  user mode            asked 0 (0 awaiting a reply), answered 0\n"
            "  pool blocks left     0\n"
            "  driver log           printed above: 0 warning(s), 0 expected error(s), 0 unexpected error(s)\n");
  nphost::reset_events();
}

// A replay's frames that reached no transport or stream layer make a row of their own after the
// conversations, summed over its captures, each kind named.
TEST(RunEventsTest, TheReplaysFramesThatReachedNoTransportHaveARow) {
  const testing_support::ScratchDir scratch;
  nphost::reset_events();
  nphost::write_events_to(scratch / "events.jsonl");
  // Fields like capture and frames go to the file, but fold reads only the frame kinds and
  // untracked.
  nphost::record_event({{"event", "replayed"}, {"capture", "a"}, {"frames", 20}, {"mac_layer_only", 4},
                        {"not_readdressed", 3}, {"unparsable", 1}, {"cut_by_snap_length", 0}});
  nphost::record_event({{"event", "replayed"}, {"capture", "b"}, {"frames", 9}, {"mac_layer_only", 2},
                        {"not_readdressed", 0}, {"unparsable", 0}, {"cut_by_snap_length", 7}});
  testing::internal::CaptureStdout();
  nphost::print_summary("", 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  nphost::reset_events();
  // The replay row sits between the conversations row and the to the peer row: 4+2=6 at the MAC
  // layer only, 3+0=3 not re-addressed, 1 unparsable and 0+7=7 cut, 14 frames in all; its name is
  // longer than 20 columns, so one blank follows it.
  EXPECT_NE(printed.find("  conversations        0\n"
                         "  reached no transport or stream layer 14 frame(s): 6 at the MAC layer only (3 not "
                         "re-addressed), 1 unparsable, 7 cut by the snap length\n"
                         "  to the peer "),
            std::string::npos)
      << printed;
  const std::vector<std::string> events = lines_of(scratch / "events.jsonl");
  EXPECT_NE(std::find(events.begin(), events.end(),
                      R"({"event":"summary","row":"reached no transport or stream layer","count":14,)"
                      R"("mac_layer_only":6,"not_readdressed":3,"unparsable":1,"cut_by_snap_length":7})"),
            events.end());
}

// A replay's conversations with no opening captured count apart: the row says how many of all were
// tracked.
TEST(RunEventsTest, TheConversationsRowCountsTheUntrackedApart) {
  // Each case records its conversations, then one replayed event for each capture's untracked
  // count, which fold sums.
  const struct {
    std::vector<const char*> verdicts;
    std::vector<size_t> untracked;  // each capture's
    std::string row;
    std::string event;
  } cases[] = {
      {{}, {40}, "0 tracked of 40", R"({"event":"summary","row":"conversations","count":0,"by_verdict":{},"untracked":40})"},
      {{"closed"},
       {2, 0},
       "1 tracked of 3: closed 1",
       R"({"event":"summary","row":"conversations","count":1,"by_verdict":{"closed":1},"untracked":2})"},
      {{"closed"}, {0}, "1: closed 1", R"({"event":"summary","row":"conversations","count":1,"by_verdict":{"closed":1}})"},
  };
  // Each case starts from a reset recorder and its own events file, so no counts carry over
  // between cases.
  for (const auto& c : cases) {
    const testing_support::ScratchDir scratch;
    nphost::reset_events();
    nphost::write_events_to(scratch / "events.jsonl");
    for (const char* verdict : c.verdicts) nphost::record_event(conversation(verdict, 1, 1, 1, 1));
    // These replayed events also bring the replay row in, which the checks below do not look at.
    for (size_t untracked : c.untracked) nphost::record_event({{"event", "replayed"}, {"untracked", untracked}});
    testing::internal::CaptureStdout();
    nphost::print_summary("", 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    nphost::reset_events();
    // The leading line end makes the match begin at the row's start.
    EXPECT_NE(printed.find("\n  conversations        " + c.row + "\n"), std::string::npos) << printed;
    const std::vector<std::string> events = lines_of(scratch / "events.jsonl");
    // The untracked field appears only when the sum is not 0, as the last case's event shows.
    EXPECT_NE(std::find(events.begin(), events.end(), c.event), events.end()) << c.row;
  }
}

// A driver's error line as the debug sink gives it.
std::string error_line(const std::string& message) {
  // Uses the '^' form before the second bar, which level_and_message still reads as level err.
  return "[Gatrel] | 0004.019C^| some_file.cpp:83      | err  | " + message;
}

// The summary's driver-log row after the lines were counted under the causes noted.
std::string driver_log_row(const std::vector<nphost::SetUp>& noted, const std::vector<std::string>& messages,
                           const std::filesystem::path& log = {}) {
  // Set-ups are noted before any line is counted, and no events file is open.
  nphost::reset_events();
  for (nphost::SetUp set_up : noted) nphost::note_set_up(set_up);
  for (const std::string& message : messages) nphost::count_driver_line(error_line(message));
  testing::internal::CaptureStdout();
  nphost::print_summary(log, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  nphost::reset_events();
  // Everything from the driver-log row to the end, so the unexpected lines after it are part of
  // the result.
  return out.substr(out.find("  driver log"));
}

// An error line counts as expected when the table has its text, status included, for a set-up the
// run noted (or for every run), as many times as the row allows: any number while its set-up
// holds, or one for each time its cause was noted; any other error line counts as unexpected.
TEST(RunEventsTest, AnErrorLineIsExpectedOnlyUnderItsSetUpAndAsOftenAsItsCauses) {
  using nphost::SetUp;
  const std::string auth = "Auth validation failed: 0xC0000001";
  const std::string finalize = "FilterFinalize failed: 0xC0000001";
  const std::string removal = "pCompositeHandler->remove_subhandler failed: 0xC0000225";
  const std::string user_control = "Component_Singleton_Get_User_Control failed: 0xC0000225";
  const struct {
    const char* name;
    std::vector<SetUp> noted;
    std::vector<std::string> messages;
    size_t expected;
  } cases[] = {
      {"a set-up's line", {SetUp::kNoUserModeClient}, {user_control}, 1},
      {"any number while the set-up holds", {SetUp::kNoUserModeClient}, {user_control, user_control, user_control}, 3},
      {"without its set-up", {}, {user_control}, 0},
      {"under another set-up", {SetUp::kSmbGate}, {user_control}, 0},
      {"another status", {SetUp::kNoUserModeClient}, {"Component_Singleton_Get_User_Control failed: 0xC0000002"}, 0},
      {"one a cause", {SetUp::kUnprotectedPeer, SetUp::kUnprotectedPeer}, {auth, auth}, 2},
      {"past the causes' count", {SetUp::kUnprotectedPeer}, {auth, auth, auth}, 1},
      {"a cause of another row", {SetUp::kMalformedPackets}, {auth}, 0},
      {"two causes of one line", {SetUp::kMalformedPackets, SetUp::kUnprotectedPeer}, {finalize, finalize, finalize}, 2},
      {"a gate that never activated", {SetUp::kGateNeverActivated}, {removal}, 1},
      {"no gate that never activated", {}, {removal}, 0},
      {"an optional list or base missing", {}, {"PktSignatures_Reload failed: 0xC0000034"}, 0},
      {"a registry value of every run", {}, {"VconnGetConnectionDataInspector failed: 0xC01C0007"}, 1},
      {"an OS profile's layers", {SetUp::kOsProfileLacksLayers}, {"RegisterCallout failed: 0xC0220004"}, 1},
      {"an OS profile's layers present", {}, {"RegisterCallout failed: 0xC0220004"}, 0},
      {"an empty message", {}, {""}, 0},
  };
  // Every counted line is expected or unexpected, so the unexpected count is the messages less the
  // expected ones, e.g. three finalize lines with two causes noted give 2 and 1.
  for (const auto& c : cases) {
    const std::string row = driver_log_row(c.noted, c.messages);
    EXPECT_NE(row.find(std::to_string(c.expected) + " expected error(s), " +
                       std::to_string(c.messages.size() - c.expected) + " unexpected error(s)\n"),
              std::string::npos)
        << c.name << "\n"
        << row;
  }
}

// A line expected once component 1 is gone is unexpected before.
TEST(RunEventsTest, ALineExpectedAfterItsSetUpIsUnexpectedBefore) {
  // The first line is counted before the set-up is noted and stays unexpected even after the note;
  // the two later ones are expected, giving 2 and 1.
  const std::string message = "KmToUmNotifyClient failed: 0xC0000225";
  nphost::reset_events();
  nphost::count_driver_line(error_line(message));
  nphost::note_set_up(nphost::SetUp::kUserModeClientGone);
  nphost::count_driver_line(error_line(message));
  nphost::count_driver_line(error_line(message));
  testing::internal::CaptureStdout();
  nphost::print_summary("", 0);
  const std::string out = testing::internal::GetCapturedStdout();
  nphost::reset_events();
  EXPECT_NE(out.find("2 expected error(s), 1 unexpected error(s)\n"), std::string::npos) << out;
}

// After the driver-log row: the first five unexpected lines, each with its line number in the log,
// and how many more there were; a line within its causes' count is not among them.
TEST(RunEventsTest, TheFirstUnexpectedLinesFollowTheDriverLogRowWithTheirPlaceInTheLog) {
  const testing_support::ScratchDir scratch;
  const std::filesystem::path log = scratch / "drivers.log";
  // One auth line, expected once under the single noted cause, then seven routines whose lines
  // count as unexpected.
  std::vector<std::string> messages = {"Auth validation failed: 0xC0000001"};
  for (int i = 1; i <= 7; ++i) messages.push_back("Some_Routine failed: 0xC000000" + std::to_string(i));
  {
    std::ofstream file(log);
    file << "nphost: a line of nphost's\n";
    for (const std::string& message : messages) file << error_line(message) << "\n[Gatrel] | 0004.019C | x.cpp:1 | info | between\n";
  }
  const std::string row = driver_log_row({nphost::SetUp::kUnprotectedPeer}, messages, log);
  std::string expected = "  driver log           " + log.string() +
                         ": 0 warning(s), 1 expected error(s), 7 unexpected error(s)\n";
  for (int i = 1; i <= 5; ++i) {
    expected += "    unexpected, line " + std::to_string(2 + 2 * i) + ": " + error_line(messages[i]) + "\n";
  }
  // 7 unexpected less the 5 listed.
  expected += "    and 2 more unexpected\n";
  EXPECT_EQ(row, expected);
  // On the terminal (no log file) the lines come without a number.
  const std::string terminal = driver_log_row({}, {"Some_Routine failed: 0xC0000001"});
  EXPECT_NE(terminal.find("\n    unexpected, " + error_line("Some_Routine failed: 0xC0000001") + "\n"), std::string::npos)
      << terminal;
  // An unexpected line with the text of an expected one before it is numbered at its own place.
  const std::string auth = "Auth validation failed: 0xC0000001";
  std::ofstream(log) << "nphost: a line of nphost's\n" << error_line(auth) << "\n" << error_line(auth) << "\n";
  const std::string repeated = driver_log_row({nphost::SetUp::kUnprotectedPeer}, {auth, auth}, log);
  EXPECT_NE(repeated.find("\n    unexpected, line 3: " + error_line(auth) + "\n"), std::string::npos) << repeated;
}

// The first case is named by its OptData message; the second and third have an empty OptData, so
// module and access name them; an empty line gives one empty field and so a single blank.
TEST(RunEventsTest, AnAuditLineIsNamedByItsMessageOrElseItsModuleAndAccess) {
  const struct {
    const char* line;
    const char* name;
  } cases[] = {
      {"Loc=10.0.0.5:49190 -> Rem=10.20.0.7:445 P=6 | TDI&WFP | Obj= | Subj=anonymous | Access=Allowed | "
       "OptNumData=0 | OptData: 'Connection allowed' | RuleID: '2E4F6A8C-0B1D-4E3F-9A5C-7D9E1F3B5A70' | "
       "Actions: [write_event] ",
       "Connection allowed"},
      {"Loc=0.0.0.0:0 -> Rem=192.0.2.20:0 P=0 | SMBClient | Obj= | Subj=CONTOSO\\carol | Access=Denied | "
       "OptNumData=0 | OptData: '' | RuleID: '00000000-0000-0000-0000-000000000000' | Actions: [write_event] ",
       "SMBClient Denied"},
      {"Loc=10.0.0.5:49192 -> Rem=10.20.0.7:445 P=6 | TDI&WFP | Obj= | Subj=anonymous | Access=Denied | "
       "OptNumData=3 | OptData: '' | RuleID: '00000000-0000-0000-0000-000000000000' | Actions: [write_event] ",
       "TDI&WFP Denied"},
      {"", " "},
  };
  for (const auto& c : cases) EXPECT_EQ(nphost::audit_event_name(c.line), c.name) << c.line;
}

TEST(RunEventsTest, AnEventsFileThatCannotBeMadeIsRefused) {
  const testing_support::ScratchDir scratch;
  // The folder does not exist, so the open fails and write_events_to throws.
  EXPECT_THROW(nphost::write_events_to(scratch / "no such folder" / "events.jsonl"), std::runtime_error);
  // Leaves the recorder with no file and empty counts for the tests after it.
  nphost::reset_events();
}

}  // namespace
