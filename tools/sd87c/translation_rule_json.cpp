// Translation rules in the JSON policy. See translation_rule_json.h.

#include "translation_rule_json.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "access_rule_json.h"
#include "sd87/net_addr_text.h"

namespace sd87c {

namespace {

using writer::TranslationRuleRecord;

// Parses the endpoint text; a MalformedAddress becomes a refusal at `at` that quotes the text and
// the parser's reason, as in "/translation_rules/0/endpoint_a: 'any': not an address: 'any'".
TranslationEndpoint endpoint_of(const Json& value, const std::string& at) {
  const std::string& text = string_of(value, at);
  try {
    return writer::parse_translation_endpoint(text);
  } catch (const writer::MalformedAddress& error) {
    refuse(at, "'" + text + "': " + error.what());
  }
}

std::optional<Json> endpoint_json(const View& view, uint32_t offset) {
  TranslationEndpoint endpoint;
  // The fixed-part bytes are copied out with memcpy rather than cast in place, so the payload
  // offset needs no alignment for TranslationEndpoint.
  std::memcpy(&endpoint, view.payload + offset, sizeof endpoint);
  // An empty optional, for bytes no endpoint text gives, leaves the key out of the dump, and the
  // raw differences then carry those bytes.
  return writer::format_translation_endpoint(endpoint);
}

std::vector<unsigned> direction_codes(const Json& value, const std::string& at) {
  std::vector<unsigned> codes;
  const Json& array = array_of(value, at);
  for (size_t i = 0; i < array.size(); ++i) {
    // Each code must be an integer from 0 to kDirectionCodes - 1; with two codes, 2 is refused as
    // out of range (0 to 1).
    const auto code = static_cast<unsigned>(
        json_integer(array[i], element(at, i), writer::translation_rule::kDirectionCodes - 1, "direction code"));
    // A code already seen is refused at its second position: [0,0] fails at element 1.
    if (std::ranges::find(codes, code) != codes.end()) {
      refuse(element(at, i), "direction code " + std::to_string(code) + " given twice");
    }
    codes.push_back(code);
  }
  return codes;
}

// Hex, or null for an empty item.
Json hex_or_null(std::span<const uint8_t> bytes) { return bytes.empty() ? Json(nullptr) : Json(hex(bytes)); }

// Each entry pairs a JSON key with how compile writes it into the record and how dump reads it
// back from the view; the known-field check also uses this table, in this order.
const RecordField<TranslationRuleRecord> kTranslationRuleFields[] = {
    {"condition",
     [](TranslationRuleRecord& r, const Json& v, const std::string& at) { r.condition(condition_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return condition_json(v, writer::translation_rule::kCondition); }},
    {"endpoint_a",
     [](TranslationRuleRecord& r, const Json& v, const std::string& at) { r.endpoint_a(endpoint_of(v, at)); },
     [](const View& v) { return endpoint_json(v, writer::translation_rule::kEndpointA); }},
    {"endpoint_b",
     [](TranslationRuleRecord& r, const Json& v, const std::string& at) { r.endpoint_b(endpoint_of(v, at)); },
     [](const View& v) { return endpoint_json(v, writer::translation_rule::kEndpointB); }},
    {"directions",
     [](TranslationRuleRecord& r, const Json& v, const std::string& at) {
       // Only the listed codes are switched on; codes the array leaves out keep the builder's
       // value.
       for (unsigned code : direction_codes(v, at)) r.enabled(code, true);
     },
     [](const View& v) -> std::optional<Json> {
       Json codes = Json::array();
       for (uint32_t code = 0; code < writer::translation_rule::kDirectionCodes; ++code) {
         // Any nonzero enable byte counts as on, so a byte of 9 dumps as its code while the raw
         // differences keep the 9 itself.
         if (v.payload[writer::translation_rule::kEnables + code] != 0) codes.push_back(code);
       }
       return codes;
     }},
    {"opaque",
     [](TranslationRuleRecord& r, const Json& v, const std::string& at) {
       if (!v.is_null()) put_blob(r, writer::translation_rule::kOpaqueBlob, bytes_of_hex(v, at));
     },
     [](const View& v) -> std::optional<Json> { return hex_or_null(v.blob(writer::translation_rule::kOpaqueBlob)); }},
    {"opaque_items",
     [](TranslationRuleRecord& r, const Json& v, const std::string& at) {
       if (v.is_null()) return;
       std::vector<Bytes> items;
       const Json& array = array_of(v, at);
       for (size_t i = 0; i < array.size(); ++i) items.push_back(bytes_of_hex(array[i], element(at, i)));
       // Null and an empty array both write no item array, and dump prints an empty one as null;
       // single items may still be empty, as "" gives.
       if (!items.empty()) r.opaque_items(items);
     },
     [](const View& v) -> std::optional<Json> {
       const auto items = v.items(writer::translation_rule::kOpaqueArray);
       if (items.empty()) return Json(nullptr);
       Json array = Json::array();
       for (const auto& item : items) array.push_back(hex(item));
       return array;
     }},
};

}  // namespace

TranslationRuleRecord compile_translation_rule(const Json& rule, const std::string& path) {
  // RuleActions is allowed here but compiled outside the table, as a nested record.
  check_field_names(rule, kTranslationRuleFields, {"RuleActions"}, path, "a translation rule");
  TranslationRuleRecord record;
  // Starting from "any" gives a rule without a condition one anyway; a given condition overwrites
  // it.
  record.condition(writer::parse_net_addr_condition("any"));
  compile_fields_into(record, kTranslationRuleFields, rule, path);
  if (rule.contains("RuleActions") && !rule["RuleActions"].is_null()) {
    record.actions(compile_rule_actions(rule["RuleActions"], path + "/RuleActions"));
  }
  // Raw overrides go last, so their bytes replace whatever the named fields wrote.
  if (rule.contains("raw")) apply_raw(record, rule["raw"], path + "/raw");
  return record;
}

Json dump_translation_rule(const UCHAR* payload, ULONG64 size, const std::string& path) {
  const View view{payload, size, &kLayoutTranslationRule};
  Json rule = Json::object();
  dump_fields_into(rule, kTranslationRuleFields, view);
  const auto actions = view.blob(writer::translation_rule::kActions);
  // The nested block is validated before it is read; an empty block means no actions and dumps as
  // null.
  if (!actions.empty() && !RecordLayout_Validate(actions.data(), actions.size(), &kLayoutRuleActions)) {
    throw DumpError(path + "/RuleActions: the nested record is malformed (Corbel refuses the rule)");
  }
  rule["RuleActions"] =
      actions.empty() ? Json(nullptr) : dump_rule_actions(View{actions.data(), actions.size(), &kLayoutRuleActions});
  // Every value above compiles, so the record rebuilds.
  const Json raw = raw_differences(view, compile_translation_rule(rule, path));
  // The raw key appears only when the named fields leave some bytes different, so ordinary rules
  // dump without it.
  if (!raw.empty()) rule["raw"] = raw;
  return rule;
}

}  // namespace sd87c
