// Corbel's internal state, as the kernel drivers see it: each subscriber's log mask, kept in step
// with the "TraceMask" value under the subscriber's Parameters key, and the unload gate, which is
// closed from start-up on and opens for good once Moriad reports that protection is off or an
// administrator has set "StopAccept" to 1 under Corbel's Parameters key. A subscriber's one-shot
// callback tells it that the gate has opened (the filter driver then installs its unload routine).
//
// Kernel mode, PASSIVE_LEVEL: every routine here takes a waiting lock and reads the registry. The
// lock is held while callbacks run, so a callback may call back in on its own thread but must not
// wait for another thread that does.
#pragma once

#include "common/export.h"
#include "km/types.h"

// The five subscriber slots; each driver owns one.
constexpr ULONG kInternalStateSlotCount = 5;
constexpr ULONG kInternalStateSlotFilterDriver = 3;
constexpr ULONG kInternalStateSlotCorbel = 4;

// Bits of the flags word that GetInternalState returns.
constexpr ULONG UnloadGate = 0x1;  // set: the gate is still closed

// Runs once per subscription: when the gate opens, at subscription when it is open already, or at
// unsubscription when it never opened.
using InternalStateCallback = VOID (*)();

extern "C" {

// Takes `slot` (0 to 4) for the driver whose service key is `registry_path`: from the next update
// on, `log_mask` follows "TraceMask" under <registry_path>\Parameters. The callback (optional) is
// called before this returns when the gate is open already. STATUS_UNSUCCESSFUL before the state is
// initialised or for a slot in use; STATUS_INVALID_PARAMETER for a slot above 4, a null log mask or
// a null path; the allocator's status when the path cannot be built. On failure nothing is kept and
// the callback is not called.
DRIVER_EXPORT NTSTATUS InternalState_Subscribe(ULONG slot, PULONG log_mask, PCUNICODE_STRING registry_path,
                                               InternalStateCallback callback);
// Frees `slot`, calling its callback if the gate never opened. Always 0.
DRIVER_EXPORT NTSTATUS InternalState_UnSubscribe(ULONG slot);
// The flags word (UnloadGate set while the gate is closed), after an update when `refresh` is set.
// 0 when the state is not initialised, which does not mean an open gate: check that Corbel runs.
DRIVER_EXPORT ULONG GetInternalState(BOOLEAN refresh);
// Reads "TraceMask" under <registry_path>\Parameters once into `log_mask` (0 when missing or not a
// 4-byte REG_DWORD or REG_BINARY value), for a driver that wants its mask before its first line.
// The status of building the path; STATUS_INVALID_PARAMETER for a null log mask.
DRIVER_EXPORT NTSTATUS UpdateLogMask(PCUNICODE_STRING registry_path, PULONG log_mask);

}  // extern "C"
