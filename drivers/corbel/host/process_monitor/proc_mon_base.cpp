// The module ProcMonBase: looks up by name the process routines that only some systems export.
//
// Kernel mode, PASSIVE_LEVEL during start and stop.

#include "proc_mon_base.h"

#include "common/auto_init.h"
#include "common/log.h"
#include "common/utils.h"

ProcMonBaseRoutines gProcMonBase = {nullptr, nullptr, nullptr, nullptr, FALSE};

namespace {

// The routines that decide how the process monitor is notified appeared with version 6.
bool version_6_or_later() { return GetOsVersionInfo()->dwMajorVersion >= 6; }

}  // namespace

NTSTATUS InitializeProcessFileInformationGlobals() {
  if (gProcMonBase.file_information_ready) return STATUS_SUCCESS;
  gProcMonBase.query_file_dos_device_name =
      reinterpret_cast<IoQueryFileDosDeviceNameRoutine>(GetSystemRoutineByName(u"IoQueryFileDosDeviceName"));
  if (version_6_or_later()) {
    gProcMonBase.reference_process_file_pointer = reinterpret_cast<PsReferenceProcessFilePointerRoutine>(
        GetSystemRoutineByName(u"PsReferenceProcessFilePointer"));
  }
  gProcMonBase.file_information_ready = TRUE;
  return STATUS_SUCCESS;
}

NTSTATUS Initialize_ProcMonBase() {
  NTSTATUS status = InitializeProcessFileInformationGlobals();
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("InitializeProcessFileInformationGlobals", status);
    return status;
  }
  gProcMonBase.remove_load_image_notify = reinterpret_cast<PsRemoveLoadImageNotifyRoutineRoutine>(
      GetSystemRoutineByName(u"PsRemoveLoadImageNotifyRoutine"));
  if (version_6_or_later()) {
    gProcMonBase.set_create_process_notify_ex = reinterpret_cast<PsSetCreateProcessNotifyRoutineExRoutine>(
        GetSystemRoutineByName(u"PsSetCreateProcessNotifyRoutineEx"));
  }
  return STATUS_SUCCESS;
}

VOID Cleanup_ProcMonBase() { gProcMonBase = ProcMonBaseRoutines{nullptr, nullptr, nullptr, nullptr, FALSE}; }

GVI_MODULE("Initialize_ProcMonBase", nullptr, Initialize_ProcMonBase, "Cleanup_ProcMonBase", Cleanup_ProcMonBase);
