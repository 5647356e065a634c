// The SMB1 processor: frames taken one per call, the walk over AndX chains and its size checks, the
// word-count fix-up, row matching, request contexts carried from a request to its response, raw
// reads and writes, error responses and the proxy's own clean-up requests. Handler tables are the
// tests' own.

#include "smb1_processing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "km/status.h"
#include "smb_processing_test_support.h"
#include "testing/smb/frames.h"
#include "testing/smb/smb1_builder.h"
#include "testing/smb/test_stream.h"
#include "testing/trafficflt/item_shapes.h"

namespace smb1_processing_test {

using smb_testing::smb1_block;
using smb_testing::smb1_message;
using smb_testing::Smb1Block;
using smb_testing::Smb1Header;
using smb_testing::u16;
using smb_testing::u32;

constexpr UCHAR kSessionSetup = 0x73;
constexpr UCHAR kTreeConnect = 0x75;
constexpr UCHAR kReadAndX = 0x2E;
constexpr UCHAR kEcho = 0x2B;
constexpr ULONG kAccessDenied = 0xC0000022;

// What a handler saw of one block.
struct Seen {
  UCHAR command;
  ULONG chain_index;
  ULONG64 block_offset;
  UCHAR word_count;
  ULONG64 param_offset;
  ULONG64 param_bytes;
  ULONG64 byte_count;
  int loaded_mid;  // -1: none
  ULONG64 loaded_index;
};
std::vector<Seen> gSeen;

NTSTATUS Record(Smb1CmdCtx* cmd) {
  const Smb1ReqCtx* loaded = cmd->Loaded;
  gSeen.push_back({cmd->Command, cmd->ChainIndex, cmd->BlockOffset, cmd->WordCount, cmd->ParamOffset, cmd->ParamBytes,
                   cmd->ByteCount, loaded != nullptr ? int{loaded->Mid} : -1,
                   loaded != nullptr ? loaded->ChainIndex : 0});
  return STATUS_SUCCESS;
}

// Records, and saves a new request context for the response.
NTSTATUS RecordAndSave(Smb1CmdCtx* cmd) {
  Record(cmd);
  Smb1ReqCtx* request = nullptr;
  NTSTATUS status = Smb1Ctx_ReqCtx_Create(cmd->Msg->Conn, &request);
  if (NT_SUCCESS(status)) status = Smb1_CmdCtx_SetRequestContextToSave(cmd, request);
  if (request != nullptr) obj_release(request);
  return status;
}

NTSTATUS RecordAndReapply(Smb1CmdCtx* cmd) {
  Record(cmd);
  return Smb1_CmdCtx_ReapplyRequestContext(cmd);
}

// Fails with the row's status through the end routine, for the FID the row's high word names.
NTSTATUS Complete(Smb1CmdCtx* cmd) {
  cmd->Chain->Fid = static_cast<USHORT>(*cmd->RowParam >> 32);
  return Smb1SrvProxy_CompleteCommand(cmd, static_cast<NTSTATUS>(*cmd->RowParam & 0xFFFFFFFF));
}

// Needs the tree (and with a FID the file) of the message.
NTSTATUS RequireFile(Smb1CmdCtx* cmd) {
  cmd->Chain->Fid = static_cast<USHORT>(*cmd->RowParam);
  Smb1FileCtx* file = nullptr;
  Smb1SessionCtx* session = nullptr;
  NTSTATUS status = Smb1_ChainCtx_GetSessionContext(cmd->Chain, TRUE, &session);
  if (NT_SUCCESS(status)) status = Smb1_ChainCtx_GetFileContext(cmd->Chain, TRUE, &file);
  return Smb1SrvProxy_CompleteCommand(cmd, status);
}

Smb1CommandHandlerRow row(NTSTATUS (*handler)(Smb1CmdCtx*), ULONG64 param = 0, UCHAR command = 0) {
  Smb1CommandHandlerRow r = {};
  r.MatchCommand = command != 0 ? 1 : 0;
  r.Command = command;
  r.Handler = handler;
  r.Param = param;
  return r;
}

const Smb1CommandHandlerRow kRecordAll[] = {row(Record), {}};
const Smb1CommandHandlerRow kSaveAll[] = {row(RecordAndSave), {}};

Smb1Header request_header(USHORT mid = 9, USHORT flags2 = kSmb1Flags2NtStatus) {
  Smb1Header header;
  header.flags2 = flags2;
  header.pid = 0x10002;
  header.tid = 5;
  header.uid = 0x800;
  header.mid = mid;
  header.security = "SECURITY";
  return header;
}

Smb1Header response_header(USHORT mid = 9, ULONG status = 0) {
  Smb1Header header = request_header(mid);
  header.flags = kSmb1FlagsReply;
  header.status = status;
  return header;
}

// A message at the start of an item, `after` behind it, as the processor sees it.
struct MessageView {
  trafficflt_testing::ItemRef item;
  UCHAR header[32] = {};
  Smb1MsgCtx msg = {};
};

class Smb1ProcessingTest : public smb_processing_testing::SmbProcessingTest<smb_processing_testing::Smb1Side, gSeen> {
 protected:
  std::string registered_requests() { return smb_testing::dump_contexts(conn_); }

