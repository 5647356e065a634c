// CfgIDSSignatures: the signature objects and their record check, the snapshot's piece "IDSSignatures"
// (signatures, stream filtration rules, the base's fast-match objects and the signature table), the
// table build, and the exports that read the table: the lists per parser kind and the address tests.
//
// Kernel mode. Loading at PASSIVE_LEVEL on a snapshot private to the refreshing thread; the
// destructors and the exports up to DISPATCH_LEVEL.

#include "corbel/ids_signatures.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "policy/signatures/ids/ids_signatures.h"
#include "ids_signatures_internal.h"
#include "km/status.h"
#include "sd87/record_layout.h"
#include "sd87/server_policy_defaults.h"

// The stream filtration rule and the signature record share these offsets: identifier, action,
// action block value and rule flags. Code that reads one of these fields can therefore use the
// same offset on either kind of record.
static_assert(kIDSSignatureRecordIdentifierOffset == kIDSSignatureIdOffset &&
              kIDSSignatureRecordActionOffset == kIDSSignatureActionOffset &&
              kIDSSignatureActionBlock == kStreamRuleActionBlock && kIDSSignatureRuleFlagsOffset == kStreamRuleFlagsOffset);

namespace {

// Signature objects and the piece come straight from non-paged pool: they are freed with their
// snapshots, possibly at DISPATCH_LEVEL, and their tag shows what the signatures cost.
const VarAlloc signature_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAis"), NormalPoolPriority, 0};
// The per-entry signature lists are allocated under their own tag, apart from the signature
// objects and the piece. SigSignatureList_Append and SigSignatureList_Free must both use this
// allocator.
const VarAlloc list_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tssa"), NormalPoolPriority, 0};

// Each block is exactly one SigSearchTable. Both new_table and free_table go through this
// allocator, so a table must never be freed any other way.
FixedAlloc table_blocks = {NonPagedPool, sizeof(SigSearchTable), km::pool_tag("tsii"), kFixedAllocZero};

// Signature objects are variable-sized, with the record placed after the header. When the last
// reference goes, obj_free_variable returns them to signature_alloc.
const ObjClass signature_class = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &signature_alloc};

// Blob and array references inside a signature record give offsets counted from this point, not
// from the start of the record.
const UCHAR* variable_part(const IDSSignature* signature) {
  return IDSSignature_Record(signature) + kIDSSignatureVariablePartOffset;
}

// The whole 45-byte conditions of a side's list; a trailing piece of a record is not read.
ULONG64 condition_count(ULONG length) { return length / kSigConditionSize; }

// The bytes are copied into a local because a condition inside a record may sit at any alignment.
// Reading the struct in place could then fault or misread.
NetAddrCondition read_condition(const UCHAR* bytes) {
  NetAddrCondition condition;
  std::memcpy(&condition, bytes, sizeof(condition));
  return condition;
}

// Each direction kind has its own mask in kIDSSignatureDirectionMasks. A signature belongs to a
// direction kind only when these bits and that mask overlap.
USHORT direction_bits(const IDSSignature* signature) {
  return read_le16(IDSSignature_Record(signature) + kIDSSignatureDirectionBitsOffset);
}

// The table is a flat array indexed by parser kind and then direction kind. Parser kind p and
// direction kind d land at p * kSigDirectionKinds + d. Callers keep both values below their
// limits; this function does not check them.
SigSearchTableEntry* table_entry(SigSearchTable* table, ULONG64 parser_kind, ULONG direction_kind) {
  return &table->entries[parser_kind * kSigDirectionKinds + direction_kind];
}

// Each entry's tree, descriptors and lists are freed before the block itself. Because the block
// was zeroed when allocated, a table that was never filled is freed the same way.
VOID free_table(SigSearchTable* table) {
  for (SigSearchTableEntry& entry : table->entries) {
    pattern_tree_release(&entry.tree.root, TRUE);
    pattern_desc_array_free(&entry.tree.descs);
    for (SigSignatureList& list : entry.lists) SigSignatureList_Free(&list);
  }
  fixed_free(&table_blocks, table);
}

