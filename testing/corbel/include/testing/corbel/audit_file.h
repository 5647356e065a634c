// The lines of Corbel's audit file as a test reads them: UTF-8, without their line ends.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace corbel_testing {

// The lines of the audit file at `file` (a path in the test's sandbox) holding every one of `parts`;
// none when there is no file.
inline std::vector<std::string> audit_file_lines_with(const std::filesystem::path& file,
                                                      std::initializer_list<std::string_view> parts) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> found;
  for (const std::string& line : platform::utf16le_lines(bytes)) {
    if (std::all_of(parts.begin(), parts.end(),
                    [&](std::string_view part) { return line.find(part) != std::string::npos; })) {
      found.push_back(line);
    }
  }
  return found;
}

}  // namespace corbel_testing