  std::unique_ptr<MessageView> view(const std::string& message, const std::string& after = "") {
    auto seen = std::make_unique<MessageView>();
    seen->item = item_of(message + after);
    std::memcpy(seen->header, message.data(), sizeof(seen->header));
    seen->msg = {kSmb1FromClient, seen->item.get(), 0, message.size(), seen->header, conn_};
    return seen;
  }
};

// ---- Frames

TEST_F(Smb1ProcessingTest, TwoFramesInAChunkAreTakenOnePerCall) {
  const std::string first =
      smb_testing::session_message(445, smb1_message(request_header(1), {smb1_block(kEcho, {1})}));
  const std::string second =
      smb_testing::session_message(445, smb1_message(request_header(2), {smb1_block(kEcho, {}, "ab")}));
  deliver_one_per_call(first, second, 1);
}

TEST_F(Smb1ProcessingTest, FramesThatAreCutOrNotSmb1) {
  const std::string message = smb1_message(request_header(), {smb1_block(kEcho, {1}, "abc")});
  std::string smb2 = message;
  smb2[0] = static_cast<char>(0xFE);
  const std::vector<FrameCase> cases = {
      {"a cut transport header", 445, smb_testing::session_message(445, message).substr(0, 2), STATUS_FF_MORE_DATA, 0},
      {"a cut message", 445, smb_testing::session_message(445, message).substr(0, 20), STATUS_FF_MORE_DATA, 4},
      {"a keep-alive", 445, smb_testing::keep_alive(), STATUS_SUCCESS, 4},
      {"a cut non-session packet", 139, smb_testing::nbt_packet(0x82, "xyz").substr(0, 6), STATUS_FF_MORE_DATA, 4},
      {"a non-session packet", 139, smb_testing::nbt_packet(0x82, "xyz"), STATUS_SUCCESS, 7},
      {"a message shorter than a header", 445, smb_testing::session_message(445, message.substr(0, 31)),
       STATUS_FF_MALFORMED_DATA, 4},
      {"an SMB2 header", 445, smb_testing::session_message(445, smb2), STATUS_SMB1_NOT_SMB1, 4},
  };
  expect_frames(cases);
}

// ---- The walk

TEST_F(Smb1ProcessingTest, AnAndXChainOfTwoBlocksRunsInOrder) {
  const std::string message = smb1_message(request_header(), {smb1_block(kSessionSetup, {7, 7}, "user", true),
                                                              smb1_block(kTreeConnect, {3}, "\\\\srv\\share", true)});
  const Result result = process(kRecordAll, kSmb1FromClient, message, 5);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.next, 5 + message.size());
  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_EQ(gSeen[0].command, kSessionSetup);
  EXPECT_EQ(gSeen[0].chain_index, 0u);
  EXPECT_EQ(gSeen[0].block_offset, 5 + 32u);
  EXPECT_EQ(gSeen[0].word_count, 4);
  EXPECT_EQ(gSeen[0].param_offset, 5 + 32 + 1 + 4u) << "handlers see the parameters after the AndX header";
  EXPECT_EQ(gSeen[0].param_bytes, 4u);
  EXPECT_EQ(gSeen[0].byte_count, 4u);
  EXPECT_EQ(gSeen[1].command, kTreeConnect);
  EXPECT_EQ(gSeen[1].chain_index, 1u);
  EXPECT_EQ(gSeen[1].block_offset, 5 + 32 + 1 + 8 + 2 + 4u);
  EXPECT_EQ(gSeen[1].byte_count, 11u);
}

struct MalformedCase {
  const char* what;
  std::vector<Smb1Block> blocks;
  size_t blocks_run;
};

TEST_F(Smb1ProcessingTest, MalformedChainsFailTheMessage) {
  Smb1Block backwards = smb1_block(kSessionSetup, {7, 7}, "user", true);
  backwards.andx_offset = 33;  // into the first block
  Smb1Block past = smb1_block(kSessionSetup, {7, 7}, "user", true);
  past.andx_offset = 500;
  Smb1Block long_bytes = smb1_block(kEcho, {1}, "abc");
  const std::vector<MalformedCase> cases = {
      {"an AndXOffset into the previous block", {backwards, smb1_block(kTreeConnect, {3}, "", true)}, 0},
      {"a block past the message", {past, smb1_block(kTreeConnect, {3}, "", true)}, 1},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.what);
    gSeen.clear();
    const Result result = process(kRecordAll, kSmb1FromClient, smb1_message(request_header(), c.blocks));
    EXPECT_EQ(result.status, STATUS_FF_MALFORMED_DATA);
    EXPECT_EQ(result.next, 0xEEEEu);
    EXPECT_EQ(gSeen.size(), c.blocks_run);
  }
  // A ByteCount reaching past the message, and a message that ends inside its ByteCount.
  std::string message = smb1_message(request_header(), {long_bytes});
  EXPECT_EQ(process(kRecordAll, kSmb1FromClient, message.substr(0, message.size() - 1)).status,
            STATUS_FF_MALFORMED_DATA);
  EXPECT_EQ(process(kRecordAll, kSmb1FromClient, message.substr(0, 32 + 3 + 1)).status, STATUS_FF_MALFORMED_DATA);
}

TEST_F(Smb1ProcessingTest, AndXParametersUnderFourBytesAreMalformed) {
  // Two words that read as an AndX header naming no next block.
  const std::string message = smb1_message(request_header(), {smb1_block(kSessionSetup, {0x00FF, 0})});
  const std::unique_ptr<MessageView> seen = view(message);
  Smb1CmdCtx cmd = {};
  cmd.Msg = &seen->msg;
  cmd.Command = kSessionSetup;
  cmd.WordCount = 2;
  cmd.BlockOffset = 32;
  cmd.BlockSize = 7;
  cmd.ParamOffset = 33;
  cmd.ParamBytes = 3;
  UCHAR next_command = 0;
  ULONG64 next_offset = 0;
  EXPECT_EQ(Smb1HandleAndXParams(&cmd, &next_command, &next_offset), STATUS_FF_MALFORMED_DATA);
  cmd.ParamBytes = 4;
  EXPECT_EQ(Smb1HandleAndXParams(&cmd, &next_command, &next_offset), STATUS_SUCCESS);
  EXPECT_EQ(next_command, kSmb1NoCommand);
  EXPECT_EQ(next_offset, message.size());
  EXPECT_EQ(cmd.ParamOffset, 37u) << "past the AndX header";
  EXPECT_EQ(cmd.ParamBytes, 0u);
}

