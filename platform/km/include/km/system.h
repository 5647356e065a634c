// What drivers ask of the running system: its version, whether it booted in safe mode, the
// addresses of kernel routines looked up by name, the list of its processes, its counters and the
// processor's features. Any IRQL for the version, the boot mode and the processor's features;
// routine lookups and system information at PASSIVE_LEVEL, as on Windows. Tests and host programs
// change the answers through km/control/system.h.
#pragma once

#include <string_view>

#include "km/thread.h"
#include "km/types.h"

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003
#define VER_SUITE_SINGLEUSERTS 0x00000100

struct RTL_OSVERSIONINFOW {
  ULONG dwOSVersionInfoSize;  // set by the caller: which of the two structures it passes
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];  // service pack name; empty
};
using PRTL_OSVERSIONINFOW = RTL_OSVERSIONINFOW*;

struct RTL_OSVERSIONINFOEXW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
  USHORT wServicePackMajor;
  USHORT wServicePackMinor;
  USHORT wSuiteMask;
  UCHAR wProductType;
  UCHAR wReserved;
};
using PRTL_OSVERSIONINFOEXW = RTL_OSVERSIONINFOEXW*;

static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284);
static_assert(offsetof(RTL_OSVERSIONINFOEXW, wServicePackMajor) == 276);

// --- System information -------------------------------------------------------------------------

// The classes with Windows's numbers; ZwQuerySystemInformation says which are answered.
enum SYSTEM_INFORMATION_CLASS {
  SystemBasicInformation = 0,
  SystemProcessorInformation = 1,
  SystemPerformanceInformation = 2,
  SystemTimeOfDayInformation = 3,
  SystemPathInformation = 4,
  SystemProcessInformation = 5,
  SystemCallCountInformation = 6,
  SystemDeviceInformation = 7,
  SystemProcessorPerformanceInformation = 8,
  SystemFlagsInformation = 9,
  SystemCallTimeInformation = 10,
  SystemModuleInformation = 11,
  SystemHandleInformation = 16,
  SystemInterruptInformation = 23,
  SystemExceptionInformation = 33,
  SystemLookasideInformation = 45,
  SystemSessionProcessInformation = 53,
};

// The records of the classes that answer a block of fixed size, opaque as the public headers
// declare them: the system's counters, its time of day, one processor's interrupt counters, its
// exception counters and one lookaside list's counters. Drivers read them as bytes that change
// from one moment to the next.
struct SYSTEM_PERFORMANCE_INFORMATION {
  UCHAR Reserved1[312];
};
struct SYSTEM_TIMEOFDAY_INFORMATION {
  UCHAR Reserved1[48];
};
struct SYSTEM_INTERRUPT_INFORMATION {
  UCHAR Reserved1[24];
};
struct SYSTEM_EXCEPTION_INFORMATION {
  UCHAR Reserved1[16];
};
struct SYSTEM_LOOKASIDE_INFORMATION {
  UCHAR Reserved1[32];
};

// One entry of the process list: this fixed part, then NumberOfThreads thread entries, then the
// image name (zero-terminated, ImageName pointing at it). NextEntryOffset is the entry's length
// (a multiple of 8) and 0 in the last entry.
struct SYSTEM_PROCESS_INFORMATION {
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER WorkingSetPrivateSize;
  ULONG HardFaultCount;
  ULONG NumberOfThreadsHighWatermark;
  ULONGLONG CycleTime;
  LARGE_INTEGER CreateTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
  UNICODE_STRING ImageName;
  KPRIORITY BasePriority;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
  ULONG HandleCount;
  ULONG SessionId;
  ULONG_PTR UniqueProcessKey;
  SIZE_T PeakVirtualSize;
  SIZE_T VirtualSize;
  ULONG PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
  SIZE_T PrivatePageCount;
  LARGE_INTEGER ReadOperationCount;
  LARGE_INTEGER WriteOperationCount;
  LARGE_INTEGER OtherOperationCount;
  LARGE_INTEGER ReadTransferCount;
  LARGE_INTEGER WriteTransferCount;
  LARGE_INTEGER OtherTransferCount;
};
using PSYSTEM_PROCESS_INFORMATION = SYSTEM_PROCESS_INFORMATION*;

static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, ImageName) == 0x38);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId) == 0x50);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, InheritedFromUniqueProcessId) == 0x58);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, HandleCount) == 0x60);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, SessionId) == 0x64);
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == 256);

struct SYSTEM_THREAD_INFORMATION {
  LARGE_INTEGER KernelTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER CreateTime;
  ULONG WaitTime;
  PVOID StartAddress;
  CLIENT_ID ClientId;
  KPRIORITY Priority;
  LONG BasePriority;
  ULONG ContextSwitches;
  ULONG ThreadState;
  ULONG WaitReason;
};
using PSYSTEM_THREAD_INFORMATION = SYSTEM_THREAD_INFORMATION*;

