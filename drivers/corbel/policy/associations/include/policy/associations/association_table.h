// The associations' lists: "hlSAItems" (by the address hash of the remote list, with the order
// list of all entries) and "hlSAItemsBySPI" (by SPI), and the one spin lock that guards both, the
// packet-identifier blocks and every walk. spAssociationMgr hears of every association added and
// removed.
//
// Kernel mode, up to DISPATCH_LEVEL. Routines named *_Locked run with the lock held.
#pragma once

#include "common/hash_list.h"
#include "common/subscription_points.h"
#include "corbel/associations.h"
#include "km/types.h"
#include "policy/associations/association_objects.h"

// Raises to DISPATCH_LEVEL.
KIRQL AssociationTable_Lock();
VOID AssociationTable_Unlock(KIRQL previous);

// Links the entry into both lists, then (outside the lock) publishes "added".
VOID AssociationTable_Insert(AssociationEntry* entry);

// Unlinks the entry from both lists and frees it, publishing "removed" under the lock.
VOID AssociationTable_Remove_Locked(AssociationEntry* entry);

// What a look-up asks for. Address look-ups without an SPI compare every value but the local
// IPv4 address when the query's is 0.0.0.0 and the association does not demand an exact one; with
// an SPI only IPv4 address values are compared.
struct AssociationQuery {
  ULONG flags;
  UCHAR direction;
  const AddressAttributeList* local;
  const AddressAttributeList* remote;
  ULONG spi;  // 0: none
};

// The entry a query finds, or null (success either way). With an SPI, the newest match among
// that SPI's; without, the newest settled match of the remote list's bucket, else the oldest match.
NTSTATUS AssociationTable_Search_Locked(const AssociationQuery* query, AssociationEntry** found);

// The lists themselves, for the walks of the exports, and the subscription point.
extern HashList gAssociationsByAddresses;
extern HashList gAssociationsBySPI;
extern SubscriptionPoint gAssociationEvents;
