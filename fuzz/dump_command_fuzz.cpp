// libFuzzer target of the dump generator's command-line expansion: any bytes as a UTF-16 template
// (two bytes a unit) with fixed arguments.
//
// A read past the template stops under AddressSanitizer; what the expansion answers is held to its
// contract: a line fits 259 characters and a refusal gives no line but a reason; a template
// without "%" is its own line when it fits; a template accepted once gives the same line again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "um_common/dump_command.h"

namespace {

void Check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "dump_command_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string commandTemplate(size / 2, u'\0');
  if (!commandTemplate.empty()) std::memcpy(commandTemplate.data(), data, commandTemplate.size() * 2);
  int exceptionPointers = 0;
  const um_common::DumpCommandArguments arguments{4321, u"C:\\Windows\\Temp\\x_00000000.dmp", &exceptionPointers, 77};
  std::u16string refusal;
  const std::u16string line = um_common::ExpandDumpCommand(commandTemplate, arguments, refusal);
  Check(line.size() <= um_common::kDumpCommandMax, "a line longer than 259 characters");
  Check(line.empty() || refusal.empty(), "a refusal with a line");
  if (commandTemplate.find(u'%') == std::u16string::npos) {
    Check(refusal.empty() == (commandTemplate.size() <= um_common::kDumpCommandMax), "a plain template refused");
    if (refusal.empty()) Check(line == commandTemplate, "a plain template changed");
  }
  if (refusal.empty()) {
    std::u16string again;
    Check(um_common::ExpandDumpCommand(commandTemplate, arguments, again) == line && again.empty(),
          "another line from the same template");
  }
  return 0;
}
