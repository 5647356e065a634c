// The virtual-connection manager of Gatrel's hosted image (hosted_gatrel/hosted_manager.h), as
// nphost scripts it for its connection lives, and their inspectors.
#pragma once

#include "driver_image.h"
#include "inspection_script.h"
#include "manager_answers.h"

namespace nphost {

// Installed from construction (before Gatrel's DriverEntry) until destruction (after its unload).
class ScriptedManager {
 public:
  // std::runtime_error when the image does not export the routine or refuses the install.
  explicit ScriptedManager(const DriverImage& gatrel);
  ~ScriptedManager();
  ScriptedManager(const ScriptedManager&) = delete;
  ScriptedManager& operator=(const ScriptedManager&) = delete;

  // How the manager answers (and inspects) the connections announced from now on;
  // std::runtime_error when refused.
  void answer(const ManagerAnswer& answer, const InspectionScript& inspection);

  // Has the inspector of the connection announced since give back what the request says: the
  // status, and request->given.
  NTSTATUS give_back(HostedVconnGiveBackRequest* request) const { return give_back_(request); }

  // Leaves the manager installed at destruction: a driver that could not be unloaded still calls it.
  void keep() { kept_ = true; }

 private:
  decltype(HostedVconnManager)* control_;
  decltype(HostedVconnGiveBack)* give_back_;
  bool kept_ = false;
};

}  // namespace nphost
