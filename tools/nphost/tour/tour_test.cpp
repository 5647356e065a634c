// The tour: a scenario read in process (its settings, the command line's on top, and each scenario
// it refuses), and runs of the built nphost: --only, the stages' header lines and the events file.

#include "tour/tour.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/nphost/nphost_child_test_support.h"
#include "testing/support/scratch.h"

namespace {

// Every example path below is built on this folder, whose value comes from the build.
const std::string kExamplesDir = NPHOST_EXAMPLES_DIR;

// nphost tour's preparation for `arguments`, its registry files loaded into a store of its own.
nphost::Preparation tour_prepared(const std::vector<std::string>& arguments) {
  // A fresh registry for each call, so what one preparation loads does not carry into the next.
  platform::Registry registry;
  return nphost::prepare(arguments, registry);
}

std::filesystem::path written(const std::filesystem::path& file, const std::string& text) {
  // The temporary stream is flushed and closed at the end of this statement, before the path is
  // returned to the caller.
  std::ofstream(file) << text;
  return file;
}

TEST(TourScenarioTest, ItsPathsAreTakenFromItsFolderAndTheCommandLineAddsToThem) {
  // main.json gives base.reg and hold_inbound.reg; the command line adds base.reg again, a policy
  // and a lives file.
  const nphost::Preparation prepared =
      tour_prepared({kExamplesDir + "/scenarios/main.json", "--policy", kExamplesDir + "/policy/frames.json", "--lives",
                     kExamplesDir + "/lives/telemetry.txt", kExamplesDir + "/registry/base.reg"});
  ASSERT_EQ(prepared.refusal, "");
  const nphost::Options& options = prepared.options;
  // The command line's registry file follows the scenario's two, and the duplicate is kept rather
  // than merged away.
  EXPECT_EQ(options.registry_files, (std::vector<std::filesystem::path>{kExamplesDir + "/registry/base.reg",
                                                                        kExamplesDir + "/registry/hold_inbound.reg",
                                                                        kExamplesDir + "/registry/base.reg"}));
  // The scenario's policy comes first, the command line's after it.
  EXPECT_EQ(options.policy_files, (std::vector<std::filesystem::path>{kExamplesDir + "/policy/base.json",
                                                                      kExamplesDir + "/policy/frames.json"}));
  // The command line gives no --component1, so this true comes from main.json.
  EXPECT_TRUE(options.component1);
  EXPECT_EQ(options.moriad_state, kExamplesDir + "/moriad/active.state");
  EXPECT_EQ(options.processes, kExamplesDir + "/processes/base.txt");
  // The conversation comes from the scenario, the lives from the command line, and the urls stage,
  // given by neither, has an empty path.
  EXPECT_EQ(options.file("conversation"), kExamplesDir + "/conversations/http.txt");
  EXPECT_EQ(options.file("lives"), kExamplesDir + "/lives/telemetry.txt");
  EXPECT_EQ(options.file("urls"), "");
  // Both JSON policies compiled into registry files, published in the order given.
  ASSERT_EQ(prepared.inputs.policy_files.size(), 2u);
  // Each compiled policy is a .reg file that is on disk once preparation ends.
  for (const std::filesystem::path& file : prepared.inputs.policy_files) {
    EXPECT_EQ(file.extension(), ".reg");
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
}

TEST(TourScenarioTest, EachExampleScenarioIsTaken) {
  // Every file in the scenarios folder must prepare without a refusal; the folder's order does not
  // matter since each file is checked alone.
  for (const auto& entry : std::filesystem::directory_iterator(kExamplesDir + "/scenarios")) {
    EXPECT_EQ(tour_prepared({entry.path().string()}).refusal, "") << entry.path();
  }
}

TEST(TourScenarioTest, AFaultyScenarioIsRefusedWithOneLineNamingIt) {
  const testing_support::ScratchDir scratch;
  // An absolute registry path, so the scenario gets past the registry check wherever it sits and
  // the fault under test is the one reported.
  const std::string registry = "\"registry\": [\"" + kExamplesDir + "/registry/base.reg\"]";
  // Written beside the scenario so that the scenario's relative "faulty.json" finds it.
  const std::string faulty_policy = written(scratch / "faulty.json", "{\"bogus\": 1}\n").string();
  // Each case pairs a scenario text with the fault its refusal must name; the query cases fail in
  // check_inputs, the others while the scenario is read.
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"[1, 2]", "not a JSON object"},
      // A truncated scenario: where the parser stopped.
      {"{\n  \"registry\": [\n", "malformed JSON: parse error at line 3, column 1: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"{" + registry + ", \"colour\": \"blue\"}", "unknown key \"colour\""},
      {"{\"registry\": \"base.reg\"}", "\"registry\" is not a list of file names"},
      {"{" + registry + ", \"component1\": 1}", "\"component1\" is not true or false"},
      {"{" + registry + ", \"stages\": {\"state-record\": \"x.txt\"}}",
       "\"stages\": no stage \"state-record\" takes an input (nphost tour --list)"},
      {"{" + registry + ", \"stages\": {\"lifes\": \"x.txt\"}}",
       "\"stages\": no stage \"lifes\" takes an input (nphost tour --list)"},
      {"{" + registry + ", \"stages\": {\"lives\": 7}}", "\"lives\" is not a file name"},
      // The query stages' queries, read before the kernel starts.
      {"{" + registry + ", \"stages\": {\"block-page\": \"x.txt\"}}", "\"stages\": \"block-page\": not an object"},
      {"{" + registry + ", \"stages\": {\"block-page\": {\"host\": \"a.example\"}}}",
       "\"stages\": \"block-page\": no \"path\""},
      {"{" + registry + ", \"stages\": {\"block-page\": {\"host\": \"a\", \"path\": \"/\", \"port\": 80}}}",
       "\"stages\": \"block-page\": unknown key \"port\""},
      {"{" + registry + ", \"stages\": {\"block-page\": {\"host\": 1, \"path\": \"/\"}}}",
       "\"stages\": \"block-page\": \"host\" is not a string"},
      {"{" + registry + ", \"stages\": {\"auth-rules\": {}}}", "\"stages\": \"auth-rules\": not a list of connections"},
      {"{" + registry +
           ", \"stages\": {\"auth-rules\": [{\"server\": \"10.0.0.300\", \"server-port\": 445, \"client\": "
           "\"10.0.0.1\", \"client-port\": 1}]}}",
       "\"stages\": \"auth-rules\": \"server\": not an address: '10.0.0.300'"},
      {"{" + registry +
           ", \"stages\": {\"auth-rules\": [{\"server\": \"10.0.0.3\", \"server-port\": 70000, \"client\": "
           "\"10.0.0.1\", \"client-port\": 1}]}}",
       "\"stages\": \"auth-rules\": \"server-port\" is not a number from 0 to 65535"},
      {"{" + registry +
           ", \"stages\": {\"translation\": {\"traffic\": \"10.0.0.1\", \"packet\": \"10.0.0.2 tcp port x\", "
           "\"direction\": 1}}}",
       "\"stages\": \"translation\": \"packet\": bad port 'x' (0 to 65535)"},
      {"{" + registry +
           ", \"stages\": {\"translation\": {\"traffic\": \"10.0.0.1\", \"packet\": \"10.0.0.2\", "
           "\"direction\": -1}}}",
       "\"stages\": \"translation\": \"direction\" is not a number from 0 to 4294967295"},
      {"{" + registry + ", \"stages\": {\"peer-lists\": {\"peers\": [\"10.0.0.1\"], \"names\": \"a.example\"}}}",
       "\"stages\": \"peer-lists\": \"names\" is not a list"},
      {"{" + registry + ", \"stages\": {\"peer-lists\": {\"peers\": [\"bad\"], \"names\": []}}}",
       "\"stages\": \"peer-lists\": \"peers\": not an address: 'bad'"},
  };
  // Each case overwrites the same scenario file; the expected refusal is one line naming that
  // file, with no usage text.
  for (const auto& c : cases) {
    const std::filesystem::path scenario = written(scratch / "scenario.json", c.text);
    EXPECT_EQ(tour_prepared({scenario.string()}).refusal, "nphost: " + scenario.string() + ": " + c.fault + "\n")
        << c.text;
  }
  // A JSON policy the compiler refuses: its fault as the compiler words it, naming the file.
  const std::filesystem::path scenario =
      written(scratch / "scenario.json", "{" + registry + ", \"policies\": [\"faulty.json\"]}");
  // Only the start is compared, through rfind at position 0, since the rest of the line is the
  // compiler's own wording.
  EXPECT_EQ(
      tour_prepared({scenario.string()}).refusal.rfind("nphost: /bogus: " + faulty_policy + ": unknown record", 0), 0u)
      << tour_prepared({scenario.string()}).refusal;
  // A missing scenario, and one whose stage needs what it lacks.
  const std::string missing = (scratch / "missing.json").string();
  // A missing scenario is refused before any JSON is read.
  EXPECT_EQ(tour_prepared({missing}).refusal, "nphost: " + missing + ": no such file\n");
  // The names stage needs --component1, which this scenario lacks.
  const std::filesystem::path names = written(
      scratch / "names.json", "{" + registry + ", \"stages\": {\"names\": \"" + kExamplesDir + "/names/base.txt\"}}");
  // Unlike the input faults above, this one is a usage error and so carries the usage text after
  // its line.
  EXPECT_EQ(tour_prepared({names.string()}).refusal, "nphost: --names needs --component1\n" + nphost::tour_usage());
}

// --only's stages end at the next option, or at a file after them: a registry file or the scenario.
TEST(TourScenarioTest, OnlysStagesEndAtAFileAfterThem) {
  const std::string registry = kExamplesDir + "/registry/base.reg";
  const std::string scenario = kExamplesDir + "/scenarios/main.json";
  // Each case gives the arguments and what they must yield; the third ends the list at the
  // scenario, whose registry files then fill registry_files, and the fourth ends it at
  // --component1.
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> only;
    std::vector<std::filesystem::path> registry_files;
    std::filesystem::path scenario;
  } cases[] = {
      {{"--only", "urls", registry}, {"urls"}, {registry}, ""},
      {{"--only", "service", "urls", registry, registry}, {"service", "urls"}, {registry, registry}, ""},
      {{"--only", "urls", scenario}, {"urls"}, {registry, kExamplesDir + "/registry/hold_inbound.reg"}, scenario},
      {{"--only", "urls", "--component1", registry}, {"urls"}, {registry}, ""},
  };
  // In each case the list ends at the first word that is an option or a file, and that word is
  // then taken as what it is.
  for (const auto& c : cases) {
    const nphost::Preparation prepared = tour_prepared(c.arguments);
    // The last argument tags each failure, telling the cases apart.
    ASSERT_EQ(prepared.refusal, "") << c.arguments.back();
    EXPECT_EQ(prepared.options.only, c.only) << c.arguments.back();
    EXPECT_EQ(prepared.options.registry_files, c.registry_files) << c.arguments.back();
    EXPECT_EQ(prepared.options.scenario, c.scenario) << c.arguments.back();
  }
}

