// What the JSON forms of the configuration's rule records share: reading JSON values with the
// pointer of each refused one, hex bytes, address conditions and GUIDs as text, the checked view
// of a record that validated against its layout, and the raw overrides of fixed-part bytes no
// named field gives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corbel/net_addr.h"
#include "policy.h"
#include "sd87/access_rule_writer.h"
#include "sd87/record_layout.h"

namespace sd87c {

using Identifier = sd87::writer::Identifier;

// ---- JSON values: each refuses a value of the wrong type with a PolicyError at `at`

[[noreturn]] void refuse(const std::string& at, const std::string& reason);
const std::string& string_of(const Json& value, const std::string& at);
const Json& array_of(const Json& value, const std::string& at);
uint32_t u32_of(const Json& value, const std::string& at);
// The pointer of element `index` of the array at `at`.
std::string element(const std::string& at, size_t index);

// Lower-case hex digits, two per byte, and back.
std::string hex(std::span<const uint8_t> bytes);
Bytes bytes_of_hex(const Json& value, const std::string& at);

// An address condition from its text (sd87/net_addr_text.h); one whose port or address range is
// reversed is refused, since it matches nothing.
NetAddrCondition condition_of(const Json& value, const std::string& at);

// Whether the address `a` lies below `b`, both of `family` as stored: IPv4 a host-order number,
// IPv6 in network order.
bool address_below(const UCHAR* a, const UCHAR* b, USHORT family);

// 8-bit text as JSON: characters U+0000 to U+00FF, one byte each.
Bytes eight_bit(const Json& value, const std::string& at);
std::string eight_bit_json(std::span<const uint8_t> bytes);

// A condition list as texts (an array of address condition texts, stored as 45-byte records one
// after the other), and back: the texts of a list of whole conditions each of which a text gives
// back byte for byte, else nothing; condition_bytes_json is the list's hex exactly when
// conditions_json gives nothing.
Bytes condition_texts(const Json& value, const std::string& at);
std::optional<Json> conditions_json(std::span<const uint8_t> list);
std::optional<Json> condition_bytes_json(std::span<const uint8_t> list);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (either case) as the 16 bytes an audit line prints it
// from: the first three fields little-endian, the last two in order; nullopt for other text.
std::optional<Identifier> parse_guid(std::string_view text);
std::string format_guid(const Identifier& bytes);
inline constexpr std::string_view kGuidShape = "a GUID {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
Identifier guid_of(const Json& value, const std::string& at);
Identifier identifier_at(const uint8_t* bytes);

// An empty field leaves its reference zero, as the system's own writer does: nothing is appended,
// so a field given empty and one left out give the same blob.
void put_blob(sd87::writer::RecordBuilder& record, uint32_t ref, const Bytes& bytes);

// ---- Reading a record that validated against `layout`

struct View {
  const UCHAR* payload;
  ULONG64 size;
  const RecordLayout* layout;

  // An item the checked readers refuse reads as empty.
  std::span<const uint8_t> blob(uint32_t ref) const;
  std::vector<std::span<const uint8_t>> items(uint32_t ref) const;
  uint32_t u32(uint32_t offset) const { return read_le32(payload + offset); }
};

// An address condition as its text; a condition no text gives prints as "any" (the raw overrides
// then carry its bytes).
Json condition_json(const View& view, uint32_t offset);

// A UTF-16 text up to its first zero unit (an odd last byte is not a unit), at most `most_units`.
std::string text_of_units(const UCHAR* data, size_t bytes, size_t most_units = SIZE_MAX);
// Zero-terminated UTF-16 units of the text; empty text is no item at all, so the system sees an
// empty field.
Bytes terminated_units(const std::string& text);

// ---- Tables of named fields: {name, compile(record, value, at), dump(view)}

// A named field of a record's JSON form: how its value compiles into the record, and how it
// prints; nothing when it does not (its bytes print another way, or under "raw").
template <typename Record>
struct RecordField {
  std::string_view name;
  void (*compile)(Record& record, const Json& value, const std::string& at);
  std::optional<Json> (*dump)(const View& view);
};

// Refuses what is not an object, and a key that is no field of the table, none of `extra` and not
// "raw"; the refusal lists the keys `what` (say "an access rule") knows.
template <typename Field, size_t N>
void check_field_names(const Json& object, const Field (&fields)[N], std::initializer_list<std::string_view> extra,
                       const std::string& path, std::string_view what) {
  if (!object.is_object()) refuse(path, std::string("expected an object, got ") + object.type_name());
  for (const auto& [key, value] : object.items()) {
    if (key == "raw" || std::ranges::find(extra, key) != extra.end() ||
        std::ranges::find(fields, key, &Field::name) != std::end(fields)) {
      continue;
    }
    std::string known;
    for (const auto& field : fields) known += std::string(field.name) + ", ";
    for (std::string_view name : extra) known += std::string(name) + ", ";
    refuse(path + "/" + key, "unknown field of " + std::string(what) + " (known: " + known + "raw)");
  }
}

// Compiles each field the object holds into the record, in the table's order.
template <typename Record, typename Field, size_t N>
void compile_fields_into(Record& record, const Field (&fields)[N], const Json& object, const std::string& path) {
  for (const auto& field : fields) {
    const std::string key(field.name);
    if (object.contains(key)) field.compile(record, object[key], path + "/" + key);
  }
}

// Prints each field of the table that prints (a dump may give nothing: its bytes go elsewhere).
template <typename Field, size_t N>
void dump_fields_into(Json& object, const Field (&fields)[N], const View& view) {
  for (const auto& field : fields) {
    if (std::optional<Json> value = field.dump(view)) object[std::string(field.name)] = std::move(*value);
  }
}

// ---- Raw overrides of the fixed part: [{"offset": N, "bytes": "hex"}]

// Applies the overrides; they may not reach beyond the fixed part or touch a reference.
void apply_raw(sd87::writer::RecordBuilder& record, const Json& value, const std::string& at);
// The runs of fixed-part bytes (references aside) where the record differs from what its named
// fields rebuild.
Json raw_differences(const View& view, const sd87::writer::RecordBuilder& rebuilt);

}  // namespace sd87c
