// nphost replay of the SMB captures with the protected host as the file server (the SMB gate on
// its ports 445 and 139): without SMB rules and with rules that allow everything every byte passes,
// as it does for the user the example SMB policy lets into the share Secret; for anyone else each
// request on Secret is answered with access denied (SMB2 with its MessageId and credits, an ECHO of
// the gate's own taking its place at the server; SMB1 with its MID and PID, in the status form the
// session negotiated) while the rest of the session passes byte for byte, and the share list's
// srvsvc pipe is refused on an allowed IPC$.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "replay/smb_withholding.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/nphost/output_capture_test_support.h"
#include "testing/support/scratch.h"

namespace replay_smb_gate_test {

using nphost::replay::SmbMessageCutter;
using nphost::replay::SmbMessageKey;
using nphost_child::lines_starting;
using nphost_child::Outcome;
constexpr auto replay = nphost_child::replay_examples;
using Message = std::vector<std::uint8_t>;

const std::string kExamples = NPHOST_EXAMPLES_DIR;
constexpr std::uint32_t kAccessDenied = 0xC0000022;
constexpr std::uint16_t kSmbPort = 445;

// The commands the tests look for: SMB2's, and SMB1's (and its flag of NT status codes).
constexpr std::uint16_t kSmb2TreeConnect = 3;
constexpr std::uint16_t kSmb2TreeDisconnect = 4;
constexpr std::uint16_t kSmb2Create = 5;
constexpr std::uint16_t kSmb2Close = 6;
constexpr std::uint16_t kSmb2Echo = 13;
constexpr std::uint16_t kSmb1Close = 0x04;
constexpr std::uint16_t kSmb1TreeDisconnect = 0x71;
constexpr std::uint16_t kSmb1TreeConnectAndX = 0x75;
constexpr std::uint16_t kSmb1NtCreateAndX = 0xA2;
constexpr std::uint64_t kSmb1NtStatusFlag = 0x4000;

// A policy of SMB rules that allow every share and pipe.
std::string allowing_policy(const testing_support::ScratchDir& scratch) {
  std::ofstream(scratch / "allow_all.json") << R"({"AccessRules": [
    {"service": "SMBFolders", "class": 1, "directions": [1], "object_names": "*", "action": "allow"},
    {"service": "Pipes", "class": 1, "directions": [1], "object_names": "*", "action": "allow"}]}
)";
  const std::string policy = (scratch / "allow_all.reg").string();
  const std::string command =
      std::string(SD87C_PATH) + " compile " + (scratch / "allow_all.json").string() + " -o " + policy + " > /dev/null";
  if (std::system(command.c_str()) == 0) return policy;
  ADD_FAILURE() << "sd87c failed: " << command;
  return "";
}

// The conversation's line: every byte each way, both FINs.
void expect_whole(const std::string& line) {
  const std::regex whole(
      R"(: closed; held 0.000 s; to the peer (\d+) of \1 byte\(s\), FIN; to the application (\d+) of \2 byte\(s\), FIN$)");
  EXPECT_TRUE(std::regex_search(line, whole)) << line;
}

std::string conversation_of(const std::string& out, std::uint16_t client_port) {
  for (const std::string& line : lines_starting(out, "nphost: conversation ")) {
    if (line.find(":" + std::to_string(client_port) + " (recorded") != std::string::npos) return line;
  }
  return "";
}

