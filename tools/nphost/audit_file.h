// The audit file Corbel's audit writer keeps: the file "AuditFile" names, in the sandbox.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nphost {

struct AuditFile {
  std::string name;  // as "AuditFile" gives it
  size_t bytes = 0;
  std::vector<std::string> lines;  // UTF-8, without their line ends
};

// The file as it is now (empty when not written yet); none when "AuditFile" is not set.
std::optional<AuditFile> read_audit_file();

}  // namespace nphost
