// The SMB2 proxy's command handlers as conversations: client requests and server answers played
// through smb2_handler against a policy compiled by sd87c, the server answering the proxy's own
// requests, checking what reaches each side, the answers the proxy gives itself and the contexts it
// keeps. After each conversation no context, item or string is left.

#include "smb2_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "km/status.h"
#include "smb_messages/smb2_builder.h"
#include "testing/sd87/net_addr.h"
#include "testing/smb/contexts.h"
#include "testing/smb/smb2_conversation.h"
#include "testing/smb/test_stream.h"
#include "testing/smb_policies/conversation_fixture.h"
#include "testing/smb_policies/policies.h"

namespace smb2_handlers_test {

using smb_messages::Smb2Command;
using smb_messages::Smb2FileIdBytes;
using smb_messages::Smb2Header;
using smb_messages::smb2_parse_header;
using smb_messages::u16;
using smb_testing::Heard;
using smb_testing::Smb2Heard;
using smb_testing::SmbRule;

namespace msg = smb_messages;

// The session id the server's answers carry by default; request() and response() put it in every
// header unless told otherwise, and session setups that open a session send 0 instead.
constexpr uint64_t kSession = 0x5000000001;
// The tree ids the server's TREE_CONNECT answers hand out in connected(); the proxy registers each
// tree under the id given here, not under anything in the request.
constexpr ULONG kIpcTree = 1;
constexpr ULONG kDocsTree = 2;
constexpr ULONG kSecretTree = 3;

// NTSTATUS values as they appear in an SMB2 header's status field, compared against parsed answers
// as plain ULONGs.
constexpr ULONG kAccessDenied = 0xC0000022;
constexpr ULONG kInvalidParameter = 0xC000000D;
constexpr ULONG kNotSupported = 0xC00000BB;
constexpr ULONG kMoreProcessing = 0xC0000016;
constexpr ULONG kSessionDeleted = 0xC0000203;
constexpr ULONG kNameDeleted = 0xC00000C9;
constexpr ULONG kFileClosed = 0xC0000128;

constexpr ULONG kFsctlDfsGetReferrals = 0x00060194;
constexpr ULONG kFsctlDfsGetReferralsEx = 0x000601B0;
constexpr ULONG kFsctlValidateNegotiateInfo = 0x00140204;
constexpr ULONG kFsctlQueryNetworkInterfaceInfo = 0x001401FC;
constexpr ULONG kFsctlPipeTransceive = 0x0011C017;

// The two ends of the test stream; the server side is the one the proxy treats as the SMB2 server.
const NetAddr kServer = sd87_testing::net_addr("10.0.0.1", 445, 6);
const NetAddr kClient = sd87_testing::net_addr("192.0.2.7", 50123, 6);

// A FileId with every bit set, which in a related compound command stands for the file of the
// command before it.
const Smb2FileIdBytes kAllOnes = {~0ull, ~0ull};

// ---- Messages

Smb2Header header(USHORT command, uint64_t message_id, ULONG tree_id, uint64_t session_id = kSession,
                  ULONG flags = 0) {
  // Every test header carries the same process id and one credit; expect_refused tells the proxy's
  // own requests apart by kSmb2OwnProcessId.
  Smb2Header h;
  h.command = command;
  h.message_id = message_id;
  h.tree_id = tree_id;
  h.session_id = session_id;
  h.flags = flags;
  h.process_id = 0x1234;
  h.credits = 1;
  return h;
}

std::string request(USHORT command, uint64_t message_id, ULONG tree_id, const std::string& body,
                    uint64_t session_id = kSession) {
  // Passing session_id 0 gives a request from a client with no session yet, as the first
  // SESSION_SETUP leg sends.
  return msg::smb2_message(header(command, message_id, tree_id, session_id), body);
}

std::string response(USHORT command, uint64_t message_id, ULONG tree_id, ULONG status, const std::string& body,
                     uint64_t session_id = kSession) {
  // The response header is derived from the matching request header, so MessageId, tree and
  // session line up with what the proxy saved for the request.
  return msg::smb2_message(msg::smb2_response_header(header(command, message_id, tree_id, session_id), status, 1),
                           body);
}

// A READ body naming `id`; on IPC$ the proxy looks the FileId up as a pipe, on a disk share it
// does not.
std::string read_request(const Smb2FileIdBytes& id) { return msg::smb2_file_request(msg::kSmb2Read, id); }

// ---- The fixture

class Smb2ConversationTest : public smb_testing::ConversationTest {
 protected:
  Smb2ConversationTest() : ConversationTest({"tr2c", "tr2s", "tr2t", "tr2f", "tr2r", "tbWp", "tbol", "trdC", "trdM",
                                             "trdm", "trdc"}) {}
  // Dropping the conversation destroys it, so the next talk() builds a fresh one and restarts the
  // text count.
  void end_conversation() override { talk_.reset(); }

  // Docs and IPC$ allowed, Secret denied; the pipe srvsvc allowed, winreg denied.
  void publish_default() {
    publish({
        {.service = "SMBFolders", .objects = "Docs\\|IPC$\\", .allow = true},
        {.service = "SMBFolders", .objects = "Secret\\", .allow = false},
        {.service = "Pipes", .objects = "srvsvc", .allow = true},
        {.service = "Pipes", .objects = "winreg", .allow = false},
    });
  }

