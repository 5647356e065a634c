// Security identifiers, access tokens and access-mask mapping: the part of the Windows security
// model that drivers here use. A driver asks a token who its user is (TokenUser) and checks and
// measures the SID it gets back; nothing here evaluates security descriptors or privileges.
//
// The SID routines run at any IRQL (they only read and write the caller's memory), except
// RtlConvertSidToUnicodeString when it allocates (paged pool: PASSIVE_LEVEL or APC_LEVEL). The
// token queries are PASSIVE_LEVEL only.
#pragma once

#include "km/object.h"
#include "km/types.h"

// --- Access masks -----------------------------------------------------------------------------

#define ACCESS_SYSTEM_SECURITY 0x01000000L
#define MAXIMUM_ALLOWED 0x02000000L

using PACCESS_MASK = ACCESS_MASK*;

// What each generic right stands for on one object type.
struct GENERIC_MAPPING {
  ACCESS_MASK GenericRead;
  ACCESS_MASK GenericWrite;
  ACCESS_MASK GenericExecute;
  ACCESS_MASK GenericAll;
};
using PGENERIC_MAPPING = GENERIC_MAPPING*;

// --- Security identifiers -----------------------------------------------------------------------

struct SID_IDENTIFIER_AUTHORITY {
  UCHAR Value[6];  // big-endian 48-bit number
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

// A SID is variable-length: SubAuthorityCount entries follow the authority, so RtlLengthSid, not
// sizeof, gives its size.
struct SID {
  UCHAR Revision;
  UCHAR SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  ULONG SubAuthority[1];
};
using PISID = SID*;
using PSID = PVOID;

static_assert(offsetof(SID, IdentifierAuthority) == 2);
static_assert(offsetof(SID, SubAuthority) == 8);

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE (8 + SID_MAX_SUB_AUTHORITIES * 4)

#define SECURITY_NULL_SID_AUTHORITY \
  { 0, 0, 0, 0, 0, 0 }
#define SECURITY_WORLD_SID_AUTHORITY \
  { 0, 0, 0, 0, 0, 1 }
#define SECURITY_LOCAL_SID_AUTHORITY \
  { 0, 0, 0, 0, 0, 2 }
#define SECURITY_CREATOR_SID_AUTHORITY \
  { 0, 0, 0, 0, 0, 3 }
#define SECURITY_NT_AUTHORITY \
  { 0, 0, 0, 0, 0, 5 }

#define SECURITY_WORLD_RID 0x00000000L
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012L
#define SECURITY_LOCAL_SERVICE_RID 0x00000013L
#define SECURITY_NETWORK_SERVICE_RID 0x00000014L
#define SECURITY_NT_NON_UNIQUE 0x00000015L
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L
#define DOMAIN_ALIAS_RID_USERS 0x00000221L

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  ULONG Attributes;
};
using PSID_AND_ATTRIBUTES = SID_AND_ATTRIBUTES*;

// --- Tokens -----------------------------------------------------------------------------------

using PACCESS_TOKEN = PVOID;

// The state of an access check in progress; only passed through here.
struct ACCESS_STATE;
using PACCESS_STATE = ACCESS_STATE*;

#define TOKEN_ASSIGN_PRIMARY 0x0001
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_QUERY_SOURCE 0x0010
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ADJUST_GROUPS 0x0040
#define TOKEN_ADJUST_DEFAULT 0x0080
#define TOKEN_ADJUST_SESSIONID 0x0100
#define TOKEN_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x01FF)
#define TOKEN_READ (STANDARD_RIGHTS_READ | TOKEN_QUERY)
#define TOKEN_WRITE (STANDARD_RIGHTS_WRITE | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT)
#define TOKEN_EXECUTE STANDARD_RIGHTS_EXECUTE

