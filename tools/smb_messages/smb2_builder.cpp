/*
 * Builds and parses SMB2 messages as byte strings, and provides the little-endian integer writers
 * the SMB1 builder also uses. smb2_header writes the 64-byte header, and smb2_parse_header reads
 * the same layout back; both choose between AsyncId and ProcessId plus TreeId by the async flag.
 * smb2_compound joins headers and bodies, pads every command but the last, and patches NextCommand
 * at offset 20. Body builders lay fields over a zeroed fixed part with fixed_part, and point
 * buffer offsets from the header's start (64 plus the fixed size). Commands that name a file take
 * their layout from kFileRequests.
 */
#include "smb_messages/smb2_builder.h"

#include <stdexcept>

namespace smb_messages {

// Low byte first: 0x1234 becomes 0x34 then 0x12.
std::string u16(USHORT value) { return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)}; }

std::string u32(ULONG value) {
  // Written as two halves, low half first. u64 builds on u32 the same way.
  return u16(static_cast<USHORT>(value & 0xFFFF)) + u16(static_cast<USHORT>(value >> 16));
}

std::string u64(uint64_t value) {
  return u32(static_cast<ULONG>(value & 0xFFFFFFFF)) + u32(static_cast<ULONG>(value >> 32));
}

std::string smb2_header(const Smb2Header& header) {
  // A 16-byte signature keeps the header at 64 bytes, which smb2_parse_header and smb2_compound's
  // offset 20 rely on.
  if (header.signature.size() != 16) throw std::invalid_argument("a signature takes 16 bytes");
  std::string bytes = "\xFESMB";
  bytes += u16(header.structure_size);
  bytes += u16(header.credit_charge);
  bytes += u32(header.status);
  bytes += u16(header.command);
  bytes += u16(header.credits);
  bytes += u32(header.flags);
  bytes += u32(header.next_command);
  bytes += u64(header.message_id);
  // When the async flag is set, the 8-byte AsyncId fills the 8 bytes that ProcessId and TreeId
  // would otherwise take.
  if ((header.flags & kSmb2Async) != 0) {
    bytes += u64(header.async_id);
  } else {
    bytes += u32(header.process_id);
    bytes += u32(header.tree_id);
  }
  bytes += u64(header.session_id);
  bytes += header.signature;
  return bytes;
}

