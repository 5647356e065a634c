// sd87c's core. See policy.h.

#include "policy.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

#include "access_rule_json.h"
#include "auth_rule_json.h"
#include "base/registry.h"
#include "base/text.h"
#include "block_page_json.h"
#include "common/bytes.h"
#include "dos_tables_json.h"
#include "ids_bases_json.h"
#include "ip_lists_json.h"
#include "pkt_signatures_json.h"
#include "sd87/reader.h"
#include "sd87/record_layout.h"
#include "stream_rule_json.h"
#include "telemetry_json.h"
#include "translation_rule_json.h"
#include "url_lists_json.h"

namespace sd87c {

namespace {

using enum FieldKind;

// The fields the system gives a role, under the writer's names.
constexpr Field kIDSConfigFields[] = {
    {"flags", 0, U8},
    {"intrusion_detection_on", 1, Bit, 0},
    {"detector_enable_bits", 2, U32},
    {"enabled_action_mask", 6, U32},
    {"ip_list_group_flags", 14, U8},
    {"ip_list_group_actions", 15, U32},
    {"host_block_duration_ms", 10, U32},
    {"port_scan_window_ms", 35, U32},
    {"port_scan_threshold_ports", 39, U32},
    {"port_scan_actions", 43, U32},
    {"ddos_threshold_hosts", 47, U32},
    {"ddos_report_flags", 51, U8},
    {"ddos_actions", 52, U32},
    {"dos_window_ms", 56, U32},
    {"dos_actions", 60, U32},
    {"dos_threshold_packets", 64, U32},
    {"dos_threshold_bytes", 68, U64},
    {"arp_request_lifetime_ms", 84, U32},
    {"arp_spoofing_actions", 88, U32},
    {"unsolicited_arp_reply", 92, U8},
    {"half_open_lifetime_ms", 93, U32},
    {"syn_flood_threshold_connections", 97, U32},
    {"syn_flood_actions", 101, U32},
    {"invalid_packet_format_actions", 105, U32},
    {"signature_intrusion_detection_on", kIDSConfigSignatureDetectionOffset, Bit, 0},
    {"second_ip_list_group_flags", kIDSConfigStreamIPListOffset, U8},
    {"second_ip_list_group_actions", kIDSConfigStreamIPListActionOffset, U32},
    {"url_list_flags", kIDSConfigURLListOffset, U8},
    {"url_list_actions", kIDSConfigURLListActionOffset, U32},
    {"inspection_flags", kIDSConfigHttpInspectionOffset, U8},
    {"http_response_inspection_limit", kIDSConfigHttpResponseLimitOffset, U64},
    {"http_request_inspection_limit", kIDSConfigHttpRequestLimitOffset, U64},
    {"raw_stream_signatures_on", kIDSConfigRawStreamSignaturesOffset, Bit, 0},
    {"packet_signatures_on", 202, Bit, 0},
    {"packet_signature_actions", 203, U32},
    {"telemetry_bases_on", kIDSConfigTelemetryFlagsOffset, Bit, 0},
    {"telemetry_address_check", kIDSConfigTelemetryFlagsOffset, Bit, 1},
    {"telemetry_name_check", kIDSConfigTelemetryFlagsOffset, Bit, 2},
    {"telemetry_action", 208, U32},
};

// learning_mode_on and learning_mode_flags share byte 126: the Bit field holds bit 1, and mask
// 0xFD covers the other seven bits, so neither field's value can reach the other's bits.
constexpr Field kCurrentServerPolicyFields[] = {
    {"flags", 0, U8},
    {"UDPVirtualConnectionLifeTime", 5, U32},
    {"audit_max_held_records", 9, U32},
    {"audit_repeat_window", 13, U32},
    {"audit_writer_period", 17, U32},
    {"smb_owner_idle_time", 37, U32},
    {"smb_context_lifetime", 41, U32},
    {"smb_lock_renewal_time", 45, U32},
    {"private_ranges_internal", 79, Flag},
    {"internal_network_test", 80, Flag},
    {"policy_mode", 82, U32},
    {"learning_mode_on", 126, Bit, 1},
    {"learning_mode_flags", 126, Bits, 0, 0xFD},
    {"learning_mode_end_time", 135, U64},
    {"connection_tracking_flags", 171, U8},
    {"connection_tracking_window", 172, U32},
};

// ConfigInformation names one fixed field; its rule-counting items are handled by
// kConfigInformationItems.
constexpr Field kConfigInformationFields[] = {
    {"active_features", 24, U32},
};

// IDSConfig's HTTP port ranges, kept as fixed-size entries behind one reference.
constexpr PortRangesField kIDSConfigPortRanges = {"http_port_ranges", kIDSConfigHttpPortRangesRef};
// The DoS detector's service rules (the exclusion entries) and its threshold table.
constexpr EntryListField kIDSConfigLists[] = {
    {"dos_service_rules", kIDSConfigExclusionEntriesRef, compile_dos_service_rules, dump_dos_service_rules},
    {"dos_thresholds", 76, compile_dos_thresholds, dump_dos_thresholds},
};
// The connection tracking's address list, beside its flags and window.
constexpr ConditionListField kConnectionTrackingAddresses = {"connection_tracking_addresses",
                                                             "connection_tracking_addresses_bytes", 176};

// The items the state record counts rules by.
constexpr ItemsField kConfigInformationItems = {"items", CONFIG_INFORMATION_ITEMS_REF};
// Largest size an item may ask for in build_item: 65535 bytes.
constexpr uint64_t kItemSizeLimit = 0xFFFF;
// Size of an item whose JSON leaves out size.
constexpr uint32_t kItemDefaultSize = 48;

// Factories held by each RecordKind; build_record calls kind.make() for a fresh builder for every
// record, nested ones included.
writer::RecordBuilder make_ids_config() { return writer::IDSConfigRecord(); }
writer::RecordBuilder make_current_server_policy() { return writer::CurrentServerPolicyRecord(); }
writer::RecordBuilder make_config_information() { return writer::ConfigInformationRecord(); }

// Every key build_record accepts for the kind, in the order it tries them, for the unknown-field
// message. A conditions list adds both of its names, since either spelling is accepted.
std::string join_names(const RecordKind& kind) {
  std::string names;
  for (const auto& field : kind.fields) names += (names.empty() ? "" : ", ") + std::string(field.name);
  if (kind.items) names += ", " + std::string(kind.items->name);
  if (kind.port_ranges) names += ", " + std::string(kind.port_ranges->name);
  if (kind.conditions) {
    names += ", " + std::string(kind.conditions->name) + ", " + std::string(kind.conditions->bytes_name);
  }
  for (const auto& list : kind.lists) names += ", " + std::string(list.name);
  if (kind.nested) names += ", " + std::string(kind.nested->name);
  return names;
}

// Upper bound handed to json_integer. A Bits field is bounded to 255 here and then narrowed by its
// mask in set_field. The default serves U64, since Bit and Flag return before reaching this.
uint64_t max_of(FieldKind kind) {
  switch (kind) {
    case U8:
    case Bits:
      return std::numeric_limits<uint8_t>::max();
    case U32:
      return std::numeric_limits<uint32_t>::max();
    default:
      return std::numeric_limits<uint64_t>::max();
  }
}

// Word naming the field's width in range errors, so a u8 value of 300 reads as out of range for a
// u8 field.
std::string_view kind_name(FieldKind kind) {
  switch (kind) {
    case U8:
    case Bits:
      return "u8";
    case U32:
      return "u32";
    case U64:
      return "u64";
    default:
      return "flag";
  }
}

// Writes one JSON value at the field's offset. Bit and Flag take only true or false: Bit changes
// one bit and leaves the rest of the byte, while Flag writes the whole byte as 0 or 1. Numbers are
// range-checked for their width before any write, so a failing value leaves the record unchanged.
void set_field(writer::RecordBuilder& record, const Field& field, const Json& value, const std::string& path) {
  if (field.kind == Bit || field.kind == Flag) {
    const bool on = json_bool(value, path);
    if (field.kind == Bit)
      record.set_bit(field.offset, field.bit, on);
    else
      record.set_u8(field.offset, on ? 1 : 0);
    return;
  }
  const uint64_t number = json_integer(value, path, max_of(field.kind), kind_name(field.kind));
  switch (field.kind) {
    case U8:
      record.set_u8(field.offset, static_cast<uint8_t>(number));
      break;
    case Bits: {
      // A Bits value may use only its mask's bits; with mask 0xFD, the value 2 is refused because
      // bit 1 belongs to another field.
      if ((number & ~uint64_t{field.mask}) != 0) {
        char mask[8];
        // "0x", two hex digits and the terminator fit the eight bytes.
        std::snprintf(mask, sizeof mask, "0x%02X", field.mask);
        throw PolicyError(
            path, value.dump() + " sets bits outside the field's mask " + mask + " (another field names the others)");
      }
      // Read-modify-write: with mask 0xFD, a byte already holding 0x02 and a value of 0x05 give
      // kept = 0x02 and a result of 0x07.
      const auto kept = static_cast<uint8_t>(record.u8(field.offset) & ~field.mask);
      record.set_u8(field.offset, static_cast<uint8_t>(kept | number));
      break;
    }
    case U32:
      record.set_u32(field.offset, static_cast<uint32_t>(number));
      break;
    default:
      record.set_u64(field.offset, number);
      break;
  }
}

// {"id": u32, "size": bytes}, both optional: `size` bytes, the id in the first four.
writer::Bytes build_item(const Json& object, const std::string& path) {
  // An item is an object with at most the keys id and size; a missing key keeps id 0 or the
  // default size, and any other key is refused at its own pointer.
  if (!object.is_object()) throw PolicyError(path, std::string("expected an object, got ") + object.type_name());
  uint64_t id = 0;
  uint64_t size = kItemDefaultSize;
  for (const auto& [key, value] : object.items()) {
    const std::string at = path + "/" + pointer_token(key);
    if (key == "id") {
      id = json_integer(value, at, std::numeric_limits<uint32_t>::max(), "u32");
    } else if (key == "size") {
      size = json_integer(value, at, kItemSizeLimit, "size");
    } else {
      throw PolicyError(at, "unknown field of an item (known: id, size)");
    }
  }
  // A nonzero id needs four bytes to live in, so {"id": 5, "size": 2} is refused at /id; id 0 is
  // accepted at any size, down to 0.
  if (id != 0 && size < sizeof(uint32_t)) {
    throw PolicyError(path + "/id", "an item of " + std::to_string(size) + " bytes has no room for an id");
  }
  // id was bounded to the u32 range above, so the cast keeps its value.
  return writer::config_information_item(static_cast<uint32_t>(id), size);
}

// An empty list leaves the reference empty, as leaving it out does.
void build_items(writer::RecordBuilder& record, const ItemsField& items, const Json& value, const std::string& path) {
  // Each element is built at its index path before anything is stored, so one bad element refuses
  // the whole list.
  if (!value.is_array()) throw PolicyError(path, std::string("expected an array, got ") + value.type_name());
  std::vector<writer::Bytes> built;
  for (size_t index = 0; index < value.size(); ++index) {
    built.push_back(build_item(value[index], path + "/" + std::to_string(index)));
  }
  if (!built.empty()) record.array(items.ref, built);
}

// An empty list leaves the reference empty, as leaving it out does.
void build_port_ranges(writer::RecordBuilder& record, const PortRangesField& ranges, const Json& value,
                       const std::string& path) {
  // Each string must be a "first-last" range; the entries are packed back to back in list order
  // into one blob.
  const Json& list = json_array(value, path);
  writer::Bytes bytes;
  for (size_t index = 0; index < list.size(); ++index) {
    const std::string at = path + "/" + std::to_string(index);
    const std::string text = json_string(list[index], at);
    const auto range = parse_port_range(text);
    if (!range) throw PolicyError(at, "'" + text + "' is not a port range 'first-last' (0 to 65535, first <= last)");
    // The buffer grows by one entry, and the two ports go little-endian into its last four bytes:
    // "80-443" becomes 50 00 BB 01.
    bytes.resize(bytes.size() + kIDSConfigHttpPortRangeSize);
    write_le16(bytes.data() + bytes.size() - 4, range->first);
    write_le16(bytes.data() + bytes.size() - 2, range->second);
  }
  if (!bytes.empty()) record.blob(ranges.ref, bytes);
}

// Builds one record from its JSON object, taking keys in the object's order. Each key is tried as
// the nested record, the items, the port ranges, the conditions in text or byte form, an entry
// list, and last a plain field. A key matching none is refused with the known names. Keys left out
// keep what kind.make() gave.
writer::RecordBuilder build_record(const RecordKind& kind, const Json& object, const std::string& path) {
  if (!object.is_object()) throw PolicyError(path, std::string("expected an object, got ") + object.type_name());
  writer::RecordBuilder record = kind.make();
  for (const auto& [key, value] : object.items()) {
    const std::string at = path + "/" + pointer_token(key);
    if (kind.nested && key == kind.nested->name) {
      // The nested record is built recursively at its own path, so its errors name paths such as
      // /CurrentServerPolicy/IDSConfig/flags.
      record.nested(kind.nested_ref, build_record(*kind.nested, value, at));
      continue;
    }
    if (kind.items && key == kind.items->name) {
      build_items(record, *kind.items, value, at);
      continue;
    }
    if (kind.port_ranges && key == kind.port_ranges->name) {
      build_port_ranges(record, *kind.port_ranges, value, at);
      continue;
    }
    if (kind.conditions && key == kind.conditions->name) {
      put_blob(record, kind.conditions->ref, condition_texts(value, at));
      continue;
    }
    if (kind.conditions && key == kind.conditions->bytes_name) {
      put_blob(record, kind.conditions->ref, bytes_of_hex(value, at));
      continue;
    }
    // An entry list is compiled to a blob by the list's own function, at the key's path.
    if (const auto list = std::ranges::find(kind.lists, key, &EntryListField::name); list != kind.lists.end()) {
      put_blob(record, list->ref, list->compile(value, at));
      continue;
    }
    const auto field = std::ranges::find(kind.fields, key, &Field::name);
    if (field == kind.fields.end()) {
      throw PolicyError(at, "unknown field of " + std::string(kind.name) + " (known: " + join_names(kind) + ")");
    }
    set_field(record, *field, value, at);
  }
  return record;
}

// Reads a field back the way set_field wrote it; Bits returns only the masked bits, so dumping
// learning_mode_flags never shows bit 1.
Json read_field(const UCHAR* payload, const Field& field) {
  switch (field.kind) {
    case U8:
      return payload[field.offset];
    case U32:
      return read_le32(payload + field.offset);
    case U64:
      return read_le64(payload + field.offset);
    case Bit:
      return ((payload[field.offset] >> field.bit) & 1) != 0;
    case Flag:
      return payload[field.offset] != 0;
    case Bits:
      return static_cast<uint8_t>(payload[field.offset] & field.mask);
  }
  // Reached only for a kind value outside the enumerators handled above.
  return nullptr;
}

// The items as {"id", "size"}; an item shorter than an id prints id 0 (compiling the dump then
// notes what it does not carry).
Json dump_items(const RecordKind& kind, const UCHAR* payload, ULONG64 size, const std::string& path) {
  BlobArrayRef array{};
  // An array reference that does not fit within the record is a dump error, not an empty list.
  if (!RecordLayout_GetArray(payload, size, kind.layout, kind.items->ref, &array)) {
    throw DumpError(path + ": the " + std::string(kind.items->name) + " array lies outside the record");
  }
  Json items = Json::array();
  for (ULONG index = 0; index < array.count; ++index) {
    const UCHAR* item = nullptr;
    ULONG length = 0;
    RecordLayout_GetArrayItem(payload, size, kind.layout, kind.items->ref, index, &item, &length);
    // An item shorter than four bytes has no id, so it prints as id 0 with its real size.
    items.push_back({{"id", length >= sizeof(uint32_t) ? read_le32(item) : 0}, {"size", length}});
  }
  return items;
}

// The ranges as "first-last"; bytes after the last whole entry are not shown (compiling the dump
// then notes them).
Json dump_port_ranges(const RecordKind& kind, const UCHAR* payload, ULONG64 size, const std::string& path) {
  const UCHAR* data = nullptr;
  ULONG length = 0;
  if (!RecordLayout_GetBlob(payload, size, kind.layout, kind.port_ranges->ref, &data, &length)) {
    throw DumpError(path + ": the " + std::string(kind.port_ranges->name) + " list lies outside the record");
  }
  Json ranges = Json::array();
  // Only whole entries are read, each as first and last little-endian 16-bit ports; a shorter tail
  // is left out of the dump.
  for (ULONG at = 0; at + kIDSConfigHttpPortRangeSize <= length; at += kIDSConfigHttpPortRangeSize) {
    ranges.push_back(std::to_string(read_le16(data + at)) + "-" + std::to_string(read_le16(data + at + 2)));
  }
  return ranges;
}

// The record's fields; the layout has been validated, so every fixed-part field is inside it.
Json dump_record(const RecordKind& kind, const UCHAR* payload, ULONG64 size, const std::string& path) {
  // Every named fixed field is printed, zero or not. Items, port ranges, conditions, entry lists
  // and the nested record appear only when non-empty. This matches the compiler, which leaves an
  // empty list's reference empty as if the key were absent.
  Json object = Json::object();
  for (const auto& field : kind.fields) object[std::string(field.name)] = read_field(payload, field);
  if (kind.items) {
    Json items = dump_items(kind, payload, size, path);
    if (!items.empty()) object[std::string(kind.items->name)] = std::move(items);
  }
  if (kind.port_ranges) {
    Json ranges = dump_port_ranges(kind, payload, size, path);
    if (!ranges.empty()) object[std::string(kind.port_ranges->name)] = std::move(ranges);
  }
  if (kind.conditions) {
    const UCHAR* data = nullptr;
    ULONG length = 0;
    if (!RecordLayout_GetBlob(payload, size, kind.layout, kind.conditions->ref, &data, &length)) {
      throw DumpError(path + ": the " + std::string(kind.conditions->name) + " list lies outside the record");
    }
    const std::span<const uint8_t> list(data, length);
    // Conditions print as texts when they decode as such; otherwise they go under the bytes name,
    // which build_record also accepts.
    if (length != 0) {
      if (auto texts = conditions_json(list)) {
        object[std::string(kind.conditions->name)] = std::move(*texts);
      } else {
        object[std::string(kind.conditions->bytes_name)] = *condition_bytes_json(list);
      }
    }
  }
  // Each entry list is decoded by its own dump function and shown only when it yields entries.
  for (const auto& list : kind.lists) {
    const UCHAR* data = nullptr;
    ULONG length = 0;
    if (!RecordLayout_GetBlob(payload, size, kind.layout, list.ref, &data, &length)) {
      throw DumpError(path + ": the " + std::string(list.name) + " list lies outside the record");
    }
    Json entries = list.dump(std::span<const uint8_t>(data, length));
    if (!entries.empty()) object[std::string(list.name)] = std::move(entries);
  }
  if (kind.nested) {
    const UCHAR* data = nullptr;
    ULONG length = 0;
    if (!RecordLayout_GetBlob(payload, size, kind.layout, kind.nested_ref, &data, &length)) {
      throw DumpError(path + ": the " + std::string(kind.nested->name) + " reference lies outside the record");
    }
    // An empty nested reference prints nothing, so the policy leaves the nested key out.
    if (length != 0) {
      // Corbel falls back to the defaults for a nested record that does not validate; showing
      // those would hide that the blob is broken.
      if (!RecordLayout_Validate(data, length, kind.nested->layout)) {
        throw DumpError(path + "/" + std::string(kind.nested->name) +
                        ": the nested record is malformed (Corbel would use the defaults instead)");
      }
      object[std::string(kind.nested->name)] =
          dump_record(*kind.nested, data, length, path + "/" + std::string(kind.nested->name));
    }
  }
  return object;
}

// Takes each record the way Corbel's handler starts: a type the container has, a payload its
// layout validates.
BOOLEAN collect_record(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  // Callback for DeserializeAuthModConfiguration. A type with no AuthModCfg layout, or a payload
  // its layout does not validate, answers FALSE. Each accepted record is appended, with its type,
  // payload pointer and size, to the vector passed as context.
  const RecordLayout* layout = RecordLayout_ForAuthModCfgRecord(type);
  if (layout == nullptr || !RecordLayout_Validate(payload, size, layout)) return FALSE;
  static_cast<std::vector<WalkedRecord>*>(context)->push_back({type, payload, size});
  return TRUE;
}

// FNV-1a over the bytes from a given basis: two bases give the GUID's 128 bits.
uint64_t fnv1a(std::span<const uint8_t> bytes, uint64_t basis) {
  uint64_t hash = basis;
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
  return hash;
}

// ASCII hex digit, in either case.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The records of the array under `name`, when the policy has it, in order.
template <typename Compile>
void add_rules(writer::ContainerBuilder& container, const Json& policy, std::string_view name, Compile compile) {
  const std::string key(name);
  if (!policy.contains(key)) return;
  const Json& rules = policy.at(key);
  const std::string path = "/" + key;
  if (!rules.is_array()) throw PolicyError(path, std::string("expected an array, got ") + rules.type_name());
  for (size_t index = 0; index < rules.size(); ++index) {
    container.add(compile(rules[index], path + "/" + std::to_string(index)));
  }
}

// JSON pointer of a rule in its array, e.g. ("x", 2) gives "/x/2"; the name is used unescaped.
std::string rule_path(std::string_view name, size_t index) {
  return std::string("/").append(name).append("/").append(std::to_string(index));
}

}  // namespace

// Escapes a key as an RFC 6901 JSON pointer token, one character at a time: "~" becomes "~0" and
// "/" becomes "~1", so "a/b~c" gives "a~1b~0c".
std::string pointer_token(std::string_view key) {
  std::string token;
  for (char c : key) {
    if (c == '~')
      token += "~0";
    else if (c == '/')
      token += "~1";
    else
      token += c;
  }
  return token;
}

// IDSConfig has no container type in container_records; it is reached only as the nested record of
// CurrentServerPolicy. It carries fields, the HTTP port ranges and the DoS entry lists.
const RecordKind kIDSConfigKind{"IDSConfig", &kLayoutIDSConfig,     make_ids_config, kIDSConfigFields, nullptr, 0,
                                nullptr,     &kIDSConfigPortRanges, nullptr,         kIDSConfigLists};
// CurrentServerPolicy nests IDSConfig under CURRENT_SERVER_POLICY_IDS_CONFIG_REF and carries the
// connection tracking's address list as its conditions.
const RecordKind kCurrentServerPolicyKind{"CurrentServerPolicy",
                                          &kLayoutCurrentServerPolicy,
                                          make_current_server_policy,
                                          kCurrentServerPolicyFields,
                                          &kIDSConfigKind,
                                          CURRENT_SERVER_POLICY_IDS_CONFIG_REF,
                                          nullptr,
                                          nullptr,
                                          &kConnectionTrackingAddresses};
// ConfigInformation carries its one field and the items array, with nothing nested.
const RecordKind kConfigInformationKind{
    "ConfigInformation",     &kLayoutConfigInformation, make_config_information, kConfigInformationFields, nullptr, 0,
    &kConfigInformationItems};

// The singular records a policy may hold, each with its container type; compile_policy adds them
// and dump_blob prints them in this order.
std::span<const ContainerRecord> container_records() {
  static const ContainerRecord records[] = {
      {AUTHMODCFG_CONFIG_INFORMATION, &kConfigInformationKind},
      {AUTHMODCFG_CURRENT_SERVER_POLICY, &kCurrentServerPolicyKind},
  };
  return records;
}

bool json_bool(const Json& value, const std::string& path) {
  if (!value.is_boolean()) throw PolicyError(path, std::string("expected true or false, got ") + value.type_name());
  return value.get<bool>();
}

std::string json_string(const Json& value, const std::string& path) {
  if (!value.is_string()) throw PolicyError(path, std::string("expected a string, got ") + value.type_name());
  return value.get<std::string>();
}

const Json& json_array(const Json& value, const std::string& path) {
  if (!value.is_array()) throw PolicyError(path, std::string("expected an array, got ") + value.type_name());
  return value;
}

// Accepts only integers: 1.5 or 1e3 is refused as a number with a fraction or exponent. A negative
// integer fails the unsigned test, so -1 gets the same range message as a value above max.
uint64_t json_integer(const Json& value, const std::string& path, uint64_t max, std::string_view kind) {
  if (!value.is_number_integer()) {
    throw PolicyError(path, std::string("expected an integer, got ") +
                                (value.is_number_float() ? "a number with a fraction or exponent" : value.type_name()));
  }
  if (!value.is_number_unsigned() || value.get<uint64_t>() > max) {
    throw PolicyError(path, value.dump() + " is out of range for a " + std::string(kind) + " field (0 to " +
                                std::to_string(max) + ")");
  }
  return value.get<uint64_t>();
}

// Splits "first-last" at the first dash. Each side must be one to five decimal digits no greater
// than 65535, and first may not exceed last. "80-80" passes; "443-80" and "80-" fail; "1-2-3"
// fails because "2-3" is not all digits.
std::optional<std::pair<uint16_t, uint16_t>> parse_port_range(std::string_view text) {
  const auto port = [](std::string_view digits) -> std::optional<uint16_t> {
    // Allowing five digits at most keeps stoul far from overflow before the 65535 check.
    if (digits.empty() || digits.size() > 5 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const unsigned long value = std::stoul(std::string(digits));
    if (value > std::numeric_limits<uint16_t>::max()) return std::nullopt;
    return static_cast<uint16_t>(value);
  };
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = port(text.substr(0, dash));
  const auto last = port(text.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  return std::pair{*first, *last};
}

// With an empty path, as for malformed JSON, what() is the reason alone; otherwise it is "path:
// reason".
PolicyError::PolicyError(std::string path, std::string reason)
    : std::runtime_error(path.empty() ? reason : path + ": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

namespace {

// Walks the text for the first key an object holds twice, keeping the JSON pointer of where it
// is.
class DuplicateKeyFinder final : public nlohmann::json_sax<Json> {
 public:
  // True only when the walk stopped on a repeated key; a syntax error also stops it but leaves
  // this false.
  bool found() const { return found_; }
  // The pointer of the key's second occurrence.
  std::string pointer() const {
    std::string path;
    // Built from the token of every open level, outermost first: for {"a": [1, {"b": 1, "b": 2}]}
    // the levels hold "a", "1" and "b", giving /a/1/b.
    for (const Level& level : levels_) path += "/" + level.token;
    return path;
  }

  // Every scalar is one value, which matters only inside an array, where it uses up an index.
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // The token is stored before the duplicate test, so the pointer names the repeated key;
  // returning false ends the SAX walk at once.
  bool key(string_t& name) override {
    Level& object = levels_.back();
    object.token = pointer_token(name);
    if (!object.keys.insert(name).second) {
      found_ = true;
      return false;
    }
    return true;
  }
  // Syntax errors were already reported by the DOM parse in parse_policy; this only stops the
  // walk.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // An open container: its keys so far, or its next index; `token` names the value being read in
  // it (the current key, or the index of the current element).
  struct Level {
    bool array = false;
    // Index the next element of an array will take.
    std::size_t next_index = 0;
    std::set<std::string> keys;
    std::string token;
  };

  // A value of the current array takes the next index.
  void enter_value() {
    // In an array, each new value takes the next index as its token. In an object, key() already
    // set the token. At the top level there is no level to name.
    if (!levels_.empty() && levels_.back().array) levels_.back().token = std::to_string(levels_.back().next_index++);
  }
  bool value() {
    enter_value();
    return true;
  }
  bool open(bool array) {
    enter_value();
    // The new container gets its token in its parent before its own level is pushed.
    levels_.push_back(Level{.array = array});
    return true;
  }
  bool close() {
    // Closing drops the level with its keys, so a key may appear again in a sibling object.
    levels_.pop_back();
    return true;
  }

  std::vector<Level> levels_;
  bool found_ = false;
};

}  // namespace

std::string json_parse_fault(const nlohmann::json::parse_error& error) {
  // The library's message leads with its exception id; the reader wants the position.
  std::string_view message = error.what();
  // Everything up to and including the first "] " is cut; a message without it is kept whole.
  if (const auto id_end = message.find("] "); id_end != std::string_view::npos) message.remove_prefix(id_end + 2);
  return std::string(message);
}

// Parses twice. The DOM parse reports syntax errors and gives the value. A SAX walk over the same
// text then looks for a key repeated within one object.
Json parse_policy(std::string_view text) {
  Json policy;
  try {
    policy = Json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    throw PolicyError("", "malformed JSON: " + json_parse_fault(error));
  }
  // The parse keeps the last value of a key given twice; the first would be dropped unseen.
  DuplicateKeyFinder finder;
  // sax_parse answers false whenever the walk stops; found() separates a duplicate from other
  // stops.
  if (!Json::sax_parse(text, &finder) && finder.found()) {
    throw PolicyError(finder.pointer(), "the key is given twice in its object (each key once)");
  }
  return policy;
}

// Every top-level key is checked first, so an unknown key is refused before anything is built.
// Side-container keys pass the check but are compiled by compile_side_containers, not here.
// Records then go in a fixed order: the singular records in container_records order, then access,
// auth, server-policy, translation and stream rules.
Bytes compile_policy(const Json& policy) {
  if (!policy.is_object()) throw PolicyError("", std::string("expected an object, got ") + policy.type_name());
  for (const auto& [key, value] : policy.items()) {
    const auto records = container_records();
    if (key != kAccessRulesName && key != kStreamRulesName && key != kIDSBasesKey && key != kPktSignaturesName &&
        key != kURLBlackName && key != kURLWhiteName && key != kBlockPageName && key != kAuthRulesName &&
        key != kServerPoliciesName && key != kTranslationRulesName && key != kIPListsName && key != kTelemetryName &&
        std::ranges::none_of(records, [&name = key](const ContainerRecord& r) { return r.kind->name == name; })) {
      throw PolicyError("/" + pointer_token(key),
                        "unknown record (known: ConfigInformation, CurrentServerPolicy, AccessRules, auth_rules, "
                        "server_policies, translation_rules, stream_rules, ids_bases, PktSignatures, url_black, "
                        "url_white, block_page, ip_lists, telemetry)");
    }
  }
  writer::ContainerBuilder container;
  for (const auto& record : container_records()) {
    const std::string name(record.kind->name);
    if (policy.contains(name)) container.add(record.type, build_record(*record.kind, policy.at(name), "/" + name));
  }
  add_rules(container, policy, kAccessRulesName, compile_access_rule);
  add_rules(container, policy, kAuthRulesName, compile_auth_rule);
  add_rules(container, policy, kServerPoliciesName, compile_server_policy);
  add_rules(container, policy, kTranslationRulesName, compile_translation_rule);
  add_rules(container, policy, kStreamRulesName, compile_stream_rule);
  return container.build();
}

// Where the deserializer stopped, e.g. stage 2 at record 3 of type 7 gives "stage 2 {3-7}".
std::string describe_refusal(const SD87ErrorInfo& info) {
  return "stage " + std::to_string(info.stage) + " {" + std::to_string(info.record_index) + "-" +
         std::to_string(info.record_type) + "}";
}

// The blob must pass DeserializeAuthModConfiguration with collect_record. Each rule record joins
// its array. Each other type must be a singular record from container_records and may appear only
// once. When notes are asked for, the result is compiled again and compared to the blob, and a
// difference or compile error becomes a note instead of a failure.
Json dump_blob(std::span<const uint8_t> blob, std::vector<std::string>* notes) {
  std::vector<WalkedRecord> walked;
  SD87ErrorInfo info{};
  if (!DeserializeAuthModConfiguration(blob.data(), blob.size(), collect_record, &walked, &info)) {
    throw DumpError("the blob is refused: " + describe_refusal(info));
  }
  Json policy = Json::object();
  Json access_rules = Json::array();
  Json translation_rules = Json::array();
  Json stream_rules = Json::array();
  Json auth_rules = Json::array();
  Json server_policies = Json::array();
  // Each rule dump gets the path of the index it will take in its array, which counts only records
  // of that type.
  for (size_t index = 0; index < walked.size(); ++index) {
    const auto& record = walked[index];
    if (record.type == AUTHMODCFG_AUTH_RULE) {
      auth_rules.push_back(dump_auth_rule(record.payload, record.size, rule_path(kAuthRulesName, auth_rules.size())));
      continue;
    }
    if (record.type == AUTHMODCFG_SERVER_AUTH_POLICY) {
      server_policies.push_back(
          dump_server_policy(record.payload, record.size, rule_path(kServerPoliciesName, server_policies.size())));
      continue;
    }
    if (record.type == AUTHMODCFG_ACCESS_RULE) {
      access_rules.push_back(
          dump_access_rule(record.payload, record.size, rule_path(kAccessRulesName, access_rules.size())));
      continue;
    }
    if (record.type == AUTHMODCFG_TRANSLATION_RULE) {
      translation_rules.push_back(dump_translation_rule(record.payload, record.size,
                                                        rule_path(kTranslationRulesName, translation_rules.size())));
      continue;
    }
    if (record.type == AUTHMODCFG_STREAM_FILTRATION_RULE) {
      stream_rules.push_back(
          dump_stream_rule(record.payload, record.size, rule_path(kStreamRulesName, stream_rules.size())));
      continue;
    }
    const auto records = container_records();
    const auto known = std::ranges::find(records, record.type, &ContainerRecord::type);
    if (known == records.end()) {
      throw DumpError("record " + std::to_string(index) + " has type " + std::to_string(record.type) +
                      ", which sd87c does not show yet");
    }
    const std::string name(known->kind->name);
    // A second singular record of the same type has no place in the JSON object and is refused.
    if (policy.contains(name)) {
      throw DumpError("record " + std::to_string(index) + " is a second " + name + "; a policy holds one");
    }
    policy[name] = dump_record(*known->kind, record.payload, record.size, "/" + name);
  }
  // Records go in the compiler's order whatever the blob's, so the same policy prints the same.
  Json ordered = Json::object();
  for (const auto& record : container_records()) {
    const std::string name(record.kind->name);
    if (policy.contains(name)) ordered[name] = policy[name];
  }
  if (!access_rules.empty()) ordered[std::string(kAccessRulesName)] = access_rules;
  if (!auth_rules.empty()) ordered[std::string(kAuthRulesName)] = auth_rules;
  if (!server_policies.empty()) ordered[std::string(kServerPoliciesName)] = server_policies;
  if (!translation_rules.empty()) ordered[std::string(kTranslationRulesName)] = translation_rules;
  if (!stream_rules.empty()) ordered[std::string(kStreamRulesName)] = stream_rules;
  if (notes) {
    try {
      if (compile_policy(ordered) != Bytes(blob.begin(), blob.end())) {
        notes->push_back(
            "the blob holds bytes this JSON does not carry (references, fields without a name, flag bytes other "
            "than 0 or 1, record order); compiling it gives a different blob");
      }
    } catch (const PolicyError& error) {
      notes->push_back(std::string("the blob holds values this JSON cannot give; compiling it fails: ") + error.what());
    }
  }
  return ordered;
}

// Two FNV-1a hashes of the blob, one from the standard offset basis and one from that basis with
// its 32-bit halves swapped, are laid out big-endian as the GUID's first and last eight bytes.
// Equal blobs always give equal GUIDs.
std::string derive_guid(std::span<const uint8_t> blob) {
  std::array<uint8_t, 16> bytes{};
  const uint64_t high = fnv1a(blob, 0xCBF29CE484222325ull);
  const uint64_t low = fnv1a(blob, 0x84222325CBF29CE4ull);
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  // A name-derived GUID: version 8, RFC variant, so it never looks like a random one.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x80);
  // The top two bits of byte 8 become 10, so 0xF1 turns into 0xB1, just as byte 6's 0x3C turns
  // into 0x8C above.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  // 38 characters of braced GUID plus the terminator.
  char text[39];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Accepts only the braced 8-4-4-4-12 shape. Hex letters are raised to upper case, so a GUID typed
// in lower case compares equal to one from derive_guid.
std::optional<std::string> normalize_guid(std::string_view text) {
  constexpr std::string_view shape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != shape.size()) return std::nullopt;
  std::string guid(text);
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'X') {
      if (!is_hex(guid[i])) return std::nullopt;
      if (guid[i] >= 'a') guid[i] = static_cast<char>(guid[i] - 'a' + 'A');
    } else if (guid[i] != shape[i]) {
      return std::nullopt;
    }
  }
  return guid;
}

// Each side container the policy holds is added in a fixed order, and absent ones are skipped. The
// IDS bases are compiled here at their key's path; the other compilers answer nullopt when their
// key is missing.
std::vector<SideContainer> compile_side_containers(const Json& policy) {
  std::vector<SideContainer> side;
  if (policy.contains(kIDSBasesKey)) {
    const std::string key(kIDSBasesKey);
    side.push_back({kIDSBasesPointer, compile_ids_bases(policy[key], std::string("/").append(key))});
  }
  if (auto pkt_signatures = compile_pkt_signatures(policy)) {
    side.push_back({kPktSignaturesPointerValue, std::move(*pkt_signatures)});
  }
  if (auto black = compile_url_list(policy, kURLBlackName)) side.push_back({kURLBlackPointerValue, std::move(*black)});
  if (auto white = compile_url_list(policy, kURLWhiteName)) side.push_back({kURLWhitePointerValue, std::move(*white)});
  if (auto block_page = compile_block_page(policy)) side.push_back({kBlockPagePointerValue, std::move(*block_page)});
  if (auto ip_lists = compile_ip_lists(policy)) side.push_back({kIPListsPointerValue, std::move(*ip_lists)});
  if (auto telemetry = compile_telemetry(policy)) side.push_back({kTelemetryPointerValue, std::move(*telemetry)});
  return side;
}

// Writes one section under the parameters key. Each blob is a binary value named by a GUID string,
// paired with a REG_SZ pointer value whose data is that name. The configuration uses the guid
// passed in; each side container uses the GUID derived from its own bytes.
std::string registry_text(std::span<const uint8_t> blob, std::string_view guid,
                          const std::vector<SideContainer>& side) {
  platform::RegTextSection section{.key = platform::to_utf16(kParametersKey)};
  const auto add = [&](std::span<const uint8_t> data, std::string_view value_name, std::string_view pointer) {
    const std::u16string name = platform::to_utf16(value_name);
    section.values.push_back({.value = {name, platform::RegType::Binary, Bytes(data.begin(), data.end())}});
    section.values.push_back({.value = {platform::to_utf16(pointer), platform::RegType::Sz, platform::sz_data(name)}});
  };
  add(blob, guid, kPointerValue);
  for (const auto& container : side) add(container.blob, derive_guid(container.blob), container.pointer);
  const platform::RegTextSection sections[] = {section};
  return platform::format_registry_text(sections);
}

namespace {

// The blob the REG_SZ `pointer` names, or `value` when given; nullopt without the pointer.
std::optional<Bytes> pointed_blob(const platform::Registry& store, std::string_view origin, std::string_view pointer,
                                  const std::optional<std::string>& value) {
  std::string name;
  // An explicit value name skips the pointer, which then need not exist.
  if (value) {
    name = *value;
  } else {
    // Corbel does not check the blob value's type, but the pointer must be a REG_SZ.
    const auto pointed = store.get_sz(kParametersKey, pointer);
    // A missing pointer means the blob is absent, and the caller decides whether that is an error.
    if (!pointed) return std::nullopt;
    name = *pointed;
  }
  const auto blob = store.get_value(platform::to_utf16(kParametersKey), platform::to_utf16(name));
  // A pointer naming a value that is not there is an error, not an absence.
  if (!blob) throw DumpError(std::string(origin) + ": no value \"" + name + "\" under " + std::string(kParametersKey));
  return blob->data;
}

}  // namespace

// The configuration blob is required: a missing pointer is an error here, while side containers
// report it as nullopt.
Bytes blob_from_registry(const platform::Registry& store, std::string_view origin,
                         const std::optional<std::string>& value) {
  auto blob = pointed_blob(store, origin, kPointerValue, value);
  if (!blob) throw DumpError(std::string(origin) + ": no REG_SZ \"USN\" value under " + std::string(kParametersKey));
  return *blob;
}

// The text is loaded into a fresh store used for this one lookup.
Bytes blob_from_registry_text(std::string_view text, std::string_view origin, const std::optional<std::string>& value) {
  platform::Registry store;
  store.load_text(text, origin);
  return blob_from_registry(store, origin, value);
}

std::optional<Bytes> side_container_from_registry(const platform::Registry& store, std::string_view origin,
                                                  std::string_view pointer) {
  return pointed_blob(store, origin, pointer, std::nullopt);
}

// As with the configuration blob, the text gets a fresh store, but a missing pointer yields
// nullopt here.
std::optional<Bytes> side_container_from_registry_text(std::string_view text, std::string_view origin,
                                                       std::string_view pointer) {
  platform::Registry store;
  store.load_text(text, origin);
  return side_container_from_registry(store, origin, pointer);
}

}  // namespace sd87c
