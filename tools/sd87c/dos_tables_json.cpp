// The DoS service rules and thresholds of an IDSConfig as JSON. See dos_tables_json.h.

#include "dos_tables_json.h"

#include <limits>
#include <vector>

#include "common/bytes.h"
#include "record_json.h"

namespace sd87c {

namespace {

using sd87::writer::DoSServiceRule;
using sd87::writer::DoSThreshold;

// Bits of each service rule's leading u32 that say which optional fields are set. The dump reads a
// field only when its bit is set.
constexpr uint32_t kMatchFamily = 0x01;
constexpr uint32_t kMatchProtocol = 0x02;
constexpr uint32_t kMatchPorts = 0x04;

// Refuses any value that is not an object, and any key outside known, listing the known names in
// the message. On success it returns the same value.
const Json& object_of(const Json& value, const std::string& at, std::initializer_list<std::string_view> known,
                      std::string_view what) {
  if (!value.is_object()) refuse(at, std::string("expected an object, got ") + value.type_name());
  for (const auto& [key, field] : value.items()) {
    if (std::ranges::find(known, key) != known.end()) continue;
    std::string names;
    for (std::string_view name : known) names += (names.empty() ? "" : ", ") + std::string(name);
    refuse(at + "/" + pointer_token(key), "unknown field of " + std::string(what) + " (known: " + names + ")");
  }
  return value;
}

// Each field that is present sets its flag bit. For {"rule_id": 9} the flags stay 0, and family,
// protocol and ports keep their defaults.
DoSServiceRule service_rule_of(const Json& value, const std::string& at) {
  const Json& object = object_of(value, at, {"rule_id", "family", "protocol", "ports"}, "a DoS service rule");
  DoSServiceRule rule;
  if (object.contains("rule_id")) rule.rule_id = u32_of(object["rule_id"], at + "/rule_id");
  if (object.contains("family")) {
    rule.flags |= kMatchFamily;
    // Family is refused above 65535 and protocol above 255, so the narrowing casts keep every
    // accepted value.
    rule.family = static_cast<uint16_t>(
        json_integer(object["family"], at + "/family", std::numeric_limits<uint16_t>::max(), "u16"));
  }
  if (object.contains("protocol")) {
    rule.flags |= kMatchProtocol;
    rule.protocol = static_cast<uint8_t>(
        json_integer(object["protocol"], at + "/protocol", std::numeric_limits<uint8_t>::max(), "u8"));
  }
  if (object.contains("ports")) {
    const std::string& text = string_of(object["ports"], at + "/ports");
    // An empty result means the text is not a valid range, for example "90-80".
    const auto range = parse_port_range(text);
    if (!range) {
      refuse(at + "/ports", "'" + text + "' is not a port range 'first-last' (0 to 65535, first <= last)");
    }
    rule.flags |= kMatchPorts;
    rule.first_port = range->first;
    rule.last_port = range->second;
  }
  return rule;
}

}  // namespace

Bytes compile_dos_service_rules(const Json& value, const std::string& path) {
  const Json& list = array_of(value, path);
  std::vector<DoSServiceRule> rules;
  for (size_t index = 0; index < list.size(); ++index)
    rules.push_back(service_rule_of(list[index], element(path, index)));
  return sd87::writer::dos_service_rules(rules);
}

Json dump_dos_service_rules(std::span<const uint8_t> bytes) {
  Json rules = Json::array();
  // Only whole entries are read, and trailing bytes shorter than one entry are ignored. The field
  // offsets match the service rule layout the writer produces.
  for (size_t at = 0; at + sd87::writer::kDoSServiceRuleSize <= bytes.size(); at += sd87::writer::kDoSServiceRuleSize) {
    const uint8_t* rule = bytes.data() + at;
    const uint32_t flags = read_le32(rule);
    Json object = Json::object();
    object["rule_id"] = read_le32(rule + 11);
    if ((flags & kMatchFamily) != 0) object["family"] = read_le16(rule + 4);
    if ((flags & kMatchProtocol) != 0) object["protocol"] = rule[6];
    if ((flags & kMatchPorts) != 0) {
      object["ports"] = std::to_string(read_le16(rule + 7)) + "-" + std::to_string(read_le16(rule + 9));
    }
    rules.push_back(std::move(object));
  }
  return rules;
}

Bytes compile_dos_thresholds(const Json& value, const std::string& path) {
  const Json& list = array_of(value, path);
  std::vector<DoSThreshold> entries;
  for (size_t index = 0; index < list.size(); ++index) {
    const std::string at = element(path, index);
    const Json& object = object_of(list[index], at, {"rule_id", "packets", "bytes"}, "a DoS threshold");
    DoSThreshold entry;
    if (object.contains("rule_id")) entry.rule_id = u32_of(object["rule_id"], at + "/rule_id");
    if (object.contains("packets")) entry.packets = u32_of(object["packets"], at + "/packets");
    if (object.contains("bytes")) {
      entry.bytes = json_integer(object["bytes"], at + "/bytes", std::numeric_limits<uint64_t>::max(), "u64");
    }
    // Rule IDs must strictly ascend, so a repeated ID is refused as well. For example, 7 following
    // 7 is refused, and so are two entries that both omit rule_id, since they share the default.
    if (!entries.empty() && entry.rule_id <= entries.back().rule_id) {
      refuse(at + "/rule_id", "rule IDs must ascend (" + std::to_string(entry.rule_id) + " follows " +
                                  std::to_string(entries.back().rule_id) + ")");
    }
    entries.push_back(entry);
  }
  return sd87::writer::dos_thresholds(entries);
}

Json dump_dos_thresholds(std::span<const uint8_t> bytes) {
  Json entries = Json::array();
  // Thresholds carry no flags, so every entry is dumped with all three fields, zeros included.
  for (size_t at = 0; at + sd87::writer::kDoSThresholdSize <= bytes.size(); at += sd87::writer::kDoSThresholdSize) {
    const uint8_t* entry = bytes.data() + at;
    entries.push_back(
        {{"rule_id", read_le32(entry)}, {"packets", read_le32(entry + 4)}, {"bytes", read_le64(entry + 8)}});
  }
  return entries;
}

}  // namespace sd87c
