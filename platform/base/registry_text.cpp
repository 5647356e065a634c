// The registry text file (docs/registry-file.md): a pure parser from text, in our syntax or the
// platform's export format, to sections, and the canonical writer back (our syntax only). Neither
// touches a store; Registry applies and produces the sections.
#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "base/registry.h"
#include "base/text.h"

namespace platform {
namespace {

// What follows a section's path when its key is volatile.
constexpr std::string_view kVolatileMark = "] volatile";

// The writer wraps hex lists so that no line, continuation mark included, passes 80 columns.
constexpr std::size_t kHexLineWidth = 78;
constexpr std::string_view kHexIndent = "  ";

// Messages are built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) about a literal put in
// front of a temporary string.
template <typename... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string text;
  (text += ... += pieces);
  return text;
}

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool is_root_key(std::u16string_view canonical) { return std::count(canonical.begin(), canonical.end(), u'\\') == 2; }

bool is_hex_digits(std::string_view text, std::size_t max_digits) {
  return !text.empty() && text.size() <= max_digits && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::uint64_t hex_value(std::string_view digits) {
  std::uint64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return value;
}

// The first lines of the two versions of the platform's export format. Version 5.00 is written in
// UTF-16LE with a byte order mark, but a UTF-8 copy is common; REGEDIT4 is 8-bit text, read as UTF-8.
constexpr std::string_view kExportHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kExport4Header = "REGEDIT4";
constexpr std::string_view kUtf16ByteOrderMark = "\xFF\xFE";

// UTF-16LE bytes (byte order mark already removed) as UTF-8, refusing what has no UTF-8 form: an
// odd byte count or an unpaired surrogate, named by its line.
std::string utf16le_to_utf8(std::string_view bytes, std::string_view origin) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  std::size_t line = 1;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    units +=
        static_cast<char16_t>(static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
    if (units.back() == u'\n') ++line;
  }
  if (bytes.size() % 2 != 0) {
    throw RegistryFileError(std::string(origin), line, "the UTF-16LE text ends in half a character");
  }
  if (!is_valid_utf16(units)) {
    const std::u16string_view all = units;
    std::size_t start = 0;
    for (line = 1;; ++line) {
      const std::size_t end = std::min(all.find(u'\n', start), all.size());
      if (!is_valid_utf16(all.substr(start, end - start))) break;
      start = end + 1;
    }
    throw RegistryFileError(std::string(origin), line, "the line is not valid UTF-16 (an unpaired surrogate)");
  }
  return to_utf8(units);
}

class Parser {
 public:
  // `utf16` says the text was decoded from UTF-16LE, which only the version 5.00 export uses.
  Parser(std::string_view text, std::string_view origin, bool utf16) : text_(text), origin_(origin) {
    if (!utf16) consume(text_, "\xEF\xBB\xBF");  // a byte order mark some editors put first
    header(utf16);
  }

  std::vector<RegTextSection> parse() {
    std::string_view line;
    while (next_line(line)) {
      line = trim(line);
      if (line.empty() || line.front() == ';' || line.front() == '#') continue;
      if (line.front() == '[') {
        section(line);
      } else if (line.front() == '"' || line.front() == '@') {
        value(line);
      } else {
        fail("expected a [key] section, a \"name\"= or @= value line, or a comment");
      }
    }
    return std::move(sections_);
  }

 private:
  bool next_line(std::string_view& line) {
    if (next_ >= text_.size()) return false;
    const std::size_t end = std::min(text_.find('\n', next_), text_.size());
    line = text_.substr(next_, end - next_);
    next_ = end + 1;
    ++line_number_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) fail("the line is not valid UTF-8");
    return true;
  }

