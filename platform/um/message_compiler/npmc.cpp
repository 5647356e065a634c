// npmc <source> <output>: compiles a readable message source into the message-table file that
// LoadLibraryExW loads as data (um/message_table.h). Run by the build (np_message_table). A fault
// prints one line naming the source and its line, exit status 1, and writes nothing.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "um/message_table.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: npmc <source> <output>\n");
    return 2;
  }
  const std::filesystem::path source = argv[1];
  const std::filesystem::path output = argv[2];
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "npmc: %s: cannot be read\n", argv[1]);
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<BYTE> bytes;
  try {
    bytes = um::message_table::encode(um::message_table::parse_source(text.str()));
  } catch (const um::message_table::CompileError& error) {
    std::fprintf(stderr, "npmc: %s: %s\n", argv[1], error.what());
    return 1;
  }
  // Written beside the output and renamed over it, so a failed run leaves no half file.
  const std::filesystem::path partial = output.string() + ".partial";
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  std::error_code error;
  if (!out || (std::filesystem::rename(partial, output, error), error)) {
    std::filesystem::remove(partial, error);
    std::fprintf(stderr, "npmc: %s: cannot be written\n", argv[2]);
    return 1;
  }
  return 0;
}