namespace {

// Reads `size` bytes starting at `at` as little-endian, walking from the last byte down so each
// earlier byte shifts in below. It does no bounds check of its own.
uint64_t le_at(std::string_view bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

Smb2Header smb2_parse_header(std::string_view message) {
  // Every read below lies within the first 64 bytes, so this one check covers them all. The
  // protocol ID in bytes 0 to 3 is not checked.
  if (message.size() < 64) throw std::invalid_argument("an SMB2 header takes 64 bytes");
  Smb2Header header;
  header.structure_size = static_cast<USHORT>(le_at(message, 4, 2));
  header.credit_charge = static_cast<USHORT>(le_at(message, 6, 2));
  header.status = static_cast<ULONG>(le_at(message, 8, 4));
  header.command = static_cast<USHORT>(le_at(message, 12, 2));
  header.credits = static_cast<USHORT>(le_at(message, 14, 2));
  header.flags = static_cast<ULONG>(le_at(message, 16, 4));
  header.next_command = static_cast<ULONG>(le_at(message, 20, 4));
  header.message_id = le_at(message, 24, 8);
  // The same flag test as in smb2_header picks which fields are read; the fields of the other
  // choice are not read at all.
  if ((header.flags & kSmb2Async) != 0) {
    header.async_id = le_at(message, 32, 8);
  } else {
    header.process_id = static_cast<ULONG>(le_at(message, 32, 4));
    header.tree_id = static_cast<ULONG>(le_at(message, 36, 4));
  }
  header.session_id = le_at(message, 40, 8);
  header.signature = std::string(message.substr(48, 16));
  return header;
}

std::string smb2_compound(const std::vector<Smb2Command>& commands) {
  if (commands.empty()) throw std::invalid_argument("a message has a command");
  std::string bytes;
  for (size_t i = 0; i < commands.size(); ++i) {
    const Smb2Command& command = commands[i];
    const bool last = i + 1 == commands.size();
    std::string one = smb2_header(command.header) + command.body;
    // Zero padding makes each command but the last end at a multiple of `padding`, counted from
    // the compound's start. For example, with padding 8 a first command of 64 + 9 = 73 bytes gets
    // 7 zero bytes and ends at 80.
    if (!last && command.padding > 1) {
      const size_t end = bytes.size() + one.size();
      one.append((command.padding - end % command.padding) % command.padding, '\0');
    }
    // An explicit next_command wins. Otherwise the last command gets 0 and every other command
    // gets its padded length, which is the distance to the next header.
    const ULONG next = command.next_command.value_or(last ? 0 : static_cast<ULONG>(one.size()));
    // Offset 20 is NextCommand. It is patched after padding, so the value stored in the command's
    // header is never used.
    one.replace(20, 4, u32(next));
    bytes += one;
  }
  return bytes;
}

std::string smb2_message(const Smb2Header& header, std::string_view body) {
  // A single command is the last one, so the padding of 8 has no effect and NextCommand becomes 0.
  return smb2_compound({{header, std::string(body), std::nullopt, 8}});
}

// The request is copied, so MessageId, SessionId and the other fields carry over. Only the
// response flag, the status and the credits change.
Smb2Header smb2_response_header(Smb2Header request, ULONG status, USHORT credits) {
  request.flags |= kSmb2ServerToRedir;
  request.status = status;
  request.credits = credits;
  return request;
}

namespace {

std::string utf16(std::u16string_view text) {
  std::string bytes;
  for (const char16_t c : text) bytes += u16(static_cast<USHORT>(c));
  return bytes;
}

// Sixteen bytes: the persistent half, then the volatile half.
std::string file_id_bytes(const Smb2FileIdBytes& file_id) { return u64(file_id.persistent) + u64(file_id.volatile_id); }

// A fixed part of `size` bytes beginning with StructureSize, with `fields` written at their offsets.
struct Field {
  size_t at;
  std::string bytes;
};
// Starts with StructureSize followed by zeros, then writes each field over the zeros at its
// offset. Where StructureSize is one more than `size` (for example 49 over 48), the extra byte is
// whatever the caller appends after the fixed part.
std::string fixed_part(USHORT structure_size, size_t size, const std::vector<Field>& fields) {
  std::string bytes = u16(structure_size) + std::string(size - 2, '\0');
  for (const Field& field : fields) bytes.replace(field.at, field.bytes.size(), field.bytes);
  return bytes;
}

// The request layouts of the commands that name a file: StructureSize, the fixed part's size and
// the FileId's offset.
struct FileRequestLayout {
  USHORT command;
  USHORT structure_size;
  size_t fixed;
  size_t file_id_at;
};
constexpr FileRequestLayout kFileRequests[] = {
    {kSmb2Flush, 24, 24, 8},          {kSmb2Read, 49, 48, 16},          {kSmb2Write, 49, 48, 16},
    {kSmb2Lock, 48, 48, 8},           {kSmb2Ioctl, 57, 56, 8},          {kSmb2QueryDirectory, 33, 32, 8},
    {kSmb2ChangeNotify, 32, 32, 8},   {kSmb2QueryInfo, 41, 40, 24},     {kSmb2SetInfo, 33, 32, 16},
};

// A linear search of the table. A command not in the table throws, so smb2_file_id_offset and
// smb2_file_request only accept these nine commands.
const FileRequestLayout& layout_of(USHORT command) {
  for (const FileRequestLayout& layout : kFileRequests) {
    if (layout.command == command) return layout;
  }
  throw std::invalid_argument("not a command that names a file");
}

}  // namespace

std::string smb2_short_body() { return u16(4) + u16(0); }

// Nine bytes in all: StructureSize 9, two one-byte fields, a 4-byte zero, and one data byte.
std::string smb2_error_body() { return u16(9) + std::string(1, '\0') + std::string(1, '\0') + u32(0) + std::string(1, '\0'); }

std::string smb2_negotiate_request(const std::vector<USHORT>& dialects) {
  // The dialect count goes at offset 2 and the dialects follow the 36-byte fixed part, two bytes
  // each.
  std::string bytes = fixed_part(36, 36, {{2, u16(static_cast<USHORT>(dialects.size()))}, {4, u16(1)}});
  for (const USHORT dialect : dialects) bytes += u16(dialect);
  return bytes;
}

std::string smb2_session_setup_request(std::string_view blob) {
  // The offset 64 + 24 = 88 points just past the header and the fixed part, where the blob is
  // appended. The blob's length is cut to 16 bits.
  return fixed_part(25, 24, {{12, u16(64 + 24)}, {14, u16(static_cast<USHORT>(blob.size()))}}) + std::string(blob);
}

std::string smb2_session_setup_response(std::string_view blob) {
  return fixed_part(9, 8, {{4, u16(64 + 8)}, {6, u16(static_cast<USHORT>(blob.size()))}}) + std::string(blob);
}

std::string smb2_tree_connect_request(std::u16string_view path) {
  const std::string text = utf16(path);
  // The path is written as UTF-16 without a terminator, and its length is counted in bytes.
  return fixed_part(9, 8, {{4, u16(64 + 8)}, {6, u16(static_cast<USHORT>(text.size()))}}) + text;
}

std::string smb2_tree_connect_response(UCHAR share_type) {
  return fixed_part(16, 16, {{2, std::string(1, static_cast<char>(share_type))}, {12, u32(0x001F01FF)}});
}

std::string smb2_create_request(std::u16string_view name, std::optional<USHORT> name_length) {
  const std::string text = utf16(name);
  // name_length overrides the real byte length, so a request can declare a length that differs
  // from its name.
  const USHORT length = name_length.value_or(static_cast<USHORT>(text.size()));
  // An empty name still writes one zero byte into the buffer, while the declared length stays 0
  // unless overridden.
  return fixed_part(57, 56, {{4, u32(2)}, {24, u32(0x0012019F)}, {32, u32(7)}, {36, u32(1)}, {44, u16(64 + 56)},
                             {46, u16(length)}}) +
         (text.empty() ? std::string(1, '\0') : text);
}

std::string smb2_create_response(const Smb2FileIdBytes& file_id) {
  return fixed_part(89, 88, {{4, u32(1)}, {64, file_id_bytes(file_id)}});
}

std::string smb2_close_request(const Smb2FileIdBytes& file_id) { return fixed_part(24, 24, {{8, file_id_bytes(file_id)}}); }

std::string smb2_close_response() { return fixed_part(60, 60, {}); }

// The FileId's offset within the body. Add 64 to get its offset within the whole message.
size_t smb2_file_id_offset(USHORT command) { return layout_of(command).file_id_at; }

std::string smb2_file_request(USHORT command, const Smb2FileIdBytes& file_id, std::string_view data) {
  const FileRequestLayout& layout = layout_of(command);
  std::vector<Field> fields = {{layout.file_id_at, file_id_bytes(file_id)}};
  const auto buffer_at = static_cast<USHORT>(64 + layout.fixed);
  const auto length = static_cast<ULONG>(data.size());
  switch (command) {
    case kSmb2Read:
      fields.push_back({4, u32(0x10000)});
      // Read ignores `data` and returns early with one zero buffer byte.
      return fixed_part(layout.structure_size, layout.fixed, fields) + std::string(1, '\0');
    case kSmb2Write:
      // Write points its buffer just past the fixed part, where `data` is appended, and records
      // the data's length.
      fields.push_back({2, u16(buffer_at)});
      fields.push_back({4, u32(length)});
      break;
    case kSmb2Lock:
      fields.push_back({2, u16(1)});
      break;
    case kSmb2Ioctl:
      // Ioctl records the appended data's offset and length at 24 and 28.
      fields.push_back({24, u32(buffer_at)});
      fields.push_back({28, u32(length)});
      fields.push_back({44, u32(0x1000)});
      break;
    default:
      break;
  }
  return fixed_part(layout.structure_size, layout.fixed, fields) + std::string(data);
}

std::string smb2_ioctl_request(ULONG ctl_code, ULONG flags, const Smb2FileIdBytes& file_id) {
  // Builds a plain Ioctl body with no data, then overwrites offset 4 with ctl_code and offset 48
  // with flags.
  std::string bytes = smb2_file_request(kSmb2Ioctl, file_id);
  bytes.replace(4, 4, u32(ctl_code));
  bytes.replace(48, 4, u32(flags));
  return bytes;
}

std::string smb2_read_response(std::string_view data) {
  // The data offset 64 + 16 = 80 fits in the single byte written at offset 2.
  return fixed_part(17, 16, {{2, std::string(1, static_cast<char>(64 + 16))}, {4, u32(static_cast<ULONG>(data.size()))}}) +
         std::string(data);
}

// Marks the response pending and async, with the given credits and async_id, and gives it the
// error body.
std::string smb2_interim_response(const Smb2Header& request, uint64_t async_id, USHORT credits) {
  Smb2Header header = smb2_response_header(request, kSmb2StatusPending, credits);
  header.flags |= kSmb2Async;
  header.async_id = async_id;
  return smb2_message(header, smb2_error_body());
}

std::string smb2_final_response(const Smb2Header& request, uint64_t async_id, ULONG status, std::string_view body) {
  // Grants no credits. The caller passes the interim response's async_id so the two responses
  // match.
  Smb2Header header = smb2_response_header(request, status, 0);
  header.flags |= kSmb2Async;
  header.async_id = async_id;
  return smb2_message(header, body);
}

}  // namespace smb_messages
