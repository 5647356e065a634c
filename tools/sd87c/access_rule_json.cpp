// Access rules in the JSON policy. See access_rule_json.h.

#include "access_rule_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>

#include "base/text.h"
#include "common/bytes.h"
#include "sd87/expression_writer.h"
#include "sd87/net_addr_text.h"
#include "sd87/record_layout.h"

namespace sd87c {

namespace {

using writer::AccessRuleRecord;
using writer::RecordBuilder;
using writer::RuleActionsRecord;

// The loader clears the service name's 16th unit.
constexpr uint32_t kAccessServiceNameUnits = writer::access_rule::kServiceUnits - 1;

// The array's index is the day's number in a schedule window: mon is 0 and sun is 6.
constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// Each marker is eight characters long, the same as the half of a 16-byte identifier that
// parse_connection fills.
constexpr std::string_view kMediumMarkers[] = {"ETHERNET", "WANADAPT"};

// ---- JSON values

// Each string element through `parse`, which gives nullopt for text it refuses.
template <typename T, typename Parse>
std::vector<T> parsed_elements(const Json& value, const std::string& at, Parse parse, std::string_view expected) {
  // The result keeps the JSON array's order. For a failing element, refuse is given that element's
  // own path, for example at + "/2".
  std::vector<T> result;
  const Json& array = array_of(value, at);
  for (size_t i = 0; i < array.size(); ++i) {
    const std::string& text = string_of(array[i], element(at, i));
    auto parsed = parse(text);
    if (!parsed) refuse(element(at, i), "'" + text + "' is not " + std::string(expected));
    result.push_back(std::move(*parsed));
  }
  return result;
}

// An empty list leaves the array reference unwritten.
void put_array(RecordBuilder& record, uint32_t ref, const std::vector<Bytes>& items) {
  if (!items.empty()) record.array(ref, items);
}

Json identifiers_json(std::span<const uint8_t> set, std::string (*format)(const Identifier&)) {
  Json list = Json::array();
  // Identifiers are read in steps of 16 bytes. If the last step is incomplete, for example the
  // last 4 bytes of a 36-byte set, it is left out.
  for (size_t i = 0; i + 16 <= set.size(); i += 16) list.push_back(format(identifier_at(set.data() + i)));
  return list;
}

// ---- The rule's fields, in the order compile writes them: the order decides the variable part's
// layout, so the same JSON gives the same blob whatever its key order.

std::vector<Bytes> sid_items(const Json& value, const std::string& at, uint8_t kind) {
  // Each SID is turned into binary form and then wrapped as an item of the given kind.
  std::vector<Bytes> items;
  for (const Bytes& sid : parsed_elements<Bytes>(value, at, parse_sid, "a SID (S-1-...)")) {
    items.push_back(writer::sid_item(kind, sid));
  }
  return items;
}

Json sids_json(const View& view, uint32_t ref) {
  Json list = Json::array();
  for (const auto item : view.items(ref)) {
    // The SID the system compares: at item + 13 + offset, length bytes.
    std::optional<std::string> text;
    // The offset is read at byte 5 and the length at byte 1. The two 32-bit values are added in 64
    // bits, so 13 + offset + length cannot wrap. If the item is too short, or the SID does not
    // format, the entry is "", which keeps the list as long as the array.
    if (item.size() >= 13) {
      const uint64_t offset = read_le32(item.data() + 5);
      const uint64_t length = read_le32(item.data() + 1);
      if (13 + offset + length <= item.size()) text = format_sid(item.subspan(13 + offset, length));
    }
    list.push_back(text.value_or(""));
  }
  return list;
}

// Each a zero-terminated UTF-16 item.
std::vector<Bytes> application_patterns(const Json& value, const std::string& at) {
  std::vector<Bytes> patterns;
  const Json& array = array_of(value, at);
  for (size_t i = 0; i < array.size(); ++i) {
    // The text is converted to UTF-16 and written as an item by writer::utf16.
    patterns.push_back(writer::utf16(platform::to_utf16(string_of(array[i], element(at, i)))));
  }
  return patterns;
}

Json application_json(const View& view, uint32_t ref) {
  Json list = Json::array();
  // This is the reverse of application_patterns: each item's units are read back into text.
  for (const auto item : view.items(ref)) list.push_back(text_of_units(item.data(), item.size()));
  return list;
}

Bytes payload_pattern(const Json& value, const std::string& at) {
  // The object must have exactly one key, and that key must be "text" or "utf16". For example,
  // {"text": "a", "utf16": "b"} is refused.
  if (!value.is_object() || value.size() != 1 || !(value.contains("text") || value.contains("utf16"))) {
    refuse(at, "expected {\"text\": ...} (8-bit characters) or {\"utf16\": ...}");
  }
  if (value.contains("utf16"))
    return writer::utf16_pattern_item(platform::to_utf16(string_of(value["utf16"], at + "/utf16")));
  std::string eight_bit;
  // Each character must fit in one byte. "é" (U+00E9) becomes byte 0xE9, while "€" (U+20AC), and
  // any character outside the BMP (which becomes surrogates above 0xFF), is refused.
  for (char16_t unit : platform::to_utf16(string_of(value["text"], at + "/text"))) {
    if (unit > 0xFF) refuse(at + "/text", "an 8-bit pattern holds characters U+0000 to U+00FF only");
    eight_bit.push_back(static_cast<char>(unit));
  }
  return writer::text_pattern_item(eight_bit);
}

Json payload_pattern_json(std::span<const uint8_t> item) {
  // An item shorter than its 8-byte header dumps as empty text.
  if (item.size() < 8) return Json{{"text", ""}};
  const uint32_t characters = read_le32(item.data() + 4);
  const auto body = item.subspan(8);
  // A first byte of 0 marks 8-bit text. The character count at offset 4 is capped by the bytes
  // that follow, and each byte becomes the unit of the same value. Otherwise the text is UTF-16
  // little-endian, and the loop stops at whichever runs out first, the count or the whole units.
  if (item[0] == 0) {
    std::u16string units;
    for (size_t i = 0; i < std::min<size_t>(characters, body.size()); ++i) units.push_back(body[i]);
    return Json{{"text", platform::to_utf8(units)}};
  }
  std::u16string units;
  for (size_t i = 0; i < characters && 2 * i + 1 < body.size(); ++i) units.push_back(read_le16(body.data() + 2 * i));
  return Json{{"utf16", platform::to_utf8(units)}};
}

Bytes guid_set(const Json& value, const std::string& at, std::optional<Identifier> (*parse)(std::string_view),
               std::string_view expected) {
  // Each element is parsed with `parse`, whose failure message uses `expected`, and the parsed
  // identifiers are then built into a set.
  return writer::identifier_set(parsed_elements<Identifier>(value, at, parse, expected));
}

// The windows, or nothing when the bytes are not whole windows that print (schedule_bytes then
// carries them).
std::optional<Json> schedule_json(std::span<const uint8_t> bytes) {
  // If the bytes are not a whole number of windows, or any window does not format, the result is
  // nullopt. The schedule_bytes dumper then gives the same bytes in hex, so only one of the two
  // keys gets a value.
  if (bytes.size() % writer::kScheduleWindowSize != 0) return std::nullopt;
  Json windows = Json::array();
  for (size_t i = 0; i < bytes.size(); i += writer::kScheduleWindowSize) {
    const auto text = format_schedule_window(bytes.subspan(i, writer::kScheduleWindowSize));
    if (!text) return std::nullopt;
    windows.push_back(*text);
  }
  return windows;
}

constexpr std::string_view kConnectionShape = "a GUID {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, ETHERNET or WANADAPT";

// Each entry is a JSON key, how to compile its value into the record, and how to read it back from
// a View. The order of the entries is the order in which compile writes them. Each pair,
// schedule/schedule_bytes and expression/expression_bytes, has dumpers that give a value in
// opposite cases.
const RecordField<AccessRuleRecord> kAccessRuleFields[] = {
    {"local", [](AccessRuleRecord& r, const Json& v, const std::string& at) { r.local(condition_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return condition_json(v, writer::access_rule::kLocal); }},
    {"remote", [](AccessRuleRecord& r, const Json& v, const std::string& at) { r.remote(condition_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return condition_json(v, writer::access_rule::kRemote); }},
    {"ether_type",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       // json_integer takes values from 0 up to UINT16_MAX, so the narrowing cast cannot lose
       // bits.
       r.ether_type(static_cast<uint16_t>(json_integer(v, at, UINT16_MAX, "u16")));
     },
     [](const View& v) -> std::optional<Json> { return read_le16(v.payload + writer::access_rule::kEtherType); }},
    {"service",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       const std::u16string name = platform::to_utf16(string_of(v, at));
       // The limit counts UTF-16 units, so a character outside the BMP takes two of the 15.
       if (name.size() > kAccessServiceNameUnits) refuse(at, "a service name has at most 15 characters");
       r.service(name);
     },
     [](const View& v) -> std::optional<Json> {
       // The whole fixed field is read, but the text is cut at 15 units, the same limit that
       // compile checks.
       return text_of_units(v.payload + writer::access_rule::kService, 2 * writer::access_rule::kServiceUnits,
                            kAccessServiceNameUnits);
     }},
    {"class", [](AccessRuleRecord& r, const Json& v, const std::string& at) { r.rule_class(u32_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return v.u32(writer::access_rule::kClass); }},
    {"policy_modes", [](AccessRuleRecord& r, const Json& v, const std::string& at) { r.policy_modes(u32_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return v.u32(writer::access_rule::kPolicyModes); }},
    {"directions",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       std::set<unsigned> codes;
       const Json& array = array_of(v, at);
       for (size_t i = 0; i < array.size(); ++i) {
         // Codes range from 0 to kDirectionCodes - 1, and a repeated code is refused. Every code
         // gets one byte, set to 1 or 0. Input [2, 0] dumps back as [0, 2], because the dumper
         // walks the codes in ascending order.
         const auto code = static_cast<unsigned>(
             json_integer(array[i], element(at, i), writer::access_rule::kDirectionCodes - 1, "direction code"));
         if (!codes.insert(code).second) refuse(element(at, i), "direction " + std::to_string(code) + " given twice");
       }
       for (unsigned code = 0; code < writer::access_rule::kDirectionCodes; ++code)
         r.set_u8(writer::access_rule::kDirections + code, codes.contains(code) ? 1 : 0);
     },
     [](const View& v) -> std::optional<Json> {
       Json codes = Json::array();
       for (unsigned code = 0; code < writer::access_rule::kDirectionCodes; ++code) {
         if (v.payload[writer::access_rule::kDirections + code] != 0) codes.push_back(code);
       }
       return codes;
     }},
    {"subject_condition",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) { r.subject_condition(u32_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return v.u32(writer::access_rule::kSubjectCondition); }},
    {"object_names",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       // The text is stored zero-terminated in UTF-16 and dumped back through text_of_units.
       put_blob(r, writer::access_rule::kObjectNames, terminated_units(string_of(v, at)));
     },
     [](const View& v) -> std::optional<Json> {
       const auto text = v.blob(writer::access_rule::kObjectNames);
       return text_of_units(text.data(), text.size());
     }},
    {"user_names",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       put_blob(r, writer::access_rule::kUserNames, terminated_units(string_of(v, at)));
     },
     [](const View& v) -> std::optional<Json> {
       const auto text = v.blob(writer::access_rule::kUserNames);
       return text_of_units(text.data(), text.size());
     }},
    {"subject_identifiers",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       put_blob(r, writer::access_rule::kSubjectIdentifiers, guid_set(v, at, parse_guid, kGuidShape));
     },
     [](const View& v) -> std::optional<Json> {
       return identifiers_json(v.blob(writer::access_rule::kSubjectIdentifiers), format_guid);
     }},
    {"user_sids",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       put_array(r, writer::access_rule::kUserSids, sid_items(v, at, writer::kUserSidItem));
     },
     [](const View& v) -> std::optional<Json> { return sids_json(v, writer::access_rule::kUserSids); }},
    {"process_sids",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       put_array(r, writer::access_rule::kProcessSids, sid_items(v, at, writer::kProcessSidItem));
     },
     [](const View& v) -> std::optional<Json> { return sids_json(v, writer::access_rule::kProcessSids); }},
    {"level_mode", [](AccessRuleRecord& r, const Json& v, const std::string& at) { r.level_mode(u32_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return v.u32(writer::access_rule::kLevelMode); }},
    {"level", [](AccessRuleRecord& r, const Json& v, const std::string& at) { r.level(u32_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return v.u32(writer::access_rule::kLevel); }},
    {"schedule",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       // Each element must match "ddd HH:MM-HH:MM" exactly, with the day in lower case.
       const auto windows = parsed_elements<writer::ScheduleWindow>(
           v, at, parse_schedule_window, "a window \"mon 08:00-17:30\" (mon ... sun, HH:MM-HH:MM)");
       // The check takes a time from the start to the end, on the window's day alone.
       for (size_t i = 0; i < windows.size(); ++i) {
         // Both ends are compared in minutes since midnight. For "mon 22:00-02:00", 1320 > 120, so
         // it is refused and must be written as "mon 22:00-23:59" and "tue 00:00-02:00". A window
         // whose start equals its end passes.
         if (windows[i].start_hour * 60 + windows[i].start_minute > windows[i].end_hour * 60 + windows[i].end_minute) {
           refuse(element(at, i), "'" + v[i].get<std::string>() +
                                      "' ends before it starts, so it never matches (a window across midnight is "
                                      "two windows, one on each day)");
         }
       }
       // An empty list writes no schedule at all.
       if (!windows.empty()) r.schedule(windows);
     },
     [](const View& v) { return schedule_json(v.blob(writer::access_rule::kSchedule)); }},
    {"schedule_bytes",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       // These are raw bytes for a schedule that does not print as windows. compile_access_rule
       // refuses a rule that has both this key and schedule.
       put_blob(r, writer::access_rule::kSchedule, bytes_of_hex(v, at));
     },
     [](const View& v) -> std::optional<Json> {
       const auto bytes = v.blob(writer::access_rule::kSchedule);
       if (schedule_json(bytes)) return std::nullopt;
       return hex(bytes);
     }},
    {"payload_patterns",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       std::vector<Bytes> items;
       const Json& array = array_of(v, at);
       for (size_t i = 0; i < array.size(); ++i) items.push_back(payload_pattern(array[i], element(at, i)));
       put_array(r, writer::access_rule::kPayloadPatterns, items);
     },
     [](const View& v) -> std::optional<Json> {
       Json patterns = Json::array();
       for (const auto item : v.items(writer::access_rule::kPayloadPatterns))
         patterns.push_back(payload_pattern_json(item));
       return patterns;
     }},
    {"expression",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       // An empty expression writes nothing. The expression dumper prints an empty blob as "", so
       // the value round-trips.
       const std::string& text = string_of(v, at);
       if (text.empty()) return;
       try {
         r.expression(text);
       } catch (const writer::MalformedExpression& error) {
         // The parser's message becomes the refusal for this field's path.
         refuse(at, error.what());
       }
     },
     [](const View& v) -> std::optional<Json> {
       const auto stored = v.blob(writer::access_rule::kExpression);
       if (stored.empty()) return "";
       // If stored bytes do not print as an expression, this key gets no value and
       // expression_bytes carries them as hex.
       const auto text = writer::print_expression(stored);
       return text ? std::optional<Json>(*text) : std::nullopt;
     }},
    {"expression_bytes",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       put_blob(r, writer::access_rule::kExpression, bytes_of_hex(v, at));
     },
     [](const View& v) -> std::optional<Json> {
       const auto stored = v.blob(writer::access_rule::kExpression);
       // This is the reverse of the expression dumper: it gives hex only when the blob is not
       // empty and does not print.
       if (stored.empty() || writer::print_expression(stored)) return std::nullopt;
       return hex(stored);
     }},
    {"connection_mode",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) { r.connection_mode(u32_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return v.u32(writer::access_rule::kConnectionMode); }},
    {"connections_include",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       // Each element is a GUID or a medium marker, parsed by parse_connection.
       put_blob(r, writer::access_rule::kConnectionInclude, guid_set(v, at, parse_connection, kConnectionShape));
     },
     [](const View& v) -> std::optional<Json> {
       return identifiers_json(v.blob(writer::access_rule::kConnectionInclude), format_connection);
     }},
    {"connections_exclude",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       put_blob(r, writer::access_rule::kConnectionExclude, guid_set(v, at, parse_connection, kConnectionShape));
     },
     [](const View& v) -> std::optional<Json> {
       return identifiers_json(v.blob(writer::access_rule::kConnectionExclude), format_connection);
     }},
    {"application_mode",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) { r.application_mode(u32_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return v.u32(writer::access_rule::kApplicationMode); }},
    {"applications_include",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       // A list of patterns written as zero-terminated UTF-16 items, with the exclude list in its
       // own array.
       put_array(r, writer::access_rule::kApplicationInclude, application_patterns(v, at));
     },
     [](const View& v) -> std::optional<Json> {
       return application_json(v, writer::access_rule::kApplicationInclude);
     }},
    {"applications_exclude",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       put_array(r, writer::access_rule::kApplicationExclude, application_patterns(v, at));
     },
     [](const View& v) -> std::optional<Json> {
       return application_json(v, writer::access_rule::kApplicationExclude);
     }},
    {"action",
     [](AccessRuleRecord& r, const Json& v, const std::string& at) {
       // "allow" is stored as 1 and "deny" as 0. Any other word is refused, and a number is stored
       // as it is.
       if (v.is_string()) {
         const std::string& word = v.get_ref<const std::string&>();
         if (word != "allow" && word != "deny") refuse(at, "'" + word + "' is not allow, deny or a number");
         r.action(word == "allow" ? 1 : 0);
         return;
       }
       r.action(u32_of(v, at));
     },
     [](const View& v) -> std::optional<Json> {
       const uint32_t action = v.u32(writer::access_rule::kAction);
       // A value other than 0 or 1 dumps as a number, so it compiles back to the same value.
       return action == 1 ? Json("allow") : action == 0 ? Json("deny") : Json(action);
     }},
    {"result", [](AccessRuleRecord& r, const Json& v, const std::string& at) { r.result(u32_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return v.u32(writer::access_rule::kResult); }},
    {"rule_id", [](AccessRuleRecord& r, const Json& v, const std::string& at) { r.rule_id(guid_of(v, at)); },
     [](const View& v) -> std::optional<Json> {
       return format_guid(identifier_at(v.payload + writer::access_rule::kRuleId));
     }},
    {"group", [](AccessRuleRecord& r, const Json& v, const std::string& at) { r.group_id(u32_of(v, at)); },
     [](const View& v) -> std::optional<Json> { return v.u32(writer::access_rule::kGroup); }},
};

}  // namespace

