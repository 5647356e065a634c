// The session identity: the key by which connections, processes, logon sessions and SMB locks are
// attributed to a user session throughout the system. Records are compared as a whole, byte by
// byte, and logged as "[%d-%u]" (kind, then session).
#pragma once

#include "km/types.h"

// SessionIdentity.kind.
constexpr ULONG kSessionKindNone = 0;     // only in a zeroed record
constexpr ULONG kSessionKindUser = 1;     // an ordinary token
constexpr ULONG kSessionKindService = 2;  // session 0, token source "*SYSTEM*" or "Advapi  "

struct SessionIdentity {
  ULONG kind;
  ULONG session;   // the Terminal Services session ID of the token
  ULONG reserved;  // always 0
};
static_assert(sizeof(SessionIdentity) == 12);
