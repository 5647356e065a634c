// What Corbel itself needs of the regular-expression glue: PCRE's allocator variables installed
// while Corbel runs, and the check of a serialized pattern's header that every reader shares.
//
// Kernel mode.
#pragma once

#include "km/types.h"

// Where the fields of a serialized pattern's header lie (PCRE 8's layout).
constexpr ULONG kPcreMagic = 0x50435245;
constexpr ULONG kPcreHeaderSize = 64;
constexpr ULONG kPcreMagicOffset = 0;
constexpr ULONG kPcreSizeOffset = 4;
constexpr ULONG kPcreNameTableOffsetOffset = 34;  // u16
constexpr ULONG kPcreNameEntrySizeOffset = 36;    // u16
constexpr ULONG kPcreNameCountOffset = 38;        // u16
constexpr ULONG kPcreTablesOffset = 48;           // pointer

// PCRE's error numbers that the helpers answer with.
constexpr int kPcreErrorNull = -2;
constexpr int kPcreErrorBadMagic = -4;
constexpr int kPcreErrorNoMemory = -6;
constexpr int kPcreErrorInternal = -14;

// How much of a kernel thread's stack a match may take (see docs/drivers.md), and the recursion
// limit that follows from the size of PCRE's frame.
constexpr ULONG kPcreStackBudget = 16 * 1024;

// 0 when `size` bytes at `data` hold a pattern that may be run; else -2 (null, or fewer bytes
// than a header), -4 (no magic) or -14 (size field above `size`, a character-table pointer, or
// code that does not start between the header and the size field).
int RegexGlue_CheckPattern(const UCHAR* data, ULONG64 size);

// Installs Corbel's allocators (and null callouts) in PCRE's variables, keeping what was there,
// and sets the recursion limit; Detach puts the earlier values back. PASSIVE_LEVEL, at start and
// unload.
VOID RegexGlue_Attach();
VOID RegexGlue_Detach();

// The recursion limit in force (0 before the first attach).
ULONG RegexGlue_RecursionLimit();
