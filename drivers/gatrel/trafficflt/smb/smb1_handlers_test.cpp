// The SMB1 proxy's command and transaction handlers as conversations: client messages and server
// answers played through smb1_handler against a policy compiled by sd87c, checking what reaches
// each side, the answers the proxy gives itself, the contexts it keeps and the reports of the
// checks. After each conversation no context, item or string is left.

#include "smb1_handlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "km/status.h"
#include "testing/sd87/net_addr.h"
#include "testing/smb/contexts.h"
#include "testing/smb/conversation.h"
#include "testing/smb/smb1_builder.h"
#include "testing/smb/smb1_transactions.h"
#include "testing/smb/test_stream.h"
#include "testing/smb_policies/conversation_fixture.h"
#include "testing/smb_policies/policies.h"

namespace smb1_handlers_test {

using smb_testing::Heard;
using smb_testing::kAll;
using smb_testing::nt_trans_request;
using smb_testing::nt_trans_response;
using smb_testing::oem_string;
using smb_testing::smb1_block;
using smb_testing::Smb1Block;
using smb_testing::Smb1Header;
using smb_testing::Smb1Transaction;
using smb_testing::SmbRule;
using smb_testing::trans2_response;
using smb_testing::trans_interim_response;
using smb_testing::trans_request;
using smb_testing::trans_secondary;
using smb_testing::u16;
using smb_testing::u32;
using smb_testing::unicode_string;
using smb_testing::words_of;

// The server's tree connects below are answered with this UID, and the context dumps print it in
// decimal as uid=2048.
constexpr USHORT kUid = 0x800;
// The PID of every message unless a test passes another;
// ProcessExitRemovesOnlyThatProcesssPipesAndRequests uses 0x20002 as the second process, and the
// dumps print both in hex.
constexpr ULONG kPid = 0x10002;
// The TIDs the server's answers assign in connected(). Since the dumps list trees newest first,
// IPC$ (tid=1) appears last.
constexpr USHORT kIpcTid = 1;
constexpr USHORT kDocsTid = 2;
constexpr USHORT kSecretTid = 3;

// The status the proxy answers with when a share or pipe rule denies a request; it matches
// kSmb1StatusAccessDenied of the handlers.
constexpr ULONG kAccessDenied = 0xC0000022;
// The answer to any client message with the reply bit, to an undefined or ill-formed command and
// to a malformed transaction request.
constexpr ULONG kBadCommand = 0x00160002;
// Carried both ways: the proxy sends it for a COPY naming an unknown second tree, and a server
// response carrying it drops that tree's context.
constexpr ULONG kBadTid = 0x00050002;
// A server response carrying this, or kInvalidHandle, drops the file context of the request's FID.
constexpr ULONG kBadFid = 0x00060001;
constexpr ULONG kBadUid = 0x005B0002;
// Also the proxy's own answer to a read on an IPC$ FID it never saw opened.
constexpr ULONG kInvalidHandle = 0xC0000008;
constexpr ULONG kInvalidParameter = 0xC000000D;
constexpr ULONG kNotImplemented = 0xC0000002;
constexpr ULONG kNotSupported = 0xC00000BB;
// A SESSION_SETUP leg answered with this status is not final and registers nothing.
constexpr ULONG kMoreProcessing = 0xC0000016;

// The default Flags2, so every status travels as one 32-bit value and status_of can read it whole.
constexpr USHORT kNt = kSmb1Flags2NtStatus;

// The two ends the test stream joins; the server listens on port 445.
const NetAddr kServer = sd87_testing::net_addr("10.0.0.1", 445, 6);
const NetAddr kClient = sd87_testing::net_addr("192.0.2.7", 50123, 6);

// ---- Messages

Smb1Header header(USHORT mid, USHORT tid, USHORT uid = kUid, ULONG pid = kPid, USHORT flags2 = kNt) {
  // Fields not set here keep Smb1Header's defaults, so requests lack the reply flag unless
  // response() adds it.
  Smb1Header h;
  h.flags2 = flags2;
  h.pid = pid;
  h.tid = tid;
  h.uid = uid;
  h.mid = mid;
  return h;
}

// A client message with a single block; the header puts the block on tree `tid` under `uid` and
// `pid`.
std::string request(const Smb1Block& block, USHORT mid, USHORT tid, USHORT uid = kUid, ULONG pid = kPid,
                    USHORT flags2 = kNt) {
  return smb_testing::smb1_message(header(mid, tid, uid, pid, flags2), {block});
}

// The server's answer to a request. It keeps that request's MID, TID, UID and PID, and it carries
// the reply flag and `status`.
std::string response(const Smb1Block& block, USHORT mid, USHORT tid, ULONG status = 0, USHORT uid = kUid,
                     ULONG pid = kPid) {
  Smb1Header h = header(mid, tid, uid, pid);
  h.flags = kSmb1FlagsReply;
  h.status = status;
  return smb_testing::smb1_message(h, {block});
}

// SESSION_SETUP_ANDX with ten zero parameter words and no bytes; like each *_ANDX command here, it
// is built with the trailing `true`.
Smb1Block session_setup() { return smb1_block(0x73, std::vector<USHORT>(10, 0), {}, true); }
// The server's SESSION_SETUP_ANDX answer: one zero word. The UID that counts is the one in the
// response's header.
Smb1Block session_setup_response() { return smb1_block(0x73, {0}, {}, true); }

// TREE_CONNECT_ANDX with a password of one byte and an OEM path.
Smb1Block tree_connect(const std::string& path, USHORT flags = 0) {
  // Flags word, then PasswordLength 1, which covers the single NUL before the path.
  // TreeConnectsWithoutRoomForTheirPathAreAnsweredWithBadCommand claims 40 instead and is refused,
  // since the path can no longer fit.
  return smb1_block(0x75, {flags, 1}, std::string(1, '\0') + oem_string(path) + oem_string("?????"), true);
}
// The new tree's TID travels in the response header (response()'s `tid`), not in this block.
Smb1Block tree_connect_response() { return smb1_block(0x75, {0}, oem_string("IPC"), true); }

// NT_CREATE_ANDX of an OEM name (NameLength its bytes).
Smb1Block nt_create(const std::string& name) {
  // After the leading byte come NameLength (the name's OEM bytes, with no Unicode flag in the
  // header) and 41 zero bytes: 1 + 2 + 41 = 44 bytes, packed by words_of into 22 words. The name
  // itself fills the data bytes.
  return smb1_block(
      0xA2, words_of(std::string(1, '\0') + u16(static_cast<USHORT>(name.size())) + std::string(41, '\0')), name, true);
}
// The FID follows the first byte of the parameter words; the pipe is registered from this field
// when the response succeeds.
Smb1Block nt_create_response(USHORT fid) {
  return smb1_block(0xA2, words_of(std::string(1, '\0') + u16(fid) + std::string(57, '\0')), {}, true);
}

// READ_ANDX of 100 bytes at offset 0 from `fid`, whose FID is the first parameter word.
Smb1Block read_andx(USHORT fid) { return smb1_block(0x2E, {fid, 0, 0, 100, 100, 0, 0, 0}, {}, true); }
// READ_RAW is no AndX command, so its FID is word 0 of the block, then a count of 100.
Smb1Block read_raw(USHORT fid) { return smb1_block(0x1A, {fid, 0, 0, 100, 0, 0, 0, 0}); }
// WRITE_RAW of 100 bytes on `fid`, with twelve words and no data bytes.
Smb1Block write_raw(USHORT fid) { return smb1_block(0x1D, {fid, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }
// The 0x04 buffer-format byte goes before the OEM path, as in COPY and TREE_CONNECT.
Smb1Block query_information(const std::string& path) { return smb1_block(0x08, {}, "\x04" + oem_string(path)); }
// CLOSE of `fid`, followed by two zero words.
Smb1Block close_file(USHORT fid) { return smb1_block(0x04, {fid, 0, 0}); }
// COPY names its second tree in word 0; the header's TID is the first. Both names follow their own
// 0x04 byte.
Smb1Block copy(USHORT tid2) {
  return smb1_block(0x29, {tid2, 0, 0}, "\x04" + oem_string("a") + "\x04" + oem_string("b"));
}
Smb1Block empty(UCHAR command) { return smb1_block(command); }

// The messages begin with the four-byte protocol id, so the command is byte 4 and the status is
// the little-endian u32 in bytes 5 to 8.
ULONG status_of(const std::string& message) {
  return static_cast<ULONG>(static_cast<UCHAR>(message[5])) | static_cast<ULONG>(static_cast<UCHAR>(message[6])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(message[7])) << 16 |
         static_cast<ULONG>(static_cast<UCHAR>(message[8])) << 24;
}
UCHAR command_of(const std::string& message) { return static_cast<UCHAR>(message[4]); }
// A little-endian u16. In the 32-byte header, offset 24 is the TID and 30 the MID. Byte 32 is the
// word count, so 33 is the first parameter word.
USHORT u16_at(const std::string& message, size_t at) {
  return static_cast<USHORT>(static_cast<UCHAR>(message[at]) | static_cast<UCHAR>(message[at + 1]) << 8);
}

// ---- The fixture

class Smb1ConversationTest : public smb_testing::ConversationTest {
 protected:
  // The allocators of the contexts and of the items the conversation builds.
  Smb1ConversationTest()
      : ConversationTest({"tr1c", "tr1s", "tr1t", "tr1f", "tr1r", "tbWp", "tbol", "trdC", "trdM", "trdm", "trdc"}) {}
  // Dropping the conversation ends it; the next talk() builds a fresh one with a fresh connection
  // context.
  void end_conversation() override { talk_.reset(); }

  // Docs and IPC$ allowed, Secret denied; the pipe srvsvc allowed, winreg denied.
  void publish_default(bool report = false) {
    // Left empty unless asked, so the rules carry no report setting. With `report`, each check is
    // sent as an audit event that new_audits() reads.
    std::optional<bool> reported;
    if (report) reported = true;
    publish({
        {.service = "SMBFolders", .objects = "Docs\\|IPC$\\", .allow = true, .report = reported},
        {.service = "SMBFolders", .objects = "Secret\\", .allow = false, .report = reported},
        {.service = "Pipes", .objects = "srvsvc|LANMAN", .allow = true, .report = reported},
        {.service = "Pipes", .objects = "winreg", .allow = false, .report = reported},
    });
  }

  // The conversation is built on first use, so a test can publish rules before any message is
  // handled.
  smb_testing::Conversation& talk() {
    if (talk_ == nullptr) {
      count_texts_from_now();
      talk_ = std::make_unique<smb_testing::Conversation>(smb1_handler, stream_);
    }
    return *talk_;
  }
  // The conversation's context is the SMB1 connection context; the raw-mode tests read its
  // pending-read and pending-write counters.
  Smb1ConnCtx* conn() { return reinterpret_cast<Smb1ConnCtx*>(talk().context()); }
  // One line per session, tree and saved request, with each file indented under its session.
  std::string contexts() { return smb_testing::dump_contexts(conn()); }

  // Audit events sent since the last call: "service object allowed|denied" each.
  std::vector<std::string> new_audits() {
    // Pending work runs first, so audit events caused by the last message are in quillon()'s list
    // before it is read.
    run_until_idle();
    std::vector<smb_testing::AuditMessage> sent = smb_testing::audit_messages(quillon().messages());
    std::vector<std::string> lines;
    // Only events after `audits_seen_` are new, so each call returns the checks since the previous
    // call; a nonzero verdict reads as allowed.
    for (size_t i = audits_seen_; i < sent.size(); ++i) {
      lines.push_back(std::string(sent[i].service.begin(), sent[i].service.end()) + " " +
                      std::string(sent[i].object.begin(), sent[i].object.end()) + " " +
                      (sent[i].verdict != 0 ? "allowed" : "denied"));
    }
    audits_seen_ = sent.size();
    return lines;
  }

  // A request answered by the server with success: both pass.
  void exchange(const Smb1Block& asked, const Smb1Block& answered, USHORT mid, USHORT tid, USHORT uid = kUid,
                ULONG pid = kPid) {
    // A failed ASSERT returns from this helper only; the failure is still recorded, but the
    // calling test goes on.
    const Heard asked_heard = talk().client(request(asked, mid, tid, uid, pid));
    ASSERT_TRUE(asked_heard.passed) << "request of mid " << mid;
    const Heard answer_heard = talk().server(response(answered, mid, tid, 0, uid, pid));
    ASSERT_TRUE(answer_heard.passed) << "response of mid " << mid;
  }
  // The first leg has UID 0 and TID 0, and the server's response assigns `uid`; afterwards the
  // dump shows "session uid=2048 state=3 refs=1".
  void session(USHORT uid = kUid) {
    const Heard asked = talk().client(request(session_setup(), 1, 0, 0));
    ASSERT_TRUE(asked.passed);
    ASSERT_TRUE(talk().server(response(session_setup_response(), 1, 0, 0, uid)).passed);
  }
  // Every tree connect reuses MID 2. This is harmless because each exchange finishes before the
  // next request.
  void tree(USHORT tid, const std::string& path) { exchange(tree_connect(path), tree_connect_response(), 2, tid); }
  // The session, IPC$, Docs and Secret.
  void connected() {
    session();
    tree(kIpcTid, "\\\\srv\\IPC$");
    tree(kDocsTid, "\\\\srv\\Docs");
    tree(kSecretTid, "\\\\srv\\Secret");
  }
  // An NT_CREATE_ANDX on IPC$ with MID 3, run as process `pid`. The server's FID registers the
  // pipe under the session and the IPC$ tree.
  void pipe(USHORT fid, const std::string& name, ULONG pid = kPid) {
    exchange(nt_create(name), nt_create_response(fid), 3, kIpcTid, kUid, pid);
  }

  // The request is refused with `status` and never reaches the server.
  void expect_refused(const Heard& heard, ULONG status, UCHAR command) {
    EXPECT_EQ(heard.status, STATUS_SUCCESS);
    EXPECT_FALSE(heard.passed);
    ASSERT_EQ(heard.to_client.size(), 1u);
    EXPECT_EQ(status_of(heard.to_client[0]), status);
    EXPECT_EQ(command_of(heard.to_client[0]), command);
    EXPECT_TRUE(heard.to_server.empty());
  }

  // Declared before `talk_`, so the conversation built over it is destroyed first.
  smb_testing::SmbTestStream stream_{kServer, kClient};

 private:
  std::unique_ptr<smb_testing::Conversation> talk_;
  // How many audit events earlier new_audits() calls have already returned.
  size_t audits_seen_ = 0;
};

// ---- Plain commands

TEST_F(Smb1ConversationTest, AClientMessageWithTheReplyBitIsRefusedWhateverItsCommand) {
  // The reply bit alone decides here. NEGOTIATE, undefined command 0x99 and the rest all get
  // kBadCommand, with the answer echoing the client's command.
  publish_default();
  connected();
  for (const UCHAR command : {UCHAR{0x72}, UCHAR{0x2B}, UCHAR{0x08}, UCHAR{0x2E}, UCHAR{0x25}, UCHAR{0x99}}) {
    SCOPED_TRACE(int{command});
    expect_refused(talk().client(response(empty(command), 20, kDocsTid)), kBadCommand, command);
  }
}

// Unknown UID 0x777 and TID 9, with no session: these commands pass without any check and leave no
// context behind.
TEST_F(Smb1ConversationTest, TheSevenUncheckedCommandsPassWithoutASession) {
  publish_default();
  for (const UCHAR command :
       {UCHAR{0x72}, UCHAR{0x2B}, UCHAR{0xA4}, UCHAR{0x74}, UCHAR{0x71}, UCHAR{0xD0}, UCHAR{0x11}}) {
    SCOPED_TRACE(int{command});
    // LOGOFF_ANDX (0x74) is built as an AndX block; the other six are plain empty blocks.
    const Smb1Block asked = command == 0x74 ? smb1_block(0x74, {}, {}, true) : empty(command);
    expect_passed(talk().client(request(asked, 20, 9, 0x777)));
  }
  EXPECT_EQ(contexts(), "");
}

TEST_F(Smb1ConversationTest, RefusedCommandsAreAnsweredWithTheirRowsStatuses) {
  publish_default();
  connected();
  struct Case {
    Smb1Block asked;
    ULONG status;
  };
  // TREE_CONNECT (0x70) takes no parameter words, so sending two makes the request ill-formed even
  // though its path is valid.
  Smb1Block tree_connect_of_two_words = smb1_block(0x70, {0, 0}, "\x04" + oem_string("\\\\srv\\Docs"));
  // Each refused row answers with its own status, so READ_MPX_SECONDARY and IOCTL_SECONDARY differ
  // from the kBadCommand rows.
  const Case cases[] = {
      {empty(0x21), kBadCommand},      // QUERY_SERVER
      {empty(0x1F), kBadCommand},      // WRITE_MPX_SECONDARY
      {empty(0xFE), kBadCommand},      // undefined
      {empty(0x1C), 0x00FB0002},       // READ_MPX_SECONDARY: ERRusestd
      {empty(0x28), kNotImplemented},  // IOCTL_SECONDARY
      {tree_connect_of_two_words, kBadCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.asked.command});
    expect_refused(talk().client(request(c.asked, 20, kDocsTid)), c.status, c.asked.command);
  }
}

TEST_F(Smb1ConversationTest, ATreeConnectToADeniedShareSucceedsAndItsFirstRequestIsDenied) {
  publish_default(true);
  session();
  // The tree connect reaches the server even to a denied share: there is no check at connect time,
  // so no audit follows.
  EXPECT_TRUE(talk().client(request(tree_connect("\\\\srv\\Secret"), 2, 0)).passed);
  EXPECT_TRUE(new_audits().empty()) << "no check at connect time";
  EXPECT_TRUE(talk().server(response(tree_connect_response(), 2, kSecretTid)).passed);
  // The tree is registered from the response with state=2, kOpen among the handlers' tree states.
  EXPECT_EQ(contexts(), "session uid=2048 state=3 refs=1\ntree tid=3 state=2 refs=1 ipc=0 files=-\n");
  // The share rule is applied to the first request on the tree, and it is reported when denied.
  expect_refused(talk().client(request(query_information("\\a.txt"), 4, kSecretTid)), kAccessDenied, 0x08);
  EXPECT_EQ(new_audits(), std::vector<std::string>{"SMBFolders Secret\\ denied"});
}

TEST_F(Smb1ConversationTest, APipeOpenOnIpcIsCheckedAsTheShareThenAsThePipe) {
  publish_default(true);
  connected();
  new_audits();
  const Heard asked = talk().client(request(nt_create("\\srvsvc"), 3, kIpcTid));
  EXPECT_TRUE(asked.passed);
  // The share check of IPC$ comes first and the pipe check second, each with its own audit event.
  EXPECT_EQ(new_audits(), (std::vector<std::string>{"SMBFolders IPC$\\ allowed", "Pipes srvsvc allowed"}));
  EXPECT_TRUE(talk().server(response(nt_create_response(0x4001), 3, kIpcTid)).passed);
  // 0x4001 is printed as 16385: the pipe is tracked under the session and listed in the IPC$
  // tree's files.
  EXPECT_NE(contexts().find("  file fid=16385 pid=0x10002 state=2 refs=2\n"), std::string::npos) << contexts();
  EXPECT_NE(contexts().find("tree tid=1 state=2 refs=1 ipc=1 files=16385\n"), std::string::npos) << contexts();

  // A denied pipe is never opened; a file on a disk share is not tracked.
  expect_refused(talk().client(request(nt_create("\\winreg"), 4, kIpcTid)), kAccessDenied, 0xA2);
  EXPECT_EQ(new_audits(), (std::vector<std::string>{"SMBFolders IPC$\\ allowed", "Pipes winreg denied"}));
  exchange(nt_create("\\dir\\file.txt"), nt_create_response(0x4002), 5, kDocsTid);
  EXPECT_EQ(new_audits(), std::vector<std::string>{"SMBFolders Docs\\ allowed"});
  // Files on the Docs share pass the share check but are not tracked.
  EXPECT_EQ(contexts().find("fid=16386"), std::string::npos) << contexts();
}

TEST_F(Smb1ConversationTest, AUnicodePipeNameIsReadBehindItsPadAndItsLength) {
  publish_default(true);
  connected();
  new_audits();
  // The data bytes begin at an odd offset: a pad byte, then the name; NameLength without the pad.
  const std::string name = unicode_string(u"\\winreg", 1);
  Smb1Block asked = smb1_block(
      0xA2, words_of(std::string(1, '\0') + u16(static_cast<USHORT>(name.size() - 1)) + std::string(41, '\0')), name,
      true);
  expect_refused(talk().client(request(asked, 3, kIpcTid, kUid, kPid, kNt | kSmb1Flags2Unicode)), kAccessDenied, 0xA2);
  EXPECT_EQ(new_audits(), (std::vector<std::string>{"SMBFolders IPC$\\ allowed", "Pipes winreg denied"}));
}

TEST_F(Smb1ConversationTest, AReadOnAPipeNeverSeenOpenedClosesItAtTheServer) {
  publish_default();
  connected();
  // The FID was never seen opened on IPC$, so the client is answered with kInvalidHandle.
  const Heard heard = talk().client(request(read_andx(0x4444), 7, kIpcTid));
  EXPECT_FALSE(heard.passed);
  ASSERT_EQ(heard.to_client.size(), 1u);
  EXPECT_EQ(status_of(heard.to_client[0]), kInvalidHandle);
  // The proxy itself closes the FID at the server. Its CLOSE reuses the client's TID and MID and
  // puts FID 0x4444 in word 0, at offset 33.
  ASSERT_EQ(heard.to_server.size(), 1u);
  EXPECT_EQ(command_of(heard.to_server[0]), 0x04);
  EXPECT_EQ(u16_at(heard.to_server[0], 24), kIpcTid);
  EXPECT_EQ(u16_at(heard.to_server[0], 30), 7) << "the client's MID";
  EXPECT_EQ(u16_at(heard.to_server[0], 33), 0x4444) << "the FID closed";
  // The server's answer to the proxy's CLOSE stays with the proxy.
  const Heard answer = talk().server(response(close_file(0), 7, kIpcTid));
  EXPECT_FALSE(answer.passed);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
}

TEST_F(Smb1ConversationTest, RequestsOnAnOpenPipeAreCheckedUnderItsName) {
  // There is no SMBFolders rule, yet the share check does not stop the read; only the pipe rule is
  // in play.
  publish({{.service = "Pipes", .objects = "srvsvc", .allow = true}});
  connected();
  pipe(0x4001, "\\srvsvc");
  expect_passed(talk().client(request(read_andx(0x4001), 7, kIpcTid)));
  EXPECT_TRUE(talk().server(response(read_andx(0), 7, kIpcTid)).passed);
  // The rule changes: the next request on the pipe is denied.
  publish({{.service = "Pipes", .objects = "srvsvc", .allow = false}});
  expect_refused(talk().client(request(read_andx(0x4001), 8, kIpcTid)), kAccessDenied, 0x2E);
}

TEST_F(Smb1ConversationTest, DeniedRawReadsAndWritesAreAnsweredInTheirRawForms) {
  publish({{.service = "Pipes", .objects = "srvsvc", .allow = true}});
  connected();
  pipe(0x4001, "\\srvsvc");
  publish({{.service = "Pipes", .objects = "srvsvc", .allow = false}});
  const Heard read = talk().client(request(read_raw(0x4001), 7, kIpcTid));
  EXPECT_FALSE(read.passed);
  ASSERT_EQ(read.to_client.size(), 1u);
  // A denied READ_RAW is answered with an empty raw frame rather than an SMB message, and no raw
  // read is left pending.
  EXPECT_EQ(read.to_client[0], "") << "a raw frame of no bytes";
  EXPECT_EQ(conn()->RawReadPending, 0);

  const Heard write = talk().client(request(write_raw(0x4001), 8, kIpcTid));
  EXPECT_FALSE(write.passed);
  ASSERT_EQ(write.to_client.size(), 1u);
  EXPECT_EQ(command_of(write.to_client[0]), 0x20) << "WRITE_COMPLETE";
  EXPECT_EQ(status_of(write.to_client[0]), kAccessDenied);
  // The bytes after the 32-byte header are WordCount 1, a zero Count word and ByteCount 0.
  EXPECT_EQ(write.to_client[0].substr(32), std::string("\x01\x00\x00\x00\x00", 5));
  EXPECT_EQ(conn()->RawWritePending, 0);
}

TEST_F(Smb1ConversationTest, AnAllowedRawReadTakesTheNextServerFrameAsDataThroughTheRawModeTable) {
  publish_default();
  connected();
  // The FID is on Docs and untracked, so only the share check applies, and it allows the read; the
  // connection then waits for raw data.
  expect_passed(talk().client(request(read_raw(0x4001), 7, kDocsTid)));
  EXPECT_EQ(conn()->RawReadPending, 1);
  // An oplock break in place of the data is processed; the read stays pending.
  Smb1Header oplock = header(0xFFFF, kDocsTid);
  const std::string oplock_break =
      smb_testing::smb1_message(oplock, {smb1_block(0x24, {0x4001, 0, 0, 0, 0, 0}, {}, true)});
  EXPECT_TRUE(talk().server(oplock_break).passed);
  EXPECT_EQ(conn()->RawReadPending, 1);
  // The data: whatever the frame holds, even the look of an SMB1 response.
  EXPECT_TRUE(talk().server(response(query_information("x"), 7, kDocsTid)).passed);
  EXPECT_EQ(conn()->RawReadPending, 0);
  EXPECT_TRUE(talk().server(response(read_andx(0), 9, kDocsTid)).passed);
}

TEST_F(Smb1ConversationTest, AnAllowedRawWriteLetsTheClientsDataFramePass) {
  publish_default();
  connected();
  expect_passed(talk().client(request(write_raw(0x4001), 7, kDocsTid)));
  // The server's interim WRITE_RAW response is what sets the pending raw write.
  EXPECT_TRUE(talk().server(response(smb1_block(0x1D, {0}), 7, kDocsTid)).passed);
  EXPECT_EQ(conn()->RawWritePending, 1);
  // The client's next frame is raw data and passes unparsed, which clears the pending write.
  EXPECT_TRUE(talk().deliver("raw data that is no SMB message", true).passed);
  EXPECT_EQ(conn()->RawWritePending, 0);
}

TEST_F(Smb1ConversationTest, ASessionIsRegisteredByTheLegThatSucceeds) {
  publish_default();
  // First leg: no UID yet; the server asks for more.
  EXPECT_TRUE(talk().client(request(session_setup(), 1, 0, 0)).passed);
  // The server answers the first leg with a new UID and kMoreProcessing; until a leg succeeds, no
  // session exists.
  EXPECT_TRUE(talk().server(response(session_setup_response(), 1, 0, kMoreProcessing, 0x900)).passed);
  EXPECT_EQ(contexts(), "") << "a failed leg registers nothing";
  // Second leg with the new UID: a fresh session, registered when the leg succeeds.
  EXPECT_TRUE(talk().client(request(session_setup(), 2, 0, 0x900)).passed);
  EXPECT_NE(count_lines("uid specified, but no matching session context exists - ignoring uid"), 0u);
  EXPECT_TRUE(talk().server(response(session_setup_response(), 2, 0, 0, 0x900)).passed);
  EXPECT_EQ(contexts(), "session uid=2304 state=3 refs=1\n");
  // Re-authentication keeps the session, state 1 until its leg succeeds.
  EXPECT_TRUE(talk().client(request(session_setup(), 3, 0, 0x900)).passed);
  // During re-authentication the saved request holds the session (refs=2) and the state reads 1
  // until the response succeeds.
  EXPECT_EQ(contexts(),
            "session uid=2304 state=1 refs=2\nrequest mid=3 pid=0x10002 refs=1 session=2304 tree=- file=-\n");
  EXPECT_TRUE(talk().server(response(session_setup_response(), 3, 0, 0, 0x900)).passed);
  EXPECT_EQ(contexts(), "session uid=2304 state=3 refs=1\n");
  // A re-authentication that fails leaves the session half set up; the next leg replaces it.
  EXPECT_TRUE(talk().client(request(session_setup(), 4, 0, 0x900)).passed);
  // A failed re-authentication leaves the session in a state the next leg finds invalid, so the
  // next leg replaces the session.
  EXPECT_TRUE(talk().server(response(session_setup_response(), 4, 0, kMoreProcessing, 0x900)).passed);
  EXPECT_TRUE(talk().client(request(session_setup(), 5, 0, 0x900)).passed);
  EXPECT_NE(count_lines(" - previous session is in invalid state"), 0u);
  EXPECT_TRUE(talk().server(response(session_setup_response(), 5, 0, 0, 0x900)).passed);
  EXPECT_EQ(contexts(), "session uid=2304 state=3 refs=1\n");
  // LOGOFF_ANDX's response drops it.
  exchange(smb1_block(0x74, {}, {}, true), smb1_block(0x74, {}, {}, true), 6, 0, 0x900);
  EXPECT_EQ(contexts(), "");
}

TEST_F(Smb1ConversationTest, CopyChecksItsSecondTreeAndClosesAnUnknownOneAtTheServer) {
  publish_default();
  connected();
  // Tid2 is checked too: Docs to Docs passes, while Secret as either the second tree or the
  // header's tree is refused.
  expect_passed(talk().client(request(copy(kDocsTid), 7, kDocsTid)));
  expect_refused(talk().client(request(copy(kSecretTid), 8, kDocsTid)), kAccessDenied, 0x29);
  expect_refused(talk().client(request(copy(kDocsTid), 9, kSecretTid)), kAccessDenied, 0x29);
  // 0xFFFF names no tree, so only the header's tree is checked.
  expect_passed(talk().client(request(copy(0xFFFF), 10, kDocsTid)));

  // TID 0x77 is unknown to the proxy. The client gets kBadTid, and the proxy sends a
  // TREE_DISCONNECT of 0x77 to the server.
  const Heard unknown = talk().client(request(copy(0x77), 11, kDocsTid));
  EXPECT_FALSE(unknown.passed);
  ASSERT_EQ(unknown.to_client.size(), 1u);
  EXPECT_EQ(status_of(unknown.to_client[0]), kBadTid);
  ASSERT_EQ(unknown.to_server.size(), 1u);
  EXPECT_EQ(command_of(unknown.to_server[0]), 0x71);
  EXPECT_EQ(u16_at(unknown.to_server[0], 24), 0x77) << "the tree the proxy does not know, not the client's valid one";
  // The server's answer to that disconnect is consumed, and the client's Docs tree is untouched.
  EXPECT_FALSE(talk().server(response(empty(0x71), 11, 0x77)).passed);
  EXPECT_NE(contexts().find("tree tid=2 state=2"), std::string::npos) << contexts();
}

TEST_F(Smb1ConversationTest, TheDisconnectTidFlagDropsTheHeadersTreeWhenTheNewOneConnects) {
  publish_default();
  connected();
  pipe(0x4001, "\\srvsvc");
  // Flags word 1 asks to disconnect the header's tree (IPC$) once the new tree connects.
  EXPECT_TRUE(talk().client(request(tree_connect("\\\\srv\\Docs", 1), 8, kIpcTid)).passed);
  EXPECT_NE(contexts().find("tree tid=1 state=2"), std::string::npos) << "dropped only by the response";
  // The response with new TID 9 drops IPC$ along with its pipe 0x4001, which is why the session
  // line has no file under it.
  EXPECT_TRUE(talk().server(response(tree_connect_response(), 8, 9)).passed);
  EXPECT_EQ(contexts(),
            "session uid=2048 state=3 refs=1\n"
            "tree tid=9 state=2 refs=1 ipc=0 files=-\n"
            "tree tid=3 state=2 refs=1 ipc=0 files=-\n"
            "tree tid=2 state=2 refs=1 ipc=0 files=-\n");
}

TEST_F(Smb1ConversationTest, ProcessExitRemovesOnlyThatProcesssPipesAndRequests) {
  publish_default();
  connected();
  // Pipes 0x4001 and 0x4003 belong to process 0x10002, and 0x4002 to 0x20002.
  pipe(0x4001, "\\srvsvc", 0x10002);
  pipe(0x4002, "\\srvsvc", 0x20002);
  pipe(0x4003, "\\srvsvc", 0x10002);
  // Pending requests of both processes.
  expect_passed(talk().client(request(read_andx(0x4001), 20, kIpcTid, kUid, 0x10002)));
  expect_passed(talk().client(request(read_andx(0x4002), 21, kIpcTid, kUid, 0x20002)));
  // A failed PROCESS_EXIT removes nothing.
  EXPECT_TRUE(talk().client(request(empty(0x11), 22, kIpcTid, kUid, 0x10002)).passed);
  // A failure status on PROCESS_EXIT's response removes nothing.
  EXPECT_TRUE(talk().server(response(empty(0x11), 22, kIpcTid, 0xC0000001, kUid, 0x10002)).passed);
  EXPECT_NE(contexts().find("fid=16385"), std::string::npos) << contexts();
  // A successful PROCESS_EXIT of 0x10002 drops its two pipes and its pending request (MID 20).
  // Process 0x20002's pipe and request (MID 21) stay.
  exchange(empty(0x11), empty(0x11), 23, kIpcTid, kUid, 0x10002);
  EXPECT_EQ(contexts(),
            "session uid=2048 state=3 refs=1\n"
            "  file fid=16386 pid=0x20002 state=2 refs=3\n"
            "tree tid=3 state=2 refs=1 ipc=0 files=-\n"
            "tree tid=2 state=2 refs=1 ipc=0 files=-\n"
            "tree tid=1 state=2 refs=1 ipc=1 files=16386\n"
            "request mid=21 pid=0x20002 refs=1 session=- tree=- file=16386\n");
  // After the second process exits, the IPC$ tree stays with no files.
  exchange(empty(0x11), empty(0x11), 24, kIpcTid, kUid, 0x20002);
  EXPECT_EQ(contexts(),
            "session uid=2048 state=3 refs=1\n"
            "tree tid=3 state=2 refs=1 ipc=0 files=-\n"
            "tree tid=2 state=2 refs=1 ipc=0 files=-\n"
            "tree tid=1 state=2 refs=1 ipc=1 files=-\n");
}

TEST_F(Smb1ConversationTest, ClosingAPipeDropsItOnTheServersSuccess) {
  publish_default();
  connected();
  pipe(0x4001, "\\srvsvc");
  pipe(0x4002, "\\srvsvc");
  pipe(0x4003, "\\srvsvc");
  // A failed CLOSE keeps the pipe.
  EXPECT_TRUE(talk().client(request(close_file(0x4001), 7, kIpcTid)).passed);
  // The pipe is dropped only on a successful close; this failed CLOSE keeps 0x4001.
  EXPECT_TRUE(talk().server(response(close_file(0), 7, kIpcTid, 0xC0000001)).passed);
  EXPECT_NE(contexts().find("fid=16385"), std::string::npos) << contexts();
  exchange(close_file(0x4001), empty(0x04), 8, kIpcTid);
  // WRITE_AND_CLOSE (0x2C) closes 0x4002 the same way, on its successful response.
  exchange(smb1_block(0x2C, {0x4002, 0, 0, 0, 0, 0}, std::string(1, '\x01')), smb1_block(0x2C, {0}), 9, kIpcTid);
  EXPECT_EQ(contexts().find("fid=16385"), std::string::npos) << contexts();
  EXPECT_EQ(contexts().find("fid=16386"), std::string::npos) << contexts();
  // CLOSE_AND_TREE_DISC: the pipe and the tree.
  Smb1Block close_and_disconnect = close_file(0x4003);
  // CLOSE_AND_TREE_DISC (0x31) reuses CLOSE's words; its success drops both the pipe and the
  // header's tree, IPC$.
  close_and_disconnect.command = 0x31;
  exchange(close_and_disconnect, empty(0x31), 10, kIpcTid);
  EXPECT_EQ(contexts(),
            "session uid=2048 state=3 refs=1\n"
            "tree tid=3 state=2 refs=1 ipc=0 files=-\n"
            "tree tid=2 state=2 refs=1 ipc=0 files=-\n");
}

TEST_F(Smb1ConversationTest, ResponsesReportingUnknownIdsDropTheirContextsAndReachTheClient) {
  publish_default();
  struct Case {
    const char* name;
    ULONG status;
    std::string gone;  // what the contexts no longer hold
  };
  const Case cases[] = {
      {"bad tid", kBadTid, "tree tid=1 "},
      {"bad fid", kBadFid, "fid=16385"},
      {"invalid handle", kInvalidHandle, "fid=16385"},
      {"bad uid", kBadUid, "session uid=2048"},
  };
  // Each case uses a new MID, since each one adds to the same conversation.
  USHORT mid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The contexts are rebuilt before each case: earlier cases dropped a tree, a file or the whole
    // session.
    connected();
    pipe(0x4001, "\\srvsvc");
    EXPECT_NE(contexts().find(c.gone), std::string::npos);
    EXPECT_TRUE(talk().client(request(read_andx(0x4001), mid, kIpcTid)).passed);
    // The response passes to the client unchanged; only the context it reports as unknown to the
    // server is dropped.
    EXPECT_TRUE(talk().server(response(read_andx(0), mid, kIpcTid, c.status)).passed);
    EXPECT_EQ(contexts().find(c.gone), std::string::npos) << contexts();
    ++mid;
  }
}

// ---- Transactions

Smb1Transaction rap(const std::string& name) { return {oem_string(name), {}, std::string(8, 'p'), {}}; }
// A TRANSACTION on a pipe: its sub-command and FID in the setup words.
Smb1Transaction pipe_transaction(USHORT subcommand, USHORT fid) {
  // The name is just "\PIPE\"; the FID in the second setup word chooses the pipe.
  return {oem_string("\\PIPE\\"), {subcommand, fid}, {}, std::string(16, 'd')};
}
Smb1Transaction trans2(USHORT subcommand, std::string params = {}, std::string data = {}) {
  // A TRANSACTION2 has no name, and its one setup word is the sub-command.
  return {{}, {subcommand}, std::move(params), std::move(data)};
}
// TRANS2_OPEN2's parameters: 28 bytes, then the name.
std::string open2_params(const std::string& name) { return std::string(28, '\0') + oem_string(name); }
// QUERY_PATH_INFORMATION's: the level, 4 reserved bytes, the name.
std::string path_params(const std::string& name) { return u16(0x101) + std::string(4, '\0') + oem_string(name); }
// NT_TRANSACT CREATE's: 44 bytes, NameLength (u32), 5 bytes, the name.
std::string nt_create_params(const std::string& name) {
  // The name starts at parameter byte 44 + 4 + 5 = 53, with its length in the u32 at byte 44.
  return std::string(44, '\0') + u32(static_cast<ULONG>(name.size())) + std::string(5, '\0') + name;
}
Smb1Transaction nt_create_transaction(const std::string& name, std::string data = {}) {
  return {{}, {}, nt_create_params(name), std::move(data)};
}
// The final response of NT_TRANSACT CREATE: the FID at parameters + 2.
Smb1Transaction nt_create_answer(USHORT fid) {
  // 64 parameter bytes, with the FID in bytes 2 and 3.
  return {{}, {}, std::string(2, '\0') + u16(fid) + std::string(60, '\0'), {}};
}

TEST_F(Smb1ConversationTest, TheRemoteAdministrationPipeIsCheckedOnlyAsPipeLanmanWhenNamedAsStored) {
  publish_default(true);
  connected();
  new_audits();
  // Exactly "\PIPE\LANMAN" is handled by the pipe check of LANMAN alone, with no share audit.
  expect_passed(talk().client(request(trans_request(0x25, rap("\\PIPE\\LANMAN")), 7, kIpcTid)));
  EXPECT_EQ(new_audits(), std::vector<std::string>{"Pipes LANMAN allowed"});
  // Another letter case goes through the sub-table: the share check of the tree.
  expect_passed(talk().client(request(trans_request(0x25, rap("\\pipe\\lanman")), 8, kIpcTid)));
  EXPECT_EQ(new_audits(), std::vector<std::string>{"SMBFolders IPC$\\ allowed"});

  publish({{.service = "Pipes", .objects = "LANMAN", .allow = false},
           {.service = "SMBFolders", .objects = "IPC$\\", .allow = true}});
  // With LANMAN denied and IPC$ allowed, the exact name is refused while the lower-case one passes
  // on the share rule.
  expect_refused(talk().client(request(trans_request(0x25, rap("\\PIPE\\LANMAN")), 9, kIpcTid)), kAccessDenied, 0x25);
  expect_passed(talk().client(request(trans_request(0x25, rap("\\pipe\\lanman")), 10, kIpcTid)));
}

TEST_F(Smb1ConversationTest, APipeTransactionIsCheckedUnderTheFidsPipeName) {
  publish_default(true);
  connected();
  pipe(0x4001, "\\srvsvc");
  new_audits();
  // The FID's tracked pipe name decides: the IPC$ share check, then the pipe check of srvsvc.
  expect_passed(talk().client(request(trans_request(0x25, pipe_transaction(0x26, 0x4001)), 7, kIpcTid)));
  EXPECT_EQ(new_audits(), (std::vector<std::string>{"SMBFolders IPC$\\ allowed", "Pipes srvsvc allowed"}));
  // An interim response passes unchanged.
  EXPECT_TRUE(talk().server(response(trans_interim_response(0x25), 7, kIpcTid)).passed);

  publish({{.service = "Pipes", .objects = "srvsvc", .allow = false}});
  expect_refused(talk().client(request(trans_request(0x25, pipe_transaction(0x26, 0x4001)), 8, kIpcTid)), kAccessDenied,
                 0x25);
  // WAIT_NMPIPE names its pipe in the data.
  Smb1Transaction wait = {oem_string("\\PIPE\\srvsvc"), {0x53, 0}, {}, {}};
  expect_refused(talk().client(request(trans_request(0x25, wait), 9, kIpcTid)), kAccessDenied, 0x25);
}

TEST_F(Smb1ConversationTest, ADfsReferralPassesOnIpcAndIsShareCheckedElsewhere) {
  publish({{.service = "SMBFolders", .objects = "IPC$\\|Secret\\", .allow = false, .report = true}});
  connected();
  new_audits();
  // A DFS referral request: a u16 3 (the maximum referral level), then the Unicode path.
  const Smb1Transaction referral = trans2(0x10, u16(3) + unicode_string(u"\\srv\\Docs"));
  // On IPC$ the referral passes without any check or audit, even though the rule denies IPC$.
  expect_passed(talk().client(request(trans_request(0x32, referral), 7, kIpcTid)));
  EXPECT_TRUE(new_audits().empty());
  // On another tree the referral gets the share check, so Secret is refused and reported.
  expect_refused(talk().client(request(trans_request(0x32, referral), 8, kSecretTid)), kAccessDenied, 0x32);
  EXPECT_EQ(new_audits(), std::vector<std::string>{"SMBFolders Secret\\ denied"});
  // Other sub-commands on IPC$ are share-checked.
  expect_refused(talk().client(request(trans_request(0x32, trans2(0x03, u16(1))), 9, kIpcTid)), kAccessDenied, 0x32);
}

TEST_F(Smb1ConversationTest, RefusedSubcommandsAreAnsweredWithTheirRowsStatuses) {
  publish_default();
  connected();
  struct Case {
    UCHAR command;
    USHORT subcommand;
    ULONG status;
  };
  const Case cases[] = {
      {0x32, 0x04, kNotSupported},   {0x32, 0x09, kNotImplemented}, {0x32, 0x0A, kNotImplemented},
      {0x32, 0x0B, kNotImplemented}, {0x32, 0x0C, kNotImplemented}, {0x32, 0x0E, kNotImplemented},
      {0x32, 0x0F, kNotImplemented}, {0x32, 0x11, kNotImplemented}, {0xA0, 0x05, kNotImplemented},
  };
  USHORT mid = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + "/" + std::to_string(c.subcommand));
    // Four zero parameter bytes. The refusal comes from the sub-command's row, whatever the
    // parameters hold.
    const Smb1Transaction t = {{}, {}, u16(0) + u16(0), {}};
    const Smb1Block asked = c.command == 0xA0 ? nt_trans_request(c.subcommand, t)
                                              : trans_request(c.command, trans2(c.subcommand, t.params));
    expect_refused(talk().client(request(asked, mid++, kDocsTid)), c.status, c.command);
  }
}

