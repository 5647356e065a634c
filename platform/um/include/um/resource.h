// Module resources: a module's version resource (resource 1 of type RT_VERSION), found, loaded
// and read as on Windows. A module has one when a program or test gave it a file version
// (um/control/modules.h); its block is a VS_VERSIONINFO holding only the fixed file information.
#pragma once

#include "um/module.h"
#include "um/types.h"

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;
using PUINT = UINT*;

#define MAKEINTRESOURCEW(id) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(id))))
#define RT_VERSION MAKEINTRESOURCEW(16)
#define VS_VERSION_INFO 1
#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u

inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // VS_FFI_SIGNATURE
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;  // major << 16 | minor
  DWORD dwFileVersionLS;  // build << 16 | revision
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

extern "C" {

// Only the version resource exists: another type, or a module without a version, is
// ERROR_RESOURCE_TYPE_NOT_FOUND; another name ERROR_RESOURCE_NAME_NOT_FOUND; an unknown module
// ERROR_MOD_NOT_FOUND (null: the executable). Null on failure.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);

// The resource's block, which lives as long as the process; null (SizeofResource 0) with
// ERROR_INVALID_HANDLE for a resource not found here.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL loaded);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// Reads a version block: the sub-block "\" gives its VS_FIXEDFILEINFO (a pointer into the block
// and its size). Any other sub-block, or a block that is not a VS_VERSIONINFO, is FALSE.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length);

}  // extern "C"
