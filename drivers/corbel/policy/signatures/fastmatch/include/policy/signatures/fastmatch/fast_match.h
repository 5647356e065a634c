// Fast-match objects inside Corbel (module FastMatch): FM_CreateObj checks a serialized automaton
// of the IDS signature base (sd87/fast_match_format.h) and turns it into a refcounted object that
// holds a copy of the description and a reference to every signature its outputs name. The matcher
// and the state are exported (corbel/fast_match.h).
//
// Kernel mode. FM_CreateObj at PASSIVE_LEVEL (the base loader); the object is non-paged and may be
// released up to DISPATCH_LEVEL, its last release dropping its signature references.
#pragma once

#include "corbel/fast_match.h"
#include "corbel/ids_signatures.h"
#include "km/types.h"

// Checks `description` (length bytes) and makes an object of it into *object (one reference).
// `signatures` is the base's array (signature_count entries): the object takes a reference to
// signatures 0 to its greatest output. STATUS_INVALID_PARAMETER for a refused description, a null
// object slot or description, a null array with signatures counted, or a null signature among
// those the outputs name; an allocation failure returns its status. *object is written only on
// success.
NTSTATUS FM_CreateObj(const UCHAR* description, ULONG64 length, IDSSignature* const* signatures,
                      ULONG64 signature_count, FastMatchObject** object);

// What an object holds, for the loader's tests and the tools.
ULONG FM_Kind(const FastMatchObject* object);
BOOLEAN FM_CaseInsensitive(const FastMatchObject* object);
ULONG FM_NodeCount(const FastMatchObject* object);
// The signatures the object references (0 to its greatest output), and signature i of them.
ULONG64 FM_SignatureCount(const FastMatchObject* object);
IDSSignature* FM_Signature(const FastMatchObject* object, ULONG64 index);
