// Processes: the current process, looking one up by its ID, opening it and asking its basic
// information and image names, with the x64 layouts of the records drivers read
// (PROCESS_BASIC_INFORMATION, the PEB and its RTL_USER_PROCESS_PARAMETERS), and the
// notifications of process creation, process exit and image loads (PS_CREATE_NOTIFY_INFO,
// IMAGE_INFO). A process object ("Process", *PsProcessType) holds its ID, its parent's, its
// terminal session, its primary token, its image file and its threads; tests and host programs
// make processes through km/control/process.h.
//
// PsGetProcessId, PsGetProcessSessionId, PsSetCreateProcessNotifyRoutineEx,
// PsRemoveLoadImageNotifyRoutine and PsReferenceProcessFilePointer are not declared here: drivers
// find them with MmGetSystemRoutineAddress and declare their own function types, as they do on
// systems that may lack them.
//
// PsGetCurrentProcess, IoGetCurrentProcess, PsGetProcessExitStatus and PsIsThreadTerminating run
// at any IRQL, PsLookupProcessByProcessId and PsLookupThreadByThreadId up to APC_LEVEL, the Zw
// routines at PASSIVE_LEVEL only (a call above stops the process).
#pragma once

#include "km/file.h"
#include "km/object.h"
#include "km/thread.h"
#include "km/types.h"

#define PROCESS_TERMINATE 0x0001
#define PROCESS_CREATE_THREAD 0x0002
#define PROCESS_SET_SESSIONID 0x0004
#define PROCESS_VM_OPERATION 0x0008
#define PROCESS_VM_READ 0x0010
#define PROCESS_VM_WRITE 0x0020
#define PROCESS_DUP_HANDLE 0x0040
#define PROCESS_CREATE_PROCESS 0x0080
#define PROCESS_SET_QUOTA 0x0100
#define PROCESS_SET_INFORMATION 0x0200
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_SUSPEND_RESUME 0x0800
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

// The handle that stands for the calling thread's process in every routine that takes a process
// handle.
#define NtCurrentProcess() (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#define ZwCurrentProcess() NtCurrentProcess()

// The classes with Windows's numbers; ZwQueryInformationProcess answers ProcessBasicInformation,
// ProcessImageFileName and ProcessImageFileNameWin32.
enum PROCESSINFOCLASS {
  ProcessBasicInformation = 0,
  ProcessQuotaLimits = 1,
  ProcessIoCounters = 2,
  ProcessVmCounters = 3,
  ProcessTimes = 4,
  ProcessBasePriority = 5,
  ProcessRaisePriority = 6,
  ProcessDebugPort = 7,
  ProcessExceptionPort = 8,
  ProcessAccessToken = 9,
  ProcessSessionInformation = 24,
  ProcessWow64Information = 26,
  ProcessImageFileName = 27,       // UNICODE_STRING then its text: the native name of the image file
  ProcessImageFileNameWin32 = 43,  // the same with the image file's DOS name
};

// --- User memory --------------------------------------------------------------------------------

struct CURDIR {
  UNICODE_STRING DosPath;
  HANDLE Handle;
};

struct RTL_DRIVE_LETTER_CURDIR {
  USHORT Flags;
  USHORT Length;
  ULONG TimeStamp;
  STRING DosPath;
};

// What the process was started with. Its strings point into the process's memory; the
// environment is a block of UTF-16 "NAME=value" strings, each ending in a zero unit, with one more
// zero unit after the last.
struct RTL_USER_PROCESS_PARAMETERS {
  ULONG MaximumLength;
  ULONG Length;
  ULONG Flags;
  ULONG DebugFlags;
  HANDLE ConsoleHandle;
  ULONG ConsoleFlags;
  HANDLE StandardInput;
  HANDLE StandardOutput;
  HANDLE StandardError;
  CURDIR CurrentDirectory;
  UNICODE_STRING DllPath;
  UNICODE_STRING ImagePathName;
  UNICODE_STRING CommandLine;
  PVOID Environment;
  ULONG StartingX;
  ULONG StartingY;
  ULONG CountX;
  ULONG CountY;
  ULONG CountCharsX;
  ULONG CountCharsY;
  ULONG FillAttribute;
  ULONG WindowFlags;
  ULONG ShowWindowFlags;
  UNICODE_STRING WindowTitle;
  UNICODE_STRING DesktopInfo;
  UNICODE_STRING ShellInfo;
  UNICODE_STRING RuntimeData;
  RTL_DRIVE_LETTER_CURDIR CurrentDirectores[32];
  ULONG_PTR EnvironmentSize;  // bytes
  ULONG_PTR EnvironmentVersion;
};
using PRTL_USER_PROCESS_PARAMETERS = RTL_USER_PROCESS_PARAMETERS*;

