// The command line: files written and read back, exit codes, nothing written on refusal, the notes
// of a compiled policy.

#include "command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "policy.h"

namespace sd87c {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder, named by the test and the process id so that parallel runs do not
// collide; it is removed both before and after the test.
class Sd87cCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sd87c_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    // Clears anything left by an earlier run with the same name and process id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The result is not checked; tests that depend on the file read it back or check what follows.
  void write(const std::string& name, std::string_view text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }

  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Clears both captured streams so that each check sees only this run's output.
  int run_command(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return run(args, out_, err_);
  }

  fs::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// The base example policy that most tests compile.
const std::string kExample = std::string(SD87C_EXAMPLES_DIR) + "/base.json";

// Compile, dump, compile is a fixed point: the second registry file matches the first byte for
// byte and its dump matches the first dump.
TEST_F(Sd87cCommand, CompileThenDumpThenCompileIsStable) {
  ASSERT_EQ(run_command({"compile", kExample, "-o", path("a.reg")}), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
  ASSERT_EQ(run_command({"dump", path("a.reg")}), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
  const std::string dumped = out_.str();
  write("dumped.json", dumped);

  ASSERT_EQ(run_command({"compile", path("dumped.json"), "-o", path("b.reg")}), 0) << err_.str();
  EXPECT_EQ(read("b.reg"), read("a.reg"));  // same blob, so the same derived GUID
  ASSERT_EQ(run_command({"dump", path("b.reg")}), 0);
  EXPECT_EQ(out_.str(), dumped);

  const Json policy = parse_policy(dumped);
  const Bytes blob = compile_policy(policy);
  // The file must equal the registry text built in-process from the dumped policy, and no
  // temporary may be left behind.
  EXPECT_EQ(read("a.reg"), registry_text(blob, derive_guid(blob), compile_side_containers(policy)));
  EXPECT_FALSE(fs::exists(path("a.reg.tmp")));
}

// The GUID must appear in upper case as the "USN" value; dumping that value by name gives the main
// blob without the side containers, so it equals the default dump minus PktSignatures.
TEST_F(Sd87cCommand, GuidOptionAndValueOption) {
  ASSERT_EQ(run_command({"compile", kExample, "-o", path("a.reg"), "--guid", "{0123abcd-ef01-2345-6789-abcdefabcdef}"}),
            0);
  EXPECT_NE(read("a.reg").find("\"USN\"=sz:\"{0123ABCD-EF01-2345-6789-ABCDEFABCDEF}\""), std::string::npos);
  ASSERT_EQ(run_command({"dump", path("a.reg")}), 0);
  // The file's dump adds the side containers the file points to; the value's is its blob alone.
  Json via_usn = parse_policy(out_.str());
  // erase returns 1, which asserts that the file's default dump did add the side container.
  ASSERT_EQ(via_usn.erase("PktSignatures"), 1u);
  ASSERT_EQ(run_command({"dump", path("a.reg"), "--value", "{0123ABCD-EF01-2345-6789-ABCDEFABCDEF}"}), 0);
  EXPECT_EQ(parse_policy(out_.str()), via_usn);
}

// A raw blob dumps with no registry file, and --value on one is refused with exit status 2.
TEST_F(Sd87cCommand, DumpsARawBlob) {
  const Bytes blob = compile_policy(parse_policy(R"({"ConfigInformation":{"active_features":5}})"));
  write("a.bin", std::string(blob.begin(), blob.end()));
  ASSERT_EQ(run_command({"dump", path("a.bin")}), 0) << err_.str();
  // Pins the exact output format: two-space indentation and a final newline.
  EXPECT_EQ(out_.str(), "{\n  \"ConfigInformation\": {\n    \"active_features\": 5\n  }\n}\n");
  EXPECT_EQ(run_command({"dump", path("a.bin"), "--value", "X"}), 2);
  EXPECT_NE(err_.str().find("--value needs a registry file"), std::string::npos);
}

// Each refusal must exit 2 with nothing on out and must leave neither out.reg nor its temporary.
TEST_F(Sd87cCommand, RefusedInputWritesNothing) {
  write("unknown.json", R"({"CurrentServerPolicy":{"nope":1}})");
  write("type.json", R"({"CurrentServerPolicy":{"policy_mode":true}})");
  write("range.json", R"({"CurrentServerPolicy":{"IDSConfig":{"flags":300}}})");
  write("malformed.json", R"({"CurrentServerPolicy":)");
  // Fails on the second rule, so the path is /AccessRules/1/local, with a prefix length of 40
  // against the 0 to 32 range.
  write("rule.json", R"({"AccessRules":[{"service":"TDI&WFP"},{"local":"10.0.0.1/40"}]})");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"compile", path("unknown.json"), "-o", path("out.reg")},
       "sd87c: /CurrentServerPolicy/nope: " + path("unknown.json") + ": unknown field of CurrentServerPolicy"},
      {{"compile", path("type.json"), "-o", path("out.reg")},
       "sd87c: /CurrentServerPolicy/policy_mode: " + path("type.json") + ": expected an integer, got boolean\n"},
      {{"compile", path("range.json"), "-o", path("out.reg")},
       "sd87c: /CurrentServerPolicy/IDSConfig/flags: " + path("range.json") +
           ": 300 is out of range for a u8 field (0 to 255)\n"},
      {{"compile", path("malformed.json"), "-o", path("out.reg")},
       "sd87c: " + path("malformed.json") +
           ": malformed JSON: parse error at line 1, column 24: syntax error while parsing value"},
      {{"compile", path("rule.json"), "-o", path("out.reg")},
       "sd87c: /AccessRules/1/local: " + path("rule.json") + ": '10.0.0.1/40': bad prefix length '40' (0 to 32)\n"},
      {{"compile", kExample, "-o", path("out.reg"), "--guid", "{123}"}, "sd87c: --guid {123} is not {"},
      {{"compile", kExample}, "sd87c: no output file (-o)\nusage:"},
      {{"compile", kExample, "-o"}, "sd87c: -o needs an argument\nusage:"},
      {{"compile", kExample, "-o", path("out.reg"), "-o", path("out.reg")}, "sd87c: -o given twice\nusage:"},
      {{"compile", kExample, "extra", "-o", path("out.reg")}, "sd87c: unexpected argument extra\nusage:"},
      {{"dump", path("out.reg"), "-o", path("x")}, "sd87c: unexpected argument -o\nusage:"},
      {{"frobnicate"}, "sd87c: unknown command frobnicate\nusage:"},
      {{"--frobnicate"}, "sd87c: unknown option --frobnicate\nusage: sd87c compile <policy.json>"},
      {{"-x", "compile"}, "sd87c: unknown option -x\nusage: sd87c compile <policy.json>"},
      {{}, "sd87c: no command\nusage:"},
  };
  // Messages are matched only at their start, so the text after the expected prefix may change.
  for (const auto& c : cases) {
    EXPECT_EQ(run_command(c.args), 2) << c.message;
    EXPECT_TRUE(err_.str().starts_with(c.message)) << err_.str();
    EXPECT_EQ(out_.str(), "");
    EXPECT_FALSE(fs::exists(path("out.reg")));
    EXPECT_FALSE(fs::exists(path("out.reg.tmp")));
  }
}

