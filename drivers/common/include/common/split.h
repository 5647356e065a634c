// Splitting a counted string into the runs between its separators: a configured list of names
// ("a;b;c") at semicolons, or a signature's content at stars. Empty runs are dropped, except that
// a text with no run at all (empty, or only separators) yields exactly one empty piece, so a
// caller always gets at least one.
//
// The pieces point into the caller's text; nothing is copied, so the text must outlive them. The
// array has room for count + 1 entries, the last one zeroed; the caller frees it with mem_free_n
// on the "tban" allocator. On failure the count is 0 and the array null.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "common/memory.h"
#include "km/types.h"

// Separator ";". STATUS_INVALID_PARAMETER for a null argument; the allocator's status when the array
// cannot be had.
NTSTATUS ustr_split_by_semicolon(PCUNICODE_STRING text, PULONG count, PUNICODE_STRING* pieces);
// Separator "*", over 8-bit text.
NTSTATUS astr_split_by_star(PCANSI_STRING text, PULONG count, PANSI_STRING* pieces);