TEST_F(Smb1ConversationTest, AnOpen2WhoseParametersDoNotAllFitIsRefused) {
  publish_default();
  connected();
  const Smb1Transaction open2 = trans2(0x00, open2_params("\\srvsvc"));
  // The trailing 20 sends only part of the parameters, so the open's name cannot all be read, and
  // the request is refused with kInvalidParameter.
  expect_refused(talk().client(request(trans_request(0x32, open2, 20), 7, kIpcTid)), kInvalidParameter, 0x32);
  // Whole, it opens the pipe, registered by the response's FID.
  expect_passed(talk().client(request(trans_request(0x32, open2), 8, kIpcTid)));
  EXPECT_TRUE(
      talk().server(response(trans2_response({{}, {}, u16(0x4007) + std::string(28, '\0'), {}}), 8, kIpcTid)).passed);
  EXPECT_NE(contexts().find("tree tid=1 state=2 refs=1 ipc=1 files=16391\n"), std::string::npos) << contexts();
}

TEST_F(Smb1ConversationTest, AnNtCreateOfAPipeIsRegisteredFromItsFinalResponseAfterSecondariesAndAnInterim) {
  publish_default();
  connected();
  const Smb1Transaction create = nt_create_transaction("\\srvsvc", std::string(40, 's'));
  // The parameters whole, the data split over a secondary request.
  expect_passed(talk().client(request(nt_trans_request(0x01, create, kAll, 10), 7, kIpcTid)));
  const std::string waiting = "request mid=7 pid=0x10002 refs=1 session=- tree=- file=0\n";
  EXPECT_NE(contexts().find(waiting), std::string::npos) << contexts();
  // An interim response keeps the saved request.
  EXPECT_TRUE(talk().server(response(trans_interim_response(0xA0), 7, kIpcTid)).passed);
  EXPECT_NE(contexts().find(waiting), std::string::npos) << "the interim response keeps the request";
  // A secondary request (0xA1) leaves the saved request as it is.
  expect_passed(talk().client(request(trans_secondary(0xA1, create, create.params.size(), 10), 7, kIpcTid)));
  EXPECT_NE(contexts().find(waiting), std::string::npos) << "so does the secondary request";
  // Only the final response registers pipe 0x4009 (16393) and releases the saved request.
  EXPECT_TRUE(talk().server(response(nt_trans_response(nt_create_answer(0x4009)), 7, kIpcTid)).passed);
  EXPECT_NE(contexts().find("  file fid=16393 pid=0x10002 state=2 refs=2\n"), std::string::npos) << contexts();
  EXPECT_EQ(contexts().find("request mid=7"), std::string::npos) << contexts();
  // Secondaries of the other commands carry the context the same way, unchecked.
  const Smb1Transaction query = trans2(0x07, u16(0x4009) + u16(0x101), std::string(30, 'q'));
  // A QUERY_FILE_INFORMATION on 0x4009 whose data is split; the first message is checked and saves
  // a request holding the file.
  expect_passed(talk().client(request(trans_request(0x32, query, kAll, 4), 8, kIpcTid)));
  publish({{.service = "Pipes", .objects = "srvsvc", .allow = false}});
  // The secondary passes even though the pipe is now denied, because secondaries are not checked.
  expect_passed(talk().client(request(trans_secondary(0x33, query, query.params.size(), 4), 8, kIpcTid)));
  EXPECT_NE(contexts().find("request mid=8 pid=0x10002 refs=1 session=- tree=- file=16393\n"), std::string::npos)
      << contexts();
  EXPECT_TRUE(talk().server(response(trans2_response({{}, {}, u16(0), std::string(8, 'r')}), 8, kIpcTid)).passed);
  EXPECT_EQ(contexts().find("request mid=8"), std::string::npos) << contexts();
}

