// The SMB2 processor: frames taken one per call, the walk over compounds and its size checks, row
// matching, the chain of related commands, the frame rebuilt without absorbed commands, refused
// requests with the proxy's own requests and error responses byte for byte, the hiding of the
// answers to own requests and the credits handed on. Handler tables are the tests' own.

#include "smb2_processing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/status.h"
#include "smb2_handlers.h"
#include "smb_messages/smb2_builder.h"
#include "smb_processing_test_support.h"
#include "testing/smb/frames.h"
#include "testing/smb/test_stream.h"
#include "testing/trafficflt/item_allocators.h"
#include "testing/trafficflt/item_shapes.h"

namespace smb2_processing_test {

using smb_messages::Smb2Command;
using smb_messages::Smb2FileIdBytes;
using smb_messages::Smb2Header;
using smb_messages::smb2_compound;
using smb_messages::smb2_header;
using smb_messages::smb2_message;
using smb_messages::kSmb2Close;
using smb_messages::kSmb2Create;
using smb_messages::kSmb2Read;
using smb_messages::kSmb2Signed;
using smb_messages::kSmb2Write;
using smb_messages::u16;
using smb_messages::u32;
using smb_messages::u64;

// NT status values as plain ULONGs. The last three equal the header's STATUS_SMB2_* refusal
// statuses, which make a refusal send a LOGOFF, TREE_DISCONNECT or CLOSE first.
constexpr ULONG kAccessDenied = 0xC0000022;
constexpr ULONG kInvalidParameter = 0xC000000D;
constexpr ULONG kSessionDeleted = 0xC0000203;
constexpr ULONG kNameDeleted = 0xC00000C9;
constexpr ULONG kFileClosed = 0xC0000128;

// What a handler saw of one command.
struct Seen {
  USHORT command;
  ULONG64 cmd_offset;
  ULONG64 cmd_size;
  ULONG64 body_offset;
  ULONG64 body_size;
  // PrevCmdOffset as the walk set it: absolute for the first command, counted from the message
  // start for later ones.
  ULONG64 prev_offset;
  ULONG64 session_id;
  ULONG tree_id;
  ULONG64 async_id;
  // The chain's session pointer, compared by identity to tell a kept context from a fresh chain.
  PVOID session;
};
// Filled by the Record handlers. Tests that run several cases clear it themselves between cases.
std::vector<Seen> gSeen;

// What the refusing handler of a table of cases refuses with.
ULONG gRefusalStatus = 0;
// The refusing lambdas copy this into the chain. Rows take plain function pointers, so the lambdas
// cannot capture and read globals instead.
Smb2FileId gRefusalFileId = {};

// The Command field read little-endian from header bytes 12 and 13, independent of the header's
// Smb2Command helper.
USHORT command_of(const Smb2CmdCtx* cmd) { return static_cast<USHORT>(cmd->Hdr[12] | (cmd->Hdr[13] << 8)); }

NTSTATUS Record(Smb2CmdCtx* cmd) {
  // A snapshot of the chain taken while the handler runs, so later chain resets do not change what
  // was recorded.
  gSeen.push_back({command_of(cmd), cmd->CmdOffset, cmd->CmdSize, cmd->BodyOffset, cmd->BodySize, cmd->PrevCmdOffset,
                   cmd->Chain->SessionId, cmd->Chain->TreeId, cmd->Chain->AsyncId, cmd->Chain->Session});
  // Returns without setting Continue, so a Record row ends the rows for its command.
  return STATUS_SUCCESS;
}

NTSTATUS RecordAndContinue(Smb2CmdCtx* cmd) {
  Record(cmd);
  // Set so the next matching row runs as well.
  cmd->Continue = 1;
  return STATUS_SUCCESS;
}

// Refuses the request with the row's status.
NTSTATUS Fail(Smb2CmdCtx* cmd) { return Smb2SrvProxy_FailRequest(cmd, static_cast<NTSTATUS>(*cmd->Param & 0xFFFFFFFF)); }

// Takes the FileId at the row's offset of the body into the chain.
NTSTATUS TakeFileId(Smb2CmdCtx* cmd) {
  UCHAR id[16] = {};
  // Param is the FileId's offset inside the body; the tests pass 16 for READ.
  const NTSTATUS status = ff_data_read(cmd->Item, cmd->BodyOffset + *cmd->Param, id, sizeof(id), nullptr);
  // The id is copied even when the read failed, in which case it stays all zero; the status is
  // returned only after the copy.
  std::memcpy(&cmd->Chain->FileId.Persistent, id, 8);
  std::memcpy(&cmd->Chain->FileId.Volatile, id + 8, 8);
  // Continue lets the refusing row behind this one see the FileId in the chain.
  cmd->Continue = 1;
  return status;
}

// Gives the chain a session context of its own, unless it has one.
NTSTATUS GiveSession(Smb2CmdCtx* cmd) {
  // Continue is set before the early return, so the row after runs in either case.
  cmd->Continue = 1;
  // Only the first command of a chain gets a new session; related commands find it there and keep
  // it.
  if (cmd->Chain->Session != nullptr) return STATUS_SUCCESS;
  return Smb2Ctx_SessionCtx_Create(cmd->Conn, &cmd->Chain->Session);
}

// Reads past the body's end.
NTSTATUS ReadPastTheBody(Smb2CmdCtx* cmd) {
  UCHAR byte = 0;
  // Reading 4096 bytes past the body's end lies past the item. Inside a whole message the test
  // expects the walk to report this as malformed data.
  return ff_data_read(cmd->Item, cmd->BodyOffset + cmd->BodySize + 4096, &byte, 1, nullptr);
}

Smb2CommandHandlerRow row(NTSTATUS (*handler)(Smb2CmdCtx*), ULONG64 param = 0, int command = -1) {
  Smb2CommandHandlerRow r = {};
  // A command of -1 leaves MatchCommand 0, so the row applies to every command.
  r.MatchCommand = command >= 0 ? 1 : 0;
  r.Command = static_cast<USHORT>(command >= 0 ? command : 0);
  r.Handler = handler;
  r.Param = param;
  return r;
}

Smb2CommandHandlerRow flag_row(NTSTATUS (*handler)(Smb2CmdCtx*), ULONG set, ULONG clear) {
  Smb2CommandHandlerRow r = row(handler);
  // Every bit of `set` must be present in the header's Flags, and no bit of `clear`.
  r.CheckFlags = 1;
  r.FlagsSet = set;
  r.FlagsClear = clear;
  return r;
}

// Requests: related ones after a refused one are refused, then the row that refuses a command.
Smb2CommandHandlerRow chained_row() {
  // Applies to related requests only, and never to async ones; the async test depends on that
  // clear bit.
  return flag_row(Smb2SrvProxy_FailChainedRequestIfNeeded, kSmb2FlagRelatedOperations, kSmb2FlagAsyncCommand);
}

// The trailing {} row has a null Handler and ends the table.
const Smb2CommandHandlerRow kRecordAll[] = {row(Record), {}};

// The response rows of the own requests' answers and the credits.
const Smb2CommandHandlerRow kResponses[] = {row(Smb2SrvProxy_SkipResponseToSelfCreatedRequest, 0, kSmb2CmdEcho),
                                            row(Smb2SrvProxy_SkipResponseToSelfCreatedRequest, 0, kSmb2CmdLogoff),
                                            row(Smb2SrvProxy_SkipResponseToSelfCreatedRequest, 0, kSmb2CmdTreeDisconnect),
                                            row(Smb2SrvProxy_SkipResponseToSelfCreatedRequest, 0, kSmb2CmdClose),
                                            row(Smb2SrvProxy_AdjustCredits),
                                            row(Record),
                                            {}};

// The refusal expectations rely on these fixed fields. TreeId 7 and SessionId 0x5000000001
// reappear in own CLOSE, LOGOFF and TREE_DISCONNECT requests. The nonzero signature lets its
// zeroing in error responses show.
Smb2Header request(USHORT command, uint64_t message_id, ULONG flags = 0) {
  Smb2Header header;
  header.command = command;
  header.message_id = message_id;
  header.flags = flags;
  header.process_id = 0x1234;
  header.tree_id = 7;
  header.session_id = 0x5000000001;
  header.credits = 10;
  header.signature = "0123456789ABCDEF";
  return header;
}

Smb2Command command(const Smb2Header& header, std::string body = smb_messages::smb2_short_body()) {
  // Wraps a header and body for smb2_compound; the body defaults to the short body the ECHOs use.
  return {header, std::move(body), std::nullopt, 8};
}

// A request of the proxy as the wire carries it: a transport frame around the header and body.
std::string own_request(USHORT cmd, uint64_t message_id, uint64_t session_id, ULONG tree_id, USHORT charge,
                        const std::string& body) {
  Smb2Header header;
  // This matches what a refusal produces: 1 when the refused request charged any credit, 0 when it
  // charged none (see the loop over cases below).
  header.credit_charge = charge;
  header.command = cmd;
  header.credits = 1;
  header.message_id = message_id;
  // 0xFEFF equals kSmb2OwnProcessId, so the header's own process id is what the wire must show.
  header.process_id = 0xFEFF;
  header.tree_id = tree_id;
  header.session_id = session_id;
  return smb_testing::session_message(445, smb2_header(header) + body);
}

std::string own_echo(uint64_t message_id, USHORT charge = 1) {
  // Own ECHOs carry SessionId 0 and TreeId 0, whatever ids the refused request held.
  return own_request(kSmb2CmdEcho, message_id, 0, 0, charge, smb_messages::smb2_short_body());
}

// The error response to `header` as the wire carries it.
std::string error_response(Smb2Header header, ULONG status, USHORT credits) {
  // The response flag is added and the related flag dropped, because the error response stands
  // alone as its own message.
  header.flags = (header.flags & ~kSmb2FlagRelatedOperations) | kSmb2FlagServerToRedir;
  header.status = status;
  header.credits = credits;
  // NextCommand is 0 and the signature all zero, because the proxy signs nothing.
  header.next_command = 0;
  header.signature = std::string(16, '\0');
  return smb_testing::session_message(445, smb2_header(header) + smb_messages::smb2_error_body());
}

// The commands of `message` marked kept, as the rebuilt frame holds them: each command's bytes up
// to the next command (its padding included), NextCommand the distance to the next kept command
// and 0 in the last.
std::string rebuilt_of(const std::string& message, const std::vector<bool>& kept) {
  // Example: commands of 128, 120 and 88 bytes with kept {true, false, true} give parts of 128 and
  // 88 bytes. The first part's NextCommand becomes 128 and the last part's becomes 0.
  std::vector<std::string> parts;
  size_t at = 0;
  for (const bool keep : kept) {
    ULONG next = 0;
    // NextCommand sits at header offset 20 and is read raw, so the test assumes a little-endian
    // host.
    std::memcpy(&next, message.data() + at + 20, sizeof(next));
    // The last command runs to the end of the message.
    const size_t size = next != 0 ? next : message.size() - at;
    if (keep) parts.push_back(message.substr(at, size));
    at += size;
  }
  std::string bytes;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Kept parts are laid back to back, so each part's NextCommand is its own length.
    parts[i].replace(20, 4, u32(last ? 0 : static_cast<ULONG>(parts[i].size())));
    bytes += parts[i];
  }
  return bytes;
}

