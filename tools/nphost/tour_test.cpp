// The tour: a scenario read in process (its settings, the command line's on top, and each scenario
// it refuses), and runs of the built nphost: --only, the stages' header lines and the events file.

#include "tour.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "nphost_child_test_support.h"
#include "testing/support/scratch.h"

namespace {

// Taken from a build definition, so the tests read the example files from wherever the build
// places them.
const std::string kExamplesDir = NPHOST_EXAMPLES_DIR;

// nphost tour's preparation for `arguments`, its registry files loaded into a store of its own.
nphost::Preparation tour_prepared(const std::vector<std::string>& arguments) {
  // A fresh registry for each call keeps registry files loaded by one preparation out of the next.
  platform::Registry registry;
  return nphost::prepare(arguments, registry);
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// when its path is returned.
std::filesystem::path written(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
  return file;
}

TEST(TourScenarioTest, ItsPathsAreTakenFromItsFolderAndTheCommandLineAddsToThem) {
  // The scenario supplies its own files and the command line adds a policy, a lives file and
  // another registry file.
  const nphost::Preparation prepared =
      tour_prepared({kExamplesDir + "/scenarios/main.json", "--policy", kExamplesDir + "/policy/frames.json", "--lives",
                     kExamplesDir + "/lives/telemetry.txt", kExamplesDir + "/registry/base.reg"});
  ASSERT_EQ(prepared.refusal, "");
  const nphost::Options& options = prepared.options;
  // The scenario's two registry files come first, then the command line's. base.reg appears twice,
  // showing duplicates are kept, not merged.
  EXPECT_EQ(options.registry_files, (std::vector<std::filesystem::path>{kExamplesDir + "/registry/base.reg",
                                                                        kExamplesDir + "/registry/hold_inbound.reg",
                                                                        kExamplesDir + "/registry/base.reg"}));
  // The scenario's policy is followed by the command line's frames.json. The "urls" input is set
  // by neither, so it reads empty.
  EXPECT_EQ(options.policy_files, (std::vector<std::filesystem::path>{kExamplesDir + "/policy/base.json",
                                                                      kExamplesDir + "/policy/frames.json"}));
  EXPECT_TRUE(options.component1);
  EXPECT_EQ(options.moriad_state, kExamplesDir + "/moriad/active.state");
  EXPECT_EQ(options.processes, kExamplesDir + "/processes/base.txt");
  EXPECT_EQ(options.file("conversation"), kExamplesDir + "/conversations/http.txt");
  EXPECT_EQ(options.file("lives"), kExamplesDir + "/lives/telemetry.txt");
  EXPECT_EQ(options.file("urls"), "");
  // Both JSON policies compiled into registry files, published in the order given.
  ASSERT_EQ(prepared.inputs.policy_files.size(), 2u);
  for (const std::filesystem::path& file : prepared.inputs.policy_files) {
    EXPECT_EQ(file.extension(), ".reg");
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
}

TEST(TourScenarioTest, EachExampleScenarioIsTaken) {
  // Directory order is unspecified, but each scenario is prepared on its own, so order does not
  // affect the result.
  for (const auto& entry : std::filesystem::directory_iterator(kExamplesDir + "/scenarios")) {
    EXPECT_EQ(tour_prepared({entry.path().string()}).refusal, "") << entry.path();
  }
}

TEST(TourScenarioTest, AFaultyScenarioIsRefusedWithOneLineNamingIt) {
  const testing_support::ScratchDir scratch;
  const std::string registry = "\"registry\": [\"" + kExamplesDir + "/registry/base.reg\"]";
  const std::string faulty_policy = written(scratch / "faulty.json", "{\"bogus\": 1}\n").string();
  // Each refusal reads "nphost: <scenario path>: <fault>" plus a newline. A truncated document and
  // a JSON array both give "not a JSON object". An existing stage without input ("block-page") and
  // a misspelt one ("lifes") give the same stage message.
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"[1, 2]", "not a JSON object"},
      {"{\"registry\": ", "not a JSON object"},
      {"{" + registry + ", \"colour\": \"blue\"}", "unknown key \"colour\""},
      {"{\"registry\": \"base.reg\"}", "\"registry\" is not a list of file names"},
      {"{" + registry + ", \"component1\": 1}", "\"component1\" is not true or false"},
      {"{" + registry + ", \"stages\": {\"block-page\": \"x.txt\"}}",
       "\"stages\": no stage \"block-page\" takes an input (nphost tour --list)"},
      {"{" + registry + ", \"stages\": {\"lifes\": \"x.txt\"}}",
       "\"stages\": no stage \"lifes\" takes an input (nphost tour --list)"},
      {"{" + registry + ", \"stages\": {\"lives\": 7}}", "\"lives\" is not a file name"},
  };
  for (const auto& c : cases) {
    // One scenario file is overwritten for each case, so every case is prepared from its own text
    // alone.
    const std::filesystem::path scenario = written(scratch / "scenario.json", c.text);
    EXPECT_EQ(tour_prepared({scenario.string()}).refusal, "nphost: " + scenario.string() + ": " + c.fault + "\n")
        << c.text;
  }
  // A JSON policy the compiler refuses: its fault as the compiler words it, naming the file.
  const std::filesystem::path scenario =
      written(scratch / "scenario.json", "{" + registry + ", \"policies\": [\"faulty.json\"]}");
  // rfind(prefix, 0) == 0 is a starts-with test. It pins the JSON pointer, the policy path and the
  // start of the compiler's message, and leaves the rest free. The second preparation runs only to
  // show the refusal when the check fails.
  EXPECT_EQ(
      tour_prepared({scenario.string()}).refusal.rfind("nphost: /bogus: " + faulty_policy + ": unknown record", 0), 0u)
      << tour_prepared({scenario.string()}).refusal;
  // A missing scenario, and one whose stage needs what it lacks.
  const std::string missing = (scratch / "missing.json").string();
  // A missing scenario file is refused with "no such file".
  EXPECT_EQ(tour_prepared({missing}).refusal, "nphost: " + missing + ": no such file\n");
  const std::filesystem::path names = written(
      scratch / "names.json", "{" + registry + ", \"stages\": {\"names\": \"" + kExamplesDir + "/names/base.txt\"}}");
  // A stage's missing prerequisite is refused with the usage text appended after the one-line
  // fault.
  EXPECT_EQ(tour_prepared({names.string()}).refusal, "nphost: --names needs --component1\n" + nphost::tour_usage());
}

TEST(TourListTest, EachStageHasALineOfItsOwnInTheOrderTheyRun) {
  std::vector<std::string> names;
  std::istringstream list(nphost::stage_list());
  // Only each line's first word, the stage name, is compared. The rest of the line is free text.
  for (std::string line; std::getline(list, line);) names.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(names, (std::vector<std::string>{"conversation", "block-page", "auth-rules", "translation", "peer-lists",
                                             "checks", "urls", "state-record", "connection-helper", "adapters",
                                             "frames", "local-addresses", "names", "smb", "sockets", "lives",
                                             "reports"}));
}

// The events file of a run with `arguments`, one object a line.
std::vector<nlohmann::ordered_json> events_of(const std::filesystem::path& file) {
  // Each line is parsed on its own, so a malformed line throws and fails the test. ordered_json
  // keeps the file's key order, so dump() matches the expected strings key for key.
  std::vector<nlohmann::ordered_json> events;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::ordered_json::parse(line));
  return events;
}

