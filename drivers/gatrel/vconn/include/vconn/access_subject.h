// Who stands behind an address pair, for the access checks of every stream and connection: the
// pair's security association, the access token of its user, that user's name, and the facts of an
// access check of the pair. Both the virtual-connection manager and the stream handlers' checks
// take their subject this way.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "corbel/access_checks.h"
#include "corbel/access_tokens.h"
#include "corbel/associations.h"
#include "corbel/net_addr.h"
#include "km/types.h"
#include "vconn/vconn.h"

// The inbound flag of access checks, associations and audits for a direction word.
inline UCHAR VconnInboundFlag(ULONG direction) { return direction == kVconnInbound ? 1 : 0; }

// The association of the pair, referenced, or null (*association is cleared first), with the
// look-up's result word; the look-up mode follows the direction (50 inbound, 13 outbound).
NTSTATUS VconnLookupPairAssociation(ULONG direction, const NetAddr* local, const NetAddr* remote, ULONG* result,
                                    SecurityAssociation** association);
// Gives an association reference back and clears the pointer; null is ignored.
VOID VconnReleaseAssociation(SecurityAssociation** association);

// The subject of a check: the token record of an ID and its reference. An unknown ID is logged
// at "warn" and checked as anonymous: success with *token_id set to 0 and no record. Any other
// failure of the look-up is returned, with no record.
struct VconnSubject {
  const AccessTokenRecord* record;
  AccessToken* token;
};
NTSTATUS VconnLookupSubject(ULONG64* token_id, VconnSubject* subject);
VOID VconnReleaseSubject(VconnSubject* subject);

// The record's user name (read by its length, one trailing zero character dropped) as a new
// zero-terminated string; an empty string when it has none. The name only labels reports, so a copy
// that fails is logged and leaves it empty (the reports then name no user): no verdict depends on it.
VOID VconnCopyUserName(const AccessTokenRecord* record, UNICODE_STRING* name);
// What an audit takes as subject: the name's characters, or null when it is empty.
inline const WCHAR* VconnSubjectName(const UNICODE_STRING* name) { return name->Length != 0 ? name->Buffer : nullptr; }

// What a check of a pair holds until it is done: the pair's association, the subject, the user's
// name, and the matched rule's RuleActions with the closure that keeps them valid.
struct VconnPairCheck {
  SecurityAssociation* association;
  VconnSubject subject;
  UNICODE_STRING user_name;
  const UCHAR* actions;
  CfgReleaseClosure closure;
};
// Gives back all the check holds and empties it.
VOID VconnReleasePairCheck(VconnPairCheck* check);

// The facts of a check of the pair; the EtherType follows the remote family.
AccessCheckRequest VconnCheckRequest(const NetAddr* local, const NetAddr* remote);

// Whether a matched rule's RuleActions ask for a report (a block may lack the flag).
inline BOOLEAN VconnRuleAudits(const UCHAR* actions) {
  return actions != nullptr && (actions[kRuleActionsFlagsOffset] & kRuleActionsReport) != 0;
}
