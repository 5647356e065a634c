// The message-table file (um/message_table.h): writing, reading and the readable source.
#include "um/message_table.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <tuple>

#include "base/text.h"

namespace um::message_table {

namespace {

// The file starts with a 12-byte header: magic, version and message count. One 16-byte entry per
// message follows: id, language, a zero 16-bit field, text offset in bytes from the file start,
// and text length in UTF-16 units. The texts come last.
constexpr char kMagic[4] = {'N', 'P', 'M', 'T'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 12;
constexpr size_t kEntryBytes = 16;

// Values are written lowest byte first, so the file is the same on any host.
void put32(std::vector<BYTE>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<BYTE>(value >> shift));
}

void put16(std::vector<BYTE>& out, uint16_t value) {
  out.push_back(static_cast<BYTE>(value));
  out.push_back(static_cast<BYTE>(value >> 8));
}

// No bounds check happens here; callers first make sure all four bytes lie inside the span.
uint32_t get32(std::span<const BYTE> bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

uint16_t get16(std::span<const BYTE> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Sorting and duplicate checks go by id, then language.
auto order_key(const Message& m) { return std::tie(m.id, m.language); }

// LANG_USER_DEFAULT and LANG_SYSTEM_DEFAULT ask for a language; no text is in them.
bool names_a_default(LANGID language) { return language == LANG_USER_DEFAULT || language == LANG_SYSTEM_DEFAULT; }

// A decimal or 0x-hexadecimal number no greater than `limit`.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t limit) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > limit) return std::nullopt;
  return value;
}

// "keyword argument" with one blank between; nullopt when the line is not that keyword's.
std::optional<std::string_view> argument_of(std::string_view line, std::string_view keyword) {
  // "message  5" yields " 5", which parse_number then refuses, and "messages 5" does not match the
  // keyword "message".
  if (!line.starts_with(keyword) || line.size() <= keyword.size() || line[keyword.size()] != ' ') return std::nullopt;
  return line.substr(keyword.size() + 1);
}

}  // namespace

std::vector<BYTE> encode(std::vector<Message> messages) {
  std::sort(messages.begin(), messages.end(),
            [](const Message& a, const Message& b) { return order_key(a) < order_key(b); });
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].text.empty()) throw CompileError(0, "a message with an empty text");
    if (names_a_default(messages[i].language)) throw CompileError(0, "a message in 0x400 or 0x800");
    if (i > 0 && order_key(messages[i - 1]) == order_key(messages[i])) {
      throw CompileError(0, "a message and language given twice");
    }
  }
  std::vector<BYTE> out(kMagic, kMagic + sizeof(kMagic));
  put32(out, kVersion);
  put32(out, static_cast<uint32_t>(messages.size()));
  // Texts start right after the entries; for example, two messages of 3 and 5 units get offsets 44
  // and 50.
  size_t offset = kHeaderBytes + kEntryBytes * messages.size();
  for (const Message& message : messages) {
    put32(out, message.id);
    put16(out, message.language);
    put16(out, 0);
    put32(out, static_cast<uint32_t>(offset));
    // The length is in units, not bytes, so offset advances by twice this.
    put32(out, static_cast<uint32_t>(message.text.size()));
    offset += message.text.size() * sizeof(char16_t);
  }
  for (const Message& message : messages) {
    for (const char16_t unit : message.text) put16(out, unit);
  }
  return out;
}

