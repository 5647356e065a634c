// Every report Gatrel's hosted image makes, seen while it is loaded (HostedReportObserver,
// hosted_gatrel/hosted_reports.h): a report that is the cause of an error line the drivers log for
// it is noted (expected_errors.h), and each is handed to the one listener set, a replay's.
// An image without the observer (the shipped one) tells nothing.
#pragma once

#include <functional>

#include "host/driver_image.h"
#include "hosted_gatrel/hosted_reports.h"

namespace nphost {

class GatrelReports {
 public:
  // Installs the observer when the image has it.
  explicit GatrelReports(const DriverImage& gatrel);
  // Removes it; call after Gatrel's unload.
  ~GatrelReports();
  GatrelReports(const GatrelReports&) = delete;
  GatrelReports& operator=(const GatrelReports&) = delete;
};

// Whether the loaded Gatrel image tells its reports (and so lets nphost see what it decided).
bool gatrel_tells_reports();

// From now on each report is handed to `listener` too, on the reporting thread; an empty one
// stops that.
void listen_to_gatrel_reports(std::function<void(const HostedReportNote&)> listener);

}  // namespace nphost
