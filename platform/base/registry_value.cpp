// How typed registry data is laid out in bytes: little-endian numbers and zero-terminated UTF-16LE
// strings, as Windows stores them.
#include "base/registry.h"

namespace platform {
namespace {

// Writes one UTF-16 code unit with its low byte first. For example, u'A' (0x0041) becomes the
// bytes 0x41, 0x00.
void append_unit(std::vector<std::uint8_t>& data, char16_t unit) {
  data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  data.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// Pairs the bytes into code units, the low byte first. An odd length fails because a unit would be
// split. Empty input gives an empty string, which the callers reject on their own.
std::optional<std::u16string> utf16le_units(std::span<const std::uint8_t> data) {
  if (data.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  units.reserve(data.size() / 2);
  for (std::size_t at = 0; at < data.size(); at += 2) {
    units += static_cast<char16_t>(data[at] | (data[at + 1] << 8));
  }
  return units;
}

// Produces sizeof(Number) bytes, the least significant first, shifting one byte out each round.
// For example, 0x12345678 becomes 78 56 34 12.
template <typename Number>
std::vector<std::uint8_t> little_endian(Number value) {
  std::vector<std::uint8_t> data(sizeof value);
  for (std::uint8_t& byte : data) {
    byte = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return data;
}

// The data must be exactly sizeof(Number) bytes long. It is read from the last byte backward, so
// the first byte ends up lowest: 78 56 34 12 gives 0x12345678.
template <typename Number>
std::optional<Number> from_little_endian(std::span<const std::uint8_t> data) {
  if (data.size() != sizeof(Number)) return std::nullopt;
  Number value = 0;
  for (std::size_t at = data.size(); at-- > 0;) value = static_cast<Number>((value << 8) | data[at]);
  return value;
}

}  // namespace

std::vector<std::uint8_t> dword_data(std::uint32_t value) { return little_endian(value); }

std::vector<std::uint8_t> qword_data(std::uint64_t value) { return little_endian(value); }

std::optional<std::uint32_t> parse_dword_data(std::span<const std::uint8_t> data) {
  return from_little_endian<std::uint32_t>(data);
}

std::optional<std::uint64_t> parse_qword_data(std::span<const std::uint8_t> data) {
  return from_little_endian<std::uint64_t>(data);
}

// Reserves one unit more than the text for the terminating zero.
std::vector<std::uint8_t> sz_data(std::u16string_view text) {
  std::vector<std::uint8_t> data;
  data.reserve((text.size() + 1) * 2);
  for (char16_t unit : text) append_unit(data, unit);
  append_unit(data, 0);
  return data;
}

// Each string gets its own zero, then one more zero closes the list. So {"a","b"} gives a\0b\0\0,
// and an empty list gives a single zero unit.
std::vector<std::uint8_t> multi_sz_data(std::span<const std::u16string> strings) {
  std::vector<std::uint8_t> data;
  for (const std::u16string& text : strings) {
    for (char16_t unit : text) append_unit(data, unit);
    append_unit(data, 0);
  }
  append_unit(data, 0);
  return data;
}

std::optional<std::u16string> parse_sz_data(std::span<const std::uint8_t> data) {
  std::optional<std::u16string> units = utf16le_units(data);
  // find returns the first zero, so this accepts exactly one zero and only in the last place. An
  // embedded zero or a missing terminator is refused.
  if (!units || units->empty() || units->find(u'\0') != units->size() - 1) return std::nullopt;
  units->pop_back();
  return units;
}

std::optional<std::vector<std::u16string>> parse_multi_sz_data(std::span<const std::uint8_t> data) {
  std::optional<std::u16string> units = utf16le_units(data);
  // A single zero unit is the empty list. Anything longer must end with the last string's own zero
  // as well as the list's.
  if (!units || units->empty() || units->back() != u'\0') return std::nullopt;
  units->pop_back();  // the list's closing zero
  std::vector<std::u16string> strings;
  if (units->empty()) return strings;
  if (units->back() != u'\0') return std::nullopt;
  std::u16string_view rest(*units);
  // Each find meets a zero, because the rest ends in one. Empty strings in the middle are kept:
  // units a,0,0,b,0,0 give "a", "", "b".
  while (!rest.empty()) {
    const std::size_t end = rest.find(u'\0');
    strings.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return strings;
}

}  // namespace platform
