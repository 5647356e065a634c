// The defragmentators' objects and their two global lists (modules Defragmentator for IPv4 and
// DefragmentatorV6 for IPv6): every defragmentator an adapter owns is linked into its version's
// list, which holds a reference of its own, and each list has the deferred action that expires
// incomplete chains. Both versions are objects of one class; each list has its own lock, active
// flag and checker.
//
// Create and the module steps at PASSIVE_LEVEL, destroy up to DISPATCH_LEVEL.

#include "defragmentators.h"

#include <atomic>

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "defrag_chains.h"
#include "km/interlocked.h"
#include "km/status.h"

namespace {

constexpr ULONG kCheckPeriodMs = 1000;
constexpr ULONG kChainLifetimeMs = 2000;
constexpr ULONG kOutgoingSpareCapacity = 62;
constexpr ULONG kIncomingSpareCapacity = 60;
constexpr LONG64 kHundredNsPerMs = 10000;

FixedAlloc defragmentator_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(Defragmentator), km::pool_tag("tpdo"),
                                    kFixedAllocZero};

NTSTATUS construct_defragmentator(PVOID body) {
  auto* defragmentator = static_cast<Defragmentator*>(body);
  KeInitializeSpinLock(&defragmentator->lock);
  defragmentator->accepting = 1;
  InitializeListHead(&defragmentator->link);
  InitializeListHead(&defragmentator->chains);
  return STATUS_SUCCESS;
}

// A defragmentator that was never given its family holds no chain.
VOID destruct_defragmentator(PVOID body) {
  auto* defragmentator = static_cast<Defragmentator*>(body);
  if (defragmentator->family != nullptr) DefragExpireChains(defragmentator, TRUE);
}

const ObjClass defragmentator_class = {kObjClassSignature, construct_defragmentator, destruct_defragmentator,
                                       obj_free_fixed,     &defragmentator_blocks,   nullptr};

struct DefragmentatorList {
  LIST_ENTRY head;
  KSPIN_LOCK lock;
  UCHAR active;  // from the early step to the clean-up; creation is refused otherwise
  DeferredActionThread* checker;
};

NTSTATUS check_ipv4_chains(PVOID);
NTSTATUS check_ipv6_chains(PVOID);

}  // namespace

GVI_FIXED_ALLOC("tpdo", defragmentator_blocks);

DEFERRED_ACTION(daChainExpiredChecker, "daChainExpiredChecker", kCheckPeriodMs* kHundredNsPerMs, check_ipv4_chains,
                nullptr, 0);
DEFERRED_ACTION(daV6ChainExpiredChecker, "daV6ChainExpiredChecker", kCheckPeriodMs* kHundredNsPerMs,
                check_ipv6_chains, nullptr, 0);

namespace {

DefragmentatorList gIPv4Defragmentators = {{}, {}, 0, &daChainExpiredChecker};
DefragmentatorList gIPv6Defragmentators = {{}, {}, 0, &daV6ChainExpiredChecker};

// Written under the list's lock; read outside it too, for an early refusal.
bool list_active(DefragmentatorList* list) {
  return std::atomic_ref<UCHAR>(list->active).load(std::memory_order_relaxed) != 0;
}

VOID set_list_active(DefragmentatorList* list, UCHAR active) {
  std::atomic_ref<UCHAR>(list->active).store(active, std::memory_order_relaxed);
}

// Under the list's lock: the checker runs as often as the most frequent check period asks, at least
// once a second.
VOID update_check_period(DefragmentatorList* list) {
  ULONG period_ms = kCheckPeriodMs;
  for (PLIST_ENTRY entry = list->head.Flink; entry != &list->head; entry = entry->Flink) {
    const ULONG wanted = CONTAINING_RECORD(entry, Defragmentator, link)->settings.check_period_ms;
    if (wanted < period_ms) period_ms = wanted;
  }
  InterlockedExchange64(&list->checker->params->period, period_ms * kHundredNsPerMs);
}

// The checker's run: every listed defragmentator drops its expired chains, each held by a reference
// of the walk while the list's lock is free. One unlisted meanwhile sends the walk back to the head
// (its expired chains are gone, so the repeated ones find nothing).
NTSTATUS check_expired_chains(DefragmentatorList* list) {
  Defragmentator* previous = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&list->lock, &irql);
  PLIST_ENTRY entry = list->head.Flink;
  while (list_active(list) && entry != &list->head) {
    auto* defragmentator = CONTAINING_RECORD(entry, Defragmentator, link);
    obj_addref(defragmentator);
    KeReleaseSpinLock(&list->lock, irql);
    obj_release(previous);
    DefragExpireChains(defragmentator, FALSE);
    previous = defragmentator;
    KeAcquireSpinLock(&list->lock, &irql);
    entry = IsListEmpty(&defragmentator->link) ? list->head.Flink : defragmentator->link.Flink;
  }
  KeReleaseSpinLock(&list->lock, irql);
  obj_release(previous);
  return STATUS_SUCCESS;
}

