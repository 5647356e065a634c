// Authentication rules and server authentication policies of the active configuration.
//
// An authentication rule says, for a service, an object name and a pair of addresses, whether the
// traffic must be authenticated and with which parameters; the filter driver asks before it lets
// unauthenticated traffic through. A server authentication policy describes a server by its
// address; one of them may be marked current. The two policy lookups hand out private copies of
// the policy record that outlive the snapshot and that the caller frees with
// Config_ServerAuthPolicy_Free.
//
// Kernel mode, any thread, up to DISPATCH_LEVEL.
#pragma once

#include "common/export.h"
#include "corbel/config.h"
#include "corbel/net_addr.h"
#include "km/types.h"

// AuthModCfg.flags bits the authentication rules set.
constexpr ULONG AUTHMODCFG_FLAG_AUTH_RULES = 0x1;      // at least one rule
constexpr ULONG AUTHMODCFG_FLAG_AUTH_REQUIRED = 0x2;   // a rule with a non-zero required value
constexpr ULONG AUTHMODCFG_FLAG_AUTH_MANDATORY = 0x4;  // a rule with AUTH_RULE_MANDATORY

// A rule's flags; callers select rules by them through a required and an excluded mask.
enum AuthRuleFlags : ULONG {
  // The second address must match the second condition strictly; without it an unspecified second
  // address (no family, or all zero) is tested for the condition's ports and protocol only.
  AUTH_RULE_STRICT_SECOND_ADDRESS = 0x1,
  // With AUTH_RULE_STRICT_SECOND_ADDRESS: a rule without its first parameter block answers "not
  // required".
  AUTH_RULE_NOT_REQUIRED_WITHOUT_FIRST_BLOCK = 0x2,
  // The second condition applies to the first address and the first condition to the second one.
  AUTH_RULE_SWAPPED_CONDITIONS = 0x4,
  // A required rule that answers only when no later match gives an answer of its own, or when a
  // later match is not required.
  AUTH_RULE_DEFERRED = 0x8,
  // Authentication is mandatory: the packet pipeline drops unauthenticated packets.
  AUTH_RULE_MANDATORY = 0x10,
};

#pragma pack(push, 1)
// A rule's parameter block, handed out as the rule stores it (zero when the rule has none).
struct AuthParameterBlock {
  UCHAR bytes[16];
  USHORT value;
};
#pragma pack(pop)
static_assert(sizeof(AuthParameterBlock) == 18);

// ---- The server authentication policy record (configuration record type 4), as the copies hold it

constexpr ULONG kServerAuthPolicyPacketValueOffset = 12;  // 8 bytes the packet pipeline keeps
constexpr ULONG kServerAuthPolicyPacketValueSize = 8;
constexpr ULONG kServerAuthPolicyDataSize = 49;         // the policy data at 0, carried unread
constexpr ULONG kServerAuthPolicyServerOffset = 49;     // NetAddrCondition
constexpr ULONG kServerAuthPolicyCurrentOffset = 94;    // u8: non-zero marks the current policy
constexpr ULONG kServerAuthPolicyVariableDataRef = 95;  // BlobRef, carried unread
constexpr ULONG kServerAuthPolicyVariableLengthOffset = 108;
constexpr ULONG kServerAuthPolicyVariablePartOffset = 112;
constexpr ULONG kServerAuthPolicyMinimumSize = 116;

extern "C" {

// Whether `service` (zero-terminated UTF-16, compared on its first 15 characters) needs
// authentication between the two addresses for `object_name` (null: none), among the rules whose
// flags hold every bit of `required_flags` and none of `excluded_flags`. `cfg` null: the active
// snapshot. The outputs (each may be null) are zero when no rule answers: *required the rule's
// required value, *rule_flags its flags, the two blocks its parameter blocks.
// STATUS_INVALID_PARAMETER for a null service name or address.
DRIVER_EXPORT NTSTATUS Config_AuthRule_Is_Auth_Required2(AuthModCfg* cfg, PCWSTR service, PCUNICODE_STRING object_name,
                                                         const NetAddr* first, const NetAddr* second,
                                                         ULONG required_flags, ULONG excluded_flags, UCHAR* required,
                                                         ULONG* rule_flags, AuthParameterBlock* first_block,
                                                         AuthParameterBlock* second_block);
// The same on the active snapshot.
DRIVER_EXPORT NTSTATUS Config_AuthRule_Is_Auth_Required(PCWSTR service, PCUNICODE_STRING object_name,
                                                        const NetAddr* first, const NetAddr* second,
                                                        ULONG required_flags, ULONG excluded_flags, UCHAR* required,
                                                        ULONG* rule_flags, AuthParameterBlock* first_block,
                                                        AuthParameterBlock* second_block);

// A copy of the first policy, not marked current, whose server condition matches `address` (`cfg`
// null: the active snapshot). STATUS_INVALID_PARAMETER for a null out pointer or address,
// STATUS_NOT_FOUND when none matches, or the allocation status.
DRIVER_EXPORT NTSTATUS Config_ServerAuthPolicy_LookupByAddresses(AuthModCfg* cfg, const NetAddr* address,
                                                                 UCHAR** policy);
// A copy of the active snapshot's current policy; STATUS_NOT_FOUND when it has none.
DRIVER_EXPORT NTSTATUS Config_ServerAuthPolicy_GetCurrent(UCHAR** policy);
// Frees a copy the two lookups handed out and clears *policy; nothing for null or a cleared pointer.
DRIVER_EXPORT VOID Config_ServerAuthPolicy_Free(UCHAR** policy);

}  // extern "C"
