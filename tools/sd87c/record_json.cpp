// The shared pieces of the rule records' JSON forms. See record_json.h.

#include "record_json.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/text.h"
#include "common/bytes.h"
#include "sd87/net_addr_text.h"
#include "sd87/stream_rule_writer.h"

namespace sd87c {

// Declared [[noreturn]]: every check below relies on the throw to leave its function, so nothing
// after a refuse runs on refused input.
void refuse(const std::string& at, const std::string& reason) { throw PolicyError(at, reason); }

const std::string& string_of(const Json& value, const std::string& at) {
  if (!value.is_string()) refuse(at, std::string("expected a string, got ") + value.type_name());
  return value.get_ref<const std::string&>();
}

const Json& array_of(const Json& value, const std::string& at) {
  if (!value.is_array()) refuse(at, std::string("expected an array, got ") + value.type_name());
  return value;
}

uint32_t u32_of(const Json& value, const std::string& at) {
  // json_integer bounds the value to 0..UINT32_MAX, so the cast cannot truncate; -1 is refused as
  // "-1 is out of range for a u32 field (0 to 4294967295)".
  return static_cast<uint32_t>(json_integer(value, at, UINT32_MAX, "u32"));
}

// Builds the JSON pointer each refusal names: element("/stream_rules", 1) gives "/stream_rules/1".
std::string element(const std::string& at, size_t index) { return at + "/" + std::to_string(index); }

std::string hex(std::span<const uint8_t> bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    // Three chars hold the two digits and the terminator snprintf writes; {0x0A, 0xFF} gives
    // "0aff", and no bytes give an empty string.
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

Bytes bytes_of_hex(const Json& value, const std::string& at) {
  const std::string& text = string_of(value, at);
  // Refusing an odd length first means each step below reads a whole pair; an empty string gives
  // no bytes.
  if (text.size() % 2 != 0) refuse(at, "an odd number of hex digits");
  Bytes bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t b = 0;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    // from_chars in base 16 takes either case but no sign or prefix; the end check also refuses a
    // pair like "0g", where only one digit parsed.
    if (error != std::errc{} || end != text.data() + i + 2) refuse(at, "'" + text + "' is not hex digits");
    bytes.push_back(b);
  }
  return bytes;
}

std::span<const uint8_t> View::blob(uint32_t ref) const {
  const UCHAR* data = nullptr;
  ULONG length = 0;
  // A reference the checked reader refuses gives an empty span rather than an error, so a dump
  // goes on past it.
  if (!RecordLayout_GetBlob(payload, size, layout, ref, &data, &length)) return {};
  return {data, length};
}

std::vector<std::span<const uint8_t>> View::items(uint32_t ref) const {
  std::vector<std::span<const uint8_t>> result;
  BlobArrayRef array{};
  if (!RecordLayout_GetArray(payload, size, layout, ref, &array)) return result;
  for (ULONG i = 0; i < array.count; ++i) {
    const UCHAR* data = nullptr;
    ULONG length = 0;
    // An item the reader refuses is skipped rather than ending the loop, so the result may hold
    // fewer than array.count spans.
    if (RecordLayout_GetArrayItem(payload, size, layout, ref, i, &data, &length)) result.emplace_back(data, length);
  }
  return result;
}

Identifier identifier_at(const uint8_t* bytes) {
  Identifier id{};
  std::memcpy(id.data(), bytes, id.size());
  return id;
}

void put_blob(writer::RecordBuilder& record, uint32_t ref, const Bytes& bytes) {
  if (!bytes.empty()) record.blob(ref, bytes);
}

bool address_below(const UCHAR* a, const UCHAR* b, USHORT family) {
  // IPv4 is compared as the number read_le32 gives; every other family goes to memcmp over
  // kNetAddrBytes, where the byte order of network-order addresses is their numeric order.
  if (family == kNetAddrFamilyIPv4) return read_le32(a) < read_le32(b);
  return std::memcmp(a, b, kNetAddrBytes) < 0;
}

NetAddrCondition condition_of(const Json& value, const std::string& at) {
  const std::string& text = string_of(value, at);
  NetAddrCondition condition;
  try {
    condition = writer::parse_net_addr_condition(text);
  } catch (const writer::MalformedAddress& error) {
    refuse(at, "'" + text + "': " + error.what());
  }
  // The match takes a port or an address between the two ends, so a range whose ends are
  // reversed matches nothing.
  if (condition.lowest_port > condition.highest_port) {
    refuse(at, "'" + text + "': the port range ends below its start (first <= last), so it never matches");
  }
  // In a range, `mask` holds the upper address; only NET_ADDR_RANGE conditions compare it as an
  // end.
  if (condition.kind == NET_ADDR_RANGE && address_below(condition.mask, condition.address, condition.family)) {
    refuse(at, "'" + text + "': the address range ends below its start (first <= last), so it never matches");
  }
  return condition;
}

std::optional<Identifier> parse_guid(std::string_view text) {
  const auto guid = normalize_guid(text);
  if (!guid) return std::nullopt;
  std::string digits;
  std::ranges::copy_if(*guid, std::back_inserter(digits), [](char c) { return c != '{' && c != '}' && c != '-'; });
  Bytes in_order;
  for (size_t i = 0; i < digits.size(); i += 2) {
    uint8_t b = 0;
    std::from_chars(digits.data() + i, digits.data() + i + 2, b, 16);
    in_order.push_back(b);
  }
  // Data1 (4 bytes), Data2 and Data3 (2 each) are stored little-endian.
  Identifier id{};
  std::copy(in_order.begin(), in_order.end(), id.begin());
  // For "{01234567-89AB-CDEF-...}", in_order starts 01 23 45 67 89 AB CD EF; the reversals give 67
  // 45 23 01 AB 89 EF CD, and the last eight bytes stay in text order.
  std::reverse(id.begin(), id.begin() + 4);
  std::reverse(id.begin() + 4, id.begin() + 6);
  std::reverse(id.begin() + 6, id.begin() + 8);
  return id;
}

std::string format_guid(const Identifier& bytes) { return platform::guid_text(bytes); }

Identifier guid_of(const Json& value, const std::string& at) {
  const std::string& text = string_of(value, at);
  const auto id = parse_guid(text);
  if (!id) refuse(at, "'" + text + "' is not " + std::string(kGuidShape));
  return *id;
}

namespace {

bool overlaps_reference(const RecordLayout& layout, uint32_t begin, uint32_t end) {
  for (ULONG i = 0; i < layout.reference_count; ++i) {
    // Each descriptor packs a field's offset under RECORD_LAYOUT_OFFSET_MASK and its kind under
    // RECORD_LAYOUT_KIND_MASK; the kind picks the width the reference occupies.
    const ULONG descriptor = layout.references[i];
    const ULONG offset = descriptor & RECORD_LAYOUT_OFFSET_MASK;
    const ULONG width =
        (descriptor & RECORD_LAYOUT_KIND_MASK) == RECORD_LAYOUT_BLOB_ARRAY_REF ? BLOB_ARRAY_REF_SIZE : BLOB_REF_SIZE;
    // The half-open ranges [begin, end) and [offset, offset + width) meet exactly when each starts
    // before the other ends; the stream-rule test is refused this way for one byte at offset 25.
    if (begin < offset + width && offset < end) return true;
  }
  return false;
}

}  // namespace

void apply_raw(writer::RecordBuilder& record, const Json& value, const std::string& at) {
  // The fixed part ends where the variable-length data begins, so var_length_offset is its size
  // (57 bytes for a stream rule, as its test's message shows).
  const auto fixed_size = static_cast<uint32_t>(record.layout().var_length_offset);
  const Json& array = array_of(value, at);
  for (size_t i = 0; i < array.size(); ++i) {
    const std::string here = element(at, i);
    const Json& entry = array[i];
    if (!entry.is_object() || entry.size() != 2 || !entry.contains("offset") || !entry.contains("bytes")) {
      refuse(here, "expected {\"offset\": N, \"bytes\": \"hex\"}");
    }
    const auto offset =
        static_cast<uint32_t>(json_integer(entry["offset"], here + "/offset", fixed_size, "fixed-part offset"));
    const Bytes bytes = bytes_of_hex(entry["bytes"], here + "/bytes");
    // For example, offset 56 with two bytes reaches 58, past a 57-byte fixed part, and is refused;
    // the bound above lets offset equal fixed_size only for empty bytes.
    if (offset + bytes.size() > fixed_size) {
      refuse(here, "bytes " + std::to_string(offset) + " to " + std::to_string(offset + bytes.size()) +
                       " reach beyond the fixed part (" + std::to_string(fixed_size) + " bytes)");
    }
    if (overlaps_reference(record.layout(), offset, static_cast<uint32_t>(offset + bytes.size()))) {
      refuse(here, "the bytes overlap a reference, which the compiler writes");
    }
    // Overrides are written in array order, and compile_stream_rule calls this after the named
    // fields, so these bytes are the last written.
    record.set_bytes(offset, bytes);
  }
}

Json raw_differences(const View& view, const writer::RecordBuilder& rebuilt) {
  Json raw = Json::array();
  const Bytes& fixed = rebuilt.fixed_part();
  uint32_t offset = 0;
  while (offset < fixed.size()) {
    const auto differs = [&](uint32_t at) {
      // Reference bytes never count as differing, since the compiler writes them and apply_raw
      // refuses them.
      return at < fixed.size() && view.payload[at] != fixed[at] && !overlaps_reference(*view.layout, at, at + 1);
    };
    if (!differs(offset)) {
      ++offset;
      continue;
    }
    uint32_t end = offset;
    while (differs(end)) ++end;
    // Each maximal run becomes one override carrying the stored bytes; stored options 0x81 against
    // a rebuilt 0x01, for instance, gives {"offset": 24, "bytes": "81"}.
    raw.push_back({{"offset", offset}, {"bytes", hex({view.payload + offset, view.payload + end})}});
    offset = end;
  }
  return raw;
}

// Characters U+0000 to U+00FF, one byte each.
Bytes eight_bit(const Json& value, const std::string& at) {
  Bytes bytes;
  for (char16_t unit : platform::to_utf16(string_of(value, at))) {
    if (unit > 0xFF) refuse(at, "a pattern holds characters U+0000 to U+00FF only");
    bytes.push_back(static_cast<uint8_t>(unit));
  }
  return bytes;
}

std::string eight_bit_json(std::span<const uint8_t> bytes) {
  // Widens each byte to the UTF-16 unit of the same value, the inverse of eight_bit: 0xE9 prints
  // as "é".
  std::u16string units(bytes.begin(), bytes.end());
  return platform::to_utf8(units);
}

Bytes condition_texts(const Json& value, const std::string& at) {
  std::vector<NetAddrCondition> conditions;
  const Json& array = array_of(value, at);
  // Each condition is checked under its own pointer, e.g. /side0/0, before writer::condition_list
  // lays them one after the other.
  for (size_t i = 0; i < array.size(); ++i) conditions.push_back(condition_of(array[i], element(at, i)));
  return writer::condition_list(conditions);
}

// The texts of a list of whole conditions each of which a text gives back byte for byte, else
// nothing (the list then prints as bytes).
std::optional<Json> conditions_json(std::span<const uint8_t> list) {
  // A length that is not a whole number of records, such as 44 bytes, holds a partial record; an
  // empty list passes and gives [].
  if (list.size() % sizeof(NetAddrCondition) != 0) return std::nullopt;
  Json texts = Json::array();
  for (size_t at = 0; at < list.size(); at += sizeof(NetAddrCondition)) {
    NetAddrCondition condition;
    std::memcpy(&condition, list.data() + at, sizeof condition);
    const auto text = writer::format_net_addr_condition(condition);
    // Formatting and then parsing must give back the stored bytes exactly; a non-zero reserved
    // byte, for one, does not survive the text, so the whole list falls back to bytes.
    if (!text || writer::stored_bytes(writer::parse_net_addr_condition(*text)) !=
                     Bytes(list.begin() + static_cast<ptrdiff_t>(at),
                           list.begin() + static_cast<ptrdiff_t>(at + sizeof condition))) {
      return std::nullopt;
    }
    texts.push_back(*text);
  }
  return texts;
}

std::optional<Json> condition_bytes_json(std::span<const uint8_t> list) {
  if (conditions_json(list)) return std::nullopt;
  return hex(list);
}

Json condition_json(const View& view, uint32_t offset) {
  NetAddrCondition condition;
  std::memcpy(&condition, view.payload + offset, sizeof condition);
  return writer::format_net_addr_condition(condition).value_or("any");
}

std::string text_of_units(const UCHAR* data, size_t bytes, size_t most_units) {
  std::u16string units;
  // Stops at a zero unit, at most_units, or when fewer than two bytes remain: with bytes = 5, the
  // units at 0 and 2 are read and the fifth byte is dropped.
  for (size_t i = 0; i + 1 < bytes && units.size() < most_units; i += 2) {
    const auto unit = static_cast<char16_t>(read_le16(data + i));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return platform::to_utf8(units);
}

Bytes terminated_units(const std::string& text) {
  return text.empty() ? Bytes{} : writer::utf16(platform::to_utf16(text));
}

}  // namespace sd87c
