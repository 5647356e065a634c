// The filter driver's entry and unload. The driver has no unload routine until Corbel's unload
// gate opens, so the system cannot unload the filter while the product's protection is on.
//
// Kernel mode, PASSIVE_LEVEL, on the thread that loads or unloads the driver.

#include "wfp_driver.h"

#include "common/auto_init.h"
#include "common/log.h"
#include "corbel/driver.h"
#include "corbel/internal_state.h"
#include "wfp_avail_monitor.h"
#include "km/status.h"

PDEVICE_OBJECT gWfpDeviceObject = nullptr;
PDRIVER_OBJECT gWfpDriverObject = nullptr;

namespace {

// Set once DriverEntry has called Initialize_WFPLayers, successfully or not: only then does the
// unload run Cleanup_WFPLayers, whose teardown reaches into modules of the table (the endpoint
// monitor's snapshot lock, the connection lists) that an entry failing earlier never started.
BOOLEAN gWfpLayersStarted = FALSE;

// Set while slot 3 of Corbel's internal state is this driver's: an entry that failed to take it
// must not free the slot of whoever holds it.
BOOLEAN gInternalStateSubscribed = FALSE;

}  // namespace

VOID EnableDriverUnload() {
  PDRIVER_OBJECT driver_object = gWfpDriverObject;
  if (driver_object != nullptr) driver_object->DriverUnload = WFPDrvUnloadDriver;
}

VOID WFPDrvUnloadDriver(PDRIVER_OBJECT) {
  LOG_DBG("Entering function (WFPDrvUnloadDriver) ");
  LOG_INFO("Unloading driver");
  // After a failed Initialize_WFPLayers too: its teardown is the one that waits out busy callouts,
  // whose routines must not outlive the driver.
  if (gWfpLayersStarted) {
    gWfpLayersStarted = FALSE;
    Cleanup_WFPLayers();
  }
  // A module whose init never ran is skipped, so this also undoes a partly run table.
  process_auto_cleanup();
  PDEVICE_OBJECT device = gWfpDeviceObject;
  if (device != nullptr) {
    gWfpDeviceObject = nullptr;
    IoDeleteDevice(device);
  }
  if (gInternalStateSubscribed) {
    gInternalStateSubscribed = FALSE;
    // Calls EnableDriverUnload once more when the gate never opened; the driver object is still
    // the one being unloaded then.
    InternalState_UnSubscribe(kInternalStateSlotFilterDriver);
  }
  gWfpDriverObject = nullptr;
  LOG_DBG("Leaving function  (WFPDrvUnloadDriver) ");
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  UpdateLogMask(registry_path, &gLogMask);
  LOG_DBG("Entering function (DriverEntry) DriverObject: %#p", static_cast<PVOID>(driver_object));

  const ULONG version = CommonDrv_Version();
  if (version != COMMON_DRV_VERSION) {
    LOG_ERR("common drv version mismatch, expected: %u, received: %u", COMMON_DRV_VERSION, version);
    return STATUS_INVALID_KERNEL_INFO_VERSION;
  }
  LOG_INFO("Loading driver");

  NTSTATUS status = IoCreateDevice(driver_object, 0, nullptr, FILE_DEVICE_NETWORK, 0, FALSE, &gWfpDeviceObject);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("IoCreateDevice", status);
  } else {
    AutoInitArgs arguments{driver_object, registry_path};
    status = process_auto_init(AutoInitStepInit, &arguments, FALSE);
    if (!NT_SUCCESS(status)) {
      process_auto_cleanup();
      LOG_FAILED("process_auto_init", status);
    }
  }
  if (NT_SUCCESS(status)) {
    gWfpLayersStarted = TRUE;
    status = Initialize_WFPLayers();
    if (!NT_SUCCESS(status)) LOG_FAILED("Initialize_WFPLayers", status);
  }
  if (NT_SUCCESS(status)) {
    gWfpDriverObject = driver_object;
    // From here Corbel keeps the log mask in step with "TraceMask" and calls EnableDriverUnload once
    // its unload gate opens (before this returns, when it is open already).
    status = InternalState_Subscribe(kInternalStateSlotFilterDriver, &gLogMask, registry_path, EnableDriverUnload);
    gInternalStateSubscribed = NT_SUCCESS(status);
  }
  if (!NT_SUCCESS(status)) {
    WFPDrvUnloadDriver(driver_object);
    LOG_ERR("DriverEntry failed: 0x%08X", static_cast<ULONG>(status));
  }
  LOG_DBG("Leaving function  (DriverEntry status:%#X)", static_cast<ULONG>(status));
  return status;
}
