// The chains both defragmentators keep: fragments taken in under the defragmentator's lock within
// its limits, chains found by key, completeness by one walk of the offset-sorted fragments, the
// expiry of chains older than 2 s, and the reassembled datagram whose verdict, target adapter and
// adapter are its fragments'.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "defrag_chains.h"

#include <cstring>

#include "common/log.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "km/time.h"

namespace {

// Size of the fixed part of a datagram's private area; DefragDatagram_Create places the fragment
// pointer array directly behind it.
constexpr ULONG kDatagramAreaSize = sizeof(DefragDatagramArea);
// Chunk size for the two stack buffers in overlap_agrees, so an overlap of any length is compared
// without allocating.
constexpr ULONG kCompareChunk = 64;

// Each of these recovers the record from one of its embedded links, so each must be given a link
// of the matching list: by_offset, by_arrival, or a chain's link.
DefragFragment* fragment_by_offset(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, DefragFragment, by_offset); }
DefragFragment* fragment_by_arrival(PLIST_ENTRY entry) {
  return CONTAINING_RECORD(entry, DefragFragment, by_arrival);
}
DefragChain* chain_of(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, DefragChain, link); }

// Ticks since boot; DefragExpireChains turns a difference of ticks into 100-ns units with
// KeQueryTimeIncrement.
LONG64 tick_count() {
  LARGE_INTEGER now;
  KeQueryTickCount(&now);
  return now.QuadPart;
}

// Releases every fragment of an unlinked chain (each with `verdict` first unless it keeps the one
// it had) and frees the chain; the defragmentator's counts go down by the chain's share.
VOID drop_chain(Defragmentator* defragmentator, DefragChain* chain, bool drop_fragments) {
  // No lock is taken here, so callers either hold the defragmentator's lock or have moved the
  // unlinked chain onto a private list first.
  const DefragFamily* family = defragmentator->family;
  // Walking by_arrival reaches each record exactly once, because every record sits in both lists;
  // the by_offset links go away with the records.
  while (!IsListEmpty(&chain->by_arrival)) {
    DefragFragment* fragment = fragment_by_arrival(RemoveHeadList(&chain->by_arrival));
    // The FALSE verdict is set before the record's use is released, so the packet is dropped
    // rather than passed on.
    if (drop_fragments) ExternalPacketSetVerdict(fragment->packet, FALSE);
    DefragFragment_Release(family, fragment);
  }
  fixed_free(family->chains, chain);
}

// Under the lock: the chain leaves the defragmentator's list and counts.
VOID unlink_chain(Defragmentator* defragmentator, DefragChain* chain) {
  // The chain's held_bytes is the sum of the frame sizes insert_fragment added, and
  // DefragInputFragment added the same amounts to the defragmentator, so the two counts stay in
  // step.
  RemoveEntryList(&chain->link);
  --defragmentator->chain_count;
  defragmentator->held_bytes -= chain->held_bytes;
}

// Under the lock: the chain of `key`, or the position in front of which it would go.
DefragChain* find_chain(Defragmentator* defragmentator, const UCHAR* key, PLIST_ENTRY* position) {
  // Chains are kept in ascending memcmp order of their keys. For example, with keys AA and AC and
  // a search for AB, AA is smaller so the walk goes on, AC is greater so it stops, and AB would go
  // in front of AC.
  const ULONG key_size = defragmentator->family->key_size;
  PLIST_ENTRY entry = defragmentator->chains.Flink;
  for (; entry != &defragmentator->chains; entry = entry->Flink) {
    const int order = std::memcmp(chain_of(entry)->key, key, key_size);
    if (order == 0) return chain_of(entry);
    if (order > 0) break;
  }
  *position = entry;
  return nullptr;
}

DefragChain* open_chain(Defragmentator* defragmentator, const UCHAR* key, PVOID packet, PLIST_ENTRY position) {
  // fixed_alloc hands out zeroed memory, so the counts, data_end, last_seen and has_mac_header
  // start at 0, and mac_header stays all zeros when nothing is copied.
  auto* chain = static_cast<DefragChain*>(fixed_alloc(defragmentator->family->chains));
  if (chain == nullptr) return nullptr;
  InitializeListHead(&chain->by_offset);
  InitializeListHead(&chain->by_arrival);
  std::memcpy(chain->key, key, defragmentator->family->key_size);
  // The lifetime counts from the chain's first fragment, so later fragments do not keep a chain
  // alive beyond 2 s.
  chain->created = tick_count();
  // The MAC header comes only from the fragment that opens the chain, and only when it is exactly
  // 14 bytes and the copy succeeds; otherwise has_mac_header stays 0 and DefragDatagram_Create
  // writes the ether type itself.
  if (DefragMacHeaderSize(packet) == kDefragMacHeaderSize &&
      NT_SUCCESS(ExternalPacketCopyPayload(packet, 0, kDefragMacHeaderSize, chain->mac_header))) {
    chain->has_mac_header = 1;
  }
  // InsertTailList on a non-head entry links the new chain just before that entry, which keeps the
  // key order; when `position` is the list head, the chain goes last.
  InsertTailList(position, &chain->link);  // in front of `position`
  ++defragmentator->chain_count;
  return chain;
}

