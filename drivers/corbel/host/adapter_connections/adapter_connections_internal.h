// What the files of the adapter connections share: the list by GUID, the records' name buffers
// and the name sources (the registry's Network class key, the RAS list).
//
// Kernel mode. The list routines and name buffers up to DISPATCH_LEVEL; the registry read at
// PASSIVE_LEVEL.
#pragma once

#include "common/hash_list.h"
#include "corbel/adapter_connections.h"
#include "km/types.h"

// Every record; the RAS refresh changes names under its lock, which the name look-ups hold.
extern HashList gAdaptConnByGUID;

ULONG64 adapter_guid_bucket(const GUID* guid);

// ---- Name buffers
//
// Every string of a record lives in a name buffer of its own, which remembers the buffer it
// replaced: a record's strings are freed, with all they replaced, only by its destructor, since a
// holder of the record may still read a replaced one.

// A text is cut to this many bytes, so that it, its terminating zero and any growth fit a USHORT.
constexpr USHORT kAdapterNameMaxBytes = 65532;
// The largest name buffer.
constexpr USHORT kAdapterNameBufferMaxBytes = 65534;

// An empty string with a new zero-filled buffer of `size` bytes (at most 65534).
NTSTATUS adapter_name_alloc(PUNICODE_STRING name, USHORT size);
// A copy of the source's whole characters (at most 65532 bytes) and a terminating zero, in a buffer
// of its length + 2 bytes. STATUS_NAME_TOO_LONG for a longer source.
NTSTATUS adapter_name_dup(PCUNICODE_STRING source, PUNICODE_STRING name);
// Frees the buffer and every buffer it replaced; the string becomes empty, without a buffer.
VOID adapter_name_free(PUNICODE_STRING name);

// Makes `target` (a string whose buffer, if any, is a name buffer) hold the source's text: nothing
// when target and source are one descriptor or already equal; in place, zero-terminated, when the
// buffer holds the text and its terminator; else in a new buffer of (length + 2) * 3 / 2 bytes
// (at most 65534), which replaces the old one. STATUS_NAME_TOO_LONG for a source of more than
// 65532 bytes; the allocator's status, the target unchanged.
NTSTATUS UpdateAdapterConnection_US_Field(PUNICODE_STRING target, PCUNICODE_STRING source);

// ---- Name sources

// The user-visible name of the connection of that GUID into *name (a name buffer; emptied first):
// "#WAN" for the WAN marker, else the value "Name" of
// Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318}\<GUID>\Connection (empty when the value
// is missing). STATUS_INVALID_PARAMETER for a null argument, STATUS_INVALID_LEVEL above
// PASSIVE_LEVEL, the registry's status when the query fails (logged).
NTSTATUS Internal_Query_Interface_Name(const GUID* connection_guid, PUNICODE_STRING name);

// Sets the record's ConnectionName and ConnectionString from every entry of the current RAS list
// with the record's GUID, in order; nothing when there is none. The caller holds the lock of the
// list by GUID, or the record is in no list yet.
VOID adapter_names_from_ras(AdapterConnInfo* info);