// ---- RuleActions

RuleActionsRecord compile_rule_actions(const Json& object, const std::string& path) {
  // Unknown keys are refused before anything is built, so a typo such as "beeps" is reported
  // rather than ignored.
  if (!object.is_object()) refuse(path, std::string("expected an object, got ") + object.type_name());
  static constexpr std::string_view kNames[] = {"id", "report", "pipeline", "beep", "command_line", "raw"};
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(kNames, key) == std::end(kNames)) {
      refuse(path + "/" + key, "unknown field of RuleActions (known: id, report, pipeline, beep, command_line, raw)");
    }
  }
  RuleActionsRecord block;
  if (object.contains("id")) block.rule_id(guid_of(object["id"], path + "/id"));
  uint8_t flags = 0;
  const std::pair<std::string_view, uint8_t> bits[] = {{"report", writer::rule_actions::kReport},
                                                       {"pipeline", writer::rule_actions::kPipeline},
                                                       {"beep", writer::rule_actions::kBeep}};
  for (const auto& [name, bit] : bits) {
    const std::string key(name);
    // A flag that is missing counts as false. For example, report true and beep true sets kReport
    // | kBeep.
    if (object.contains(key) && json_bool(object[key], path + "/" + key)) flags |= bit;
  }
  block.flags(flags);
  if (object.contains("command_line")) {
    put_blob(block, writer::rule_actions::kCommandLine,
             terminated_units(string_of(object["command_line"], path + "/command_line")));
  }
  // raw is applied last, after every named field, so its bytes are the final word.
  if (object.contains("raw")) apply_raw(block, object["raw"], path + "/raw");
  return block;
}