  // The export format announces itself on the first line; our own has no header. The header line
  // is consumed, so parsing goes on from the second line.
  void header(bool utf16) {
    const std::size_t end = std::min(text_.find('\n', 0), text_.size());
    std::string_view first = text_.substr(0, end);
    if (first.ends_with('\r')) first.remove_suffix(1);
    first = trim(first);
    export_ = first == kExportHeader || first == kExport4Header;
    if (utf16 && first != kExportHeader) {
      line_number_ = 1;
      fail(concat("a UTF-16LE registry file starts with \"", kExportHeader, "\""));
    }
    if (export_) {
      std::string_view line;
      next_line(line);
    }
  }

  [[noreturn]] void fail(const std::string& reason) const {
    throw RegistryFileError(std::string(origin_), line_number_, reason);
  }

  void section(std::string_view line) {
    const bool volatile_key = line.ends_with(kVolatileMark);
    if (volatile_key) line.remove_suffix(kVolatileMark.size() - 1);
    if (!line.ends_with(']')) fail("a key section ends with ']' (or '] volatile')");
    std::string_view path = line.substr(1, line.size() - 2);
    const bool remove = consume(path, "-");
    std::optional<std::u16string> key = canonical_key_path(to_utf16(path));
    if (!key) {
      fail(concat("'", path, "' is not a key path: unknown root, or an empty or invalid name in it"));
    }
    if (remove && is_root_key(*key)) fail("a root key cannot be deleted");
    if (remove && volatile_key) fail("a deleted key is not volatile");
    sections_.push_back({std::move(*key), remove, {}, volatile_key});
  }

  void value(std::string_view line) {
    if (sections_.empty()) fail("a value line before any [key] section");
    if (sections_.back().remove) fail("a value line in a [-key] section");
    RegTextValue entry;
    std::string_view rest = line;
    if (!consume(rest, "@")) {
      entry.value.name = to_utf16(quoted(rest));
      if (!is_line_text(entry.value.name)) fail("a value name cannot hold a NUL character");
    }
    rest = trim(rest);
    if (!consume(rest, "=")) fail("expected '=' after the value name");
    rest = trim(rest);
    if (rest == "-") {
      entry.remove = true;
    } else {
      data(rest, entry.value);
    }
    sections_.back().values.push_back(std::move(entry));
  }

