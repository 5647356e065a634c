// The piece of a snapshot that holds the IDS signatures and the table built from them, shared by
// the files of this folder.
//
// Kernel mode; the piece is written at PASSIVE_LEVEL before the snapshot is published and only
// read afterwards.
#pragma once

#include "common/memory.h"
#include "policy/signatures/ids/ids_signatures.h"
#include "km/list.h"
#include "km/types.h"
#include "policy/signatures/patterns/patterns.h"

// An array of signature pointers, each holding a reference where the owner says so.
struct SigSignatureList {
  ULONG64 count;
  ULONG64 capacity;
  IDSSignature** items;
};

// The stored size of one address condition in the conditions lists of the records.
constexpr ULONG kSigConditionSize = sizeof(NetAddrCondition);

// SigSearchTableEntry.flags.
constexpr UCHAR kSigEntryActive = 0x1;

// One (parser kind, direction kind) of the table. The lists do not hold references: the piece's
// signature list does, for as long as the table exists.
struct SigSearchTableEntry {
  UCHAR flags;
  USHORT port_masks[2];  // side 0, side 1: port p passes when (p & mask) == p
  // The first contents of the entry's raw-stream signatures (each descriptor's item is its
  // signature).
  PatternTree tree;
  SigSignatureList lists[kSigLists];
};

struct SigSearchTable {
  SigSearchTableEntry entries[kIDSSignatureParserKinds * kSigDirectionKinds];
};

// A stream filtration rule kept by the snapshot: a reference-counted object, this part and then
// the record copy (record_size bytes).
struct StreamRule {
  LIST_ENTRY link;
  ULONG64 record_size;
};
static_assert(sizeof(StreamRule) % 8 == 0, "the record copy follows");

inline const UCHAR* StreamRule_Record(const StreamRule* rule) { return reinterpret_cast<const UCHAR*>(rule + 1); }

struct IDSSignaturesPart {
  SigSignatureList signatures;        // each holds a reference; "tban"
  PVOID objects[kSigDirectionKinds];  // the base's fast-match objects, referenced; may be null
  SigSearchTable* table;              // "tsii"
  LIST_ENTRY rules;                   // StreamRule.link, in record order; each holds a reference
  ULONG64 records_seen;
  ULONG64 rules_kept;
};

inline IDSSignaturesPart* IDSSignatures_Part(const AuthModCfg* cfg) {
  return cfg == nullptr ? nullptr : static_cast<IDSSignaturesPart*>(Config_GetPart(cfg, &kIDSSignaturesPart));
}

// The entry of (parser kind, direction kind), or null for a parser kind above 8 or a snapshot
// without a table.
const SigSearchTableEntry* SigIDS_Entry(const AuthModCfg* cfg, ULONG64 parser_kind, ULONG direction_kind);

// Appends `signature` to the list, growing it to count + 1 + count / 3 when full. Takes no reference.
NTSTATUS SigSignatureList_Append(SigSignatureList* list, IDSSignature* signature);
VOID SigSignatureList_Free(SigSignatureList* list);

// The byte alphabet whose items are signatures: an item's descriptor is its first content's.
const PatternAlphabet* SigIDS_Alphabet();

// The stream filtration rule record handler (type 6).
NTSTATUS SigIDS_ReadStreamRule(AuthModCfg* cfg, IDSSignaturesPart* part, const UCHAR* record, ULONG64 size);
// Releases every kept rule (the snapshot's destructor).
VOID SigIDS_ReleaseStreamRules(IDSSignaturesPart* part);