// A scenario's queries become the query stages' inputs; a command line alone gives none, so those
// stages do not run.
TEST(TourScenarioTest, TheQueryStagesTakeTheScenariosQueries) {
  const testing_support::ScratchDir scratch;
  // One query for each query stage, each in the shape its reader takes.
  const std::filesystem::path scenario =
      written(scratch / "scenario.json",
              R"({"registry": [")" + kExamplesDir +
                  R"(/registry/base.reg"], "stages": {)"
                  R"("block-page": {"host": "other.example", "path": "/x"},)"
                  R"("auth-rules": [{"server": "10.1.0.1", "server-port": 88, "client": "::1", "client-port": 7}],)"
                  R"("translation": {"traffic": "10.1.0.2", "packet": "10.1.0.3 udp port 53", "direction": 2},)"
                  R"("peer-lists": {"peers": ["10.1.0.4", "2001:db8::4"], "names": []}}})");
  // All four queries are read during preparation, before any driver starts.
  const nphost::Preparation prepared = tour_prepared({scenario.string()});
  ASSERT_EQ(prepared.refusal, "");
  const nphost::Inputs& inputs = prepared.inputs;
  EXPECT_EQ(inputs.blocked_url.host, "other.example");
  EXPECT_EQ(inputs.blocked_url.path, "/x");
  ASSERT_EQ(inputs.auth_pairs.size(), 1u);
  EXPECT_EQ(inputs.auth_pairs[0].server, "10.1.0.1");
  EXPECT_EQ(inputs.auth_pairs[0].server_port, 88);
  EXPECT_EQ(inputs.auth_pairs[0].client, "::1");
  EXPECT_EQ(inputs.auth_pairs[0].client_port, 7);
  EXPECT_EQ(inputs.translation.traffic, "10.1.0.2");
  EXPECT_EQ(inputs.translation.packet, "10.1.0.3 udp port 53");
  EXPECT_EQ(inputs.translation.direction, 2u);
  EXPECT_EQ(inputs.peer_lists.peers, (std::vector<std::string>{"10.1.0.4", "2001:db8::4"}));
  EXPECT_TRUE(inputs.peer_lists.names.empty());

  // Without a scenario no query is given, so the query stages do not run and their inputs keep
  // their defaults.
  const nphost::Preparation alone = tour_prepared({kExamplesDir + "/registry/base.reg"});
  ASSERT_EQ(alone.refusal, "");
  EXPECT_TRUE(alone.inputs.blocked_url.host.empty());
  EXPECT_TRUE(alone.inputs.auth_pairs.empty());
  EXPECT_TRUE(alone.inputs.peer_lists.peers.empty());
}

