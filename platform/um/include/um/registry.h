// The registry routines of user mode over the process's store (base/registry.h): HKLM is
// \Registry\Machine, HKEY_USERS \Registry\User and HKCU \Registry\User\.DEFAULT (no user is logged
// on). Results are Win32 error codes; the last error is left alone, as on Windows. A store attached
// to a live file shows what other processes wrote before each call.
#pragma once

#include "um/file.h"
#include "um/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000000))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000001))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000003))))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x0000
#define REG_OPTION_VOLATILE 0x0001
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_CHILD_MUST_BE_VOLATILE = 1021;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;

extern "C" {

// Opens `sub_key` below `key` (a predefined key or one opened here); a null or empty `sub_key`
// opens `key` itself again. ERROR_FILE_NOT_FOUND for a missing key, ERROR_BAD_PATHNAME for a name
// the store cannot hold (a leading, doubled or trailing backslash), ERROR_INVALID_HANDLE for an
// unknown `key` (HKEY_CLASSES_ROOT has no tree here), ERROR_INVALID_PARAMETER for a null result
// or options other than 0. The access asked for is not checked.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired, PHKEY result);

// Reads one value (null or empty name: the key's default value). `type` receives its type. With
// `data` null, `*data_bytes` receives its size (strings with their terminating zero); with a
// buffer too small, ERROR_MORE_DATA and the size; otherwise the bytes and their count.
// ERROR_FILE_NOT_FOUND for a missing value, ERROR_KEY_DELETED when the key went since it was
// opened, ERROR_INVALID_PARAMETER for a non-null `reserved` or a buffer without its size.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_bytes);

// Creates `sub_key` below `key` (with the keys on the way), or opens it when it exists (it keeps
// its kind); `disposition` receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. With
// REG_OPTION_VOLATILE the key is volatile (the keys made on the way are lasting, unless below a
// volatile key): the live file marks it, and a reboot of the store (platform::Registry::reboot)
// drops it. A lasting key below a volatile one:
// ERROR_CHILD_MUST_BE_VOLATILE. Options other than those two, a reserved word other than 0 or a
// null result: ERROR_INVALID_PARAMETER; names as RegOpenKeyExW. Class and security are ignored.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class, DWORD options, REGSAM desired,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);

// Deletes `sub_key` below `key` (not empty). ERROR_ACCESS_DENIED for a key with subkeys (nothing
// deleted) or a root; ERROR_FILE_NOT_FOUND for a missing key; names as RegOpenKeyExW.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR sub_key);

// Deletes a value of an open key (null or empty name: the default value). ERROR_FILE_NOT_FOUND
// for a missing value, ERROR_KEY_DELETED when the key went since it was opened.
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR value_name);

// ERROR_INVALID_HANDLE for a key not open; closing a predefined key succeeds and changes nothing.
LSTATUS RegCloseKey(HKEY key);

}  // extern "C"
