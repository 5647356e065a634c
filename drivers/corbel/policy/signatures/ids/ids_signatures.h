// IDS signatures inside Corbel (module CfgIDSSignatures): the snapshot's piece that holds its
// signatures, its stream filtration rules (configuration records of type 6, each converted into a
// signature), the four fast-match objects of the signature base and the signature table built from
// all of them once the snapshot's records and bases are in. The exports are in corbel/ids_signatures.h.
//
// Kernel mode. Loading at PASSIVE_LEVEL on a snapshot no other thread sees yet, so it takes no
// lock; afterwards the piece is only read, and it is freed with the snapshot (up to DISPATCH_LEVEL:
// everything here is non-paged).
#pragma once

#include "corbel/config.h"
#include "corbel/ids_signatures.h"
#include "km/types.h"
#include "policy/config/config_store.h"
#include "sd87/record_layout.h"

// ---- The stream filtration rule record (type 6), past the store's layout check

constexpr ULONG kStreamRuleIdentifierOffset = 0;       // 16-byte GUID, the signature's identifier
constexpr ULONG kStreamRuleDirectionsOffset = 20;      // 4 bytes, one per direction kind
constexpr ULONG kStreamRuleOptionsOffset = 24;         // u8
constexpr ULONG kStreamRulePatternRef = 25;            // BlobRef: 8-bit text
constexpr ULONG kStreamRuleSide0ConditionsRef = 33;    // BlobRef: NetAddrCondition records
constexpr ULONG kStreamRuleSide1ConditionsRef = 41;    // BlobRef
constexpr ULONG kStreamRuleActionOffset = 52;          // u32: 2 blocks
constexpr ULONG kStreamRuleFlagsOffset = 56;           // u8, for the stream handler's reports
constexpr ULONG kStreamRuleVariableLengthOffset = 57;  // u32
constexpr ULONG kStreamRuleVariablePartOffset = 61;
constexpr ULONG kStreamRuleMinimumSize = 64;

// Pattern options (byte 24).
constexpr UCHAR kStreamRuleCaseInsensitive = 0x01;
constexpr UCHAR kStreamRuleStarPieces = 0x02;
constexpr UCHAR kStreamRuleQuestionMarkAny = 0x04;

// The rule action that blocks.
constexpr ULONG kStreamRuleActionBlock = 2;

// AuthModCfg.flags: a stream filtration rule is stored.
constexpr ULONG AUTHMODCFG_FLAG_STREAM_RULES = 0x100;

// The direction kinds, and the entries of the table.
constexpr ULONG kSigDirectionKinds = 4;
constexpr ULONG kSigParserKinds = 9;
constexpr ULONG kSigLists = 3;

// The direction kind of (a, b): 0 (false, false), 1 (true, false), 2 (true, true), 3 (false, true).
constexpr ULONG SigIDS_DirectionKind(bool a, bool b) { return a ? (b ? 2 : 1) : (b ? 3 : 0); }

// The hooks that make the piece: record type 6, the table build as the load-finished step, the
// release.
extern const ConfigPartHooks kIDSSignaturesPart;

// ---- Signature records

namespace ids_signature_refs {
inline constexpr ULONG kSignature[] = {kIDSSignatureSide0ConditionsRef, kIDSSignatureSide1ConditionsRef,
                                       kIDSSignatureContentsRef | RECORD_LAYOUT_BLOB_ARRAY_REF, kIDSSignatureTextRef};
}  // namespace ids_signature_refs
inline constexpr RecordLayout kLayoutIDSSignature = record_layout_refs::layout(
    kIDSSignatureMinimumSize, kIDSSignatureVariableLengthOffset, ids_signature_refs::kSignature);

// True when `record` (size bytes) is a well-formed IDSSignatureRecord: its framing, every content
// element at least a whole 33-byte fixed part whose pattern lies inside it, condition lists whole
// 45-byte records. The one check of every record a signature is made from.
BOOLEAN IDSSignature_CheckRecord(const UCHAR* record, ULONG64 size);

// A new signature object of `origin` holding a copy of a record that passed IDSSignature_CheckRecord
// (STATUS_INVALID_PARAMETER otherwise); one reference handed out.
NTSTATUS IDSSignature_Create(const UCHAR* record, ULONG64 size, ULONG origin, const UCHAR* rule,
                             IDSSignature** signature);

// The signature's contents: count, and content k's record and size (false past the count).
ULONG IDSSignature_ContentCount(const IDSSignature* signature);
BOOLEAN IDSSignature_Content(const IDSSignature* signature, ULONG index, const UCHAR** content, ULONG* size);

// ---- Loading, PASSIVE_LEVEL

// Appends every non-null signature to the snapshot's list, each with a new reference, then puts a
// new reference to each non-null object i (below object_count, at most 4) in direction-kind slot i.
// STATUS_INVALID_PARAMETER for a null array or a snapshot without the piece; STATUS_UNSUCCESSFUL
// when an object cannot be referenced (its slot is then empty).
NTSTATUS Config_SigIDS_AddEx(AuthModCfg* cfg, IDSSignature* const* signatures, ULONG64 count, PVOID const* objects,
                             ULONG64 object_count);

// Builds the signature table from the snapshot's signatures. A failure leaves the table as it was.
NTSTATUS Config_SigIDSBase_LoadFinished(AuthModCfg* cfg);

// Converts a type-6 record copy (past its layout) into a signature that points at it: one reference
// handed out. STATUS_INVALID_PARAMETER when the rule gives no signature (no direction, an empty
// condition list, no pattern piece).
NTSTATUS ConvertStreamFiltrationRuleToSignature(const UCHAR* rule, IDSSignature** signature);

// ---- What the piece holds, for tests and tools

// Signatures in the snapshot's list; stream filtration records seen and rules kept.
ULONG64 SigIDS_SignatureCount(const AuthModCfg* cfg);
ULONG64 SigIDS_StreamRuleCount(const AuthModCfg* cfg);
