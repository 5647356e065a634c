// xmllint's verdict on an XML file against a RELAX NG schema (xmllint comes from libxml2-utils,
// which scripts/setup installs).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace testing_support {

// xmllint's output, empty when the file is well-formed and valid against the schema.
inline std::string xmllint_verdict(const std::filesystem::path& file, const std::filesystem::path& schema) {
  const std::string command = "xmllint --noout --relaxng '" + schema.string() + "' '" + file.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "xmllint did not start";
  std::string output;
  char buffer[512];
  while (const size_t got = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, got);
  const int status = pclose(pipe);
  // xmllint prints "<file> validates" on success.
  if (status == 0 && output.find(" validates") != std::string::npos) return {};
  return output.empty() ? "xmllint failed" : output;
}

}  // namespace testing_support