TEST_F(Smb1ProcessingTest, TheFixUpFindsAReadBehindAn42WordCreateResponse) {
  const std::string message = smb1_message(
      response_header(), {smb_testing::nt_create_andx_response_42(), smb1_block(kReadAndX, {1, 2}, "data", true)});
  EXPECT_EQ(process(kRecordAll, kSmb1FromServer, message).status, STATUS_SUCCESS);
  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_EQ(gSeen[0].word_count, 42) << "the record keeps the count as sent";
  EXPECT_EQ(gSeen[0].param_bytes, 96u);
  EXPECT_EQ(gSeen[1].command, kReadAndX);
  EXPECT_EQ(gSeen[1].block_offset, 32 + 1 + 100 + 2u);
  EXPECT_EQ(gSeen[1].byte_count, 4u);
  // Sent as a request, 42 words stay 42 and ByteCount lies elsewhere: the chain breaks.
  gSeen.clear();
  std::string request = message;
  request[9] = 0;
  EXPECT_EQ(process(kRecordAll, kSmb1FromClient, request).status, STATUS_FF_MALFORMED_DATA);
}

struct RowCase {
  const char* what;
  Smb1CommandHandlerRow row;
  UCHAR flags;
  USHORT flags2;
  ULONG status;
  bool runs;
};

TEST_F(Smb1ProcessingTest, RowsApplyByCommandConditionsWordCountAndFlags) {
  auto with = [](Smb1CommandHandlerRow r, const std::function<void(Smb1CommandHandlerRow&)>& change) {
    r.UseConditions = 1;
    change(r);
    return r;
  };
  const Smb1CommandHandlerRow any = row(Record);
  const std::vector<RowCase> cases = {
      {"any command", any, 0, 0, 0, true},
      {"its command", row(Record, 0, kEcho), 0, 0, 0, true},
      {"another command", row(Record, 0, kTreeConnect), 0, 0, 0, false},
      {"no request wanted", with(any, [](auto& r) { r.ConditionBits = kSmb1CondNotReply; }), kSmb1FlagsReply, 0, 0,
       false},
      {"a reply wanted", with(any, [](auto& r) { r.ConditionBits = kSmb1CondReply; }), kSmb1FlagsReply, 0, 0, true},
      {"success wanted, DOS error", with(any, [](auto& r) { r.ConditionBits = kSmb1CondSuccess; }), 0, 0, 0x00050002,
       false},
      {"failure wanted, NT error", with(any, [](auto& r) { r.ConditionBits = kSmb1CondFailure; }), 0,
       kSmb1Flags2NtStatus, 0xC0000022, true},
      {"failure wanted, success", with(any, [](auto& r) { r.ConditionBits = kSmb1CondFailure; }), 0,
       kSmb1Flags2NtStatus, 0, false},
      {"word count 1",
       with(any,
            [](auto& r) {
              r.CheckWordCount = 1;
              r.WordCount = 1;
            }),
       0, 0, 0, true},
      {"word count 2",
       with(any,
            [](auto& r) {
              r.CheckWordCount = 1;
              r.WordCount = 2;
            }),
       0, 0, 0, false},
      {"disabled", with(any, [](auto& r) { r.Disabled = 1; }), 0, 0, 0, false},
      {"disabled without conditions",
       [&] {
         auto r = any;
         r.Disabled = 1;
         return r;
       }(),
       0, 0, 0, true},
      {"flags must",
       with(any,
            [](auto& r) {
              r.CheckFlags = 1;
              r.FlagsMust = 0x18;
            }),
       0x08, 0, 0, false},
      {"flags must not",
       with(any,
            [](auto& r) {
              r.CheckFlags = 1;
              r.FlagsMustNot = 0x08;
            }),
       0x08, 0, 0, false},
      {"flags2 must",
       with(any,
            [](auto& r) {
              r.CheckFlags = 1;
              r.Flags2Must = kSmb1Flags2Unicode;
            }),
       0, kSmb1Flags2Unicode, 0, true},
      {"flags2 must not",
       with(any,
            [](auto& r) {
              r.CheckFlags = 1;
              r.Flags2MustNot = kSmb1Flags2Unicode;
            }),
       0, kSmb1Flags2Unicode, 0, false},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    gSeen.clear();
    Smb1Header header = request_header(9, c.flags2);
    header.flags = c.flags;
    header.status = c.status;
    const Smb1CommandHandlerRow table[] = {c.row, {}};
    EXPECT_EQ(process(table, kSmb1FromServer, smb1_message(header, {smb1_block(kEcho, {1})})).status, STATUS_SUCCESS);
    EXPECT_EQ(gSeen.size(), c.runs ? 1u : 0u);
  }
}

NTSTATUS AskToContinue(Smb1CmdCtx* cmd) {
  Record(cmd);
  cmd->Continue = 1;
  return STATUS_SUCCESS;
}

TEST_F(Smb1ProcessingTest, OnlyAContinuingHandlerLetsLaterRowsRun) {
  const Smb1CommandHandlerRow table[] = {row(AskToContinue), row(Record), row(Record), {}};
  EXPECT_EQ(process(table, kSmb1FromClient, smb1_message(request_header(), {smb1_block(kEcho, {1})})).status,
            STATUS_SUCCESS);
  EXPECT_EQ(gSeen.size(), 2u);
}