static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, CurrentDirectory) == 0x38);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, ImagePathName) == 0x60);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine) == 0x70);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, Environment) == 0x80);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, WindowTitle) == 0xB0);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, EnvironmentSize) == 0x3F0);

// The leading part of the x64 process environment block, up to what drivers read here (the
// process parameters); the block itself is larger.
struct PEB {
  BOOLEAN InheritedAddressSpace;
  BOOLEAN ReadImageFileExecOptions;
  BOOLEAN BeingDebugged;
  UCHAR BitField;
  UCHAR Padding0[4];
  PVOID Mutant;
  PVOID ImageBaseAddress;
  PVOID Ldr;
  PRTL_USER_PROCESS_PARAMETERS ProcessParameters;
  PVOID SubSystemData;
  PVOID ProcessHeap;
};
using PPEB = PEB*;

static_assert(offsetof(PEB, Ldr) == 0x18);
static_assert(offsetof(PEB, ProcessParameters) == 0x20);

// --- Queries ------------------------------------------------------------------------------------

struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;  // STATUS_PENDING while the process runs
  PPEB PebBaseAddress;
  ULONG_PTR AffinityMask;
  KPRIORITY BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};
using PPROCESS_BASIC_INFORMATION = PROCESS_BASIC_INFORMATION*;

static_assert(offsetof(PROCESS_BASIC_INFORMATION, PebBaseAddress) == 8);
static_assert(offsetof(PROCESS_BASIC_INFORMATION, BasePriority) == 24);
static_assert(offsetof(PROCESS_BASIC_INFORMATION, UniqueProcessId) == 32);
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);

// --- Notifications ------------------------------------------------------------------------------

// What the extended creation routine learns of a new process; at exit it is called with NULL.
struct PS_CREATE_NOTIFY_INFO {
  SIZE_T Size;
  union {
    ULONG Flags;
    struct {
      ULONG FileOpenNameAvailable : 1;  // ImageFileName is the name the image was opened by
      ULONG IsSubsystemProcess : 1;
      ULONG Reserved : 30;
    };
  };
  HANDLE ParentProcessId;
  CLIENT_ID CreatingThreadId;
  PFILE_OBJECT FileObject;         // the image file
  PCUNICODE_STRING ImageFileName;  // "\??\C:\..." or "\??\UNC\server\share\..."
  PCUNICODE_STRING CommandLine;    // NULL when the process has none
  NTSTATUS CreationStatus;         // a routine may set an error to refuse the process
};
using PPS_CREATE_NOTIFY_INFO = PS_CREATE_NOTIFY_INFO*;

static_assert(offsetof(PS_CREATE_NOTIFY_INFO, Flags) == 8);
static_assert(offsetof(PS_CREATE_NOTIFY_INFO, ParentProcessId) == 0x10);
static_assert(offsetof(PS_CREATE_NOTIFY_INFO, CreatingThreadId) == 0x18);
static_assert(offsetof(PS_CREATE_NOTIFY_INFO, FileObject) == 0x28);
static_assert(offsetof(PS_CREATE_NOTIFY_INFO, ImageFileName) == 0x30);
static_assert(offsetof(PS_CREATE_NOTIFY_INFO, CommandLine) == 0x38);
static_assert(offsetof(PS_CREATE_NOTIFY_INFO, CreationStatus) == 0x40);
static_assert(sizeof(PS_CREATE_NOTIFY_INFO) == 0x48);

// What the image-load routine learns of the image mapped.
struct IMAGE_INFO {
  union {
    ULONG Properties;
    struct {
      ULONG ImageAddressingMode : 8;
      ULONG SystemModeImage : 1;  // a driver, mapped into system space
      ULONG ImageMappedToAllPids : 1;
      ULONG ExtendedInfoPresent : 1;
      ULONG MachineTypeMismatch : 1;
      ULONG ImageSignatureLevel : 4;
      ULONG ImageSignatureType : 3;
      ULONG ImagePartialMap : 1;
      ULONG Reserved : 12;
    };
  };
  PVOID ImageBase;
  ULONG ImageSelector;
  SIZE_T ImageSize;
  ULONG ImageSectionNumber;
};
using PIMAGE_INFO = IMAGE_INFO*;