// Whether the bytes both fragments hold for the same datagram offsets are equal (true when they
// share none).
bool overlap_agrees(const DefragFragment* held, const DefragFragment* fragment) {
  // Takes the intersection of the two ranges. For example, held offset 0 with length 100 and a new
  // fragment at offset 64 with length 64 give begin 64 and end 100: one 36-byte run, read at held
  // data_start+64 and fragment data_start+0. For disjoint ranges end <= begin, the loop is
  // skipped, and the result is true.
  const ULONG begin = held->offset > fragment->offset ? held->offset : fragment->offset;
  const ULONG held_end = held->offset + held->length;
  const ULONG fragment_end = fragment->offset + fragment->length;
  const ULONG end = held_end < fragment_end ? held_end : fragment_end;
  UCHAR held_bytes[kCompareChunk];
  UCHAR fragment_bytes[kCompareChunk];
  for (ULONG at = begin; at < end;) {
    const ULONG run = end - at < kCompareChunk ? end - at : kCompareChunk;
    // A failed copy counts as disagreement, so DefragInputFragment drops the whole chain with
    // STATUS_DATA_ERROR.
    if (!NT_SUCCESS(ExternalPacketCopyPayload(held->packet, held->data_start + (at - held->offset), run, held_bytes)) ||
        !NT_SUCCESS(ExternalPacketCopyPayload(fragment->packet, fragment->data_start + (at - fragment->offset), run,
                                              fragment_bytes)) ||
        std::memcmp(held_bytes, fragment_bytes, run) != 0) {
      return false;
    }
    at += run;
  }
  return true;
}

// Compares the new fragment with every held fragment, not only its neighbours;
// kDefragMaxFragmentsPerChain bounds this cost.
bool chain_agrees(DefragChain* chain, const DefragFragment* fragment) {
  for (PLIST_ENTRY entry = chain->by_offset.Flink; entry != &chain->by_offset; entry = entry->Flink) {
    if (!overlap_agrees(fragment_by_offset(entry), fragment)) return false;
  }
  return true;
}

// Behind the last fragment whose offset is not greater, and last in arrival order.
VOID insert_fragment(DefragChain* chain, DefragFragment* fragment) {
  // Walks back from the tail, so a fragment that arrives in offset order is placed after one
  // comparison. For example, with offsets 0, 64 and 128 and a new 64, the walk passes 128, stops
  // at the existing 64 and inserts behind it, so equal offsets keep their arrival order.
  PLIST_ENTRY entry = chain->by_offset.Blink;
  while (entry != &chain->by_offset && fragment_by_offset(entry)->offset > fragment->offset) entry = entry->Blink;
  // InsertHeadList inserts directly after `entry`; when `entry` is the list head, the fragment
  // becomes the first.
  InsertHeadList(entry, &fragment->by_offset);
  InsertTailList(&chain->by_arrival, &fragment->by_arrival);
  // last_seen never goes back to 0, so once a last fragment has arrived, every later insert runs
  // the completeness walk.
  if (fragment->last != 0) chain->last_seen = 1;
  const ULONG end = fragment->offset + fragment->length;
  if (end > chain->data_end) chain->data_end = end;
  ++chain->fragment_count;
  // Counts the whole frame size, not the data length, so header bytes also count towards the
  // held-byte limit.
  chain->held_bytes += fragment->frame_size;
}

// Once the last fragment was seen: whether the fragments leave no gap from offset 0 on.
bool chain_complete(DefragChain* chain) {
  if (chain->last_seen == 0) return false;
  // end is 64-bit so offset + length cannot wrap. For example, [0,64), [64,128), [192,256) fails
  // at 192 because end is 128, while overlaps such as [0,100), [64,128) pass because end only
  // moves forward.
  ULONG64 end = 0;
  for (PLIST_ENTRY entry = chain->by_offset.Flink; entry != &chain->by_offset; entry = entry->Flink) {
    const DefragFragment* fragment = fragment_by_offset(entry);
    if (fragment->offset > end) return false;
    const ULONG64 fragment_end = ULONG64{fragment->offset} + fragment->length;
    if (fragment_end > end) end = fragment_end;
  }
  return true;
}

