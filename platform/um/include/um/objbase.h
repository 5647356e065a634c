// Joining COM on a thread: each thread has its own apartment model and count of joins; and
// creating objects of the in-process classes (the class table is in um/control/com.h).
#pragma once

#include "um/com.h"
#include "um/types.h"

using CLSID = GUID;
using REFCLSID = const CLSID&;

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

extern "C" {

// S_OK for the thread's first join, S_FALSE for another with the same model (counted),
// RPC_E_CHANGED_MODE for another model; a reserved pointer that is not null or an unknown model
// E_INVALIDARG. A scripted outcome (um/control/com.h) comes first.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
// Takes back one successful join of the calling thread (S_OK and S_FALSE alike); none: nothing.
VOID CoUninitialize();
// A new object of the class, asked for `riid`, through *object (null on failure). A thread that has
// not joined COM: CO_E_NOTINITIALIZED; no `object`: E_POINTER; an outer object:
// CLASS_E_NOAGGREGATION; a class not in the table or a context without CLSCTX_INPROC_SERVER:
// REGDB_E_CLASSNOTREG; otherwise what the class's factory answers.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object);

}  // extern "C"