  void data(std::string_view rest, RegValue& value) {
    if (export_) {
      export_data(rest, value);
      return;
    }
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) fail("expected '-' or a type such as dword: after '='");
    data_of_type(rest.substr(0, colon), rest.substr(colon + 1), value);
  }

  void data_of_type(std::string_view type, std::string_view rest, RegValue& value) {
    if (type == "dword") {
      value.type = RegType::Dword;
      value.data = dword_data(static_cast<std::uint32_t>(number(rest, 8, type)));
    } else if (type == "qword") {
      value.type = RegType::Qword;
      value.data = qword_data(number(rest, 16, type));
    } else if (type == "sz" || type == "expand_sz") {
      value.type = type == "sz" ? RegType::Sz : RegType::ExpandSz;
      value.data = sz_data(to_utf16(quoted(rest)));
      end_of_value(rest);
    } else if (type == "multi_sz") {
      value.type = RegType::MultiSz;
      value.data = multi_sz_data(string_list(rest));
    } else if (type == "hex") {
      value.type = RegType::Binary;
      value.data = hex_bytes(rest);
    } else if (type.starts_with("hex(") && type.ends_with(')')) {
      value.type = static_cast<RegType>(number(type.substr(4, type.size() - 5), 8, "hex(N)"));
      value.data = hex_bytes(rest);
    } else {
      fail(concat("unknown value type '", type, "'"));
    }
  }

  // The export format writes a REG_SZ as a bare quoted string and every type but REG_DWORD and
  // REG_SZ in hex; our type words (sz:, qword: and the rest) are not part of it.
  void export_data(std::string_view rest, RegValue& value) {
    if (rest.starts_with('"')) {
      value.type = RegType::Sz;
      value.data = sz_data(to_utf16(quoted(rest)));
      end_of_value(rest);
      return;
    }
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) fail("expected '-', a quoted string or a type such as dword: after '='");
    const std::string_view type = rest.substr(0, colon);
    if (type != "dword" && type != "hex" && !type.starts_with("hex(")) {
      fail(concat("unknown value type '", type, "' (an export has \"text\", dword:, hex: and hex(N):)"));
    }
    data_of_type(type, rest.substr(colon + 1), value);
  }

  std::uint64_t number(std::string_view digits, std::size_t max_digits, std::string_view what) {
    digits = trim(digits);
    if (!is_hex_digits(digits, max_digits)) {
      fail(concat(what, " takes 1 to ", std::to_string(max_digits), " hex digits, not '", digits, "'"));
    }
    return hex_value(digits);
  }

  // A quoted string at the start of `rest`, unescaped; `rest` moves past its closing quote.
  std::string quoted(std::string_view& rest) {
    if (!consume(rest, "\"")) fail("expected a quoted string");
    std::string text;
    for (;;) {
      if (rest.empty()) fail("a string is missing its closing quote");
      const char c = rest.front();
      rest.remove_prefix(1);
      if (c == '"') return text;
      if (c != '\\') {
        text += c;
        continue;
      }
      if (rest.empty()) fail("a string is missing its closing quote");
      const char escaped = rest.front();
      rest.remove_prefix(1);
      if (escaped != '\\' && escaped != '"') {
        fail(concat("unknown escape '\\", std::string_view(&escaped, 1), "' (only \\\\ and \\\" exist)"));
      }
      text += escaped;
    }
  }

  void end_of_value(std::string_view rest) const {
    rest = trim(rest);
    if (!rest.empty()) fail(concat("unexpected text after the value: '", rest, "'"));
  }

  // Quoted strings separated by commas; nothing at all is the empty list, a trailing comma is an
  // error.
  std::vector<std::u16string> string_list(std::string_view rest) {
    std::vector<std::u16string> strings;
    rest = trim(rest);
    if (rest.empty()) return strings;
    for (;;) {
      strings.push_back(to_utf16(quoted(rest)));
      rest = trim(rest);
      if (rest.empty()) return strings;
      if (!consume(rest, ",")) fail("expected ',' between the strings of a multi_sz");
      rest = trim(rest);
    }
  }

  // A comma-separated byte list; a line ending in ",\" continues on the next line.
  std::vector<std::uint8_t> hex_bytes(std::string_view rest) {
    std::vector<std::uint8_t> bytes;
    std::string_view segment = trim(rest);
    for (;;) {
      const bool continues = consume_suffix(segment, "\\");
      segment = trim(segment);
      if (continues && !segment.empty() && !consume_suffix(segment, ",")) {
        fail("a hex line that continues ends with ',\\'");
      }
      if (!segment.empty()) append_hex_items(segment, bytes);
      if (!continues) return bytes;
      std::string_view next;
      if (!next_line(next)) fail("the text ends inside a continued hex list");
      segment = trim(next);
    }
  }

  static bool consume_suffix(std::string_view& text, std::string_view suffix) {
    if (!text.ends_with(suffix)) return false;
    text.remove_suffix(suffix.size());
    return true;
  }

  void append_hex_items(std::string_view items, std::vector<std::uint8_t>& bytes) {
    for (;;) {
      const std::size_t comma = items.find(',');
      const std::string_view item = trim(items.substr(0, comma));
      if (!is_hex_digits(item, 2)) fail(concat("'", item, "' is not a hex byte"));
      bytes.push_back(static_cast<std::uint8_t>(hex_value(item)));
      if (comma == std::string_view::npos) return;
      items.remove_prefix(comma + 1);
    }
  }

  std::string_view text_;
  std::string_view origin_;
  std::size_t next_ = 0;
  std::size_t line_number_ = 0;
  bool export_ = false;
  std::vector<RegTextSection> sections_;
};

std::string hex_digits(std::uint64_t value, std::size_t width) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

