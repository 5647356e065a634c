// The command line: files written and read back, exit codes, nothing written on refusal.

#include "command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "policy.h"

namespace sd87c {
namespace {

namespace fs = std::filesystem;

class Sd87cCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sd87c_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void write(const std::string& name, std::string_view text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }

  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  int run_command(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return run(args, out_, err_);
  }

  fs::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
};

const std::string kExample = std::string(SD87C_EXAMPLES_DIR) + "/base.json";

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
  EXPECT_EQ(read("a.reg"), registry_text(blob, derive_guid(blob), compile_side_containers(policy)));
  EXPECT_FALSE(fs::exists(path("a.reg.tmp")));
}

TEST_F(Sd87cCommand, GuidOptionAndValueOption) {
  ASSERT_EQ(run_command({"compile", kExample, "-o", path("a.reg"), "--guid", "{0123abcd-ef01-2345-6789-abcdefabcdef}"}),
            0);
  EXPECT_NE(read("a.reg").find("\"USN\"=sz:\"{0123ABCD-EF01-2345-6789-ABCDEFABCDEF}\""), std::string::npos);
  ASSERT_EQ(run_command({"dump", path("a.reg")}), 0);
  // The file's dump adds the side containers the file points to; the value's is its blob alone.
  Json via_usn = parse_policy(out_.str());
  ASSERT_EQ(via_usn.erase("PktSignatures"), 1u);
  ASSERT_EQ(run_command({"dump", path("a.reg"), "--value", "{0123ABCD-EF01-2345-6789-ABCDEFABCDEF}"}), 0);
  EXPECT_EQ(parse_policy(out_.str()), via_usn);
}

TEST_F(Sd87cCommand, DumpsARawBlob) {
  const Bytes blob = compile_policy(parse_policy(R"({"ConfigInformation":{"active_features":5}})"));
  write("a.bin", std::string(blob.begin(), blob.end()));
  ASSERT_EQ(run_command({"dump", path("a.bin")}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "{\n  \"ConfigInformation\": {\n    \"active_features\": 5\n  }\n}\n");
  EXPECT_EQ(run_command({"dump", path("a.bin"), "--value", "X"}), 2);
  EXPECT_NE(err_.str().find("--value needs a registry file"), std::string::npos);
}

TEST_F(Sd87cCommand, RefusedInputWritesNothing) {
  write("unknown.json", R"({"CurrentServerPolicy":{"nope":1}})");
  write("type.json", R"({"CurrentServerPolicy":{"policy_mode":true}})");
  write("range.json", R"({"CurrentServerPolicy":{"IDSConfig":{"flags":300}}})");
  write("malformed.json", R"({"CurrentServerPolicy":)");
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
  for (const auto& c : cases) {
    EXPECT_EQ(run_command(c.args), 2) << c.message;
    EXPECT_TRUE(err_.str().starts_with(c.message)) << err_.str();
    EXPECT_EQ(out_.str(), "");
    EXPECT_FALSE(fs::exists(path("out.reg")));
    EXPECT_FALSE(fs::exists(path("out.reg.tmp")));
  }
}

TEST_F(Sd87cCommand, RefusedDumps) {
  write("empty.reg", "[" + std::string(kParametersKey) + "]\n");
  write("broken.reg", "\"USN\"=sz:\"x\"\n");
  write("bad.bin", "SD87 too short");
  write("bad2.bin", "SD87 is sixteen bytes");
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"empty.reg", "sd87c: " + path("empty.reg") + ": no REG_SZ \"USN\" value under "},
      {"broken.reg", "sd87c: " + path("broken.reg") + ":1: "},
      {"bad.bin", "sd87c: the blob is refused: stage 1 {0-0}\n"},
      {"bad2.bin", "sd87c: the blob is refused: stage 2 {0-0}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_command({"dump", path(c.file)}), 2) << c.file;
    EXPECT_TRUE(err_.str().starts_with(c.message)) << err_.str();
    EXPECT_EQ(out_.str(), "");
  }
}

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
  EXPECT_EQ(run_command({"dump", path("missing.reg")}), 2);
  EXPECT_EQ(err_.str(), "sd87c: cannot read " + path("missing.reg") + "\n");
  EXPECT_EQ(run_command({"compile", path("missing.json"), "-o", path("out.reg")}), 2);
  EXPECT_EQ(err_.str(), "sd87c: cannot read " + path("missing.json") + "\n");
  EXPECT_FALSE(fs::exists(path("out.reg")));
  EXPECT_EQ(run_command({"compile", kExample, "-o", path("no/such/dir/out.reg")}), 1);
  EXPECT_EQ(err_.str(), "sd87c: cannot write " + path("no/such/dir/out.reg") + "\n");
}

}  // namespace
}  // namespace sd87c
