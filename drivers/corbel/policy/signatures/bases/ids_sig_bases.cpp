// IDSSigBases: the module state (the current object and its two locks), the reload with its record
// handler, the hand-over to a snapshot and the snapshot's piece that runs it.
//
// Kernel mode. The reload at PASSIVE_LEVEL under the reload lock; the current pointer under its
// holder's spin lock; destructors and releases up to DISPATCH_LEVEL.

#include "ids_sig_bases.h"

#include <algorithm>
#include <cstring>

#include "common/auto_init.h"
#include "common/current_obj.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "common/string_buffers.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/system.h"
#include "policy/config/content_base.h"
#include "policy/config/sd87_report.h"
#include "policy/signatures/fastmatch/fast_match.h"
#include "policy/signatures/ids/ids_signatures.h"

namespace {

constexpr WCHAR kPointerName[] = u"USN-IDSSIG";

// The current IDSSigBases: an IDSSigBases; empty until the first reload that installs one.
ContentBaseModule gModule;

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

// ---- The reload

IDSSigBases* take_current() { return static_cast<IDSSigBases*>(current_obj_get_referenced(&gModule.current)); }

VOID make_current(IDSSigBases* bases) {
  obj_addref(bases);
  obj_release(current_obj_exchange(&gModule.current, bases));
}

// A new object taking over `name` (emptied); null with the allocator's status on failure.
NTSTATUS new_bases(UNICODE_STRING* name, IDSSigBases** made) {
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&bases_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* bases = static_cast<IDSSigBases*>(body);
  bases->name = *name;
  *name = {};
  *made = bases;
  return STATUS_SUCCESS;
}

// The load of an enabled reload, with the current object's name as the previous one.
NTSTATUS load_enabled(const IDSSigBases* current) {
  PVOID blob = nullptr;
  ULONG64 blob_size = 0;
  UNICODE_STRING name = {};
  BOOLEAN changed = FALSE;
  NTSTATUS status = Config_ReadBaseBlob(TRUE, kPointerName, current != nullptr ? &current->name : nullptr, TRUE, &blob,
                                        &blob_size, &name, &changed);
  if (!NT_SUCCESS(status) || !changed) return status;
  IDSSigBases* bases = nullptr;
  status = new_bases(&name, &bases);
  if (NT_SUCCESS(status)) {
    BasesLoad load = {bases, STATUS_SUCCESS};
    status = SD87_DeserializeAndReport(SD87_CONTAINER_IDS_BASES, blob, blob_size, read_record, &load, nullptr);
    if (!NT_SUCCESS(status) && !NT_SUCCESS(load.failure)) status = load.failure;
    if (NT_SUCCESS(status)) make_current(bases);
    obj_release(bases);
  }
  ustr_free(&name);
  obj_release(blob);
  return status;
}

// The load of a disabled reload: a loaded base gives way to an empty object.
NTSTATUS load_disabled(const IDSSigBases* current) {
  if (current == nullptr || current->name.Length == 0) return STATUS_SUCCESS;
  UNICODE_STRING none = {};
  IDSSigBases* bases = nullptr;
  NTSTATUS status = new_bases(&none, &bases);
  if (!NT_SUCCESS(status)) return status;
  make_current(bases);
  obj_release(bases);
  return STATUS_SUCCESS;
}

// ---- The snapshot's piece

const VarAlloc piece_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tIbz"), NormalPoolPriority, 0};

// The piece: the snapshot's reference to the object current when it was loaded.
struct IDSSigBasesPiece {
  IDSSigBases* bases;
};

NTSTATUS create_piece(AuthModCfg*, PVOID* piece) { return Config_CreateReferencePiece(&piece_alloc, piece); }

VOID destroy_piece(AuthModCfg*, PVOID piece) { Config_DestroyReferencePiece(&piece_alloc, piece); }

bool ids_config_bit(const AuthModCfg* cfg, ULONG offset) { return (Config_IDSConfigByte(cfg, offset) & 1) != 0; }

// The IDS signature bases' share of the external objects step. A failed reload keeps whatever
// object is current (the reload logs it); only a failed hand-over fails the load.
NTSTATUS load_finished(AuthModCfg* cfg, PVOID piece) {
  IDSSigBases_Reload(nullptr, ids_config_bit(cfg, 129) && ids_config_bit(cfg, 176));
  auto* held = static_cast<IDSSigBasesPiece*>(piece);
  Config_ContentBaseHoldCurrent(&gModule, piece);
  if (held->bases == nullptr) return STATUS_SUCCESS;
  NTSTATUS status = IDSSigBases_AddSignaturesToConfig(held->bases, cfg);
  if (!NT_SUCCESS(status)) LOG_FAILED("Prepare_External_Objects_To_Be_Used_In_Configuration", status);
  return status;
}

// ---- Module entries

NTSTATUS EarlyInitialize_IDSSigBases(void*) {
  Config_ContentBaseEarlyInit(&gModule);
  return STATUS_SUCCESS;
}

VOID LateCleanup_IDSSigBases() { Config_ContentBaseLateCleanup(&gModule); }

NTSTATUS Initialize_IDSSigBases() {
  if (Config_ContentBaseHasCurrent(&gModule)) return STATUS_SUCCESS;
  return IDSSigBases_Reload(nullptr, FALSE);
}

VOID Cleanup_IDSSigBases() {}

}  // namespace

GVI_FIXED_ALLOC("tIba", base_blocks);
GVI_FIXED_ALLOC("tIbz", bases_blocks);

GVI_MODULE("EarlyInitialize_IDSSigBases", EarlyInitialize_IDSSigBases, nullptr, "LateCleanup_IDSSigBases",
           LateCleanup_IDSSigBases);
GVI_MODULE("Initialize_IDSSigBases", nullptr, Initialize_IDSSigBases, "Cleanup_IDSSigBases", Cleanup_IDSSigBases);

const ConfigPartHooks kIDSSigBasesPart = {0, create_piece, destroy_piece, nullptr, load_finished, nullptr, nullptr};

GVI_CONFIG_PART("IDSSigBases", kIDSSigBasesPart);

NTSTATUS IDSSigBases_Reload(PVOID, BOOLEAN enabled) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
  if (*InitSafeBootMode != 0) {
    LOG_INFO("We are in safe mode => all rules are turned off");
    return STATUS_SUCCESS;
  }
  recursive_waitlock_acquire(&gModule.reload_lock);
  IDSSigBases* current = take_current();
  NTSTATUS status = enabled ? load_enabled(current) : load_disabled(current);
  obj_release(current);
  recursive_waitlock_release(&gModule.reload_lock);
  if (!NT_SUCCESS(status)) LOG_FAILED("IDSSigBases_Reload", status);
  return status;
}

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

IDSSigBases* IDSSigBases_GetCurrent() { return take_current(); }

IDSSigBases* IDSSigBases_OfConfig(const AuthModCfg* cfg) {
  const auto* piece = static_cast<const IDSSigBasesPiece*>(Config_GetPart(cfg, &kIDSSigBasesPart));
  return piece == nullptr ? nullptr : piece->bases;
}
