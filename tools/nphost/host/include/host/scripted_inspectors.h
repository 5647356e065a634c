// The stream inspectors of Gatrel's hosted image (hosted_gatrel/hosted_inspectors.h), as nphost
// scripts them for its connection lives.
#pragma once

#include "host/driver_image.h"
#include "inputs/inspection_script.h"

namespace nphost {

// Attached from construction (before Gatrel's DriverEntry) until destruction (after its unload).
class ScriptedInspectors {
 public:
  // std::runtime_error when the image does not export the routine or refuses the attach.
  explicit ScriptedInspectors(const DriverImage& gatrel);
  ~ScriptedInspectors();
  ScriptedInspectors(const ScriptedInspectors&) = delete;
  ScriptedInspectors& operator=(const ScriptedInspectors&) = delete;

  // How the inspectors of the connections announced from now on answer (none without answers);
  // std::runtime_error when refused.
  void script(const InspectionScript& inspection);

  // Has the inspector of the connection announced since give back what the request says: the
  // status, and request->given.
  NTSTATUS give_back(HostedVconnGiveBackRequest* request) const { return give_back_(request); }

  // Leaves the doubles attached at destruction: a driver that could not be unloaded still calls them.
  void keep() { kept_ = true; }

 private:
  decltype(HostedVconnInspectors)* control_;
  decltype(HostedVconnGiveBack)* give_back_;
  bool kept_ = false;
};

}  // namespace nphost
