// Corbel's start and stop: the init and clean-up passes of its module table.
//
// Kernel mode, PASSIVE_LEVEL, on the thread that loads or unloads the library.

#include "corbel/driver.h"

#include "common/auto_init.h"
#include "common/log.h"
#include "corbel/internal_state.h"
#include "km/status.h"
#include "policy/signatures/regex/regex_glue.h"

UCHAR DllUnloadBlocked = 0;

extern "C" {

NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_UNSUCCESSFUL; }

NTSTATUS DllInitialize(PUNICODE_STRING registry_path) {
  LOG_DBG("DllInitialize");
  // PCRE's variables point at Corbel's allocators for as long as Corbel runs.
  RegexGlue_Attach();
  AutoInitArgs arguments{nullptr, registry_path};
  NTSTATUS status = process_auto_init(AutoInitStepInit, &arguments, FALSE);
  if (!NT_SUCCESS(status)) {
    process_auto_cleanup();
    RegexGlue_Detach();
    LOG_FAILED("process_auto_init", status);
    return status;
  }
  // From the next update on, Corbel's own log mask follows its "TraceMask".
  status = InternalState_Subscribe(kInternalStateSlotCorbel, &gLogMask, registry_path, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("InternalState_Subscribe", status);
    process_auto_cleanup();
    RegexGlue_Detach();
    return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS DllUnload() {
  if (DllUnloadBlocked) {
    LOG_DBG("DllUnload blocked");
    return STATUS_NOT_SUPPORTED;
  }
  LOG_DBG("DllUnload");
  process_auto_cleanup();
  RegexGlue_Detach();
  return STATUS_SUCCESS;
}

ULONG CommonDrv_Version() { return COMMON_DRV_VERSION; }

}  // extern "C"
