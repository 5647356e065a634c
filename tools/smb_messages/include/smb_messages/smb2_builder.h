// SMB2 messages laid out as bytes, for the SMB handlers' tests, fuzz seeds and benchmarks: the 64-byte header with every field a test sets, compounds whose
// NextCommand fields the builder works out (each command but the last padded to 8 bytes) or a test
// forces, the request and response bodies the handlers read, the error response, and the interim
// (STATUS_PENDING) and final responses of an asynchronous request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "km/types.h"

namespace smb_messages {

// Commands.
constexpr USHORT kSmb2Negotiate = 0x00;
constexpr USHORT kSmb2SessionSetup = 0x01;
constexpr USHORT kSmb2Logoff = 0x02;
constexpr USHORT kSmb2TreeConnect = 0x03;
constexpr USHORT kSmb2TreeDisconnect = 0x04;
constexpr USHORT kSmb2Create = 0x05;
constexpr USHORT kSmb2Close = 0x06;
constexpr USHORT kSmb2Flush = 0x07;
constexpr USHORT kSmb2Read = 0x08;
constexpr USHORT kSmb2Write = 0x09;
constexpr USHORT kSmb2Lock = 0x0A;
constexpr USHORT kSmb2Ioctl = 0x0B;
constexpr USHORT kSmb2Cancel = 0x0C;
constexpr USHORT kSmb2Echo = 0x0D;
constexpr USHORT kSmb2QueryDirectory = 0x0E;
constexpr USHORT kSmb2ChangeNotify = 0x0F;
constexpr USHORT kSmb2QueryInfo = 0x10;
constexpr USHORT kSmb2SetInfo = 0x11;
constexpr USHORT kSmb2OplockBreak = 0x12;

// Header flags.
constexpr ULONG kSmb2ServerToRedir = 0x1;
constexpr ULONG kSmb2Async = 0x2;
constexpr ULONG kSmb2Related = 0x4;
constexpr ULONG kSmb2Signed = 0x8;

constexpr ULONG kSmb2StatusPending = 0x00000103;

struct Smb2FileIdBytes {
  uint64_t persistent = 0;
  uint64_t volatile_id = 0;
};

struct Smb2Header {
  USHORT structure_size = 64;
  USHORT credit_charge = 1;
  ULONG status = 0;
  USHORT command = 0;
  USHORT credits = 1;  // CreditRequest, in a response CreditResponse
  ULONG flags = 0;
  ULONG next_command = 0;  // as written by smb2_header; smb2_compound works it out
  uint64_t message_id = 0;
  ULONG process_id = 0;  // without kSmb2Async: the 4 bytes at 32
  ULONG tree_id = 0;     // without kSmb2Async
  uint64_t async_id = 0;  // with kSmb2Async: the 8 bytes at 32
  uint64_t session_id = 0;
  std::string signature = std::string(16, '\0');
};

// The 64 header bytes.
std::string smb2_header(const Smb2Header& header);

// The header at the start of `message` (at least 64 bytes; std::invalid_argument otherwise); the
// field at 32 goes to async_id or to process_id and tree_id after the flags.
Smb2Header smb2_parse_header(std::string_view message);

// One command of a message.
struct Smb2Command {
  Smb2Header header;
  std::string body;
  std::optional<ULONG> next_command;  // forced NextCommand; none: worked out
  size_t padding = 8;                 // the alignment of the next command (1: none)
};

// The commands one after another: each but the last padded with zero bytes to the next multiple
// of its `padding` from the message's start, its NextCommand the distance to the next command; the
// last's NextCommand 0 (forced values win).
std::string smb2_compound(const std::vector<Smb2Command>& commands);
// A message of one command.
std::string smb2_message(const Smb2Header& header, std::string_view body);

// The header of a response to `request`: the same fields with kSmb2ServerToRedir, `status` and
// `credits` granted.
Smb2Header smb2_response_header(Smb2Header request, ULONG status, USHORT credits);

// ---- Bodies
// ECHO, LOGOFF, TREE_DISCONNECT and CANCEL requests and responses: StructureSize 4, Reserved.
std::string smb2_short_body();
// The error response: StructureSize 9, ErrorContextCount 0, Reserved, ByteCount 0, one ErrorData
// byte.
std::string smb2_error_body();
// NEGOTIATE request with these dialects.
std::string smb2_negotiate_request(const std::vector<USHORT>& dialects);
// SESSION_SETUP request carrying a security blob (its offset counted from the header's start).
std::string smb2_session_setup_request(std::string_view blob);
std::string smb2_session_setup_response(std::string_view blob);
// TREE_CONNECT request: the 8-byte fixed part and the UTF-16 path behind it.
std::string smb2_tree_connect_request(std::u16string_view path);
// TREE_CONNECT response for a share of `share_type` (1 disk, 2 pipe).
std::string smb2_tree_connect_response(UCHAR share_type);
// CREATE request: the 56-byte fixed part and the UTF-16 name behind it (one zero byte for an empty
// name); `name_length` forces NameLength.
std::string smb2_create_request(std::u16string_view name, std::optional<USHORT> name_length = std::nullopt);
// CREATE response: the 88-byte fixed part with the FileId at 64.
std::string smb2_create_response(const Smb2FileIdBytes& file_id);
// CLOSE request: FileId at 8 of 24 bytes; and its 60-byte response.
std::string smb2_close_request(const Smb2FileIdBytes& file_id);
std::string smb2_close_response();
// The request of a command that names a file, with the FileId where the command's layout has it
// (FLUSH, READ, WRITE, LOCK, IOCTL, QUERY_DIRECTORY, CHANGE_NOTIFY, QUERY_INFO, SET_INFO); WRITE and
// IOCTL carry `data` as their buffer.
std::string smb2_file_request(USHORT command, const Smb2FileIdBytes& file_id, std::string_view data = {});
// The FileId's offset in that command's request body.
size_t smb2_file_id_offset(USHORT command);
// IOCTL request with its control code and flags (bit 0: an FSCTL).
std::string smb2_ioctl_request(ULONG ctl_code, ULONG flags, const Smb2FileIdBytes& file_id = {~0ull, ~0ull});
// READ response carrying `data`.
std::string smb2_read_response(std::string_view data);

// ---- Asynchronous requests
// The interim response to `request`: kSmb2Async, the AsyncId, STATUS_PENDING, the error body.
std::string smb2_interim_response(const Smb2Header& request, uint64_t async_id, USHORT credits);
// The final response: kSmb2Async and the AsyncId, `status`, `body` and no credits.
std::string smb2_final_response(const Smb2Header& request, uint64_t async_id, ULONG status, std::string_view body);

// Little-endian fields.
std::string u16(USHORT value);
std::string u32(ULONG value);
std::string u64(uint64_t value);

}  // namespace smb_messages