Json dump_rule_actions(const View& view) {
  const uint8_t flags = view.payload[writer::rule_actions::kFlags];
  const auto command_line = view.blob(writer::rule_actions::kCommandLine);
  // The id, the three flags and the command line are always written, even when they are zero or
  // empty.
  Json object = {{"id", format_guid(identifier_at(view.payload + writer::rule_actions::kRuleId))},
                 {"report", (flags & writer::rule_actions::kReport) != 0},
                 {"pipeline", (flags & writer::rule_actions::kPipeline) != 0},
                 {"beep", (flags & writer::rule_actions::kBeep) != 0},
                 {"command_line", text_of_units(command_line.data(), command_line.size())}};
  // Every value above compiles, so the block rebuilds.
  const Json raw = raw_differences(view, compile_rule_actions(object, ""));
  if (!raw.empty()) object["raw"] = raw;
  return object;
}

AccessRuleRecord compile_access_rule(const Json& rule, const std::string& path) {
  // Field names are checked against the table, with RuleActions also allowed.
  check_field_names(rule, kAccessRuleFields, {"RuleActions"}, path, "an access rule");
  for (const auto& [text, bytes] :
       {std::pair{"expression", "expression_bytes"}, std::pair{"schedule", "schedule_bytes"}}) {
    // A rule may give each field pair in only one form, text or bytes. If it gives both, the
    // refusal points at the bytes key.
    if (rule.contains(text) && rule.contains(bytes)) {
      refuse(path + "/" + bytes, std::string("a rule has either ") + text + " or " + bytes);
    }
  }
  AccessRuleRecord record;
  // local and remote start as "any", so a rule that leaves them out still compares addresses. The
  // fields then overwrite them when given.
  const NetAddrCondition any = writer::parse_net_addr_condition("any");
  record.local(any).remote(any);
  // The fields are written first, then the nested RuleActions, then raw, so raw can override any
  // byte the other two set.
  compile_fields_into(record, kAccessRuleFields, rule, path);
  if (rule.contains("RuleActions")) record.actions(compile_rule_actions(rule["RuleActions"], path + "/RuleActions"));
  if (rule.contains("raw")) apply_raw(record, rule["raw"], path + "/raw");
  return record;
}

