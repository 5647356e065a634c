// The defragmentators' record and their lists' module steps and checkers, for the tests.
#pragma once

#include "common/deferred_actions.h"
#include "km/list.h"
#include "km/spinlock.h"
#include "netpkt/defrag/defragmentation.h"

struct DefragFamily;

// One record for both versions; the version is the list it is linked into and its family.
struct Defragmentator {
  KSPIN_LOCK lock;
  UCHAR accepting;  // from creation until destroy begins
  LIST_ENTRY link;  // in its version's list; points at itself when not listed
  DefragmentatorSettings settings;
  const DefragFamily* family;  // the version's allocators and key size
  // Under the lock: the incomplete chains sorted by key, their count and their frames' bytes.
  LIST_ENTRY chains;
  ULONG chain_count;
  ULONG64 held_bytes;
};
struct IPv4Defragmentator : Defragmentator {};
struct IPv6Defragmentator : Defragmentator {};

// The chain-expiry checkers; their period follows the listed defragmentators' check periods.
extern DeferredActionThread daChainExpiredChecker;
extern DeferredActionThread daV6ChainExpiredChecker;

// The module steps of the IPv4 list (Defragmentator) and the IPv6 list (DefragmentatorV6).
NTSTATUS Initialize_DefragmentatorObjectsList_Early();
NTSTATUS Initialize_DefragmentatorObjectsList();
VOID Cleanup_DefragmentatorObjectsList();
NTSTATUS Initialize_DefragmentatorV6ObjectsList_Early();
NTSTATUS Initialize_DefragmentatorV6ObjectsList();
VOID Cleanup_DefragmentatorV6ObjectsList();
