// Failure switches of the kernel routines, for tests that walk a driver's fallbacks: while a
// switch is set, the routine answers the given status and does nothing else. Any thread; a kernel
// start clears them all.
#pragma once

#include <string_view>

#include "km/types.h"

namespace km::control {

// `routine` is one of: "ObReferenceObjectByHandle" (every caller's, the filtering engine's worker
// threads' included), "PsSetCreateProcessNotifyRoutine", "PsSetCreateProcessNotifyRoutineEx"
// (registration only), "PsSetLoadImageNotifyRoutine", "PsReferenceProcessFilePointer",
// "ObQueryNameString", "IoQueryFileDosDeviceName", "SeRegisterLogonSessionTerminatedRoutine",
// "SeMarkLogonSessionForTerminationNotification", the classes of ZwQueryInformationProcess by
// name: "ProcessImageFileName", "ProcessImageFileNameWin32", the process lists of
// ZwQuerySystemInformation (both classes): "SystemProcessInformation", its fixed-size classes
// by name: "SystemPerformanceInformation", "SystemTimeOfDayInformation",
// "SystemInterruptInformation", "SystemExceptionInformation", "SystemLookasideInformation",
// "RtlOemToUnicodeN", and
// NETIO.SYS's "NotifyIpInterfaceChange", "NotifyUnicastIpAddressChange", "CancelMibChangeNotify2"
// (which then cancels nothing), "GetIpInterfaceTable", "GetUnicastIpAddressTable",
// "GetIpInterfaceEntry" and "GetIfEntry2".
// STATUS_SUCCESS clears the switch. False, changing nothing, for another name or a success
// status other than STATUS_SUCCESS.
bool fail_routine(std::string_view routine, NTSTATUS status);
// Clears every switch, set_image_name_length_unreported's too.
void clear_routine_failures();

// ZwQueryInformationProcess as on systems that, for a buffer too short for an image name,
// answer STATUS_INFO_LENGTH_MISMATCH without the length needed (*return_length 0).
void set_image_name_length_unreported(bool unreported);

}  // namespace km::control
