// The associations' lists and their search. Neither list locks or holds references by itself:
// the associations spin lock guards both, and each entry holds the one reference to its
// association that the lists need.

#include "policy/associations/association_table.h"

#include "common/hash_list.h"
#include "common/objects.h"
#include "common/subscription_points.h"
#include "common/utils.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "attribute_lists.h"

namespace {

// A power of two, so spi_bucket can mask: 0x500 & 0x3FF = 0x100, the same bucket as 0x100.
constexpr ULONG64 kBuckets = 1024;

// Guards both lists. Holding it raises the IRQL to DISPATCH_LEVEL.
KSPIN_LOCK gAssociationsLock;

AssociationEntry* entry_of(PVOID entry) { return static_cast<AssociationEntry*>(entry); }

ULONG64 spi_bucket(ULONG spi) { return spi & (kBuckets - 1); }

// Entries are bucketed by their remote list's hash, and a query searches the bucket of
// AddrAttrList_Hash(query->remote), so both sides must hash alike.
ULONG64 entry_address_bucket(PVOID entry) {
  return AddrAttrList_Hash(Association_RemoteList(entry_of(entry)->association));
}

ULONG64 entry_spi_bucket(PVOID entry) { return spi_bucket(entry_of(entry)->association->spi); }

constexpr ULONG kIPv4Address[] = {kAddrAttrIPv4Address};

// The find callback for both lists. The association's flags must be a subset of the query's: a
// query with an extra flag still matches, while one lacking the association's flag does not.
NTSTATUS match_query(PVOID entry, PVOID key) {
  const SecurityAssociation* association = entry_of(entry)->association;
  const auto* query = static_cast<const AssociationQuery*>(key);
  if (association->direction != query->direction) return STATUS_NOT_FOUND;
  if ((association->flags & ~query->flags) != 0) return STATUS_NOT_FOUND;
  if (query->spi != 0 && association->spi != query->spi) return STATUS_NOT_FOUND;

  AddrAttrValueRule remote_rule{};
  // With an SPI, only the IPv4 address attribute is compared; ports and protocols may differ.
  if (query->spi != 0) remote_rule.compared = kIPv4Address;
  AddrAttrValueRule local_rule = remote_rule;
  if ((association->flags & kSaFlagExactLocalAddress) == 0 && AddrAttrList_HasUnspecifiedIPv4(query->local)) {
    local_rule.value_free = kIPv4Address;
  }
  const bool matches = AddrAttrList_Match(Association_LocalList(association), query->local, local_rule) &&
                       AddrAttrList_Match(Association_RemoteList(association), query->remote, remote_rule);
  return matches ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

bool settled(const AssociationEntry* entry, ULONG64 now) { return now >= entry->expiry_tick; }

}  // namespace

// Both lists link the same entries, through their by_addresses and by_spi fields.
HASH_LIST(gAssociationsByAddresses, "hlSAItems", kBuckets, kHashListOrderList, AssociationEntry, by_addresses,
          entry_address_bucket);
HASH_LIST(gAssociationsBySPI, "hlSAItemsBySPI", kBuckets, 0, AssociationEntry, by_spi, entry_spi_bucket);
SUBSCRIPTION_POINT(gAssociationEvents, "spAssociationMgr");

// Returns the IRQL that must be handed back to AssociationTable_Unlock.
KIRQL AssociationTable_Lock() {
  KIRQL previous;
  KeAcquireSpinLock(&gAssociationsLock, &previous);
  return previous;
}

VOID AssociationTable_Unlock(KIRQL previous) { KeReleaseSpinLock(&gAssociationsLock, previous); }

namespace {

VOID publish(ULONG event, const SecurityAssociation* association) {
  AssociationMgrEvent data{event, association};
  SubscriptionPointNotify(&gAssociationEvents, &data);
}

}  // namespace

// Inserting at the heads puts the newest entry first in each bucket. The event is published after
// unlocking, so subscribers run at the caller's IRQL, outside the lock.
VOID AssociationTable_Insert(AssociationEntry* entry) {
  const KIRQL previous = AssociationTable_Lock();
  HashListInsertHead(&gAssociationsByAddresses, entry);
  HashListInsertHead(&gAssociationsBySPI, entry);
  AssociationTable_Unlock(previous);
  publish(kAssociationAdded, entry->association);
}

// The caller holds the lock. The event goes out before the entry's reference is dropped, so
// subscribers see a live record. The object outlives this call while others hold references.
VOID AssociationTable_Remove_Locked(AssociationEntry* entry) {
  HashListRemoveEntry(&gAssociationsByAddresses, entry);
  HashListRemoveEntry(&gAssociationsBySPI, entry);
  SecurityAssociation* association = AssociationEntry_Free(entry);
  publish(kAssociationRemoved, association);
  obj_release(association);
}

NTSTATUS AssociationTable_Search_Locked(const AssociationQuery* query, AssociationEntry** found) {
  *found = nullptr;
  auto* key = const_cast<AssociationQuery*>(query);
  PVOID entry = nullptr;
  if (query->spi != 0) {
    NTSTATUS status =
        HashListFindEntryInBucket(&gAssociationsBySPI, spi_bucket(query->spi), match_query, key, nullptr, &entry);
    if (NT_SUCCESS(status)) *found = entry_of(entry);
    return status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
  }

  // A new association may not be in use on both hosts yet: an older match wins until it settles.
  const ULONG64 bucket = AddrAttrList_Hash(query->remote);
  const ULONG64 now = CurrentTickCount();
  NTSTATUS status = HashListFindEntryInBucket(&gAssociationsByAddresses, bucket, match_query, key, nullptr, &entry);
  // The walk goes newest first. The first settled match wins; if none is settled, *found is left
  // at the last match seen, the oldest. For entries added at 0 s and 5 s: at 7 s the 0 s entry is
  // returned; at 12 s the 5 s entry is skipped and the 0 s one wins; at 16 s the 5 s one wins.
  while (NT_SUCCESS(status)) {
    *found = entry_of(entry);
    if (settled(*found, now)) return STATUS_SUCCESS;
    // Passing the last match continues the walk past it.
    status = HashListFindEntryInBucket(&gAssociationsByAddresses, bucket, match_query, key, entry, &entry);
  }
  // Running out of matches counts as success; *found keeps any match already taken.
  return status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
}
