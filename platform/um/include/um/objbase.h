// Joining COM on a thread: each thread has its own apartment model and count of joins.
#pragma once

#include "um/types.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);

extern "C" {

// S_OK for the thread's first join, S_FALSE for another with the same model (counted),
// RPC_E_CHANGED_MODE for another model; a reserved pointer that is not null or an unknown model
// E_INVALIDARG. A scripted outcome (um/control/com.h) comes first.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
// Takes back one successful join of the calling thread (S_OK and S_FALSE alike); none: nothing.
VOID CoUninitialize();

}  // extern "C"
