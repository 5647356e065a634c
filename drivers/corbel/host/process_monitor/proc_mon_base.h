// The module ProcMonBase: the process routines that only some systems export, looked up by name
// early in the start-up so the process monitor and the process records' builder find them ready.
// A routine the system lacks stays null; the routes that need it answer STATUS_NOT_IMPLEMENTED.
//
// Systems before version 6 are not supported: their routes to the image file (section offsets in
// the process object, the section route, the reopen by path) are not built, and there
// PsSetCreateProcessNotifyRoutineEx and PsReferenceProcessFilePointer stay unresolved.
//
// Kernel mode. Set at PASSIVE_LEVEL during start-up, read afterwards at any IRQL without a lock.
#pragma once

#include "km/km.h"

using PsSetCreateProcessNotifyRoutineExRoutine = NTSTATUS (*)(PCREATE_PROCESS_NOTIFY_ROUTINE_EX notify_routine,
                                                              BOOLEAN remove);
using PsRemoveLoadImageNotifyRoutineRoutine = NTSTATUS (*)(PLOAD_IMAGE_NOTIFY_ROUTINE notify_routine);
using PsReferenceProcessFilePointerRoutine = NTSTATUS (*)(PEPROCESS process, PVOID* file_object);
using IoQueryFileDosDeviceNameRoutine = NTSTATUS (*)(PFILE_OBJECT file_object,
                                                     POBJECT_NAME_INFORMATION* object_name_information);

struct ProcMonBaseRoutines {
  PsRemoveLoadImageNotifyRoutineRoutine remove_load_image_notify;
  PsSetCreateProcessNotifyRoutineExRoutine set_create_process_notify_ex;  // from version 6
  PsReferenceProcessFilePointerRoutine reference_process_file_pointer;    // from version 6
  IoQueryFileDosDeviceNameRoutine query_file_dos_device_name;
  BOOLEAN file_information_ready;  // InitializeProcessFileInformationGlobals has run
};

extern ProcMonBaseRoutines gProcMonBase;

// The module step "Initialize_ProcMonBase": the file-information globals, then the notification
// routines. Fails only when the globals cannot be prepared.
NTSTATUS Initialize_ProcMonBase();
// Forgets every routine, so the next start looks them up afresh.
VOID Cleanup_ProcMonBase();

// Resolves the routines of the image-file routes: IoQueryFileDosDeviceName, and from version 6
// PsReferenceProcessFilePointer. Does nothing once they are ready.
NTSTATUS InitializeProcessFileInformationGlobals();