// On failure *table is null, so a caller that frees it unconditionally would pass null to
// free_table.
NTSTATUS new_table(SigSearchTable** table) {
  *table = static_cast<SigSearchTable*>(fixed_alloc(&table_blocks));
  return *table == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

// ---- Port masks

VOID merge_port_mask(USHORT* mask, const NetAddrCondition& condition) {
  // 0xFFFF already lets every port through, so merging more conditions cannot change it.
  if (*mask == 0xFFFF) return;
  // A condition whose port bounds are both zero counts as any port and opens the whole mask.
  if (condition.lowest_port == 0 && condition.highest_port == 0) {
    *mask = 0xFFFF;
    return;
  }
  // The mask is the bitwise OR of every port in the range. A range of 80 to 81 gives 0x50 | 0x51 =
  // 0x51. A range whose lowest port is above its highest adds nothing.
  for (ULONG port = condition.lowest_port; port <= condition.highest_port; ++port) *mask |= static_cast<USHORT>(port);
}

// The rule's conditions (its record copy passed its layout).
VOID merge_rule_port_masks(SigSearchTableEntry* entry, const UCHAR* rule) {
  // The real length of the rule record is the fixed part plus its variable length. It is raised to
  // kStreamRuleMinimumSize before the layout lookup, so a short length cannot pass a size below
  // the fixed fields.
  const ULONG64 size = kStreamRuleVariablePartOffset + ULONG64{read_le32(rule + kStreamRuleVariableLengthOffset)};
  const ULONG refs[2] = {kStreamRuleSide0ConditionsRef, kStreamRuleSide1ConditionsRef};
  for (ULONG side = 0; side < 2; ++side) {
    const UCHAR* conditions = nullptr;
    ULONG length = 0;
    // A side whose condition list cannot be read leaves that side's mask as it was. The other side
    // is still merged.
    if (!RecordLayout_GetBlob(rule, std::max<ULONG64>(size, kStreamRuleMinimumSize), &kLayoutStreamFiltrationRule,
                              refs[side], &conditions, &length)) {
      continue;
    }
    for (ULONG64 i = 0; i < condition_count(length); ++i) {
      merge_port_mask(&entry->port_masks[side], read_condition(conditions + i * kSigConditionSize));
    }
  }
}

// ---- The table build

bool list_takes(ULONG list, UCHAR flags) {
  // Only flag bits 0x2 and 0x4 choose lists. List 0 takes every signature, and so does any list
  // when neither bit is set. Otherwise list 1 needs bit 0x2 and any other list needs bit 0x4.
  const UCHAR bits = flags & 0x6;
  if (list == 0 || bits == 0) return true;
  return (bits & (list == 1 ? 0x2 : 0x4)) != 0;
}

NTSTATUS add_to_entry(SigSearchTableEntry* entry, IDSSignature* signature) {
  const UCHAR* record = IDSSignature_Record(signature);
  const UCHAR flags = record[kIDSSignatureFlagsOffset];
  // With flag bit 0x1 clear, the signature gets a pattern descriptor (parser kind 1 only) and is
  // added to its lists. With the bit set, it only marks the entry active and appears in no list.
  if ((flags & 0x1) == 0) {
    if (record[kIDSSignatureParserKindOffset] == 1) {
      PatternDesc desc{};
      SigIDS_Alphabet()->describe(signature, &desc);
      NTSTATUS status = pattern_desc_append(&entry->tree.descs, &desc);
      if (!NT_SUCCESS(status)) return status;
    }
    // The entry is marked active before the list appends. An append failure therefore leaves the
    // entry active, and the failed table is discarded by the caller.
    entry->flags |= kSigEntryActive;
    for (ULONG list = 0; list < kSigLists; ++list) {
      if (!list_takes(list, flags)) continue;
      NTSTATUS status = SigSignatureList_Append(&entry->lists[list], signature);
      if (!NT_SUCCESS(status)) return status;
    }
  } else {
    entry->flags |= kSigEntryActive;
  }
  // Only signatures made from a stream filtration rule that still points at the rule record add to
  // the entry's port masks. Entries holding only other signatures keep masks of 0.
  if (signature->origin == IDS_SIGNATURE_FROM_RULE && signature->rule != nullptr) {
    merge_rule_port_masks(entry, signature->rule);
  }
  return STATUS_SUCCESS;
}

NTSTATUS fill_table(const AuthModCfg* cfg, const IDSSignaturesPart* part, SigSearchTable* table) {
  // One bit of an IDS configuration byte decides whether signatures from the base go into the
  // table at all.
  const bool take_base = (Config_IDSConfigByte(cfg, 129) & 1) != 0;
  for (ULONG64 i = 0; i < part->signatures.count; ++i) {
    IDSSignature* signature = part->signatures.items[i];
    // A signature with no content, or with a parser kind outside the table, is left out of every
    // entry.
    if (IDSSignature_ContentCount(signature) == 0) continue;
    if (signature->origin == IDS_SIGNATURE_FROM_BASE && !take_base) continue;
    const UCHAR parser_kind = IDSSignature_Record(signature)[kIDSSignatureParserKindOffset];
    if (parser_kind >= kIDSSignatureParserKinds) continue;
    // One signature can land in several entries, one for each direction kind whose mask its
    // direction bits meet.
    for (ULONG kind = 0; kind < kSigDirectionKinds; ++kind) {
      if ((direction_bits(signature) & kIDSSignatureDirectionMasks[kind]) == 0) continue;
      NTSTATUS status = add_to_entry(table_entry(table, parser_kind, kind), signature);
      if (!NT_SUCCESS(status)) return status;
    }
  }
  for (SigSearchTableEntry& entry : table->entries) {
    // The trees are rebuilt only after every descriptor has been appended. Rebuilding inside the
    // loop would repeat the work for each signature.
    NTSTATUS status = pattern_tree_rebuild(&entry.tree, SigIDS_Alphabet());
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// ---- The address tests

bool in_private_range(const NetAddr* address) {
  // The four-byte address is read little-endian. Its top 8, 16, 12 or 16 bits are then compared
  // with fixed values.
  if (address->family == kNetAddrFamilyIPv4) {
    const ULONG value = read_le32(address->address);
    return (value >> 24) == 10 || (value >> 16) == 0xA9FE || (value >> 20) == 0xAC1 || (value >> 16) == 0xC0A8;
  }
  if (address->family == kNetAddrFamilyIPv6) {
    // For IPv6, two prefixes of the first bytes count: first byte 0xFD, or first byte 0xFE with
    // the top two bits of the second byte equal to 10.
    return address->address[0] == 0xFD || (address->address[0] == 0xFE && (address->address[1] & 0xC0) == 0x80);
  }
  return false;
}

// The scan stops at the first matching condition. An empty list or a null list with length 0
// matches nothing.
bool any_condition_matches(const UCHAR* conditions, ULONG length, const NetAddr* address) {
  for (ULONG64 i = 0; i < condition_count(length); ++i) {
    const NetAddrCondition condition = read_condition(conditions + i * kSigConditionSize);
    if (Matching_MatchNetAddr(&condition, address) != 0) return true;
  }
  return false;
}

// A list of the server policy copy; empty when the snapshot has none.
bool policy_list(const AuthModCfg* cfg, ULONG ref_offset, const UCHAR** conditions, ULONG* length) {
  *conditions = nullptr;
  *length = 0;
  // Without a server policy copy there is no list. policy_list also reports false for a list that
  // is present but empty.
  if (cfg->server_policy == nullptr) return false;
  return RecordLayout_GetBlob(cfg->server_policy, cfg->server_policy_size, &kLayoutCurrentServerPolicy, ref_offset,
                              conditions, length) &&
         *length != 0;
}

// Whether the address passes mode 1 (external, want_internal false) or 2 (internal).
bool passes_internal_test(const AuthModCfg* cfg, const NetAddr* address, bool want_internal) {
  const UCHAR* policy = cfg->server_policy_fixed;
  // With the internal network test turned off, both the external and the internal mode pass every
  // address.
  if (policy[offsetof(ServerPolicyFields, internal_network_test)] == 0) return true;
  const UCHAR* conditions = nullptr;
  ULONG length = 0;
  bool internal = false;
  // The excluded list is checked first. An address it matches is external, even if it falls in a
  // private range or on the internal list.
  if (policy_list(cfg, offsetof(ServerPolicyFields, excluded_addresses), &conditions, &length) &&
      any_condition_matches(conditions, length, address)) {
    internal = false;
  } else if (policy[offsetof(ServerPolicyFields, private_ranges_internal)] != 0 && in_private_range(address)) {
    internal = true;
  } else if (policy_list(cfg, offsetof(ServerPolicyFields, internal_addresses), &conditions, &length)) {
    // If no rule above applied and there is no internal list, internal stays false and the address
    // counts as external.
    internal = any_condition_matches(conditions, length, address);
  }
  return internal == want_internal;
}

bool side_passes(const AuthModCfg* cfg, const IDSSignature* signature, ULONG side, const NetAddr* address) {
  const UCHAR* record = IDSSignature_Record(signature);
  const UCHAR mode = record[side == 0 ? kIDSSignatureSide0ModeOffset : kIDSSignatureSide1ModeOffset];
  const UCHAR unconditional =
      record[side == 0 ? kIDSSignatureSide0UnconditionalOffset : kIDSSignatureSide1UnconditionalOffset];
  // The conditions mode with the unconditional flag set to 1 passes every address without reading
  // the list. With any other flag value, the listed conditions decide.
  if (mode == IDS_SIGNATURE_ADDRESS_CONDITIONS && unconditional == 1) return true;
  if (mode == IDS_SIGNATURE_ADDRESS_EXTERNAL) return passes_internal_test(cfg, address, false);
  if (mode == IDS_SIGNATURE_ADDRESS_INTERNAL) return passes_internal_test(cfg, address, true);
  // In conditions mode, and for any mode value not named above, the side's list of conditions is
  // read from the signature's own record.
  const BlobRef ref =
      ReadBlobRef(record + (side == 0 ? kIDSSignatureSide0ConditionsRef : kIDSSignatureSide1ConditionsRef));
  return any_condition_matches(variable_part(signature) + ref.offset, ref.length, address);
}

// A port passes when all of its set bits are in the mask. Mask 0x51 passes ports 80 and 81, but
// also 17 (0x11). A mask of 0 passes only port 0.
bool port_passes(USHORT port, USHORT mask) { return (port & mask) == port; }

// ---- The piece

NTSTATUS create_part(AuthModCfg*, PVOID* piece) {
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&signature_alloc, sizeof(IDSSignaturesPart), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* part = static_cast<IDSSignaturesPart*>(block);
  *part = {};
  InitializeListHead(&part->rules);
  // The empty table exists from creation, so the exports can read an empty table before loading
  // has finished.
  status = new_table(&part->table);
  if (!NT_SUCCESS(status)) {
    mem_free_n(&signature_alloc, part);
    return status;
  }
  *piece = part;
  return STATUS_SUCCESS;
}

// In the snapshot destructor's order: the signatures, the rules they point into, the table (which
// lists the signatures without references and reads none of them as it goes), the base's objects.
VOID destroy_part(AuthModCfg* cfg, PVOID piece) {
  auto* part = static_cast<IDSSignaturesPart*>(piece);
  // Each signature's reference taken in Config_SigIDS_AddEx is released here. The array is freed
  // with gTbanAlloc, the allocator that grew it.
  for (ULONG64 i = 0; i < part->signatures.count; ++i) obj_release(part->signatures.items[i]);
  if (part->signatures.items != nullptr) mem_free_n(&gTbanAlloc, part->signatures.items);
  SigIDS_ReleaseStreamRules(part);
  free_table(part->table);
  for (PVOID& object : part->objects) obj_release(object);
  mem_free_n(&signature_alloc, part);
  // Once the rules are gone, the snapshot flag that says stream rules are present is cleared.
  cfg->flags &= ~AUTHMODCFG_FLAG_STREAM_RULES;
}

BOOLEAN read_record(AuthModCfg* cfg, PVOID piece, UCHAR, const UCHAR* payload, ULONG64 size) {
  // STATUS_INVALID_PARAMETER is a rule kept without a signature; anything else fails the load.
  const NTSTATUS status = SigIDS_ReadStreamRule(cfg, static_cast<IDSSignaturesPart*>(piece), payload, size);
  return NT_SUCCESS(status) || status == STATUS_INVALID_PARAMETER;
}

NTSTATUS load_finished(AuthModCfg* cfg, PVOID) {
  // The table is built only after all records have been read, so stream rules loaded as signatures
  // are in it.
  NTSTATUS status = Config_SigIDSBase_LoadFinished(cfg);
  if (!NT_SUCCESS(status)) LOG_FAILED("Config_SigIDSBase_LoadFinished", status);
  return status;
}

}  // namespace

GVI_FIXED_ALLOC("tsii", table_blocks);

const ConfigPartHooks kIDSSignaturesPart = {
    1u << AUTHMODCFG_STREAM_FILTRATION_RULE, create_part, destroy_part, read_record, load_finished, nullptr, nullptr};

GVI_CONFIG_PART("IDSSignatures", kIDSSignaturesPart);

// ---- Lists

NTSTATUS SigSignatureList_Append(SigSignatureList* list, IDSSignature* signature) {
  // Growth starts while one free slot remains: capacity 0 becomes 1, then 2, 3 and 5. After the
  // append, count never exceeds capacity.
  if (list->count + 1 >= list->capacity) {
    const ULONG64 capacity = list->count + 1 + list->count / 3;
    PVOID block = nullptr;
    NTSTATUS status = mem_alloc_n(&list_alloc, capacity * sizeof(IDSSignature*), &block);
    // If the allocation fails, the list keeps its old array, count and capacity.
    if (!NT_SUCCESS(status)) return status;
    if (list->count != 0) std::memcpy(block, list->items, list->count * sizeof(IDSSignature*));
    if (list->items != nullptr) mem_free_n(&list_alloc, list->items);
    list->items = static_cast<IDSSignature**>(block);
    list->capacity = capacity;
  }
  list->items[list->count++] = signature;
  return STATUS_SUCCESS;
}

VOID SigSignatureList_Free(SigSignatureList* list) {
  if (list->items != nullptr) mem_free_n(&list_alloc, list->items);
  *list = {};
}

// ---- Signatures

BOOLEAN IDSSignature_CheckRecord(const UCHAR* record, ULONG64 size) {
  // The layout check comes first, so every later read through the layout stays inside `size`.
  if (!RecordLayout_Validate(record, size, &kLayoutIDSSignature)) return FALSE;
  if (record[kIDSSignatureParserKindOffset] >= kIDSSignatureParserKinds) return FALSE;
  BlobArrayRef contents{};
  if (!RecordLayout_GetArray(record, size, &kLayoutIDSSignature, kIDSSignatureContentsRef, &contents)) return FALSE;
  for (ULONG k = 0; k < contents.count; ++k) {
    const UCHAR* content = nullptr;
    ULONG length = 0;
    if (!RecordLayout_GetArrayItem(record, size, &kLayoutIDSSignature, kIDSSignatureContentsRef, k, &content,
                                   &length)) {
      return FALSE;
    }
    if (length < kIDSSigContentVariablePartOffset) return FALSE;
    // The sum is taken in 64 bits. A pattern offset near 0xFFFFFFFF plus a length of 2 cannot wrap
    // around and pass the bound.
    const ULONG64 pattern_end = ULONG64{kIDSSigContentVariablePartOffset} +
                                read_le32(content + kIDSSigContentPatternOffsetOffset) +
                                read_le32(content + kIDSSigContentPatternLengthOffset);
    if (pattern_end > length) return FALSE;
  }
  return TRUE;
}

NTSTATUS IDSSignature_Create(const UCHAR* record, ULONG64 size, ULONG origin, const UCHAR* rule,
                             IDSSignature** signature) {
  if (signature == nullptr || record == nullptr || !IDSSignature_CheckRecord(record, size)) {
    return STATUS_INVALID_PARAMETER;
  }
  PVOID body = nullptr;
  // The signature and its record are one allocation, with the record copied right after the
  // IDSSignature header. The rule pointer is stored without a reference, which is why destroy_part
  // releases the rules only after the signatures.
  NTSTATUS status = obj_create_n(&signature_class, sizeof(IDSSignature) + size, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* made = static_cast<IDSSignature*>(body);
  made->origin = origin;
  made->record_size = static_cast<ULONG>(size);
  made->rule = rule;
  std::memcpy(made + 1, record, size);
  *signature = made;
  return STATUS_SUCCESS;
}

// Signatures were checked when made: their references lie inside their records.
ULONG IDSSignature_ContentCount(const IDSSignature* signature) {
  const BlobArrayRef contents = ReadBlobArrayRef(IDSSignature_Record(signature) + kIDSSignatureContentsRef);
  // An array whose byte length is zero counts as having no contents, whatever count it states.
  return contents.length == 0 ? 0 : contents.count;
}

BOOLEAN IDSSignature_Content(const IDSSignature* signature, ULONG index, const UCHAR** content, ULONG* size) {
  if (index >= IDSSignature_ContentCount(signature)) return FALSE;
  const BlobArrayRef contents = ReadBlobArrayRef(IDSSignature_Record(signature) + kIDSSignatureContentsRef);
  // The element table sits at the array's offset inside the variable part. Each element's own
  // offset is also counted from the variable part.
  const BlobArrayElement element =
      ReadBlobArrayElement(variable_part(signature) + contents.offset + index * BLOB_ARRAY_ELEMENT_SIZE);
  *content = variable_part(signature) + element.offset;
  *size = element.length;
  return TRUE;
}

// ---- Loading

NTSTATUS Config_SigIDS_AddEx(AuthModCfg* cfg, IDSSignature* const* signatures, ULONG64 count, PVOID const* objects,
                             ULONG64 object_count) {
  IDSSignaturesPart* part = IDSSignatures_Part(cfg);
  if (signatures == nullptr || part == nullptr) return STATUS_INVALID_PARAMETER;
  SigSignatureList* list = &part->signatures;
  // Room is made for all `count` entries, with a slack of at least 10 slots. Null entries are
  // skipped afterwards, so some of that room may go unused.
  if (list->count + count > list->capacity) {
    const ULONG64 capacity = list->count + std::max<ULONG64>(10, list->count / 3) + count;
    PVOID block = nullptr;
    NTSTATUS status = mem_alloc_n(&gTbanAlloc, capacity * sizeof(IDSSignature*), &block);
    if (!NT_SUCCESS(status)) return status;
    if (list->count != 0) std::memcpy(block, list->items, list->count * sizeof(IDSSignature*));
    if (list->items != nullptr) mem_free_n(&gTbanAlloc, list->items);
    list->items = static_cast<IDSSignature**>(block);
    list->capacity = capacity;
  }
  for (ULONG64 i = 0; i < count; ++i) {
    if (signatures[i] == nullptr) continue;
    // The list holds its own reference to each signature it keeps. destroy_part releases it.
    obj_addref(signatures[i]);
    list->items[list->count++] = signatures[i];
  }
  NTSTATUS result = STATUS_SUCCESS;
  // Only the first kSigDirectionKinds objects are used, one per direction kind. A null entry keeps
  // the object already held for that kind.
  for (ULONG64 i = 0; objects != nullptr && i < std::min<ULONG64>(object_count, kSigDirectionKinds); ++i) {
    if (objects[i] == nullptr) continue;
    PVOID taken = nullptr;
    // A failed assignment makes the call return STATUS_UNSUCCESSFUL, but the remaining objects are
    // still handled.
    if (!NT_SUCCESS(objex_assign(objects[i], &taken))) result = STATUS_UNSUCCESSFUL;
    obj_release(part->objects[i]);
    part->objects[i] = taken;
  }
  return result;
}

NTSTATUS Config_SigIDSBase_LoadFinished(AuthModCfg* cfg) {
  IDSSignaturesPart* part = IDSSignatures_Part(cfg);
  if (part == nullptr) return STATUS_INVALID_PARAMETER;
  SigSearchTable* table = nullptr;
  // The new table is built beside the current one. On failure only the new table is freed, so the
  // exports keep reading the old one.
  NTSTATUS status = new_table(&table);
  if (!NT_SUCCESS(status)) return status;
  status = fill_table(cfg, part, table);
  if (!NT_SUCCESS(status)) {
    free_table(table);
    return status;
  }
  free_table(part->table);
  part->table = table;
  return STATUS_SUCCESS;
}

ULONG64 SigIDS_SignatureCount(const AuthModCfg* cfg) {
  const IDSSignaturesPart* part = IDSSignatures_Part(cfg);
  return part == nullptr ? 0 : part->signatures.count;
}

// This variant accepts a null configuration and reports no signatures for it.
ULONG64 SigIDS_GetSignatureCount(AuthModCfg* cfg) { return cfg != nullptr ? SigIDS_SignatureCount(cfg) : 0; }

ULONG64 SigIDS_StreamRuleCount(const AuthModCfg* cfg) {
  const IDSSignaturesPart* part = IDSSignatures_Part(cfg);
  return part == nullptr ? 0 : part->rules_kept;
}

const SigSearchTableEntry* SigIDS_Entry(const AuthModCfg* cfg, ULONG64 parser_kind, ULONG direction_kind) {
  const IDSSignaturesPart* part = IDSSignatures_Part(cfg);
  // A missing part or table, or a parser kind past the table, gives null. The direction kind is
  // not checked here.
  if (part == nullptr || part->table == nullptr || parser_kind >= kIDSSignatureParserKinds) return nullptr;
  return table_entry(part->table, parser_kind, direction_kind);
}

// ---- The exports

NTSTATUS SigIDS_GetSignataturesForParser(AuthModCfg* cfg, ULONG parser_kind, BOOLEAN a, BOOLEAN b, ULONG list_index,
                                         ULONG64* count, IDSSignature*** signatures, PVOID* object) {
  // All outputs are cleared before the lookup, so a failed call leaves nothing stale behind.
  if (count == nullptr || signatures == nullptr) return STATUS_INVALID_PARAMETER;
  *count = 0;
  *signatures = nullptr;
  if (object != nullptr) *object = nullptr;
  const ULONG kind = SigIDS_DirectionKind(a != FALSE, b != FALSE);
  const SigSearchTableEntry* entry = SigIDS_Entry(cfg, parser_kind, kind);
  if (entry == nullptr || list_index >= kSigLists) return STATUS_INVALID_PARAMETER;
  *count = entry->lists[list_index].count;
  *signatures = entry->lists[list_index].items;
  // The direction kind's object comes without a reference, and may be null if none was loaded for
  // that kind.
  if (object != nullptr) *object = IDSSignatures_Part(cfg)->objects[kind];
  return STATUS_SUCCESS;
}

NTSTATUS SigIDS_MatchSignatureAddr(AuthModCfg* cfg, IDSSignature* signature, LONG parser_kind, BOOLEAN keep_order,
                                   BOOLEAN a, BOOLEAN b, const NetAddr* first, const NetAddr* second,
                                   BOOLEAN use_port_masks, UCHAR* matched) {
  if (cfg == nullptr || signature == nullptr || first == nullptr || second == nullptr || matched == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *matched = 0;
  const ULONG kind = SigIDS_DirectionKind(a != FALSE, b != FALSE);
  // If the signature is not in this direction kind, or the parser kind is negative, the call
  // succeeds with *matched left at 0.
  if ((direction_bits(signature) & kIDSSignatureDirectionMasks[kind]) == 0 || parser_kind < 0) return STATUS_SUCCESS;
  const SigSearchTableEntry* entry = SigIDS_Entry(cfg, static_cast<ULONG64>(parser_kind), kind);
  if (entry == nullptr || (entry->flags & kSigEntryActive) == 0) return STATUS_SUCCESS;
  // The first address is side 0 only when order is kept and a equals b. In every other case the
  // two addresses swap sides.
  const bool first_is_side0 = keep_order != FALSE && (a != FALSE) == (b != FALSE);
  const NetAddr* sides[2] = {first_is_side0 ? first : second, first_is_side0 ? second : first};
  // The port masks serve as a quick pre-test. Failing it ends the call without reading the
  // signature's address conditions.
  if (use_port_masks != FALSE &&
      (!port_passes(sides[0]->port, entry->port_masks[0]) || !port_passes(sides[1]->port, entry->port_masks[1]))) {
    return STATUS_SUCCESS;
  }
  *matched = side_passes(cfg, signature, 0, sides[0]) && side_passes(cfg, signature, 1, sides[1]) ? 1 : 0;
  return STATUS_SUCCESS;
}

BOOLEAN SigIDS_StreamSearch_AreThreActiveSignaturesForParser(AuthModCfg* cfg, LONG parser_kind) {
  if (parser_kind < 0) return FALSE;
  for (ULONG kind = 0; kind < kSigDirectionKinds; ++kind) {
    const SigSearchTableEntry* entry = SigIDS_Entry(cfg, static_cast<ULONG64>(parser_kind), kind);
    if (entry != nullptr && (entry->flags & kSigEntryActive) != 0) return TRUE;
  }
  return FALSE;
}

NTSTATUS SigIDS_StreamSearch_AreThereActiveSignaturesForAddr(AuthModCfg* cfg, LONG parser_kind, UCHAR a,
                                                             const NetAddr* first, const NetAddr* second,
                                                             UCHAR* found) {
  if (found == nullptr || first == nullptr || second == nullptr) return STATUS_INVALID_PARAMETER;
  *found = 0;
  if (parser_kind < 0) return STATUS_SUCCESS;
  // Both values of b are tried for the given a, and the search stops at the first signature that
  // matches.
  for (const bool b : {false, true}) {
    const SigSearchTableEntry* entry =
        SigIDS_Entry(cfg, static_cast<ULONG64>(parser_kind), SigIDS_DirectionKind(a != 0, b));
    // An entry with either port mask at 0 is skipped. This covers any entry that no rule-made
    // signature ever added ports to.
    if (entry == nullptr || (entry->flags & kSigEntryActive) == 0 || entry->port_masks[0] == 0 ||
        entry->port_masks[1] == 0) {
      continue;
    }
    // List 0 is the list that takes every listed signature, so scanning it covers the whole entry.
    for (ULONG64 i = 0; i < entry->lists[0].count; ++i) {
      UCHAR matched = 0;
      SigIDS_MatchSignatureAddr(cfg, entry->lists[0].items[i], parser_kind, FALSE, a != 0, b, first, second, TRUE,
                                &matched);
      if (matched != 0) {
        *found = 1;
        return STATUS_SUCCESS;
      }
    }
  }
  return STATUS_SUCCESS;
}
