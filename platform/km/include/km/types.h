// Base types of the kernel interface: the Windows names and widths, on a 64-bit Linux host, over the
// scalar types user mode shares (base/windows_types.h); string lengths are bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/windows_types.h"

using PCVOID = const void*;
using PCHAR = char*;
using PCCH = const CHAR*;
using UCHAR = unsigned char;
using PUCHAR = UCHAR*;
using BYTE = UCHAR;
using CCHAR = char;
using CSHORT = int16_t;
using PUSHORT = USHORT*;
using LONG64 = int64_t;
using ULONG64 = uint64_t;
using PULONG64 = ULONG64*;
using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT32 = int32_t;
using INT64 = int64_t;
using PULONG_PTR = ULONG_PTR*;
using PSIZE_T = SIZE_T*;
using PBOOLEAN = BOOLEAN*;
using PWCH = WCHAR*;
using PCWCH = const WCHAR*;
using NTSTATUS = LONG;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using KAFFINITY = ULONG_PTR;
using PKAFFINITY = KAFFINITY*;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using KPROCESSOR_MODE = CCHAR;
using LOGICAL = ULONG;

// A locally unique identifier: what names logon sessions, tokens and token sources.
struct LUID {
  // The 64-bit identifier split in two: the low half unsigned, the high half signed.
  ULONG LowPart;
  LONG HighPart;
};
using PLUID = LUID*;

// Links embedded in the records they chain. CONTAINING_RECORD turns a link back into its record,
// as with a KDPC's DpcListEntry.
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

struct SINGLE_LIST_ENTRY {
  SINGLE_LIST_ENTRY* Next;
};
using PSINGLE_LIST_ENTRY = SINGLE_LIST_ENTRY*;

// Length counts bytes, not characters, and Buffer need not end in a zero: "HalMakeBeep" is 11
// UTF-16 units, so Length 22.
struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminating zero
  USHORT MaximumLength;  // bytes
  PWCH Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
using ANSI_STRING = STRING;
using PANSI_STRING = STRING*;
using PSTRING = STRING*;
using PCANSI_STRING = const STRING*;
using OEM_STRING = STRING;
using POEM_STRING = STRING*;
using PCOEM_STRING = const STRING*;

// 4 + 2 + 2 + 8 bytes: 16 in all, with no padding.
struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
using PGUID = GUID*;

// A processor named by its group and its index within that group.
struct PROCESSOR_NUMBER {
  USHORT Group;
  UCHAR Number;
  UCHAR Reserved;
};
using PPROCESSOR_NUMBER = PROCESSOR_NUMBER*;

// Mask selects processors within Group.
struct GROUP_AFFINITY {
  KAFFINITY Mask;
  USHORT Group;
  USHORT Reserved[3];
};
using PGROUP_AFFINITY = GROUP_AFFINITY*;

// Subtracts the field's offset from the field's address. If DpcListEntry sits 8 bytes into KDPC, a
// link at 0x1008 gives the KDPC at 0x1000.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Success and informational codes are non-negative. Warning and error codes have the top bit set,
// so as a LONG they are negative and fail this test.
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)

// The length given to a trailing array that is allocated longer than declared.
#define ANYSIZE_ARRAY 1
// Only for true arrays. On a pointer it divides the pointer's size by the element's size.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
#define ALL_PROCESSOR_GROUPS 0xFFFF
#define MAXIMUM_PROCESSORS 64

// Values of KPROCESSOR_MODE.
#define KernelMode 0
#define UserMode 1
