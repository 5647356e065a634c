// IDSSigBases: the objects, the loader with its record handler, the hand-over to a snapshot and the
// content-base descriptor. The module steps, the reload and the snapshot's piece are the
// content-base module's (policy/config/content_base.h).
//
// Kernel mode. The loader at PASSIVE_LEVEL under the reload lock; destructors and releases up to
// DISPATCH_LEVEL.

#include "policy/signatures/bases/ids_sig_bases.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/string_buffers.h"
#include "km/status.h"
#include "policy/config/sd87_report.h"
#include "policy/signatures/fastmatch/fast_match.h"
#include "policy/signatures/ids/ids_signatures.h"

namespace {

// ---- The objects

FixedAlloc base_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(IDSSigBase), km::pool_tag("tIba"), kFixedAllocZero};
FixedAlloc bases_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(IDSSigBases), km::pool_tag("tIbz"),
                           kFixedAllocZero};

VOID destruct_base(PVOID body) {
  auto* base = static_cast<IDSSigBase*>(body);
  for (ULONG64 i = 0; i < base->signature_count; ++i) obj_release(base->signatures[i]);
  if (base->signatures != nullptr) mem_free_n(&gTbanAlloc, base->signatures);
  for (PVOID automaton : base->automata) obj_release(automaton);
}

VOID destruct_bases(PVOID body) {
  auto* bases = static_cast<IDSSigBases*>(body);
  for (ULONG64 i = 0; i < bases->count; ++i) obj_release(bases->bases[i]);
  if (bases->bases != nullptr) mem_free_n(&gTbanAlloc, bases->bases);
  ustr_free(&bases->name);
}

const ObjClass base_class = {kObjClassSignature, nullptr, destruct_base, obj_free_fixed, &base_blocks, nullptr};
const ObjClass bases_class = {kObjClassSignature, nullptr, destruct_bases, obj_free_fixed, &bases_blocks, nullptr};

// Appends a base (its reference passes to the array), growing the array by one entry.
NTSTATUS append_base(IDSSigBases* bases, IDSSigBase* base) {
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, (bases->count + 1) * sizeof(IDSSigBase*), &block);
  if (!NT_SUCCESS(status)) return status;
  if (bases->count != 0) std::memcpy(block, bases->bases, bases->count * sizeof(IDSSigBase*));
  if (bases->bases != nullptr) mem_free_n(&gTbanAlloc, bases->bases);
  bases->bases = static_cast<IDSSigBase**>(block);
  bases->bases[bases->count++] = base;
  return STATUS_SUCCESS;
}

// ---- The base record (type 97)

// What one walk keeps: the object it fills, and the status of a refusal that has a cause of its
// own (an allocation), which the reload returns instead of the walk's.
struct BasesLoad {
  IDSSigBases* bases;
  NTSTATUS failure;
};

// Every signature element holds a record that passes the signature layout.
bool signature_framing_holds(const UCHAR* payload, ULONG64 size, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    const UCHAR* record = nullptr;
    ULONG length = 0;
    if (!RecordLayout_GetArrayItem(payload, size, &kLayoutIDSBase, kIDSBaseSignaturesRef, i, &record, &length) ||
        !RecordLayout_Validate(record, length, &kLayoutIDSSignature)) {
      return false;
    }
  }
  return true;
}

// The signatures of the record, each checked and copied into the base's array in order.
NTSTATUS copy_signatures(const UCHAR* payload, ULONG64 size, IDSSigBase* base, ULONG count) {
  if (count == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, ULONG64{count} * sizeof(IDSSignature*), &block);
  if (!NT_SUCCESS(status)) return status;
  base->signatures = static_cast<IDSSignature**>(block);
  for (ULONG i = 0; i < count; ++i) {
    const UCHAR* record = nullptr;
    ULONG length = 0;
    RecordLayout_GetArrayItem(payload, size, &kLayoutIDSBase, kIDSBaseSignaturesRef, i, &record, &length);
    if (!IDSSignature_CheckRecord(record, length)) {
      LOG_FAILED("CheckSignature", STATUS_INTERNAL_DB_CORRUPTION);
      return STATUS_INTERNAL_DB_CORRUPTION;
    }
    // The record without what may follow it in its element (its variable part fits: it passed).
    const ULONG64 record_size = std::max<ULONG64>(
        kIDSSignatureVariablePartOffset + ULONG64{read_le32(record + kIDSSignatureVariableLengthOffset)},
        kIDSSignatureMinimumSize);
    status = IDSSignature_Create(record, record_size, IDS_SIGNATURE_FROM_BASE, nullptr, &base->signatures[i]);
    if (!NT_SUCCESS(status)) return status;
    base->signature_count = i + 1;
  }
  return STATUS_SUCCESS;
}

