// IDS signatures and the stream search: the signature object the stream handlers are handed, the
// per-connection search context, and the `SigIDS_*` exports that search a snapshot's signatures in
// the chunks of a TCP stream, list them per parser kind and test a connection's addresses.
//
// A signature holds its serialized record (`IDSSignatureRecord`, whose fields sd87/record_layout.h
// places); callers reach its fields through IDSSignature_Record. Every export takes the snapshot the caller holds, and
// every pointer it hands out stays valid while that snapshot is held.
//
// Kernel mode, up to DISPATCH_LEVEL. A search context is used by one thread at a time (the stream
// handler serialises the chunks of a connection); the routines it calls back run on that thread.
#pragma once

#include "common/export.h"
#include "corbel/config.h"
#include "corbel/net_addr.h"
#include "km/types.h"

// ---- The objects

// IDSSignature.origin.
enum IDSSignatureOrigin : ULONG {
  IDS_SIGNATURE_FROM_BASE = 0,
  IDS_SIGNATURE_FROM_RULE = 1,
};

// A reference-counted object: this part, then the record (record_size bytes).
struct IDSSignature {
  ULONG origin;
  ULONG record_size;
  // For a signature made from a stream filtration rule: the rule's record copy, kept alive by the
  // snapshot that holds the signature. Null otherwise.
  const UCHAR* rule;
};
static_assert(sizeof(IDSSignature) % 8 == 0, "the record follows");

inline const UCHAR* IDSSignature_Record(const IDSSignature* signature) {
  return reinterpret_cast<const UCHAR*>(signature + 1);
}

// The fields the stream handlers read: the record's 16-byte identifier and its action byte (2 or
// more blocks), and the flags byte of the rule a signature was made from (bit 0: report its hits).
constexpr ULONG kIDSSignatureRecordIdentifierOffset = 0;
constexpr ULONG kIDSSignatureRecordIdentifierSize = 16;
constexpr ULONG kIDSSignatureRecordActionOffset = 21;
constexpr UCHAR kIDSSignatureActionBlock = 2;
constexpr ULONG kIDSSignatureRuleFlagsOffset = 56;

// One connection's search state (policy/signatures/ids keeps its fields).
struct SigStreamSearchCtx;

// Called when the first content of `signature` matches at [start, end), stream offsets; false
// drops that occurrence.
using SigIDSFirstPartRoutine = BOOLEAN (*)(PVOID context, IDSSignature* signature, ULONG64 start, ULONG64 end);
// Called when the whole signature has matched, from its first content's start to its last's end.
using SigIDSMatchRoutine = VOID (*)(PVOID context, IDSSignature* signature, ULONG64 start, ULONG64 end);

extern "C" {

// A zeroed context for a connection of `parser_kind`; bit 0 of `flag` is the "a" of its direction
// kinds. STATUS_INSUFFICIENT_RESOURCES when no block is available; STATUS_INVALID_PARAMETER for a
// null out pointer.
DRIVER_EXPORT NTSTATUS SigIDS_CreateStreamSearchCtx(ULONG parser_kind, UCHAR flag, SigStreamSearchCtx** ctx);
// Frees both directions' tails, releases every pending match and frees the context. *ctx is left as
// it was: the caller drops it. Null, or a null context, does nothing.
DRIVER_EXPORT VOID SigIDS_ReleaseStreamSearchCtx(SigStreamSearchCtx** ctx);

// Searches the next chunk of stream direction `direction` (0 or 1). STATUS_UNSUCCESSFUL when cfg
// or ctx is null, STATUS_INVALID_PARAMETER for another direction; an allocation status leaves the
// direction's tail as it was before the chunk.
DRIVER_EXPORT NTSTATUS SigIDS_SearchSignature(AuthModCfg* cfg, SigStreamSearchCtx* ctx, UCHAR direction,
                                              const UCHAR* data, ULONG64 length, PVOID context,
                                              SigIDSMatchRoutine match, SigIDSFirstPartRoutine first_part);

// List `list_index` (0 every signature, 1 and 2 by the flags' bits 1 and 2) of the entry (parser
// kind, direction kind (a, b)), and with `object` the snapshot's fast-match object of that
// direction kind (not referenced again). A parser kind above 8 or a list index above 2:
// STATUS_INVALID_PARAMETER with zero outputs.
DRIVER_EXPORT NTSTATUS SigIDS_GetSignataturesForParser(AuthModCfg* cfg, ULONG parser_kind, BOOLEAN a, BOOLEAN b,
                                                       ULONG list_index, ULONG64* count, IDSSignature*** signatures,
                                                       PVOID* object);

// The address test of a signature; always STATUS_SUCCESS (STATUS_INVALID_PARAMETER for null
// pointers), *matched 1 or 0.
DRIVER_EXPORT NTSTATUS SigIDS_MatchSignatureAddr(AuthModCfg* cfg, IDSSignature* signature, LONG parser_kind,
                                                 BOOLEAN keep_order, BOOLEAN a, BOOLEAN b, const NetAddr* first,
                                                 const NetAddr* second, BOOLEAN use_port_masks, UCHAR* matched);
// The same for a context's connection: its parser kind, keep order false, a from the context,
// b = direction, the port masks used.
DRIVER_EXPORT NTSTATUS SigIDS_StreamSearch_MatchSignatureAddr(AuthModCfg* cfg, IDSSignature* signature,
                                                              SigStreamSearchCtx* ctx, UCHAR direction,
                                                              const NetAddr* first, const NetAddr* second,
                                                              UCHAR* matched);

// The number of signatures the snapshot holds, from the signature bases and the stream filtration
// rules; 0 for null.
DRIVER_EXPORT ULONG64 SigIDS_GetSignatureCount(AuthModCfg* cfg);

// True when an entry of the parser kind is active, whatever its direction kind.
DRIVER_EXPORT BOOLEAN SigIDS_StreamSearch_AreThreActiveSignaturesForParser(AuthModCfg* cfg, LONG parser_kind);
// Whether a signature of the parser kind with direction kind (a, false) or (a, true) passes the
// address test for the two addresses; always STATUS_SUCCESS (STATUS_INVALID_PARAMETER for null).
DRIVER_EXPORT NTSTATUS SigIDS_StreamSearch_AreThereActiveSignaturesForAddr(AuthModCfg* cfg, LONG parser_kind, UCHAR a,
                                                                           const NetAddr* first, const NetAddr* second,
                                                                           UCHAR* found);

}  // extern "C"
