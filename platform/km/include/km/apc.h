// Kernel APCs: the record a driver embeds. KeInitializeApc and KeInsertQueueApc are no imports of
// the stand-in, as they are not documented for drivers: the kernel registers them in the system
// routine table, and drivers find them with MmGetSystemRoutineAddress and declare their types
// (and that of the APC environment, an int-sized enumeration) themselves:
//
//   VOID KeInitializeApc(PKAPC apc, PKTHREAD thread, KAPC_ENVIRONMENT environment,
//                        PKKERNEL_ROUTINE kernel_routine, PKRUNDOWN_ROUTINE rundown_routine,
//                        PKNORMAL_ROUTINE normal_routine, KPROCESSOR_MODE mode, PVOID normal_context);
//   BOOLEAN KeInsertQueueApc(PKAPC apc, PVOID system_argument1, PVOID system_argument2,
//                            KPRIORITY increment);
//
// with VOID KKERNEL_ROUTINE(PKAPC, PKNORMAL_ROUTINE*, PVOID* normal_context, PVOID* argument1,
// PVOID* argument2) and VOID KRUNDOWN_ROUTINE(PKAPC). Only kernel-mode APCs are delivered.
#pragma once

#include "km/list.h"
#include "km/thread.h"
#include "km/types.h"

using KNORMAL_ROUTINE = VOID(PVOID normal_context, PVOID system_argument1, PVOID system_argument2);
using PKNORMAL_ROUTINE = KNORMAL_ROUTINE*;

// The x64 layout. The kernel owns every field from KeInitializeApc until the APC has run or has
// been run down.
struct KAPC {
  UCHAR Type;
  UCHAR SpareByte0;
  UCHAR Size;
  UCHAR SpareByte1;
  ULONG SpareLong0;
  PKTHREAD Thread;
  LIST_ENTRY ApcListEntry;
  PVOID Reserved[3];  // the kernel, rundown and normal routines
  PVOID NormalContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  CCHAR ApcStateIndex;
  KPROCESSOR_MODE ApcMode;
  BOOLEAN Inserted;
};
using PKAPC = KAPC*;
using PRKAPC = KAPC*;

static_assert(offsetof(KAPC, Thread) == 8);
static_assert(offsetof(KAPC, NormalContext) == 0x38);
static_assert(offsetof(KAPC, Inserted) == 0x52);
static_assert(sizeof(KAPC) == 0x58);
