// Stream filtration rules in the JSON policy. See stream_rule_json.h.

#include "stream_rule_json.h"

#include <algorithm>
#include <optional>

#include "common/bytes.h"

namespace sd87c {

namespace {

using writer::StreamRuleRecord;

std::vector<unsigned> direction_kinds(const Json& value, const std::string& at) {
  std::vector<unsigned> kinds;
  const Json& array = array_of(value, at);
  for (size_t i = 0; i < array.size(); ++i) {
    const auto kind =
        static_cast<unsigned>(json_integer(array[i], element(at, i), kStreamRuleDirectionKinds - 1, "direction kind"));
    // A repeat is refused at the second copy's pointer: [2,2] fails at /directions/1.
    if (std::ranges::find(kinds, kind) != kinds.end())
      refuse(element(at, i), "direction kind " + std::to_string(kind) + " given twice");
    kinds.push_back(kind);
  }
  return kinds;
}

Json directions_json(const View& view) {
  Json kinds = Json::array();
  for (uint32_t kind = 0; kind < kStreamRuleDirectionKinds; ++kind) {
    // Any non-zero enable byte lists its kind; a value other than the one the rebuild writes, such
    // as 7, then also comes back as a raw override at its offset.
    if (view.payload[kStreamRuleDirectionEnablesOffset + kind] != 0) kinds.push_back(kind);
  }
  return kinds;
}

void set_option(StreamRuleRecord& record, UCHAR bit, const Json& value, const std::string& at) {
  const bool on = json_bool(value, at);
  // Reads the byte, changes one bit and writes it back, so each option key touches only its own
  // bit, and false clears it while leaving the others.
  const uint8_t options = record.u8(kStreamRuleOptionsOffset);
  record.options(static_cast<uint8_t>(on ? options | bit : options & ~bit));
}

// Report is the action a default record carries: "action": "report" compiles to the same bytes as
// a rule without an action.
constexpr uint32_t kReportAction = 0;

// Table order sets the compile order and the known-field list in refusals; side0 and side0_bytes,
// like side1 and side1_bytes, write one reference, which compile_stream_rule keeps from being
// given twice.
const RecordField<StreamRuleRecord> kStreamRuleFields[] = {
    {"rule_id", [](StreamRuleRecord& r, const Json& v, const std::string& at) { r.rule_id(guid_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return format_guid(identifier_at(v.payload + kStreamRuleIdOffset)); }},
    {"directions",
     [](StreamRuleRecord& r, const Json& v, const std::string& at) { r.directions(direction_kinds(v, at)); },
     [](const View& v) -> std::optional<Json> { return directions_json(v); }},
    {"case_insensitive",
     [](StreamRuleRecord& r, const Json& v, const std::string& at) {
       set_option(r, kStreamRuleOptionCaseInsensitive, v, at);
     },
     [](const View& v) -> std::optional<Json> {
       return (v.payload[kStreamRuleOptionsOffset] & kStreamRuleOptionCaseInsensitive) != 0;
     }},
    {"star_pieces",
     [](StreamRuleRecord& r, const Json& v, const std::string& at) {
       set_option(r, kStreamRuleOptionStarPieces, v, at);
     },
     [](const View& v) -> std::optional<Json> {
       return (v.payload[kStreamRuleOptionsOffset] & kStreamRuleOptionStarPieces) != 0;
     }},
    {"any_byte",
     [](StreamRuleRecord& r, const Json& v, const std::string& at) { set_option(r, kStreamRuleOptionAnyByte, v, at); },
     [](const View& v) -> std::optional<Json> {
       return (v.payload[kStreamRuleOptionsOffset] & kStreamRuleOptionAnyByte) != 0;
     }},
    {"pattern",
     [](StreamRuleRecord& r, const Json& v, const std::string& at) {
       put_blob(r, kStreamRulePatternRef, eight_bit(v, at));
     },
     [](const View& v) -> std::optional<Json> { return eight_bit_json(v.blob(kStreamRulePatternRef)); }},
    {"side0",
     [](StreamRuleRecord& r, const Json& v, const std::string& at) {
       put_blob(r, kStreamRuleSide0ConditionsRef, condition_texts(v, at));
     },
     [](const View& v) { return conditions_json(v.blob(kStreamRuleSide0ConditionsRef)); }},
    {"side0_bytes",
     [](StreamRuleRecord& r, const Json& v, const std::string& at) {
       put_blob(r, kStreamRuleSide0ConditionsRef, bytes_of_hex(v, at));
     },
     [](const View& v) { return condition_bytes_json(v.blob(kStreamRuleSide0ConditionsRef)); }},
    {"side1",
     [](StreamRuleRecord& r, const Json& v, const std::string& at) {
       put_blob(r, kStreamRuleSide1ConditionsRef, condition_texts(v, at));
     },
     [](const View& v) { return conditions_json(v.blob(kStreamRuleSide1ConditionsRef)); }},
    {"side1_bytes",
     [](StreamRuleRecord& r, const Json& v, const std::string& at) {
       put_blob(r, kStreamRuleSide1ConditionsRef, bytes_of_hex(v, at));
     },
     [](const View& v) { return condition_bytes_json(v.blob(kStreamRuleSide1ConditionsRef)); }},
    {"action",
     [](StreamRuleRecord& r, const Json& v, const std::string& at) {
       // A string must be one of the two words; any other value is read as a u32 through u32_of.
       if (v.is_string()) {
         const std::string& word = v.get_ref<const std::string&>();
         if (word != "block" && word != "report") refuse(at, "'" + word + "' is not block, report or a number");
         r.action(word == "block" ? kStreamRuleActionBlock : kReportAction);
         return;
       }
       r.action(u32_of(v, at));
     },
     [](const View& v) -> std::optional<Json> {
       const uint32_t action = v.u32(kStreamRuleActionOffset);
       // Known values print as their words and other values as numbers, so "action": 7 dumps and
       // compiles back unchanged.
       return action == kStreamRuleActionBlock ? Json("block")
              : action == kReportAction        ? Json("report")
                                               : Json(action);
     }},
    {"flags",
     [](StreamRuleRecord& r, const Json& v, const std::string& at) {
       r.flags(static_cast<uint8_t>(json_integer(v, at, UINT8_MAX, "u8")));
     },
     [](const View& v) -> std::optional<Json> { return v.payload[kStreamRuleFlagsOffset]; }},
};

}  // namespace

StreamRuleRecord compile_stream_rule(const Json& rule, const std::string& path) {
  // Unknown keys are refused before anything compiles, so a misspelt key is reported even when a
  // known field's value is also bad.
  check_field_names(rule, kStreamRuleFields, {}, path, "a stream rule");
  for (const auto& [text, bytes] : {std::pair{"side0", "side0_bytes"}, std::pair{"side1", "side1_bytes"}}) {
    // Both forms of a side write one reference, so giving both is refused at the bytes key.
    if (rule.contains(text) && rule.contains(bytes)) {
      refuse(path + "/" + bytes, std::string("a rule has either ") + text + " or " + bytes);
    }
  }
  StreamRuleRecord record;
  compile_fields_into(record, kStreamRuleFields, rule, path);
  // Raw overrides go after the named fields, so their bytes are written last.
  if (rule.contains("raw")) apply_raw(record, rule["raw"], path + "/raw");
  return record;
}

Json dump_stream_rule(const UCHAR* payload, ULONG64 size, const std::string& path) {
  // The view uses the stream-rule layout; the caller's record must have validated against it.
  const View view{payload, size, &kLayoutStreamFiltrationRule};
  Json rule = Json::object();
  dump_fields_into(rule, kStreamRuleFields, view);
  // Every value above compiles, so the record rebuilds.
  const Json raw = raw_differences(view, compile_stream_rule(rule, path));
  // A record its fields fully rebuild gets no raw key at all.
  if (!raw.empty()) rule["raw"] = raw;
  return rule;
}

}  // namespace sd87c
