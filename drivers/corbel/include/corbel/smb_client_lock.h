// SMB client session locking. When several sessions of one host (terminal sessions, a service and a
// user, two users) use the same remote SMB server, the server sees one client machine. Corbel keeps
// one context per remote server recording which session "owns" the connection to it (the lock),
// and decides on every access that the outside file-system filter reports whether another
// session's access must be blocked, and when the product's user-mode client must be asked to move
// or renew the lock. The lock itself is set and removed by the user-mode client through
// SMBClientLockAccess and SMBClientUnlockAccess, in answer to the lock intention Corbel sends it
// through component 1 (KMTOUM_MSG_SMB_LOCK_INTENTION). Blocked accesses are audited under the
// service name "SMBClient".
//
// The context pointer the exports hand out is an opaque handle: the outside filter holds one
// reference per successful acquire (and per refresh failure, see SMBClientAcquireCtx) and gives it
// back with SMBClientReleaseCtx.
//
// IPv4 addresses are u32 values with the first octet most significant (a.b.c.d is
// a x 2^24 + b x 2^16 + c x 2^8 + d), as the name resolver gives them.
//
// Kernel mode:
// - SMBClientAcquireCtx at PASSIVE_LEVEL: a name that is not cached is resolved by asking the
//   user-mode client (above PASSIVE_LEVEL such a name is refused with STATUS_INVALID_LEVEL, and a
//   cached name is never refreshed);
// - SMBClientOnAccess below DISPATCH_LEVEL: it may wait for another access's negotiation with the
//   user-mode client, and asks that client itself only at PASSIVE_LEVEL (at DISPATCH_LEVEL it
//   decides on the state it finds and never waits);
// - the other exports up to DISPATCH_LEVEL: they only take spin locks.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "corbel/kmtoum.h"
#include "corbel/logon_sessions.h"
#include "corbel/session_identity.h"
#include "km/types.h"

// The opaque handle of one remote server's context.
struct SMBClientContext;

// The data of a blocked access, handed out by SMBClientOnAccess and given back with
// SMBClientReleaseDataToReport (which drops the two logon-session references). Either record is
// null when its session has none.
struct SMBClientDataToReport {
  SessionIdentity owner;
  LogonSessionInfo* owner_info;
  SessionIdentity accessing;
  LogonSessionInfo* accessing_info;
};
static_assert(sizeof(SMBClientDataToReport) == 48);
static_assert(offsetof(SMBClientDataToReport, owner_info) == 16 && offsetof(SMBClientDataToReport, accessing) == 24 &&
              offsetof(SMBClientDataToReport, accessing_info) == 40);

// SMBClientOnAccess's request mode.
constexpr UCHAR SMBCLIENT_KERNEL_MODE = 0;
constexpr UCHAR SMBCLIENT_USER_MODE = 1;

#pragma pack(push, 1)

// KMTOUM_MSG_SMB_LOCK_INTENTION: an access needs the lock set, renewed or moved. The client is
// expected to apply its decision (SMBClientLockAccess or SMBClientUnlockAccess) before it answers;
// its answer is SMBClientLockReply.
struct SMBClientLockIntention {
  KmToUmMessageHeader header;  // size 38
  ULONG server_ip;
  SessionIdentity accessing;
  UCHAR system_access;  // 1: a service's access in kernel mode
  UCHAR change_owner;   // 1: a non-owner's access to a stale lock (weak, or its owner idle)
};

// KMTOUM_MSG_SMB_LOCK_CLEANUP: the context of the server is gone (released and not used again for
// the context lifetime); the client answers with an SMBClientLockReply, whose content Corbel
// ignores.
struct SMBClientLockCleanupNotice {
  KmToUmMessageHeader header;  // size 24
  ULONG server_ip;
};

#pragma pack(pop)

static_assert(sizeof(SMBClientLockIntention) == 38 && offsetof(SMBClientLockIntention, server_ip) == 20 &&
              offsetof(SMBClientLockIntention, accessing) == 24 &&
              offsetof(SMBClientLockIntention, system_access) == 36 &&
              offsetof(SMBClientLockIntention, change_owner) == 37);
static_assert(sizeof(SMBClientLockCleanupNotice) == 24 && offsetof(SMBClientLockCleanupNotice, server_ip) == 20);

// The client's answer to both messages: 20 bytes whose first u32 is set to 20 by Corbel. The
// intention counts as answered only when it still reads 20 afterwards; nothing else is read.
constexpr ULONG kSMBClientLockReplySize = 20;