// bad.bin and bad2.bin start with "SD87" and so go to the blob reader, which refuses them; the
// other files go to the registry reader.
TEST_F(Sd87cCommand, RefusedDumps) {
  write("empty.reg", "[" + std::string(kParametersKey) + "]\n");
  write("broken.reg", "\"USN\"=sz:\"x\"\n");
  write("bad.bin", "SD87 too short");
  write("bad2.bin", "SD87 is sixteen bytes");
  // Files that are neither a blob nor text: a program's first bytes, bytes that are not UTF-8.
  write("program.bin", std::string("\x7F" "ELF\x02\x01\x01\x00\x00\x00\n[x]\n", 16));
  write("latin1.bin", "[" + std::string(kParametersKey) + "]\n\"caf\xE9\"=dword:1\n");
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"empty.reg", "sd87c: " + path("empty.reg") + ": no REG_SZ \"USN\" value under "},
      {"broken.reg", "sd87c: " + path("broken.reg") + ":1: "},
      {"bad.bin", "sd87c: the blob is refused: stage 1 {0-0}\n"},
      {"bad2.bin", "sd87c: the blob is refused: stage 2 {0-0}\n"},
      {"program.bin", "sd87c: " + path("program.bin") +
                          " is neither an SD87 blob (whose first bytes are \"SD87\") nor a registry file: line 1: "},
      {"latin1.bin", "sd87c: " + path("latin1.bin") +
                         " is neither an SD87 blob (whose first bytes are \"SD87\") nor a registry file: line 2: the "
                         "line is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_command({"dump", path(c.file)}), 2) << c.file;
    EXPECT_TRUE(err_.str().starts_with(c.message)) << err_.str();
    EXPECT_EQ(out_.str(), "");
  }
}

