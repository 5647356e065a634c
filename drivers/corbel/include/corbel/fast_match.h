// The fast-match automaton: a precompiled multi-pattern (Aho-Corasick) machine of the IDS signature
// base whose outputs are signatures. The stream handlers run it over the pieces of a stream to learn
// which signatures may be present, then check those in full.
//
// A FastMatchState keeps a stream's place in the automaton between calls, so a pattern split across
// pieces and calls is still found. The state knows its object by the object's unique number: used
// with any other object (a freed one's successor at the same address included) it starts again at
// the root.
//
// Kernel mode, up to DISPATCH_LEVEL. An object is immutable and may be matched by many threads at
// once; a state belongs to one stream and one thread at a time.
#pragma once

#include "common/export.h"
#include "corbel/ids_signatures.h"
#include "km/types.h"

// The refcounted automaton object (policy/signatures/fastmatch keeps its fields). The snapshot's
// objects of SigIDS_GetSignataturesForParser are these.
struct FastMatchObject;
struct FastMatchState;

// What the callback is given besides its signature: the object, the callback and its context of
// the FM_Match call in progress.
struct FastMatchCallbackFrame;

// Called for every output the automaton reaches: the output's signature, the caller's context, the
// call's frame and the output (signature index). False stops the scan of the current piece; the
// next piece is still scanned.
using FastMatchCallback = BOOLEAN (*)(IDSSignature* signature, PVOID context, FastMatchCallbackFrame* frame,
                                      ULONG signature_index);

struct FastMatchCallbackFrame {
  const FastMatchObject* object;
  FastMatchCallback callback;
  PVOID context;
};

// One piece of data. Pieces are packed back to back in the array FM_Match reads.
#pragma pack(push, 1)
struct FastMatchChunk {
  const UCHAR* data;
  ULONG length;
};
#pragma pack(pop)
static_assert(sizeof(FastMatchChunk) == 12, "pieces follow each other with no padding");

// Reports output `output` of the state's object: maps it to its signature and calls the callback.
using FastMatchReportRoutine = BOOLEAN (*)(FastMatchState* state, ULONG output);
// Runs the automaton over `length` bytes from the state's place; false when the callback stopped it.
using FastMatchStepRoutine = BOOLEAN (*)(FastMatchState* state, const UCHAR* data, ULONG length);

// Zero-filled when the matcher (re)starts it; the caller only initialises it.
struct FastMatchState {
  ULONG64 marker;  // the unique number of the object it runs on; 0: not started
  FastMatchReportRoutine report;
  FastMatchCallbackFrame frame;
  // The current node (kinds 1, 3 to 6), or the current node's transitions (kind 2).
  const UCHAR* position;
  FastMatchStepRoutine step;
  // Kind 2: the current node's fail offset, and whether it is the root.
  ULONG fail;
  UCHAR at_root;
};

extern "C" {

// The next FM_Match with this state starts at the root.
DRIVER_EXPORT VOID FM_MatchStateInit(FastMatchState* state);
// Ends a state. The state owns nothing: this does nothing.
DRIVER_EXPORT VOID FM_MatchStateCleanup(FastMatchState* state);

// Runs the automaton over the pieces in order, continuing from the state's place when the state
// last ran on this object, from the root otherwise, and calls `callback` for every output reached.
// Nothing happens when the state, the object, the pieces or the callback are null, the count is 0
// or the first piece is empty (the state is then not even restarted); a later empty (or null) piece
// is skipped.
DRIVER_EXPORT VOID FM_Match(FastMatchState* state, const FastMatchObject* object, const FastMatchChunk* chunks,
                            ULONG64 count, FastMatchCallback callback, PVOID context);

}  // extern "C"
