// The kernel registry: the Zw key and value routines over the process's registry store
// (base/registry.h), so what a driver writes a user-mode program or tool reads, and the reverse.
// PASSIVE_LEVEL only: a call above it is an emulated bug check.
//
// Names: an absolute key name starts at \Registry\Machine or \Registry\User (case-insensitive); a
// name with a RootDirectory key handle is relative to that key, and an empty one opens the key
// itself. A name without a leading backslash and no root, or an absolute name under any other
// root, is STATUS_OBJECT_PATH_SYNTAX_BAD; an empty component (a doubled or trailing backslash) or
// a name the store cannot keep is STATUS_OBJECT_NAME_INVALID; a missing key is
// STATUS_OBJECT_NAME_NOT_FOUND.
//
// Access: a handle is granted what it asks for (generic rights mapped to KEY_*), and the routines
// check it: values need KEY_QUERY_VALUE to read and KEY_SET_VALUE to change, ZwEnumerateKey
// KEY_ENUMERATE_SUB_KEYS, ZwDeleteKey DELETE; STATUS_ACCESS_DENIED otherwise.
//
// Query buffers (ZwQueryValueKey, ZwEnumerateValueKey, ZwEnumerateKey, ZwQueryKey): *ResultLength
// always receives the size of the whole answer. A buffer shorter than the fixed part of the
// structure (the offset of its Name, Data or Class) is STATUS_BUFFER_TOO_SMALL and nothing is
// written; one that holds the fixed part but not the rest is STATUS_BUFFER_OVERFLOW with the fixed
// part filled in; otherwise STATUS_SUCCESS.
//
// Keys have no class, title index or write time here: class lengths are 0 (offsets -1), title
// indexes and write times 0. Volatile keys are kept like any other. A key deleted while a handle
// to it is open makes later calls through that handle STATUS_KEY_DELETED.
#pragma once

#include "km/object.h"
#include "km/status.h"
#include "km/types.h"

// Statuses of the registry that km/status.h does not list yet.

// --- Access rights --------------------------------------------------------------------------------
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
#define KEY_ALL_ACCESS                                                                                                 \
  ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | \
    KEY_CREATE_LINK) &                                                                                                 \
   ~SYNCHRONIZE)

// --- Value types ----------------------------------------------------------------------------------
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// --- Create options and dispositions --------------------------------------------------------------
#define REG_OPTION_RESERVED 0x00000000L
#define REG_OPTION_NON_VOLATILE 0x00000000L
// Accepted; the store keeps a volatile key like any other (it is written to the registry file).
#define REG_OPTION_VOLATILE 0x00000001L
// Symbolic links are not supported: STATUS_NOT_SUPPORTED.
#define REG_OPTION_CREATE_LINK 0x00000002L
#define REG_OPTION_BACKUP_RESTORE 0x00000004L
#define REG_OPTION_OPEN_LINK 0x00000008L

#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// --- Information classes --------------------------------------------------------------------------
enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
  KeyValueFullInformationAlign64 = 3,
  KeyValuePartialInformationAlign64 = 4,
  KeyValueLayerInformation = 5,
  MaxKeyValueInfoClass
};

struct KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_VALUE_BASIC_INFORMATION = KEY_VALUE_BASIC_INFORMATION*;

// The name, then the data at DataOffset (from the start of the structure, 4-byte aligned).
struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;

struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

enum KEY_INFORMATION_CLASS {
  KeyBasicInformation = 0,
  KeyNodeInformation = 1,
  KeyFullInformation = 2,
  KeyNameInformation = 3,
  KeyCachedInformation = 4,
  KeyFlagsInformation = 5,
  KeyVirtualizationInformation = 6,
  KeyHandleTagsInformation = 7,
  KeyTrustInformation = 8,
  KeyLayerInformation = 9,
  MaxKeyInfoClass
};

// Name is the key's own name, the last component of its path.
struct KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_BASIC_INFORMATION = KEY_BASIC_INFORMATION*;

struct KEY_NODE_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;
  ULONG ClassLength;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_NODE_INFORMATION = KEY_NODE_INFORMATION*;

// Lengths are bytes: MaxNameLen of the longest subkey name, MaxValueNameLen and MaxValueDataLen
// of the longest value name and data.
struct KEY_FULL_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;
  ULONG ClassLength;
  ULONG SubKeys;
  ULONG MaxNameLen;
  ULONG MaxClassLen;
  ULONG Values;
  ULONG MaxValueNameLen;
  ULONG MaxValueDataLen;
  WCHAR Class[1];
};
using PKEY_FULL_INFORMATION = KEY_FULL_INFORMATION*;

// The key's full path, \Registry\Machine\...; ZwQueryKey only.
struct KEY_NAME_INFORMATION {
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_NAME_INFORMATION = KEY_NAME_INFORMATION*;

static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);
static_assert(offsetof(KEY_NODE_INFORMATION, Name) == 24);
static_assert(offsetof(KEY_FULL_INFORMATION, Class) == 44);
static_assert(offsetof(KEY_NAME_INFORMATION, Name) == 4);