std::string frame_header_of(size_t size) {
  // First byte 0, then the 24-bit length with the high byte first; a size of 68 gives 0, 0, 0, 68.
  return smb_testing::frame_header(0, static_cast<UCHAR>(size >> 16), static_cast<UCHAR>(size >> 8),
                                   static_cast<UCHAR>(size));
}

class Smb2ProcessingTest : public smb_processing_testing::SmbProcessingTest<smb_processing_testing::Smb2Side, gSeen> {
 protected:
  // The injected chunks' bytes from the index on.
  std::vector<std::string> injected_from(size_t first = 0) const {
    std::vector<std::string> bytes;
    // The test stream records injected chunks in injection order.
    for (size_t i = first; i < smb_.injected().size(); ++i) bytes.push_back(smb_.injected()[i].bytes);
    return bytes;
  }
  std::vector<UCHAR> injected_directions() const {
    std::vector<UCHAR> in;
    // `in` is 1 for chunks injected toward the server and 0 for chunks toward the client, as the
    // refusal test's directions show.
    for (const smb_testing::InjectedChunk& chunk : smb_.injected()) in.push_back(chunk.in);
    return in;
  }
};

// ---- Frames

TEST_F(Smb2ProcessingTest, AChunkWithoutAnItemPassesNothing) {
  // A chunk with a null item must be permitted with 0 bytes.
  const FFDataChunk chunk = {1, 0, nullptr, 0, 0};
  // Sentinel values, so a missing write of either output would show.
  ULONG action = 0xEE;
  ULONG64 bytes = 0xEEEE;
  EXPECT_EQ(Smb2_ProcessStreamData(&smb2_handler, smb_.stream(), reinterpret_cast<ULONG64>(conn_), &chunk, &action,
                                   &bytes),
            STATUS_SUCCESS);
  EXPECT_EQ(action, kFFDataPermit);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(Smb2ProcessingTest, TheHandlerIsTheUnregisteredSmb2Handler) {
  EXPECT_STREQ(smb2_handler.name, "smb2_handler");
  EXPECT_EQ(smb2_handler.order_key, 0x10100u);
  EXPECT_EQ(smb2_handler.type_guid, &kFFStreamTrafficGuid);
  // The real tables' first rows, checked only by their handlers.
  EXPECT_EQ(gSmb2RequestHandlers[0].Handler, Smb2SrvProxy_FailWithRowStatus) << "the command handlers' tables";
  EXPECT_EQ(gSmb2ResponseHandlers[0].Handler, Smb2SrvProxy_FailFatal);
}

TEST_F(Smb2ProcessingTest, TwoFramesInAChunkAreTakenOnePerCall) {
  const std::string first = smb_testing::session_message(445, smb2_message(request(kSmb2CmdEcho, 1), smb_messages::smb2_short_body()));
  const std::string second = smb_testing::session_message(
      445, smb2_compound({command(request(kSmb2CmdEcho, 2, kSmb2FlagServerToRedir)),
                          command(request(kSmb2CmdEcho, 3, kSmb2FlagServerToRedir))}));
  const Answer answer = deliver_one_per_call(first, second, 0);
  // No command is absorbed, so both frames are permitted and nothing is injected.
  EXPECT_EQ(answer.action, kFFDataPermit);
  EXPECT_TRUE(smb_.injected().empty());
}

TEST_F(Smb2ProcessingTest, FramesThatAreCutSkippedOrNotSmb2) {
  const std::string message = smb2_message(request(kSmb2CmdEcho, 1), smb_messages::smb2_short_body());
  const std::string frame = smb_testing::session_message(445, message);
  std::string smb1 = message;
  // Changing the first byte makes the ProtocolId check fail, as it does for the value set just
  // below.
  smb1[0] = static_cast<char>(0xFF);
  std::string transform = message;
  transform[0] = static_cast<char>(0xFD);
  Smb2Header inside = request(kSmb2CmdEcho, 1);
  // 32 lies inside the 64-byte header (check 3), while 69 is one byte past the 68-byte ECHO
  // message (check 4).
  inside.next_command = 32;
  Smb2Header past = request(kSmb2CmdEcho, 1);
  past.next_command = 69;
  Smb2Command short_last = command(request(kSmb2CmdEcho, 2));
  // The compound is cut by 10 bytes below, which leaves its last command shorter than a header.
  const std::string two = smb2_compound({command(request(kSmb2CmdEcho, 1)), short_last});
  const std::vector<FrameCase> cases = {
      {"a keep-alive", 445, smb_testing::keep_alive(), STATUS_SUCCESS, 4},
      {"a non-session packet", 139, smb_testing::nbt_packet(0x82, "xyz"), STATUS_SUCCESS, 7},
      {"a cut transport header", 445, frame.substr(0, 3), STATUS_FF_MORE_DATA, 0},
      {"a cut message asks for the bytes to the frame's end", 445, frame.substr(0, 40), STATUS_FF_MORE_DATA,
       frame.size()},
      {"an SMB1 header", 445, smb_testing::session_message(445, smb1), STATUS_SMB2_NOT_SMB2, 0},
      {"an encrypted message", 445, smb_testing::session_message(445, transform), STATUS_SMB2_NOT_SMB2, 0},
      {"a message shorter than a header", 445, smb_testing::session_message(445, message.substr(0, 63)),
       STATUS_FF_MALFORMED_DATA, 0},
      {"an empty message", 445, smb_testing::session_message(445, ""), STATUS_FF_MALFORMED_DATA, 0},
      {"NextCommand inside the header", 445, smb_testing::session_message(445, smb2_header(inside) + smb_messages::smb2_short_body()),
       STATUS_FF_MALFORMED_DATA, 0},
      {"NextCommand past the message", 445, smb_testing::session_message(445, smb2_header(past) + smb_messages::smb2_short_body()),
       STATUS_FF_MALFORMED_DATA, 0},
      {"a last command shorter than its header", 445, smb_testing::session_message(445, two.substr(0, two.size() - 10)),
       STATUS_FF_MALFORMED_DATA, 0},
      {"a last command shorter than its header, another frame behind", 445,
       smb_testing::session_message(445, two.substr(0, two.size() - 10)) + frame, STATUS_FF_MALFORMED_DATA, 0},
      // Bytes past the chunk are not the handler's yet, though the item holds them: the message and
      // the transport header wait.
      {"a message that ends past the chunk", 445, frame + frame, STATUS_FF_MORE_DATA, frame.size(), frame.size() - 1},
      {"a compound whose last command ends past the chunk", 445, smb_testing::session_message(445, two) + frame,
       STATUS_FF_MORE_DATA, 4 + two.size(), 4 + two.size() - 8},
      {"a transport header cut at the chunk's end", 445, frame + frame, STATUS_FF_MORE_DATA, 0, 3},
      {"a keep-alive cut at the chunk's end", 445, smb_testing::keep_alive() + frame, STATUS_FF_MORE_DATA, 0, 2},
      // A skipped frame is permitted whole: what it holds past the chunk is permitted as it comes.
      {"a non-session packet that ends past the chunk", 139, smb_testing::nbt_packet(0x82, "xyz") + frame,
       STATUS_SUCCESS, 7, 5},
      {"a non-session packet whose header ends the chunk", 139, smb_testing::nbt_packet(0x82, "xyz"), STATUS_SUCCESS,
       7, 4},
  };
  expect_frames(cases);
}

TEST_F(Smb2ProcessingTest, AReadPastTheEndOfAWholeMessageIsMalformedNotMoreData) {
  const Smb2CommandHandlerRow table[] = {row(ReadPastTheBody), {}};
  const Result result = process(table, 1, smb2_message(request(kSmb2Read, 1), smb_messages::smb2_short_body()));
  // The read past the body fails, and because the whole message is present the failure becomes
  // malformed data.
  EXPECT_EQ(result.status, STATUS_FF_MALFORMED_DATA);
  EXPECT_EQ(result.next, 0xEEEEu) << "nothing is consumed";
}

TEST_F(Smb2ProcessingTest, AMessageTheItemDoesNotHoldYetAsksForItsEnd) {
  const std::string message = smb2_message(request(kSmb2CmdEcho, 1), smb_messages::smb2_short_body());
  trafficflt_testing::ItemRef item = item_of(message.substr(0, 40));
  ULONG64 next = 0;
  // data_end of 40 is below the message size, so the walk answers MORE_DATA before any handler
  // runs, with *next at the message's end.
  EXPECT_EQ(Smb2ProcessMessage(kRecordAll, conn_, 1, item.get(), 0, message.size(), 40, &next), STATUS_FF_MORE_DATA);
  EXPECT_EQ(next, message.size());
  EXPECT_TRUE(gSeen.empty());
}

// ---- The walk

TEST_F(Smb2ProcessingTest, ACompoundIsWalkedCommandByCommand) {
  const std::string message = smb2_compound({command(request(kSmb2Create, 1), smb_messages::smb2_create_request(u"a")),
                                             command(request(kSmb2Read, 2, kSmb2FlagRelatedOperations),
                                                     smb_messages::smb2_file_request(kSmb2Read, {})),
                                             command(request(kSmb2Close, 3, kSmb2FlagRelatedOperations),
                                                     smb_messages::smb2_close_request({}))});
  // The message is placed at item offset 5, so every offset below is shifted by 5.
  const Result result = process(kRecordAll, 1, message, 5);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.next, 5 + message.size());
  EXPECT_EQ(result.after, message) << "a frame that passes is not touched";
  ASSERT_EQ(gSeen.size(), 3u);
  // CREATE is a 64-byte header, a 56-byte fixed body and a 2-byte name, plus 6 bytes of padding to
  // the next multiple of 8: 128.
  const ULONG64 first = 64 + 56 + 2 + 6;  // the name, padded to 8
  // READ is 64 + 49 plus 7 bytes of padding: 120. CLOSE comes last and is unpadded: 64 + 24 = 88.
  const ULONG64 second = 64 + 49 + 7;
  struct Where {
    USHORT command;
    ULONG64 cmd_offset;
    ULONG64 cmd_size;
    ULONG64 body_offset;
    ULONG64 body_size;
    ULONG64 prev_offset;
  };
  // The first command sees prev_offset 5, its own absolute offset. READ then sees 0 and CLOSE sees
  // 128, both counted from the message start.
  const Where wanted[] = {{kSmb2Create, 5, first, 5 + 64, first - 64, 5},
                         {kSmb2Read, 5 + first, second, 5 + first + 64, second - 64, 0},
                         {kSmb2Close, 5 + first + second, 64 + 24, 5 + first + second + 64, 24, first}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gSeen[i].command, wanted[i].command);
    EXPECT_EQ(gSeen[i].cmd_offset, wanted[i].cmd_offset);
    EXPECT_EQ(gSeen[i].cmd_size, wanted[i].cmd_size);
    EXPECT_EQ(gSeen[i].body_offset, wanted[i].body_offset);
    EXPECT_EQ(gSeen[i].body_size, wanted[i].body_size);
    EXPECT_EQ(gSeen[i].prev_offset, wanted[i].prev_offset);
  }
}