// Help and version exit 0 and write only to out.
TEST_F(Sd87cCommand, HelpAndVersion) {
  const struct {
    std::string argument;
    std::string starts;
  } cases[] = {
      {"--help", "usage: sd87c compile <policy.json> -o <out.reg>"},
      {"-h", "usage: sd87c compile <policy.json> -o <out.reg>"},
      {"--version", std::string("sd87c ") + NP_VERSION + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_command({c.argument}), 0) << c.argument;
    EXPECT_TRUE(out_.str().starts_with(c.starts)) << out_.str();
    EXPECT_EQ(err_.str(), "");
  }
  // One line for each word the command line takes, and the exit statuses.
  run_command({"--help"});
  const std::string usage = out_.str();
  // Each word must start a usage line or follow ", " as in "-h, --help".
  for (const char* word : {"compile", "dump", "-o", "--guid", "--value", "--help", "--version"}) {
    EXPECT_TRUE(usage.find("\n  " + std::string(word) + " ") != std::string::npos ||
                usage.find(", " + std::string(word) + " ") != std::string::npos)
        << word;
  }
  EXPECT_NE(usage.find("\nexit status: 0 done; 1 the output could not be written; 2 a bad command line or input"),
            std::string::npos)
      << usage;
  // Asked after a command, with its other words or none, help answers the same and does nothing.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"compile", "--help"}, {"compile", kExample, "-o", path("a.reg"), "-h"},
        {"dump", "--help"}, {"dump", path("missing.reg"), "--help"}}) {
    EXPECT_EQ(run_command(words), 0) << words[0] << " " << words.back();
    EXPECT_EQ(out_.str(), usage);
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_FALSE(fs::exists(path("a.reg")));
}

// An input that cannot be read is bad input (2); an output that cannot be written, a failed run (1).
TEST_F(Sd87cCommand, UnreadableAndUnwritableFiles) {
  // With the system's reason; a folder opens but does not read.
  EXPECT_EQ(run_command({"dump", path("missing.reg")}), 2);
  // Expects the C library's text for a missing file.
  EXPECT_EQ(err_.str(), "sd87c: cannot read " + path("missing.reg") + ": No such file or directory\n");
  EXPECT_EQ(run_command({"compile", path("missing.json"), "-o", path("out.reg")}), 2);
  EXPECT_EQ(err_.str(), "sd87c: cannot read " + path("missing.json") + ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(path("out.reg")));
  // A folder given as the input of either command is bad input, with the same message.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"dump", dir_.string()}, {"compile", dir_.string(), "-o", path("out.reg")}}) {
    EXPECT_EQ(run_command(words), 2) << words[0];
    EXPECT_EQ(err_.str(), "sd87c: cannot read " + dir_.string() + ": Is a directory\n");
  }
  EXPECT_FALSE(fs::exists(path("out.reg")));
  // The missing parent folder makes the temporary fail to open, which gives FileError and exit
  // status 1.
  EXPECT_EQ(run_command({"compile", kExample, "-o", path("no/such/dir/out.reg")}), 1);
  EXPECT_EQ(err_.str(), "sd87c: cannot write " + path("no/such/dir/out.reg") + "\n");
}

