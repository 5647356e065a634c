// What the tests of the connection decisions share: the manager's fixture with Corbel's audit file
// at C:\audit.log and Quillon's double installed, the policy published as the policy service does
// it (access rules of "TDI&WFP", authentication rules of "NDIS_Auth", learning mode), users'
// access tokens and security associations pushed as the outside drivers push them, the notices
// that reached user mode, and callers on the three kinds of thread a notice can come from.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "base/text.h"
#include "corbel/access_tokens.h"
#include "corbel/associations.h"
#include "corbel/auth_rules.h"
#include "corbel/config.h"
#include "km/irql.h"
#include "km/status.h"
#include "quillon/connection_reply.h"
#include "sd87/access_rule_writer.h"
#include "sd87/auth_rule_writer.h"
#include "sd87/writer.h"
#include "records/access_tokens.h"
#include "records/associations.h"
#include "testing/kernel/background_thread.h"
#include "testing/sd87/net_addr.h"
#include "user_notification.h"
#include "vconn_manager_test_support.h"

namespace vconn_decision_testing {

using namespace vconn_manager_testing;
using peers::quillon::Answer;
using peers::quillon::ConnectionVerdict;
using peers::quillon::ReceivedMessage;
using sd87_testing::ConditionBuilder;

// The pair most tests use: an outbound TCP connection from 192.0.2.10 to 10.0.0.9:443.
inline const NetAddr kLocal = ipv4(192, 0, 2, 10, 50000);
inline const NetAddr kRemote = ipv4(10, 0, 0, 9, 443);

// Where a caller of the manager runs.
enum class Caller { SystemThread, TestThread, Dispatch };

inline const char* caller_name(Caller caller) {
  switch (caller) {
    case Caller::SystemThread:
      return "a system thread";
    case Caller::TestThread:
      return "the test's own thread";
    case Caller::Dispatch:
      return "DISPATCH_LEVEL";
  }
  return "?";
}

// Runs `body` at PASSIVE_LEVEL on a system thread of its own, on the test's thread (which is no
// system thread), or on the test's thread at DISPATCH_LEVEL.
inline void run_as(Caller caller, const std::function<void()>& body) {
  switch (caller) {
    case Caller::SystemThread: {
      testing_support::BackgroundThread thread(body);
      thread.join();
      return;
    }
    case Caller::TestThread:
      body();
      return;
    case Caller::Dispatch: {
      KIRQL old = PASSIVE_LEVEL;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      body();
      KeLowerIrql(old);
      return;
    }
  }
}

// A rule of "TDI&WFP" for every connection with the remote address given ("" for any), allowing
// or denying, with a RuleActions block asking for a report when `report`.
inline sd87::writer::AccessRuleRecord connection_rule(bool allow, bool report, std::string_view remote = "") {
  sd87::writer::AccessRuleRecord rule;
  rule.service(u"TDI&WFP")
      .directions({0, 1})
      .local(ConditionBuilder::any())
      .remote(remote.empty() ? ConditionBuilder::any() : ConditionBuilder::exact(remote))
      .action(allow ? 1 : 2);
  if (report) rule.actions(sd87::writer::RuleActionsRecord().flags(sd87::writer::rule_actions::kReport));
  return rule;
}

// Authentication of connections to `remote` is mandatory and asks for an established association.
inline sd87::writer::AuthRuleRecord mandatory_auth(std::string_view remote) {
  sd87::writer::AuthRuleRecord rule;
  rule.service(u"NDIS_Auth")
      .first(ConditionBuilder::exact(remote))
      .second(ConditionBuilder::any())
      .required(1)
      .flags(AUTH_RULE_MANDATORY);
  return rule;
}

class VconnDecisionTest : public VconnManagerTest {
 protected:
  void prepare_system() override {
    platform::registry().put_sz(kCorbelParametersKeyUtf8, "AuditFile", "C:\\audit.log");
  }