struct RowCase {
  const char* what;
  Smb2CommandHandlerRow first;
  bool runs;
};

TEST_F(Smb2ProcessingTest, RowsMatchByCommandAndFlags) {
  // The related bit plus 0x8 are set, while server-to-redir and async stay clear; the cases test
  // against these bits.
  const ULONG flags = kSmb2FlagRelatedOperations | 0x8;
  const std::vector<RowCase> cases = {
      {"any command", row(RecordAndContinue), true},
      {"its command", row(RecordAndContinue, 0, kSmb2Read), true},
      {"another command", row(RecordAndContinue, 0, kSmb2Write), false},
      {"flags set", flag_row(RecordAndContinue, flags, 0), true},
      {"a flag missing", flag_row(RecordAndContinue, flags | kSmb2FlagAsyncCommand, 0), false},
      {"flags clear", flag_row(RecordAndContinue, 0, kSmb2FlagServerToRedir | kSmb2FlagAsyncCommand), true},
      {"a flag that must be clear", flag_row(RecordAndContinue, 0, 0x8), false},
  };
  Smb2Header header = request(kSmb2Read, 1, flags);
  const std::string message = smb2_message(header, smb_messages::smb2_file_request(kSmb2Read, {}));
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    gSeen.clear();
    // Record never continues, so the third row never runs. Two entries mean the case's row applied
    // and passed on to the first Record; one entry means only that Record ran.
    const Smb2CommandHandlerRow table[] = {c.first, row(Record), row(Record), {}};
    EXPECT_EQ(process(table, 1, message).status, STATUS_SUCCESS);
    // A row that asks to go on lets the next run; the next ends the walk.
    EXPECT_EQ(gSeen.size(), c.runs ? 2u : 1u);
  }
}