// --- RtlQueryRegistryValues ----------------------------------------------------------------------
#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_CONTROL 2  // relative to \Registry\Machine\System\CurrentControlSet\Control
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR value_name, ULONG value_type, PVOID value_data,
                                                 ULONG value_length, PVOID context, PVOID entry_context);

struct RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

extern "C" {

extern POBJECT_TYPE* CmKeyObjectType;

NTSTATUS ZwOpenKey(PHANDLE key_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes);
// The options (REG_OPTION_BACKUP_RESTORE, REG_OPTION_OPEN_LINK) change nothing here.
NTSTATUS ZwOpenKeyEx(PHANDLE key_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes,
                     ULONG open_options);
// Opens the key or creates it, reporting which in *disposition (optional). Only the last
// component is created: a missing parent is STATUS_OBJECT_NAME_NOT_FOUND. The title index and
// class are ignored.
NTSTATUS ZwCreateKey(PHANDLE key_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes,
                     ULONG title_index, PUNICODE_STRING class_name, ULONG create_options, PULONG disposition);
// Only a key without subkeys: STATUS_CANNOT_DELETE otherwise (and for the two roots). The
// handle stays open; the caller still closes it.
NTSTATUS ZwDeleteKey(HANDLE key_handle);
// The store writes every change through at once, so there is nothing to flush.
NTSTATUS ZwFlushKey(HANDLE key_handle);

// KeyBasicInformation, KeyNodeInformation, KeyFullInformation and (ZwQueryKey only)
// KeyNameInformation; STATUS_INVALID_PARAMETER for the other classes. Subkeys enumerate in the
// store's order (by case-folded name); an index past the last is STATUS_NO_MORE_ENTRIES.
NTSTATUS ZwQueryKey(HANDLE key_handle, KEY_INFORMATION_CLASS key_information_class, PVOID key_information, ULONG length,
                    PULONG result_length);
NTSTATUS ZwEnumerateKey(HANDLE key_handle, ULONG index, KEY_INFORMATION_CLASS key_information_class,
                        PVOID key_information, ULONG length, PULONG result_length);

// KeyValueBasicInformation, KeyValueFullInformation and KeyValuePartialInformation;
// STATUS_INVALID_PARAMETER for the other classes. The empty name is the key's default value.
// Values enumerate in the order they were first set; an index past the last is
// STATUS_NO_MORE_ENTRIES.
NTSTATUS ZwQueryValueKey(HANDLE key_handle, PUNICODE_STRING value_name,
                         KEY_VALUE_INFORMATION_CLASS key_value_information_class, PVOID key_value_information,
                         ULONG length, PULONG result_length);
NTSTATUS ZwEnumerateValueKey(HANDLE key_handle, ULONG index, KEY_VALUE_INFORMATION_CLASS key_value_information_class,
                             PVOID key_value_information, ULONG length, PULONG result_length);
// Creates the value or replaces its type and data (keeping its place in the enumeration order).
// The title index is ignored.
NTSTATUS ZwSetValueKey(HANDLE key_handle, PUNICODE_STRING value_name, ULONG title_index, ULONG type, PVOID data,
                       ULONG data_size);
NTSTATUS ZwDeleteValueKey(HANDLE key_handle, PUNICODE_STRING value_name);

// The stand-in serves direct string queries only: every entry up to the one with neither routine
// nor name has RTL_QUERY_REGISTRY_DIRECT, a name and a UNICODE_STRING as its EntryContext, and no
// default (DefaultType REG_NONE). The key is RelativeTo RTL_REGISTRY_ABSOLUTE (Path an absolute key
// name), RTL_REGISTRY_CONTROL (Path relative to ...\CurrentControlSet\Control, without a leading
// backslash) or RTL_REGISTRY_HANDLE (Path a key handle); a missing key is STATUS_OBJECT_NAME_NOT_FOUND,
// or success with nothing written under RTL_REGISTRY_OPTIONAL. Each REG_SZ value, and each
// REG_EXPAND_SZ value queried with RTL_QUERY_REGISTRY_NOEXPAND, is copied literally: Length without
// a trailing zero, the text zero-terminated; into the caller's buffer when Buffer is set
// (STATUS_BUFFER_TOO_SMALL when MaximumLength cannot hold it), otherwise into a new paged block
// that RtlFreeUnicodeString frees. A missing value is skipped, or STATUS_OBJECT_NAME_NOT_FOUND with
// RTL_QUERY_REGISTRY_REQUIRED. Any other type is STATUS_OBJECT_TYPE_MISMATCH, string left as it was
// (Windows would write a REG_DWORD's bytes over the descriptor); expansion is STATUS_NOT_SUPPORTED,
// as is any other kind of entry or RelativeTo. Entries before a failing one keep what they
// received. Context is not used.
NTSTATUS RtlQueryRegistryValues(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE query_table, PVOID context,
                                PVOID environment);

}  // extern "C"