  smb_testing::Smb2Conversation& talk() {
    // The conversation is built lazily, and count_texts_from_now runs just before, so the
    // count_lines checks only count what the conversation itself logs.
    if (talk_ == nullptr) {
      count_texts_from_now();
      talk_ = std::make_unique<smb_testing::Smb2Conversation>(stream_);
    }
    return *talk_;
  }
  // One line per context with its reference count: trees indented under their session, pipes under
  // their tree, request contexts at the top level; an empty string means the connection holds
  // nothing.
  std::string contexts() { return smb_testing::dump_contexts(talk().conn()); }

  // A request answered by the server: both pass.
  void exchange(const std::string& asked, const std::string& answered) {
    // ASSERT_TRUE in a void helper only leaves the helper; the calling test goes on, and the
    // failure is still reported.
    const Smb2Heard asked_heard = talk().client(asked);
    ASSERT_TRUE(asked_heard.passed) << "request " << smb2_parse_header(asked).message_id;
    ASSERT_TRUE(talk().server(answered).passed) << "response " << smb2_parse_header(answered).message_id;
  }
  void session() {
    // The request has session id 0 and the answer carries kSession, so the session is registered
    // only from the server's success.
    exchange(request(msg::kSmb2SessionSetup, 1, 0, msg::smb2_session_setup_request("blob"), 0),
             response(msg::kSmb2SessionSetup, 1, 0, 0, msg::smb2_session_setup_response("")));
  }
  void tree(uint64_t message_id, ULONG tree_id, std::u16string_view path) {
    // The request has tree id 0; the id comes from the answer, so `tree_id` decides the key the
    // tree is registered under.
    exchange(request(msg::kSmb2TreeConnect, message_id, 0, msg::smb2_tree_connect_request(path)),
             response(msg::kSmb2TreeConnect, message_id, tree_id, 0, msg::smb2_tree_connect_response(1)));
  }
  // The session, IPC$, Docs and Secret.
  void connected() {
    // Takes MessageIds 1 to 4, which is why later conversations start their own ids at 10.
    session();
    tree(2, kIpcTree, u"\\\\srv\\IPC$");
    tree(3, kDocsTree, u"\\\\srv\\Docs");
    tree(4, kSecretTree, u"\\\\srv\\Secret");
  }
  void pipe(uint64_t message_id, const Smb2FileIdBytes& id, std::u16string_view name) {
    // A CREATE on IPC$ registers a pipe under the FileId the server's answer gives, and only once
    // that answer is processed.
    exchange(request(msg::kSmb2Create, message_id, kIpcTree, msg::smb2_create_request(name)),
             response(msg::kSmb2Create, message_id, kIpcTree, 0, msg::smb2_create_response(id)));
  }

  // The request is refused with `status` and never reaches the server; the server gets own
  // requests in its place (the clean-up `first`, else an ECHO, then ECHOs) whose answers are hidden.
  void expect_refused(const Smb2Heard& heard, ULONG status, USHORT command, USHORT first = msg::kSmb2Echo) {
    // The refusal is an ordinary outcome: the message is handled with success, the client's
    // request is not forwarded, and exactly one answer goes back to the client.
    EXPECT_EQ(heard.status, STATUS_SUCCESS);
    EXPECT_FALSE(heard.passed);
    ASSERT_EQ(heard.to_client.size(), 1u);
    const Smb2Header answer = smb2_parse_header(heard.to_client[0]);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.command, command);
    ASSERT_FALSE(heard.to_server.empty());
    // Each MessageId the refused request used is spent on an own request so the server's sequence
    // has no gap; with MessageId 5 and a credit charge of 2, the server sees requests 5 and 6.
    for (size_t i = 0; i < heard.to_server.size(); ++i) {
      const Smb2Header own = smb2_parse_header(heard.to_server[i]);
      EXPECT_EQ(own.process_id, kSmb2OwnProcessId);
      EXPECT_EQ(own.command, i == 0 ? first : msg::kSmb2Echo);
      EXPECT_EQ(own.message_id, answer.message_id + i);
    }
    // There must be one hidden answer per own request, each handled with success and forwarded to
    // nobody.
    ASSERT_EQ(heard.own_answers.size(), heard.to_server.size());
    for (const Heard& own : heard.own_answers) {
      EXPECT_EQ(own.status, STATUS_SUCCESS);
      EXPECT_FALSE(own.passed) << "the answer to an own request is hidden";
      EXPECT_TRUE(own.to_client.empty());
    }
  }

  // The stream the conversation is built over; it must exist before the first talk(), which member
  // order guarantees.
  smb_testing::SmbTestStream stream_{kServer, kClient};

 private:
  // Null until the first talk() and again after end_conversation.
  std::unique_ptr<smb_testing::Smb2Conversation> talk_;
};

// ---- Requests