TEST_F(Smb2ProcessingTest, AFailingHandlerFailsTheMessage) {
  // A failure status no other code returns, so its appearance in the logs can only come from this
  // handler.
  NTSTATUS (*broken)(Smb2CmdCtx*) = [](Smb2CmdCtx*) { return NTSTATUS_VALUE(0xE0120004); };
  const Smb2CommandHandlerRow table[] = {row(RecordAndContinue), row(broken), {}};
  // The first command's second row fails, so the second command is never reached and *next keeps
  // the caller's value.
  const Result result = process(table, 0, smb2_compound({command(request(kSmb2CmdEcho, 1)), command(request(1, 2))}));
  EXPECT_EQ(result.status, NTSTATUS_VALUE(0xE0120004));
  EXPECT_EQ(result.next, 0xEEEEu);
  // The failure is logged once by Smb2ProcessCommand and once by the walk.
  EXPECT_EQ(count_lines("SMB2 command handler execution failed: 0xE0120004"), 1u);
  EXPECT_EQ(count_lines("Smb2ProcessCommand failed: 0xE0120004"), 1u);
}

TEST_F(Smb2ProcessingTest, RelatedCommandsShareTheChainAndAnUnrelatedOneStartsAfresh) {
  // GiveSession runs only for CREATE; Record runs for every command.
  const Smb2CommandHandlerRow table[] = {row(GiveSession, 0, kSmb2Create), row(Record), {}};
  Smb2Header related = request(kSmb2Read, 2, kSmb2FlagRelatedOperations);
  related.session_id = 0x99;  // ignored: the chain's are used
  related.tree_id = 0x98;
  Smb2Header unrelated = request(kSmb2Read, 3);
  unrelated.session_id = 0x77;
  unrelated.tree_id = 0x76;
  Smb2Header async = request(kSmb2Read, 4, kSmb2FlagAsyncCommand);
  async.async_id = 0xA5A5;
  async.session_id = 0x55;
  const std::string message =
      smb2_compound({command(request(kSmb2Create, 1)), command(related), command(unrelated), command(async)});
  EXPECT_EQ(process(table, 1, message).status, STATUS_SUCCESS);
  ASSERT_EQ(gSeen.size(), 4u);
  EXPECT_NE(gSeen[0].session, nullptr);
  EXPECT_EQ(gSeen[1].session, gSeen[0].session) << "a related command keeps the contexts";
  EXPECT_EQ(gSeen[1].session_id, 0x5000000001u);
  EXPECT_EQ(gSeen[1].tree_id, 7u);
  EXPECT_EQ(gSeen[2].session, nullptr) << "an unrelated command starts a chain of its own";
  EXPECT_EQ(gSeen[2].session_id, 0x77u);
  EXPECT_EQ(gSeen[2].tree_id, 0x76u);
  EXPECT_EQ(gSeen[3].session_id, 0x55u);
  EXPECT_EQ(gSeen[3].async_id, 0xA5A5u);
  EXPECT_EQ(gSeen[3].tree_id, 0u) << "an async command has no TreeId";
  // The session created for the chain went with the message (the fixture checks "tr2s").
}

// ---- Absorbed commands and the rebuilt frame

struct CompoundCase {
  const char* what;
  std::vector<bool> related;  // per command
  std::vector<bool> refused;  // by the row that refuses
  std::vector<bool> kept;     // reach the server
};

