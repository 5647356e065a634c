// Stored regular expressions: compiled patterns that user mode built with PCRE 8 and stored in the
// bases, run over a subject, and the helpers that let other drivers save, load and free such
// patterns with Corbel's allocator.
//
// A serialized pattern is PCRE's own layout: a 64-byte header (magic, total size, options, the
// name table's place, a character-table pointer) and the compiled code after it. The header is
// checked before any use: the magic, the size field within the bytes given, no character-table
// pointer (it would point into another address space) and the code starting after the header and
// inside the size. The code itself is trusted as the output of the policy service.
//
// Kernel mode. SRE_Match_Simple and the helpers run at up to DISPATCH_LEVEL: the pattern is only
// read and PCRE's memory comes from non-paged pool.
#pragma once

#include "common/export.h"
#include "km/types.h"

// A match: byte offsets of its start and end in the subject.
struct SigMatchSpan {
  ULONG start;
  ULONG end;
};

extern "C" {

// Runs the serialized pattern (`pattern_size` bytes) over the whole subject with the PCRE
// execution options `options`. TRUE with the first match's span (when `span` is not null); FALSE
// for no match or an error. A pattern whose header fails the check logs "Invalid RE (size: ...)"
// and gives FALSE. A match needing more recursion than the stack allows ends as no match.
DRIVER_EXPORT BOOLEAN SRE_Match_Simple(const VOID* pattern, ULONG64 pattern_size, ULONG options, const VOID* subject,
                                       ULONG subject_length, SigMatchSpan* span);

// The pattern's size field; 0 for null.
DRIVER_EXPORT ULONG pcre_re_get_serialization_size(const VOID* pattern);

// Copies exactly the pattern's size bytes into `buffer`. -2 for a null pattern or buffer, -6 when
// the pattern does not fit, -14 when it has a character-table pointer; 0 otherwise.
DRIVER_EXPORT int pcre_re_save_to(const VOID* pattern, ULONG buffer_size, VOID* buffer);

// Checks `size` bytes of `data` as a serialized pattern and copies it into a block of `size` bytes
// from pcre_malloc, to be freed with pcre_call_free. -2 for null data or out pointer or fewer bytes
// than a header, -4 without the magic, -14 for a header that fails the other checks, -6 when no
// memory is left (*pattern then null); 0 otherwise.
DRIVER_EXPORT int pcre_re_load_from(ULONG size, const VOID* data, VOID** pattern);

// The checks of pcre_re_load_from alone; on success *pattern, when the out pointer is given, is
// `data` itself (no copy).
DRIVER_EXPORT int pcre_validate_and_use_inmem_serialized(ULONG size, const VOID* data, const VOID** pattern);

// Returns a block to pcre_free (null is ignored).
DRIVER_EXPORT VOID pcre_call_free(VOID* pointer);

}  // extern "C"