// ---- The datagram's owner table: its fragments answer for it.

DefragDatagramArea* area_of(PVOID datagram) {
  return DefragDatagram_Area(static_cast<LinearDataBufferPacket*>(datagram));
}

// Drops the use of each fragment packet that DefragDatagram_Fill took, and zeroes the count so
// that datagram_get_adapter afterwards answers STATUS_NOT_FOUND.
VOID datagram_final_release(PVOID datagram, ULONG_PTR, ULONG_PTR, ULONG_PTR) {
  DefragDatagramArea* area = area_of(datagram);
  for (ULONG64 i = 0; i < area->fragment_count; ++i) ExternalPacketRelease(area->fragments[i], 0, 0);
  area->fragment_count = 0;
}

// Runs `operation` on every fragment: the last failure, or success.
template <typename Operation>
NTSTATUS each_fragment(PVOID datagram, Operation operation) {
  // Does not stop at the first failure: every fragment gets the operation, and the last failing
  // status is the one returned.
  DefragDatagramArea* area = area_of(datagram);
  NTSTATUS result = STATUS_SUCCESS;
  for (ULONG64 i = 0; i < area->fragment_count; ++i) {
    const NTSTATUS status = operation(area->fragments[i]);
    if (!NT_SUCCESS(status)) result = status;
  }
  return result;
}

NTSTATUS datagram_set_verdict(PVOID datagram, BOOLEAN permit) {
  // The datagram itself is never passed or dropped; its verdict becomes the verdict of each of its
  // fragments.
  return each_fragment(datagram, [permit](PVOID fragment) { return ExternalPacketSetVerdict(fragment, permit); });
}

NTSTATUS datagram_set_target_adapter(PVOID datagram, PVOID adapter) {
  return each_fragment(datagram,
                       [adapter](PVOID fragment) { return ExternalPacketSetTargetAdapter(fragment, adapter); });
}

NTSTATUS datagram_get_adapter(PVOID datagram, BOOLEAN source, PVOID* adapter) {
  DefragDatagramArea* area = area_of(datagram);
  // No fragment is recorded before DefragDatagram_Fill or after the final release.
  if (area->fragment_count == 0) return STATUS_NOT_FOUND;
  // Fill stores the fragments in arrival order, so this asks the earliest-arriving fragment.
  return ExternalPacketGetAdapter(area->fragments[0], source, adapter);
}

// Owner table given to LinearDataBufferPacketWrapper_Create, so release, verdict, target adapter
// and adapter queries on the datagram all go to its fragments.
const ExternalPacketOps kDatagramOwnerOps = {
    .Release = datagram_final_release,
    .SetVerdict = datagram_set_verdict,
    .SetTargetAdapter = datagram_set_target_adapter,
    .GetAdapter = datagram_get_adapter,
};

}  // namespace

ULONG DefragMacHeaderSize(PVOID packet) {
  return ExternalPacketHasMacHeader(packet) ? ExternalPacketGetMacHeaderSize(packet) : 0;
}

DefragFragment* DefragFragment_Create(const DefragFamily* family, PVOID packet) {
  // The record comes zero-filled, so data_start, offset, length and last stay 0 until the caller
  // sets them.
  auto* fragment = static_cast<DefragFragment*>(fixed_alloc(family->fragments));
  if (fragment == nullptr) return nullptr;
  InitializeListHead(&fragment->by_offset);
  InitializeListHead(&fragment->by_arrival);
  // The use is taken before the packet is stored; DefragFragment_Release gives it back.
  ExternalPacketAddRef(packet);
  fragment->packet = packet;
  // The packet's whole payload size is what gets charged against kDefragMaxHeldBytes.
  fragment->frame_size = ExternalPacketGetPayloadSize(packet);
  return fragment;
}

VOID DefragFragment_Release(const DefragFamily* family, DefragFragment* fragment) {
  ExternalPacketRelease(fragment->packet, 0, 0);
  fixed_free(family->fragments, fragment);
}

NTSTATUS DefragDropFragment(PVOID fragment) {
  // The status of setting the verdict is ignored; the caller always sees success.
  ExternalPacketSetVerdict(fragment, FALSE);
  return STATUS_SUCCESS;
}