NTSTATUS check_ipv4_chains(PVOID) { return check_expired_chains(&gIPv4Defragmentators); }
NTSTATUS check_ipv6_chains(PVOID) { return check_expired_chains(&gIPv6Defragmentators); }

VOID activate_list(DefragmentatorList* list) {
  InitializeListHead(&list->head);
  KeInitializeSpinLock(&list->lock);
  set_list_active(list, 1);
}

VOID start_checker(DefragmentatorList* list) {
  NTSTATUS status = DeferredActionsThreadManualStart(list->checker);
  if (!NT_SUCCESS(status)) LOG_FAILED("DeferredActionsThreadManualStart", status);
}

// Stops the checker, then closes the list and drops its reference on every defragmentator still
// listed; their owners' later destroy finds them unlisted.
VOID close_list(DefragmentatorList* list) {
  NTSTATUS status = DeferredActionsThreadManualShutdown(list->checker);
  if (!NT_SUCCESS(status)) LOG_FAILED("DeferredActionsThreadManualShutdown", status);
  KIRQL irql;
  KeAcquireSpinLock(&list->lock, &irql);
  set_list_active(list, 0);
  while (!IsListEmpty(&list->head)) {
    PLIST_ENTRY entry = RemoveHeadList(&list->head);
    InitializeListHead(entry);
    obj_release(CONTAINING_RECORD(entry, Defragmentator, link));
  }
  KeReleaseSpinLock(&list->lock, irql);
}

template <typename Version>
NTSTATUS create_defragmentator(DefragmentatorList* list, const DefragFamily* family, Version** slot,
                               const DefragmentatorSettings* settings) {
  if (slot == nullptr || settings == nullptr || !list_active(list)) return STATUS_INVALID_PARAMETER;
  PVOID body;
  NTSTATUS status = obj_create(&defragmentator_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* defragmentator = static_cast<Version*>(body);
  defragmentator->settings = *settings;
  defragmentator->family = family;

  KIRQL irql;
  KeAcquireSpinLock(&list->lock, &irql);
  if (!list_active(list)) {  // closed meanwhile
    KeReleaseSpinLock(&list->lock, irql);
    obj_release(defragmentator);
    return STATUS_INVALID_PARAMETER;
  }
  obj_addref(defragmentator);
  InsertHeadList(&list->head, &defragmentator->link);
  update_check_period(list);
  KeReleaseSpinLock(&list->lock, irql);
  *slot = defragmentator;
  return STATUS_SUCCESS;
}

template <typename Version>
VOID destroy_defragmentator(DefragmentatorList* list, Version** slot) {
  if (slot == nullptr) return;
  Version* defragmentator = *slot;
  *slot = nullptr;
  if (defragmentator == nullptr) return;

  KIRQL irql;
  KeAcquireSpinLock(&defragmentator->lock, &irql);
  defragmentator->accepting = 0;
  KeReleaseSpinLock(&defragmentator->lock, irql);
  DefragExpireChains(defragmentator, TRUE);

  bool unlisted = false;
  KeAcquireSpinLock(&list->lock, &irql);
  if (list_active(list) && !IsListEmpty(&defragmentator->link)) {
    RemoveEntryList(&defragmentator->link);
    InitializeListHead(&defragmentator->link);
    unlisted = true;
    update_check_period(list);
  }
  KeReleaseSpinLock(&list->lock, irql);
  if (unlisted) obj_release(defragmentator);
  obj_release(defragmentator);
}

}  // namespace