// --only runs the stages named, each opening with its header line; the lives' verdicts, the audit
// lines and the summary rows reach the events file.
TEST(TourRunTest, OnlyTheStagesNamedRunEachAfterItsHeaderLine) {
  const testing_support::ScratchDir scratch;
  const std::filesystem::path events = scratch / "events.jsonl";
  // The stages are given as "lives" then "peer-lists".
  const nphost_child::Outcome outcome = nphost_child::run_nphost(
      scratch, {"tour", kExamplesDir + "/scenarios/ip-lists-telemetry.json", "--sandbox",
                (scratch / "sandbox").string(), "--events", events.string(), "--only", "lives", "peer-lists"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  std::vector<std::string> headers;
  std::istringstream out(outcome.out);
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("nphost: == ")) headers.push_back(line);
  }
  // The headers come out as peer-lists before lives, in run order, not the order given to --only.
  EXPECT_EQ(headers, (std::vector<std::string>{"nphost: == peer-lists", "nphost: == lives, with Gatrel"}));
  // Stages left out of --only print nothing, shown here by the absent block-page output.
  EXPECT_EQ(outcome.out.find("nphost: block page"), std::string::npos) << outcome.out;

  // The lives' verdicts, the audit line of the refused one and the summary's rows (the drivers' log
  // counts aside).
  std::vector<std::string> stream;
  for (const nlohmann::ordered_json& event : events_of(events)) {
    const std::string kind = event.at("event");
    // Only conversations, audit lines and summary rows are compared. The "driver log" summary row
    // is left out.
    if (kind == "conversation" || kind == "audit" || (kind == "summary" && event.at("row") != "driver log")) {
      stream.push_back(event.dump());
    }
  }
  // The summary agrees with the events above it. Two conversations, one blocked and one closed,
  // give the by_verdict counts. The closed one's 300 and 120 delivered bytes are the delivered
  // totals. The blocked life's single audit line gives the audit count of 1.
  EXPECT_EQ(stream,
            (std::vector<std::string>{
                R"({"event":"conversation","life":"telemetry","transport":"tcp","direction":"out",)"
                R"("local":"10.0.0.5:49162","remote":"192.0.2.20:443","process":2204,"verdict":"blocked",)"
                R"("to_peer":{"delivered":0},"to_application":{"delivered":0}})",
                R"({"event":"audit","name":"WinTMIP Denied","line":"Loc=10.0.0.5:49162 -> Rem=192.0.2.20:443 P=6 | )"
                R"(WinTMIP | Obj= | Subj=anonymous | Access=Denied | OptNumData=0 | OptData: '' | RuleID: )"
                R"('00000000-0000-0000-0000-000000000000' | Actions: [write_event] "})",
                R"({"event":"conversation","life":"not-telemetry","transport":"tcp","direction":"out",)"
                R"("local":"10.0.0.5:49163","remote":"203.0.113.200:443","process":2204,"verdict":"closed",)"
                R"("to_peer":{"delivered":300},"to_application":{"delivered":120}})",
                R"({"event":"summary","row":"conversations","count":2,"by_verdict":{"blocked":1,"closed":1}})",
                R"({"event":"summary","row":"to the peer","delivered":300,"withheld":0})",
                R"({"event":"summary","row":"to the application","delivered":120,"withheld":0})",
                R"({"event":"summary","row":"audit lines","count":1,"by_event":{"WinTMIP Denied":1}})",
                R"({"event":"summary","row":"user mode","asked":0,"replies_awaited":0,"answered":0})",
                R"({"event":"summary","row":"pool blocks left","count":0})",
            }));
}

}  // namespace
