// tshark run over a capture file, its expert errors read back.

#include "testing/captures/tshark.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

namespace capture_builders {
namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::error_code ignored;
    const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / program;
    if (std::filesystem::is_regular_file(candidate, ignored) && access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first);
  std::string out;
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// What the command printed (its standard error too), or a line saying why it failed.
bool run(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *output = "tshark could not be started";
    return false;
  }
  char buffer[4096];
  for (size_t read; (read = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, read);
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *output = "tshark failed: " + *output;
    return false;
  }
  return true;
}

// The verdicts tshark gave, by the bytes of the capture it read: it reads a file alone, so bytes
// written again (a replay's outputs are the same in every chunking) need no second start, which
// costs about a second of CPU. Only verdicts of runs that ended well are kept.
class Verdicts {
 public:
  std::optional<std::vector<std::string>> find(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    const auto found = verdicts_.find(bytes);
    if (found == verdicts_.end()) return std::nullopt;
    return found->second;
  }

  void keep(const std::string& bytes, const std::vector<std::string>& problems) {
    std::lock_guard lock(mutex_);
    verdicts_.emplace(bytes, problems);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> verdicts_;
};

Verdicts& verdicts() {
  static Verdicts kept;
  return kept;
}

// The file's bytes, or nullopt when it cannot be read (tshark then says why).
std::optional<std::string> bytes_of(const std::filesystem::path& capture) {
  std::ifstream in(capture, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

bool tshark_installed() { return on_path("tshark"); }

std::optional<std::vector<std::string>> tshark_problems(const std::filesystem::path& capture) {
  if (!on_path("tshark")) return std::nullopt;
  const std::optional<std::string> bytes = bytes_of(capture);
  if (bytes) {
    if (std::optional<std::vector<std::string>> known = verdicts().find(*bytes)) return known;
  }
  const std::string command = "tshark -n -q -r " + quoted(capture.string()) +
                              " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
                              " -z expert,error 2>&1";
  std::string output;
  if (!run(command, &output)) return std::vector<std::string>{output};

  // The error table: after the "Errors (n)" title, its underline and its column names, a row an
  // item up to a blank line.
  std::vector<std::string> problems;
  std::stringstream lines(output);
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    const std::string row = trimmed(line);
    if (row.rfind("Frequency", 0) == 0) {
      in_table = true;
    } else if (row.empty()) {
      in_table = false;
    } else if (in_table) {
      problems.push_back(row);
    }
  }
  if (bytes) verdicts().keep(*bytes, problems);
  return problems;
}

std::optional<std::vector<std::string>> tshark_data_after_reassembly(const std::filesystem::path& capture) {
  if (!on_path("tshark")) return std::nullopt;
  const std::string command = "tshark -n -r " + quoted(capture.string()) +
                              " -o ip.defragment:TRUE -o ipv6.defragment:TRUE -Y \"data && (ip.reassembled.length || ipv6.reassembled.length)\" -T fields -e data.data 2>/dev/null";
  std::string output;
  if (!run(command, &output)) return std::vector<std::string>{output};
  std::vector<std::string> payloads;
  std::stringstream lines(output);
  for (std::string line; std::getline(lines, line);) payloads.push_back(line);
  return payloads;
}

}  // namespace capture_builders
