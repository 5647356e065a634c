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

using writer::AuthRuleRecord;
using writer::ServerAuthPolicyRecord;

// The loader clears the service name's 16th unit.
constexpr uint32_t kAuthServiceNameUnits = writer::auth_rule::kServiceUnits - 1;

// ---- Rule flags: a list of names, or a number when a bit has no name

constexpr std::pair<std::string_view, uint32_t> kFlagNames[] = {
    {"strict_second_address", AUTH_RULE_STRICT_SECOND_ADDRESS},
    {"not_required_without_first_block", AUTH_RULE_NOT_REQUIRED_WITHOUT_FIRST_BLOCK},
    {"swapped_conditions", AUTH_RULE_SWAPPED_CONDITIONS},
    {"deferred", AUTH_RULE_DEFERRED},
    {"mandatory", AUTH_RULE_MANDATORY},
};

// Takes either a bare number, handed to u32_of unchanged, or an array of flag names ORed together.
// For example, ["strict_second_address","mandatory"] gives AUTH_RULE_STRICT_SECOND_ADDRESS |
// AUTH_RULE_MANDATORY. An empty array gives 0, and a repeated name only sets its bit again.
uint32_t auth_rule_flags_of(const Json& value, const std::string& at) {
  if (!value.is_array()) return u32_of(value, at);
  uint32_t flags = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string& name = string_of(value[i], element(at, i));
    // Matching is exact text equality against the first member of each kFlagNames pair, so case
    // and spelling must agree.
    const auto* known = std::ranges::find(kFlagNames, name, &std::pair<std::string_view, uint32_t>::first);
    if (known == std::end(kFlagNames)) {
      // refuse ends compilation with a PolicyError carrying this message, as the error tests show,
      // so the end iterator is never read on the next line.
      refuse(element(at, i), "'" + name +
                                 "' is not a rule flag (strict_second_address, not_required_without_first_block, "
                                 "swapped_conditions, deferred, mandatory)");
    }
    flags |= known->second;
  }
  return flags;
}

// Works as the inverse of auth_rule_flags_of, so that compiling its output gives the same bits
// back. It prints names only when every set bit has one, and otherwise prints the bare number.
// Flags of 0 print as an empty array.
Json auth_rule_flags_json(uint32_t flags) {
  uint32_t named = 0;
  for (const auto& [name, bit] : kFlagNames) named |= bit;
  // One bit outside the union of the named bits is enough to force the numeric form, because a
  // name list has no way to carry it.
  if ((flags & ~named) != 0) return flags;
  Json names = Json::array();
  for (const auto& [name, bit] : kFlagNames) {
    if ((flags & bit) != 0) names.push_back(name);
  }
  return names;
}

// ---- Parameter blocks: 18 bytes in hex, null when absent

void compile_block(AuthRuleRecord& record, uint32_t present_offset, const Json& value, const std::string& at) {
  // A null value writes nothing, neither the presence byte nor the block, so both keep whatever
  // the record already holds.
  if (value.is_null()) return;
  const Bytes bytes = bytes_of_hex(value, at);
  // The hex must give exactly kBlockSize bytes; both shorter and longer input are refused.
  if (bytes.size() != writer::auth_rule::kBlockSize) refuse(at, "a parameter block has 18 bytes");
  // The presence byte sits at present_offset, and the block bytes follow straight after it at
  // present_offset + 1.
  record.set_u8(present_offset, 1);
  record.set_bytes(present_offset + 1, bytes);
}

Json block_json(const View& view, uint32_t present_offset) {
  // Any nonzero presence byte counts as present. When the byte is 0, the result is null even if
  // the block bytes are not zero; those bytes then show up as raw overrides.
  if (view.payload[present_offset] == 0) return nullptr;
  return hex({view.payload + present_offset + 1, writer::auth_rule::kBlockSize});
}

