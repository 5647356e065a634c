// Builders of authentication-rule records (configuration record type 3) and server authentication
// policy records (type 4).
//
//   ContainerBuilder()
//       .add(AuthRuleRecord().service(u"NDIS_Auth").second(peer).required(1).flags(AUTH_RULE_MANDATORY))
//       .add(ServerAuthPolicyRecord().server(server).current(true))
//       .build();
//
// A new record is zeroed: an auth rule with no service, no object-name patterns, conditions of
// kind 0 and no parameter block; a policy with zero policy data and not current. The tests build
// records the store must refuse with testing/sd87/faults.h.
//
// Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "corbel/auth_rules.h"
#include "corbel/net_addr.h"
#include "sd87/writer.h"

namespace sd87::writer {

// Where the fields lie in the fixed parts, for the builders and for readers of the records they build.
namespace auth_rule {
constexpr uint32_t kService = 0;
constexpr uint32_t kServiceUnits = 16;  // the system reads the first 15
constexpr uint32_t kObjectNames = 32;
constexpr uint32_t kFirst = 40;
constexpr uint32_t kSecond = 85;
constexpr uint32_t kRequired = 130;
constexpr uint32_t kSecondBlockPresent = 131;
constexpr uint32_t kSecondBlock = 132;
constexpr uint32_t kFirstBlockPresent = 150;
constexpr uint32_t kFirstBlock = 151;
constexpr uint32_t kFlags = 172;
constexpr uint32_t kGroup = 196;  // counted per group by the state record; the checks do not read it
constexpr uint32_t kBlockSize = 18;
}  // namespace auth_rule

namespace server_auth_policy {
constexpr uint32_t kPolicyData = 0;
constexpr uint32_t kPolicyDataSize = 49;
constexpr uint32_t kPacketValue = 12;  // 8 bytes inside the policy data
constexpr uint32_t kServer = 49;
constexpr uint32_t kCurrent = 94;
constexpr uint32_t kVariableData = 95;
}  // namespace server_auth_policy

// A parameter block: 16 bytes and a u16.
struct AuthBlock {
  std::array<uint8_t, 16> bytes{};
  uint16_t value = 0;
};

class AuthRuleRecord : public NamedRecord<AuthRuleRecord> {
 public:
  static constexpr uint8_t kType = AUTHMODCFG_AUTH_RULE;

  AuthRuleRecord();

  // The name's units, zero-padded to 16; a name of 16 units fills the field with no terminator
  // (the system then compares its first 15), a longer one throws std::length_error.
  AuthRuleRecord& service(std::u16string_view name);
  // Wildcard patterns, alternatives separated by "|".
  AuthRuleRecord& object_names(std::u16string_view text, bool terminated = true);
  AuthRuleRecord& first(const NetAddrCondition& condition);
  AuthRuleRecord& second(const NetAddrCondition& condition);
  AuthRuleRecord& required(uint8_t value) { return with_u8(auth_rule::kRequired, value); }
  // A block with its presence byte set to 1.
  AuthRuleRecord& first_block(const AuthBlock& block) { return with_block(auth_rule::kFirstBlockPresent, block); }
  AuthRuleRecord& second_block(const AuthBlock& block) { return with_block(auth_rule::kSecondBlockPresent, block); }
  // AuthRuleFlags.
  AuthRuleRecord& flags(uint32_t value) { return with_u32(auth_rule::kFlags, value); }
  AuthRuleRecord& group_id(uint32_t value) { return with_u32(auth_rule::kGroup, value); }

 private:
  AuthRuleRecord& with_block(uint32_t present_offset, const AuthBlock& block);
};

class ServerAuthPolicyRecord : public NamedRecord<ServerAuthPolicyRecord> {
 public:
  static constexpr uint8_t kType = AUTHMODCFG_SERVER_AUTH_POLICY;

  ServerAuthPolicyRecord();

  // At most 49 bytes from offset 0 (std::length_error beyond); the rest of the 49 stays zero.
  ServerAuthPolicyRecord& policy_data(std::span<const uint8_t> bytes);
  // The 8 bytes at offset 12 of the policy data that the packet pipeline keeps.
  ServerAuthPolicyRecord& packet_value(uint64_t value) { return with_u64(server_auth_policy::kPacketValue, value); }
  ServerAuthPolicyRecord& server(const NetAddrCondition& condition);
  ServerAuthPolicyRecord& current(uint8_t value) { return with_u8(server_auth_policy::kCurrent, value); }
  // The policy's variable data, carried unread.
  ServerAuthPolicyRecord& variable_data(std::span<const uint8_t> bytes) {
    return with_blob(server_auth_policy::kVariableData, bytes);
  }
};

}  // namespace sd87::writer