static_assert(offsetof(IMAGE_INFO, ImageBase) == 8);
static_assert(offsetof(IMAGE_INFO, ImageSize) == 0x18);
static_assert(sizeof(IMAGE_INFO) == 0x28);

// The plain creation routine: called with create TRUE when a process is made, FALSE when it ends.
using CREATE_PROCESS_NOTIFY_ROUTINE = VOID(HANDLE parent_id, HANDLE process_id, BOOLEAN create);
using PCREATE_PROCESS_NOTIFY_ROUTINE = CREATE_PROCESS_NOTIFY_ROUTINE*;
// The extended one (registered through PsSetCreateProcessNotifyRoutineEx, found by name): the
// creation info when a process is made, NULL when it ends.
using CREATE_PROCESS_NOTIFY_ROUTINE_EX = VOID(PEPROCESS process, HANDLE process_id, PPS_CREATE_NOTIFY_INFO create_info);
using PCREATE_PROCESS_NOTIFY_ROUTINE_EX = CREATE_PROCESS_NOTIFY_ROUTINE_EX*;
// Called when an image is mapped into a process: its full name as given, the process's ID.
using LOAD_IMAGE_NOTIFY_ROUTINE = VOID(PUNICODE_STRING full_image_name, HANDLE process_id, PIMAGE_INFO image_info);
using PLOAD_IMAGE_NOTIFY_ROUTINE = LOAD_IMAGE_NOTIFY_ROUTINE*;

extern "C" {

// Registers (remove FALSE) or removes (remove TRUE) a plain creation routine. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for NULL, a routine registered already, or a 65th routine;
// STATUS_PROCEDURE_NOT_FOUND to remove one not registered.
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE notify_routine, BOOLEAN remove);

// Registers an image-load routine (removed with PsRemoveLoadImageNotifyRoutine, found by name);
// STATUS_INVALID_PARAMETER as above. PASSIVE_LEVEL.
NTSTATUS PsSetLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE notify_routine);

// The calling thread's process, without a reference: a created process for threads that run in
// one (km::control::run_in_process), the System process for system threads, the host process for
// the threads of tests and programs.
PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();

// The running process with that ID, with a reference for the caller; STATUS_INVALID_PARAMETER
// when no running process has it (an ended process is no longer found).
NTSTATUS PsLookupProcessByProcessId(HANDLE process_id, PEPROCESS* process);

// The live thread with that ID (a created process's, a system thread or an adopted one), with a
// reference for the caller; STATUS_INVALID_PARAMETER when no live thread has it (the threads of an
// ended process are no longer found).
NTSTATUS PsLookupThreadByThreadId(HANDLE thread_id, PETHREAD* thread);

// TRUE once the thread's process is ending, or a test marked the thread terminating
// (km::control::mark_thread_terminating).
BOOLEAN PsIsThreadTerminating(PETHREAD thread);

// A kernel handle to the running process client_id->UniqueProcess names (and, when
// UniqueThread is given, that has that thread); STATUS_INVALID_CID when there is none. Opening by
// name is not supported: object attributes with a name, or no client ID, are
// STATUS_INVALID_PARAMETER_MIX. Access is granted as asked, generic rights mapped.
NTSTATUS ZwOpenProcess(PHANDLE process_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes,
                       PCLIENT_ID client_id);

// ProcessBasicInformation: the length must be that of PROCESS_BASIC_INFORMATION (else
// STATUS_INFO_LENGTH_MISMATCH). ProcessImageFileName and ProcessImageFileNameWin32: a
// UNICODE_STRING followed by its text (zero-terminated); a buffer too short is
// STATUS_INFO_LENGTH_MISMATCH with the length needed in *return_length; a process without an
// image file answers an empty string. Other classes are STATUS_INVALID_INFO_CLASS. The handle
// needs PROCESS_QUERY_INFORMATION or PROCESS_QUERY_LIMITED_INFORMATION (else
// STATUS_ACCESS_DENIED); NtCurrentProcess() stands for the caller's process.
NTSTATUS ZwQueryInformationProcess(HANDLE process_handle, PROCESSINFOCLASS process_information_class,
                                   PVOID process_information, ULONG process_information_length, PULONG return_length);

// STATUS_PENDING while the process runs, then the status it ended with.
NTSTATUS PsGetProcessExitStatus(PEPROCESS process);

}  // extern "C"
