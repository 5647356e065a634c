// The README's list of commands held to the commands themselves: each usage line it shows is the
// first line its command prints for --help, and every program and script a newcomer meets is in
// both its table and that list.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSourceDir = NP_SOURCE_DIR;

std::string readme() {
  std::ifstream in(kSourceDir + "/README.md");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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

}  // namespace
