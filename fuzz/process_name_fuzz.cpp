// libFuzzer target of the reader of "-name" on a process's command line (the process name in a
// library's log file name): any bytes as a UTF-16LE command line.
//
// What the reader answers is held to the line: a value is a non-empty end of the line that does
// not start with a space, follows a word beginning with "-name" in any letter case, is read back
// the same from a line that only names it, and, put into a log file name, stays one file-name
// component of the log directory.
//
// The seeds in fuzz/corpus/process_name/ are command lines as UTF-16LE text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "base/sandbox.h"
#include "um_common/module_log.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "process_name_fuzz: %s\n", what);
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string line(size / 2, u'\0');
  for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  const std::optional<std::u16string> value = um_common::ProcessNameArgument(line);
  if (!value) return 0;
  require(!value->empty() && value->front() != u' ', "the value is empty or starts with a space");
  require(line.ends_with(*value), "the value is not the end of the line");
  require(line.size() >= value->size() + 5, "no room for the switch before the value");
  require(um_common::ProcessNameArgument(u"host.exe -name " + *value) == value, "the value reads back differently");
  static const platform::FileSandbox sandbox("/fuzz");
  const std::optional<std::filesystem::path> file = sandbox.map(u"C:\\logs\\lib_" + *value + u"(1).log");
  require(file.has_value() && file->parent_path() == "/fuzz/c/logs", "the value is not one file-name component");
  return 0;
}
