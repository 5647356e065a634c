// The filtering platform's kernel client module, FWPKCLNT.SYS, as the module list shows it: the
// routines newer systems add, which drivers find in its export table rather than import; and the
// classify-handle pend routines, which the engine does not offer yet.

#include "km/control/modules.h"
#include "km/status.h"
#include "km/system.h"
#include "wfp/fwpsk.h"
#include "wfp/injection.h"
#include "wfp/transport_injection.h"

extern "C" {

NTSTATUS FwpsAcquireClassifyHandle0(void*, UINT32, UINT64* classifyHandle) {
  if (classifyHandle != nullptr) *classifyHandle = 0;
  return STATUS_NOT_SUPPORTED;
}

void FwpsReleaseClassifyHandle0(UINT64) {}

NTSTATUS FwpsPendClassify0(UINT64, UINT64, UINT32, FWPS_CLASSIFY_OUT0*) { return STATUS_NOT_SUPPORTED; }

void FwpsCompleteClassify0(UINT64, UINT32, const FWPS_CLASSIFY_OUT0*) {}

}  // extern "C"

namespace km {

void register_wfp_client_routines() {
  const auto add = [](std::string_view name, auto* routine) {
    register_module_export(control::kWfpClientModulePath, name, reinterpret_cast<void*>(routine));
  };
  add("FwpsCalloutRegister1", &FwpsCalloutRegister1);
  add("FwpsPendClassify0", &FwpsPendClassify0);
  add("FwpsCompleteClassify0", &FwpsCompleteClassify0);
  add("FwpsAcquireClassifyHandle0", &FwpsAcquireClassifyHandle0);
  add("FwpsReleaseClassifyHandle0", &FwpsReleaseClassifyHandle0);
  add("FwpsInjectMacSendAsync0", &FwpsInjectMacSendAsync0);
  add("FwpsInjectMacReceiveAsync0", &FwpsInjectMacReceiveAsync0);
  add("FwpsConstructIpHeaderForTransportPacket0", &FwpsConstructIpHeaderForTransportPacket0);
}

}  // namespace km