// Bad input gives nullopt rather than an exception: a wrong header, an entry or text outside the
// file, a nonzero reserved field, an empty text, a default language, or keys that are not strictly
// ascending.
std::optional<std::vector<Message>> decode(std::span<const BYTE> file) {
  if (file.size() < kHeaderBytes || std::memcmp(file.data(), kMagic, sizeof(kMagic)) != 0 ||
      get32(file, 4) != kVersion) {
    return std::nullopt;
  }
  // 64-bit arithmetic keeps kEntryBytes * count from wrapping, even for a count of 2^32-1.
  const uint64_t count = get32(file, 8);
  const uint64_t texts_start = kHeaderBytes + kEntryBytes * count;
  // Every entry must fit before the texts start. This also stops reserve from sizing for a count
  // the file can't hold.
  if (texts_start > file.size()) return std::nullopt;
  std::vector<Message> messages;
  messages.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kHeaderBytes + kEntryBytes * i;
    Message message;
    message.id = get32(file, at);
    message.language = get16(file, at + 4);
    const uint64_t offset = get32(file, at + 8);
    const uint64_t units = get32(file, at + 12);
    // offset and units are 64-bit, so the end of a text can't wrap. A text may not start inside
    // the header or the entries.
    if (get16(file, at + 6) != 0 || units == 0 || names_a_default(message.language) || offset < texts_start ||
        offset + units * sizeof(char16_t) > file.size()) {
      return std::nullopt;
    }
    // Keys must rise strictly by id then language, as encode writes them, so a repeat or a
    // reversed pair is refused.
    if (!messages.empty() && order_key(messages.back()) >= order_key(message)) return std::nullopt;
    message.text.resize(units);
    for (size_t u = 0; u < units; ++u) message.text[u] = get16(file, offset + u * sizeof(char16_t));
    messages.push_back(std::move(message));
  }
  return messages;
}

// A "message <n>" line starts a message. Each "language <n>" line after it starts a text for that
// message, and the text runs until a line holding only ".". Blank lines and # lines are skipped
// outside texts. Each error names its source line.
std::vector<Message> parse_source(std::string_view source) {
  std::vector<Message> messages;
  std::optional<DWORD> id;           // the message being described
  std::optional<Message> text_of;    // the language whose text is being read
  int line_number = 0;
  int text_start = 0;     // the line of the language whose text is being read
  int message_line = 0;   // the line of the message, while it has no language yet
  auto fail = [&](const std::string& what) -> CompileError {
    return CompileError(line_number, "line " + std::to_string(line_number) + ": " + what);
  };
  while (!source.empty()) {
    ++line_number;
    const size_t end = source.find('\n');
    std::string_view line = source.substr(0, end);
    source.remove_prefix(end == std::string_view::npos ? source.size() : end + 1);
    // A trailing \r is dropped, so \n and \r\n endings give the same text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!platform::is_valid_utf8(line)) throw fail("not UTF-8");
    // Inside a text, every line counts as text, blank and # lines included; only "." closes it.
    if (text_of) {
      if (line == ".") {
        if (text_of->text.empty()) throw fail("an empty text");
        messages.push_back(std::move(*text_of));
        text_of.reset();
      } else {
        // Each line gains \r\n, so a one-line text "Hi" is stored as four units, "Hi\r\n".
        text_of->text += platform::to_utf16(line) + u"\r\n";
      }
      continue;
    }
    if (line.empty() || line.starts_with('#')) continue;
    if (const auto number = argument_of(line, "message")) {
      // A second message line before the first one got a language is reported at the first one's
      // line.
      if (message_line != 0) {
        line_number = message_line;
        throw fail("a message without a language");
      }
      message_line = line_number;
      const auto value = parse_number(*number, std::numeric_limits<DWORD>::max());
      if (!value) throw fail("a message identifier is a 32-bit number");
      id = static_cast<DWORD>(*value);
    } else if (const auto language = argument_of(line, "language")) {
      if (!id) throw fail("a language before any message");
      const auto value = parse_number(*language, std::numeric_limits<LANGID>::max());
      if (!value || *value == 0) throw fail("a language is a nonzero 16-bit number");
      if (names_a_default(static_cast<LANGID>(*value))) throw fail("0x400 and 0x800 name the default languages");
      const auto given = std::find_if(messages.begin(), messages.end(), [&](const Message& m) {
        return m.id == *id && m.language == *value;
      });
      if (given != messages.end()) throw fail("this message has this language already");
      text_of = Message{*id, static_cast<LANGID>(*value), {}};
      text_start = line_number;
      // Zero marks that the current message has at least one language, so more languages or a new
      // message may follow.
      message_line = 0;
    } else {
      throw fail("expected \"message <number>\" or \"language <number>\"");
    }
  }
  if (text_of) {
    line_number = text_start;
    throw fail("the text has no closing \".\" line");
  }
  if (message_line != 0) {
    line_number = message_line;
    throw fail("a message without a language");
  }
  return messages;
}

}  // namespace um::message_table
