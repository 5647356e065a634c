// The association object (the record's copy followed by its driver-context block) and the entry
// that links it into the lists, with its packet-identifier block.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "corbel/associations.h"
#include "km/list.h"
#include "km/types.h"

// One slot per 16 identifications: identification i is bit i % 16 of slot i / 16; the stamp is
// when a bit of the slot was last set (PacketIds_Stamp).
struct PacketIdSlot {
  USHORT bitmap;
  USHORT stamp;
};
constexpr ULONG kPacketIdSlots = 4096;

// The bucket link must come right before the order link (the lists keep an order list).
struct AssociationEntry {
  LIST_ENTRY by_addresses;  // hlSAItems
  LIST_ENTRY order;         // hlSAItems' order list
  LIST_ENTRY by_spi;        // hlSAItemsBySPI
  PacketIdSlot* packet_ids;
  ULONG64 unused;
  ULONG64 expiry_tick;  // the tick count at which the association has settled (10 s after its entry)
  SecurityAssociation* association;  // one reference
};

// A new association holding a checked copy of the record, its driver-context block filled in.
// STATUS_INVALID_PARAMETER (logged) for a record the checks refuse, else the allocator's status;
// nothing is left behind on failure.
NTSTATUS Association_Create(const SecurityAssociation* record, SecurityAssociation** association);

// The record's address lists, null when the reference is empty.
const AddressAttributeList* Association_LocalList(const SecurityAssociation* association);
const AddressAttributeList* Association_RemoteList(const SecurityAssociation* association);

// An entry with a new reference to the association, a packet-identifier block and its expiry;
// STATUS_INSUFFICIENT_RESOURCES with nothing taken.
NTSTATUS AssociationEntry_Create(SecurityAssociation* association, AssociationEntry** entry);
// Frees the entry and its packet-identifier block and hands out its reference to the association.
SecurityAssociation* AssociationEntry_Free(AssociationEntry* entry);
