// SMB frames for the benchmarks that feed the SMB gate (smb_gate_bench, stream_provider_bench):
// each message behind its 4-byte transport header, with its direction. An SMB2 session, a tree
// connect (a disk share's or IPC$) and a CREATE; READ and WRITE of 64 KiB; an RPC operation on a pipe
// (CREATE, WRITE, READ, CLOSE); the same session, tree and file in SMB1 with READ_ANDX and
// WRITE_ANDX of 60 KiB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "km/types.h"
#include "smb_messages/smb1_builder.h"
#include "smb_messages/smb2_builder.h"

namespace bench_support {

// A frame and its direction: 1 from the client (inbound to the host's server), 0 its answer.
struct SmbFrame {
  std::string bytes;
  UCHAR in;
};

inline constexpr size_t kSmbData = 64 << 10;
inline constexpr size_t kSmb1Data = 60 << 10;  // READ_ANDX and WRITE_ANDX count in 16 bits
inline constexpr size_t kRpcRequest = 160;
inline constexpr size_t kRpcAnswer = 1024;

inline constexpr uint64_t kSession = 0x4000000001;
inline constexpr ULONG kTree = 3;
inline constexpr smb_messages::Smb2FileIdBytes kFile = {0x31, 0x32};
inline constexpr USHORT kSmb1Uid = 0x800;
inline constexpr USHORT kSmb1Tid = 0x900;
inline constexpr ULONG kSmb1Pid = 0x1234;
inline constexpr USHORT kSmb1Fid = 0x4001;
inline constexpr USHORT kSmb1NtStatus = 0x4000;
inline constexpr UCHAR kSmb1Reply = 0x80;

inline std::string framed(const std::string& message) {
  const size_t n = message.size();
  return std::string{'\0', static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)} + message;
}

// ---- SMB2

// A request and its successful response, as two frames.
inline void add_exchange(std::vector<SmbFrame>& frames, const smb_messages::Smb2Header& request,
                         const std::string& body, const std::string& answer) {
  frames.push_back({framed(smb_messages::smb2_message(request, body)), 1});
  frames.push_back({framed(smb_messages::smb2_message(smb_messages::smb2_response_header(request, 0, 1), answer)), 0});
}

// What comes before the timed exchanges: the session, the share's tree (a disk's, or IPC$) and,
// for a disk, the file.
inline std::vector<SmbFrame> smb2_prologue(bool pipe) {
  using namespace smb_messages;
  std::vector<SmbFrame> frames;
  Smb2Header setup;
  setup.command = kSmb2SessionSetup;
  setup.message_id = 1;
  Smb2Header setup_request = setup;
  frames.push_back({framed(smb2_message(setup_request, smb2_session_setup_request("blob"))), 1});
  Smb2Header setup_answer = smb2_response_header(setup, 0, 1);
  setup_answer.session_id = kSession;
  frames.push_back({framed(smb2_message(setup_answer, smb2_session_setup_response("blob"))), 0});
  Smb2Header tree;
  tree.command = kSmb2TreeConnect;
  tree.message_id = 2;
  tree.session_id = kSession;
  Smb2Header tree_answer = smb2_response_header(tree, 0, 1);
  tree_answer.tree_id = kTree;
  frames.push_back(
      {framed(smb2_message(tree, smb2_tree_connect_request(pipe ? u"\\\\FILESERVER\\IPC$" : u"\\\\FILESERVER\\Docs"))),
       1});
  frames.push_back({framed(smb2_message(tree_answer, smb2_tree_connect_response(pipe ? 2 : 1))), 0});
  if (pipe) return frames;
  Smb2Header create;
  create.command = kSmb2Create;
  create.message_id = 3;
  create.session_id = kSession;
  create.tree_id = kTree;
  add_exchange(frames, create, smb2_create_request(u"report.txt"), smb2_create_response(kFile));
  return frames;
}

inline smb_messages::Smb2Header smb2_request(USHORT command, uint64_t message_id) {
  smb_messages::Smb2Header request;
  request.session_id = kSession;
  request.tree_id = kTree;
  request.message_id = message_id;
  request.command = command;
  return request;
}

// WRITE response: StructureSize 17, Reserved, Count, Remaining, the channel info's offset and
// length, one byte.
inline std::string smb2_write_response(size_t count) {
  using smb_messages::u16;
  using smb_messages::u32;
  return u16(17) + u16(0) + u32(static_cast<ULONG>(count)) + u32(0) + u16(0) + u16(0) + std::string(1, '\0');
}