TEST_F(Smb2ProcessingTest, ACompoundLosesItsRefusedCommands) {
  // Reads MessageId raw from header bytes 24 to 31.
  NTSTATUS (*refuse_odd)(Smb2CmdCtx*) = [](Smb2CmdCtx* cmd) {
    ULONG64 message_id = 0;
    std::memcpy(&message_id, cmd->Hdr + 24, 8);
    if ((message_id & 1) != 0) return Smb2SrvProxy_FailRequest(cmd, kAccessDenied);
    return STATUS_SUCCESS;
  };
  // The chain row comes first, so a related command after a refused one is refused with invalid
  // parameter before refuse_odd sees it.
  const Smb2CommandHandlerRow table[] = {chained_row(), row(refuse_odd), {}};
  // Command i has MessageId 10 * (i + 1), + 1 when refused.
  const std::vector<CompoundCase> cases = {
      {"a single command", {false}, {true}, {false}},
      {"the second of three", {false, false, false}, {false, true, false}, {true, false, true}},
      {"the first of three", {false, false, false}, {true, false, false}, {false, true, true}},
      {"the last of three", {false, false, false}, {false, false, true}, {true, true, false}},
      {"two of four", {false, false, false, false}, {false, true, true, false}, {true, false, false, true}},
      {"related after a refused one", {false, true, true, false}, {true, false, false, false}, {false, false, false, true}},
      {"related before a refused one", {false, true, false}, {false, false, true}, {true, true, false}},
      {"all", {false, false}, {true, true}, {false, false}},
  };
  for (const CompoundCase& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = smb_.injected().size();
    std::vector<Smb2Command> commands;
    size_t refused = 0;
    for (size_t i = 0; i < c.related.size(); ++i) {
      // Example: refusing the second of three gives MessageIds 10, 21 and 30.
      const uint64_t message_id = 10 * (i + 1) + (c.refused[i] ? 1 : 0);
      Smb2Command one = command(request(kSmb2Write, message_id, c.related[i] ? kSmb2FlagRelatedOperations : 0),
                                smb_messages::smb2_file_request(kSmb2Write, {}, std::string(i + 1, 'd')));
      commands.push_back(one);
      // Commands refused through the chain count too, because each of them also gets an own
      // request and an error response.
      refused += c.kept[i] ? 0 : 1;
    }
    const std::string message = smb2_compound(commands);
    const Result result = process(table, 1, message);
    EXPECT_EQ(result.status, STATUS_FF_ABSORBED);
    EXPECT_EQ(result.next, message.size());
    // Each refused command: one ECHO and one error response; then the rebuilt frame's header and
    // its commands, when any is kept.
    const std::vector<std::string> injected = injected_from(before);
    const bool any_kept = refused < c.kept.size();
    // request() sets no credit charge, so each refusal uses one MessageId and injects one ECHO and
    // one error response.
    ASSERT_EQ(injected.size(), 2 * refused + (any_kept ? 2 : 0));
    // With every command refused nothing more is injected, yet the received frame is absorbed.
    if (!any_kept) continue;
    const std::string rebuilt = rebuilt_of(message, c.kept);
    EXPECT_EQ(injected[2 * refused], frame_header_of(rebuilt.size()));
    EXPECT_EQ(injected[2 * refused + 1], rebuilt) << "only the NextCommand fields change";
    // The rebuilt frame goes toward the server.
    EXPECT_EQ(smb_.injected().back().in, 1);
  }
}

TEST_F(Smb2ProcessingTest, RelatedCommandsAfterARefusedOneAreRefusedWithInvalidParameter) {
  const Smb2CommandHandlerRow table[] = {chained_row(), row(Fail, kAccessDenied, kSmb2Create), row(Record), {}};
  const Smb2Header create = request(kSmb2Create, 1);
  const Smb2Header read = request(kSmb2Read, 2, kSmb2FlagRelatedOperations);
  const Smb2Header echo = request(kSmb2CmdEcho, 3);
  const std::string message = smb2_compound({command(create), command(read), command(echo)});
  EXPECT_EQ(process(table, 1, message).status, STATUS_FF_ABSORBED);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].command, kSmb2CmdEcho);
  // MessageId 2 is the related READ, refused by the chain. The unrelated ECHO, 68 bytes on its
  // own, is the only command kept.
  const std::vector<std::string> wanted = {own_echo(1), error_response(create, kAccessDenied, 1), own_echo(2),
                                           error_response(read, kInvalidParameter, 1),
                                           frame_header_of(68), rebuilt_of(message, {false, false, true})};
  EXPECT_EQ(injected_from(), wanted);
  EXPECT_EQ(count_lines("Smb2SrvProxy_FailChainedRequestIfNeeded: MessageId=0x2"), 1u);
}

TEST_F(Smb2ProcessingTest, AnAsyncRelatedRequestIsNotFailedByTheChain) {
  const Smb2CommandHandlerRow table[] = {chained_row(), row(Fail, kAccessDenied, kSmb2Create), row(Record), {}};
  const std::string message = smb2_compound(
      {command(request(kSmb2Create, 1)), command(request(kSmb2Read, 2, kSmb2FlagRelatedOperations | kSmb2FlagAsyncCommand))});
  EXPECT_EQ(process(table, 1, message).status, STATUS_FF_ABSORBED);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].command, kSmb2Read);
}

// ---- Refusing a request, byte for byte

struct OwnRequest {
  USHORT command;
  uint64_t message_id;
  uint64_t session_id;
  ULONG tree_id;
  std::string body;
};

struct RefusalCase {
  const char* what;
  Smb2Header header;
  ULONG status;
  // The FileId goes into the chain before the refusal. `credits` is the CreditResponse the error
  // response must carry.
  Smb2FileIdBytes file_id;
  std::vector<OwnRequest> own;
  USHORT credits;
};

Smb2Header with_charge(Smb2Header header, USHORT charge) {
  header.credit_charge = charge;
  return header;
}

TEST_F(Smb2ProcessingTest, ARefusedRequestIsAnsweredAndItsMessageIdsUsedUp) {
  NTSTATUS (*refuse)(Smb2CmdCtx*) = [](Smb2CmdCtx* cmd) {
    std::memcpy(&cmd->Chain->FileId, &gRefusalFileId, sizeof(gRefusalFileId));
    return Smb2SrvProxy_FailRequest(cmd, static_cast<NTSTATUS>(gRefusalStatus));
  };
  const Smb2CommandHandlerRow table[] = {row(refuse), {}};
  const Smb2FileIdBytes pipe = {0x11, 0x22};
  // The CLOSE body is StructureSize 24, Flags 0, 4 reserved bytes, then the FileId's two halves.
  const std::string close_body = u16(24) + u16(0) + u32(0) + u64(0x11) + u64(0x22);
  const std::string echo = smb_messages::smb2_short_body();
  // An async, signed READ charging 2; its AsyncId must survive into the error response.
  Smb2Header async = with_charge(request(kSmb2Read, 0x40, kSmb2FlagAsyncCommand | kSmb2Signed), 2);
  async.async_id = 0xABCDEF;
  Smb2Header no_session = with_charge(request(kSmb2Read, 0x40), 1);
  // SessionId 0 gives no LOGOFF, only an ECHO.
  no_session.session_id = 0;
  Smb2Header no_tree = with_charge(request(kSmb2Read, 0x40), 1);
  // A TreeId with every bit set gives no TREE_DISCONNECT.
  no_tree.tree_id = 0xFFFFFFFF;
  const uint64_t sid = 0x5000000001;
  // A charge of N uses MessageIds 0x40 through 0x40 + N - 1, one own request each, and a charge of
  // 0 still uses one. The first request is a CLOSE, LOGOFF or TREE_DISCONNECT only where the
  // status and the request's ids name such an object; the rest are ECHOs.
  const std::vector<RefusalCase> cases = {
      {"a READ charging 4 on an unknown pipe", with_charge(request(kSmb2Read, 0x40), 4), kFileClosed, pipe,
       {{kSmb2CmdClose, 0x40, sid, 7, close_body},
        {kSmb2CmdEcho, 0x41, 0, 0, echo},
        {kSmb2CmdEcho, 0x42, 0, 0, echo},
        {kSmb2CmdEcho, 0x43, 0, 0, echo}},
       4},
      {"access denied charging 2", with_charge(request(kSmb2Create, 0x40), 2), kAccessDenied, pipe,
       {{kSmb2CmdEcho, 0x40, 0, 0, echo}, {kSmb2CmdEcho, 0x41, 0, 0, echo}}, 2},
      {"charging 0", with_charge(request(kSmb2Create, 0x40), 0), kAccessDenied, {}, {{kSmb2CmdEcho, 0x40, 0, 0, echo}}, 1},
      {"charging 1", with_charge(request(kSmb2Create, 0x40), 1), kAccessDenied, {}, {{kSmb2CmdEcho, 0x40, 0, 0, echo}}, 1},
      {"an unknown session", with_charge(request(kSmb2Read, 0x40), 1), kSessionDeleted, {},
       {{kSmb2CmdLogoff, 0x40, sid, 0, echo}}, 1},
      {"an unknown session with SessionId 0", no_session, kSessionDeleted, {}, {{kSmb2CmdEcho, 0x40, 0, 0, echo}}, 1},
      {"an unknown tree", with_charge(request(kSmb2Read, 0x40), 2), kNameDeleted, {},
       {{kSmb2CmdTreeDisconnect, 0x40, sid, 7, echo}, {kSmb2CmdEcho, 0x41, 0, 0, echo}}, 2},
      {"an unknown tree with TreeId all ones", no_tree, kNameDeleted, {}, {{kSmb2CmdEcho, 0x40, 0, 0, echo}}, 1},
      {"a FileId of all ones", with_charge(request(kSmb2Read, 0x40), 1), kFileClosed, {~0ull, ~0ull},
       {{kSmb2CmdEcho, 0x40, 0, 0, echo}}, 1},
      {"a FileId of zeros", with_charge(request(kSmb2Read, 0x40), 1), kFileClosed, {}, {{kSmb2CmdEcho, 0x40, 0, 0, echo}},
       1},
      {"an async request (no TreeId) keeps ASYNC, its AsyncId and the signing flag", async, kFileClosed, pipe,
       {{kSmb2CmdEcho, 0x40, 0, 0, echo}, {kSmb2CmdEcho, 0x41, 0, 0, echo}}, 2},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    gRefusalStatus = c.status;
    std::memcpy(&gRefusalFileId, &c.file_id, sizeof(gRefusalFileId));
    const size_t before = smb_.injected().size();
    EXPECT_EQ(process(table, 1, smb2_message(c.header, smb_messages::smb2_file_request(kSmb2Read, c.file_id))).status,
              STATUS_FF_ABSORBED);
    std::vector<std::string> wanted;
    for (const OwnRequest& own : c.own) {
      // An own request charges 1 when the refused request charged any credit, and 0 otherwise.
      wanted.push_back(own_request(own.command, own.message_id, own.session_id, own.tree_id,
                                   c.header.credit_charge != 0 ? 1 : 0, own.body));
    }
    wanted.push_back(error_response(c.header, c.status, c.credits));
    EXPECT_EQ(injected_from(before), wanted);
    // Each own request waits for its answer, to be hidden.
    for (const OwnRequest& own : c.own) {
      Smb2ReqCtx* found = nullptr;
      ASSERT_EQ(Smb2Ctx_ReqCtx_Lookup(conn_, own.message_id, &found), STATUS_SUCCESS);
      EXPECT_EQ(found->SelfCreated, 1);
      EXPECT_EQ(found->ExtraCreditsToSave, 1);
      Smb2Ctx_ReqCtx_Remove(found);
      obj_release(found);
    }
    // Nothing besides the own requests was registered.
    EXPECT_EQ(GetObjListItemsCount(conn_->Requests), 0);
  }
}

