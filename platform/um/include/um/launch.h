// Starting programs of the sandbox as child processes.
//
// CreateProcessW runs the host file the application name reaches through the sandbox, giving it
// two arguments: the program's path and the Windows command line, whole, as one UTF-8 argument. The
// child finds the sandbox's root in NP_UM_SANDBOX_ROOT. No handle is passed whatever the inherit
// flag (it is recorded, um::control::launched_processes).
//
// A wait on a running child holds the caller, as a running thread the scheduler sees, until the
// child ends or says it is idle (um::control::report_idle): so the virtual clock cannot move while
// the child works real milliseconds, and a time-out is met only by a child that went idle.
#pragma once

#include "um/file.h"
#include "um/types.h"

inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

extern "C" {

// The application name is required (null: ERROR_INVALID_PARAMETER); a missing file is
// ERROR_FILE_NOT_FOUND, a missing directory ERROR_PATH_NOT_FOUND, a file that cannot run
// ERROR_ACCESS_DENIED; an environment block or a current directory other than null
// ERROR_NOT_SUPPORTED. The thread handle waits and closes like the process handle.
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                    LPPROCESS_INFORMATION process_information);
// Kills the child and returns once it has ended, its exit code the one given; a child that has
// already ended: ERROR_ACCESS_DENIED.
BOOL TerminateProcess(HANDLE process, UINT exit_code);
// STILL_ACTIVE while the child runs; then its exit status (a child killed by a signal it did not
// get from TerminateProcess: 0xC0000000 + the signal number).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);

}  // extern "C"
