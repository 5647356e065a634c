// nphost's report lines: "nphost: <what>", with " -- FAILED" after a step that failed.
#pragma once

#include <cstdio>
#include <string>

#include "base/clock.h"
#include "km/types.h"
#include "output/run_output.h"

namespace nphost {

// A failed step is said to the terminal too (run_output.h).
inline bool report(bool ok, const std::string& what) {
  if (ok) {
    std::printf("nphost: %s\n", what.c_str());
  } else {
    say("nphost: %s -- FAILED\n", what.c_str());
  }
  return ok;
}

// "0x%08X".
inline std::string status_text(NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<ULONG>(status));
  return code;
}

// "<what>: 0x%08X", failed unless the status is a success.
inline bool report_status(NTSTATUS status, const std::string& what) {
  return report(NT_SUCCESS(status), what + ": " + status_text(status));
}

// A duration of virtual time to the millisecond: "1.040 s".
inline std::string seconds_text(platform::Time duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld s", static_cast<long long>(duration / platform::kTimeUnitsPerSecond),
                static_cast<long long>(duration % platform::kTimeUnitsPerSecond / platform::kTimeUnitsPerMillisecond));
  return text;
}

}  // namespace nphost
