// Reading a driver's own settings from the registry: the path of its Parameters key, opening a
// key for reading, and reading one number or one string.
//
// A value that does not exist is not an error here: the readers return the positive status 1
// with an empty result, so a caller can tell a missing value (use the default) from a present
// one that cannot be used (a failure).
//
// Kernel mode, PASSIVE_LEVEL.
#pragma once

#include "km/status.h"
#include "km/types.h"

// What the readers return for a value that does not exist: the success status 1, whose Windows
// name is STATUS_WAIT_1.
#define STATUS_REG_VALUE_MISSING STATUS_WAIT_1

// A new string: the registry path, a backslash and "Parameters", with a terminating zero after
// it. The caller frees it with ustr_free. STATUS_INVALID_PARAMETER for a null argument.
NTSTATUS BuildParametersKeyPath(PCUNICODE_STRING registry_path, PUNICODE_STRING parameters_path);

// Opens the key for KEY_READ as a kernel handle, its name compared case-insensitively; the caller
// closes it with ZwClose. A null path gives STATUS_INVALID_PARAMETER and a cleared handle.
NTSTATUS RegOpenKeyRead(PHANDLE key, PUNICODE_STRING key_path);

// The first 4 bytes of a REG_DWORD or REG_BINARY value whose data is 4 to 8 bytes long; null
// `value_name` reads the key's default value. The number is 0 whenever the status is not 0:
// 1 when the value does not exist; STATUS_INVALID_PARAMETER for another type, shorter data, or a
// null key or out pointer; STATUS_BUFFER_OVERFLOW for longer data of either type; the system's
// status when the query fails otherwise.
NTSTATUS RegQueryDwordValue(HANDLE key, PCWSTR value_name, PULONG value);

// The data of a REG_SZ, REG_EXPAND_SZ or REG_BINARY value in a new buffer (ustr_init_alloc_n; the
// caller frees it with ustr_free): Length = the data length in bytes (a stored terminating zero
// included), MaximumLength = Length + 2, a zero character after the data. The string is empty
// (no buffer) whenever the status is not 0: 1 when the value does not exist;
// STATUS_INVALID_PARAMETER for another type or a null key or out pointer; the allocator's or the
// system's status otherwise.
NTSTATUS RegQueryStringValue(HANDLE key, PCWSTR value_name, PUNICODE_STRING value);
