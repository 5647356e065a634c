// The associations' exports: adding and removing (the outside driver that authenticates hosts),
// look-ups, enumeration and packet identifications (the filter driver), and spAssociationMgr's
// subscriptions.

#include "corbel/associations.h"

#include "common/hash_list.h"
#include "common/log.h"
#include "common/objects.h"
#include "common/subscription_points.h"
#include "corbel/options.h"
#include "km/status.h"
#include "policy/associations/association_table.h"
#include "attribute_lists.h"
#include "packet_ids.h"

namespace {

// Hash-list walk callback that drops each entry it visits; the caller holds the table lock, as the
// _Locked call requires.
NTSTATUS remove(PVOID entry, PVOID) {
  AssociationTable_Remove_Locked(static_cast<AssociationEntry*>(entry));
  return STATUS_SUCCESS;
}

// Removes the visited entry only when its SPI equals the ULONG the context points to, and returns
// success so the walk goes on through the bucket.
NTSTATUS remove_if_spi(PVOID entry, PVOID context) {
  auto* associated = static_cast<AssociationEntry*>(entry);
  if (associated->association->spi == *static_cast<const ULONG*>(context)) {
    AssociationTable_Remove_Locked(associated);
  }
  return STATUS_SUCCESS;
}

// The key of the cookie forms: an association matches only when both its direction and its cookie
// are equal.
struct IntCookie {
  UCHAR direction;
  ULONG64 cookie;
};

bool has_cookie(const SecurityAssociation* association, const IntCookie& key) {
  return association->direction == key.direction && association->cookie == key.cookie;
}

// Removes each visited entry with the key's direction and cookie, returning success for every
// entry.
NTSTATUS remove_if_cookie(PVOID entry, PVOID context) {
  auto* associated = static_cast<AssociationEntry*>(entry);
  if (has_cookie(associated->association, *static_cast<const IntCookie*>(context))) {
    AssociationTable_Remove_Locked(associated);
  }
  return STATUS_SUCCESS;
}

// Match predicate for HashListFindEntry: STATUS_SUCCESS on the key's direction and cookie,
// otherwise STATUS_NOT_FOUND.
NTSTATUS match_cookie(PVOID entry, PVOID key) {
  return has_cookie(static_cast<AssociationEntry*>(entry)->association, *static_cast<const IntCookie*>(key))
             ? STATUS_SUCCESS
             : STATUS_NOT_FOUND;
}

// Carries the caller's callback and context through a walk that passes only one context pointer.
struct EnumerationContext {
  AssociationEnumCallback callback;
  PVOID context;
};

// Gives the caller the association record rather than the table entry, and returns the callback's
// status to the walk.
NTSTATUS enumerate_one(PVOID entry, PVOID context) {
  const auto* enumeration = static_cast<const EnumerationContext*>(context);
  return enumeration->callback(static_cast<AssociationEntry*>(entry)->association, enumeration->context);
}

// The look-up callback of the forms that hand out the record: a new reference into *context.
NTSTATUS hand_out_record(PVOID context, SecurityAssociation* record) {
  return objex_assign(record, static_cast<PVOID*>(context));
}

struct ConvertedAddresses {
  AddrAttrListBuffer local;
  AddrAttrListBuffer remote;
};

// Fails with STATUS_UNSUCCESSFUL for a null address or one that cannot be converted. The local
// list is built first, so a remote failure leaves the local one filled.
NTSTATUS convert_addresses(const NetAddr* local, const NetAddr* remote, ConvertedAddresses* lists) {
  if (local == nullptr || remote == nullptr || !AddrAttrList_FromNetAddr(local, &lists->local.header) ||
      !AddrAttrList_FromNetAddr(remote, &lists->remote.header)) {
    LOG_ERR("Address convertation failed: 0x%08X", static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS search_locked(const AssociationQuery& query, AssociationEntry** found) {
  NTSTATUS status = AssociationTable_Search_Locked(&query, found);
  if (!NT_SUCCESS(status)) LOG_FAILED("SearchAssociationByAddresses", status);
  return status;
}

}  // namespace

extern "C" {

// The entry takes its own reference and is inserted only when it was created. The creator's
// reference is dropped on both paths, and an entry-creation failure is returned.
NTSTATUS Config_Association_Add(const SecurityAssociation* record) {
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  SecurityAssociation* association;
  NTSTATUS status = Association_Create(record, &association);
  if (!NT_SUCCESS(status)) return status;
  AssociationEntry* entry;
  status = AssociationEntry_Create(association, &entry);
  if (NT_SUCCESS(status)) AssociationTable_Insert(entry);
  obj_release(association);  // the creator's reference; the entry holds its own
  return status;
}

// Walks only bucket spi & 0x3FF under the table lock and removes every entry there with that SPI;
// SPI 0x1405 gives bucket 0x005. Succeeds even when nothing matched.
NTSTATUS Config_Association_DeleteBySPI(ULONG spi) {
  const KIRQL previous = AssociationTable_Lock();
  hash_list_for_each_item_in_bucket(&gAssociationsBySPI, spi & 0x3FF, remove_if_spi, &spi, nullptr);
  AssociationTable_Unlock(previous);
  return STATUS_SUCCESS;
}

// Cookies have no table of their own, so every entry of the address table is visited under the
// lock. Succeeds whether or not any entry was removed.
NTSTATUS Config_Association_DeleteByIntCookie(UCHAR direction, ULONG64 cookie) {
  IntCookie key{direction, cookie};
  const KIRQL previous = AssociationTable_Lock();
  hash_list_for_each_item(&gAssociationsByAddresses, remove_if_cookie, &key, nullptr);
  AssociationTable_Unlock(previous);
  return STATUS_SUCCESS;
}

NTSTATUS Config_Association_Clear() {
  const KIRQL previous = AssociationTable_Lock();
  hash_list_for_each_item(&gAssociationsByAddresses, remove, nullptr, nullptr);
  AssociationTable_Unlock(previous);
  return STATUS_SUCCESS;
}

// *result is cleared only after the argument checks. It stays kSaLookupNone without a match. A
// match gives kSaLookupFound, or kSaLookupFoundPacketId when a given IP identification is consumed
// from the entry's stored ids. The callback runs with the lock held, and its status is returned
// while *result still reports the match.
NTSTATUS Config_Association_LookupByAddressesEx2(ULONG flags, UCHAR direction, const AddressAttributeList* local,
                                                 const AddressAttributeList* remote, ULONG spi,
                                                 const USHORT* ip_identification, ULONG* result,
                                                 AssociationLookupCallback callback, PVOID context) {
  if (result == nullptr || local == nullptr || remote == nullptr) return STATUS_INVALID_PARAMETER;
  *result = kSaLookupNone;
  const AssociationQuery query{flags, direction, local, remote, spi};
  const KIRQL previous = AssociationTable_Lock();
  AssociationEntry* found = nullptr;
  NTSTATUS status = search_locked(query, &found);
  if (NT_SUCCESS(status) && found != nullptr) {
    ULONG value = kSaLookupFound;
    if (ip_identification != nullptr && PacketIds_Consume_Locked(found->packet_ids, *ip_identification)) {
      value = kSaLookupFoundPacketId;
    }
    if (callback != nullptr) status = callback(context, found->association);
    *result = value;
  }
  AssociationTable_Unlock(previous);
  return status;
}

// The same search, handing out the matched record; *record is cleared first, so it stays null
// without a match.
NTSTATUS Config_Association_LookupByAddressesEx(ULONG flags, UCHAR direction, const AddressAttributeList* local,
                                                const AddressAttributeList* remote, ULONG spi,
                                                const USHORT* ip_identification, ULONG* result,
                                                SecurityAssociation** record) {
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  *record = nullptr;
  return Config_Association_LookupByAddressesEx2(flags, direction, local, remote, spi, ip_identification, result,
                                                 hand_out_record, record);
}

// Converts both endpoints into attribute lists on the stack, then searches like the Ex form.
// *result is cleared before the conversion, so a failed conversion leaves it at kSaLookupNone.
NTSTATUS Config_Association_LookupByAddresses(ULONG flags, UCHAR direction, const NetAddr* local,
                                              const NetAddr* remote, ULONG spi, const USHORT* ip_identification,
                                              ULONG* result, SecurityAssociation** record) {
  if (result == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
  *result = kSaLookupNone;
  ConvertedAddresses lists;
  NTSTATUS status = convert_addresses(local, remote, &lists);
  if (!NT_SUCCESS(status)) return status;
  return Config_Association_LookupByAddressesEx2(flags, direction, &lists.local.header, &lists.remote.header, spi,
                                                 ip_identification, result, hand_out_record, record);
}

// No match is not an error: the call returns STATUS_SUCCESS and leaves *record null. A match hands
// out a new reference to the first entry with that direction and cookie.
NTSTATUS Config_Association_LookupByCookie(UCHAR direction, ULONG64 cookie, SecurityAssociation** record) {
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  *record = nullptr;
  IntCookie key{direction, cookie};
  const KIRQL previous = AssociationTable_Lock();
  PVOID entry = nullptr;
  NTSTATUS status = HashListFindEntry(&gAssociationsByAddresses, match_cookie, &key, nullptr, &entry);
  if (NT_SUCCESS(status)) status = hand_out_record(record, static_cast<AssociationEntry*>(entry)->association);
  AssociationTable_Unlock(previous);
  return status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status;
}

// The callback runs for each association with the table lock held, and the walk's status is
// returned.
NTSTATUS Config_Association_Enumerate(AssociationEnumCallback callback, PVOID context) {
  if (callback == nullptr) return STATUS_INVALID_PARAMETER;
  EnumerationContext enumeration{callback, context};
  const KIRQL previous = AssociationTable_Lock();
  NTSTATUS status = hash_list_for_each_item(&gAssociationsByAddresses, enumerate_one, &enumeration, nullptr);
  AssociationTable_Unlock(previous);
  return status;
}

// Stores the IP identifications first to last on the association of the address pair, searched
// with SPI 0. The addresses are converted before the option check, so a bad address fails even
// when NoSAPacketIds turns storing off. With that option set, the call succeeds without searching.
NTSTATUS Config_Association_StorePacketsID(ULONG flags, UCHAR direction, const NetAddr* local, const NetAddr* remote,
                                           USHORT first_identification, USHORT last_identification) {
  ConvertedAddresses lists;
  NTSTATUS status = convert_addresses(local, remote, &lists);
  if (!NT_SUCCESS(status)) return status;
  if (GetFastOptionsTablePtr()->NoSAPacketIds != 0) return STATUS_SUCCESS;

  const AssociationQuery query{flags, direction, &lists.local.header, &lists.remote.header, 0};
  const KIRQL previous = AssociationTable_Lock();
  AssociationEntry* found = nullptr;
  status = search_locked(query, &found);
  if (NT_SUCCESS(status) && found != nullptr) {
    PacketIds_Store_Locked(found->packet_ids, first_identification, last_identification);
  }
  AssociationTable_Unlock(previous);
  return status;
}

// The record keeps the driver context as an integer, which is turned back into a pointer here;
// record must not be null.
SaDriverContext* Config_Association_Get_Driver_Context(const SecurityAssociation* record) {
  return reinterpret_cast<SaDriverContext*>(static_cast<ULONG_PTR>(record->driver_context));
}

// *handle is cleared before subscribing, so a failed subscription leaves it at 0.
NTSTATUS AssociationMgr_Subscribe_Events(AssociationMgrCallback callback, PVOID context, ULONG64* handle) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  *handle = 0;
  return SubscriptionPointSubscribe(&gAssociationEvents, TRUE, callback, context, handle);
}

NTSTATUS AssociationMgr_Unsubscribe_Events(ULONG64 handle) {
  return SubscriptionPointUnsubscribe(&gAssociationEvents, handle);
}

}  // extern "C"