TEST_F(Smb1ProcessingTest, ALocationOutsideItsRegionWritesNothing) {
  const std::string message = smb1_message(request_header(), {smb1_block(kEcho, {1, 2}, "abcd")});
  const std::unique_ptr<MessageView> seen = view(message);
  Smb1CmdCtx cmd = {};
  cmd.Msg = &seen->msg;
  cmd.ParamOffset = 33;
  cmd.ParamBytes = 4;
  cmd.DataOffset = 39;
  cmd.ByteCount = 4;
  struct Case {
    SmbLocationSpec location;
    ULONG64 minimum;
    NTSTATUS status;
    ULONG64 offset;
    ULONG64 available;
  };
  const Case cases[] = {
      {kSmbLocParams << 24 | 2, 2, STATUS_SUCCESS, 35, 2},
      {kSmbLocParams << 24 | 2, 3, STATUS_FF_MALFORMED_DATA, 0xEE, 0xEE},
      {kSmbLocData << 24 | 5, 0, STATUS_FF_MALFORMED_DATA, 0xEE, 0xEE},
      {kSmbLocData << 24 | 4, 0, STATUS_SUCCESS, 43, 0},
      {kSmbLocMessage << 24 | 40, 3, STATUS_SUCCESS, 40, 3},
      {kSmbLocTransParams << 24, 1, STATUS_FF_MALFORMED_DATA, 0xEE, 0xEE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    ULONG64 offset = 0xEE;
    ULONG64 available = 0xEE;
    EXPECT_EQ(Smb1_CmdCtx_ResolveOffset(&cmd, c.location, c.minimum, &offset, &available), c.status);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(available, c.available);
  }
  // A region a handler set past the message's end is cut there.
  cmd.ByteCount = 100;
  ULONG64 offset = 0;
  ULONG64 available = 0;
  EXPECT_EQ(Smb1_CmdCtx_ResolveOffset(&cmd, kSmbLocData << 24, 0, &offset, &available), STATUS_SUCCESS);
  EXPECT_EQ(available, 4u);
}

// ---- Request contexts

TEST_F(Smb1ProcessingTest, SavedContextsAreRegisteredAndLoadedByChainIndex) {
  const std::string request = smb1_message(
      request_header(9), {smb1_block(kSessionSetup, {7, 7}, "user", true), smb1_block(kTreeConnect, {3}, "x", true)});
  EXPECT_EQ(process(kSaveAll, kSmb1FromClient, request).status, STATUS_SUCCESS);
  EXPECT_EQ(registered_requests(), "request mid=9 pid=0x10002 refs=1 session=- tree=- file=-\n");

  gSeen.clear();
  const std::string response = smb1_message(
      response_header(9), {smb1_block(kSessionSetup, {7, 7}, "", true), smb1_block(kTreeConnect, {3}, "", true)});
  EXPECT_EQ(process(kRecordAll, kSmb1FromServer, response).status, STATUS_SUCCESS);
  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_EQ(gSeen[0].loaded_mid, 9);
  EXPECT_EQ(gSeen[0].loaded_index, 0u);
  EXPECT_EQ(gSeen[1].loaded_mid, 9);
  EXPECT_EQ(gSeen[1].loaded_index, 1u);
  EXPECT_EQ(registered_requests(), "") << "taken out and released with the message";
}

struct TakeCase {
  const char* what;
  UCHAR direction;
  bool reapply;  // the handler saves the loaded context again, for the next message of the MID
};

TEST_F(Smb1ProcessingTest, TheNextMessageOfItsMidTakesASavedContext) {
  const Smb1CommandHandlerRow reapply[] = {row(RecordAndReapply), {}};
  const TakeCase cases[] = {{"a response", kSmb1FromServer, false},
                            {"a client message", kSmb1FromClient, false},
                            {"a response that reapplies it", kSmb1FromServer, true}};
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(process(kSaveAll, kSmb1FromClient, smb1_message(request_header(4), {smb1_block(kEcho, {1})})).status,
              STATUS_SUCCESS);
    gSeen.clear();
    const Smb1Header header = c.direction == kSmb1FromServer ? response_header(4) : request_header(4);
    EXPECT_EQ(
        process(c.reapply ? reapply : kRecordAll, c.direction, smb1_message(header, {smb1_block(kEcho, {1})})).status,
        STATUS_SUCCESS);
    if (c.reapply) {
      EXPECT_EQ(registered_requests(), "request mid=4 pid=0x10002 refs=1 session=- tree=- file=-\n");
      EXPECT_EQ(process(kRecordAll, kSmb1FromServer, smb1_message(header, {smb1_block(kEcho, {1})})).status,
                STATUS_SUCCESS);
    }
    ASSERT_EQ(gSeen.size(), c.reapply ? 2u : 1u);
    for (const Seen& seen : gSeen) EXPECT_EQ(seen.loaded_mid, 4);
    EXPECT_EQ(registered_requests(), "");
  }
}

TEST_F(Smb1ProcessingTest, AbsorbedOrFailedMessagesDropTheirSavedContexts) {
  // The first block saves, the second is refused: the chain is absorbed.
  Smb1Block first = smb1_block(kSessionSetup, {7, 7}, "", true);
  const Smb1CommandHandlerRow save_then_deny[] = {
      row(RecordAndSave, 0, kSessionSetup), row(Smb1SrvProxy_FailWithRowStatus, kAccessDenied), {}};
  EXPECT_EQ(process(save_then_deny, kSmb1FromClient,
                    smb1_message(request_header(), {first, smb1_block(kTreeConnect, {3}, "", true)}))
                .status,
            STATUS_FF_ABSORBED);
  EXPECT_EQ(registered_requests(), "");
  const Smb1CommandHandlerRow save_then_fail[] = {
      row(RecordAndSave, 0, kSessionSetup), row(Smb1SrvProxy_FailFatal), {}};
  EXPECT_EQ(process(save_then_fail, kSmb1FromClient,
                    smb1_message(request_header(), {first, smb1_block(kTreeConnect, {3}, "", true)}))
                .status,
            STATUS_SMB1_FATAL);
  EXPECT_EQ(registered_requests(), "");
}