TEST_F(Smb1ConversationTest, APathQueryOfADeniedPipeNameOnIpcIsDenied) {
  publish_default(true);
  connected();
  new_audits();
  // A path query on IPC$ is checked as the share, then as the pipe its name gives.
  expect_refused(talk().client(request(trans_request(0x32, trans2(0x05, path_params("\\winreg"))), 7, kIpcTid)),
                 kAccessDenied, 0x32);
  EXPECT_EQ(new_audits(), (std::vector<std::string>{"SMBFolders IPC$\\ allowed", "Pipes winreg denied"}));
  expect_passed(talk().client(request(trans_request(0x32, trans2(0x06, path_params("\\srvsvc"))), 8, kIpcTid)));
  // On a disk share the share check decides.
  expect_passed(talk().client(request(trans_request(0x32, trans2(0x05, path_params("\\winreg"))), 9, kDocsTid)));
  EXPECT_EQ(new_audits(), (std::vector<std::string>{"SMBFolders IPC$\\ allowed", "Pipes srvsvc allowed",
                                                    "SMBFolders Docs\\ allowed"}));
  // A name split over messages is refused.
  expect_refused(talk().client(request(trans_request(0x32, trans2(0x05, path_params("\\srvsvc")), 4), 10, kIpcTid)),
                 kInvalidParameter, 0x32);
}

