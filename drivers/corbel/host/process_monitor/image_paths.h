// The routes to a process's image file and its names that the process records' builder takes:
// the name given at creation, the strings of the process parameters, the image file object, its
// native and DOS names, and the process's image names as the system reports them.
//
// Every string handed out is a counted string of one block from "tpQR" (the descriptor, then the
// characters and a zero character), freed with ProcMonString_Free. A route that fails hands out
// nothing.
//
// Kernel mode, PASSIVE_LEVEL with kernel APCs enabled: the routes attach to processes,
// impersonate and open files.
#pragma once

#include "km/km.h"

// The longest string these routes make: one byte less than a string of 65533 bytes, which with its
// zero character would no longer fit a UNICODE_STRING.
constexpr USHORT kProcMonStringMaxLength = 65532;

// A copy of `length` bytes of `characters` (rounded down to whole characters): STATUS_INVALID_PARAMETER
// above kProcMonStringMaxLength, STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS ProcMonString_Create(const WCHAR* characters, SIZE_T length, PUNICODE_STRING* string);
// The upper-case copy of `source`.
NTSTATUS ProcMonString_Upcase(PCUNICODE_STRING source, PUNICODE_STRING* string);
// Null is ignored.
VOID ProcMonString_Free(PUNICODE_STRING string);

// The name a process was created by, as a user path: "\??\UNC\server\..." becomes
// "\\server\...", "\??\C:\..." becomes "C:\..." (prefixes in any case); others stay as they are.
// Success without a string (null) when nothing is left.
NTSTATUS ProcMon_CreationImageName(PCUNICODE_STRING name, PUNICODE_STRING* string);

// The strings of the process parameters, by their offset in RTL_USER_PROCESS_PARAMETERS.
enum class ProcessParameter : ULONG {
  ImagePathName = 0x60,
  CommandLine = 0x70,
};
// A string of the process parameters of `process` (its handle `process_handle`), read from the
// process's user memory: STATUS_INVALID_PARAMETER without a PEB; STATUS_ACCESS_VIOLATION when the
// PEB, the parameters or the string lie outside the process's user memory, or a read faults.
// Success without a string (null) for an empty string.
NTSTATUS ProcMon_ProcessParameterString(PEPROCESS process, HANDLE process_handle, ProcessParameter parameter,
                                        PUNICODE_STRING* string);

// The process's image file object, referenced: PsReferenceProcessFilePointer, or
// STATUS_NOT_IMPLEMENTED where the system lacks it.
NTSTATUS ProcMon_ReferenceProcessFile(PEPROCESS process, PFILE_OBJECT* file);

// The native name of the image file (ObQueryNameString of `file`, when given), else the process's
// image file name (ProcessImageFileName). Success without a string (null) when the name is empty.
NTSTATUS ProcMon_ImageFileName(PFILE_OBJECT file, HANDLE process_handle, PUNICODE_STRING* string);

// The DOS name of the image file: IoQueryFileDosDeviceName of `file`, else the process's Win32 image
// file name (ProcessImageFileNameWin32); when there was no file object to ask and both fail, the
// file `image_path` names, opened under the identity of `process` (whose primary token is
// `token`), is asked. Success without a string (null) when the name is empty.
NTSTATUS ProcMon_DosImageName(PEPROCESS process, PACCESS_TOKEN token, HANDLE process_handle, PFILE_OBJECT file,
                              PCUNICODE_STRING image_path, PUNICODE_STRING* string);

// Opens the file of `path` (a native path) for execution as `process` would, impersonating its
// primary token `token` when it is not the current process, and hands out its file object,
// referenced. The calling thread's impersonation is restored whatever the outcome.
NTSTATUS ProcMon_OpenFileAsProcess(PEPROCESS process, PACCESS_TOKEN token, PCUNICODE_STRING path, PFILE_OBJECT* file);

// A process information class whose answer is a UNICODE_STRING followed by its text
// (ProcessImageFileName, ProcessImageFileNameWin32), asked with the unknown-size protocol: 528
// bytes first, then the size the system reports, or twice the buffer up to 1 MiB when it reports
// none. Success without a string (null) for an empty name.
NTSTATUS ProcMon_QueryProcessImageName(HANDLE process_handle, PROCESSINFOCLASS information_class,
                                       PUNICODE_STRING* string);
