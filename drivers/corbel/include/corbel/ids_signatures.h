// IDS signatures and the stream search: the signature object the stream handlers are handed, the
// per-connection search context, and the `SigIDS_*` exports that search a snapshot's signatures in
// the chunks of a TCP stream, list them per parser kind and test a connection's addresses.
//
// A signature holds its serialized record (`IDSSignatureRecord`, the offsets below); callers reach
// its fields through IDSSignature_Record. Every export takes the snapshot the caller holds, and
// every pointer it hands out stays valid while that snapshot is held.
//
// Kernel mode, up to DISPATCH_LEVEL. A search context is used by one thread at a time (the stream
// handler serialises the chunks of a connection); the routines it calls back run on that thread.
#pragma once

#include "common/export.h"
#include "corbel/config.h"
#include "corbel/net_addr.h"
#include "km/types.h"

// ---- IDSSignatureRecord (little-endian, packed; minimum 70 bytes)

constexpr ULONG kIDSSignatureIdentifierOffset = 0;       // 16-byte GUID
constexpr ULONG kIDSSignatureFlagsOffset = 16;           // u8: bit 0 no content search, bits 1-2 the lists
constexpr ULONG kIDSSignatureParserKindOffset = 20;      // u8, 0 to 8; 1 the raw stream
constexpr ULONG kIDSSignatureActionOffset = 21;          // u8: 2 or more blocks
constexpr ULONG kIDSSignatureSide0ModeOffset = 22;       // u8
constexpr ULONG kIDSSignatureSide0AnyOffset = 23;        // u8: 1 with mode 0, side 0 always passes
constexpr ULONG kIDSSignatureSide1ModeOffset = 24;       // u8
constexpr ULONG kIDSSignatureSide1AnyOffset = 25;        // u8
constexpr ULONG kIDSSignatureRuleSidesOffset = 26;       // u8, written by the rule conversion only
constexpr ULONG kIDSSignatureDirectionsOffset = 27;      // u16
constexpr ULONG kIDSSignatureSide0ConditionsRef = 29;    // BlobRef: 45-byte NetAddrCondition records
constexpr ULONG kIDSSignatureSide1ConditionsRef = 37;    // BlobRef
constexpr ULONG kIDSSignatureContentsRef = 45;           // BlobArrayRef of IDSSigContent records
constexpr ULONG kIDSSignatureTextRef = 57;               // BlobRef: 8-bit text
constexpr ULONG kIDSSignatureVariableLengthOffset = 65;  // u32
constexpr ULONG kIDSSignatureVariablePartOffset = 69;
constexpr ULONG kIDSSignatureMinimumSize = 70;

// The address modes of a side (bytes 22 and 24).
enum IDSSignatureAddressMode : UCHAR {
  IDS_SIGNATURE_ADDRESS_CONDITIONS = 0,  // or none at all, with the side's unconditional byte 1
  IDS_SIGNATURE_ADDRESS_EXTERNAL = 1,
  IDS_SIGNATURE_ADDRESS_INTERNAL = 2,
  // 3 and above: conditions
};

// The direction bits (byte 27) of each direction kind, and the bit the rule conversion sets.
constexpr USHORT kIDSSignatureDirectionMasks[4] = {0x28, 0x14, 0x41, 0x82};
constexpr USHORT kIDSSignatureFromRule = 0x100;

// ---- IDSSigContent (a 33-byte fixed part, the pattern in its variable part)

constexpr ULONG kIDSSigContentPatternLengthOffset = 0;    // u32
constexpr ULONG kIDSSigContentPatternOffset = 4;          // u32, from byte 33
constexpr ULONG kIDSSigContentOptionsOffset = 8;          // u8
constexpr ULONG kIDSSigContentPlacementOffset = 9;        // u8, for the HTTP handler
constexpr ULONG kIDSSigContentBufferKindOffset = 12;      // u8, for the HTTP handler
constexpr ULONG kIDSSigContentAbsoluteLimitOffset = 13;   // i32
constexpr ULONG kIDSSigContentAbsoluteStartOffset = 17;   // u32
constexpr ULONG kIDSSigContentDistanceOffset = 21;        // i32
constexpr ULONG kIDSSigContentRelativeLimitOffset = 25;   // i32
constexpr ULONG kIDSSigContentVariableLengthOffset = 29;  // u32
constexpr ULONG kIDSSigContentVariablePartOffset = 33;

// IDSSigContent options (byte 8).
constexpr UCHAR kIDSSigContentCaseInsensitive = 0x02;
constexpr UCHAR kIDSSigContentRegex = 0x40;
constexpr UCHAR kIDSSigContentLiteralQuestionMark = 0x80;  // clear: "?" matches any one byte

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

// True when an entry of the parser kind is active, whatever its direction kind.
DRIVER_EXPORT BOOLEAN SigIDS_StreamSearch_AreThreActiveSignaturesForParser(AuthModCfg* cfg, LONG parser_kind);
// Whether a signature of the parser kind with direction kind (a, false) or (a, true) passes the
// address test for the two addresses; always STATUS_SUCCESS (STATUS_INVALID_PARAMETER for null).
DRIVER_EXPORT NTSTATUS SigIDS_StreamSearch_AreThereActiveSignaturesForAddr(AuthModCfg* cfg, LONG parser_kind, UCHAR a,
                                                                           const NetAddr* first, const NetAddr* second,
                                                                           UCHAR* found);

}  // extern "C"