static_assert(offsetof(SYSTEM_THREAD_INFORMATION, ClientId) == 40);
static_assert(sizeof(SYSTEM_THREAD_INFORMATION) == 80);

// The request of SystemSessionProcessInformation: the session's processes go to Buffer, in the
// layout of SystemProcessInformation.
struct SYSTEM_SESSION_PROCESS_INFORMATION {
  ULONG SessionId;
  ULONG SizeOfBuf;
  PVOID Buffer;
};
using PSYSTEM_SESSION_PROCESS_INFORMATION = SYSTEM_SESSION_PROCESS_INFORMATION*;

static_assert(sizeof(SYSTEM_SESSION_PROCESS_INFORMATION) == 16);

// One loaded kernel module of SystemModuleInformation. FullPathName is the image's path in ANSI,
// zero-terminated ("\SystemRoot\system32\ntoskrnl.exe"); OffsetToFileName is where its file
// name starts in it.
struct RTL_PROCESS_MODULE_INFORMATION {
  HANDLE Section;
  PVOID MappedBase;
  PVOID ImageBase;
  ULONG ImageSize;
  ULONG Flags;
  USHORT LoadOrderIndex;
  USHORT InitOrderIndex;
  USHORT LoadCount;
  USHORT OffsetToFileName;
  UCHAR FullPathName[256];
};
using PRTL_PROCESS_MODULE_INFORMATION = RTL_PROCESS_MODULE_INFORMATION*;

// The answer of SystemModuleInformation: the count, then that many entries.
struct RTL_PROCESS_MODULES {
  ULONG NumberOfModules;
  RTL_PROCESS_MODULE_INFORMATION Modules[1];
};
using PRTL_PROCESS_MODULES = RTL_PROCESS_MODULES*;

static_assert(offsetof(RTL_PROCESS_MODULE_INFORMATION, ImageBase) == 16);
static_assert(offsetof(RTL_PROCESS_MODULE_INFORMATION, ImageSize) == 24);
static_assert(offsetof(RTL_PROCESS_MODULE_INFORMATION, OffsetToFileName) == 38);
static_assert(offsetof(RTL_PROCESS_MODULE_INFORMATION, FullPathName) == 40);
static_assert(sizeof(RTL_PROCESS_MODULE_INFORMATION) == 296);
static_assert(offsetof(RTL_PROCESS_MODULES, Modules) == 8);

extern "C" {
// Fills the structure that dwOSVersionInfoSize names (a workstation with no service pack, platform
// VER_PLATFORM_WIN32_NT); STATUS_INVALID_PARAMETER, writing nothing, for any other size.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW version_information);

// Points at the boot mode: 0 for a normal boot, 1 for safe mode (minimal), 2 for safe mode with
// networking, 3 for directory services repair. Drivers read *InitSafeBootMode.
extern PULONG InitSafeBootMode;

// The routine of that exact name (names are case-sensitive, as exports are), or NULL when the
// system has none by that name.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING system_routine_name);

// SystemModuleInformation: the loaded kernel modules in load order, as RTL_PROCESS_MODULES.
// SystemPerformanceInformation, SystemTimeOfDayInformation, SystemInterruptInformation,
// SystemExceptionInformation and SystemLookasideInformation: one record of the class's fixed size
// (above); what it holds is the host's entropy or what a test set (km/control/system.h).
// SystemProcessInformation: every running process, in the order they started, into the buffer.
// SystemSessionProcessInformation: the buffer holds a SYSTEM_SESSION_PROCESS_INFORMATION (else
// STATUS_INFO_LENGTH_MISMATCH) and the processes of its session go to its Buffer. A buffer too
// short for the whole answer is STATUS_INFO_LENGTH_MISMATCH, writes nothing and sets
// *return_length (when given) to the length needed; on success it is the length written. Other
// classes are STATUS_INVALID_INFO_CLASS.
NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS system_information_class, PVOID system_information,
                                  ULONG system_information_length, PULONG return_length);

// The processor's answer to CPUID for `function_id` (sub-leaf 0) into cpu_info as EAX, EBX, ECX,
// EDX: what the compiler's __cpuid intrinsic gives a Windows driver, the host processor's answer
// unless a test set another (km/control/system.h). Any IRQL.
VOID KmCpuid(int cpu_info[4], int function_id);
}

namespace km {

// Adds a routine to the ones MmGetSystemRoutineAddress finds by default: the kernel's own files
// call this at kernel start for routines that drivers look up by name instead of importing. A
// null address removes the name.
void register_system_routine(std::string_view name, void* address);

// Adds a routine to the exports of the kernel module at `module_path` (a full path such as
// "\SystemRoot\System32\drivers\FWPKCLNT.SYS"): each kernel start builds the module list from
// what is registered then, after the kernel image, which exports the routines registered with
// register_system_routine. A null address removes the name.
void register_module_export(std::string_view module_path, std::string_view name, void* address);

}  // namespace km
