// nphost's summary of the stream handlers' reports. See stream_reports.h.

#include "stream_reports.h"

#include <algorithm>
#include <optional>
#include <string>

#include "corbel/vconn_helper.h"
#include "host/connection_helper.h"
#include "km/status.h"
#include "output/audit_file.h"
#include "output/report.h"
#include "output/run_output.h"

namespace nphost {

// Counts the audit lines containing "| NDIS_SigIDS |" from `first_audit_line` on, or zero when
// there is no audit file or it is shorter. The detection count comes from Corbel's status
// snapshot; on failure report_status handles it and its result is returned.
bool report_stream_reports(const DriverImage& corbel, size_t first_audit_line) {
  size_t reports = 0;
  if (const std::optional<AuditFile> audit = read_audit_file(); audit && audit->lines.size() > first_audit_line) {
    reports = static_cast<size_t>(
        std::count_if(audit->lines.begin() + static_cast<std::ptrdiff_t>(first_audit_line), audit->lines.end(),
                      [](const std::string& line) { return line.find("| NDIS_SigIDS |") != std::string::npos; }));
  }
  // Zeroed before the call fills it.
  VConnHelperStatus snapshot = {};
  const NTSTATUS status = connection_helper_call(corbel, kVConnHelperStatusSnapshot, &snapshot);
  if (!NT_SUCCESS(status)) return report_status(status, "stream reports");
  say("nphost: stream reports: %zu, detections %llu\n", reports,
      static_cast<unsigned long long>(snapshot.detections));
  return true;
}

}  // namespace nphost
