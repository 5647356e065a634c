// The contexts of the SMB client locking: one reference-counted object per remote server in
// `hlSMBClientContextsByRemoteIP`, the server names known for it, and the routines that find,
// create, hand out and release them. The module's other files decide accesses
// (smb_client_access.cpp), set and remove locks (smb_client_locks.cpp), talk to the user-mode
// client and the audit (smb_client_reports.cpp), and start, stop and expire the contexts
// (smb_client_module.cpp).
//
// Locks, taken in this order:
// - the list lock (the hash list's recursive spin lock) guards the list, every context's lock
//   fields, times, update-pending flag and name list, and the context counts' step to and from the
//   list's own reference, so a context acquired is never marked released;
// - each context's spin lock guards its association array;
// - each context's mutex serialises the check, ask, check again sequence of SMBClientOnAccess
//   (waited for without any spin lock held).
//
// Kernel mode, up to DISPATCH_LEVEL unless a routine says otherwise.
#pragma once

#include "common/deferred_actions.h"
#include "common/hash_list.h"
#include "common/memory.h"
#include "common/recursive_locks.h"
#include "corbel/smb_client_lock.h"
#include "km/dispatcher.h"
#include "km/types.h"

// Decision word of the access check.
constexpr ULONG kSmbDecisionBlock = 0x01;     // block the access
constexpr ULONG kSmbDecisionAskUM = 0x02;     // ask user mode to (re)lock
constexpr ULONG kSmbDecisionOwner = 0x04;     // the access comes from the owner
constexpr ULONG kSmbDecisionNonOwner = 0x08;  // the access comes from a non-owner
constexpr ULONG kSmbDecisionStale = 0x10;     // the lock is weak, or its owner idle too long

// One name the server is known by. Its name's bytes follow the record (Length + 2 bytes).
struct SMBClientServerName {
  LIST_ENTRY link;
  UNICODE_STRING name;
  ULONG64 check_time;  // tick of the last address check
};

// A reference-counted object ("tAsl", zero-filled). The list holds one reference while it is
// linked; every user holds one more.
struct SMBClientContext {
  LIST_ENTRY bucket_link;
  LIST_ENTRY order_link;  // must follow the bucket link
  LIST_ENTRY cleanup_link;
  ULONG server_ip;
  LIST_ENTRY names;  // SMBClientServerName records, in the order they were added
  // The fields below are written under the list lock and read under it, except where a reader
  // says otherwise; they are accessed atomically for the readers that do.
  ULONG64 released_time;    // 0 while a user holds the context; else the tick of the last release
  ULONG64 lock_state_time;  // tick of the last lock, unlock or renewal
  UCHAR locked;
  UCHAR weak_lock;
  SessionIdentity owner;
  UCHAR block_non_owner;
  ULONG64 owner_activity_time;  // the owner's (while unlocked, anybody's) last reported access
  UCHAR update_pending;         // a non-owner's lock change is being negotiated with user mode
  UCHAR association_mode;
  ULONG64 association_count;  // under `lock`, with the array
  SessionIdentity* associations;
  KMUTEX mutex;
  RecursiveSpinLock lock;
};

// The kind of a session, as the log messages print it ([kind-session]).
inline int SMBClient_KindOf(const SessionIdentity& identity) { return static_cast<int>(identity.kind); }

// The contexts, their name records and association arrays ("tAsl", non-paged, zero-filled).
extern const VarAlloc gSmbClientAlloc;
extern HashList gSmbClientContexts;
extern DeferredActionThread daCleanupExpiredContexts;

// The intervals from the configuration, in ticks (read without a lock).
ULONG64 SMBClient_OwnerIdleTicks();
ULONG64 SMBClient_LifetimeTicks();
ULONG64 SMBClient_RenewalTicks();

VOID SMBClient_LockList();
VOID SMBClient_UnlockList();
// Under the list lock: whether the context is still in the list.
BOOLEAN SMBClient_IsListed(const SMBClientContext* context);

// The context of the server, with a reference for the caller, created when there is none.
NTSTATUS SMBClientAcquireCtxByServerIP(ULONG server_ip, SMBClientContext** context);
// Every release of a user's reference: marks the context released when the list's reference is
// the last one left.
VOID SMBClient_Release(SMBClientContext* context);

// Takes every context out of the list and drops the list's references.
VOID SMBClientRemoveAllLocks();

// The access check (under the list lock): the decision word for `accessing`, and the data of a
// blocking decision into *report when it is given (null otherwise). A failed logon-session query
// or the data not allocated (STATUS_INSUFFICIENT_RESOURCES) fail it.
NTSTATUS IntCheckIsAccessAllowed(SMBClientContext* context, const SessionIdentity& accessing, BOOLEAN system_access,
                                 ULONG* decision, SMBClientDataToReport** report);

// A zeroed block for the data of a blocked access ("tAsc"); null when memory is short.
SMBClientDataToReport* SMBClient_NewDataToReport();

// The two messages to the user-mode client (PASSIVE_LEVEL).
NTSTATUS ReportLockIntentionToUM(ULONG server_ip, const SessionIdentity* accessing, BOOLEAN system_access,
                                 BOOLEAN change_owner);
NTSTATUS ReportLockContextCleanup(ULONG server_ip);

// Under the list lock: the lock removed from the context (association mode and array stay).
VOID IntSMBClientUnlockAccess(SMBClientContext* context);