std::vector<Message> messages_between(const std::filesystem::path& capture, std::uint16_t from, std::uint16_t to) {
  const std::string payload = output_capture_test::payload_between(capture, from, to);
  SmbMessageCutter cutter;
  std::vector<Message> messages = cutter.add(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  EXPECT_TRUE(cutter.take_rest().empty()) << capture << " " << from << " -> " << to;
  return messages;
}

std::uint64_t little(const Message& message, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8 | message.at(4 + at + i);  // past the session header
  return value;
}

bool is_smb2(const Message& message) { return message.size() > 8 && message[4] == 0xFE; }

SmbMessageKey key_of(const Message& message) {
  const std::optional<std::vector<SmbMessageKey>> keys = nphost::replay::smb_message_keys(message);
  return keys && !keys->empty() ? keys->front() : SmbMessageKey{};
}

std::uint32_t status_of(const Message& message) {
  return static_cast<std::uint32_t>(is_smb2(message) ? little(message, 8, 4) : little(message, 5, 4));
}

std::uint32_t tree_of(const Message& message) {
  return static_cast<std::uint32_t>(is_smb2(message) ? little(message, 36, 4) : little(message, 24, 2));
}

// Whether the message's bytes hold the text in UTF-16.
bool names(const Message& message, const std::string& text) {
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  return std::string(message.begin(), message.end()).find(wide) != std::string::npos;
}

// One SMB connection as captured and as replayed: what the client asked, what the server answered
// as captured, what the client and the server got.
struct Connection {
  std::vector<Message> requests;
  std::vector<Message> answers;
  std::vector<Message> client_got;
  std::vector<Message> server_got;

  Connection(const std::string& capture, const std::filesystem::path& out, std::uint16_t server_port,
             std::uint16_t client_port)
      : requests(messages_between(kExamples + "/captures/" + capture + ".pcap", client_port, server_port)),
        answers(messages_between(kExamples + "/captures/" + capture + ".pcap", server_port, client_port)),
        client_got(messages_between(out / (capture + ".wire.pcap"), server_port, client_port)),
        server_got(messages_between(out / (capture + ".stack.pcap"), client_port, server_port)) {}

  const Message* request(const SmbMessageKey& key) const {
    for (const Message& message : requests) {
      if (key_of(message) == key) return &message;
    }
    return nullptr;
  }

  const Message* captured_answer(const SmbMessageKey& key) const {
    for (const Message& message : answers) {
      if (key_of(message) == key) return &message;
    }
    return nullptr;
  }

  // The tree the client connected to the share of that name, as the captured answer numbered it.
  std::uint32_t tree_named(const std::string& share, std::uint16_t tree_connect) const {
    for (const Message& message : requests) {
      if (std::get<3>(key_of(message)) == tree_connect &&
          (names(message, share) || std::string(message.begin(), message.end()).find(share) != std::string::npos)) {
        const Message* answer = captured_answer(key_of(message));
        if (answer != nullptr) return tree_of(*answer);
      }
    }
    ADD_FAILURE() << "no tree connect to " << share;
    return 0;
  }

  // The answers the client got that the server did not give: each must answer one of the client's
  // requests, which the server never got. Every other answer the client got is the server's, in
  // the captured order, none left out but those of the requests the gate answered.
  std::map<SmbMessageKey, Message> injected() const {
    std::map<SmbMessageKey, Message> denials;
    std::set<SmbMessageKey> server_keys;
    for (const Message& message : server_got) server_keys.insert(key_of(message));
    std::size_t next = 0;
    const auto skip_answered = [&] {
      while (next < answers.size() && denials.contains(key_of(answers[next]))) ++next;
    };
    for (const Message& message : client_got) {
      skip_answered();
      if (next < answers.size() && message == answers[next]) {
        ++next;
        continue;
      }
      const SmbMessageKey key = key_of(message);
      EXPECT_NE(request(key), nullptr) << "an answer to no request";
      EXPECT_FALSE(server_keys.contains(key)) << "the server got the request the gate answered";
      EXPECT_TRUE(denials.emplace(key, message).second) << "answered twice";
    }
    skip_answered();
    EXPECT_EQ(next, answers.size()) << "captured answers left out";
    return denials;
  }
};

// Without SMB rules the gate is off; with rules that allow everything it is on and lets all
// through (the client captures' file details and share lists too); with the example policy the owner of Secret gets every byte of the session that lists
// Docs, Secret, and Docs again. As captured, and a byte at a time (one capture each: a byte a step
// is slow).
TEST(NphostReplaySmbGateTest, WhatNothingDeniesPassesWhole) {
  const testing_support::ScratchDir scratch;
  const std::string allow_all = allowing_policy(scratch);
  const std::string example = nphost_child::compiled_example_policy(scratch, "smb.json");
  ASSERT_FALSE(allow_all.empty());
  ASSERT_FALSE(example.empty());
  const struct {
    const char* what;
    std::string policy;
    std::vector<std::string> captures;
    const char* chunking;
    std::size_t conversations;
  } runs[] = {
      {"no SMB rules", "", {"smb-139", "smb3-deny", "smb1-deny", "smb3", "smb1"}, "captured", 12},
      {"all allowed", allow_all, {"smb-139", "smb3-deny", "smb1-deny", "smb3", "smb1"}, "captured", 12},
      {"all allowed", allow_all, {"smb1-deny"}, "bytes", 3},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run.what) + ", " + run.chunking);
    const Outcome outcome = replay(scratch, run.policy, "smb-server", run.captures, run.chunking);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    const std::vector<std::string> conversations = lines_starting(outcome.out, "nphost: conversation ");
    EXPECT_EQ(conversations.size(), run.conversations) << outcome.out;
    for (const std::string& line : conversations) expect_whole(line);
    EXPECT_TRUE(lines_starting(outcome.out, "  audit: ").empty()) << outcome.out;
  }
  for (const char* chunking : {"captured", "bytes"}) {
    SCOPED_TRACE(std::string("the owner of Secret, ") + chunking);
    const Outcome outcome = replay(scratch, example, "smb-server-owner", {"smb3-deny"}, chunking);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    expect_whole(conversation_of(outcome.out, 47896));
    const std::vector<std::string> audits = lines_starting(outcome.out, "  audit: ");
    ASSERT_EQ(audits.size(), 1u) << outcome.out;
    EXPECT_NE(audits[0].find("Rem=198.51.100.46:47904 P=6 | Pipes | Obj=srvsvc | Subj=EXAMPLE\\owner | Access=Denied"),
              std::string::npos)
        << audits[0];
  }
  const Outcome smb1 = replay(scratch, example, "smb-server-owner", {"smb1-deny"}, "captured");
  ASSERT_EQ(smb1.exit_code, 0) << smb1.out << smb1.err;
  expect_whole(conversation_of(smb1.out, 40624));
}

