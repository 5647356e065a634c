// The internal state's module step, its periodic update and its registry reader, for Corbel's
// module table and the internal state's tests.
//
// Kernel mode, PASSIVE_LEVEL.
#pragma once

#include "common/deferred_actions.h"
#include "corbel/internal_state.h"
#include "km/types.h"

// The module pair "InternalState_Initialize" / "InternalState_Cleanup". The start argument is the
// init pass's AutoInitArgs, whose registry path is Corbel's service key.
NTSTATUS InternalState_Initialize(PVOID start_argument);
VOID InternalState_Cleanup();

// "daInternalStateUpdater": every 15 s, started by the last step of start-up.
extern DeferredActionThread daInternalStateUpdater;

// The routine of "daInternalStateUpdater": `state_pointer` is the address of the pointer that holds
// the state while it is initialised and null otherwise. Opens the gate when it should, then stores
// every used slot's "TraceMask". Always 0.
NTSTATUS InternalStateUpdate(PVOID state_pointer);

// The value when it is a REG_DWORD or REG_BINARY value of exactly 4 bytes under the key at
// `key_path`; 0 otherwise, and whenever the key cannot be opened or the value read.
ULONG RegReadDwordAtPath(PUNICODE_STRING key_path, PUNICODE_STRING value_name);
