// OEM text to UTF-16 (module "Initialize_UnicodeConv"), for the stream parsers' names.
//
// At PASSIVE_LEVEL and APC_LEVEL the system converts, by its OEM code page. Above APC_LEVEL the
// system's tables cannot be touched, so a table of the upper half (bytes 0x80 to 0xFF), which the
// module takes from the system at start-up, converts instead; on a system whose OEM code page is a
// multi-byte one that table is all question marks.
//
// Kernel mode: the module's steps at PASSIVE_LEVEL; conv_oem_to_ustr_n up to DISPATCH_LEVEL.
#pragma once

#include "km/types.h"

// Fills the table; a failed conversion is logged and leaves it all question marks, and the module
// still starts.
NTSTATUS Initialize_UnicodeConv();
VOID Cleanup_UnicodeConv();

// The text as a new UNICODE_STRING (a "tUSn" buffer, ustr_free frees it, one zero unit after the
// text at least), which replaces *converted. A text whose conversion a UNICODE_STRING cannot hold
// gives STATUS_NAME_TOO_LONG, a null string or text STATUS_INVALID_PARAMETER; on any failure
// *converted is left as it was.
NTSTATUS conv_oem_to_ustr_n(PCCH text, SIZE_T length, UNICODE_STRING* converted);
