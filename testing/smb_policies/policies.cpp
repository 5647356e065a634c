/*
 * Builds the JSON policy from SmbRule values, with each rule in both directions. It compiles and
 * publishes that policy under a GUID derived from the compiled blob. It creates access tokens and
 * address-pair associations from record builders and reads audit events out of user-mode messages
 * at fixed payload offsets.
 */
#include "testing/smb_policies/policies.h"

#include <gtest/gtest.h>

#include <cstring>

#include "corbel/access_tokens.h"
#include "corbel/associations.h"
#include "corbel/kmtoum.h"
#include "km/status.h"
#include "records/access_tokens.h"
#include "records/associations.h"
#include "testing/corbel/publish.h"

namespace smb_testing {

// Rules keep their order in the access-rules array.
sd87c::Json smb_policy(const std::vector<SmbRule>& rules) {
  sd87c::Json policy;
  policy["CurrentServerPolicy"] = {{"policy_mode", 1u}, {"audit_repeat_window", 0u}};
  sd87c::Json array = sd87c::Json::array();
  for (const SmbRule& rule : rules) {
    sd87c::Json object;
    object["rule_id"] = rule.rule_id;
    object["service"] = rule.service;
    object["directions"] = {0u, 1u};
    // Without user names no subject fields are written, so the rule matches any subject.
    if (!rule.users.empty()) {
      object["subject_condition"] = 1u;
      object["policy_modes"] = 3u;
      object["user_names"] = rule.users;
    }
    object["object_names"] = rule.objects;
    object["action"] = rule.allow ? "allow" : "deny";
    // The report block reuses the rule's ID and appears only when `report` is set.
    if (rule.report.has_value()) object["RuleActions"] = {{"id", rule.rule_id}, {"report", *rule.report}};
    array.push_back(std::move(object));
  }
  policy[std::string(sd87c::kAccessRulesName)] = std::move(array);
  return policy;
}

NTSTATUS publish_policy(const sd87c::Json& policy) {
  const sd87c::Bytes blob = sd87c::compile_policy(policy);
  // The configuration's GUID comes from the compiled bytes, so the same policy always publishes
  // under the same GUID.
  return corbel_testing::publish_configuration(sd87c::derive_guid(blob), blob);
}

ULONG64 add_user(std::u16string_view name) {
  const access_token_records::Bytes record = access_token_records::RecordBuilder().user_name(name).build();
  ULONG64 id = 0;
  // A failed creation records a test failure without stopping the test, and the returned ID is
  // whatever the call left in `id`, which starts at 0.
  EXPECT_EQ(CreateNewAccessToken(reinterpret_cast<const AccessTokenRecord*>(record.data()), &id), STATUS_SUCCESS);
  return id;
}

void add_association(const NetAddr& local, const NetAddr& remote, ULONG64 token_id, bool inbound) {
  // Direction 1 is inbound and 0 outbound.
  const association_records::Bytes record = association_records::RecordBuilder()
                                                .direction(inbound ? 1 : 0)
                                                .spi(0x5B0)
                                                .access_token_id(token_id)
                                                .local(local)
                                                .remote(remote)
                                                .build();
  EXPECT_EQ(Config_Association_Add(association_records::as_record(record)), STATUS_SUCCESS);
}

namespace {

// The audit message's layout as the user-mode client reads it: payload offsets after the
// KmToUmMessageHeader, references {u32 length, u32 offset} into the variable part.
constexpr size_t kBinaryRef = 12;
constexpr size_t kService = 20;
constexpr size_t kServiceBytes = 32;
constexpr size_t kFlags = 52;
constexpr size_t kObjectRef = 98;
constexpr size_t kSubjectRef = 106;
constexpr size_t kVerdict = 114;
constexpr size_t kNumber = 115;
// The offsets held in references count from here.
constexpr size_t kVarPart = 139;

// Copies four bytes through memcpy, so unaligned payload positions can be read.
uint32_t le32(const uint8_t* p) {
  uint32_t value = 0;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

// Reads a {length, offset} reference: offset 10 and length 6 give the payload bytes 149 to 154.
std::vector<uint8_t> part(const uint8_t* payload, size_t ref) {
  const uint32_t length = le32(payload + ref);
  const uint32_t offset = le32(payload + ref + 4);
  const uint8_t* at = payload + kVarPart + offset;
  return {at, at + length};
}

// UTF-16 text up to its first zero character.
std::u16string text(const std::vector<uint8_t>& bytes) {
  // An odd trailing byte is dropped, so 7 bytes give 3 characters; with no zero character the
  // whole text is kept.
  std::u16string characters(bytes.size() / 2, u'\0');
  if (!characters.empty()) std::memcpy(characters.data(), bytes.data(), characters.size() * 2);
  return characters.substr(0, characters.find(u'\0'));
}

}  // namespace

std::vector<AuditMessage> audit_messages(const std::vector<peers::quillon::ReceivedMessage>& messages) {
  std::vector<AuditMessage> found;
  for (const peers::quillon::ReceivedMessage& message : messages) {
    // Only audit messages are parsed; every other message type is skipped.
    if (message.type != KMTOUM_MSG_AUDIT) continue;
    const uint8_t* payload = message.bytes.data() + sizeof(KmToUmMessageHeader);
    AuditMessage audit;
    // The service sits in a fixed 32-byte field, at most 16 characters, rather than behind a
    // reference.
    audit.service = text({payload + kService, payload + kService + kServiceBytes});
    audit.object = text(part(payload, kObjectRef));
    audit.subject = text(part(payload, kSubjectRef));
    audit.flags = le32(payload + kFlags);
    audit.verdict = payload[kVerdict];
    audit.number = le32(payload + kNumber);
    audit.binary = part(payload, kBinaryRef);
    found.push_back(std::move(audit));
  }
  return found;
}

}  // namespace smb_testing
