// Security identifiers, access tokens, subject contexts, impersonation, logon sessions and
// access-mask mapping: the part of the Windows security model that drivers here use. A driver asks
// a token who its user is, which groups it has, where it came from and which logon session and
// terminal session it belongs to; it captures the subject context of the thread it runs on and
// hears when a logon session ends. Nothing here evaluates security descriptors or privileges.
//
// The SID routines run at any IRQL (they only read and write the caller's memory), except
// RtlConvertSidToUnicodeString when it allocates (paged pool: PASSIVE_LEVEL or APC_LEVEL). The
// token, subject-context, impersonation and logon-session routines are PASSIVE_LEVEL only.
#pragma once

#include "km/object.h"
#include "km/thread.h"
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
#define SECURITY_LOCAL_RID 0x00000000L
#define SECURITY_NETWORK_RID 0x00000002L
#define SECURITY_INTERACTIVE_RID 0x00000004L
#define SECURITY_LOGON_IDS_RID 0x00000005L
#define SECURITY_LOGON_IDS_RID_COUNT 3
#define SECURITY_SERVICE_RID 0x00000006L
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000BL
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

static_assert(sizeof(SID_AND_ATTRIBUTES) == 16);

// Attributes of a token's groups.
#define SE_GROUP_MANDATORY 0x00000001L
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002L
#define SE_GROUP_ENABLED 0x00000004L
#define SE_GROUP_OWNER 0x00000008L
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010L
#define SE_GROUP_INTEGRITY 0x00000020L
#define SE_GROUP_INTEGRITY_ENABLED 0x00000040L
#define SE_GROUP_RESOURCE 0x20000000L
#define SE_GROUP_LOGON_ID 0xC0000000L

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

enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation };
using PTOKEN_TYPE = TOKEN_TYPE*;

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation
};
using PSECURITY_IMPERSONATION_LEVEL = SECURITY_IMPERSONATION_LEVEL*;

// The classes with Windows's numbers; SeQueryInformationToken says which are answered.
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

// Answered with the groups' SIDs placed after the array, in the same block.
struct TOKEN_GROUPS {
  ULONG GroupCount;
  SID_AND_ATTRIBUTES Groups[ANYSIZE_ARRAY];
};
using PTOKEN_GROUPS = TOKEN_GROUPS*;

static_assert(offsetof(TOKEN_GROUPS, Groups) == 8);

#define TOKEN_SOURCE_LENGTH 8

// Who made the token: an eight-character name, padded with spaces and not terminated
// ("*SYSTEM*", "User32  ", "NtLmSsp "), and an identifier the maker chose.
struct TOKEN_SOURCE {
  CHAR SourceName[TOKEN_SOURCE_LENGTH];
  LUID SourceIdentifier;
};
using PTOKEN_SOURCE = TOKEN_SOURCE*;

static_assert(sizeof(TOKEN_SOURCE) == 16);

struct TOKEN_STATISTICS {
  LUID TokenId;
  LUID AuthenticationId;  // the logon session
  LARGE_INTEGER ExpirationTime;
  TOKEN_TYPE TokenType;
  SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
  ULONG DynamicCharged;
  ULONG DynamicAvailable;
  ULONG GroupCount;
  ULONG PrivilegeCount;
  LUID ModifiedId;
};
using PTOKEN_STATISTICS = TOKEN_STATISTICS*;

static_assert(offsetof(TOKEN_STATISTICS, AuthenticationId) == 8);
static_assert(offsetof(TOKEN_STATISTICS, TokenType) == 24);
static_assert(offsetof(TOKEN_STATISTICS, GroupCount) == 40);
static_assert(sizeof(TOKEN_STATISTICS) == 56);

// The tokens a thread acts with, as SeCaptureSubjectContext takes them: the client's when the
// thread impersonates (else NULL) and its process's primary token.
struct SECURITY_SUBJECT_CONTEXT {
  PACCESS_TOKEN ClientToken;
  SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
  PACCESS_TOKEN PrimaryToken;
  PVOID ProcessAuditId;
};
using PSECURITY_SUBJECT_CONTEXT = SECURITY_SUBJECT_CONTEXT*;

static_assert(offsetof(SECURITY_SUBJECT_CONTEXT, PrimaryToken) == 16);
static_assert(sizeof(SECURITY_SUBJECT_CONTEXT) == 32);

// The token that acts for the subject: the client's when there is one, else the primary token.
inline PACCESS_TOKEN SeQuerySubjectContextToken(PSECURITY_SUBJECT_CONTEXT subject_context) {
  return subject_context->ClientToken != nullptr ? subject_context->ClientToken : subject_context->PrimaryToken;
}

// --- Logon sessions -----------------------------------------------------------------------------

// The logon sessions the system itself runs in.
#define SYSTEM_LUID \
  { 0x3e7, 0x0 }
