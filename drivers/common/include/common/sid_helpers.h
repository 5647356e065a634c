// Security identifiers the drivers keep: the user of an access token, and SIDs built from their
// parts. Each SID handed out is a new block of the "tban" allocator; the caller frees it with
// mem_free_n.
//
// Kernel mode: get_sid_from_token at PASSIVE_LEVEL (it queries the token); sid_create up to
// DISPATCH_LEVEL.
#pragma once

#include "common/memory.h"
#include "km/security.h"
#include "km/types.h"

// A copy of the token's user SID (TokenUser). A token whose user SID is missing or invalid gives
// STATUS_UNSUCCESSFUL and the log line "User sid from token check failed: 0x%08X" at "err"; a
// failed query or allocation gives its status. STATUS_INVALID_PARAMETER for a null argument. *sid
// is null on failure.
NTSTATUS get_sid_from_token(PACCESS_TOKEN token, PSID* sid);

// A "tban" copy of a SID the caller holds. STATUS_INVALID_PARAMETER for a null argument; the
// allocator's status when the block cannot be had. *copy is null on failure.
NTSTATUS sid_copy(PSID source, PSID* copy);

// A new SID of `authority` with `sub_authority_count` sub-authorities, passed as further ULONG
// arguments: sid_create(&sid, &nt_authority, 1, SECURITY_LOCAL_SYSTEM_RID).
// STATUS_INVALID_PARAMETER for a null argument or more than SID_MAX_SUB_AUTHORITIES; the
// allocator's status when the block cannot be had. *sid is null on failure. The count is a ULONG
// though a SID holds it in a byte: the last named parameter before "..." must be of a type that
// default argument promotion leaves as it is.
NTSTATUS sid_create(PSID* sid, PSID_IDENTIFIER_AUTHORITY authority, ULONG sub_authority_count, ...);