Json dump_access_rule(const UCHAR* payload, ULONG64 size, const std::string& path) {
  const View view{payload, size, &kLayoutAccessRule};
  Json rule = Json::object();
  dump_fields_into(rule, kAccessRuleFields, view);
  const auto actions = view.blob(ACCESS_RULE_RULE_ACTIONS_REF);
  if (!actions.empty()) {
    // The nested block is checked against its own layout before it is read. A malformed block
    // makes the whole dump fail with its path.
    if (!RecordLayout_Validate(actions.data(), actions.size(), &kLayoutRuleActions)) {
      throw DumpError(path + "/RuleActions: the nested record is malformed (Corbel refuses the rule)");
    }
    rule["RuleActions"] = dump_rule_actions(View{actions.data(), actions.size(), &kLayoutRuleActions});
  }
  // Texts that do not compile back (a SID that is no SID) leave the difference to dump's note.
  try {
    const Json raw = raw_differences(view, compile_access_rule(rule, path));
    if (!raw.empty()) rule["raw"] = raw;
  } catch (const PolicyError&) {
  }
  return rule;
}

std::optional<Identifier> parse_connection(std::string_view text) {
  // A marker takes bytes 8 to 15 of the identifier, and bytes 0 to 7 stay zero. "ETHERNET" is
  // therefore eight zero bytes followed by its letters.
  if (std::ranges::find(kMediumMarkers, text) != std::end(kMediumMarkers)) {
    Identifier id{};
    std::copy(text.begin(), text.end(), id.begin() + 8);
    return id;
  }
  return parse_guid(text);
}