TEST_F(Smb1ProcessingTest, AClientReusingTheMidOfAnOwnRequestLeavesItsContext) {
  Smb1ReqCtx* own = nullptr;
  ASSERT_EQ(Smb1Ctx_ReqCtx_Create(conn_, &own), STATUS_SUCCESS);
  own->SelfCreated = 1;
  ASSERT_EQ(Smb1Ctx_ReqCtx_Register(own, 0x10002, 9), STATUS_SUCCESS);
  obj_release(own);

  // The client's new request with that MID leaves the own context and lists its own in front.
  EXPECT_EQ(process(kSaveAll, kSmb1FromClient, smb1_message(request_header(9), {smb1_block(kEcho, {1})})).status,
            STATUS_SUCCESS);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].loaded_mid, -1);
  EXPECT_EQ(GetObjListItemsCount(conn_->Requests), 2);
  // The server answers the own request first: that answer is hidden, although the client's
  // context is the newer one; the next answer reaches the client with the client's context.
  const Smb1CommandHandlerRow responses[] = {row(Smb1SrvProxy_SkipResponseToSelfCreatedRequest), row(Record), {}};
  gSeen.clear();
  EXPECT_EQ(process(responses, kSmb1FromServer, smb1_message(response_header(9), {smb1_block(kEcho, {1})})).status,
            STATUS_FF_ABSORBED);
  EXPECT_TRUE(gSeen.empty());
  EXPECT_EQ(process(responses, kSmb1FromServer, smb1_message(response_header(9), {smb1_block(kEcho, {1})})).status,
            STATUS_SUCCESS);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].loaded_mid, 9);
  EXPECT_EQ(registered_requests(), "");
}

// ---- Raw modes

TEST_F(Smb1ProcessingTest, ARawWriteFramePassesUnread) {
  conn_->RawWritePending = 1;
  const std::string raw = smb_testing::session_message(445, "raw bytes of a raw write, longer than an SMB header");
  Answer answer = deliver(raw, 1);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.bytes, raw.size());
  EXPECT_EQ(conn_->RawWritePending, 0);
  answer = deliver(raw, 1);
  EXPECT_EQ(answer.status, STATUS_SMB1_NOT_SMB1) << "the next client frame is a message again";
  // A raw frame cut by its chunk waits for the rest and stays a raw frame.
  conn_->RawWritePending = 1;
  answer = deliver(raw.substr(0, 10), 1);
  EXPECT_EQ(answer.status, STATUS_FF_MORE_DATA);
  EXPECT_EQ(answer.bytes, 4u);
  EXPECT_EQ(conn_->RawWritePending, 1);
}

TEST_F(Smb1ProcessingTest, ARawReadFramePassesAndAnOplockBreakKeepsTheReadPending) {
  conn_->RawReadPending = 1;
  const std::string oplock_break = smb_testing::session_message(
      445, smb1_message(request_header(0xFFFF), {smb1_block(0x24, {0xFFFF, 0, 0, 0, 0, 0}, "", true)}));
  Answer answer = deliver(oplock_break, 0);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.bytes, oplock_break.size());
  EXPECT_EQ(conn_->RawReadPending, 1);
  const std::string raw = smb_testing::session_message(445, "raw bytes of a raw read, longer than an SMB header");
  answer = deliver(raw, 0);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.bytes, raw.size());
  EXPECT_EQ(conn_->RawReadPending, 0);
}

// ---- Error responses

// The error response the client receives for a request with that header, as a whole frame.
std::string error_frame(Smb1Header header, UCHAR command, const std::string& status_bytes, bool nt) {
  header.command = command;
  header.flags |= kSmb1FlagsReply;
  header.security = std::string(8, '\0');
  header.flags2 = nt ? static_cast<USHORT>(header.flags2 | kSmb1Flags2NtStatus)
                     : static_cast<USHORT>(header.flags2 & ~kSmb1Flags2NtStatus);
  std::string message = smb_testing::smb1_header(header);
  message.replace(5, 4, status_bytes);
  return smb_testing::session_message(445, message + std::string(3, '\0'));
}

TEST_F(Smb1ProcessingTest, AccessDeniedReachesClientsWithAndWithoutNtStatusCodes) {
  const Smb1CommandHandlerRow deny[] = {row(Smb1SrvProxy_FailWithRowStatus, kAccessDenied), {}};
  struct Case {
    USHORT flags2;
    std::string status;
  };
  const Case cases[] = {{kSmb1Flags2NtStatus | kSmb1Flags2Unicode, u32(kAccessDenied)},
                        {kSmb1Flags2Unicode, std::string("\x01\x00", 2) + u16(5)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags2);
    const Smb1Header header = request_header(3, c.flags2);
    const std::string message = smb1_message(header, {smb1_block(kEcho, {1}, "hi")});
    const size_t before = smb_.injected().size();
    const Result result = process(deny, kSmb1FromClient, message);
    EXPECT_EQ(result.status, STATUS_FF_ABSORBED);
    EXPECT_EQ(result.next, message.size());
    ASSERT_EQ(smb_.injected().size(), before + 1);
    EXPECT_EQ(smb_.injected().back().in, 0);
    EXPECT_EQ(smb_.injected().back().bytes,
              error_frame(header, kEcho, c.status, (c.flags2 & kSmb1Flags2NtStatus) != 0));
  }
}