TEST_F(Smb2ProcessingTest, OwnRequestsPrecedeTheErrorResponseAndTheRebuiltFrame) {
  // TakeFileId copies the READ body's FileId, found at offset 16, into the chain; Fail then
  // refuses the READ with FILE_CLOSED.
  const Smb2CommandHandlerRow table[] = {row(TakeFileId, 16, kSmb2Read), row(Fail, kFileClosed, kSmb2Read), {}};
  // A charge of 3 uses MessageIds 0x20 to 0x22: a CLOSE and two ECHOs. The error response gives 3
  // credits back.
  const Smb2Header read = with_charge(request(kSmb2Read, 0x20), 3);
  const std::string message = smb2_compound(
      {command(request(kSmb2CmdEcho, 0x10)), command(read, smb_messages::smb2_file_request(kSmb2Read, {0x11, 0x22}))});
  EXPECT_EQ(process(table, 1, message).status, STATUS_FF_ABSORBED);
  const std::string close_body = u16(24) + u16(0) + u32(0) + u64(0x11) + u64(0x22);
  const std::vector<std::string> wanted = {own_request(kSmb2CmdClose, 0x20, 0x5000000001, 7, 1, close_body),
                                           own_echo(0x21), own_echo(0x22), error_response(read, kFileClosed, 3),
                                           frame_header_of(72), rebuilt_of(message, {true, false})};
  EXPECT_EQ(injected_from(), wanted);
  // The three own requests and the rebuilt frame go toward the server; only the error response
  // goes toward the client.
  EXPECT_EQ(injected_directions(), (std::vector<UCHAR>{1, 1, 1, 0, 1, 1}));
  EXPECT_EQ(count_lines("Smb2SrvProxy_FailRequest Command=0x8 MessageId=0x20 SessionID=0x5000000001 TreeID=0x7 "
                        "FileId=[0x11, 0x22] Status=0xc0000128"),
            1u);
  EXPECT_EQ(count_lines("Smb2SrvProxy_SendFailureResponse: Command=0x8 MessageId=0x20 Status=0xc0000128 "
                        "CreditResponse=3"),
            1u);
  EXPECT_EQ(count_lines("Smb2SrvProxy_GenerateCloseFileRequest: MessageId=0x20 SessionID=0x5000000001 TreeID=0x7 "
                        "FileId=[0x11, 0x22] ExtraCreditsToSave=1"),
            1u);
  EXPECT_EQ(count_lines("Smb2SrvProxy_GenerateDummyEcho: MessageId=0x22 ExtraCreditsToSave=1"), 1u);
  EXPECT_EQ(count_lines("Smb2SrvProxy_GenerateRequest: MessageId=0x22 nSessionId=0 nTreeId=0 nCommand=0xd "
                        "ExtraCreditsToSave=1"),
            1u);
  EXPECT_EQ(count_lines("Smb2HandleCmdUpdate: absorbing command 0x8"), 1u);
  EXPECT_EQ(count_lines("Smb2FinalizeUpdatedMessageProcessing: injecting updated smb2 frame (size=72)"), 1u);
  EXPECT_EQ(count_lines("Smb2FinalizeUpdatedMessageProcessing: absorbing original smb2 frame"), 1u);
}

// ---- Hidden answers and credits

TEST_F(Smb2ProcessingTest, TheAnswerToAnOwnEchoIsHiddenAndItsCreditsHandedOn) {
  const Smb2CommandHandlerRow deny[] = {row(Fail, kAccessDenied), {}};
  // A CREATE charging nothing registers one own ECHO under 0x30.
  ASSERT_EQ(process(deny, 1, smb2_message(request(kSmb2Create, 0x30), "")).status, STATUS_FF_ABSORBED);
  ASSERT_EQ(GetObjListItemsCount(conn_->Requests), 1);

  // The server's answer to the own ECHO grants 3 credits.
  const Smb2Header echo = smb_messages::smb2_response_header(request(kSmb2CmdEcho, 0x30), 0, 3);
  Result result = process(kResponses, 0, smb2_message(echo, smb_messages::smb2_short_body()));
  EXPECT_EQ(result.status, STATUS_FF_ABSORBED) << "the client never sees it";
  EXPECT_TRUE(gSeen.empty());
  // Of the 3 granted credits, 2 are booked, as the log line below records.
  EXPECT_EQ(conn_->CreditsToAdjust, 2);
  EXPECT_EQ(GetObjListItemsCount(conn_->Requests), 0);
  EXPECT_EQ(count_lines(" - credits granted: 3  total to adjust: 2"), 1u);

  // The client's own ECHO with another MessageId passes.
  const std::string client_echo =
      smb2_message(smb_messages::smb2_response_header(request(kSmb2CmdEcho, 0x31), 0, 1), smb_messages::smb2_short_body());
  result = process(kResponses, 0, client_echo);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  std::string wanted = client_echo;
  // Bytes 14 and 15 hold CreditResponse: 1 granted plus 2 booked gives 3.
  wanted.replace(14, 2, u16(3));
  EXPECT_EQ(result.after, wanted) << "the next response that passes carries the booked credits";
  EXPECT_EQ(conn_->CreditsToAdjust, 0);
  EXPECT_EQ(count_lines("Adjusting credits: CreditResponse=1 adjust_value=2 left_to_adjust=0"), 1u);
  // The 2 chunks are the own ECHO and the error response from the refusal.
  EXPECT_EQ(smb_.injected().size(), 2u) << "nothing injected for responses";
}

