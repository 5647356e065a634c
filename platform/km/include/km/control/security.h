// Making access tokens, SIDs and logon sessions for tests and host programs, so they can hand a
// driver the token of a given user and end the logon sessions drivers follow. Any thread unless
// noted; not for driver code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "km/security.h"

namespace km::control {

// The SID that "S-1-5-21-1-2-3" writes, as the bytes of a SID structure: revision 1, an authority
// in decimal (or 0x and twelve hex digits) and up to SID_MAX_SUB_AUTHORITIES sub-authorities of
// 32 bits. nullopt for anything else, so the text RtlConvertSidToUnicodeString writes and this
// reads are the same set.
std::optional<std::vector<UCHAR>> parse_sid(std::string_view text);

struct TokenGroup {
  std::string sid;   // SID text, "S-1-5-4"
  ULONG attributes;  // SE_GROUP_*
};

// What a token holds. The token's own ID is handed out by the kernel.
struct TokenSpec {
  std::string user_sid;
  std::vector<TokenGroup> groups;        // in TOKEN_GROUPS order
  ULONG session_id = 0;                  // the terminal session
  std::string source_name = "*SYSTEM*";  // exactly TOKEN_SOURCE_LENGTH bytes, padded with spaces
  LUID source_id{};
  LUID authentication_id = SYSTEM_LUID;  // the logon session
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL impersonation_level = SecurityAnonymous;
};

// The token the System process and the host process run with: user S-1-5-18, groups
// Administrators (enabled, owner), Everyone and Authenticated Users (enabled), session 0, source
// "*SYSTEM*", logon session SYSTEM_LUID, primary.
TokenSpec system_token_spec();

// A new token object as the spec says, with one reference for the caller (ObDereferenceObject);
// nullptr when a SID text is not a SID or the source name is not TOKEN_SOURCE_LENGTH bytes. A
// handle, when one is needed, comes from ObOpenObjectByPointer.
PACCESS_TOKEN create_token(const TokenSpec& spec);
// A token whose user is the SID `user_sid` writes, the rest as TokenSpec's defaults.
PACCESS_TOKEN create_token(std::string_view user_sid);

// Makes SeQueryInformationToken and ZwQueryInformationToken of that class fail with `status`
// (after their argument checks) until reset; start_kernel resets them.
void fail_token_query(TOKEN_INFORMATION_CLASS token_information_class, NTSTATUS status);
void reset_token_query_failures();

// --- Logon sessions -----------------------------------------------------------------------------
// The system's own sessions (SYSTEM_LUID, LOCALSERVICE_LUID, NETWORKSERVICE_LUID) exist from
// kernel start. Ending a session that a driver marked (SeMarkLogonSessionForTerminationNotification)
// starts a system thread that calls every registered termination routine with the session's LUID;
// it runs when the test lets threads run (run_until_idle, waits). PASSIVE_LEVEL.

// A new logon session with a fresh LUID.
LUID create_logon_session();
// A new logon session with the LUID given; false when one with that LUID exists.
bool create_logon_session(const LUID& logon_id);
// Ends the session; false when there is no such session.
bool end_logon_session(const LUID& logon_id);
bool logon_session_exists(const LUID& logon_id);

}  // namespace km::control
