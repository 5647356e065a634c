// The message-table file that LoadLibraryExW loads as data, and its readable source.
//
// The file, little-endian: "NPMT", a 32-bit version (1) and message count; then one entry per
// message {32-bit identifier, 16-bit language, 16 bits 0, 32-bit byte offset of the text from the
// file's start, 32-bit length in UTF-16 units}, ordered by identifier, then language, no pair twice;
// then the texts, UTF-16LE, each inside the file after the entries. Texts are not empty; no
// language is LANG_USER_DEFAULT or LANG_SYSTEM_DEFAULT (0x400, 0x800), which ask for one.
//
// The source, UTF-8, line by line ('#' starts a comment line; blank lines between messages are
// skipped):
//   message 0x80040D03          the identifier, decimal or 0x and hexadecimal digits
//   language 0x409              a language of it (16 bits, not 0, 0x400 or 0x800), then its text's lines,
//   The text's first line.      each stored followed by CR LF, as a message compiler writes them,
//   .                           up to a line holding a lone "."
//   language 0x419              further languages of the same message
//   ...
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "um/language.h"
#include "um/types.h"

namespace um::message_table {

struct Message {
  DWORD id = 0;
  LANGID language = 0;
  std::u16string text;

  bool operator==(const Message&) const = default;
};

// A source or a set of messages that cannot make a file; `line` is the source line (1 for the
// first), 0 when there is no source.
class CompileError : public std::runtime_error {
 public:
  CompileError(int line, const std::string& what) : std::runtime_error(what), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

// The file holding the messages, in any order. Throws CompileError for an empty text, a language
// 0x400 or 0x800, or an identifier and language given twice.
std::vector<BYTE> encode(std::vector<Message> messages);

// The messages of a file in its order, or nullopt for bytes that are not one.
std::optional<std::vector<Message>> decode(std::span<const BYTE> file);

// The messages a source describes. Throws CompileError naming the line at fault.
std::vector<Message> parse_source(std::string_view source);

}  // namespace um::message_table