// The blocked-access audit's optional text (a block of its own, sent with the event only).
struct SMBClientBlockedAccessText {
  SessionIdentity accessing;
  SessionIdentity owner;
  WCHAR owner_user_name[128];  // at most 127 characters, then a zero; empty without a record
};
static_assert(sizeof(SMBClientBlockedAccessText) == 280);

extern "C" {

// The context of the server known by `server_name` (compared byte for byte), with a reference for
// the caller in *context. A name seen before is served from its context; a new name, or a known
// one whose address was last checked more than the context lifetime ago, is resolved through
// IPResolver_Resolve (cache, then the user-mode client). A name that now resolves to another
// address moves to the context of that address; the old context keeps its lock.
//
// Success with the context. Failures with *context null: the resolver's failure for a new name,
// STATUS_INVALID_LEVEL for a new name above PASSIVE_LEVEL, STATUS_INSUFFICIENT_RESOURCES,
// STATUS_NAME_TOO_LONG for a name of more than 65532 bytes, STATUS_INVALID_PARAMETER for null
// arguments or a name with bytes but no buffer.
//
// ONE FAILURE COMES WITH A CONTEXT: when the address of a known name cannot be checked again, the
// known context is handed out with a reference AND the resolver's failure status is returned. A
// caller must therefore release *context whenever it is not null, whatever the status.
DRIVER_EXPORT NTSTATUS SMBClientAcquireCtx(const UNICODE_STRING* server_name, SMBClientContext** context);

// Drops one reference; null is ignored. The context is marked released when only Corbel holds it,
// and removed (user mode then gets KMTOUM_MSG_SMB_LOCK_CLEANUP) once it has stayed released for
// the context lifetime.
DRIVER_EXPORT VOID SMBClientReleaseCtx(SMBClientContext* context);

// Decides an access of `accessing` to the context's server, asking the user-mode client to set,
// renew or move the lock when the state calls for it (at PASSIVE_LEVEL only) and deciding on the
// state found after its answer. *block is 1 when the access must be blocked; then *report (when
// asked for) receives the data to audit, released with SMBClientReleaseDataToReport. A context
// that was removed meanwhile is replaced by the current one of its server.
//
// Success with the decision. A failed logon-session query, the data to report not allocated
// (STATUS_INSUFFICIENT_RESOURCES), a failed wait or acquire: that status, *block not written.
// STATUS_INVALID_PARAMETER for null arguments or a request mode other than the two.
DRIVER_EXPORT NTSTATUS SMBClientOnAccess(SMBClientContext* context, const SessionIdentity* accessing,
                                         UCHAR request_mode, UCHAR* block, SMBClientDataToReport** report);

// The owner's access (any session's while unlocked) counts as activity; a non-owner's changes
// nothing. 0; STATUS_INVALID_PARAMETER for null arguments.
DRIVER_EXPORT NTSTATUS SMBClientUpdateLastAccess(SMBClientContext* context, const SessionIdentity* accessing);

// Audits a blocked access (service "SMBClient", remote address the server's); nothing without
// data. The data stays the caller's.
DRIVER_EXPORT VOID SMBClientReportBlockedAccess(SMBClientContext* context, const SMBClientDataToReport* data);
// Drops the data's logon-session references and frees it; null is ignored.
DRIVER_EXPORT VOID SMBClientReleaseDataToReport(SMBClientDataToReport* data);

// The user-mode client's answers. SMBClientLockAccess sets the lock of the server (creating its
// context when there is none): its owner, whether other sessions are blocked, whether it is weak,
// and in association mode the `association_count` sessions of `associations` that pass silently.
// A lock replaces the previous one. STATUS_INSUFFICIENT_RESOURCES when the associations cannot be
// stored: the lock is then set with none; STATUS_INVALID_PARAMETER for a null owner, or
// associations counted but not given.
DRIVER_EXPORT NTSTATUS SMBClientLockAccess(ULONG server_ip, const SessionIdentity* owner, UCHAR association_mode,
                                           ULONG association_count, const SessionIdentity* associations,
                                           UCHAR block_non_owner, UCHAR weak_lock);
// Removes the lock of the server (creating its context when there is none); the association mode
// and sessions stay.
DRIVER_EXPORT NTSTATUS SMBClientUnlockAccess(ULONG server_ip);
// Removes every lock.
DRIVER_EXPORT NTSTATUS SMBClientUnlockAll();

}  // extern "C"
