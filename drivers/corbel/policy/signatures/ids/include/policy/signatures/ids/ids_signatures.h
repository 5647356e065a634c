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

// The address modes of a signature's side (IDSSignatureRecord bytes 22 and 24).
enum IDSSignatureAddressMode : UCHAR {
  IDS_SIGNATURE_ADDRESS_CONDITIONS = 0,  // or none at all, with the side's unconditional byte 1
  IDS_SIGNATURE_ADDRESS_EXTERNAL = 1,
  IDS_SIGNATURE_ADDRESS_INTERNAL = 2,
  IDS_SIGNATURE_ADDRESS_CONDITION_LIST = 3,  // and above: conditions only
};

// The direction bits of each direction kind.
constexpr USHORT kIDSSignatureDirectionMasks[4] = {0x28, 0x14, 0x41, 0x82};

// AuthModCfg.flags: a stream filtration rule is stored.
constexpr ULONG AUTHMODCFG_FLAG_STREAM_RULES = 0x100;

// The direction kinds, and the entries of the table.
constexpr ULONG kSigDirectionKinds = 4;
constexpr ULONG kSigLists = 3;

// The direction kind of (a, b): 0 (false, false), 1 (true, false), 2 (true, true), 3 (false, true).
constexpr ULONG SigIDS_DirectionKind(bool a, bool b) { return a ? (b ? 2 : 1) : (b ? 3 : 0); }

// The hooks that make the piece: record type 6, the table build as the load-finished step, the
// release.
extern const ConfigPartHooks kIDSSignaturesPart;

// ---- Signature records

// True when `record` (size bytes) is a well-formed IDSSignatureRecord: its framing, a parser kind
// below 9, every content element at least a whole 33-byte fixed part whose pattern lies inside it.
// The one check of every record a signature is made from. (Condition lists are read as whole
// 45-byte records: a trailing piece of one is not read.)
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
