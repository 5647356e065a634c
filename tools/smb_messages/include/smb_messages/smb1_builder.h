// SMB1 messages for the SMB handlers' tests and the benchmarks: the 32-byte header with the fields a test sets, command blocks of
// any words and bytes, AndX chains whose offsets the builder works out (or a test forces), OEM and
// Unicode strings, and the extended 42-word NT_CREATE_ANDX response that carries 50 words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "km/types.h"
#include "smb_messages/smb2_builder.h"  // u16, u32

namespace smb_messages {

struct Smb1Header {
  UCHAR command = 0;
  ULONG status = 0;  // written as four bytes: an NT status, or ErrorClass | code << 16
  UCHAR flags = 0;
  USHORT flags2 = 0;
  ULONG pid = 0;  // PIDHigh << 16 | PIDLow
  USHORT tid = 0;
  USHORT uid = 0;
  USHORT mid = 0;
  std::string security = std::string(8, '\0');
};

// The 32 header bytes.
std::string smb1_header(const Smb1Header& header);

// One command block: WordCount, the words, ByteCount and the bytes.
struct Smb1Block {
  UCHAR command = 0;          // of a block after the first: the AndXCommand naming it
  std::vector<USHORT> words;  // after the AndX header for AndX blocks
  std::string bytes;
  bool andx = false;     // the block begins with an AndX header naming the next block
  int andx_offset = -1;  // forced AndXOffset; -1: the next block's real offset
  int word_count = -1;   // forced WordCount as sent; -1: the words' count
};

// A block of the command with those words and bytes, an AndX block with `andx`.
Smb1Block smb1_block(UCHAR command, std::vector<USHORT> words = {}, std::string bytes = {}, bool andx = false);

// The header and the blocks chained: the header's command is the first block's; an AndX block
// names the next block (0xFF after the last).
std::string smb1_message(Smb1Header header, const std::vector<Smb1Block>& blocks);

// A zero-terminated OEM string, and a UTF-16 one behind `pad` zero bytes.
std::string oem_string(std::string_view text);
std::string unicode_string(std::u16string_view text, size_t pad = 0);

// A successful NT_CREATE_ANDX response block announcing 42 words and carrying 50 (its ByteCount 0),
// an AndX block naming the block after it.
Smb1Block nt_create_andx_response_42();

}  // namespace smb_messages
