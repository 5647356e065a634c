// Emulated bug checks and fast-fail: the stand-in stops the process with a clear message where
// Windows would stop the machine.
#pragma once

#include "km/types.h"

// Bug check codes the stand-in raises.
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000A
#define IRQL_NOT_GREATER_OR_EQUAL 0x00000009
#define NO_EXCEPTION_HANDLING_SUPPORT 0x0000000B
#define MAXIMUM_WAIT_OBJECTS_EXCEEDED 0x0000000C
#define SPIN_LOCK_ALREADY_OWNED 0x0000000F
#define SPIN_LOCK_NOT_OWNED 0x00000010
#define THREAD_NOT_MUTEX_OWNER 0x00000011
#define BAD_POOL_CALLER 0x000000C2
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL 0x000000D1
#define SYSTEM_THREAD_EXCEPTION_NOT_HANDLED 0x0000007E
#define KERNEL_SECURITY_CHECK_FAILURE 0x00000139
#define DRIVER_VERIFIER_DETECTED_VIOLATION 0x000000C4
#define INVALID_PROCESS_DETACH_ATTEMPT 0x00000006
#define APC_INDEX_MISMATCH 0x00000001
#define INVALID_PROCESS_ATTACH_ATTEMPT 0x00000005
#define KERNEL_APC_PENDING_DURING_EXIT 0x00000020
#define MANUALLY_INITIATED_CRASH 0x000000E2

// Fast-fail codes.
#define FAST_FAIL_CORRUPT_LIST_ENTRY 3

extern "C" {
[[noreturn]] VOID KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
[[noreturn]] VOID KeBugCheck(ULONG code);
[[noreturn]] VOID RtlFailFast(ULONG code);
}

[[noreturn]] inline void __fastfail(unsigned int code) { RtlFailFast(code); }

namespace km {
// Stops the process like a bug check, naming the fault in words first.
[[noreturn]] void bugcheck(ULONG code, const char* what, ULONG_PTR p1 = 0, ULONG_PTR p2 = 0, ULONG_PTR p3 = 0,
                           ULONG_PTR p4 = 0);
}  // namespace km