// The two frames of a disk exchange: the READ or WRITE request and its response.
inline std::vector<SmbFrame> smb2_disk_exchange(bool read) {
  using namespace smb_messages;
  const smb_messages::Smb2Header request = smb2_request(read ? kSmb2Read : kSmb2Write, 20);
  const Smb2Header response = smb2_response_header(request, 0, 1);
  const std::string data(kSmbData, 'd');
  return {{framed(smb2_message(
               request, read ? smb2_file_request(kSmb2Read, kFile) : smb2_file_request(kSmb2Write, kFile, data))),
           1},
          {framed(smb2_message(response, read ? smb2_read_response(data) : smb2_write_response(kSmbData))), 0}};
}

// The eight frames of an RPC operation on a pipe of IPC$: open, write the request, read the answer,
// close.
inline std::vector<SmbFrame> smb2_pipe_operation() {
  using namespace smb_messages;
  std::vector<SmbFrame> frames;
  add_exchange(frames, smb2_request(kSmb2Create, 20), smb2_create_request(u"srvsvc"), smb2_create_response(kFile));
  add_exchange(frames, smb2_request(kSmb2Write, 21),
               smb2_file_request(kSmb2Write, kFile, std::string(kRpcRequest, 'q')), smb2_write_response(kRpcRequest));
  add_exchange(frames, smb2_request(kSmb2Read, 22), smb2_file_request(kSmb2Read, kFile),
               smb2_read_response(std::string(kRpcAnswer, 'a')));
  add_exchange(frames, smb2_request(kSmb2Close, 23), smb2_close_request(kFile), smb2_close_response());
  return frames;
}

// ---- SMB1

inline std::string smb1(const smb_messages::Smb1Block& block, USHORT mid, bool reply, USHORT tid = kSmb1Tid) {
  smb_messages::Smb1Header header;
  header.flags = reply ? kSmb1Reply : 0;
  header.flags2 = kSmb1NtStatus;
  header.pid = kSmb1Pid;
  header.tid = tid;
  header.uid = kSmb1Uid;
  header.mid = mid;
  return framed(smb_messages::smb1_message(header, {block}));
}

// The words of a block given as bytes (an even count).
inline std::vector<USHORT> words_of(const std::string& bytes) {
  std::vector<USHORT> words;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    words.push_back(static_cast<USHORT>(static_cast<UCHAR>(bytes[i]) | static_cast<UCHAR>(bytes[i + 1]) << 8));
  }
  return words;
}

// The session, the disk share's tree and the file (FID 0x4001), as the SMB1 handlers' tests lay them out.
inline std::vector<SmbFrame> smb1_prologue() {
  using namespace smb_messages;
  std::vector<SmbFrame> frames;
  frames.push_back({smb1(smb1_block(0x73, std::vector<USHORT>(10, 0), {}, true), 1, false, 0), 1});
  frames.push_back({smb1(smb1_block(0x73, {0}, {}, true), 1, true, 0), 0});
  frames.push_back(
      {smb1(smb1_block(0x75, {0, 1}, std::string(1, '\0') + oem_string("\\\\FILESERVER\\DOCS") + oem_string("?????"),
                       true),
            2, false, 0),
       1});
  frames.push_back({smb1(smb1_block(0x75, {0}, oem_string("A:"), true), 2, true), 0});
  const std::string name = "report.txt";
  frames.push_back(
      {smb1(smb1_block(0xA2,
                       words_of(std::string(1, '\0') + u16(static_cast<USHORT>(name.size())) + std::string(41, '\0')),
                       name, true),
            3, false),
       1});
  frames.push_back(
      {smb1(smb1_block(0xA2, words_of(std::string(1, '\0') + u16(kSmb1Fid) + std::string(57, '\0')), {}, true), 3,
            true),
       0});
  return frames;
}

// READ_ANDX or WRITE_ANDX of kSmb1Data bytes and its response.
inline std::vector<SmbFrame> smb1_disk_exchange(bool read) {
  using namespace smb_messages;
  const std::string data(kSmb1Data, 'd');
  const auto count = static_cast<USHORT>(kSmb1Data);
  // The data behind the header (32), WordCount, 12 words, ByteCount and a pad byte.
  constexpr USHORT kSmbDataOffset = 32 + 1 + 24 + 2 + 1;
  if (read) {
    return {{smb1(smb1_block(0x2E, {kSmb1Fid, 0, 0, count, count, 0, 0, 0}, {}, true), 20, false), 1},
            {smb1(smb1_block(0x2E, {0, 0, 0, count, kSmbDataOffset, 0, 0, 0, 0, 0}, std::string(1, '\0') + data, true),
                  20, true),
             0}};
  }
  return {{smb1(smb1_block(0x2F, {kSmb1Fid, 0, 0, 0, 0, 0, 0, 0, count, kSmbDataOffset, 0, 0},
                           std::string(1, '\0') + data, true),
                20, false),
           1},
          {smb1(smb1_block(0x2F, {count, 0, 0, 0}, {}, true), 20, true), 0}};
}

}  // namespace bench_support