NTSTATUS Initialize_DefragmentatorObjectsList_Early() {
  activate_list(&gIPv4Defragmentators);
  return STATUS_SUCCESS;
}

NTSTATUS Initialize_DefragmentatorObjectsList() {
  start_checker(&gIPv4Defragmentators);
  return STATUS_SUCCESS;
}

VOID Cleanup_DefragmentatorObjectsList() { close_list(&gIPv4Defragmentators); }

NTSTATUS Initialize_DefragmentatorV6ObjectsList_Early() {
  activate_list(&gIPv6Defragmentators);
  return STATUS_SUCCESS;
}

NTSTATUS Initialize_DefragmentatorV6ObjectsList() {
  start_checker(&gIPv6Defragmentators);
  return STATUS_SUCCESS;
}

VOID Cleanup_DefragmentatorV6ObjectsList() { close_list(&gIPv6Defragmentators); }

// The early steps' clean-up partners have nothing to do: the lists close in the later steps.
GVI_MODULE("Initialize_DefragmentatorObjectsList_Early", nullptr, Initialize_DefragmentatorObjectsList_Early,
           "Cleanup_DefragmentatorObjectsList_Late", nullptr);
GVI_MODULE("Initialize_DefragmentatorObjectsList", nullptr, Initialize_DefragmentatorObjectsList,
           "Cleanup_DefragmentatorObjectsList", Cleanup_DefragmentatorObjectsList);
GVI_MODULE("Initialize_DefragmentatorV6ObjectsList_Early", nullptr, Initialize_DefragmentatorV6ObjectsList_Early,
           "Cleanup_DefragmentatorV6ObjectsList_Late", nullptr);
GVI_MODULE("Initialize_DefragmentatorV6ObjectsList", nullptr, Initialize_DefragmentatorV6ObjectsList,
           "Cleanup_DefragmentatorV6ObjectsList", Cleanup_DefragmentatorV6ObjectsList);

const DefragmentatorCompletion gDefragmentatorCompletion = {ProcessAssembledIPv4Packet, ProcessAssembledIPv6Packet};

VOID DefragmentatorSettings_Init(PVOID owner_adapter, BOOLEAN outgoing, DefragmentatorSettings* settings) {
  if (settings == nullptr) return;
  *settings = {};
  settings->check_period_ms = kCheckPeriodMs;
  settings->chain_lifetime_ms = kChainLifetimeMs;
  settings->spare_capacity = outgoing ? kOutgoingSpareCapacity : kIncomingSpareCapacity;
  settings->completion = &gDefragmentatorCompletion;
  settings->owner_adapter = owner_adapter;
}

NTSTATUS IPv4Defragmentator_Create(IPv4Defragmentator** slot, const DefragmentatorSettings* settings) {
  return create_defragmentator(&gIPv4Defragmentators, &gIPv4DefragFamily, slot, settings);
}

VOID IPv4Defragmentator_Destroy(IPv4Defragmentator** slot) { destroy_defragmentator(&gIPv4Defragmentators, slot); }

NTSTATUS IPv6Defragmentator_Create(IPv6Defragmentator** slot, const DefragmentatorSettings* settings) {
  return create_defragmentator(&gIPv6Defragmentators, &gIPv6DefragFamily, slot, settings);
}

VOID IPv6Defragmentator_Destroy(IPv6Defragmentator** slot) { destroy_defragmentator(&gIPv6Defragmentators, slot); }