  void SetUp() override {
    VconnManagerTest::SetUp();
    quillon();
  }

  // Publishes a configuration of these records and the server policy, whose audit writes every
  // event (no folding of repeats), and lets the manager take it in.
  void publish(sd87::writer::ContainerBuilder container,
               sd87::writer::CurrentServerPolicyRecord policy = sd87::writer::CurrentServerPolicyRecord()) {
    container.add(policy.audit_repeat_window(0));
    const std::string name = "{00000000-0000-0000-0000-0000000001" + std::to_string(10 + generation_++) + "}";
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, container.build()),
              platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name), platform::RegStatus::Ok);
    ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
    run_until_idle();
  }

  // A user's access token; its ID.
  static ULONG64 add_user(std::u16string_view name) {
    const access_token_records::Bytes record = access_token_records::RecordBuilder().user_name(name).build();
    ULONG64 id = 0;
    EXPECT_EQ(CreateNewAccessToken(reinterpret_cast<const AccessTokenRecord*>(record.data()), &id), STATUS_SUCCESS);
    return id;
  }

  // The security association of the pair, as the authenticating driver adds it for a connection
  // of that direction.
  static void add_association(const NetAddr& local, const NetAddr& remote, ULONG direction, ULONG64 token_id,
                              bool asynchronous = false, ULONG spi = 0x1234) {
    association_records::RecordBuilder builder;
    builder.direction(direction == kVconnInbound ? 1 : 0)
        .spi(spi)
        .access_token_id(token_id)
        .local(local)
        .remote(remote);
    if (asynchronous) builder.asynchronous();
    const association_records::Bytes record = builder.build();
    ASSERT_EQ(Config_Association_Add(association_records::as_record(record)), STATUS_SUCCESS);
  }

  // The notices of the manager that reached user mode, oldest first.
  std::vector<ReceivedMessage> notices() {
    std::vector<ReceivedMessage> found;
    for (const ReceivedMessage& message : quillon().messages()) {
      if ((message.type & 0xFF000000) == 0x02000000) found.push_back(message);
    }
    return found;
  }

  // The audit file's lines, as UTF-8 and without their line ends, once the writer is done.
  std::vector<std::string> audit_lines() {
    run_until_idle();
    std::ifstream in(sandbox_root() / "c" / "audit.log", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return platform::utf16le_lines(bytes);
  }

  // The audit lines holding every one of `parts`.
  std::vector<std::string> audit_lines_with(std::initializer_list<std::string_view> parts) {
    std::vector<std::string> found;
    for (const std::string& line : audit_lines()) {
      bool all = true;
      for (std::string_view part : parts) all = all && line.find(part) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }

  // A vconn of the manager for the pair, created as the transport creates it, with `control`.
  NTSTATUS create_waiting(const NetAddr& local, const NetAddr& remote, ULONG direction, ULONG wait_mode,
                          FakeControl& control, ULONG64* cookie, ULONG* notify_status,
                          ThreadPoolWorkItem** async_item) {
    const ConnClientInfo info = client(4242);
    return VconnCreateConnection(remote.protocol, &local, &remote, direction, 0, 0, &info, wait_mode, 0,
                                 control.control(), nullptr, cookie, notify_status, async_item);
  }

  // A control that outlives the manager's tear-down, for vconns still held when the test ends.
  FakeControl& lasting_control() { return lasting_control_; }

 private:
  int generation_ = 0;
  FakeControl lasting_control_;
};

// Little-endian fields of a received notice.
inline ULONG notice_u32(const ReceivedMessage& message, size_t offset) {
  ULONG value = 0;
  std::memcpy(&value, message.bytes.data() + offset, sizeof(value));
  return value;
}
inline ULONG64 notice_serial(const ReceivedMessage& message) {
  ULONG64 value = 0;
  std::memcpy(&value, message.bytes.data() + offsetof(VconnUserNotification, serial), sizeof(value));
  return value;
}

}  // namespace vconn_decision_testing
