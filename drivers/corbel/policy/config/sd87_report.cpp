// How a loader reports a refused SD87 blob: the walk's stage, record index and record type in the
// container's own error line, then the one failure line every loader shares. Kept apart from the
// walk so that the walk stays free of the log and builds alone for fuzzing.
//
// Kernel mode, any IRQL at which the blob may be touched.

#include "policy/config/sd87_report.h"

#include "common/log.h"
#include "km/status.h"

namespace {

// The first words of each container's error line, in SD87Container order.
constexpr const char* kErrorLineSubjects[] = {
    "Auth configuration", "HTTP BPD", "URL BWL", "IP BWL", "IDS bases", "Pkt signatures", "WTM",
};
static_assert(RTL_NUMBER_OF(kErrorLineSubjects) == SD87_CONTAINER_TELEMETRY_BASES + 1);

}  // namespace

NTSTATUS SD87_DeserializeAndReport(SD87Container container, const VOID* blob, ULONG64 size, SD87RecordHandler handler,
                                   PVOID context, SD87ErrorInfo* error_info) {
  SD87ErrorInfo info = {};
  const BOOLEAN sound = DeserializeAuthModConfiguration(blob, size, handler, context, &info);
  if (error_info != nullptr) *error_info = info;
  if (sound) return STATUS_SUCCESS;

  const char* subject = container < RTL_NUMBER_OF(kErrorLineSubjects) ? kErrorLineSubjects[container] : "SD87";
  LOG_DBG("%s deserialization error info: %u {%u-%u}", subject, info.stage, info.record_index, info.record_type);
  LOG_FAILED("DeserializeAuthModConfiguration", STATUS_UNSUCCESSFUL);
  return STATUS_UNSUCCESSFUL;
}