TEST_F(Smb1ProcessingTest, StatusesInDosForm) {
  struct Case {
    ULONG status;
    bool nt;
    std::string field;
    bool nt_flag;
  };
  const Case cases[] = {
      {0xC00000CA, false, std::string("\x02\x00", 2) + u16(4), false},
      {0xC0000022, false, std::string("\x01\x00", 2) + u16(5), false},
      {0xC0000002, false, std::string("\x01\x00", 2) + u16(1), false},
      {0xC000000D, false, std::string("\x01\x00", 2) + u16(0x57), false},
      {0xC0000008, false, std::string("\x01\x00", 2) + u16(6), false},
      {0xC0000034, false, std::string("\x02\x00", 2) + u16(1), false},
      {0xE0110006, false, std::string("\x02\x00", 2) + u16(1), false},
      {0x00050002, false, u32(0x00050002), false},
      {0x00050002, true, u32(0x00050002), false},  // ERRSRV codes keep their form with the flag cleared
      {0xC0000022, true, u32(0xC0000022), true},
      {0x00000102, true, u32(0x00000102), true},  // a nonzero second byte counts as NT form
      {0, true, u32(0x77777777), true},
      {0, false, u32(0x77777777), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status << " nt=" << c.nt);
    // A status of 0 sets the flag by the client's form; others start from it.
    const bool flag_before = c.status == 0 ? !c.nt : c.nt;
    std::string header = smb_testing::smb1_header(request_header(1, flag_before ? kSmb1Flags2NtStatus : 0));
    header.replace(5, 4, u32(0x77777777));
    EXPECT_EQ(Smb1_SetHeaderStatus(reinterpret_cast<PUCHAR>(header.data()), c.nt, c.status), STATUS_SUCCESS);
    EXPECT_EQ(header.substr(5, 4), c.field);
    EXPECT_EQ((static_cast<UCHAR>(header[11]) & 0x40) != 0, c.nt_flag);
  }
}

TEST_F(Smb1ProcessingTest, NonFatalStatusesAnswerTheClient) {
  struct Case {
    NTSTATUS met;
    ULONG answered;
  };
  const Case cases[] = {{STATUS_FF_MALFORMED_DATA, 0x00160002},
                        {STATUS_SMB1_NO_SAVED_CONTEXT, 0x00010002},
                        {static_cast<NTSTATUS>(0xC0000225), 0xC000000D},
                        {static_cast<NTSTATUS>(0xC000000D), 0xC000000D}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.met);
    const Smb1CommandHandlerRow table[] = {row(Complete, static_cast<ULONG>(c.met)), {}};
    const Smb1Header header = request_header(3);
    const size_t before = smb_.injected().size();
    EXPECT_EQ(process(table, kSmb1FromClient, smb1_message(header, {smb1_block(kEcho, {1})})).status,
              STATUS_FF_ABSORBED);
    ASSERT_EQ(smb_.injected().size(), before + 1);
    const bool nt_form = (c.answered >> 24) == 0xC0;  // the DOS-form answers clear the flag
    EXPECT_EQ(smb_.injected().back().bytes, error_frame(header, kEcho, u32(c.answered), nt_form));
    // From the server the same status fails the message and the stream.
    EXPECT_EQ(process(table, kSmb1FromServer, smb1_message(response_header(3), {smb1_block(kEcho, {1})})).status,
              c.met);
    EXPECT_EQ(smb_.injected().size(), before + 1);
  }
}

struct CleanupCase {
  const char* what;
  USHORT uid;
  USHORT tid;
  USHORT fid;
  bool known_session;
  bool known_tree;
  std::string own_request;  // the frame the server receives, empty: none
  ULONG answered;
};

TEST_F(Smb1ProcessingTest, UnknownIdsSendTheServerItsCleanUpRequest) {
  auto own = [](UCHAR command, USHORT tid, const std::string& body) {
    Smb1Header header = request_header(9);
    header.command = command;
    header.tid = tid;
    header.security = std::string(8, '\0');
    return smb_testing::session_message(445, smb_testing::smb1_header(header) + body);
  };
  const std::vector<CleanupCase> cases = {
      {"unknown uid", 0x800, 5, 0, false, false, own(kSmb1CmdLogoffAndX, 0, std::string("\x02\xFF\0\0\0\0\0", 7)),
       0x005B0002},
      {"unknown tid", 0x800, 5, 0, true, false, own(kSmb1CmdTreeDisconnect, 5, std::string(3, '\0')), 0x00050002},
      {"unknown fid", 0x800, 5, 0x4242, true, true,
       own(kSmb1CmdClose, 5, std::string("\x03", 1) + u16(0x4242) + std::string(6, '\0')), 0xC0000008},
      {"uid 0", 0, 5, 0, false, false, "", 0x005B0002},
      {"uid 0xFFFF", 0xFFFF, 5, 0, false, false, "", 0x005B0002},
      {"tid 0xFFFF", 0x800, 0xFFFF, 0, true, false, "", 0x00050002},
  };
  const Smb1CommandHandlerRow table[] = {row(RequireFile, 0x4242), {}};
  for (const CleanupCase& c : cases) {
    SCOPED_TRACE(c.what);
    Smb1SessionCtx* session = nullptr;
    Smb1TreeCtx* tree = nullptr;
    if (c.known_session) {
      ASSERT_EQ(Smb1Ctx_SessionCtx_Create(conn_, &session), STATUS_SUCCESS);
      ASSERT_EQ(Smb1Ctx_SessionCtx_Register(session, c.uid), STATUS_SUCCESS);
    }
    if (c.known_tree) {
      ASSERT_EQ(Smb1Ctx_TreeCtx_Create(conn_, &tree), STATUS_SUCCESS);
      ASSERT_EQ(Smb1Ctx_TreeCtx_Register(tree, c.tid), STATUS_SUCCESS);
    }
    Smb1Header header = request_header(9);
    header.uid = c.uid;
    header.tid = c.tid;
    const size_t before = smb_.injected().size();
    EXPECT_EQ(
        process(table, kSmb1FromClient, smb1_message(header, {smb1_block(kReadAndX, {0x4242, 1, 2, 3, 4}, "", true)}))
            .status,
        STATUS_FF_ABSORBED);
    const size_t own_requests = c.own_request.empty() ? 0 : 1;
    ASSERT_EQ(smb_.injected().size(), before + own_requests + 1);
    if (own_requests != 0) {
      std::string wanted = c.own_request;
      wanted.replace(4 + 28, 2, u16(c.uid));
      EXPECT_EQ(smb_.injected()[before].in, 1);
      EXPECT_EQ(smb_.injected()[before].bytes, wanted);
      EXPECT_EQ(GetObjListItemsCount(conn_->Requests), 1) << "the own request waits under the client's MID";
      // Its answer is hidden from the client.
      const Smb1CommandHandlerRow responses[] = {row(Smb1SrvProxy_SkipResponseToSelfCreatedRequest), {}};
      EXPECT_EQ(process(responses, kSmb1FromServer, smb1_message(response_header(9), {smb1_block(kEcho)})).status,
                STATUS_FF_ABSORBED);
    }
    EXPECT_EQ(smb_.injected().back().bytes.substr(4 + 5, 4), u32(c.answered));
    EXPECT_EQ(GetObjListItemsCount(conn_->Requests), 0);
    if (session != nullptr) {
      Smb1Ctx_SessionCtx_Remove(session);
      obj_release(session);
    }
    if (tree != nullptr) {
      Smb1Ctx_TreeCtx_Remove(tree);
      obj_release(tree);
    }
  }
}

