// The observer of the hosted image's reports. See hosted_reports.h.

#include "hosted_gatrel/hosted_reports.h"

namespace {

HostedReportObserverRoutine gReportObserver = nullptr;
PVOID gReportObserverContext = nullptr;

}  // namespace

VOID HostedReportObserver(HostedReportObserverRoutine routine, PVOID context) {
  gReportObserverContext = context;
  gReportObserver = routine;
}

VOID HostedReports_Tell(const HostedReportNote* note) {
  if (gReportObserver != nullptr) gReportObserver(gReportObserverContext, note);
}
