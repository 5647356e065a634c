// Association objects: a variable-size object from "tAas" holding the record's copy, padded to 8
// bytes, then the 112-byte driver-context block. Entries ("tAai") and packet-identifier blocks
// ("tApi") come from per-processor cached fixed-size allocators.

#include "policy/associations/association_objects.h"

#include "association_record/record_check.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/utils.h"
#include "corbel/options.h"
#include "corbel/tools.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// How long a new association stays unsettled, in 100-ns units: address look-ups prefer an older
// match until then.
constexpr ULONG64 kSettleInterval = 10 * 10'000'000ULL;

// Variable-size allocator for association objects. Fields that fill_driver_context does not write
// read as zero in the tests, so owned is still 0 when a refused copy is released.
const VarAlloc kAssociationBlocks = {kVarAllocDefaultNonPaged, km::pool_tag("tAas"), 16,
                                     kVarAllocZero};

// One entry per allocation, taken from per-processor caches. The entry carries the links for both
// lists, its packet-identifier block and its settle tick.
FixedAlloc gEntryBlocks = {NonPagedPool, sizeof(AssociationEntry), km::pool_tag("tAai"),
                           kFixedAllocZero | kFixedAllocPerCpu};
// Each block holds kPacketIdSlots slots and belongs to one entry.
FixedAlloc gPacketIdBlocks = {NonPagedPool, kPacketIdSlots * sizeof(PacketIdSlot), km::pool_tag("tApi"),
                              kFixedAllocZero | kFixedAllocPerCpu};

// Rounds up to a multiple of 8: 375 becomes 376, and 376 stays 376.
ULONG64 round_up8(ULONG64 value) { return (value + 7) & ~ULONG64{7}; }

// driver_context holds the block's address as an integer. Association_Create points it just past
// the padded copy.
SaDriverContext* context_of(const SecurityAssociation* association) {
  return reinterpret_cast<SaDriverContext*>(static_cast<ULONG_PTR>(association->driver_context));
}

// Runs when the last reference is dropped. It frees the owned block only when both the flag and
// the address are non-zero, so a block left with owned 0 stays with whoever set it.
VOID destruct_association(PVOID body) {
  const SaDriverContext* context = context_of(static_cast<SecurityAssociation*>(body));
  if (context->owned != 0 && context->owned_block != 0) {
    Tools_mem_free_n(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(context->owned_block)));
  }
}

// Binds destruct_association and obj_free_variable to every object taken from the tAas allocator.
const ObjClass kAssociationClass = {kObjClassSignature,  nullptr, destruct_association, obj_free_variable, nullptr,
                                    &kAssociationBlocks};

// The window's size in bits: option 8 plus 7, at most 512, rounded up to whole bytes.
ULONG replay_window_bits() {
  // The sum is 64-bit, so 0xFFFFFFFF cannot wrap. Option 0 gives 7 and then 8 bits, 64 gives 71
  // and then 72, and 506 gives 513, which is capped to 512.
  const ULONG64 bits = ULONG64{GetFastOptionsTablePtr()->PacketIdWindowSize} + 7;
  return static_cast<ULONG>(round_up8(bits < kSaMaxReplayWindowBits ? bits : kSaMaxReplayWindowBits));
}

VOID fill_driver_context(SaDriverContext* context) {
  context->magic = kSaDriverContextMagic;
  context->size = sizeof(SaDriverContext);
  context->window_bits = replay_window_bits();
  // window_bits is a multiple of 8, so the division is exact: 72 bits give 9 bytes.
  context->window_bytes = context->window_bits / 8;
}

// Offsets count from the end of the fixed part, not from the record's start. A zero-length
// reference yields no list.
const AddressAttributeList* list_at(const SecurityAssociation* association, const SaBlobRef& ref) {
  if (ref.length == 0) return nullptr;
  return reinterpret_cast<const AddressAttributeList*>(reinterpret_cast<const UCHAR*>(association) +
                                                       kSaFixedPartBytes + ref.offset);
}

}  // namespace