struct AnswerCase {
  const char* what;
  ULONG refusal;       // with a pipe's FileId in the chain
  USHORT own_command;  // the own request the refusal sends first
};

TEST_F(Smb2ProcessingTest, AnswersToEachKindOfOwnRequestAreHidden) {
  NTSTATUS (*refuse)(Smb2CmdCtx*) = [](Smb2CmdCtx* cmd) {
    // A pipe FileId in the chain, so a FILE_CLOSED refusal sends a CLOSE.
    cmd->Chain->FileId = {0x11, 0x22};
    return Smb2SrvProxy_FailRequest(cmd, static_cast<NTSTATUS>(gRefusalStatus));
  };
  const Smb2CommandHandlerRow deny[] = {row(refuse), {}};
  const std::vector<AnswerCase> cases = {
      {"a CLOSE", kFileClosed, kSmb2CmdClose},
      {"a LOGOFF", kSessionDeleted, kSmb2CmdLogoff},
      {"a TREE_DISCONNECT", kNameDeleted, kSmb2CmdTreeDisconnect},
      {"an ECHO", kAccessDenied, kSmb2CmdEcho},
  };
  uint64_t message_id = 0x100;
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    gRefusalStatus = c.refusal;
    // MessageId moves by two per case, so the client's id of one case never collides with the own
    // id of the next.
    ++message_id;
    ASSERT_EQ(process(deny, 1, smb2_message(request(kSmb2Read, message_id), "")).status, STATUS_FF_ABSORBED);
    // The client's own request of that command under the next MessageId waits for its answer too.
    Smb2ReqCtx* client_request = nullptr;
    // A client request registered under the next MessageId shows that hiding takes only
    // self-created requests.
    ASSERT_EQ(Smb2Ctx_ReqCtx_Create(conn_, &client_request), STATUS_SUCCESS);
    ASSERT_EQ(Smb2Ctx_ReqCtx_Register(client_request, message_id + 1), STATUS_SUCCESS);
    gSeen.clear();
    const Smb2Header own = smb_messages::smb2_response_header(request(c.own_command, message_id), 0, 1);
    EXPECT_EQ(process(kResponses, 0, smb2_message(own, smb_messages::smb2_short_body())).status, STATUS_FF_ABSORBED);
    const Smb2Header theirs = smb_messages::smb2_response_header(request(c.own_command, message_id + 1), 0, 1);
    // The client's answer passes and is recorded.
    EXPECT_EQ(process(kResponses, 0, smb2_message(theirs, smb_messages::smb2_short_body())).status, STATUS_SUCCESS);
    EXPECT_EQ(gSeen.size(), 1u) << "only the client's answer reaches the rows after";
    EXPECT_EQ(conn_->CreditsToAdjust, 0);
    // The client's request remains registered afterwards; the test removes it before the next
    // case.
    EXPECT_EQ(GetObjListItemsCount(conn_->Requests), 1) << "the client's request stays for its own handlers";
    Smb2Ctx_ReqCtx_Remove(client_request);
    obj_release(client_request);
    ++message_id;
  }
}

TEST_F(Smb2ProcessingTest, AHiddenAnswerInACompoundLeavesTheOthers) {
  const Smb2CommandHandlerRow deny[] = {row(Fail, kAccessDenied), {}};
  // Sets up an own ECHO under 0x30 that waits for its answer.
  ASSERT_EQ(process(deny, 1, smb2_message(request(kSmb2Create, 0x30), "")).status, STATUS_FF_ABSORBED);
  const Smb2Command answer = command(smb_messages::smb2_response_header(request(kSmb2CmdEcho, 0x30), 0, 1));
  const Smb2Command read = command(smb_messages::smb2_response_header(request(kSmb2Read, 0x32), 0, 1),
                                   smb_messages::smb2_read_response("data"));
  const Smb2Command other = command(smb_messages::smb2_response_header(request(kSmb2CmdEcho, 0x31), 0, 1));
  const size_t before = smb_.injected().size();
  // The hidden answer sits between a READ response and another ECHO response, so the frame must be
  // rebuilt from the two outer commands.
  EXPECT_EQ(process(kResponses, 0, smb2_compound({read, answer, other})).status, STATUS_FF_ABSORBED);
  // The builder's compound of the two outer commands must match the rebuilt frame byte for byte,
  // its NextCommand being the READ's size.
  const std::string rebuilt = smb2_compound({read, other});
  ASSERT_EQ(injected_from(before).size(), 2u);
  EXPECT_EQ(injected_from(before)[1], rebuilt);
  EXPECT_EQ(smb_.injected().back().in, 0) << "toward the client";
  EXPECT_EQ(GetObjListItemsCount(conn_->Requests), 0) << "the own request answered";
}

struct CreditCase {
  const char* what;
  LONG booked;
  USHORT credits;
  USHORT passed;
  LONG left;
};

TEST_F(Smb2ProcessingTest, BookedCreditsStayWithinTheLimit) {
  const Smb2CommandHandlerRow table[] = {row(Smb2SrvProxy_AdjustCredits), row(Record), {}};
  // The limit is 32767 (0x7FFF). Examples: 10 booked and 32760 granted pass 32767 and leave 3
  // booked; a grant of 40000, already over the limit, passes untouched and keeps all 10; a debt of
  // -5 with 2 granted passes 0 and leaves -3.
  const std::vector<CreditCase> cases = {
      {"nothing booked", 0, 5, 5, 0},
      {"credits added", 2, 5, 7, 0},
      {"at the limit nothing changes", 10, 32767, 32767, 10},
      {"up to the limit", 10, 32760, 32767, 3},
      {"above the limit", 10, 40000, 40000, 10},
      {"a debt taken", -1, 4, 3, 0},
      {"a debt taken in part", -5, 2, 0, -3},
      {"a debt kept through a response granting none", -1, 0, 0, -1},
      {"credits kept through a response granting none", 4, 0, 4, 0},
  };
  for (const CreditCase& c : cases) {
    SCOPED_TRACE(c.what);
    gSeen.clear();
    conn_->CreditsToAdjust = c.booked;
    const std::string message =
        smb2_message(smb_messages::smb2_response_header(request(kSmb2Read, 1), 0, c.credits), smb_messages::smb2_read_response("x"));
    const Result result = process(table, 0, message);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // Bytes 14 and 15 hold the CreditResponse that is handed on.
    EXPECT_EQ(result.after.substr(14, 2), u16(c.passed));
    EXPECT_EQ(result.after.substr(16), message.substr(16)) << "nothing else changes";
    EXPECT_EQ(conn_->CreditsToAdjust, c.left);
    // AdjustCredits continues, so Record still runs after it.
    EXPECT_EQ(gSeen.size(), 1u) << "the walk goes on";
  }
}

