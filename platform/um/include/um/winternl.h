// ntdll's process query: NtQueryInformationProcess with ProcessBasicInformation gives the process
// block, whose parameters hold the command line. Programs find the routine at run time
// (GetProcAddress of ntdll.dll, um/module.h), where a test may take it away.
#pragma once

#include "um/types.h"

using NTSTATUS = LONG;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);

// As km/types.h has it: lengths in bytes, no terminating zero counted.
struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};

struct RTL_USER_PROCESS_PARAMETERS {
  BYTE Reserved1[16];
  PVOID Reserved2[10];
  UNICODE_STRING ImagePathName;
  UNICODE_STRING CommandLine;
};
using PRTL_USER_PROCESS_PARAMETERS = RTL_USER_PROCESS_PARAMETERS*;

struct PEB {
  BYTE Reserved1[2];
  BYTE BeingDebugged;
  BYTE Reserved2[1];
  PVOID Reserved3[2];
  PVOID Ldr;
  PRTL_USER_PROCESS_PARAMETERS ProcessParameters;
};
using PPEB = PEB*;

struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  PPEB PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};

enum PROCESSINFOCLASS : int { ProcessBasicInformation = 0 };

using NtQueryInformationProcessRoutine = NTSTATUS (*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

extern "C" {

// Only the calling process (GetCurrentProcess(), um/process.h; else STATUS_INVALID_HANDLE) and
// ProcessBasicInformation (else STATUS_INVALID_INFO_CLASS) with a buffer of exactly the record's
// size (else STATUS_INFO_LENGTH_MISMATCH; the needed size goes to returnLength when given). The
// block and its parameters live as long as the process; the command line is the process's
// arguments joined by single spaces, or the line um::control::set_command_line chose, cut to the
// 32766 characters a UNICODE_STRING holds with its terminator, and zero-terminated. ExitStatus is
// STATUS_PENDING (0x103) and the process IDs are GetCurrentProcessId() and 0.
NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS informationClass, PVOID information,
                                   ULONG length, PULONG returnLength);

}  // extern "C"
