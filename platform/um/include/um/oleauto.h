// Automation values: VARIANT, one-dimensional SAFEARRAYs and BSTR comparison.
//
// A VARIANT holds VT_EMPTY, VT_I4, VT_BSTR (owned) or VT_ARRAY | VT_VARIANT (an owned array of
// VARIANTs); other types are refused by the routines below with DISP_E_BADVARTYPE. A SAFEARRAY has
// one dimension and elements of VT_I4 or VT_VARIANT.
#pragma once

#include "um/com.h"

using VARTYPE = uint16_t;
using LCID = DWORD;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_ARRAY = 0x2000;

inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000D);

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr HRESULT VARCMP_LT = 0;
inline constexpr HRESULT VARCMP_EQ = 1;
inline constexpr HRESULT VARCMP_GT = 2;
inline constexpr HRESULT VARCMP_NULL = 3;

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    BSTR bstrVal;
    SAFEARRAY* parray;
  };
};
using VARIANTARG = VARIANT;

extern "C" {

// VT_EMPTY.
VOID VariantInit(VARIANTARG* value);
// Frees what the value owns (its BSTR, its array with every element) and leaves it VT_EMPTY;
// DISP_E_BADVARTYPE, changing nothing, for a type not listed above.
HRESULT VariantClear(VARIANTARG* value);
// Clears `destination`, then makes it a deep copy of `source`; a type not listed above:
// DISP_E_BADVARTYPE, nothing changed; memory running out: E_OUTOFMEMORY, `destination` empty.
HRESULT VariantCopy(VARIANTARG* destination, const VARIANTARG* source);

// A new array of `dims` dimensions (only 1 is made) with elements of `vt` (VT_I4 or VT_VARIANT),
// zero-filled (VT_EMPTY); null for anything else or when memory runs out.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
// Counts one lock; while locked the array cannot be destroyed. E_INVALIDARG for null.
HRESULT SafeArrayLock(SAFEARRAY* array);
// Takes one lock back; E_UNEXPECTED when it holds none, E_INVALIDARG for null.
HRESULT SafeArrayUnlock(SAFEARRAY* array);
// Frees the array and what its elements own; DISP_E_ARRAYISLOCKED while locked; S_OK for null.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// A deep copy (unlocked) through *copy; E_OUTOFMEMORY when memory runs out.
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);

// Compares the two texts unit by unit (a null BSTR is the empty text); the locale and the flags
// are accepted and do not change the order. VARCMP_LT, VARCMP_EQ or VARCMP_GT.
HRESULT VarBstrCmp(BSTR left, BSTR right, LCID lcid, ULONG flags);

}  // extern "C"
