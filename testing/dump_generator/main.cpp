// A dump generator for the dump tests, started by CreateProcessW (um/launch.h): its one argument
// is the Windows command line, whose words (a word in double quotes may hold spaces) are
//   /m N      the dump type written into the file
//   /f PATH   the dump file (a Windows path through the parent's sandbox)
//   /x N      the exit code (default 0)
//   /nofile   writes nothing
//   /hang     tells the parent it is idle and never ends
// The file holds "dump generator", then "type=N" and "line=" with the whole command line.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/sandbox.h"
#include "base/text.h"
#include "um/control/threads.h"
#include "um/file.h"

namespace {

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    std::string word;
    if (line[at] == '"') {
      const size_t end = line.find('"', at + 1);
      word = line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      at = end == std::string::npos ? line.size() : end + 1;
    } else {
      const size_t end = line.find(' ', at);
      word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? line.size() : end;
    }
    words.push_back(word);
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 100;
  const char* root = std::getenv("NP_UM_SANDBOX_ROOT");
  if (root == nullptr) return 101;
  platform::set_sandbox_root(root);
  const std::string line = argv[1];
  const std::vector<std::string> words = Words(line);
  std::string type = "0";
  std::string file;
  int exit_code = 0;
  bool write = true;
  bool hang = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool has_value = i + 1 < words.size();
    if (words[i] == "/m" && has_value) type = words[++i];
    else if (words[i] == "/f" && has_value) file = words[++i];
    else if (words[i] == "/x" && has_value) exit_code = std::atoi(words[++i].c_str());
    else if (words[i] == "/nofile") write = false;
    else if (words[i] == "/hang") hang = true;
  }
  if (hang) {
    um::control::report_idle();
    for (;;) ::pause();
  }
  if (write) {
    const std::u16string path = platform::to_utf16(file);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 102;
    const std::string text = "dump generator\ntype=" + type + "\nline=" + line + "\n";
    DWORD written = 0;
    const BOOL ok = WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(handle);
    if (!ok) return 103;
  }
  return exit_code;
}
