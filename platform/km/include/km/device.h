// Device I/O controls: the control-code layout and ZwDeviceIoControlFile, which sends a control
// to a device opened with ZwCreateFile on \Device\<Name> (km/file.h). PASSIVE_LEVEL only: a call
// above it is an emulated bug check.
//
// Devices are registered by the peers and tests that stand in for their drivers
// (km/control/device.h). A control reaches the device's handler synchronously, on the calling
// thread: the call has finished when it returns, so the Event and APC arguments are not used and
// STATUS_PENDING never comes back.
#pragma once

#include "km/file.h"
#include "km/status.h"
#include "km/types.h"

// --- Control codes ----------------------------------------------------------------------------
// A code packs the device type (bits 16-31), the access the caller's handle must grant (14-15),
// the function (2-13) and the transfer method (0-1). Functions below 0x800 belong to the device
// type's owner; 0x800 and above are free for anyone.
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) ((static_cast<ULONG>(ctrlCode) & 0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) (static_cast<ULONG>(ctrlCode) & 3)

#define FILE_DEVICE_UNKNOWN 0x00000022

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3

// The access bits have the values of FILE_READ_DATA and FILE_WRITE_DATA, which is what lets the
// I/O manager test them against a handle's granted access directly.
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

extern "C" {

// Sends `io_control_code` to the device behind `file_handle`. The handle must grant every access
// the code's access bits ask for (FILE_READ_ACCESS: FILE_READ_DATA, FILE_WRITE_ACCESS:
// FILE_WRITE_DATA), else STATUS_ACCESS_DENIED; a handle to a host file is
// STATUS_INVALID_DEVICE_REQUEST, one to a device that has been unregistered since it was opened
// STATUS_DEVICE_REMOVED.
//
// Every method works as METHOD_BUFFERED does (there is one address space, so the device always
// works on copies): the device reads a copy of the input and writes into a zeroed buffer of the
// output's length; unless its status is an error, the first Information bytes of that buffer are
// copied to `output_buffer` and the IO_STATUS_BLOCK receives the status and Information (a warning
// such as STATUS_BUFFER_OVERFLOW copies too). On an error the output buffer and the
// IO_STATUS_BLOCK are left as they were, as Windows leaves them for a request that fails at once.
NTSTATUS ZwDeviceIoControlFile(HANDLE file_handle, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID apc_context,
                               PIO_STATUS_BLOCK io_status_block, ULONG io_control_code, PVOID input_buffer,
                               ULONG input_buffer_length, PVOID output_buffer, ULONG output_buffer_length);

}  // extern "C"
