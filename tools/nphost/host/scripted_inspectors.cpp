/*
 * Attaches scripted stream inspectors to Gatrel's hosted image when constructed, and throws if the
 * attach fails, so no object exists unattached. script converts each InspectionScript to the
 * hosted form and throws if the image refuses it. The destructor detaches unless kept_ is set.
 */
#include "host/scripted_inspectors.h"

#include <stdexcept>

#include "output/report.h"

namespace nphost {

ScriptedInspectors::ScriptedInspectors(const DriverImage& gatrel)
    : control_(gatrel.routine<decltype(HostedVconnInspectors)>("HostedVconnInspectors")),
      give_back_(gatrel.routine<decltype(HostedVconnGiveBack)>("HostedVconnGiveBack")) {
  const NTSTATUS status = control_(kHostedInspectorsAttach, nullptr);
  if (!report_status(status, "the lives script the stream inspectors of " + gatrel.name())) {
    throw std::runtime_error("the inspectors of " + gatrel.name() + " cannot be scripted");
  }
}

ScriptedInspectors::~ScriptedInspectors() {
  // A destructor must not throw, so a failed detach is only reported.
  if (!kept_) report_status(control_(kHostedInspectorsDetach, nullptr), "scripted stream inspectors detached");
}

void ScriptedInspectors::script(const InspectionScript& inspection) {
  const HostedInspectorScript hosted = inspector_script(inspection);
  const NTSTATUS status = control_(kHostedInspectorsScript, &hosted);
  if (!NT_SUCCESS(status)) {
    throw std::runtime_error("the inspectors refuse the answers \"" + inspection.text + "\": " + status_text(status));
  }
}

}  // namespace nphost