// A TRANSACTION2 request whose words or blocks are bent by `bend` (the block's words and bytes).
struct Malformed {
  const char* name;
  // Runs on the block that trans_request built, before the block is sent.
  std::function<void(Smb1Block&)> bend;
};

TEST_F(Smb1ConversationTest, MalformedTransactionRequestsAreAnsweredWithBadCommand) {
  publish_default();
  connected();
  // Twelve parameter bytes and twelve data bytes, so the offsets are valid until a case bends
  // them.
  const Smb1Transaction t = trans2(0x01, std::string(12, 'p'), std::string(12, 'd'));
  // Words: 9 ParameterCount, 10 ParameterOffset, 11 DataCount, 12 DataOffset, 13 SetupCount.
  const Malformed cases[] = {
      {"header cut short", [](Smb1Block& b) { b.words.resize(13); }},
      {"setup beyond the words", [](Smb1Block& b) { b.words[13] = 3; }},
      {"parameters before the data bytes", [](Smb1Block& b) { b.words[10] = 40; }},
      {"parameters ending past the data bytes",
       [](Smb1Block& b) { b.words[10] = static_cast<USHORT>(b.words[10] + 20); }},
      {"more parameters than data bytes", [](Smb1Block& b) { b.words[9] = 200; }},
      {"data before the data bytes", [](Smb1Block& b) { b.words[12] = 2; }},
      {"data ending past the data bytes", [](Smb1Block& b) { b.words[12] = static_cast<USHORT>(b.words[12] + 6); }},
  };
  USHORT mid = 20;
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    Smb1Block asked = trans_request(0x32, t);
    c.bend(asked);
    expect_refused(talk().client(request(asked, mid++, kDocsTid)), kBadCommand, 0x32);
  }
  Smb1Block nt = nt_trans_request(0x04, {{}, {}, std::string(8, 'p'), {}});
  // An NT_TRANSACT request cut to 18 words lacks part of its header.
  nt.words.resize(18);
  expect_refused(talk().client(request(nt, mid++, kDocsTid)), kBadCommand, 0xA0);
  // No malformed request leaves a saved request behind.
  EXPECT_EQ(contexts().find("request"), std::string::npos) << contexts();
}

