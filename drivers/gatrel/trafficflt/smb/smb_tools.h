// The SMB handlers' text routines: a tree path's share name, a pipe path's pipe name, the IPC$
// share, and texts made fit for log lines. Texts are counted UTF-16 strings; the names handed back
// are views into the caller's buffer (MaximumLength = Length), never copies.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "common/memory.h"
#include "km/types.h"

// The share of a tree path. A path longer than 5 bytes that begins with two backslashes is of the
// server form: the share is everything after the next "\" from its third character on
// (\\srv\Docs gives Docs, \\srv\Docs\sub gives Docs\sub), and STATUS_INVALID_PARAMETER when there
// is none (\\srv). Any other path is itself the share. `share` may be null (the path is only
// checked); STATUS_INVALID_PARAMETER without a path, or for a length without a buffer.
NTSTATUS Smb_ParseShareName(const UNICODE_STRING* path, UNICODE_STRING* share);

// The pipe of a pipe path: a leading "\" goes; when "\PIPE\" (in any letter case) begins the path
// and at least one character follows it, all six characters go. \PIPE\srvsvc, \pipe\srvsvc and
// \srvsvc give srvsvc, srvsvc stays, \PIPE\ alone gives PIPE\. `pipe` may be null;
// STATUS_INVALID_PARAMETER as for Smb_ParseShareName.
NTSTATUS Smb_ParsePipeName(const UNICODE_STRING* path, UNICODE_STRING* pipe);

// Whether the share is IPC$: exactly four characters, each that of "IPC$" in either case. FALSE
// for null.
BOOLEAN Smb_IsIpcShare(const UNICODE_STRING* share);

// A zero-terminated 8-bit copy of the text in `buffer`, every character above 127 shown as "?"
// (null or empty: ""); "<invalid>" when no buffer can be had. The caller frees the buffer
// (membuf_free).
PCSTR SmbLogUnicodeText(const UNICODE_STRING* text, MemBuf* buffer);
