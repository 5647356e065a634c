// Tokens as Windows gives them to the processes drivers meet: a service in session 0, a user
// logged on at the console, a user logged on over the network. Each is a TokenSpec to adjust and
// then create with make_token, which hands back a holder that drops the reference.
#pragma once

#include <memory>
#include <string>

#include "km/control/security.h"
#include "km/object.h"

namespace testing_support {

// The interactive and network users' SID, a second user of the same domain, and their domain's
// "Domain Users" group.
inline constexpr const char* kUserSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
inline constexpr const char* kSecondUserSid = "S-1-5-21-1004336348-1177238915-682003330-1002";
inline constexpr const char* kDomainUsersSid = "S-1-5-21-1004336348-1177238915-682003330-513";

// SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED: how Windows sets the
// ordinary groups of a logon.
inline constexpr ULONG kEnabledGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// The logon SID of a logon session, S-1-5-5-0-<the LUID's low part>.
inline std::string logon_sid_of(const LUID& logon_id) { return "S-1-5-5-0-" + std::to_string(logon_id.LowPart); }

// A service in session 0: the SYSTEM token, source "*SYSTEM*", logon session SYSTEM_LUID.
inline km::control::TokenSpec service_token_spec() { return km::control::system_token_spec(); }

// A user (kUserSid unless another is given) logged on at the console of terminal session
// `session_id`, in logon session `logon_id`: the user's domain group, Everyone, Users,
// INTERACTIVE, Authenticated Users, the logon SID (SE_GROUP_LOGON_ID) and LOCAL, all enabled;
// source "User32  ". Two users of one session, or of two, are two such specs.
inline km::control::TokenSpec interactive_token_spec(const LUID& logon_id, ULONG session_id = 1,
                                                     const char* user_sid = kUserSid) {
  km::control::TokenSpec spec;
  spec.user_sid = user_sid;
  spec.groups = {{kDomainUsersSid, kEnabledGroup}, {"S-1-1-0", kEnabledGroup},
                 {"S-1-5-32-545", kEnabledGroup},  {"S-1-5-4", kEnabledGroup},
                 {"S-1-5-11", kEnabledGroup},      {logon_sid_of(logon_id), kEnabledGroup | SE_GROUP_LOGON_ID},
                 {"S-1-2-0", kEnabledGroup}};
  spec.session_id = session_id;
  spec.source_name = "User32  ";
  spec.authentication_id = logon_id;
  return spec;
}

// Two interactive users' tokens (kUserSid, then kSecondUserSid), each in a logon session of its
// own: one after the other in one terminal session, or side by side in two.
struct InteractiveUsers {
  km::control::TokenSpec first;
  km::control::TokenSpec second;
};
inline InteractiveUsers two_users_of_one_session(const LUID& first, const LUID& second, ULONG session_id = 1) {
  return {interactive_token_spec(first, session_id), interactive_token_spec(second, session_id, kSecondUserSid)};
}
inline InteractiveUsers two_users_of_two_sessions(const LUID& first, const LUID& second, ULONG first_session = 1,
                                                  ULONG second_session = 2) {
  return {interactive_token_spec(first, first_session), interactive_token_spec(second, second_session, kSecondUserSid)};
}

// The same user logged on over the network in logon session `logon_id`: session 0, NETWORK
// (S-1-5-2) in place of INTERACTIVE, no LOCAL, source "NtLmSsp ".
inline km::control::TokenSpec network_token_spec(const LUID& logon_id) {
  km::control::TokenSpec spec;
  spec.user_sid = kUserSid;
  spec.groups = {{kDomainUsersSid, kEnabledGroup}, {"S-1-1-0", kEnabledGroup},
                 {"S-1-5-32-545", kEnabledGroup},  {"S-1-5-2", kEnabledGroup},
                 {"S-1-5-11", kEnabledGroup},      {logon_sid_of(logon_id), kEnabledGroup | SE_GROUP_LOGON_ID}};
  spec.session_id = 0;
  spec.source_name = "NtLmSsp ";
  spec.authentication_id = logon_id;
  return spec;
}

struct DereferenceObject {
  void operator()(void* object) const { ObDereferenceObject(object); }
};
// A token (or any object) the test holds one reference to.
using ObjectHolder = std::unique_ptr<void, DereferenceObject>;

// The token of `spec`, held; empty when the kernel refuses the spec.
inline ObjectHolder make_token(const km::control::TokenSpec& spec) {
  return ObjectHolder(km::control::create_token(spec));
}

}  // namespace testing_support
