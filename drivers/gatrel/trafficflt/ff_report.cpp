// What the stream handlers' reports share: their data's allocator and the subject they name.

#include "trafficflt/ff_report.h"

#include "km/pool.h"

// The allocator for report data: default non-paged pool, tag "trHp", normal priority.
const VarAlloc gFFReportAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("trHp"), NormalPoolPriority, 0};

BOOLEAN FFReportSubjectRead(FFStream* stream, FFReportSubject* subject) {
  *subject = {};
  if (!NT_SUCCESS(
          stream->ops->get_param(stream, kFFStreamParamIsInbound, sizeof(subject->inbound), &subject->inbound)) ||
      !NT_SUCCESS(
          stream->ops->get_param(stream, kFFStreamParamRemoteAddr, sizeof(subject->remote), &subject->remote)) ||
      !NT_SUCCESS(stream->ops->get_param(stream, kFFStreamParamLocalAddr, sizeof(subject->local), &subject->local)) ||
      !NT_SUCCESS(
          stream->ops->get_param(stream, kFFStreamParamClientInfo, sizeof(subject->client), &subject->client))) {
    return FALSE;
  }
  // The image path is looked up only for filled client info and a found process; if the lookup
  // fails, the image is cleared, but the result is still TRUE.
  if (subject->client.filled != 0 &&
      NT_SUCCESS(ProcessMon_LookupProcessByPID(subject->client.process_id, &subject->process)) &&
      !NT_SUCCESS(ProcessMonInfo_GetProcessDOSPath(subject->process, &subject->image))) {
    subject->image = {};
  }
  return TRUE;
}

VOID FFReportSubjectRelease(FFReportSubject* subject) {
  // Gives back the process reference taken by the lookup.
  ProcessMon_ReleaseProcess(reinterpret_cast<PVOID*>(&subject->process));
}