TEST(TourListTest, EachStageHasALineOfItsOwnInTheOrderTheyRun) {
  std::vector<std::string> names;
  std::istringstream list(nphost::stage_list());
  // stage_list pads each name with at least one space, so the text up to the first space is the
  // stage's name.
  for (std::string line; std::getline(list, line);) names.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(names,
            (std::vector<std::string>{"service", "conversation", "block-page", "auth-rules", "translation",
                                      "peer-lists", "checks", "urls", "state-record", "connection-helper",
                                      "packet-library", "adapters", "frames", "local-addresses", "names", "smb",
                                      "sockets", "lives", "reports"}));
}

// Where `line` is in `out` from `at` on (a failure when it is not there, and `at` again).
size_t expect_line_after(const std::string& out, const std::string& line, size_t at) {
  // On failure `at` is returned unchanged, so the next expected line is still looked for from the
  // same place.
  const size_t found = out.find(line, at);
  EXPECT_NE(found, std::string::npos) << line << out;
  return found != std::string::npos ? found : at;
}

// The events file of a run with `arguments`, one object a line.
std::vector<nlohmann::ordered_json> events_of(const std::filesystem::path& file) {
  std::vector<nlohmann::ordered_json> events;
  std::ifstream in(file);
  // Parsed as ordered_json so dump keeps each line's key order for the string comparisons below.
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::ordered_json::parse(line));
  return events;
}

