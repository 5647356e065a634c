// The module step WfpStreamHandler: the platform objects stream injection needs for the life of the
// driver. The injection handle injects streams of either address family; the lists come from a pool
// of the driver's own, each with one net buffer and no context area.
//
// Kernel mode, PASSIVE_LEVEL.

#include "common/auto_init.h"
#include "common/log.h"
#include "connections/connection_internal.h"
#include "km/status.h"
#include "support/library_extensions.h"
#include "wfp/injection.h"

WfpStreamHandler gWfpStreamHandler = {};

namespace {

constexpr ULONG kGenericObjectTag = km::pool_tag("tWwo");
constexpr ULONG kListPoolTag = km::pool_tag("tWse");

}  // namespace

NTSTATUS InitializeWfpStreamHandler(PVOID start_argument) {
  auto* arguments = static_cast<AutoInitArgs*>(start_argument);
  PDRIVER_OBJECT driver = arguments != nullptr ? static_cast<PDRIVER_OBJECT>(arguments->driver_object) : nullptr;

  gWfpStreamHandler.generic_object = NdisAllocateGenericObject(driver, kGenericObjectTag, 0);
  if (gWfpStreamHandler.generic_object == nullptr) {
    LOG_FAILED("NdisAllocateGenericObject", STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }

  gWfpStreamHandler.nbl_pool = AllocateNetBufferListPoolWithBuffers(gWfpStreamHandler.generic_object, kListPoolTag);
  if (gWfpStreamHandler.nbl_pool == nullptr) {
    LOG_FAILED("NdisAllocateNetBufferListPool", STATUS_NO_MEMORY);
    CleanupWfpStreamHandler();
    return STATUS_NO_MEMORY;
  }

  NTSTATUS status = FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_STREAM, &gWfpStreamHandler.injection_handle);
  if (!NT_SUCCESS(status)) {
    gWfpStreamHandler.injection_handle = nullptr;
    LOG_FAILED("FwpsInjectionHandleCreate", status);
    CleanupWfpStreamHandler();
    return status;
  }
  return STATUS_SUCCESS;
}

VOID CleanupWfpStreamHandler() {
  if (gWfpStreamHandler.injection_handle != nullptr) {
    FwpsInjectionHandleDestroy0(gWfpStreamHandler.injection_handle);
    gWfpStreamHandler.injection_handle = nullptr;
  }
  if (gWfpStreamHandler.nbl_pool != nullptr) {
    NdisFreeNetBufferListPool(gWfpStreamHandler.nbl_pool);
    gWfpStreamHandler.nbl_pool = nullptr;
  }
  if (gWfpStreamHandler.generic_object != nullptr) {
    NdisFreeGenericObject(gWfpStreamHandler.generic_object);
    gWfpStreamHandler.generic_object = nullptr;
  }
}

GVI_MODULE("InitializeWfpStreamHandler", InitializeWfpStreamHandler, nullptr, "CleanupWfpStreamHandler",
           CleanupWfpStreamHandler);
