/*
 * Builds SMB1 messages as byte strings. smb1_header writes the 32-byte header, and smb1_message
 * writes the first block's command into it and then appends each block as WordCount, parameter
 * words, ByteCount and data. An AndX block also gets a link holding the next block's command and
 * the offset where that block starts, unless the block gives its own values. Multi-byte fields use
 * the little-endian u16 and u32 helpers defined in smb2_builder.cpp.
 */
#include "smb_messages/smb1_builder.h"

#include <stdexcept>
#include <utility>

namespace smb_messages {

std::string smb1_header(const Smb1Header& header) {
  // Exactly 8 bytes keep the header at 32 bytes, so every offset computed after it lines up.
  if (header.security.size() != 8) throw std::invalid_argument("security features take 8 bytes");
  std::string bytes = "\xFFSMB";
  bytes += static_cast<char>(header.command);
  bytes += u32(header.status);
  bytes += static_cast<char>(header.flags);
  bytes += u16(header.flags2);
  // The PID is split: its high half goes here and its low half into the later field, so any 32-bit
  // pid round-trips.
  bytes += u16(static_cast<USHORT>(header.pid >> 16));
  bytes += header.security;
  bytes += u16(0);
  bytes += u16(header.tid);
  bytes += u16(static_cast<USHORT>(header.pid & 0xFFFF));
  bytes += u16(header.uid);
  bytes += u16(header.mid);
  return bytes;
}

namespace {

// Wire size of one block: the WordCount byte, 4 AndX bytes if chained, two per word, two for
// ByteCount, then the data. For example, an AndX block with 3 words and 5 data bytes takes 1 + 4 +
// 6 + 2 + 5 = 18.
size_t block_size(const Smb1Block& block) {
  return 1 + (block.andx ? 4 : 0) + 2 * block.words.size() + 2 + block.bytes.size();
}

}  // namespace

std::string smb1_message(Smb1Header header, const std::vector<Smb1Block>& blocks) {
  if (blocks.empty()) throw std::invalid_argument("a message has a block");
  // The header is a copy, so this overwrite leaves the caller's header unchanged.
  header.command = blocks.front().command;
  std::string bytes = smb1_header(header);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Smb1Block& block = blocks[i];
    const size_t words = block.words.size() + (block.andx ? 2 : 0);
    // A non-negative word_count overrides the real count, which includes the two AndX words, so a
    // block can declare a count that does not match its words.
    bytes += static_cast<char>(block.word_count >= 0 ? block.word_count : static_cast<int>(words));
    if (block.andx) {
      const bool last = i + 1 == blocks.size();
      bytes += static_cast<char>(last ? 0xFF : blocks[i + 1].command);
      bytes += '\0';
      // The WordCount byte and the two bytes just written lie behind, so subtracting 3 gives the
      // block's start. After a 32-byte header, the first block sits at 32, and with a size of 18
      // the next offset is 50.
      const size_t next = bytes.size() - 3 + block_size(block);  // WordCount and two bytes lie behind
      // With no override, the last block links to offset 0 and the others link to the computed
      // start of the next block.
      bytes += u16(static_cast<USHORT>(block.andx_offset >= 0 ? block.andx_offset : (last ? 0 : next)));
    }
    for (const USHORT word : block.words) bytes += u16(word);
    bytes += u16(static_cast<USHORT>(block.bytes.size()));
    bytes += block.bytes;
  }
  return bytes;
}

std::string oem_string(std::string_view text) { return std::string(text) + '\0'; }

// `pad` zero bytes come first, then each UTF-16 code unit low byte first, then a two-byte
// terminator.
std::string unicode_string(std::u16string_view text, size_t pad) {
  std::string bytes(pad, '\0');
  for (const char16_t c : text) bytes += u16(static_cast<USHORT>(c));
  return bytes + u16(0);
}

Smb1Block smb1_block(UCHAR command, std::vector<USHORT> words, std::string bytes, bool andx) {
  Smb1Block block;
  block.command = command;
  block.words = std::move(words);
  block.bytes = std::move(bytes);
  block.andx = andx;
  return block;
}

// Writes 50 real words but declares 42 in WordCount. The AndX offset and ByteCount are still
// computed from the real size.
Smb1Block nt_create_andx_response_42() {
  Smb1Block block;
  block.command = 0xA2;
  block.andx = true;
  block.words.assign(48, 0x1111);  // 50 words with the AndX header
  block.word_count = 42;
  return block;
}

}  // namespace smb_messages
