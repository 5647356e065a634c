// The authentication-rule and server-policy record builders. See sd87/auth_rule_writer.h.

#include "sd87/auth_rule_writer.h"

#include <stdexcept>

#include "sd87/access_rule_writer.h"

namespace sd87::writer {

AuthRuleRecord::AuthRuleRecord() : NamedRecord(kLayoutAuthRule) {}

// Same rule as the access-rule service: at most 16 units, zero-padded to 32 bytes.
AuthRuleRecord& AuthRuleRecord::service(std::u16string_view name) {
  if (name.size() > auth_rule::kServiceUnits) throw std::length_error("auth rule: a service name has at most 16 units");
  Bytes field = utf16(name, false);
  field.resize(auth_rule::kServiceUnits * 2, 0);
  set_bytes(auth_rule::kService, field);
  return *this;
}

// Whether a terminator is added follows terminated.
AuthRuleRecord& AuthRuleRecord::object_names(std::u16string_view text, bool terminated) {
  return with_blob(auth_rule::kObjectNames, utf16(text, terminated));
}

AuthRuleRecord& AuthRuleRecord::first(const NetAddrCondition& condition) {
  set_bytes(auth_rule::kFirst, stored_bytes(condition));
  return *this;
}

AuthRuleRecord& AuthRuleRecord::second(const NetAddrCondition& condition) {
  set_bytes(auth_rule::kSecond, stored_bytes(condition));
  return *this;
}

// Presence byte at present_offset, the block's bytes right after it, then the 16-bit value. With
// 16 bytes at offset p: flag at p, bytes at p+1 to p+16, value at p+17.
AuthRuleRecord& AuthRuleRecord::with_block(uint32_t present_offset, const AuthBlock& block) {
  set_u8(present_offset, 1);
  set_bytes(present_offset + 1, block.bytes);
  set_u16(present_offset + 1 + static_cast<uint32_t>(block.bytes.size()), block.value);
  return *this;
}

ServerAuthPolicyRecord::ServerAuthPolicyRecord() : NamedRecord(kLayoutServerAuthPolicy) {}

// Shorter data is zero-padded, so a later call clears whatever an earlier, longer call left
// behind.
ServerAuthPolicyRecord& ServerAuthPolicyRecord::policy_data(std::span<const uint8_t> bytes) {
  if (bytes.size() > server_auth_policy::kPolicyDataSize)
    throw std::length_error("server authentication policy: the policy data has 49 bytes");
  Bytes field(bytes.begin(), bytes.end());
  field.resize(server_auth_policy::kPolicyDataSize, 0);
  set_bytes(server_auth_policy::kPolicyData, field);
  return *this;
}

ServerAuthPolicyRecord& ServerAuthPolicyRecord::server(const NetAddrCondition& condition) {
  set_bytes(server_auth_policy::kServer, stored_bytes(condition));
  return *this;
}

}  // namespace sd87::writer