TEST_F(Smb2ProcessingTest, AFailedHeaderWriteKeepsTheBalanceAndFailsTheMessage) {
  const std::string message =
      smb2_message(smb_messages::smb2_response_header(request(kSmb2Read, 1), 0, 5), smb_messages::smb2_read_response("x"));
  trafficflt_testing::PieceLedger ledger;
  trafficflt_testing::TestItemOptions options;
  // The item refuses writes from the first one on, so writing the header's credits fails.
  options.fails_from = 0;
  options.failure = STATUS_INSUFFICIENT_RESOURCES;
  {
    trafficflt_testing::ItemRef item =
        trafficflt_testing::test_item({reinterpret_cast<const UCHAR*>(message.data()), message.size()}, ledger, options);
    UCHAR header[64] = {};
    std::memcpy(header, message.data(), sizeof(header));
    Smb2ChainCtx chain = {};
    Smb2CmdCtx cmd = {};
    cmd.Item = item.get();
    cmd.Conn = conn_;
    cmd.Hdr = header;
    cmd.Chain = &chain;
    conn_->CreditsToAdjust = 3;
    EXPECT_EQ(Smb2SrvProxy_AdjustCredits(&cmd), STATUS_INSUFFICIENT_RESOURCES);
    // On a failed write the booked credits, Continue and the header copy all stay as they were.
    EXPECT_EQ(conn_->CreditsToAdjust, 3);
    EXPECT_EQ(cmd.Continue, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header), 64), message.substr(0, 64)) << "the copy as it was";
    EXPECT_EQ(count_lines("ff_data_write failed: 0xC000009A"), 1u);
  }
  // Once the item goes out of scope, every piece it allocated has been given back.
  EXPECT_EQ(ledger.outstanding(), 0u);
}

// ---- Failures while refusing

// A stream that refuses the n-th injection and passes the others on to the test stream.
struct CountingStream {
  // `base` comes first, so the FFStream pointer the processor passes can be cast back to
  // CountingStream.
  FFStream base;
  FFStreamOps ops;
  smb_testing::SmbTestStream* inner;
  int seen;
  int fail_at;
  static NTSTATUS get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer) {
    auto* self = reinterpret_cast<CountingStream*>(stream);
    return self->inner->stream()->ops->get_param(self->inner->stream(), id, size, buffer);
  }
  static NTSTATUS inject(FFStream* stream, const FFDataChunk* chunk) {
    auto* self = reinterpret_cast<CountingStream*>(stream);
    // Counts every injection and fails the fail_at-th one.
    if (++self->seen == self->fail_at) return STATUS_INSUFFICIENT_RESOURCES;
    return self->inner->stream()->ops->inject_data_item(self->inner->stream(), chunk);
  }
};

TEST_F(Smb2ProcessingTest, EachFailedAllocationOrInjectionFailsTheMessageAndLeaksNothing) {
  const Smb2CommandHandlerRow table[] = {row(TakeFileId, 16, kSmb2Read), row(Fail, kFileClosed, kSmb2Read), {}};
  // A READ charging 2 with a pipe FileId sits between two ECHOs. It injects a CLOSE under 0x20, an
  // ECHO under 0x21, the error response, then the rebuilt frame's header and the frame.
  const std::string message = smb2_compound({command(request(kSmb2CmdEcho, 0x10)),
                                             command(with_charge(request(kSmb2Read, 0x20), 2),
                                                     smb_messages::smb2_file_request(kSmb2Read, {0x11, 0x22})),
                                             command(request(kSmb2CmdEcho, 0x30))});
  const trafficflt_testing::ItemRef item = item_of(message);
  // Whatever own request got registered is taken off again for the next round.
  const auto drop_own_requests = [this] {
    for (const uint64_t message_id : {0x20, 0x21}) {
      Smb2ReqCtx* found = nullptr;
      while (Smb2Ctx_ReqCtx_Lookup(conn_, message_id, &found) == STATUS_SUCCESS) {
        Smb2Ctx_ReqCtx_Remove(found);
        obj_release(found);
      }
    }
  };
  // Own CLOSE, own ECHO, the error response, the rebuilt frame's header and the frame: five.
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE("injection " + std::to_string(n));
    CountingStream counting = {{nullptr}, {CountingStream::get_param, CountingStream::inject}, &smb_, 0, n};
    counting.base.ops = &counting.ops;
    // The connection's stream is swapped for the counting one and restored after each round.
    conn_->Stream = &counting.base;
    ULONG64 next = 0;
    EXPECT_EQ(Smb2ProcessMessage(table, conn_, 1, item.get(), 0, message.size(), message.size(), &next),
              STATUS_INSUFFICIENT_RESOURCES);
    conn_->Stream = smb_.stream();
    EXPECT_EQ(trafficflt_testing::live_objects("trdC"), 0u);
    EXPECT_EQ(trafficflt_testing::live_objects("trdc"), 0u);
    // An own request whose injection failed waits for nothing; those injected before stay.
    EXPECT_EQ(GetObjListItemsCount(conn_->Requests), n < 3 ? n - 1 : 2);
    drop_own_requests();
  }
  const size_t injected_before = smb_.injected().size();
  for (const char* tag : {"trdM", "trdm", "trdC", "trdc", "tr2r"}) {
    int failed_rounds = 0;
    // Fails the n-th allocation of one tag, up to 8. The first n at which no allocation of that
    // tag failed gives an absorbed message and ends the loop.
    for (uint64_t n = 1; n <= 8; ++n) {
      SCOPED_TRACE(std::string(tag) + " #" + std::to_string(n));
      const uint64_t failures = km::control::pool_stats(tag_of(tag)).failures;
      km::control::fail_nth_allocation(tag_of(tag), n);
      ULONG64 next = 0;
      const NTSTATUS status =
          Smb2ProcessMessage(table, conn_, 1, item.get(), 0, message.size(), message.size(), &next);
      km::control::fail_nth_allocation(tag_of(tag), 0);
      const bool failed = km::control::pool_stats(tag_of(tag)).failures != failures;
      EXPECT_EQ(status, failed ? STATUS_INSUFFICIENT_RESOURCES : STATUS_FF_ABSORBED);
      EXPECT_EQ(trafficflt_testing::live_objects("trdC"), 0u);
      EXPECT_EQ(trafficflt_testing::live_objects("trdc"), 0u);
      EXPECT_EQ(trafficflt_testing::live_objects("trdM"), 1u) << "the message's item alone";
      drop_own_requests();
      if (!failed) break;
      ++failed_rounds;
    }
    // Each tag is allocated at least once while a request is refused.
    EXPECT_GT(failed_rounds, 0) << tag;
  }
  // The rounds that completed injected their chunks.
  EXPECT_GT(smb_.injected().size(), injected_before);
}

}  // namespace smb2_processing_test