// A policy that switches on what never acts has a note for it; no example policy does.
TEST_F(Sd87cCommand, NoExamplePolicyHasANote) {
  // Counting guards against a loop that passes without running, as with an empty or misplaced
  // examples folder.
  size_t policies = 0;
  for (const auto& entry : fs::directory_iterator(SD87C_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++policies;
    EXPECT_EQ(run_command({"compile", entry.path().string(), "-o", path("out.reg")}), 0);
    // Empty err means that the example compiled without a single note.
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_GT(policies, 20u);
}

// The IDSConfig of an HTTP gate that hands the URL lists every request to port 80 of this host's
// connections, without the packet-signature base.
constexpr std::string_view kGate =
    R"("signature_intrusion_detection_on": true, "packet_signatures_on": false, "inspection_flags": 21,
       "http_port_ranges": ["80-80"], "url_list_flags": 5, "url_list_actions": 2)";
// The smallest side containers that satisfy the gate: empty IDS bases, an empty page and one
// black-list rule; with kGate they give the first case's empty note list.
constexpr std::string_view kLists =
    R"("ids_bases": {"bases": []}, "block_page": {"page": []},
       "url_black": {"name": "b", "rules": [{"suffix": "example", "domain": "blocked", "mode": 0, "path": "/"}]})";

