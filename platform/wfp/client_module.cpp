// The filtering platform's kernel client module, FWPKCLNT.SYS, as the module list shows it: the
// routines newer systems add, which drivers find in its export table rather than import; and the
// classify-handle pend routines, which the engine does not offer yet.

#include <array>
#include <string_view>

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
namespace {

struct ClientRoutine {
  std::string_view name;
  void* address;
};

const std::array<ClientRoutine, 8>& client_routines() {
  static const std::array<ClientRoutine, 8> routines{{
      {"FwpsCalloutRegister1", reinterpret_cast<void*>(&FwpsCalloutRegister1)},
      {"FwpsPendClassify0", reinterpret_cast<void*>(&FwpsPendClassify0)},
      {"FwpsCompleteClassify0", reinterpret_cast<void*>(&FwpsCompleteClassify0)},
      {"FwpsAcquireClassifyHandle0", reinterpret_cast<void*>(&FwpsAcquireClassifyHandle0)},
      {"FwpsReleaseClassifyHandle0", reinterpret_cast<void*>(&FwpsReleaseClassifyHandle0)},
      {"FwpsInjectMacSendAsync0", reinterpret_cast<void*>(&FwpsInjectMacSendAsync0)},
      {"FwpsInjectMacReceiveAsync0", reinterpret_cast<void*>(&FwpsInjectMacReceiveAsync0)},
      {"FwpsConstructIpHeaderForTransportPacket0",
       reinterpret_cast<void*>(&FwpsConstructIpHeaderForTransportPacket0)},
  }};
  return routines;
}

}  // namespace

void register_wfp_client_routines() {
  for (const ClientRoutine& routine : client_routines()) {
    register_module_export(control::kWfpClientModulePath, routine.name, routine.address);
  }
}

void* wfp_client_routine(std::string_view name) {
  for (const ClientRoutine& routine : client_routines()) {
    if (routine.name == name) return routine.address;
  }
  return nullptr;
}

}  // namespace km