// Each entry holds a JSON key, a lambda that writes the value into the record, and a lambda that
// reads it back from the payload. Compile and dump both walk this table, so adding a field means
// adding one entry here.
const RecordField<AuthRuleRecord> kAuthRuleFields[] = {
    {"service",
     [](AuthRuleRecord& r, const Json& v, const std::string& at) {
       // The length check counts UTF-16 units after conversion, so a character outside the Basic
       // Multilingual Plane (BMP) uses two of the 15 units.
       const std::u16string name = platform::to_utf16(string_of(v, at));
       if (name.size() > kAuthServiceNameUnits) refuse(at, "a service name has at most 15 characters");
       r.service(name);
     },
     [](const View& v) -> std::optional<Json> {
       // The read spans the whole field, 2 bytes per unit, but shows at most kAuthServiceNameUnits
       // units. The last unit is left to the raw overrides.
       return text_of_units(v.payload + writer::auth_rule::kService, 2 * writer::auth_rule::kServiceUnits,
                            kAuthServiceNameUnits);
     }},
    {"object_names",
     [](AuthRuleRecord& r, const Json& v, const std::string& at) {
       // The names go into the blob referenced at kObjectNames rather than into the fixed part, so
       // no length limit is checked here.
       put_blob(r, writer::auth_rule::kObjectNames, terminated_units(string_of(v, at)));
     },
     [](const View& v) -> std::optional<Json> {
       const auto text = v.blob(writer::auth_rule::kObjectNames);
       return text_of_units(text.data(), text.size());
     }},
    {"first", [](AuthRuleRecord& r, const Json& v, const std::string& at) { r.first(condition_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return condition_json(v, writer::auth_rule::kFirst); }},
    {"second", [](AuthRuleRecord& r, const Json& v, const std::string& at) { r.second(condition_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return condition_json(v, writer::auth_rule::kSecond); }},
    {"required",
     [](AuthRuleRecord& r, const Json& v, const std::string& at) {
       // json_integer bounds the value to 0..UINT8_MAX before the cast, so the cast cannot
       // truncate; 256 is refused.
       r.required(static_cast<uint8_t>(json_integer(v, at, UINT8_MAX, "u8")));
     },
     [](const View& v) -> std::optional<Json> { return v.payload[writer::auth_rule::kRequired]; }},
    {"first_block",
     [](AuthRuleRecord& r, const Json& v, const std::string& at) {
       compile_block(r, writer::auth_rule::kFirstBlockPresent, v, at);
     },
     [](const View& v) -> std::optional<Json> { return block_json(v, writer::auth_rule::kFirstBlockPresent); }},
    {"second_block",
     [](AuthRuleRecord& r, const Json& v, const std::string& at) {
       compile_block(r, writer::auth_rule::kSecondBlockPresent, v, at);
     },
     [](const View& v) -> std::optional<Json> { return block_json(v, writer::auth_rule::kSecondBlockPresent); }},
    {"flags", [](AuthRuleRecord& r, const Json& v, const std::string& at) { r.flags(auth_rule_flags_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return auth_rule_flags_json(v.u32(writer::auth_rule::kFlags)); }},
};

const RecordField<ServerAuthPolicyRecord> kServerPolicyFields[] = {
    {"policy_data",
     [](ServerAuthPolicyRecord& r, const Json& v, const std::string& at) {
       // Data shorter than kPolicyDataSize is accepted; only longer data is refused.
       const Bytes bytes = bytes_of_hex(v, at);
       if (bytes.size() > writer::server_auth_policy::kPolicyDataSize)
         refuse(at, "the policy data has at most 49 bytes");
       r.policy_data(bytes);
     },
     [](const View& v) -> std::optional<Json> {
       // All kPolicyDataSize bytes are always printed. As a result, "010203" dumps as 49 bytes,
       // and both forms compile to the same record.
       return hex({v.payload + writer::server_auth_policy::kPolicyData, writer::server_auth_policy::kPolicyDataSize});
     }},
    {"server", [](ServerAuthPolicyRecord& r, const Json& v, const std::string& at) { r.server(condition_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return condition_json(v, writer::server_auth_policy::kServer); }},
    {"current",
     [](ServerAuthPolicyRecord& r, const Json& v, const std::string& at) { r.current(json_bool(v, at) ? 1 : 0); },
     [](const View& v) -> std::optional<Json> { return v.payload[writer::server_auth_policy::kCurrent] != 0; }},
    {"data",
     [](ServerAuthPolicyRecord& r, const Json& v, const std::string& at) {
       // This blob has no length check here; an empty string gives an empty blob.
       put_blob(r, writer::server_auth_policy::kVariableData, bytes_of_hex(v, at));
     },
     [](const View& v) -> std::optional<Json> { return hex(v.blob(writer::server_auth_policy::kVariableData)); }},
};

// Fields in the table's order whatever the file's, then the raw overrides.
template <typename Record, size_t N>
Record compile_fields(const RecordField<Record> (&fields)[N], const Json& object, const std::string& path,
                      std::string_view what) {
  // Unknown keys are refused before any field is written. The error message lists the table's keys
  // plus raw.
  check_field_names(object, fields, {}, path, what);
  Record record;
  compile_fields_into(record, fields, object, path);
  // The raw overrides are applied last, so they replace whatever the named fields wrote at the
  // same offsets.
  if (object.contains("raw")) apply_raw(record, object["raw"], path + "/raw");
  return record;
}

template <typename Record, size_t N>
Json dump_fields(const RecordField<Record> (&fields)[N], const View& view, const std::string& path,
                 Record (*compile)(const Json&, const std::string&)) {
  // The order of keys in the dumped object follows the table.
  Json object = Json::object();
  dump_fields_into(object, fields, view);
  // Every value above compiles, so the record rebuilds.
  const Json raw = raw_differences(view, compile(object, path));
  // The raw key is added only when rebuilding the record misses some bytes, so most dumps carry
  // none.
  if (!raw.empty()) object["raw"] = raw;
  return object;
}

}  // namespace

AuthRuleRecord compile_auth_rule(const Json& rule, const std::string& path) {
  // The string passed here is the record name used in error messages such as "unknown field of an
  // auth rule".
  return compile_fields(kAuthRuleFields, rule, path, "an auth rule");
}

ServerAuthPolicyRecord compile_server_policy(const Json& policy, const std::string& path) {
  return compile_fields(kServerPolicyFields, policy, path, "a server policy");
}

Json dump_auth_rule(const UCHAR* payload, ULONG64 size, const std::string& path) {
  // The View pairs the payload with its layout. compile_auth_rule is passed along so that
  // dump_fields can rebuild the record and compare it with the payload.
  return dump_fields(kAuthRuleFields, View{payload, size, &kLayoutAuthRule}, path, compile_auth_rule);
}

Json dump_server_policy(const UCHAR* payload, ULONG64 size, const std::string& path) {
  // Works the same way as dump_auth_rule, but uses the server-policy layout and compiler.
  return dump_fields(kServerPolicyFields, View{payload, size, &kLayoutServerAuthPolicy}, path, compile_server_policy);
}

}  // namespace sd87c