GVI_FIXED_ALLOC("tAai", gEntryBlocks);
GVI_FIXED_ALLOC("tApi", gPacketIdBlocks);

NTSTATUS Association_Create(const SecurityAssociation* record, SecurityAssociation** association) {
  const auto* bytes = reinterpret_cast<const UCHAR*>(record);
  // The size comes from the caller's record. Only the copy is checked later, so this limit alone
  // bounds the allocation.
  const ULONG64 size = SaRecord_Size(bytes);
  if (size > kSaMaxRecordBytes) {
    LOG_ERR("Security association refused: %s", SaRecord_VerdictText(SA_RECORD_TOO_LARGE));
    return STATUS_INVALID_PARAMETER;
  }
  // For 375 bytes, aligned is 376, the context block starts at 376, and 376 + 112 bytes are
  // allocated.
  const ULONG64 aligned = round_up8(size);
  PVOID body;
  NTSTATUS status = obj_create_n(&kAssociationClass, aligned + sizeof(SaDriverContext), &body);
  if (!NT_SUCCESS(status)) return status;
  auto* copy = static_cast<SecurityAssociation*>(body);
  RtlCopyMemory(copy, record, size);
  auto* context = reinterpret_cast<SaDriverContext*>(static_cast<UCHAR*>(body) + aligned);
  // Overwrites whatever the caller left in that field of the copy; the caller's record keeps its
  // own value.
  copy->driver_context = reinterpret_cast<ULONG_PTR>(context);

  // The copy is checked, not the caller's record, which its owner may still be writing.
  const SaRecordVerdict verdict = SaRecord_Check(static_cast<const UCHAR*>(body), size);
  if (verdict != SA_RECORD_SOUND) {
    LOG_ERR("Security association refused: %s", SaRecord_VerdictText(verdict));
    // Dropping the only reference frees the object through destruct_association. The context was
    // never filled, so no owned block is touched.
    obj_release(body);
    return STATUS_INVALID_PARAMETER;
  }
  // For example, 375 - 252 leaves 123 bytes of variable part.
  copy->variable_size = static_cast<ULONG>(size - kSaFixedPartBytes);
  fill_driver_context(context);
  *association = copy;
  return STATUS_SUCCESS;
}

const AddressAttributeList* Association_LocalList(const SecurityAssociation* association) {
  return list_at(association, association->local);
}

const AddressAttributeList* Association_RemoteList(const SecurityAssociation* association) {
  return list_at(association, association->remote);
}

NTSTATUS AssociationEntry_Create(SecurityAssociation* association, AssociationEntry** entry) {
  auto* created = static_cast<AssociationEntry*>(fixed_alloc(&gEntryBlocks));
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  created->packet_ids = static_cast<PacketIdSlot*>(fixed_alloc(&gPacketIdBlocks));
  // The entry block goes back before returning, so a failed call leaves neither block allocated
  // and takes no reference.
  if (created->packet_ids == nullptr) {
    fixed_free(&gEntryBlocks, created);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  obj_addref(association);  // the creator holds one, so the association is not dying
  created->association = association;
  // The entry settles kSettleInterval (10 s) after creation. Until then
  // AssociationTable_Search_Locked prefers older matches.
  created->expiry_tick = CurrentTickCount() + TicksFromInterval(kSettleInterval);
  *entry = created;
  return STATUS_SUCCESS;
}

// Keeps the entry's reference. The caller gets the association back and must release it after any
// last use, such as publishing the removal.
SecurityAssociation* AssociationEntry_Free(AssociationEntry* entry) {
  fixed_free(&gPacketIdBlocks, entry->packet_ids);
  SecurityAssociation* association = entry->association;
  fixed_free(&gEntryBlocks, entry);
  return association;
}