// The classes with Windows's numbers; only TokenUser is answered (see SeQueryInformationToken).
enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups,
  TokenPrivileges,
  TokenOwner,
  TokenPrimaryGroup,
  TokenDefaultDacl,
  TokenSource,
  TokenType,
  TokenImpersonationLevel,
  TokenStatistics,
  TokenRestrictedSids,
  TokenSessionId,
  TokenGroupsAndPrivileges,
  TokenSessionReference,
  TokenSandBoxInert,
  TokenAuditPolicy,
  TokenOrigin,
  TokenElevationType,
  TokenLinkedToken,
  TokenElevation,
  TokenHasRestrictions,
  TokenAccessInformation,
  TokenVirtualizationAllowed,
  TokenVirtualizationEnabled,
  TokenIntegrityLevel,
  TokenUIAccess,
  TokenMandatoryPolicy,
  TokenLogonSid,
  MaxTokenInfoClass
};
using PTOKEN_INFORMATION_CLASS = TOKEN_INFORMATION_CLASS*;

// Answered with the user's SID placed right after the structure, in the same block.
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
using PTOKEN_USER = TOKEN_USER*;

static_assert(sizeof(TOKEN_USER) == 16);

extern "C" {

extern POBJECT_TYPE* SeTokenObjectType;

// Replaces the generic rights in *access_mask by what `generic_mapping` says they stand for.
VOID RtlMapGenericMask(PACCESS_MASK access_mask, const GENERIC_MAPPING* generic_mapping);

// Revision 1 and at most SID_MAX_SUB_AUTHORITIES sub-authorities; FALSE for NULL.
BOOLEAN RtlValidSid(PSID sid);
// Bytes of the SID as its count says (no validity check, as on Windows).
ULONG RtlLengthSid(PSID sid);
ULONG RtlLengthRequiredSid(ULONG sub_authority_count);
// Sets revision, count and authority; the sub-authorities are the caller's to fill.
// STATUS_INVALID_PARAMETER for more than SID_MAX_SUB_AUTHORITIES.
NTSTATUS RtlInitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY identifier_authority, UCHAR sub_authority_count);
PULONG RtlSubAuthoritySid(PSID sid, ULONG sub_authority);
PUCHAR RtlSubAuthorityCountSid(PSID sid);
PSID_IDENTIFIER_AUTHORITY RtlIdentifierAuthoritySid(PSID sid);
// Same revision, count, authority and sub-authorities.
BOOLEAN RtlEqualSid(PSID sid1, PSID sid2);
// STATUS_BUFFER_TOO_SMALL when the destination is shorter than the source SID.
NTSTATUS RtlCopySid(ULONG destination_sid_length, PSID destination_sid, PSID source_sid);
// "S-1-5-21-1-2-3": the authority in decimal, or as 0x and twelve hex digits when it does not fit
// in 32 bits, as Windows writes it. With allocate TRUE the buffer comes from paged pool (free it
// with RtlFreeUnicodeString); otherwise the text must fit in MaximumLength (else
// STATUS_BUFFER_OVERFLOW) and is terminated when there is room. STATUS_INVALID_SID for an invalid
// SID, STATUS_NO_MEMORY when the allocation fails.
NTSTATUS RtlConvertSidToUnicodeString(PUNICODE_STRING unicode_string, PSID sid, BOOLEAN allocate_destination_string);

// TokenUser only (STATUS_NOT_SUPPORTED for the other classes): a TOKEN_USER followed by the SID,
// in one paged-pool block that the caller frees with ExFreePool. STATUS_INSUFFICIENT_RESOURCES
// when the allocation fails.
NTSTATUS SeQueryInformationToken(PACCESS_TOKEN token, TOKEN_INFORMATION_CLASS token_information_class,
                                 PVOID* token_information);
// The same answer written into the caller's buffer, whose Sid points into that buffer. The handle
// needs TOKEN_QUERY (else STATUS_ACCESS_DENIED); a buffer shorter than the answer gives
// STATUS_BUFFER_TOO_SMALL, writes nothing and sets *return_length to the length needed.
NTSTATUS ZwQueryInformationToken(HANDLE token_handle, TOKEN_INFORMATION_CLASS token_information_class,
                                 PVOID token_information, ULONG token_information_length, PULONG return_length);

// A new handle to an object the caller holds a reference to; the handle takes its own reference.
// The access is granted as asked (generic rights mapped for tokens); STATUS_OBJECT_TYPE_MISMATCH
// when `object_type` is given and the object is of another type.
NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG handle_attributes, PACCESS_STATE passed_access_state,
                               ACCESS_MASK desired_access, POBJECT_TYPE object_type, KPROCESSOR_MODE access_mode,
                               PHANDLE handle);

}  // extern "C"