// The requests on the tree but those that check nothing (closing a handle, leaving the tree).
std::set<SmbMessageKey> requests_on(const Connection& connection, std::uint32_t tree,
                                    std::initializer_list<std::uint16_t> unchecked) {
  std::set<SmbMessageKey> on_tree;
  for (const Message& request : connection.requests) {
    const std::uint16_t command = std::get<3>(key_of(request));
    if (tree_of(request) == tree && std::find(unchecked.begin(), unchecked.end(), command) == unchecked.end()) {
      on_tree.insert(key_of(request));
    }
  }
  return on_tree;
}

// The capture replayed for the visitor under the example SMB policy; its session (of that client
// port) closed.
Outcome visitor_replay(const testing_support::ScratchDir& scratch, const std::string& policy,
                       const std::string& capture, const char* chunking, std::uint16_t session_port) {
  Outcome outcome = replay(scratch, policy, "smb-server", {capture}, chunking);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(conversation_of(outcome.out, session_port).find(": closed; "), std::string::npos) << outcome.out;
  return outcome;
}

// The example policy for a visitor, SMB2 (3.1.1): the session's requests on Secret are answered
// with access denied by the gate, an ECHO of the gate's own going to the server in each one's
// place; Docs before and after passes as captured; the share list's open of srvsvc is refused.
TEST(NphostReplaySmbGateTest, Smb2RequestsOnSecretAreDenied) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "smb.json");
  ASSERT_FALSE(policy.empty());
  for (const char* chunking : {"captured", "random:7"}) {
    SCOPED_TRACE(chunking);
    const Outcome outcome = visitor_replay(scratch, policy, "smb3-deny", chunking, 47896);

    const Connection session("smb3-deny", scratch / "out", kSmbPort, 47896);
    const std::uint32_t secret = session.tree_named("Secret", kSmb2TreeConnect);
    const std::map<SmbMessageKey, Message> denials = session.injected();
    const std::set<SmbMessageKey> on_secret =
        requests_on(session, secret, {kSmb2TreeConnect, kSmb2Close, kSmb2TreeDisconnect});
    ASSERT_FALSE(on_secret.empty());
    std::set<SmbMessageKey> denied;
    for (const auto& [key, answer] : denials) denied.insert(key);
    EXPECT_EQ(denied, on_secret);
    // The gate served the capture's connection: its status is said.
    EXPECT_EQ(lines_starting(outcome.out, "nphost: smb3-deny: SMB gate "),
              std::vector<std::string>{"nphost: smb3-deny: SMB gate activated"});
    const std::vector<std::string> own = lines_starting(outcome.out, "  own messages: ");
    ASSERT_FALSE(own.empty()) << outcome.out;
    EXPECT_TRUE(own[0].starts_with("  own messages: " + std::to_string(denials.size()) + " to the peer, ")) << own[0];
    EXPECT_TRUE(own[0].ends_with("; " + std::to_string(denials.size()) + " captured answer(s) withheld")) << own[0];
    std::set<std::uint64_t> echoed;
    for (const Message& message : session.server_got) {
      if (std::get<3>(key_of(message)) == kSmb2Echo) echoed.insert(std::get<1>(key_of(message)));
    }
    for (const auto& [key, answer] : denials) {
      EXPECT_EQ(status_of(answer), kAccessDenied);
      EXPECT_NE(little(answer, 16, 4) & 1, 0u) << "an answer";
      const Message* captured = session.captured_answer(key);
      ASSERT_NE(captured, nullptr);
      EXPECT_EQ(little(answer, 14, 2), little(*captured, 14, 2)) << "the credits the server granted";
      EXPECT_TRUE(echoed.contains(std::get<1>(key))) << "no ECHO of MessageId " << std::get<1>(key);
    }

    const Connection share_list("smb3-deny", scratch / "out", kSmbPort, 47904);
    const std::uint32_t ipc = share_list.tree_named("IPC$", kSmb2TreeConnect);
    bool refused = false;
    for (const auto& [key, answer] : share_list.injected()) {
      const Message* request = share_list.request(key);
      ASSERT_NE(request, nullptr);
      EXPECT_EQ(tree_of(*request), ipc);
      if (std::get<3>(key) == kSmb2Create && names(*request, "srvsvc")) refused = status_of(answer) == kAccessDenied;
    }
    EXPECT_TRUE(refused) << "the open of srvsvc";

    const std::vector<std::string> audits = lines_starting(outcome.out, "  audit: ");
    const auto audited = [&audits](const std::string& text) {
      return std::any_of(audits.begin(), audits.end(),
                         [&text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(
        audited("Rem=198.51.100.46:47896 P=6 | SMBFolders | Obj=Secret\\ | Subj=EXAMPLE\\visitor | "
                "Access=Denied | OptNumData=0 | OptData: '' | RuleID: '5A0B0001-0000-4000-8000-00000000A002'"))
        << outcome.out;
    EXPECT_TRUE(audited("Rem=198.51.100.46:47904 P=6 | Pipes | Obj=srvsvc | Subj=EXAMPLE\\visitor | Access=Denied"))
        << outcome.out;
    output_capture_test::expect_clean_for_tshark(scratch / "out" / "smb3-deny.wire.pcap");
    output_capture_test::expect_clean_for_tshark(scratch / "out" / "smb3-deny.stack.pcap");
  }
}

// The same with SMB1 (NT LM 0.12, NT status codes negotiated): the requests on SECRET answered
// with access denied under their MID and PID, in the NT status form; the srvsvc open refused.
TEST(NphostReplaySmbGateTest, Smb1RequestsOnSecretAreDenied) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "smb.json");
  ASSERT_FALSE(policy.empty());
  for (const char* chunking : {"captured", "random:7"}) {
    SCOPED_TRACE(chunking);
    const Outcome outcome = visitor_replay(scratch, policy, "smb1-deny", chunking, 40624);

    const Connection session("smb1-deny", scratch / "out", kSmbPort, 40624);
    const std::uint32_t secret = session.tree_named("SECRET", kSmb1TreeConnectAndX);
    const std::set<SmbMessageKey> on_secret = requests_on(session, secret, {kSmb1Close, kSmb1TreeDisconnect});
    ASSERT_FALSE(on_secret.empty());
    std::set<SmbMessageKey> denied;
    for (const auto& [key, answer] : session.injected()) {
      denied.insert(key);
      const Message* request = session.request(key);
      ASSERT_NE(request, nullptr);
      EXPECT_EQ(little(answer, 10, 2) & kSmb1NtStatusFlag, little(*request, 10, 2) & kSmb1NtStatusFlag);
      EXPECT_EQ(status_of(answer), kAccessDenied);
      EXPECT_NE(answer[4 + 9] & 0x80, 0) << "an answer";
    }
    EXPECT_EQ(denied, on_secret);

    const Connection share_list("smb1-deny", scratch / "out", kSmbPort, 40630);
    bool refused = false;
    for (const auto& [key, answer] : share_list.injected()) {
      const Message* request = share_list.request(key);
      ASSERT_NE(request, nullptr);
      if (std::get<3>(key) == kSmb1NtCreateAndX && names(*request, "srvsvc"))
        refused = status_of(answer) == kAccessDenied;
    }
    EXPECT_TRUE(refused) << "the open of srvsvc";
    const std::vector<std::string> audits = lines_starting(outcome.out, "  audit: ");
    EXPECT_TRUE(std::any_of(audits.begin(), audits.end(), [](const std::string& line) {
      return line.find(
                 "Rem=198.51.100.46:40624 P=6 | SMBFolders | Obj=SECRET\\ | Subj=EXAMPLE\\visitor | "
                 "Access=Denied") != std::string::npos;
    })) << outcome.out;
    output_capture_test::expect_clean_for_tshark(scratch / "out" / "smb1-deny.wire.pcap");
    output_capture_test::expect_clean_for_tshark(scratch / "out" / "smb1-deny.stack.pcap");
  }
}

}  // namespace replay_smb_gate_test
