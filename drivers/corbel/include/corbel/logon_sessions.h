// The logon sessions an outside driver of the product pushes into Corbel: for a session identity,
// the user name of the person logged on there and the pusher's cookie, by which it may later
// withdraw the entry. The process records take the logon user name of a process's session from
// here, and the SMB client session locking asks for the entry of a session.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "corbel/session_identity.h"
#include "km/types.h"

// One logon session, a reference-counted object. A reader uses `user_name` of the object
// LogonSession_QueryInfo gave it until it hands the object back with LogonSession_ReleaseInfo; the
// object and its name stay valid until then, even when the entry is removed meanwhile.
struct LogonSessionInfo {
  SessionIdentity identity;
  ULONG64 cookie;             // chosen by the pusher
  UNICODE_STRING user_name;   // Corbel's own copy, followed by a zero character
  LIST_ENTRY identity_link;   // the bucket link of the list by identity...
  LIST_ENTRY identity_order;  // ...and its order link, which must follow it
  LIST_ENTRY cookie_link;     // the bucket link of the list by cookie
};
static_assert(offsetof(LogonSessionInfo, identity_order) ==
              offsetof(LogonSessionInfo, identity_link) + sizeof(LIST_ENTRY));

extern "C" {

// Adds an entry with copies of the three. Several entries may carry one identity or one cookie.
// STATUS_INVALID_PARAMETER for a missing identity or name, or a name that is not whole characters
// (odd length, or characters without a buffer); STATUS_NAME_TOO_LONG for a name of more than 65532
// bytes; STATUS_INSUFFICIENT_RESOURCES. On failure nothing was added.
DRIVER_EXPORT NTSTATUS LogonSession_Add(const SessionIdentity* identity, ULONG64 cookie,
                                        const UNICODE_STRING* user_name);
// Remove every entry with that identity, or with that cookie; success also when there is none.
DRIVER_EXPORT NTSTATUS LogonSession_Remove(const SessionIdentity* identity);
DRIVER_EXPORT NTSTATUS LogonSession_RemoveByCookie(ULONG64 cookie);
DRIVER_EXPORT NTSTATUS LogonSession_ClearAll();
// The entry with that identity added last, with a reference for the caller; success with null
// when there is none.
DRIVER_EXPORT NTSTATUS LogonSession_QueryInfo(const SessionIdentity* identity, LogonSessionInfo** info);
// Drops the caller's reference; null is ignored.
DRIVER_EXPORT VOID LogonSession_ReleaseInfo(LogonSessionInfo* info);

}  // extern "C"