// Compile notes each cause that leaves what a policy switches on without effect (policy_notes.h),
// as its note begins, in the order the notes come; the output is the same.
TEST_F(Sd87cCommand, EachCauseIsOneNote) {
  // Each case pairs a policy with the start of each expected note, in the order the notes are
  // written.
  const struct {
    const char* about;
    std::string policy;
    std::vector<std::string> notes;
  } cases[] = {
      {"a gate that acts", "{\"CurrentServerPolicy\": {\"IDSConfig\": {" + std::string(kGate) + "}}, " +
                               std::string(kLists) + "}",
       {}},
      {"the URL black list as the docs once gave it",
       R"({"CurrentServerPolicy": {"IDSConfig": {"url_list_flags": 7, "url_list_actions": 2,
           "http_port_ranges": ["80-80"], "inspection_flags": 17}},
           "url_black": {"name": "b", "rules": [{"suffix": "example", "domain": "blocked", "mode": 0, "path": "/"}]}})",
       {"signature_intrusion_detection_on is off and the HTTP gate starts only with it, so the URL lists never act",
        "inspection_flags bit 2 (4, the connections this host opens) is clear",
        "url_list_flags bits 0 and 1 (3) with inspection_flags bits 0 and 4 (17) turn on the URL white list, but "
        "the policy carries no url_white",
        "url_list_flags bit 0 (1) with inspection_flags bits 0 and 4 (17) turns on the URL lists and with them the "
        "block page base, but the policy carries no block_page"}},
      {"URL lists Corbel does not load, without their bases",
       R"({"CurrentServerPolicy": {"IDSConfig": {"signature_intrusion_detection_on": true,
           "packet_signatures_on": false, "inspection_flags": 13, "http_port_ranges": ["80-80"],
           "url_list_flags": 7}}, "ids_bases": {"bases": []}})",
       {"inspection_flags bit 4 (16, URL lists) is clear"}},
      {"no port, HTTP signatures but no URL lists",
       R"({"CurrentServerPolicy": {"IDSConfig": {"signature_intrusion_detection_on": true,
           "packet_signatures_on": false, "inspection_flags": 13, "url_list_flags": 5}},)" +
           std::string(kLists) + "}",
       {"inspection_flags bit 4 (16, URL lists) is clear", "http_port_ranges is empty"}},
      {"the telemetry name check without a gate that starts",
       R"({"CurrentServerPolicy": {"IDSConfig": {"signature_intrusion_detection_on": true,
           "packet_signatures_on": false, "inspection_flags": 5, "http_port_ranges": ["80-80"],
           "telemetry_bases_on": true, "telemetry_name_check": true}},
           "ids_bases": {"bases": []}, "telemetry": {}})",
       {"inspection_flags has neither bit 3 (8, HTTP signatures) nor bit 4 (16, URL lists) and the HTTP gate starts "
        "only with one of them, so the telemetry name check never acts; add 8 or 16"}},
      {"a block page without URL lists, and no stream inspection",
       R"({"CurrentServerPolicy": {"IDSConfig": {"signature_intrusion_detection_on": true,
           "packet_signatures_on": false, "inspection_flags": 20, "http_port_ranges": ["80-80"]}},
           "block_page": {"page": []}})",
       {"the policy carries a block_page, which is shown only for a request the URL black list blocks",
        "inspection_flags bit 0 (1, stream inspection on) is clear, so the HTTP gate selects no connection and the "
        "block page never acts"}},
      {"the IP lists of the connections and of the analyzer, each off where it is checked",
       R"({"CurrentServerPolicy": {"IDSConfig": {"second_ip_list_group_flags": 3, "ip_list_group_flags": 5}},
           "ip_lists": [{"black": true, "addresses": ["192.0.2.66"]}]})",
       {"second_ip_list_group_flags turns on the IP black lists of the connections, but inspection_flags bit 0",
        "ip_list_group_flags turns on the intrusion analyzer's IP lists, but intrusion_detection_on is off"}},
      {"the bases signature detection turns on by default",
       R"({"CurrentServerPolicy": {"IDSConfig": {"signature_intrusion_detection_on": true, "inspection_flags": 1}}})",
       {"signature_intrusion_detection_on, packet_signatures_on (true unless the policy sets it false) and a "
        "blocking packet_signature_actions (2 or 4 in it) turn on the packet-signature base, but the policy carries "
        "no PktSignatures",
        "signature_intrusion_detection_on with inspection_flags bit 0 (1) turns on the IDS signature bases, but the "
        "policy carries no ids_bases"}},
      {"the bases the lists' switches turn on",
       R"({"CurrentServerPolicy": {"IDSConfig": {"ip_list_group_flags": 7, "intrusion_detection_on": true,
           "telemetry_bases_on": true, "telemetry_name_check": false}}})",
       {"second_ip_list_group_flags or ip_list_group_flags (bit 0 with bit 1 or 2) turns on the IP lists, but the "
        "policy carries no ip_lists",
        "telemetry_bases_on turns on the telemetry bases, but the policy carries no telemetry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    write("policy.json", c.policy);
    ASSERT_EQ(run_command({"compile", path("policy.json"), "-o", path("out.reg")}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "");
    std::vector<std::string> notes;
    std::istringstream lines(err_.str());
    // Each note is one line of err.
    for (std::string line; std::getline(lines, line);) notes.push_back(line);
    ASSERT_EQ(notes.size(), c.notes.size()) << err_.str();
    for (size_t i = 0; i < notes.size(); ++i) {
      EXPECT_TRUE(notes[i].starts_with("sd87c: note: " + c.notes[i])) << notes[i];
    }
    // The registry file is the one compile writes without notes.
    const Json parsed = parse_policy(c.policy);
    const Bytes blob = compile_policy(parsed);
    // Notes never change the registry file; it must equal the one built from the same policy
    // in-process.
    EXPECT_EQ(read("out.reg"), registry_text(blob, derive_guid(blob), compile_side_containers(parsed)));
  }
}

}  // namespace
}  // namespace sd87c