// Fills the slots the pair names with the automaton of its index; a later pair replaces what an
// earlier one put in a slot.
NTSTATUS assign_slots(const UCHAR* payload, ULONG64 size, IDSSigBase* base, UCHAR slot, UCHAR index) {
  const BlobArrayRef automata = ReadBlobArrayRef(payload + kIDSBaseAutomataRef);
  const UCHAR* description = nullptr;
  ULONG length = 0;
  if (index != kIDSBaseNoAutomaton && index < automata.count) {
    RecordLayout_GetArrayItem(payload, size, &kLayoutIDSBase, kIDSBaseAutomataRef, index, &description, &length);
  }
  PVOID created = nullptr;
  for (ULONG s = 0; s < kIDSBaseSlots; ++s) {
    if (slot != s && slot != kIDSBaseAllSlots) continue;
    obj_release(base->automata[s]);
    base->automata[s] = nullptr;
    if (created != nullptr) {
      NTSTATUS status = objex_assign(created, &base->automata[s]);
      if (!NT_SUCCESS(status)) {
        LOG_FAILED("FM_CreateObj copy", status);
        return status;
      }
    } else if (length != 0) {
      FastMatchObject* made = nullptr;
      NTSTATUS status = FM_CreateObj(description, length, base->signatures, base->signature_count, &made);
      if (!NT_SUCCESS(status)) {
        LOG_FAILED("FM_CreateObj", status);
        return status;
      }
      base->automata[s] = made;
      created = made;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS assign_all_slots(const UCHAR* payload, ULONG64 size, IDSSigBase* base) {
  const UCHAR* pairs = nullptr;
  ULONG length = 0;
  RecordLayout_GetBlob(payload, size, &kLayoutIDSBase, kIDSBaseAssignmentsRef, &pairs, &length);
  for (ULONG i = 0; i < length / kIDSBaseAssignmentSize; ++i) {
    NTSTATUS status =
        assign_slots(payload, size, base, pairs[i * kIDSBaseAssignmentSize], pairs[i * kIDSBaseAssignmentSize + 1]);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

BOOLEAN add_base_record(BasesLoad* load, const UCHAR* payload, ULONG64 size) {
  if (!RecordLayout_Validate(payload, size, &kLayoutIDSBase) ||
      !signature_framing_holds(payload, size, ReadBlobArrayRef(payload + kIDSBaseSignaturesRef).count)) {
    return FALSE;
  }
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&base_class, &body);
  if (!NT_SUCCESS(status)) {
    load->failure = status;
    return FALSE;
  }
  auto* base = static_cast<IDSSigBase*>(body);
  status = copy_signatures(payload, size, base, ReadBlobArrayRef(payload + kIDSBaseSignaturesRef).count);
  // What the copies could not allocate fails the record with the allocator's status; a malformed
  // signature or automaton refuses it like any malformed record.
  if (!NT_SUCCESS(status) && status != STATUS_INTERNAL_DB_CORRUPTION) load->failure = status;
  if (NT_SUCCESS(status)) status = assign_all_slots(payload, size, base);
  if (NT_SUCCESS(status)) {
    status = append_base(load->bases, base);
    if (!NT_SUCCESS(status)) load->failure = status;
  }
  if (!NT_SUCCESS(status)) {
    obj_release(base);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN read_record(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  auto* load = static_cast<BasesLoad*>(context);
  switch (type) {
    case IDS_BASES_INFORMATION:
      return RecordLayout_Validate(payload, size, &kLayoutIDSBaseInformation);
    case IDS_BASES_BASE:
      return add_base_record(load, payload, size);
    default:
      return FALSE;
  }
}

// ---- The content base

// The loader: every base record of the blob into the object.
NTSTATUS load_bases(PVOID body, ULONG, PVOID blob, ULONG64 blob_size) {
  BasesLoad load = {static_cast<IDSSigBases*>(body), STATUS_SUCCESS};
  NTSTATUS status = SD87_DeserializeAndReport(SD87_CONTAINER_IDS_BASES, blob, blob_size, read_record, &load, nullptr);
  if (!NT_SUCCESS(status) && !NT_SUCCESS(load.failure)) status = load.failure;
  return status;
}

bool ids_config_bit(const AuthModCfg* cfg, ULONG offset) { return (Config_IDSConfigByte(cfg, offset) & 1) != 0; }

VOID snapshot_enables(const AuthModCfg* cfg, BOOLEAN* enabled) {
  enabled[0] = ids_config_bit(cfg, 129) && ids_config_bit(cfg, 176);
}

// The snapshot takes the signatures and automata of the object its piece holds; only a failed
// hand-over fails the load.
NTSTATUS hand_over(AuthModCfg* cfg, PVOID bases) {
  NTSTATUS status = IDSSigBases_AddSignaturesToConfig(static_cast<IDSSigBases*>(bases), cfg);
  if (!NT_SUCCESS(status)) LOG_FAILED("Prepare_External_Objects_To_Be_Used_In_Configuration", status);
  return status;
}

// The current IDSSigBases: an IDSSigBases; empty until the first reload that installs one.
ContentBaseModule gModule;

}  // namespace

constexpr ContentBaseDescriptor kIDSSigBasesBase = {
    .early_initialize_name = "EarlyInitialize_IDSSigBases",
    .late_cleanup_name = "LateCleanup_IDSSigBases",
    .initialize_name = "Initialize_IDSSigBases",
    .cleanup_name = "Cleanup_IDSSigBases",
    .reload_name = "IDSSigBases_Reload",
    .part_name = "IDSSigBases",
    .value_count = 1,
    .pointer_names = {u"USN-IDSSIG"},
    .name_offsets = {offsetof(IDSSigBases, name)},
    .non_paged_blob = TRUE,
    .empty_base_when_none = FALSE,
    .base_class = &bases_class,
    .piece_tag = km::pool_tag("tIbz"),
    .module = &gModule,
    .load = load_bases,
    .carry_over = nullptr,
    .enabled = snapshot_enables,
    .hand_over = hand_over,
};

const ConfigPartHooks kIDSSigBasesPart = ContentBaseEntries<kIDSSigBasesBase>::kPart;

GVI_FIXED_ALLOC("tIba", base_blocks);
GVI_FIXED_ALLOC("tIbz", bases_blocks);
GVI_CONTENT_BASE(kIDSSigBasesBase, kIDSSigBasesPart);

NTSTATUS IDSSigBases_Reload(PVOID, BOOLEAN enabled) { return ContentBase_Reload(&kIDSSigBasesBase, &enabled); }

NTSTATUS IDSSigBases_AddSignaturesToConfig(IDSSigBases* bases, AuthModCfg* cfg) {
  if (bases == nullptr || cfg == nullptr) return STATUS_INVALID_PARAMETER;
  for (ULONG64 i = 0; i < bases->count; ++i) {
    IDSSigBase* base = bases->bases[i];
    // A base without signatures still hands over its automata: an empty list, not a missing one.
    IDSSignature* none = nullptr;
    IDSSignature* const* signatures = base->signatures != nullptr ? base->signatures : &none;
    NTSTATUS status = Config_SigIDS_AddEx(cfg, signatures, base->signature_count, base->automata, kIDSBaseSlots);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("IDSSigBases_AddSignaturesToConfig", status);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

IDSSigBases* IDSSigBases_GetCurrent() { return static_cast<IDSSigBases*>(ContentBase_GetCurrent(&kIDSSigBasesBase)); }

IDSSigBases* IDSSigBases_OfConfig(const AuthModCfg* cfg) {
  return static_cast<IDSSigBases*>(ContentBase_OfConfig(cfg, &kIDSSigBasesPart));
}