std::string quote(std::u16string_view text) {
  if (!is_line_text(text)) throw std::invalid_argument("the registry file cannot carry this text");
  std::string out = "\"";
  for (char c : to_utf8(text)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

void append_hex_list(std::string& line, std::string& out, std::span<const std::uint8_t> data) {
  for (std::size_t at = 0; at < data.size(); ++at) {
    std::string item = hex_digits(data[at], 2);
    if (at + 1 < data.size()) item += ',';
    if (line.size() + item.size() > kHexLineWidth && line.size() > kHexIndent.size()) {
      out += line;
      out += "\\\n";
      line = kHexIndent;
    }
    line += item;
  }
}

// The readable forms when the bytes are exactly what that form would produce; hex otherwise, so
// nothing is lost whatever a program stored.
void append_data(std::string& line, std::string& out, const RegValue& value) {
  switch (value.type) {
    case RegType::Dword: {
      const std::optional<std::uint32_t> number = parse_dword_data(value.data);
      if (!number) break;
      line += "dword:" + hex_digits(*number, 8);
      return;
    }
    case RegType::Qword: {
      const std::optional<std::uint64_t> number = parse_qword_data(value.data);
      if (!number) break;
      line += "qword:" + hex_digits(*number, 16);
      return;
    }
    case RegType::Sz:
    case RegType::ExpandSz: {
      const std::optional<std::u16string> text = parse_sz_data(value.data);
      if (!text || !is_line_text(*text)) break;
      line += value.type == RegType::Sz ? "sz:" : "expand_sz:";
      line += quote(*text);
      return;
    }
    case RegType::MultiSz: {
      const auto strings = parse_multi_sz_data(value.data);
      if (!strings || !std::all_of(strings->begin(), strings->end(), is_line_text)) break;
      line += "multi_sz:";
      for (std::size_t at = 0; at < strings->size(); ++at) {
        if (at > 0) line += ',';
        line += quote((*strings)[at]);
      }
      return;
    }
    default:
      break;
  }
  if (value.type == RegType::Binary) {
    line += "hex:";
  } else {
    line += "hex(" + hex_digits(static_cast<std::uint32_t>(value.type), 0) + "):";
  }
  append_hex_list(line, out, value.data);
}

}  // namespace

RegistryFileError::RegistryFileError(std::string origin, std::size_t line, std::string reason)
    : std::runtime_error(concat(origin, ":", std::to_string(line), ": ", reason)),
      origin_(std::move(origin)),
      line_(line),
      reason_(std::move(reason)) {}

std::vector<RegTextSection> parse_registry_text(std::string_view text, std::string_view origin) {
  if (text.starts_with(kUtf16ByteOrderMark)) {
    const std::string utf8 = utf16le_to_utf8(text.substr(kUtf16ByteOrderMark.size()), origin);
    return Parser(utf8, origin, true).parse();
  }
  return Parser(text, origin, false).parse();
}

std::string format_registry_text(std::span<const RegTextSection> sections) {
  std::string out;
  for (const RegTextSection& section : sections) {
    if (canonical_key_path(section.key) != section.key) {
      throw std::invalid_argument(concat("not a canonical key path: ", to_utf8(section.key)));
    }
    if (section.remove && !section.values.empty()) {
      throw std::invalid_argument(concat("a removed key cannot carry values: ", to_utf8(section.key)));
    }
    if (!out.empty()) out += '\n';
    out += section.remove ? "[-" : "[";
    out += to_utf8(section.key);
    out += section.volatile_key && !section.remove ? kVolatileMark : std::string_view("]");
    out += '\n';
    for (const RegTextValue& entry : section.values) {
      std::string line = entry.value.name.empty() ? "@" : quote(entry.value.name);
      line += '=';
      if (entry.remove) {
        line += '-';
      } else {
        append_data(line, out, entry.value);
      }
      out += line;
      out += '\n';
    }
  }
  return out;
}

}  // namespace platform
