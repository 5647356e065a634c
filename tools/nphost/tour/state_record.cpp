// nphost's state record. See state_record.h.

#include "state_record.h"

#include <cstdio>
#include <string>
#include <vector>

#include "corbel/state_stats.h"
#include "km/status.h"
#include "output/report.h"
#include "record_text/state_record_text.h"

namespace nphost {
namespace {

// Room for the fixed part and a variable part larger than the examples fill: the configuration's
// information record, its per-item counters and three status texts.
constexpr ULONG64 kBufferSize = 4096;

}  // namespace

bool report_state_record(const DriverImage& corbel) {
  auto* get = corbel.routine<decltype(CommonDrv_GetStateAndStats)>("CommonDrv_GetStateAndStats");
  std::vector<UCHAR> buffer(kBufferSize);
  ULONG64 size = 0;
  const NTSTATUS status = get(buffer.data(), buffer.size(), &size);
  std::printf("nphost: state record: %s, size %llu\n", status_text(status).c_str(),
              static_cast<unsigned long long>(size));
  if (!NT_SUCCESS(status)) return false;
  for (const std::string& line : state_record_lines(buffer.data(), buffer.size())) {
    std::printf("nphost:   %s\n", line.c_str());
  }
  return true;
}

}  // namespace nphost