#define ANONYMOUS_LOGON_LUID \
  { 0x3e6, 0x0 }
#define LOCALSERVICE_LUID \
  { 0x3e5, 0x0 }
#define NETWORKSERVICE_LUID \
  { 0x3e4, 0x0 }

using SE_LOGON_SESSION_TERMINATED_ROUTINE = NTSTATUS(PLUID logon_id);
using PSE_LOGON_SESSION_TERMINATED_ROUTINE = SE_LOGON_SESSION_TERMINATED_ROUTINE*;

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

// One paged-pool block (tag "SeTi") that the caller frees with ExFreePool, holding the answer and
// whatever it points to: TokenUser (TOKEN_USER, then the SID), TokenGroups (TOKEN_GROUPS, then the
// SIDs), TokenSource (TOKEN_SOURCE), TokenStatistics (TOKEN_STATISTICS) and TokenType
// (TOKEN_TYPE). TokenSessionId allocates nothing: as on Windows, the session's ULONG is written
// over *token_information itself, so pass the address of a ULONG cast to PVOID*. Other classes
// are STATUS_NOT_SUPPORTED; a failed allocation STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS SeQueryInformationToken(PACCESS_TOKEN token, TOKEN_INFORMATION_CLASS token_information_class,
                                 PVOID* token_information);
// The same classes written into the caller's buffer, pointers pointing into that buffer
// (TokenSessionId a ULONG). The handle needs TOKEN_QUERY, TokenSource TOKEN_QUERY_SOURCE (else
// STATUS_ACCESS_DENIED); a buffer shorter than the answer gives STATUS_BUFFER_TOO_SMALL, writes
// nothing and sets *return_length to the length needed.
NTSTATUS ZwQueryInformationToken(HANDLE token_handle, TOKEN_INFORMATION_CLASS token_information_class,
                                 PVOID token_information, ULONG token_information_length, PULONG return_length);

// Takes the calling thread's tokens, each with a reference: its client token and level when it
// impersonates, and its process's primary token. Release with SeReleaseSubjectContext.
VOID SeCaptureSubjectContext(PSECURITY_SUBJECT_CONTEXT subject_context);
VOID SeReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT subject_context);
// Tokens here never change once made, so locking a captured context only checks the IRQL.
VOID SeLockSubjectContext(PSECURITY_SUBJECT_CONTEXT subject_context);
VOID SeUnlockSubjectContext(PSECURITY_SUBJECT_CONTEXT subject_context);

// The process's primary token with a reference for the caller (PsDereferencePrimaryToken).
PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS process);
VOID PsDereferencePrimaryToken(PACCESS_TOKEN primary_token);
// The token the thread impersonates with a reference for the caller, and how it impersonates;
// NULL, with the outputs untouched, when it does not impersonate.
PACCESS_TOKEN PsReferenceImpersonationToken(PETHREAD thread, PBOOLEAN copy_on_open, PBOOLEAN effective_only,
                                            PSECURITY_IMPERSONATION_LEVEL impersonation_level);
// Drops a reference PsReferenceImpersonationToken gave; NULL is ignored.
VOID PsDereferenceImpersonationToken(PACCESS_TOKEN impersonation_token);
// Makes `thread` impersonate `token` (the thread takes its own reference and drops the token it
// impersonated before); a NULL token ends the impersonation. STATUS_INVALID_PARAMETER without a
// thread, STATUS_OBJECT_TYPE_MISMATCH for something that is not a token.
NTSTATUS PsImpersonateClient(PETHREAD thread, PACCESS_TOKEN token, BOOLEAN copy_on_open, BOOLEAN effective_only,
                             SECURITY_IMPERSONATION_LEVEL impersonation_level);
// Ends the calling thread's impersonation, if any.
VOID PsRevertToSelf();

// Routines called, on a system thread, when a logon session marked for the notification ends.
// Registering NULL is STATUS_INVALID_PARAMETER; unregistering a routine not registered
// STATUS_NOT_FOUND.
NTSTATUS SeRegisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE callback_routine);
NTSTATUS SeUnregisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE callback_routine);
// Asks for the termination routines to run when this logon session ends;
// STATUS_NO_SUCH_LOGON_SESSION for a session that does not exist.
NTSTATUS SeMarkLogonSessionForTerminationNotification(PLUID logon_id);

// A new handle to an object the caller holds a reference to; the handle takes its own reference.
// The access is granted as asked (generic rights mapped for tokens and processes);
// STATUS_OBJECT_TYPE_MISMATCH when `object_type` is given and the object is of another type.
NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG handle_attributes, PACCESS_STATE passed_access_state,
                               ACCESS_MASK desired_access, POBJECT_TYPE object_type, KPROCESSOR_MODE access_mode,
                               PHANDLE handle);

}  // extern "C"
