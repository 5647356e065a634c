// The look-up of the filtering platform's newer routines in "FWPKCLNT.SYS", and the MAC-injection
// wrappers that use them (see wfp_v1_support.h).
//
// Kernel mode: the look-up at PASSIVE_LEVEL during start-up, the wrappers up to DISPATCH_LEVEL.

#include "wfp/wfp_v1_support.h"

#include "common/auto_init.h"
#include "common/log.h"
#include "km/status.h"
#include "support/kernel_modules.h"

WFP_V1_SUPPORT gWFPv1Support = {};

namespace {

struct RoutineLookup {
  const char* name;
  PVOID* pointer;
};

// The version-1 group: all five are needed, though only the registration routine is called.
const RoutineLookup kV1Routines[] = {
    {"FwpsCalloutRegister1", reinterpret_cast<PVOID*>(&gWFPv1Support.FwpsCalloutRegister1)},
    {"FwpsPendClassify0", &gWFPv1Support.FwpsPendClassify0},
    {"FwpsCompleteClassify0", &gWFPv1Support.FwpsCompleteClassify0},
    {"FwpsAcquireClassifyHandle0", &gWFPv1Support.FwpsAcquireClassifyHandle0},
    {"FwpsReleaseClassifyHandle0", &gWFPv1Support.FwpsReleaseClassifyHandle0},
};

const RoutineLookup kMacRoutines[] = {
    {"FwpsInjectMacSendAsync0", reinterpret_cast<PVOID*>(&gWFPv1Support.FwpsInjectMacSendAsync0)},
    {"FwpsInjectMacReceiveAsync0", reinterpret_cast<PVOID*>(&gWFPv1Support.FwpsInjectMacReceiveAsync0)},
};

NTSTATUS look_up(PVOID module, const RoutineLookup& routine) {
  NTSTATUS status = MmGetKernelModuleRoutineAddress(module, routine.name, routine.pointer);
  if (!NT_SUCCESS(status)) LOG_ERR("MmGetKernelModuleRoutineAddress(%s) failed: 0x%08X", routine.name, status);
  return status;
}

// Both MAC routines or neither: a driver that could send but not receive would strand the frames
// it takes from one direction.
NTSTATUS inject_mac(FWPS_INJECT_MAC_ASYNC0_FN inject, HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags,
                    UINT16 layerId, IF_INDEX interfaceIndex, NDIS_PORT_NUMBER NdisPortNumber,
                    NET_BUFFER_LIST* netBufferLists, FWPS_INJECT_COMPLETE0 completionFn, HANDLE completionContext) {
  if (!gWFPv1Support.initialized || !gWFPv1Support.macInjectAvailable || inject == nullptr) {
    return STATUS_NOT_SUPPORTED;
  }
  return inject(injectionHandle, injectionContext, flags, layerId, interfaceIndex, NdisPortNumber, netBufferLists,
                completionFn, completionContext);
}

}  // namespace

NTSTATUS Initialize_WFPv1Support() {
  if (gWFPv1Support.initialized) return STATUS_SUCCESS;
  gWFPv1Support.initialized = 1;
  gWFPv1Support.v1Available = 0;

  PVOID module = nullptr;
  NTSTATUS status = KeQueryKernelModuleHandle("FWPKCLNT.SYS", &module);
  if (NT_SUCCESS(status) && module == nullptr) status = STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status)) {
    LOG_ERR("KeQueryKernelModuleHandle(FWPKCLNT.SYS) failed: 0x%08X", status);
    return STATUS_SUCCESS;
  }
  for (const RoutineLookup& routine : kV1Routines) {
    if (!NT_SUCCESS(look_up(module, routine))) return STATUS_SUCCESS;
  }
  gWFPv1Support.v1Available = 1;
  for (const RoutineLookup& routine : kMacRoutines) look_up(module, routine);
  gWFPv1Support.macInjectAvailable =
      gWFPv1Support.FwpsInjectMacSendAsync0 != nullptr && gWFPv1Support.FwpsInjectMacReceiveAsync0 != nullptr;
  return STATUS_SUCCESS;
}

// Forgets what the look-up found, so that a start in a process where the image stayed loaded looks
// again, as the first start of a freshly loaded image does.
void Cleanup_WFPv1Support() { gWFPv1Support = {}; }

GVI_MODULE("Initialize_WFPv1Support", nullptr, Initialize_WFPv1Support, "Cleanup_WFPv1Support", Cleanup_WFPv1Support);

NTSTATUS WFPInjectMacReceiveAsync(HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags, UINT16 layerId,
                                  IF_INDEX interfaceIndex, NDIS_PORT_NUMBER NdisPortNumber,
                                  NET_BUFFER_LIST* netBufferLists, FWPS_INJECT_COMPLETE0 completionFn,
                                  HANDLE completionContext) {
  return inject_mac(gWFPv1Support.FwpsInjectMacReceiveAsync0, injectionHandle, injectionContext, flags, layerId,
                    interfaceIndex, NdisPortNumber, netBufferLists, completionFn, completionContext);
}

NTSTATUS WFPInjectMacSendAsync(HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags, UINT16 layerId,
                               IF_INDEX interfaceIndex, NDIS_PORT_NUMBER NdisPortNumber,
                               NET_BUFFER_LIST* netBufferLists, FWPS_INJECT_COMPLETE0 completionFn,
                               HANDLE completionContext) {
  return inject_mac(gWFPv1Support.FwpsInjectMacSendAsync0, injectionHandle, injectionContext, flags, layerId,
                    interfaceIndex, NdisPortNumber, netBufferLists, completionFn, completionContext);
}
