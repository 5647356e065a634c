// Authentication rules and server authentication policies in the JSON policy. See auth_rule_json.h.

#include "auth_rule_json.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "base/text.h"
#include "common/bytes.h"

namespace sd87c {

namespace {

namespace writer = sd87::writer;
using writer::AuthRuleRecord;
using writer::ServerAuthPolicyRecord;
namespace rule_field = writer::auth_rule;
namespace policy_field = writer::server_auth_policy;

// The loader clears the service name's 16th unit.
constexpr uint32_t kServiceNameUnits = rule_field::kServiceUnits - 1;

template <typename Record>
struct Field {
  std::string_view name;
  void (*compile)(Record& record, const Json& value, const std::string& at);
  Json (*dump)(const View& view);
};

// ---- Rule flags: a list of names, or a number when a bit has no name

constexpr std::pair<std::string_view, uint32_t> kFlagNames[] = {
    {"strict_second_address", AUTH_RULE_STRICT_SECOND_ADDRESS},
    {"not_required_without_first_block", AUTH_RULE_NOT_REQUIRED_WITHOUT_FIRST_BLOCK},
    {"swapped_conditions", AUTH_RULE_SWAPPED_CONDITIONS},
    {"deferred", AUTH_RULE_DEFERRED},
    {"mandatory", AUTH_RULE_MANDATORY},
};

uint32_t flags_of(const Json& value, const std::string& at) {
  if (!value.is_array()) return u32_of(value, at);
  uint32_t flags = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string& name = string_of(value[i], element(at, i));
    const auto* known = std::ranges::find(kFlagNames, name, &std::pair<std::string_view, uint32_t>::first);
    if (known == std::end(kFlagNames)) {
      refuse(element(at, i), "'" + name +
                                 "' is not a rule flag (strict_second_address, not_required_without_first_block, "
                                 "swapped_conditions, deferred, mandatory)");
    }
    flags |= known->second;
  }
  return flags;
}

Json flags_json(uint32_t flags) {
  uint32_t named = 0;
  for (const auto& [name, bit] : kFlagNames) named |= bit;
  if ((flags & ~named) != 0) return flags;
  Json names = Json::array();
  for (const auto& [name, bit] : kFlagNames) {
    if ((flags & bit) != 0) names.push_back(name);
  }
  return names;
}

// ---- Parameter blocks: 18 bytes in hex, null when absent

void compile_block(AuthRuleRecord& record, uint32_t present_offset, const Json& value, const std::string& at) {
  if (value.is_null()) return;
  const Bytes bytes = bytes_of_hex(value, at);
  if (bytes.size() != rule_field::kBlockSize) refuse(at, "a parameter block has 18 bytes");
  record.set_u8(present_offset, 1);
  record.set_bytes(present_offset + 1, bytes);
}

Json block_json(const View& view, uint32_t present_offset) {
  if (view.payload[present_offset] == 0) return nullptr;
  return hex({view.payload + present_offset + 1, rule_field::kBlockSize});
}

const Field<AuthRuleRecord> kRuleFields[] = {
    {"service",
     [](AuthRuleRecord& r, const Json& v, const std::string& at) {
       const std::u16string name = platform::to_utf16(string_of(v, at));
       if (name.size() > kServiceNameUnits) refuse(at, "a service name has at most 15 characters");
       r.service(name);
     },
     [](const View& v) -> Json {
       return text_of_units(v.payload + rule_field::kService, 2 * rule_field::kServiceUnits, kServiceNameUnits);
     }},
    {"object_names",
     [](AuthRuleRecord& r, const Json& v, const std::string& at) {
       put_blob(r, rule_field::kObjectNames, terminated_units(string_of(v, at)));
     },
     [](const View& v) -> Json {
       const auto text = v.blob(rule_field::kObjectNames);
       return text_of_units(text.data(), text.size());
     }},
    {"first", [](AuthRuleRecord& r, const Json& v, const std::string& at) { r.first(condition_of(v, at)); },
     [](const View& v) { return condition_json(v, rule_field::kFirst); }},
    {"second", [](AuthRuleRecord& r, const Json& v, const std::string& at) { r.second(condition_of(v, at)); },
     [](const View& v) { return condition_json(v, rule_field::kSecond); }},
    {"required",
     [](AuthRuleRecord& r, const Json& v, const std::string& at) {
       r.required(static_cast<uint8_t>(json_integer(v, at, UINT8_MAX, "u8")));
     },
     [](const View& v) -> Json { return v.payload[rule_field::kRequired]; }},
    {"first_block",
     [](AuthRuleRecord& r, const Json& v, const std::string& at) {
       compile_block(r, rule_field::kFirstBlockPresent, v, at);
     },
     [](const View& v) { return block_json(v, rule_field::kFirstBlockPresent); }},
    {"second_block",
     [](AuthRuleRecord& r, const Json& v, const std::string& at) {
       compile_block(r, rule_field::kSecondBlockPresent, v, at);
     },
     [](const View& v) { return block_json(v, rule_field::kSecondBlockPresent); }},
    {"flags", [](AuthRuleRecord& r, const Json& v, const std::string& at) { r.flags(flags_of(v, at)); },
     [](const View& v) { return flags_json(v.u32(rule_field::kFlags)); }},
};

const Field<ServerAuthPolicyRecord> kPolicyFields[] = {
    {"policy_data",
     [](ServerAuthPolicyRecord& r, const Json& v, const std::string& at) {
       const Bytes bytes = bytes_of_hex(v, at);
       if (bytes.size() > policy_field::kPolicyDataSize) refuse(at, "the policy data has at most 49 bytes");
       r.policy_data(bytes);
     },
     [](const View& v) -> Json {
       return hex({v.payload + policy_field::kPolicyData, policy_field::kPolicyDataSize});
     }},
    {"server", [](ServerAuthPolicyRecord& r, const Json& v, const std::string& at) { r.server(condition_of(v, at)); },
     [](const View& v) { return condition_json(v, policy_field::kServer); }},
    {"current",
     [](ServerAuthPolicyRecord& r, const Json& v, const std::string& at) { r.current(json_bool(v, at) ? 1 : 0); },
     [](const View& v) -> Json { return v.payload[policy_field::kCurrent] != 0; }},
    {"data",
     [](ServerAuthPolicyRecord& r, const Json& v, const std::string& at) {
       put_blob(r, policy_field::kVariableData, bytes_of_hex(v, at));
     },
     [](const View& v) -> Json { return hex(v.blob(policy_field::kVariableData)); }},
};

// Fields in the table's order whatever the file's, then the raw overrides.
template <typename Record, size_t N>
Record compile_fields(const Field<Record> (&fields)[N], const Json& object, const std::string& path,
                      std::string_view what) {
  check_field_names(object, fields, {}, path, what);
  Record record;
  compile_fields_into(record, fields, object, path);
  if (object.contains("raw")) apply_raw(record, object["raw"], path + "/raw");
  return record;
}

template <typename Record, size_t N>
Json dump_fields(const Field<Record> (&fields)[N], const View& view, const std::string& path,
                 Record (*compile)(const Json&, const std::string&)) {
  Json object = Json::object();
  dump_fields_into(object, fields, view);
  // Every value above compiles, so the record rebuilds.
  const Json raw = raw_differences(view, compile(object, path));
  if (!raw.empty()) object["raw"] = raw;
  return object;
}

}  // namespace

AuthRuleRecord compile_auth_rule(const Json& rule, const std::string& path) {
  return compile_fields(kRuleFields, rule, path, "an auth rule");
}

ServerAuthPolicyRecord compile_server_policy(const Json& policy, const std::string& path) {
  return compile_fields(kPolicyFields, policy, path, "a server policy");
}

Json dump_auth_rule(const UCHAR* payload, ULONG64 size, const std::string& path) {
  return dump_fields(kRuleFields, View{payload, size, &kLayoutAuthRule}, path, compile_auth_rule);
}

Json dump_server_policy(const UCHAR* payload, ULONG64 size, const std::string& path) {
  return dump_fields(kPolicyFields, View{payload, size, &kLayoutServerAuthPolicy}, path, compile_server_policy);
}

}  // namespace sd87c
