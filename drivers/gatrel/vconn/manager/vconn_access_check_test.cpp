// The creation access check of a vconn: its user from the pair's association, the rule of
// "TDI&WFP" that never refuses it, and the audit lines "Connection established" and "Connection
// closed", which come as a pair.

#include <gtest/gtest.h>

#include <string>

#include "vconn_decision_test_support.h"

namespace {

using namespace vconn_decision_testing;

// Vconns of kLocal -> kRemote whose user and audit lines are read back from the manager and the
// audit log.
class VconnAccessCheckTest : public VconnDecisionTest {
 protected:
  // A vconn of kLocal -> kRemote as the transport creates it, without a reply asked.
  ULONG64 create_vconn(FakeControl& control, ULONG direction = kVconnOutbound) {
    ULONG64 cookie = 0;
    ULONG status_word = 0;
    EXPECT_EQ(create_waiting(kLocal, kRemote, direction, 0, control, &cookie, &status_word, nullptr), STATUS_SUCCESS);
    return cookie;
  }

  // The space after the event number keeps event 1 from also matching a number such as 12.
  size_t life_audits(std::string_view text, std::string_view subject, int event) {
    return audit_lines_with({"| TDI&WFP |", subject, "Access=Allowed", "OptNumData=" + std::to_string(event) + " ",
                             "OptData: '" + std::string(text) + "'"})
        .size();
  }

  // The user the check found for the vconn.
  static std::u16string user_of(ULONG64 cookie, ULONG64* token_id) {
    VconnObj* vconn = nullptr;
    EXPECT_EQ(VconnGetConnectionStrongPtrByCookie(cookie, &vconn), STATUS_SUCCESS);
    if (vconn == nullptr) return u"?";
    // Length counts bytes, so it is divided by the size of a WCHAR to get characters.
    const std::u16string name(vconn->user_name.Buffer, vconn->user_name.Length / sizeof(WCHAR));
    *token_id = vconn->token_id;
    VconnRelease(&vconn);
    return name;
  }
};

TEST_F(VconnAccessCheckTest, AnAuditedRuleWritesEstablishedAndClosedOnceEachWithTheUser) {
  publish(sd87::writer::ContainerBuilder().add(connection_rule(true, true)));
  const ULONG64 alice = add_user(u"alice");
  add_association(kLocal, kRemote, kVconnOutbound, alice);
  FakeControl control;
  const ULONG64 cookie = create_vconn(control);
  ULONG64 token_id = 0;
  EXPECT_EQ(user_of(cookie, &token_id), u"alice");
  EXPECT_EQ(token_id, alice);
  EXPECT_EQ(life_audits("Connection established", "Subj=alice", 1), 0u) << "not established yet";

  // Sent twice to check that the established line is written only once.
  VconnNotifyConnectionEstablished(cookie);
  VconnNotifyConnectionEstablished(cookie);
  EXPECT_EQ(life_audits("Connection established", "Subj=alice", 1), 1u);
  EXPECT_EQ(life_audits("Connection closed", "Subj=alice", 2), 0u);

  VconnCloseConnection(cookie);
  EXPECT_EQ(life_audits("Connection closed", "Subj=alice", 2), 1u);
  EXPECT_EQ(audit_lines_with({"Loc=192.0.2.10:50000 -> Rem=10.0.0.9:443", "Connection closed"}).size(), 1u);
}

// The close audit depends on the established audit: without the rule asking for audit, or without
// an established notice, no "TDI&WFP" line is written at all.
TEST_F(VconnAccessCheckTest, WithoutTheEstablishedAuditNoCloseAuditFollows) {
  const struct {
    const char* why;
    bool report;
    bool established;
  } cases[] = {
      {"a rule that does not ask for audit", false, true},
      {"a connection never established", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row publishes its own rule, so the earlier row's rule does not decide this one.
    publish(sd87::writer::ContainerBuilder().add(connection_rule(true, c.report)));
    FakeControl control;
    const ULONG64 cookie = create_vconn(control, kVconnInbound);
    if (c.established) VconnNotifyConnectionEstablished(cookie);
    VconnCloseConnection(cookie);
    EXPECT_TRUE(audit_lines_with({"| TDI&WFP |"}).empty());
  }
}

// A rule that denies is only logged; the control's disconnect count proves the connection was left
// open.
TEST_F(VconnAccessCheckTest, ADeniedConnectionIsLoggedButNotRefused) {
  publish(sd87::writer::ContainerBuilder().add(connection_rule(false, false)));
  FakeControl control;
  const ULONG64 cookie = create_vconn(control);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(count_lines("Error: created connection, that should be denied"), 1u);
  EXPECT_EQ(control.disconnects.load(), 0);
  VconnCloseConnection(cookie);
}

TEST_F(VconnAccessCheckTest, AnUnknownTokenLeavesTheVconnAnonymous) {
  // An association whose token matches no known user.
  add_association(kLocal, kRemote, kVconnOutbound, 987654);
  FakeControl control;
  const ULONG64 cookie = create_vconn(control);
  // Starts at 1, so reading 0 proves the token was cleared.
  ULONG64 token_id = 1;
  EXPECT_EQ(user_of(cookie, &token_id), u"");
  EXPECT_EQ(token_id, 0u);
  EXPECT_EQ(count_lines("ACCESS_CHECK: AccessToken 987654 not found - processing as anonymous"), 1u);
  VconnCloseConnection(cookie);
}

}  // namespace