DefragFragment* DefragChain_FirstByOffset(DefragChain* chain) {
  // Because the list is sorted by offset, this is the lowest-offset fragment;
  // DefragDatagram_Create takes its private tag.
  return IsListEmpty(&chain->by_offset) ? nullptr : fragment_by_offset(chain->by_offset.Flink);
}

NTSTATUS DefragInputFragment(Defragmentator* defragmentator, DefragFragment* fragment, const UCHAR* key,
                             NetPktProcessingContext* context, DefragAssembleRoutine assemble,
                             DefragCompleteRoutine complete) {
  const DefragFamily* family = defragmentator->family;
  KIRQL irql;
  KeAcquireSpinLock(&defragmentator->lock, &irql);
  // The check is made under the lock, so no fragment joins a chain once accepting is 0.
  if (defragmentator->accepting == 0) {
    KeReleaseSpinLock(&defragmentator->lock, irql);
    LOG_DBG("IP defragmentator %p does not accept IP fragments at this monent", defragmentator);
    DefragFragment_Release(family, fragment);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  NTSTATUS status = STATUS_SUCCESS;
  LinearDataBufferPacket* datagram = nullptr;
  PLIST_ENTRY position = nullptr;
  // The lookup comes first so that the chain-count limit only refuses fragments that would open a
  // new chain.
  DefragChain* chain = find_chain(defragmentator, key, &position);
  // The limit includes the new frame: with 4 MiB minus 100 bytes held, a 200-byte frame is
  // refused. A refusal here leaves every existing chain intact.
  if (defragmentator->held_bytes + fragment->frame_size > kDefragMaxHeldBytes) {
    LOG_DBG("IP defragmentator %p holds %I64u bytes of fragments: fragment refused", defragmentator,
            defragmentator->held_bytes);
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (chain == nullptr && defragmentator->chain_count >= kDefragMaxChains) {
    LOG_DBG("IP defragmentator %p holds %u chains: fragment refused", defragmentator, defragmentator->chain_count);
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (chain == nullptr && (chain = open_chain(defragmentator, key, fragment->packet, position)) == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (chain->fragment_count >= kDefragMaxFragmentsPerChain || !chain_agrees(chain, fragment)) {
    status = chain->fragment_count >= kDefragMaxFragmentsPerChain ? STATUS_INSUFFICIENT_RESOURCES : STATUS_DATA_ERROR;
    LOG_DBG("IP defragmentator %p drops a chain of %u fragments: %s", defragmentator, chain->fragment_count,
            status == STATUS_DATA_ERROR ? "overlapping bytes differ" : "too many fragments");
    unlink_chain(defragmentator, chain);
    drop_chain(defragmentator, chain, true);
  } else {
    insert_fragment(chain, fragment);
    defragmentator->held_bytes += fragment->frame_size;
    // The record now belongs to the chain; clearing the pointer keeps the release below the unlock
    // from freeing it twice.
    fragment = nullptr;
    // Assembly runs at the insert that closes the last gap. The chain is dropped whether or not
    // assembly succeeds, without touching its fragments' verdicts, and the uses Fill took keep the
    // packets for the datagram.
    if (chain_complete(chain)) {
      status = assemble(defragmentator, chain, &datagram);
      unlink_chain(defragmentator, chain);
      drop_chain(defragmentator, chain, false);
      // complete runs while the spin lock is held, so at DISPATCH_LEVEL.
      if (NT_SUCCESS(status)) complete(defragmentator, datagram, context);
    }
  }
  KeReleaseSpinLock(&defragmentator->lock, irql);
  if (fragment != nullptr) DefragFragment_Release(family, fragment);
  // Drops the assemble routine's use after the unlock; anything complete keeps beyond this needs a
  // use of its own.
  if (datagram != nullptr) ExternalPacketRelease(datagram, 0, 0);
  return status;
}

VOID DefragExpireChains(Defragmentator* defragmentator, BOOLEAN all) {
  LIST_ENTRY expired;
  InitializeListHead(&expired);
  // Read before the lock is taken, so a chain created in between gives a negative age and is kept.
  const LONG64 now = tick_count();
  const LONG64 increment = KeQueryTimeIncrement();
  KIRQL irql;
  KeAcquireSpinLock(&defragmentator->lock, &irql);
  for (PLIST_ENTRY entry = defragmentator->chains.Flink; entry != &defragmentator->chains;) {
    DefragChain* chain = chain_of(entry);
    entry = entry->Flink;
    // Ticks times the increment gives 100-ns units. For example, with an increment of 100000 (10
    // ms), a chain expires once it is more than 200 ticks old.
    if (all != 0 || (now - chain->created) * increment > kDefragChainLifetime) {
      unlink_chain(defragmentator, chain);
      // The chain's own link is reused for the private list, so the drops, and the packet releases
      // they cause, happen after the lock is released.
      InsertTailList(&expired, &chain->link);
    }
  }
  KeReleaseSpinLock(&defragmentator->lock, irql);
  int removed = 0;
  while (!IsListEmpty(&expired)) {
    // false: the fragments keep whatever verdict they already had.
    drop_chain(defragmentator, chain_of(RemoveHeadList(&expired)), false);
    ++removed;
  }
  if (removed != 0) LOG_DBG("IP Defragmentator (%#p) removed %d chain(s)", defragmentator, removed);
}

NTSTATUS DefragDatagram_Create(Defragmentator* defragmentator, DefragChain* chain, ULONG64 area_size,
                               ULONG64 length, USHORT ether_type, LinearDataBufferPacket** datagram) {
  DefragFragment* lead = DefragChain_FirstByOffset(chain);
  if (lead == nullptr) return STATUS_NOT_FOUND;
  const auto* tag = static_cast<const UCHAR*>(ExternalPacketGetPrivateContext(lead->packet));
  // One pointer per fragment plus area_size; for example, 3 fragments on a 64-bit build need 24
  // bytes beyond area_size.
  const ULONG64 private_size = ULONG64{chain->fragment_count} * sizeof(PVOID) + area_size;
  LinearDataBufferPacket* created = nullptr;
  // The data holds the 14-byte MAC header plus the datagram, so a 1500-byte datagram gives 1514
  // bytes. The capacity adds the settings' spare_capacity on top.
  NTSTATUS status = LinearDataBufferPacketWrapper_Create(
      private_size, length + kDefragMacHeaderSize, length + defragmentator->settings.spare_capacity + kDefragMacHeaderSize,
      &kDatagramOwnerOps, tag, &created);
  if (!NT_SUCCESS(status)) return status;
  DefragDatagramArea* area = DefragDatagram_Area(created);
  // The array starts kDatagramAreaSize bytes into the private area; fragment_count stays 0 until
  // Fill.
  area->fragments = reinterpret_cast<PVOID*>(LinearDataBufferPacketPrivateArea(created) + kDatagramAreaSize);
  // Copies the chain's header, or zeros when it has none; bytes 12 and 13 are the Ethernet type
  // field, written big-endian.
  std::memcpy(created->data, chain->mac_header, kDefragMacHeaderSize);
  if (chain->has_mac_header == 0) {
    created->data[12] = static_cast<UCHAR>(ether_type >> 8);
    created->data[13] = static_cast<UCHAR>(ether_type);
  }
  area->ip_header = created->data + kDefragMacHeaderSize;
  *datagram = created;
  return STATUS_SUCCESS;
}

NTSTATUS DefragDatagram_HandOut(LinearDataBufferPacket* datagram, NTSTATUS status, LinearDataBufferPacket** out) {
  if (!NT_SUCCESS(status)) {
    ExternalPacketRelease(datagram, 0, 0);
    return status;
  }
  *out = datagram;
  return STATUS_SUCCESS;
}

NTSTATUS DefragDatagram_Fill(LinearDataBufferPacket* datagram, DefragChain* chain, PUCHAR data) {
  DefragDatagramArea* area = DefragDatagram_Area(datagram);
  // `data` must have room for the chain's data_end bytes. Overlapping bytes were checked equal by
  // chain_agrees, so overwrites in arrival order do not change the result.
  for (PLIST_ENTRY entry = chain->by_arrival.Flink; entry != &chain->by_arrival; entry = entry->Flink) {
    const DefragFragment* fragment = fragment_by_arrival(entry);
    const NTSTATUS status =
        ExternalPacketCopyPayload(fragment->packet, fragment->data_start, fragment->length, data + fragment->offset);
    if (!NT_SUCCESS(status)) return status;
  }
  // Uses are taken only after every copy succeeded, so on failure the array stays empty and
  // releasing the datagram releases no fragment.
  for (PLIST_ENTRY entry = chain->by_arrival.Flink; entry != &chain->by_arrival; entry = entry->Flink) {
    PVOID packet = fragment_by_arrival(entry)->packet;
    ExternalPacketAddRef(packet);
    area->fragments[area->fragment_count++] = packet;
  }
  return STATUS_SUCCESS;
}
