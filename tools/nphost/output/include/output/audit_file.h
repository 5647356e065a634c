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

// The folder of the file as "AuditFile" gives it ("C:\\ProgramData") when the sandbox does not
// have it: the writer can then open no file, and every audit line is lost. None when it has the
// folder, or "AuditFile" is not set or names no file the sandbox maps.
std::optional<std::string> missing_audit_folder();

// How many lines the file holds now (0 without one).
size_t audit_line_count();

// The file's lines from the `first` on, each after `prefix` and without its leading "[<time>] ":
// the time counts from the run's start on the wall clock, so it differs from run to run. The
// count of its lines now. Each line is said to the terminal (run_output.h) and recorded as an
// "audit" event (run_events.h).
size_t print_audit_lines(size_t first, const char* prefix);

}  // namespace nphost
