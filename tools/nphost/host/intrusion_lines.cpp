// A replay's intrusion-detection line. See intrusion_lines.h.

#include "host/intrusion_lines.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "host/packet_library.h"
#include "km/status.h"
#include "output/format_findings.h"
#include "output/report.h"
#include "output/run_output.h"

namespace nphost {
namespace {

// Counts the drivers' slowdown lines over the whole run; IntrusionLines keeps the value at its
// construction and reports only the difference.
std::atomic<uint64_t> slowdown_lines{0};

// Guards findings, which note_intrusion_line fills from any logging thread while report reads it.
std::mutex findings_mutex;
std::vector<std::string> findings;  // the format checks', named, as logged

// The status block's bytes: byte 1 bit 1 detection on; the hosts blocked since the last reset and
// those blocked now.
constexpr UCHAR kIdsStatusOn = 0x02;
// Byte offsets of two little-endian 64-bit counts in the status block.
constexpr size_t kBlockedSinceReset = 6;
constexpr size_t kBlockedNow = 14;

std::string intrusion_text(uint64_t blocked, uint64_t blocked_now, uint64_t slowdown_drops) {
  std::string text = "intrusion detection: " + std::to_string(blocked) + " host(s) blocked, " +
                     std::to_string(blocked_now) + " blocked now";
  if (slowdown_drops != 0) text += ", " + std::to_string(slowdown_drops) + " packet(s) dropped by the slowdown";
  return text;
}

}  // namespace

void note_intrusion_line(std::string_view line) {
  // Both checks run on every line, so one line may count as a slowdown drop and also yield a
  // finding.
  if (line.find("Packet blocked (slowdown) by IPS") != std::string_view::npos) ++slowdown_lines;
  if (std::optional<std::string> finding = format_finding_of_line(line)) {
    std::lock_guard lock(findings_mutex);
    findings.push_back(std::move(*finding));
  }
}

// Takes the slowdown count, the findings seen so far and the blocked-host count; when the status
// read fails, blocked_before_ stays 0.
IntrusionLines::IntrusionLines(const DriverImage& corbel) : corbel_(corbel), slowdown_before_(slowdown_lines) {
  {
    std::lock_guard lock(findings_mutex);
    findings_before_ = findings.size();
  }
  UCHAR block[kIdsStatusSize] = {};
  if (NT_SUCCESS(read_ids_status(corbel_, block))) blocked_before_ = read_le64(block + kBlockedSinceReset);
}

bool IntrusionLines::report() const {
  UCHAR block[kIdsStatusSize] = {};
  const NTSTATUS status = read_ids_status(corbel_, block);
  // A control component that is not registered is no failure, and nothing is printed.
  if (status == STATUS_NOT_FOUND) return true;
  if (!NT_SUCCESS(status)) return report_status(status, "intrusion detection status");
  if ((block[1] & kIdsStatusOn) == 0) return true;
  // The count restarts at 0 when detection is switched off and on again.
  const uint64_t since_reset = read_le64(block + kBlockedSinceReset);
  // For example, 5 before and 8 now gives 3, while a count restarted to 2 gives 2 instead of
  // wrapping below zero.
  const uint64_t blocked = since_reset >= blocked_before_ ? since_reset - blocked_before_ : since_reset;
  say("nphost: %s\n",
      intrusion_text(blocked, read_le64(block + kBlockedNow), slowdown_lines - slowdown_before_).c_str());
  std::lock_guard lock(findings_mutex);
  // Only the findings logged since construction are printed.
  for (size_t i = findings_before_; i < findings.size(); ++i) say("nphost: bad format: %s\n", findings[i].c_str());
  return true;
}

}  // namespace nphost
