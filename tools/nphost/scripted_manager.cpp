/*
 * Installs a scripted virtual-connection manager in Gatrel's hosted image, feeds it answers for
 * the connections announced next and removes it again. The constructor resolves the image's
 * control routine once, and the install, each answer and the removal all go through it. The
 * destructor removes the manager unless keep() was called first.
 */
#include "scripted_manager.h"

#include <stdexcept>

#include "report.h"

namespace nphost {

ScriptedManager::ScriptedManager(const DriverImage& gatrel)
    : control_(gatrel.routine<decltype(HostedVconnManager)>("HostedVconnManager")),
      give_back_(gatrel.routine<decltype(HostedVconnGiveBack)>("HostedVconnGiveBack")) {
  // The install takes no argument. A refusal becomes an exception, so no object exists and the
  // destructor never sends a removal for a manager that was not installed.
  const NTSTATUS status = control_(kHostedVconnInstall, nullptr);
  if (!report_status(status, "the lives script the virtual-connection manager of " + gatrel.name())) {
    throw std::runtime_error("the manager of " + gatrel.name() + " cannot be scripted");
  }
}

ScriptedManager::~ScriptedManager() {
  if (!kept_) report_status(control_(kHostedVconnRemove, nullptr), "scripted virtual-connection manager removed");
}

void ScriptedManager::answer(const ManagerAnswer& answer, const InspectionScript& inspection) {
  // Copied, so the inspection answers added below change only this call's request and not the
  // caller's ManagerAnswer.
  HostedVconnAnswer scripted = answer.answer;
  add_inspection_answers(inspection, &scripted);
  const NTSTATUS status = control_(kHostedVconnAnswer, &scripted);
  if (!NT_SUCCESS(status)) {
    throw std::runtime_error("the manager refuses the answer \"" + answer.text + "\": " + status_text(status));
  }
}

}  // namespace nphost