TEST_F(Smb2ConversationTest, ARequestWithTheServersFlagOrAnUnknownCommandIsRefusedWithTheRowsStatus) {
  // The allowed Docs tree makes the row's own status visible: there the unknown commands fail with
  // STATUS_INVALID_PARAMETER, while on Secret the share check refuses them first.
  publish_default();
  connected();
  Smb2Header flagged = header(msg::kSmb2Read, 10, kDocsTree, kSession, msg::kSmb2ServerToRedir);
  // A request carrying the server-to-redirector flag is refused even on an allowed share.
  expect_refused(talk().client(msg::smb2_message(flagged, read_request({1, 2}))), kInvalidParameter, msg::kSmb2Read);
  for (const USHORT command : {USHORT{0x13}, USHORT{0x7F}, USHORT{0xFFFF}}) {
    SCOPED_TRACE(command);
    // MessageIds 11 and 12 are reused on every pass, which only works because a refused request
    // leaves no request context behind.
    expect_refused(talk().client(request(command, 11, kDocsTree, msg::smb2_short_body())), kInvalidParameter,
                   command);
    // On a denied share the share check answers first.
    expect_refused(talk().client(request(command, 12, kSecretTree, msg::smb2_short_body())), kAccessDenied, command);
  }
  EXPECT_EQ(contexts().find("request"), std::string::npos) << contexts();
}