std::string format_connection(const Identifier& bytes) {
  for (const std::string_view marker : kMediumMarkers) {
    // The check needs both halves to match: zeros first, then the marker's eight letters. Any
    // other identifier formats as a GUID.
    if (std::all_of(bytes.begin(), bytes.begin() + 8, [](uint8_t b) { return b == 0; }) &&
        std::equal(marker.begin(), marker.end(), bytes.begin() + 8)) {
      return std::string(marker);
    }
  }
  return format_guid(bytes);
}

std::optional<Bytes> parse_sid(std::string_view text) {
  // The numbers are split at dashes after "S-". An empty part, such as "S-1-5-" or "S--1", or a
  // part that is not wholly digits, gives nullopt.
  if (!text.starts_with("S-")) return std::nullopt;
  std::vector<uint64_t> numbers;
  size_t start = 2;
  while (start <= text.size()) {
    const size_t dash = std::min(text.find('-', start), text.size());
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data() + start, text.data() + dash, number);
    if (dash == start || error != std::errc{} || end != text.data() + dash) return std::nullopt;
    numbers.push_back(number);
    start = dash + 1;
  }
  // Revision, authority, 1 to 15 sub-authorities.
  if (numbers.size() < 3 || numbers.size() > 17 || numbers[0] != 1 || numbers[1] >= (uint64_t{1} << 48)) {
    return std::nullopt;
  }
  // "S-1-5-18" becomes {1, 1}, then the authority in 6 big-endian bytes {0,0,0,0,0,5}, then 18 as
  // 4 little-endian bytes {18,0,0,0}. That is 12 bytes, which is 8 + 4 × 1.
  Bytes sid{1, static_cast<uint8_t>(numbers.size() - 2)};
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<uint8_t>(numbers[1] >> shift));
  for (size_t i = 2; i < numbers.size(); ++i) {
    if (numbers[i] > UINT32_MAX) return std::nullopt;
    for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<uint8_t>(numbers[i] >> shift));
  }
  return sid;
}

