// Control of what the system tells drivers about itself (km/system.h), for tests and host
// programs; start_kernel resets all of it. Any thread; not for driver code.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "km/system.h"
#include "km/types.h"

namespace km::control {

// What RtlGetVersion reports; 10.0 build 19045 until changed.
void set_os_version(ULONG major, ULONG minor, ULONG build);

// The value *InitSafeBootMode holds; 0 (normal boot) until changed.
void set_safe_boot_mode(ULONG mode);

// The ANSI code page of the Rtl string conversions: 1252 (Western European, the default) or 1251
// (Cyrillic). False, changing nothing, for any other number.
bool set_ansi_code_page(UINT code_page);
UINT ansi_code_page();

// The OEM code page of RtlOemToUnicodeN and NlsMbOemCodePageTag: 437 (United States, the
// default) or 866 (Cyrillic), single-byte, or 932, multi-byte. False, changing nothing, for any
// other number.
bool set_oem_code_page(UINT code_page);
UINT oem_code_page();

// Makes MmGetSystemRoutineAddress find `address` under `name`, replacing what was there; a null
// address makes the name unknown, for testing a driver on a system that lacks the routine.
void set_system_routine(std::string_view name, void* address);
// Back to the routines the kernel registered (km::register_system_routine), undoing every
// set_system_routine.
void reset_system_routines();

// ZwQuerySystemInformation as on systems that refuse SystemSessionProcessInformation with
// STATUS_ACCESS_VIOLATION.
void set_session_process_information_refused(bool refused);
// ZwQuerySystemInformation as on systems that, for a buffer too short for the process list,
// report a needed length of 0.
void set_process_information_length_unreported(bool unreported);

// The record that ZwQuerySystemInformation answers for one of the fixed-size classes
// (SystemPerformanceInformation, SystemTimeOfDayInformation, SystemInterruptInformation,
// SystemExceptionInformation, SystemLookasideInformation) of a kernel started without host
// entropy: these bytes until set again, zeros after a start. False, changing nothing, for another
// class or a length other than the class's record size.
bool set_system_information(SYSTEM_INFORMATION_CLASS information_class, std::span<const UCHAR> record);

// What KmCpuid answers for `leaf` from now on (EAX, EBX, ECX, EDX), instead of the host
// processor's answer: a test choosing the features a driver sees. A kernel start forgets it.
void set_cpuid(int leaf, const std::array<int, 4>& registers);
// Back to the host processor's answers for every leaf.
void reset_cpuid();

}  // namespace km::control