TEST_F(Smb1ProcessingTest, AChainFailingAtItsSecondBlockIsAnsweredWithTheFirstCommand) {
  const Smb1CommandHandlerRow table[] = {row(Smb1SrvProxy_FailWithRowStatus, kAccessDenied, kTreeConnect), {}};
  const Smb1Header header = request_header();
  EXPECT_EQ(process(table, kSmb1FromClient,
                    smb1_message(
                        header, {smb1_block(kSessionSetup, {7, 7}, "", true), smb1_block(kTreeConnect, {3}, "", true)}))
                .status,
            STATUS_FF_ABSORBED);
  ASSERT_EQ(smb_.injected().size(), 1u);
  EXPECT_EQ(smb_.injected()[0].bytes, error_frame(header, kSessionSetup, u32(kAccessDenied), true));
}

TEST_F(Smb1ProcessingTest, ALaterErrorAfterAScheduledOneIsFatal) {
  NTSTATUS(*twice)
  (Smb1CmdCtx*) = [](Smb1CmdCtx* cmd) {
    Smb1_CmdCtx_ScheduleFailureResponse(cmd, kAccessDenied);
    return Smb1SrvProxy_CompleteCommand(cmd, STATUS_FF_MALFORMED_DATA);
  };
  const Smb1CommandHandlerRow table[] = {row(twice), {}};
  EXPECT_EQ(process(table, kSmb1FromClient, smb1_message(request_header(), {smb1_block(kEcho)})).status,
            STATUS_FF_MALFORMED_DATA);
  EXPECT_TRUE(smb_.injected().empty());
}

TEST_F(Smb1ProcessingTest, AWriteRawRefusalIsAWriteComplete) {
  NTSTATUS(*refuse)
  (Smb1CmdCtx*) = [](Smb1CmdCtx* cmd) { return Smb1_CmdCtx_ScheduleFailureResponseWithBody(cmd, kAccessDenied); };
  const Smb1CommandHandlerRow table[] = {row(refuse), {}};
  const Smb1Header header = request_header();
  EXPECT_EQ(process(table, kSmb1FromClient, smb1_message(header, {smb1_block(0x1D, {1, 2})})).status,
            STATUS_FF_ABSORBED);
  ASSERT_EQ(smb_.injected().size(), 1u);
  std::string wanted = error_frame(header, kSmb1CmdWriteComplete, u32(kAccessDenied), true);
  wanted.replace(wanted.size() - 3, 3, std::string("\x01\0\0\0\0", 5));
  wanted[3] = static_cast<char>(wanted[3] + 2);
  EXPECT_EQ(smb_.injected()[0].bytes, wanted);
}

