// The policies, users and associations of the SMB checks' tests: access rules of "SMBFolders" and
// "Pipes" by object and user names, allowing or denying, with or without a report, written as
// sd87c's JSON policy and published as the policy service publishes it; users' access tokens and
// the security associations of address pairs, pushed as the outside drivers push them; and the audit
// events that reached user mode, read from their messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corbel/net_addr.h"
#include "km/types.h"
#include "policy.h"  // sd87c's
#include "quillon/quillon.h"

namespace smb_testing {

struct SmbRule {
  std::string service = "SMBFolders";  // or "Pipes"
  std::string objects;                 // object_names: "|" between wildcard patterns
  std::string users;                   // user_names: ";" between patterns; empty: any subject, anonymous too
  bool allow = true;
  std::optional<bool> report;  // the RuleActions block's report flag; none: no block
  std::string rule_id = "{5A3B2C1D-0E9F-4A8B-9C7D-6E5F4A3B2C1D}";
};

// The JSON policy of the rules, in order, inbound and outbound, under a server policy whose audit
// writes every event.
sd87c::Json smb_policy(const std::vector<SmbRule>& rules);

// The policy compiled by sd87c and published; Config_Refresh's status.
NTSTATUS publish_policy(const sd87c::Json& policy);

// A user's access token; its ID.
ULONG64 add_user(std::u16string_view name);

// The security association of the pair with that access token ID (0: none), as the authenticating
// driver adds it for a connection of that direction.
void add_association(const NetAddr& local, const NetAddr& remote, ULONG64 token_id, bool inbound = true);

// An audit event as its message to user mode carries it.
struct AuditMessage {
  std::u16string service;
  std::u16string object;
  std::u16string subject;
  ULONG flags;
  UCHAR verdict;
  ULONG number;
  std::vector<uint8_t> binary;
};

// The audit events among the messages, oldest first.
std::vector<AuditMessage> audit_messages(const std::vector<peers::quillon::ReceivedMessage>& messages);

}  // namespace smb_testing
