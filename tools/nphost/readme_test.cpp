// The README's list of commands held to the commands themselves: each usage line it shows is the
// first line its command prints for --help, every program and script a newcomer meets is in both
// its table and that list, and the main job builds every program it and the docs name.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSourceDir = NP_SOURCE_DIR;

std::string source_file(const std::string& path) {
  std::ifstream in(kSourceDir + "/" + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string readme() { return source_file("README.md"); }

// The lines of the code block after "Their usages begin".
std::vector<std::string> readme_usages(const std::string& text) {
  std::vector<std::string> lines;
  const size_t intro = text.find("Their usages begin");
  if (intro == std::string::npos) return lines;
  const size_t start = text.find("```\n", intro);
  const size_t end = text.find("```\n", start + 4);
  if (start == std::string::npos || end == std::string::npos) return lines;
  std::istringstream block(text.substr(start + 4, end - start - 4));
  for (std::string line; std::getline(block, line);) lines.push_back(line);
  return lines;
}

// The command a usage line shows: its first word, and for nphost its subcommand too.
std::string command_of(const std::string& usage) {
  std::istringstream words(usage);
  std::string program;
  std::string subcommand;
  words >> program >> subcommand;
  return program == "nphost" ? program + " " + subcommand : program;
}

// The command line that runs `command` in this tree.
std::string runnable(const std::string& command) {
  if (command.starts_with("nphost ")) return std::string(NPHOST_PATH) + command.substr(6);
  if (command == "sd87c") return SD87C_PATH;
  if (command == "moriadctl") return MORIADCTL_PATH;
  if (command == "scmctl") return SCMCTL_PATH;
  if (command == "reporthost") return REPORTHOST_PATH;
  return kSourceDir + "/" + command;
}

struct Printed {
  int exit_code = -1;
  std::string first_line;
};

// What `command --help` prints first, on standard output.
Printed help_of(const std::string& command) {
  Printed printed;
  FILE* pipe = popen(("timeout 60 " + runnable(command) + " --help 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return printed;
  std::string out;
  std::array<char, 4096> buffer;
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) != 0;) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  printed.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  printed.first_line = out.substr(0, out.find('\n'));
  return printed;
}

TEST(ReadmeTest, EachUsageItShowsIsTheFirstLineOfItsCommandsHelp) {
  const std::vector<std::string> usages = readme_usages(readme());
  ASSERT_FALSE(usages.empty()) << "README.md has no list of usages after \"Their usages begin\"";
  for (const std::string& usage : usages) {
    const Printed printed = help_of(command_of(usage));
    EXPECT_EQ(printed.exit_code, 0) << usage;
    EXPECT_EQ(printed.first_line, "usage: " + usage) << "README.md's usage line of " << command_of(usage);
  }
}

TEST(ReadmeTest, ItNamesEveryProgramAndScriptInItsTableAndItsUsages) {
  const std::string text = readme();
  std::vector<std::string> listed;
  for (const std::string& usage : readme_usages(text)) listed.push_back(command_of(usage));
  for (const std::string command : {"nphost tour", "nphost replay", "nphost relay", "sd87c", "moriadctl", "scmctl",
                                    "reporthost", "scripts/fuzz", "scripts/record-captures", "scripts/relay-check"}) {
    EXPECT_NE(text.find("| `" + command + "` |"), std::string::npos) << command << " has no row in the table";
    EXPECT_NE(std::find(listed.begin(), listed.end(), command), listed.end()) << command << " has no usage line";
  }
  for (const std::string command : {"scripts/run", "scripts/test"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), command), listed.end()) << command << " has no usage line";
  }
}

// The programs of the README's table ("| `nphost tour` |" names nphost) and the modules it names
// ("`np_locate.so`").
std::set<std::string> readme_programs(const std::string& text) {
  std::set<std::string> programs;
  for (size_t at = 0; (at = text.find("| `", at)) != std::string::npos; at += 3) {
    const size_t end = text.find('`', at + 3);
    const std::string command = text.substr(at + 3, end - at - 3);
    if (!command.starts_with("scripts/")) programs.insert(command.substr(0, command.find(' ')));
  }
  for (size_t at = 0; (at = text.find(".so`", at)) != std::string::npos; at += 4) {
    const size_t start = text.rfind('`', at) + 1;
    programs.insert(text.substr(start, at + 3 - start));
  }
  return programs;
}

TEST(ReadmeTest, TheMainJobBuildsEveryProgramItAndTheDocsName) {
  std::set<std::string> built;
  std::istringstream files(NP_MAIN_JOB_FILES);
  for (std::string file; files >> file;) built.insert(file);

  std::set<std::string> named = readme_programs(readme());
  ASSERT_TRUE(named.contains("nphost") && named.contains("np_locate.so")) << "README.md's table or text moved";
  // Programs only a document names, where it names them.
  const struct {
    const char* program;
    const char* doc;
  } documented[] = {{"krbprobe", "docs/kerberos.md"}, {"fwctl", "docs/platform.md"}};
  for (const auto& [program, doc] : documented) {
    EXPECT_NE(source_file(doc).find(program), std::string::npos) << doc << " no longer names " << program;
    named.insert(program);
  }
  for (const std::string& program : named)
    EXPECT_TRUE(built.contains(program)) << program << " is not built by main_job";
}

// relay.md names the build trees scripts/relay-check takes without one given: the sanitizer tree
// first, the release tree when nphost and sd87c are not built there.
TEST(ReadmeTest, RelayMdNamesTheTreesRelayCheckTakesByDefault) {
  const std::string script = source_file("scripts/relay-check");
  ASSERT_NE(script.find("build=${1:-build/asan}"), std::string::npos);
  ASSERT_NE(script.find("  build=build/release"), std::string::npos);
  const std::string doc = source_file("docs/relay.md");
  const size_t usage = doc.find("`scripts/relay-check [--install] [build dir]` (default `build/asan`");
  ASSERT_NE(usage, std::string::npos) << "relay.md shows no relay-check usage with its default";
  const size_t fallback = doc.find("else `build/release`", usage);
  EXPECT_LT(fallback, doc.find("runs,", usage)) << "relay.md does not name the release tree relay-check falls back to";
}

}  // namespace
