// Devices from user mode: ntdll's NtCreateFile and NtClose, which programs find at run time
// (GetProcAddress of "ntdll.dll", where a test may take either away), and DeviceIoControl. They
// reach the process's device table (um/control/devices.h); nothing else opens through them here.
#pragma once

#include "um/file.h"
#include "um/message.h"
#include "um/types.h"
#include "um/winternl.h"

using ACCESS_MASK = ULONG;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  UNICODE_STRING* ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG FILE_OPEN = 0x00000001;
inline constexpr ULONG FILE_OPEN_IF = 0x00000003;
inline constexpr ULONG FILE_OPENED = 0x00000001;

inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = static_cast<NTSTATUS>(0xC00002B6);

inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_CRC = 23;
inline constexpr DWORD ERROR_DEV_NOT_EXIST = 55;

#ifndef NT_SUCCESS
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#endif

#ifndef CTL_CODE
#define CTL_CODE(type, function, method, access) (((type) << 16) | ((access) << 14) | ((function) << 2) | (method))
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define FILE_DEVICE_UNKNOWN 0x00000022
#endif

using NtCreateFileRoutine = NTSTATUS (*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                         ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtCloseRoutine = NTSTATUS (*)(HANDLE);

extern "C" {

// Opens \Device\<Name> from the device table (the object name alone: no root directory).
// STATUS_OBJECT_NAME_NOT_FOUND for a name not registered, STATUS_OBJECT_PATH_NOT_FOUND for a path
// outside \Device\, STATUS_OBJECT_NAME_INVALID for \Device\<Name>\..., STATUS_INVALID_PARAMETER
// for a null handle, name or status block, a root directory, or a disposition other than
// FILE_OPEN and FILE_OPEN_IF; otherwise what the device's open says. Attributes, share access
// and options are not used.
NTSTATUS NtCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK status,
                      PLARGE_INTEGER allocation, ULONG file_attributes, ULONG share, ULONG disposition, ULONG options,
                      PVOID ea, ULONG ea_length);
// Closes a device handle, or any handle CloseHandle closes; STATUS_INVALID_HANDLE otherwise.
NTSTATUS NtClose(HANDLE handle);

// Sends a control to a device opened with NtCreateFile (synchronous only: an overlapped record is
// ERROR_INVALID_PARAMETER, and so is a null byte count). The code's access bits are checked
// against the handle's access (ERROR_ACCESS_DENIED); a failing status becomes its Win32 error
// (STATUS_DEVICE_REMOVED ERROR_DEV_NOT_EXIST, STATUS_INVALID_DEVICE_REQUEST
// ERROR_INVALID_FUNCTION, STATUS_BUFFER_TOO_SMALL ERROR_INSUFFICIENT_BUFFER,
// STATUS_DEVICE_NOT_READY ERROR_NOT_READY, STATUS_DATA_ERROR ERROR_CRC, STATUS_ACCESS_DENIED
// ERROR_ACCESS_DENIED, others ERROR_MR_MID_NOT_FOUND). A handle of another kind:
// ERROR_INVALID_HANDLE.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size,
                     LPDWORD returned, LPOVERLAPPED overlapped);

}  // extern "C"
