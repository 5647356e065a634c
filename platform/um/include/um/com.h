// COM basics: GUIDs, IUnknown, BSTR strings and the per-thread error object (IErrorInfo).
//
// Interfaces are abstract classes whose virtual functions come in the Windows slot order; there is
// no calling-convention decoration. A BSTR points at its UTF-16 characters, preceded by their
// length in bytes (4 bytes) and followed by a terminator; a null BSTR is the empty text.
#pragma once

#include <cstring>

#include "um/types.h"

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ICreateErrorInfo = {
    0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IErrorInfo : IUnknown {
  virtual HRESULT GetGUID(GUID* guid) = 0;
  virtual HRESULT GetSource(BSTR* source) = 0;
  virtual HRESULT GetDescription(BSTR* description) = 0;
  virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;

 protected:
  ~IErrorInfo() = default;
};

struct ICreateErrorInfo : IUnknown {
  virtual HRESULT SetGUID(REFGUID guid) = 0;
  virtual HRESULT SetSource(LPOLESTR source) = 0;
  virtual HRESULT SetDescription(LPOLESTR description) = 0;
  virtual HRESULT SetHelpFile(LPOLESTR helpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD helpContext) = 0;

 protected:
  ~ICreateErrorInfo() = default;
};

extern "C" {

// A new BSTR holding a copy of the text up to its terminator; null for a null text or when
// memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// A new BSTR of length characters, copied from text or, for a null text, zero-filled; null when
// memory runs out or the length in bytes would not fit its 32-bit prefix.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
VOID SysFreeString(BSTR text);
// Characters of the BSTR, embedded zeros counted; 0 for null.
UINT SysStringLen(BSTR text);

// A new error object with one reference, nothing set (its strings read as null BSTRs).
HRESULT CreateErrorInfo(ICreateErrorInfo** errorInfo);
// Makes the object (or none, for null) the calling thread's error object, taking its own reference
// and releasing the one it held. A reserved value other than 0: E_INVALIDARG.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* errorInfo);
// Hands the calling thread's error object to the caller, who owns the reference, and leaves the
// thread without one; S_FALSE and null when there is none. A reserved value other than 0, or no
// out pointer: E_INVALIDARG.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** errorInfo);

}  // extern "C"