TEST_F(Smb1ProcessingTest, AFailedBuildOrInjectionFailsTheMessage) {
  const Smb1CommandHandlerRow deny[] = {row(Smb1SrvProxy_FailWithRowStatus, kAccessDenied), {}};
  smb_.fail_injections_with(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(process(deny, kSmb1FromClient, smb1_message(request_header(), {smb1_block(kEcho)})).status,
            STATUS_INSUFFICIENT_RESOURCES);
  smb_.fail_injections_with(STATUS_SUCCESS);

  // The own request's injection failing leaves no context waiting for its answer.
  const Smb1CommandHandlerRow table[] = {row(RequireFile, 0), {}};
  smb_.fail_injections_with(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(process(table, kSmb1FromClient, smb1_message(request_header(), {smb1_block(kEcho)})).status,
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(GetObjListItemsCount(conn_->Requests), 0);
  smb_.fail_injections_with(STATUS_SUCCESS);

  const size_t before = smb_.injected().size();
  km::control::fail_nth_allocation(km::pool_tag("trdM"), 2);  // the first is the message's item
  EXPECT_EQ(process(deny, kSmb1FromClient, smb1_message(request_header(), {smb1_block(kEcho)})).status,
            STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_nth_allocation(km::pool_tag("trdM"), 0);
  EXPECT_EQ(smb_.injected().size(), before);
}

// ---- Strings

struct StringCase {
  const char* what;
  USHORT flags2;
  std::string data;  // the bytes from the string's offset on
  ULONG64 lead;      // bytes of the message before the string: 35 an odd distance, 36 an even one
  ULONG64 maximum;
  ULONG flags;
  std::string after;  // bytes of the item behind the message
  NTSTATUS status;
  std::u16string text;
  ULONG64 next;  // from the string's offset
};

TEST_F(Smb1ProcessingTest, StringsStopAtTheirTerminatorTheirMaximumOrTheirMessage) {
  const USHORT unicode = kSmb1Flags2Unicode;
  const std::vector<StringCase> cases = {
      {"OEM", 0, smb_testing::oem_string("share"), 35, 100, 0, "", STATUS_SUCCESS, u"share", 6},
      {"OEM whatever Flags2 says", unicode, smb_testing::oem_string("share"), 36, 100, kSmb1StringOem, "",
       STATUS_SUCCESS, u"share", 6},
      {"Unicode at an odd distance", unicode, smb_testing::unicode_string(u"srv", 1), 35, 100, 0, "", STATUS_SUCCESS,
       u"srv", 9},
      {"Unicode at an even distance", unicode, smb_testing::unicode_string(u"srv"), 36, 100, 0, "", STATUS_SUCCESS,
       u"srv", 8},
      {"an OEM text cut by its maximum", 0, "abcdef", 35, 3, 0, "", STATUS_SUCCESS, u"abc", 3},
      {"an OEM text cut at its message", 0, "abc", 35, 100, 0, std::string("def\0", 4), STATUS_SUCCESS, u"abc", 3},
      {"a Unicode text cut at its message", unicode, smb_testing::unicode_string(u"ab").substr(0, 4), 36, 100, 0,
       std::string("\0\0", 2), STATUS_SUCCESS, u"ab", 4},
      {"a wrapped maximum", 0, "abc", 35, ~0ull - 10, 0, std::string("def\0", 4), STATUS_SUCCESS, u"abc", 3},
      {"a terminator required", 0, "abc", 35, 100, kSmb1StringTerminated, std::string("\0", 1),
       STATUS_FF_MALFORMED_DATA, u"", 0},
      {"a terminator required and present", unicode, smb_testing::unicode_string(u"x"), 36, 100, kSmb1StringTerminated,
       "", STATUS_SUCCESS, u"x", 4},
      {"no room for the pad", unicode, "", 35, 0, 0, "", STATUS_FF_MALFORMED_DATA, u"", 0},
      {"an empty OEM string", 0, "", 35, 100, 0, "", STATUS_SUCCESS, u"", 0},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ULONG64 offset = c.lead;
    const std::unique_ptr<MessageView> seen = view(
        smb_testing::smb1_header(request_header(1, c.flags2)) + std::string(c.lead - 32, '\x01') + c.data, c.after);
    UNICODE_STRING text = {};
    ULONG64 next = 0xEE;
    EXPECT_EQ(ParseAnyStringToUnicode(&seen->msg, offset, c.maximum, c.flags, 0, &text, &next), c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text.Buffer), text.Length / 2), c.text);
      EXPECT_EQ(next, offset + c.next);
    } else {
      EXPECT_EQ(text.Buffer, nullptr);
      EXPECT_EQ(next, 0xEEu);
    }
    ustr_free(&text);
  }
  EXPECT_EQ(live_texts(), 0u);
}

TEST_F(Smb1ProcessingTest, ATextTooLongForACountedStringFailsTheMessage) {
  for (const USHORT flags2 : {USHORT{0}, kSmb1Flags2Unicode}) {
    SCOPED_TRACE(flags2);
    const std::string message = smb_testing::smb1_header(request_header(1, flags2)) + std::string(70000, 'a');
    const std::unique_ptr<MessageView> seen = view(message);
    UNICODE_STRING text = {};
    ULONG64 next = 0;
    EXPECT_EQ(ParseAnyStringToUnicode(&seen->msg, 32, 70000, 0, 0, &text, &next), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(text.Buffer, nullptr);
  }
}

// ---- Log lines

NTSTATUS LogAsEcho(Smb1CmdCtx* cmd) {
  Smb1LogCommand(cmd, *cmd->RowParam != 0 ? "ECHO" : nullptr);
  return STATUS_SUCCESS;
}

TEST_F(Smb1ProcessingTest, CommandsAreLoggedWithTheirIdsAndTheLastBlocksStatus) {
  struct Case {
    ULONG64 named;
    Smb1Header header;
    std::vector<Smb1Block> blocks;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {1,
       request_header(),
       {smb1_block(kEcho, {1})},
       {"Processing ECHO(0x2b) request (uid=2048 tid=5 mid=9 pid=65538 chainidx=0)"}},
      {0,
       response_header(9, 0xC0000022),
       {smb1_block(kSessionSetup, {7, 7}, "", true), smb1_block(kTreeConnect, {3}, "", true)},
       {"Processing command(0x73) response (uid=2048 tid=5 mid=9 pid=65538 chainidx=0 status=00000000)",
        "Processing command(0x75) response (uid=2048 tid=5 mid=9 pid=65538 chainidx=1 status=0xc0000022)"}},
  };
  for (const Case& c : cases) {
    const Smb1CommandHandlerRow table[] = {row(LogAsEcho, c.named), {}};
    EXPECT_EQ(process(table, c.header.flags != 0 ? kSmb1FromServer : kSmb1FromClient, smb1_message(c.header, c.blocks))
                  .status,
              STATUS_SUCCESS);
    for (const std::string& line : c.lines) EXPECT_EQ(count_containing(line), 1u) << line;
  }
}

}  // namespace smb1_processing_test
