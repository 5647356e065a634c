// A replay's intrusion-detection lines: the remote hosts Gatrel's intrusion detection blocked while
// a capture played (its status block, code 0 of the packet library's control component) and the
// packets its slowdown dropped meanwhile (the drivers' "Packet blocked (slowdown) by IPS" lines,
// which Gatrel logs at "dbg": TraceMask 0xF, examples/registry/gatrel_dbg.reg); then the format
// checks' findings, named (format_findings.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/driver_image.h"

namespace nphost {

// Notes one line of the drivers' log (from any thread).
void note_intrusion_line(std::string_view line);

class IntrusionLines {
 public:
  // Takes the counts before the capture plays.
  explicit IntrusionLines(const DriverImage& corbel);

  // Prints "nphost: intrusion detection: 1 host(s) blocked, 1 blocked now" (the hosts blocked while
  // the capture played, those blocked at its end), and ", 12 packet(s) dropped by the slowdown"
  // when the drivers logged any, while intrusion detection is on, and then a line a finding of the
  // format checks, "nphost: bad format: TCP flags SYN+FIN"; nothing when detection is off or Gatrel
  // has no control component. False when the status request failed.
  bool report() const;

 private:
  const DriverImage& corbel_;
  uint64_t blocked_before_ = 0;
  uint64_t slowdown_before_ = 0;
  size_t findings_before_ = 0;
};

}  // namespace nphost