TEST_F(Smb2ConversationTest, TheUncheckedCommandsPassWithoutASessionOrTree) {
  // No session or tree is ever set up, and session 0x777 and tree 9 are unknown, yet these
  // commands pass because their rows skip the look-ups.
  publish_default();
  struct Case {
    USHORT command;
    std::string body;
  };
  const Case cases[] = {
      {msg::kSmb2Negotiate, msg::smb2_negotiate_request({0x202, 0x311})},
      {msg::kSmb2Echo, msg::smb2_short_body()},
      {msg::kSmb2Cancel, msg::smb2_short_body()},
      {msg::kSmb2Logoff, msg::smb2_short_body()},
      {msg::kSmb2TreeDisconnect, msg::smb2_short_body()},
      {msg::kSmb2OplockBreak, std::string(24, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    expect_passed(talk().client(request(c.command, 20, 9, c.body, 0x777)));
  }
  // Nothing is registered or saved for any of them.
  EXPECT_EQ(contexts(), "");
}

TEST_F(Smb2ConversationTest, ATreeConnectToADeniedShareSucceedsAndItsFirstCreateIsDenied) {
  publish_default();
  session();
  tree(2, kSecretTree, u"\\\\srv\\Secret");
  // The tree to the denied share is registered like any other; the share rule is applied only to
  // later requests on it.
  EXPECT_EQ(contexts(), "session 0x5000000001 refs=1\n  tree 0x3 refs=1 ipc=0\n");
  // The CREATE takes two MessageIds: the server gets an ECHO for each, the client both credits.
  Smb2Header asked = header(msg::kSmb2Create, 5, kSecretTree);
  // A credit charge of 2 makes the refused CREATE use MessageIds 5 and 6, so two ECHOs go to the
  // server and the client's refusal grants 2 credits.
  asked.credit_charge = 2;
  const Smb2Heard heard = talk().client(msg::smb2_message(asked, msg::smb2_create_request(u"a.txt")));
  expect_refused(heard, kAccessDenied, msg::kSmb2Create);
  ASSERT_EQ(heard.to_server.size(), 2u);
  EXPECT_EQ(smb2_parse_header(heard.to_client[0]).credits, 2);
  EXPECT_EQ(smb2_parse_header(heard.to_server[1]).message_id, 6u);
}

TEST_F(Smb2ConversationTest, ACompoundOfADeniedPipeCreateAndARelatedReadFailsBoth) {
  publish_default();
  connected();
  // The related READ names its file with kAllOnes, meaning the CREATE's file; since the CREATE is
  // refused the chain has no file, so the READ is failed too.
  const std::string compound = msg::smb2_compound({
      Smb2Command{header(msg::kSmb2Create, 10, kIpcTree), msg::smb2_create_request(u"\\winreg"), std::nullopt, 8},
      Smb2Command{header(msg::kSmb2Read, 11, kIpcTree, kSession, msg::kSmb2Related), read_request(kAllOnes),
                  std::nullopt, 8},
  });
  const Smb2Heard heard = talk().client(compound);
  EXPECT_EQ(heard.status, STATUS_SUCCESS);
  EXPECT_FALSE(heard.passed);
  ASSERT_EQ(heard.to_client.size(), 2u);
  EXPECT_EQ(smb2_parse_header(heard.to_client[0]).status, kAccessDenied);
  // The READ fails with STATUS_INVALID_PARAMETER, not the CREATE's STATUS_ACCESS_DENIED.
  EXPECT_EQ(smb2_parse_header(heard.to_client[1]).status, kInvalidParameter);
  EXPECT_EQ(smb2_parse_header(heard.to_client[1]).command, msg::kSmb2Read);
  // Each command's MessageId is spent on its own ECHO: 10 for the CREATE and 11 for the READ.
  ASSERT_EQ(heard.to_server.size(), 2u) << "an ECHO for each, nothing else";
  EXPECT_EQ(smb2_parse_header(heard.to_server[0]).command, msg::kSmb2Echo);
  EXPECT_EQ(smb2_parse_header(heard.to_server[1]).message_id, 11u);
  // The refused pipe is never registered.
  EXPECT_EQ(contexts().find("file"), std::string::npos) << contexts();
}

TEST_F(Smb2ConversationTest, AWriteOnAnAllowedDiskSharePassesWithoutAFileIdLookUp) {
  publish_default();
  connected();
  // The FileId {0x99, 0x98} was never registered, yet the WRITE passes: on a disk share the share
  // check decides alone.
  expect_passed(talk().client(request(msg::kSmb2Write, 10, kDocsTree,
                                      msg::smb2_file_request(msg::kSmb2Write, {0x99, 0x98}, "data"))));
  // No pipe check is logged and no request context is saved for the response.
  EXPECT_EQ(count_lines(" - pipe access"), 0u);
  EXPECT_EQ(contexts().find("request"), std::string::npos) << contexts();
  EXPECT_TRUE(talk().server(response(msg::kSmb2Write, 10, kDocsTree, 0, std::string(16, '\0'))).passed);
}

TEST_F(Smb2ConversationTest, UnknownSessionTreeAndPipeHandleAreFailedAndDroppedAtTheServer) {
  publish_default();
  connected();
  struct Case {
    const char* what;
    std::string asked;
    ULONG status;
    USHORT cleanup;
    ULONG tree_id;
  };
  // Each unknown handle brings a different answer and a different clean-up for the server: LOGOFF
  // for a session, TREE_DISCONNECT for a tree, CLOSE for a pipe.
  const Case cases[] = {
      {"a tree connect in an unknown session",
       request(msg::kSmb2TreeConnect, 10, 0, msg::smb2_tree_connect_request(u"\\\\srv\\Docs"), 0x6000000002),
       kSessionDeleted, msg::kSmb2Logoff, 0},
      {"a create on an unknown tree", request(msg::kSmb2Create, 11, 0x44, msg::smb2_create_request(u"a.txt")),
       kNameDeleted, msg::kSmb2TreeDisconnect, 0x44},
      {"a write on a pipe handle never seen",
       request(msg::kSmb2Write, 12, kIpcTree, msg::smb2_file_request(msg::kSmb2Write, {0x10, 0x20}, "x")),
       kFileClosed, msg::kSmb2Close, kIpcTree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Smb2Heard heard = talk().client(c.asked);
    expect_refused(heard, c.status, smb2_parse_header(c.asked).command, c.cleanup);
    ASSERT_EQ(heard.to_server.size(), 1u);
    const Smb2Header own = smb2_parse_header(heard.to_server[0]);
    // The clean-up goes out under the refused request's session id, and under the tree the case
    // names, with 0 for the LOGOFF.
    EXPECT_EQ(own.session_id, smb2_parse_header(c.asked).session_id);
    EXPECT_EQ(own.tree_id, c.tree_id);
    if (c.cleanup == msg::kSmb2Close) {
      // The CLOSE body starts 64 bytes in, after the header, and its FileId sits 8 bytes into that
      // body, so bytes 72 to 87 must hold the unknown FileId.
      EXPECT_EQ(heard.to_server[0].substr(64 + 8, 16), msg::u64(0x10) + msg::u64(0x20));
    }
  }
  // The clean-ups register nothing: only what connected() built is left, with the newest tree
  // listed first.
  EXPECT_EQ(contexts(),
            "session 0x5000000001 refs=1\n  tree 0x3 refs=1 ipc=0\n  tree 0x2 refs=1 ipc=0\n  tree 0x1 refs=1 ipc=1\n");
}

TEST_F(Smb2ConversationTest, TheSpecialFsctlsPassOrAreRefusedWhateverTheShare) {
  publish_default();
  connected();
  struct Case {
    ULONG code;
    ULONG flags;
    ULONG tree_id;
    std::optional<ULONG> refused;  // none: passes
  };
  // A flags value of 1 marks the IOCTL as an FSCTL; with 0 the same code is checked against the
  // share like any other IOCTL.
  const Case cases[] = {
      {kFsctlQueryNetworkInterfaceInfo, 1, kDocsTree, kNotSupported},
      {kFsctlQueryNetworkInterfaceInfo, 1, kSecretTree, kNotSupported},
      {kFsctlValidateNegotiateInfo, 1, kSecretTree, std::nullopt},
      {kFsctlDfsGetReferrals, 1, kSecretTree, std::nullopt},
      {kFsctlDfsGetReferralsEx, 1, kIpcTree, std::nullopt},
      {kFsctlDfsGetReferrals, 1, 0x55, kNameDeleted},  // an unknown tree
      {kFsctlPipeTransceive, 1, kSecretTree, kAccessDenied},
      {kFsctlValidateNegotiateInfo, 0, kSecretTree, kAccessDenied},  // not an FSCTL: the share decides
      {kFsctlPipeTransceive, 1, kDocsTree, std::nullopt},
  };
  // Every case gets its own MessageId, counting up from 10.
  uint64_t message_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " flags " << c.flags << " tree " << c.tree_id);
    const std::string asked = request(msg::kSmb2Ioctl, message_id++, c.tree_id, msg::smb2_ioctl_request(c.code, c.flags));
    if (c.refused.has_value()) {
      // Only the unknown tree's refusal sends a TREE_DISCONNECT first; the other refusals spend
      // the MessageId on an ECHO.
      expect_refused(talk().client(asked), *c.refused, msg::kSmb2Ioctl,
                     *c.refused == kNameDeleted ? msg::kSmb2TreeDisconnect : msg::kSmb2Echo);
    } else {
      expect_passed(talk().client(asked));
    }
  }
}

TEST_F(Smb2ConversationTest, AThreeLegSessionSetupRegistersOneSessionAtTheFirstMoreProcessing) {
  publish_default();
  // Every leg's answer carries kSession, whatever session id the request sent.
  const auto leg = [this](uint64_t message_id, uint64_t session_id, ULONG status) {
    exchange(request(msg::kSmb2SessionSetup, message_id, 0, msg::smb2_session_setup_request("blob"), session_id),
             response(msg::kSmb2SessionSetup, message_id, 0, status, msg::smb2_session_setup_response("x"), kSession));
  };
  ASSERT_TRUE(talk().client(request(msg::kSmb2SessionSetup, 1, 0, msg::smb2_session_setup_request("a"), 0)).passed);
  // The first leg saves a request context but no session yet: registration waits for the answer.
  EXPECT_EQ(contexts(), "request 1 refs=1 session=0 tree=- file=-\n") << "not registered before the answer";
  ASSERT_TRUE(
      talk().server(response(msg::kSmb2SessionSetup, 1, 0, kMoreProcessing, msg::smb2_session_setup_response("x")))
          .passed);
  // The first STATUS_MORE_PROCESSING_REQUIRED answer registers the session under the id the server
  // gave.
  EXPECT_EQ(contexts(), "session 0x5000000001 refs=1\n");
  ASSERT_TRUE(
      talk().client(request(msg::kSmb2SessionSetup, 2, 0, msg::smb2_session_setup_request("b"), kSession)).passed);
  // The second leg's request context holds a reference on the session, which brings its count to
  // 2.
  EXPECT_EQ(contexts(), "session 0x5000000001 refs=2\nrequest 2 refs=1 session=0x5000000001 tree=- file=-\n");
  ASSERT_TRUE(
      talk().server(response(msg::kSmb2SessionSetup, 2, 0, kMoreProcessing, msg::smb2_session_setup_response("x")))
          .passed);
  leg(3, kSession, 0);
  // The final success takes the request context, bringing the count back to 1, and "creating new
  // session" is logged only once over the three legs.
  EXPECT_EQ(contexts(), "session 0x5000000001 refs=1\n");
  EXPECT_EQ(count_lines(" - creating new session"), 1u);
  // A failed leg of a new session keeps nothing; LOGOFF's answer drops the session.
  leg(4, 0, 0xC000006D);
  EXPECT_EQ(contexts(), "session 0x5000000001 refs=1\n");
  // The LOGOFF's success drops the session, and with it everything under it.
  exchange(request(msg::kSmb2Logoff, 5, 0, msg::smb2_short_body()),
           response(msg::kSmb2Logoff, 5, 0, 0, msg::smb2_short_body()));
  EXPECT_EQ(contexts(), "");
}

TEST_F(Smb2ConversationTest, PipesAreTrackedFromCreateToCloseAndCheckedUnderTheirNames) {
  publish_default();
  connected();
  // The pipe's rule name is matched against "srvsvc" even though the CREATE names it
  // "\PIPE\srvsvc".
  pipe(10, {0x71, 0x72}, u"\\PIPE\\srvsvc");
  EXPECT_NE(contexts().find("  tree 0x1 refs=1 ipc=1\n    file [0x71, 0x72] refs=1\n"), std::string::npos)
      << contexts();
  exchange(request(msg::kSmb2Read, 11, kIpcTree, read_request({0x71, 0x72})),
           response(msg::kSmb2Read, 11, kIpcTree, 0, msg::smb2_read_response("abc")));
  // The READ's answer takes its request context off the connection, so none remains.
  EXPECT_EQ(contexts().find("request"), std::string::npos) << "the response takes the request context";
  // The rule changes: the next request on the pipe is denied.
  publish({{.service = "Pipes", .objects = "srvsvc", .allow = false}});
  expect_refused(talk().client(request(msg::kSmb2Read, 12, kIpcTree, read_request({0x71, 0x72}))), kAccessDenied,
                 msg::kSmb2Read);
  // CLOSE passes unchecked; its success drops the pipe.
  exchange(request(msg::kSmb2Close, 13, kIpcTree, msg::smb2_close_request({0x71, 0x72})),
           response(msg::kSmb2Close, 13, kIpcTree, 0, msg::smb2_close_response()));
  // A successful CLOSE drops the pipe.
  EXPECT_EQ(contexts().find("file"), std::string::npos) << contexts();
}

TEST_F(Smb2ConversationTest, ResponsesReportingUnknownObjectsDropThemAndReachTheClient) {
  publish_default();
  connected();
  // Two pipes on IPC$, so the next steps can show that a drop takes only the pipe the answer
  // concerns.
  pipe(10, {0x71, 0x72}, u"\\srvsvc");
  pipe(11, {0x81, 0x82}, u"\\srvsvc");
  // STATUS_FILE_CLOSED to a request on a pipe drops that pipe.
  ASSERT_TRUE(talk().client(request(msg::kSmb2Read, 12, kIpcTree, read_request({0x81, 0x82}))).passed);
  // The failing answer still reaches the client; only the proxy's tracking changes.
  Heard heard = talk().server(response(msg::kSmb2Read, 12, kIpcTree, kFileClosed, msg::smb2_error_body()));
  expect_passed(heard);
  // Only the pipe named by the READ goes; {0x71, 0x72} remains.
  EXPECT_EQ(contexts().find("[0x81, 0x82]"), std::string::npos) << contexts();
  // STATUS_NETWORK_NAME_DELETED drops the tree with its pipes.
  heard = talk().server(response(msg::kSmb2Flush, 13, kIpcTree, kNameDeleted, msg::smb2_error_body()));
  expect_passed(heard);
  EXPECT_EQ(contexts(), "session 0x5000000001 refs=1\n  tree 0x3 refs=1 ipc=0\n  tree 0x2 refs=1 ipc=0\n");
  // STATUS_USER_SESSION_DELETED drops the session with its trees.
  expect_passed(talk().server(response(msg::kSmb2Read, 14, kDocsTree, kSessionDeleted, msg::smb2_error_body())));
  EXPECT_EQ(contexts(), "");
}

TEST_F(Smb2ConversationTest, ACreateOnIpcWithTheLongestNamesIsRefusedOrFailsTheMessage) {
  publish_default();
  connected();
  // The three variations of the second argument to smb2_create_request end differently: the first
  // two are refused and the client is answered.
  expect_refused(talk().client(request(msg::kSmb2Create, 10, kIpcTree, msg::smb2_create_request(u"\\srvsvc", 0xFFFE))),
                 kInvalidParameter, msg::kSmb2Create);
  expect_refused(talk().client(request(msg::kSmb2Create, 11, kIpcTree, msg::smb2_create_request(u"\\srvsvc", 0xFFFF))),
                 kInvalidParameter, msg::kSmb2Create);
  const Smb2Heard heard =
      talk().client(request(msg::kSmb2Create, 12, kIpcTree, msg::smb2_create_request(u"\\srvsvc", 0xFFFD)));
  // This one fails the whole message: nothing is answered to the client and nothing goes to the
  // server.
  EXPECT_EQ(heard.status, STATUS_NAME_TOO_LONG);
  EXPECT_TRUE(heard.to_client.empty());
  EXPECT_TRUE(heard.to_server.empty());
}

TEST_F(Smb2ConversationTest, ATreeConnectPathTooLongForItsBufferFailsTheMessage) {
  publish_default();
  session();
  // 65532 bytes and the terminator fit the buffer: the path is then refused as reaching past the
  // command; 65533 do not.
  struct Case {
    USHORT length;
    NTSTATUS status;
  };
  // Each case overwrites PathLength with `length` and keeps the real path; only the lengths that
  // fit the name buffer reach the bounds check.
  const Case cases[] = {{65532, STATUS_SUCCESS}, {65533, STATUS_NAME_TOO_LONG}, {0xFFFF, STATUS_NAME_TOO_LONG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string asked = msg::smb2_tree_connect_request(u"\\\\srv\\Docs");
    // The TREE_CONNECT body holds PathOffset at bytes 4 to 5 and PathLength at bytes 6 to 7; this
    // overwrites PathLength.
    asked.replace(6, 2, u16(c.length));
    const Smb2Heard heard = talk().client(request(msg::kSmb2TreeConnect, 2, 0, asked));
    if (c.status == STATUS_SUCCESS) {
      expect_refused(heard, kInvalidParameter, msg::kSmb2TreeConnect);
    } else {
      EXPECT_EQ(heard.status, c.status);
      EXPECT_TRUE(heard.to_client.empty());
    }
  }
  // No case registers a tree.
  EXPECT_EQ(contexts(), "session 0x5000000001 refs=1\n");
}

TEST_F(Smb2ConversationTest, TreeDisconnectAndCloseDropWhatTheyNameOnTheServersSuccess) {
  publish_default();
  connected();
  pipe(10, {0x71, 0x72}, u"\\srvsvc");
  // A CLOSE of a pipe never seen passes and waits for nothing.
  expect_passed(talk().client(request(msg::kSmb2Close, 11, kIpcTree, msg::smb2_close_request({0x5, 0x6}))));
  EXPECT_EQ(count_lines(" - filectx not found"), 1u);
  EXPECT_EQ(contexts().find("request"), std::string::npos) << contexts();
  // A failed CLOSE keeps the pipe.
  exchange(request(msg::kSmb2Close, 12, kIpcTree, msg::smb2_close_request({0x71, 0x72})),
           response(msg::kSmb2Close, 12, kIpcTree, 0xC0000001, msg::smb2_error_body()));
  // A failed CLOSE leaves the pipe registered.
  EXPECT_NE(contexts().find("file [0x71, 0x72]"), std::string::npos) << contexts();
  // TREE_DISCONNECT passes unchecked; its success drops the tree with its pipes.
  exchange(request(msg::kSmb2TreeDisconnect, 13, kIpcTree, msg::smb2_short_body()),
           response(msg::kSmb2TreeDisconnect, 13, kIpcTree, 0, msg::smb2_short_body()));
  // The successful TREE_DISCONNECT drops IPC$ together with its pipe.
  EXPECT_EQ(contexts(), "session 0x5000000001 refs=1\n  tree 0x3 refs=1 ipc=0\n  tree 0x2 refs=1 ipc=0\n");
  // A failed one keeps it.
  exchange(request(msg::kSmb2TreeDisconnect, 14, kDocsTree, msg::smb2_short_body()),
           response(msg::kSmb2TreeDisconnect, 14, kDocsTree, 0xC0000001, msg::smb2_error_body()));
  // A failed TREE_DISCONNECT leaves Docs registered.
  EXPECT_EQ(contexts(), "session 0x5000000001 refs=1\n  tree 0x3 refs=1 ipc=0\n  tree 0x2 refs=1 ipc=0\n");
}

TEST_F(Smb2ConversationTest, APathOrNameReachingPastItsCommandIsRefused) {
  publish_default();
  session();
  std::string path_past = msg::smb2_tree_connect_request(u"\\\\srv\\Docs");
  // The body is an 8-byte fixed part followed by the path, so size() - 8 is the path's byte length
  // and adding 2 claims one more UTF-16 character than the command holds.
  path_past.replace(6, 2, u16(static_cast<USHORT>(path_past.size() - 8 + 2)));  // PathLength one character more
  expect_refused(talk().client(request(msg::kSmb2TreeConnect, 2, 0, path_past)), kInvalidParameter,
                 msg::kSmb2TreeConnect);
  std::string path_far = msg::smb2_tree_connect_request(u"\\\\srv\\Docs");
  path_far.replace(4, 2, u16(0xFF00));  // PathOffset far past the message
  expect_refused(talk().client(request(msg::kSmb2TreeConnect, 3, 0, path_far)), kInvalidParameter,
                 msg::kSmb2TreeConnect);
  // Both refusals come from the name bounds check, one log line each.
  EXPECT_EQ(count_lines("name bounds check failed: 0xC000000D"), 2u);
  tree(4, kIpcTree, u"\\\\srv\\IPC$");

  // A CREATE whose name runs into the next command of the compound: the bytes read would be the
  // next command's.
  std::string name_past = msg::smb2_create_request(u"\\srvsvc");
  // NameLength sits at bytes 46 to 47 of the CREATE body; size() - 56 is the name's length after a
  // 56-byte fixed part, and adding 64 stretches the name over the whole header of the ECHO that
  // follows.
  name_past.replace(46, 2, u16(static_cast<USHORT>(name_past.size() - 56 + 64)));
  const std::string compound = msg::smb2_compound({
      Smb2Command{header(msg::kSmb2Create, 5, kIpcTree), name_past, std::nullopt, 8},
      Smb2Command{header(msg::kSmb2Echo, 6, 0), msg::smb2_short_body(), std::nullopt, 8},
  });
  const Smb2Heard heard = talk().client(compound);
  EXPECT_FALSE(heard.passed);
  ASSERT_EQ(heard.to_client.size(), 1u);
  EXPECT_EQ(smb2_parse_header(heard.to_client[0]).status, kInvalidParameter);
  // The CREATE's MessageId 5 goes as an ECHO, and the rest of the compound, the client's ECHO with
  // MessageId 6, is forwarded.
  ASSERT_EQ(heard.to_server.size(), 2u) << "an ECHO, then the compound without the CREATE";
  EXPECT_EQ(smb2_parse_header(heard.to_server[1]).command, msg::kSmb2Echo);
  EXPECT_EQ(smb2_parse_header(heard.to_server[1]).message_id, 6u);
  // The third bounds-check failure is this CREATE's, counted together with the two before.
  EXPECT_EQ(count_lines("name bounds check failed: 0xC000000D"), 3u);
}

// ---- Asynchronous responses

TEST_F(Smb2ConversationTest, APipeCreateAnsweredAsynchronouslyRegistersThePipe) {
  publish_default();
  connected();
  const Smb2Header asked = header(msg::kSmb2Create, 10, kIpcTree);
  ASSERT_TRUE(talk().client(msg::smb2_message(asked, msg::smb2_create_request(u"\\srvsvc"))).passed);
  // The interim answer passes untouched, and the request context stays for the final answer.
  const std::string interim = msg::smb2_interim_response(asked, 0x900, 3);
  expect_passed(talk().server(interim));
  EXPECT_NE(contexts().find("request 10 refs=1 session=- tree=- file=[0, 0]\n"), std::string::npos)
      << "the interim answer leaves the request waiting: " << contexts();
  // The final asynchronous answer is matched to the request by MessageId alone and registers the
  // pipe as a synchronous answer would.
  expect_passed(talk().server(msg::smb2_final_response(asked, 0x900, 0, msg::smb2_create_response({0x71, 0x72}))));
  EXPECT_NE(contexts().find("  tree 0x1 refs=1 ipc=1\n    file [0x71, 0x72] refs=1\n"), std::string::npos)
      << contexts();
  EXPECT_EQ(contexts().find("request"), std::string::npos) << contexts();

  // The next READ is checked as that pipe: allowed, then denied.
  expect_passed(talk().client(request(msg::kSmb2Read, 11, kIpcTree, read_request({0x71, 0x72}))));
  publish({{.service = "Pipes", .objects = "srvsvc", .allow = false}});
  expect_refused(talk().client(request(msg::kSmb2Read, 12, kIpcTree, read_request({0x71, 0x72}))), kAccessDenied,
                 msg::kSmb2Read);
}

TEST_F(Smb2ConversationTest, AnAsynchronousPipeReadLeavesNoRequestContextAndItsCreditsAreAdjusted) {
  publish_default();
  connected();
  pipe(10, {0x71, 0x72}, u"\\srvsvc");
  // A refused request leaves a debt: the server grants no credit to the own ECHO.
  talk().answer_own_requests(true, 0, 0);
  expect_refused(talk().client(request(msg::kSmb2Create, 11, kIpcTree, msg::smb2_create_request(u"\\winreg"))),
                 kAccessDenied, msg::kSmb2Create);
  const Smb2Header asked = header(msg::kSmb2Read, 12, kIpcTree);
  ASSERT_TRUE(talk().client(msg::smb2_message(asked, read_request({0x71, 0x72}))).passed);
  // The debt is recorded in CreditsToAdjust, which the next passing request does not change.
  EXPECT_EQ(talk().conn()->CreditsToAdjust, -1);
  expect_passed(talk().server(msg::smb2_interim_response(asked, 0x901, 5)));
  EXPECT_EQ(talk().conn()->CreditsToAdjust, -1) << "an interim answer passes untouched";
  // The final answer is built by hand: the asynchronous flag and the id from the interim answer
  // are added to an ordinary response header.
  Smb2Header final_header = msg::smb2_response_header(asked, 0, 4);
  final_header.flags |= msg::kSmb2Async;
  final_header.async_id = 0x901;
  expect_passed(talk().server(msg::smb2_message(final_header, msg::smb2_read_response("abc"))));
  EXPECT_EQ(talk().conn()->CreditsToAdjust, 0) << "the debt of one credit paid by the final answer";
  // The final answer also takes the READ's request context.
  EXPECT_EQ(contexts().find("request"), std::string::npos) << contexts();
}

TEST_F(Smb2ConversationTest, AnInterimAnswerToAnOwnRequestPassesAndTheFinalOneIsHidden) {
  publish_default();
  connected();
  // Own requests go unanswered here, so the test feeds the server's answers to the refused
  // CREATE's ECHO by hand.
  talk().answer_own_requests(false);
  const Smb2Heard refused = talk().client(request(msg::kSmb2Create, 10, kSecretTree, msg::smb2_create_request(u"a")));
  ASSERT_EQ(refused.to_server.size(), 1u);
  ASSERT_TRUE(refused.own_answers.empty());
  const Smb2Header own = smb2_parse_header(refused.to_server[0]);
  // An interim answer to an own request passes like any other interim answer.
  expect_passed(talk().server(msg::smb2_interim_response(own, 0x902, 1)));
  const Heard final_heard = talk().server(msg::smb2_final_response(own, 0x902, 0, msg::smb2_short_body()));
  EXPECT_EQ(final_heard.status, STATUS_SUCCESS);
  // The final answer to the own request is hidden from the client and leaves no request context.
  EXPECT_FALSE(final_heard.passed);
  EXPECT_EQ(contexts().find("request"), std::string::npos) << contexts();
}

// ---- Response faults

TEST_F(Smb2ConversationTest, ResponsesWithoutTheirRequestsContextsFailOrPass) {
  publish_default();
  connected();
  struct Case {
    const char* what;
    std::string answer;
    NTSTATUS status;  // STATUS_SUCCESS: passes
  };
  // No request was sent for MessageIds 30 to 35: SESSION_SETUP and TREE_CONNECT need their saved
  // context and fail the message with STATUS_NOT_FOUND, while CREATE, CLOSE and READ pass without
  // it.
  const Case cases[] = {
      {"SESSION_SETUP", response(msg::kSmb2SessionSetup, 30, 0, 0, msg::smb2_session_setup_response("")),
       STATUS_NOT_FOUND},
      {"TREE_CONNECT", response(msg::kSmb2TreeConnect, 31, 9, 0, msg::smb2_tree_connect_response(1)), STATUS_NOT_FOUND},
      {"CREATE", response(msg::kSmb2Create, 32, kIpcTree, 0, msg::smb2_create_response({1, 2})), STATUS_SUCCESS},
      {"CLOSE", response(msg::kSmb2Close, 33, kIpcTree, 0, msg::smb2_close_response()), STATUS_SUCCESS},
      {"READ", response(msg::kSmb2Read, 34, kIpcTree, 0, msg::smb2_read_response("x")), STATUS_SUCCESS},
      {"a server message without the server's flag",
       msg::smb2_message(header(msg::kSmb2Read, 35, kIpcTree), read_request({1, 2})), STATUS_SMB2_FATAL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Heard heard = talk().server(c.answer);
    EXPECT_EQ(heard.status, c.status);
    EXPECT_EQ(heard.passed, c.status == STATUS_SUCCESS);
  }
}

TEST_F(Smb2ConversationTest, AResponseBodyShorterThanItsFixedPartFailsTheMessage) {
  publish_default();
  connected();
  ASSERT_TRUE(talk().client(request(msg::kSmb2Create, 10, kIpcTree, msg::smb2_create_request(u"\\srvsvc"))).passed);
  const Heard heard =
      talk().server(response(msg::kSmb2Create, 10, kIpcTree, 0, msg::smb2_create_response({1, 2}).substr(0, 87)));
  EXPECT_EQ(heard.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(contexts().find("file"), std::string::npos) << contexts();
}

}  // namespace smb2_handlers_test