// --only runs the stages named, each opening with its header line; the lives' verdicts, the audit
// lines and the summary rows reach the events file.
TEST(TourRunTest, OnlyTheStagesNamedRunEachAfterItsHeaderLine) {
  const testing_support::ScratchDir scratch;
  const std::filesystem::path events = scratch / "events.jsonl";
  // --only names lives before peer-lists on purpose.
  const nphost_child::Outcome outcome = nphost_child::run_nphost(
      scratch, {"tour", kExamplesDir + "/scenarios/ip-lists-telemetry.json", "--sandbox",
                (scratch / "sandbox").string(), "--events", events.string(), "--only", "lives", "peer-lists"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  // Headers come in the table's order, not --only's: peer-lists runs in the Corbel round with no
  // suffix, lives in the Gatrel round.
  EXPECT_EQ(nphost_child::lines_starting(outcome.out, "nphost: == "),
            (std::vector<std::string>{"nphost: == peer-lists", "nphost: == lives, with Gatrel"}));
  // The scenario's block-page query is not used, since that stage is not named.
  EXPECT_EQ(outcome.out.find("nphost: block page"), std::string::npos) << outcome.out;

  // The lives' verdicts, the audit line of the refused one and the summary's rows (the drivers' log
  // counts aside).
  std::vector<std::string> stream;
  for (const nlohmann::ordered_json& event : events_of(events)) {
    const std::string kind = event.at("event");
    // Only verdicts, audit lines and summary rows are kept; the driver log row is left out.
    if (kind == "conversation" || kind == "audit" || (kind == "summary" && event.at("row") != "driver log")) {
      stream.push_back(event.dump());
    }
  }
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

// The urls stage looks each URL up in the forms the HTTP gate gives a request's host and path,
// against a rule the compiler stored folded.
TEST(TourRunTest, TheURLsAreCheckedInTheGatesForms) {
  const testing_support::ScratchDir scratch;
  // A single black-list rule; the policy's numeric flags are passed as they stand.
  const std::filesystem::path policy =
      written(scratch / "policy.json",
              R"({"CurrentServerPolicy": {"IDSConfig": {"url_list_flags": 7, "inspection_flags": 17}},
                  "url_black": {"information": [["folded", "rule"]],
                                "rules": [{"suffix": "example", "domain": "Blocked", "path": "/Private",
                                           "path_bits": 16}]}})");
  // The first two URLs differ from the rule in case, a port, a trailing dot, a dot-dot segment or
  // an escaped slash and are still black-listed; the third has another path and is not listed.
  const std::filesystem::path urls = written(scratch / "urls.txt",
                                             "BLOCKED.EXAMPLE/PRIVATE/report\n"
                                             "www.Blocked.example.:8080/public/../Private%2Freport\n"
                                             "blocked.example/public\n");
  const nphost_child::Outcome outcome = nphost_child::run_nphost(
      scratch, {"tour", kExamplesDir + "/registry/base.reg", "--policy", policy.string(), "--urls", urls.string(),
                "--sandbox", (scratch / "sandbox").string(), "--only", "urls"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  // One line per URL, then the summary line with its counts.
  EXPECT_EQ(nphost_child::lines_starting(outcome.out, "nphost: URL "),
            (std::vector<std::string>{
                "nphost: URL BLOCKED.EXAMPLE/PRIVATE/report: black-listed (folded, rule)",
                "nphost: URL www.Blocked.example.:8080/public/../Private%2Freport: black-listed (folded, rule)",
                "nphost: URL blocked.example/public: not listed",
                "nphost: URL checks: 3 URL(s) of " + urls.string() +
                    ": 2 black-listed, 0 let through by the white list, 1 not listed",
            }));
}

// The example scenario's queries without a policy: the built-in block page for its URL, no rule
// asking for authentication and no current server policy, no translation rule, no list holding a
// peer.
TEST(TourRunTest, TheExampleQueriesAskTheActiveConfiguration) {
  const testing_support::ScratchDir scratch;
  // Only the main scenario's queries are taken over: its string entries are stage files and are
  // dropped.
  std::ifstream main_file(kExamplesDir + "/scenarios/main.json");
  const nlohmann::json main_scenario = nlohmann::json::parse(main_file);
  // No policy is given, so the queries are asked against the configuration base.reg alone gives.
  nlohmann::json scenario = {{"registry", nlohmann::json::array({kExamplesDir + "/registry/base.reg"})},
                             {"stages", nlohmann::json::object()}};
  for (const auto& [name, query] : main_scenario.at("stages").items()) {
    if (!query.is_string()) scenario["stages"][name] = query;
  }
  const std::filesystem::path file = written(scratch / "queries.json", scenario.dump());
  const nphost_child::Outcome outcome =
      nphost_child::run_nphost(scratch, {"tour", file.string(), "--sandbox", (scratch / "sandbox").string(), "--only",
                                         "block-page", "auth-rules", "translation", "peer-lists"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(nphost_child::lines_starting(outcome.out, "nphost: == "),
            (std::vector<std::string>{"nphost: == block-page", "nphost: == auth-rules", "nphost: == translation",
                                      "nphost: == peer-lists"}));
  // The lines are looked for in order, each after the one before.
  size_t at = 0;
  for (const char* line : {
           "nphost: block page for blocked.example/a b?q=<x>&r='1' (built-in)\n",
           "nphost: block page piece 0: <html><body>URL BLOCKED</body></html>\n",
           "nphost: block page\n",
           "nphost: auth NDIS_Auth 10.20.0.7 tcp 445 from 192.168.1.10 tcp 50000: 0x00000000, required 0, flags 0x0\n",
           "nphost: auth NDIS_Auth 2001:db8::7 tcp 445 from 2001:db8::10 tcp 50003: 0x00000000, required 0, flags "
           "0x0\n",
           "nphost: current server policy: none\n",
           "nphost: auth rules\n",
           "nphost: translation of 192.168.10.20 tcp port 3389 for 10.20.0.7, direction 1: no rule\n",
           "nphost: translation lookup\n",
           "nphost: peer 192.0.2.66: IP lists: not listed, allowed; telemetry: not listed\n",
           "nphost: name example.com: telemetry: not listed\n",
           "nphost: IP lists and telemetry\n",
       }) {
    at = expect_line_after(outcome.out, line, at);
  }
}

// The service stage runs when a Moriad state is given: Pellhaven refuses STOP while protection is
// on and takes it once "StopAccept" is set.
TEST(TourRunTest, TheServiceStageRunsWithAMoriadState) {
  const testing_support::ScratchDir scratch;
  const std::string registry = kExamplesDir + "/registry/base.reg";
  // state-record is named too, so both runs also print a Gatrel-round header.
  const nphost_child::Outcome with_state = nphost_child::run_nphost(
      scratch, {"tour", "--sandbox", (scratch / "with").string(), "--moriad-state",
                kExamplesDir + "/moriad/active.state", registry, "--only", "service", "state-record"});
  ASSERT_EQ(with_state.exit_code, 0) << with_state.out << with_state.err;
  EXPECT_EQ(nphost_child::lines_starting(with_state.out, "nphost: == "),
            (std::vector<std::string>{"nphost: == service", "nphost: == state-record, with Gatrel"}));
  // The service lines must follow its header, in this order.
  size_t at = with_state.out.find("nphost: == service\n");
  for (const char* line :
       {"nphost: service: Pellhaven started through the manager\n", "nphost: service: STOP refused: error 1052\n",
        "nphost: service: StopAccept set to 1\n", "nphost: service: STOP taken\n", "nphost: service: stopped\n"}) {
    at = expect_line_after(with_state.out, line, at);
  }

  // A separate sandbox for each run.
  const nphost_child::Outcome without_state = nphost_child::run_nphost(
      scratch, {"tour", "--sandbox", (scratch / "without").string(), registry, "--only", "service", "state-record"});
  ASSERT_EQ(without_state.exit_code, 0) << without_state.out << without_state.err;
  // Without a Moriad state the service stage is not given and prints no header, while state-record
  // still runs since it is `always`.
  EXPECT_EQ(nphost_child::lines_starting(without_state.out, "nphost: == "),
            (std::vector<std::string>{"nphost: == state-record, with Gatrel"}));
  EXPECT_EQ(without_state.out.find("service:"), std::string::npos) << without_state.out;
}

}  // namespace
