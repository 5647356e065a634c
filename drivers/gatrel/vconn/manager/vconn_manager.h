// What the files of the manager's own half share (module VirtualConnectionsMgr): its state, its
// lists and the steps of a vconn's life between creation and removal.
//
// Lists and references: a live vconn is on the vconn list and the three live hash lists, which
// hold one reference together (the list's) and are guarded by the manager lock; its owner, the
// transport, holds another until VconnCloseConnection. A closed vconn is on
// hlPendedRemovingVConnByAddr, which has its own lock and holds its own reference, until it is
// removed.
//
// Kernel mode, up to DISPATCH_LEVEL unless a routine says otherwise.
#pragma once

#include "common/deferred_actions.h"
#include "common/hash_list.h"
#include "common/recursive_locks.h"
#include "km/spinlock.h"
#include "vconn/manager/vconn_obj.h"

// The bytes of the server policy the manager keeps (a copy refreshed at every configuration
// update); only the learning-mode bit is read.
constexpr ULONG kVconnPolicyBlockOffset = 110;
constexpr ULONG kVconnPolicyBlockBytes = 61;
constexpr ULONG kVconnPolicyLearningByte = 16;  // policy offset 126
constexpr UCHAR kVconnPolicyLearningMode = 0x02;

struct VconnManagerState {
  RecursiveSpinLock lock;             // the manager lock
  LIST_ENTRY vconns;                  // live vconns, newest first, linked through list_link
  volatile LONG64 expiring_lifetime;  // 100-ns units: idle datagram vconns without pending notices
  KSPIN_LOCK policy_lock;             // guards policy_block
  UCHAR policy_block[kVconnPolicyBlockBytes];
  const ServiceIdEntry* tdi_wfp;  // "TDI&WFP", "NDIS_Norm", "NDIS_Sys", from the early step
  const ServiceIdEntry* ndis_norm;
  const ServiceIdEntry* ndis_sys;
};
extern VconnManagerState gVconnManager;

// Idle limits, 100-ns units.
constexpr LONG64 kVconnDefaultExpiringLifetime = 150'000'000;    // 15 s, until a configuration says
constexpr LONG64 kVconnPendingExpiringLifetime = 1'000'000'000;  // 100 s while notices are pending
constexpr ULONG64 kVconnRemovalDelay = 50'000'000;               // 5 s on hlPendedRemovingVConnByAddr

extern HashList hlVConnByAddr;
extern HashList hlVConnByContext;
extern HashList hlVConnByUserCtx;
extern HashList hlPendedRemovingVConnByAddr;

extern DeferredActionThread daVconnExpiredConnectionChecker;
extern DeferredActionThread daPendedRemovingVconnReadyToCleanupChecker;

// ---- vconn_class.cpp

// A new vconn ("tcvc"): zeroed, one reference, its serial taken, last activity now.
NTSTATUS VconnObjCreate(VconnObj** vconn);
// Takes the control and the inspector out under the vconn's lock; after it, closes and releases
// the inspector and releases the control.
VOID VconnDetachTransport(VconnObj* vconn);
ULONG64 VconnLastActivity(const VconnObj* vconn);

// ---- vconn_lists.cpp

// Empties the vconn list (the hash lists are the module table's).
VOID VconnListsReset();
// Under the manager lock: links a vconn at the head of the vconn list and into the live hash
// lists; unlinks it from all four, answering whether it was linked.
VOID VconnLinkLocked(VconnObj* vconn);
BOOLEAN VconnUnlinkLocked(VconnObj* vconn);

// The address search key: kind compared only with kVconnMatchKind.
constexpr ULONG kVconnMatchKind = 0x01;
struct VconnAddressKey {
  ULONG flags;
  UCHAR protocol;
  const NetAddr* local;
  const NetAddr* remote;
  ULONG kind;
};
enum VconnList : ULONG { VCONN_LIST_LIVE = 0, VCONN_LIST_PENDING_REMOVAL = 1 };
// The first vconn of that list matching the key, with a new reference; STATUS_NOT_FOUND when none.
NTSTATUS VconnFindByAddresses(const VconnAddressKey* key, VconnList which, VconnObj** vconn);

// ---- vconn_create.cpp

NTSTATUS CreateVconnConnection(const VconnCreateParams* params, VconnObj** vconn);
NTSTATUS FillVConnNotFilledFields(const VconnCreateParams* params, VconnObj* vconn);

// ---- vconn_close.cpp

// Answers 1 for a vconn to close.
using VconnMatchRoutine = BOOLEAN (*)(VconnObj* vconn, PVOID context);
// Closes every live vconn the routine accepts (all of them without one).
VOID VconnCloseMatching(VconnMatchRoutine match, PVOID context);

// ---- vconn_timers.cpp

// Takes every closed vconn whose last activity is not after `threshold` off
// hlPendedRemovingVConnByAddr (a threshold of all ones: every one) and finishes it: the removal
// notice, the transport detached, the reference released. With `leaked`, a vconn someone else
// still holds is put on it (linked through list_link, with a reference) instead of being released.
VOID VconnRemovePending(ULONG64 threshold, LIST_ENTRY* leaked);