TEST_F(Smb1ConversationTest, AMalformedTransactionResponseFailsTheStream) {
  publish_default();
  connected();
  struct Case {
    const char* name;
    Smb1Block asked;
    Smb1Block answered;
  };
  Smb1Block open2_answer = trans2_response({{}, {}, u16(0x4007) + std::string(28, '\0'), {}});
  // Word 4 of a TRANSACTION2 response is ParameterOffset; adding 30 to it points past the bytes.
  open2_answer.words[4] = static_cast<USHORT>(open2_answer.words[4] + 30);  // ParameterOffset past the bytes
  Smb1Block nt_answer = nt_trans_response(nt_create_answer(0x4009));
  // An NT_TRANSACT response cut to 17 words cannot hold its header.
  nt_answer.words.resize(17);
  const Case cases[] = {
      {"TRANSACTION2", trans_request(0x32, trans2(0x00, open2_params("\\srvsvc"))), open2_answer},
      {"NT_TRANSACT", nt_trans_request(0x01, nt_create_transaction("\\srvsvc")), nt_answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_passed(talk().client(request(c.asked, 7, kIpcTid)));
    const Heard heard = talk().server(response(c.answered, 7, kIpcTid));
    // A malformed response fails the stream itself instead of being answered or passed on.
    EXPECT_EQ(heard.status, STATUS_FF_MALFORMED_DATA);
    EXPECT_FALSE(heard.passed);
  }
}

TEST_F(Smb1ConversationTest, TreeConnectsWithoutRoomForTheirPathAreAnsweredWithBadCommand) {
  publish_default();
  session();
  // TREE_CONNECT with no path, and TREE_CONNECT_ANDX whose PasswordLength of 40 leaves no room for
  // a path: both are refused before any check.
  expect_refused(talk().client(request(smb1_block(0x70, {}, {}), 2, 0)), kBadCommand, 0x70);
  expect_refused(talk().client(request(smb1_block(0x75, {0, 40}, "\x01" + oem_string("\\\\srv\\Docs"), true), 3, 0)),
                 kBadCommand, 0x75);
  // Nothing is registered for either refused connect.
  EXPECT_EQ(contexts(), "session uid=2048 state=3 refs=1\n");
  // TREE_CONNECT's path follows the buffer-format byte.
  exchange(
      smb1_block(0x70, {}, "\x04" + oem_string("\\\\srv\\Secret") + "\x04" + oem_string("") + "\x04" + oem_string("?")),
      smb1_block(0x70, {0x1000, kSecretTid}), 4, kSecretTid);
  expect_refused(talk().client(request(query_information("x"), 5, kSecretTid)), kAccessDenied, 0x08);
}

TEST_F(Smb1ConversationTest, HandlersLogTheirCommandsByName) {
  publish_default();
  connected();
  pipe(0x4001, "\\srvsvc");
  exchange(read_andx(0x4001), read_andx(0), 7, kIpcTid);
  exchange(query_information("x"), empty(0x08), 8, kDocsTid);
  exchange(copy(kDocsTid), empty(0x29), 9, kDocsTid);
  exchange(trans_request(0x32, trans2(0x05, path_params("\\srvsvc"))), trans_interim_response(0x32), 10, kIpcTid);
  exchange(nt_trans_request(0x01, nt_create_transaction("\\srvsvc")), nt_trans_response(nt_create_answer(0x4005)), 11,
           kIpcTid);
  // After READ_RAW, the server's next frame is the raw data, so this "response" is data.
  exchange(read_raw(0x4001), read_andx(0), 12, kDocsTid);  // the answer is the raw data
  exchange(write_raw(0x4001), smb1_block(0x1D, {0}), 13, kDocsTid);
  // The raw frame that follows the WRITE_RAW interim response.
  EXPECT_TRUE(talk().deliver("raw data", true).passed);
  exchange(smb1_block(0x2C, {0x4001, 0, 0, 0, 0, 0}, std::string(1, '\x01')), smb1_block(0x2C, {0}), 14, kIpcTid);
  exchange(close_file(0x4001), empty(0x04), 15, kIpcTid);
  Smb1Block close_and_disconnect = close_file(0x4001);
  close_and_disconnect.command = 0x31;
  exchange(close_and_disconnect, empty(0x31), 16, kDocsTid);
  exchange(smb1_block(0x70, {}, "\x04" + oem_string("\\\\srv\\Docs")), smb1_block(0x70, {0x1000, 4}), 17, 0);
  exchange(empty(0x11), empty(0x11), 18, kIpcTid);
  exchange(empty(0x71), empty(0x71), 19, kSecretTid);
  exchange(smb1_block(0x74, {}, {}, true), smb1_block(0x74, {}, {}, true), 20, 0);
  // A single request can log under two names: an NT_CREATE_ANDX logs both Open and TreeOp, and a
  // TRANSACTION2 logs its command and its sub-command's handler.
  const char* const lines[] = {
      "Processing SMB_COM_SESSION_SETUP_ANDX(0x73) request",
      "Processing SMB_COM_SESSION_SETUP_ANDX(0x73) response",
      "Processing SMB_COM_TREE_CONNECT_ANDX(0x75) request",
      "Processing SMB_COM_TREE_CONNECT(_ANDX)(0x75) response",
      "Processing Open(0xa2) request",
      "Processing TreeOp(0xa2) request",
      "Processing Open(0xa2) response",
      "Processing SomeOpOnFile(0x2e) request",
      "Processing TreeOp(0x8) request",
      "Processing SomeOpOnTwoTrees(0x29) request",
      "Processing Transact/Transact2(0x32) request",
      "Processing SomeOpOnName(0x32) request",
      "Processing NtTransact(0xa0) request",
      "Processing NtTransact(0xa0) response",
      "Processing ReadRaw(0x1a) request",
      "Processing WriteRaw(0x1d) request",
      "Processing WriteRaw(0x1d) response",
      "Processing WriteAndClose(0x2c) request",
      "Processing Close(0x2c) response",
      "Processing Close(0x4) request",
      "Processing Close(0x4) response",
      "Processing CloseAndTreeDisc(0x31) request",
      "Processing CloseAndTreeDisc(0x31) response",
      "Processing SMB_COM_TREE_CONNECT(0x70) request",
      "Processing SMB_COM_TREE_CONNECT(_ANDX)(0x70) response",
      "Processing ProcessExit(0x11) response",
      "Processing SMB_COM_TREE_DISCONNECT(0x71) response",
      "Processing SMB_COM_LOGOFF_ANDX(0x74) response",
  };
  for (const char* line : lines) EXPECT_NE(count_lines_containing(line), 0u) << line;
  // The interim answer to the path query is skipped and logged, not handled as a final response.
  EXPECT_NE(count_lines_containing("Trans/Trans2: skipping interim response"), 0u);
}

}  // namespace smb1_handlers_test