std::optional<std::string> format_sid(std::span<const uint8_t> sid) {
  // The size must be exactly 8 plus 4 bytes for each of the 1 to 15 sub-authorities given in byte
  // 1. This is the same shape parse_sid builds.
  if (sid.size() < 8 || sid[0] != 1 || sid[1] == 0 || sid[1] > 15 || sid.size() != 8 + 4u * sid[1]) return std::nullopt;
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  std::string text = "S-1-";
  text += std::to_string(authority);
  for (size_t i = 8; i < sid.size(); i += 4) text.append("-").append(std::to_string(read_le32(sid.data() + i)));
  return text;
}

std::optional<writer::ScheduleWindow> parse_schedule_window(std::string_view text) {
  // "ddd HH:MM-HH:MM"
  if (text.size() != 15 || text[3] != ' ' || text[6] != ':' || text[9] != '-' || text[12] != ':') return std::nullopt;
  const auto day = std::ranges::find(kDays, text.substr(0, 3));
  if (day == std::end(kDays)) return std::nullopt;
  // from_chars must use both characters, so "8:" and "+8" fail. Hours go up to 23 and minutes up
  // to 59.
  const auto two_digits = [&](size_t at, unsigned most) -> std::optional<uint8_t> {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 2, value);
    if (error != std::errc{} || end != text.data() + at + 2 || value > most) return std::nullopt;
    return static_cast<uint8_t>(value);
  };
  const auto start_hour = two_digits(4, 23), start_minute = two_digits(7, 59);
  const auto end_hour = two_digits(10, 23), end_minute = two_digits(13, 59);
  if (!start_hour || !start_minute || !end_hour || !end_minute) return std::nullopt;
  // The day is its index in kDays. For example, "tue 08:00-17:30" gives {1, 8, 0, 17, 30}.
  return writer::ScheduleWindow{static_cast<uint16_t>(day - std::begin(kDays)), *start_hour, *start_minute, *end_hour,
                                *end_minute};
}

std::optional<std::string> format_schedule_window(std::span<const uint8_t> window) {
  if (window.size() != writer::kScheduleWindowSize) return std::nullopt;
  const uint16_t day = read_le16(window.data());
  // The day is 2 little-endian bytes, and bytes 2 to 5 hold the start hour, start minute, end hour
  // and end minute. These are the same limits parse_schedule_window applies, so every window that
  // prints also parses.
  if (day >= std::size(kDays) || window[2] > 23 || window[3] > 59 || window[4] > 23 || window[5] > 59) {
    return std::nullopt;
  }
  char text[32];
  // The result is always 15 characters, well within the 32-byte buffer.
  std::snprintf(text, sizeof text, "%s %02u:%02u-%02u:%02u", std::string(kDays[day]).c_str(), window[2], window[3],
                window[4], window[5]);
  return text;
}

}  // namespace sd87c
