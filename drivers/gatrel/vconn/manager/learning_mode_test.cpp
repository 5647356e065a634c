// Learning-mode reports of connections, while the policy has learning mode on: each notice of a
// new or established connection and each refusal by VconnIsConnectionAllowed, with what the rules
// of the access levels "NDIS_Norm" and "NDIS_Sys" would have matched.

#include <gtest/gtest.h>

#include "testing/corbel/interim_exports_double.h"
#include "vconn_decision_test_support.h"

namespace {

using namespace vconn_decision_testing;

// A server policy whose learning-mode flag is `on`; VconnLearningModeOn reads that flag to decide
// whether any report is made.
sd87::writer::CurrentServerPolicyRecord learning(bool on) {
  sd87::writer::CurrentServerPolicyRecord policy;
  policy.learning_mode_on(on).learning_mode_end_time(20991231235959);
  return policy;
}

// A rule of an access level for every connection, with an identifier or without.
sd87::writer::AccessRuleRecord level_rule(std::u16string_view service, bool identified) {
  // Covers both directions with any local and remote address, so each check of that level matches
  // it. Only an identified rule has non-zero identifier bytes, the ones HasIdentifier reads at
  // offset 284 of the matched rule.
  sd87::writer::AccessRuleRecord rule;
  rule.service(service).directions({0, 1}).local(ConditionBuilder::any()).remote(ConditionBuilder::any()).action(1);
  if (identified) rule.rule_id(sd87::writer::Identifier{0x42});
  return rule;
}

// reports_ collects the learning-mode messages that the code under test hands to
// Report_Learning_Mode_Message.
class VconnLearningModeTest : public VconnDecisionTest {
 protected:
  corbel_testing::InterimExportsDouble reports_;
};

struct LevelCase {
  const char* why;
  std::vector<sd87::writer::AccessRuleRecord> rules;
  UCHAR flags;
};

TEST_F(VconnLearningModeTest, ARefusedConnectionIsReportedWithWhatTheAccessLevelsMatched) {
  // The expected flags are built as in CheckLevels: 0x08 and 0x20 when the NDIS_Norm and NDIS_Sys
  // checks succeed, plus 0x10 or 0x40 for an identified match. No rules give 0x28, NDIS_Norm gives
  // 0x28|0x10 = 0x38, NDIS_Sys gives 0x28|0x40 = 0x68, both give 0x78, and an unidentified rule
  // stays at 0x28. Bit 0 stays clear because the verdict is a refusal.
  const LevelCase cases[] = {
      {"no rules of the levels: both checks ran", {}, 0x28},
      {"an identified rule of NDIS_Norm", {level_rule(u"NDIS_Norm", true)}, 0x38},
      {"an identified rule of NDIS_Sys", {level_rule(u"NDIS_Sys", true)}, 0x68},
      {"both", {level_rule(u"NDIS_Norm", true), level_rule(u"NDIS_Sys", true)}, 0x78},
      {"a rule without identifier", {level_rule(u"NDIS_Norm", false)}, 0x28},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.why);
    sd87::writer::ContainerBuilder container;
    container.add(connection_rule(false, false));
    for (const auto& rule : c.rules) container.add(rule);
    publish(container, learning(true));
    // Reports from earlier cases stay in the double, so the count is taken first to check that
    // this refusal adds exactly one.
    const size_t before = reports_.learning_mode_messages().size();
    const ConnClientInfo info = client(4242);
    UCHAR allowed = 1;
    ASSERT_EQ(VconnIsConnectionAllowed(&kLocal, &kRemote, kVconnOutbound, &info, &allowed), STATUS_SUCCESS);
    EXPECT_EQ(allowed, 0);
    const std::vector<LearningModeMessage> messages = reports_.learning_mode_messages();
    ASSERT_EQ(messages.size(), before + 1);
    const LearningModeMessage& message = messages.back();
    EXPECT_EQ(UCHAR{message.flags}, c.flags) << "bit 0 the verdict, bit 1 clear";
    EXPECT_EQ(ULONG{message.version}, 1u);
    // VconnReportLearningMode writes 1 only for inbound connections.
    EXPECT_EQ(ULONG{message.direction}, 0u) << "outbound";
    EXPECT_EQ(std::memcmp(&message.remote, &kRemote, sizeof(NetAddr)), 0);
    EXPECT_EQ(std::memcmp(&message.local, &kLocal, sizeof(NetAddr)), 0);
    EXPECT_EQ(UCHAR{message.source.flags}, kLearningModeProcessPresent) << "the client is the source";
    EXPECT_EQ(ULONG{message.source.process_id}, 4242u);
    EXPECT_EQ(UCHAR{message.destination.flags}, 0);
  }
}

// Two negatives. With learning mode on and no refusing rule, the connection is allowed. With a
// refusing rule and learning mode off, it is refused. Neither case yields a report. allowed starts
// at 0 so that the first assertion shows the call wrote it.
TEST_F(VconnLearningModeTest, OnlyRefusalsAreReportedAndOnlyInLearningMode) {
  const ConnClientInfo info = client(4242);
  UCHAR allowed = 0;
  publish(sd87::writer::ContainerBuilder(), learning(true));
  ASSERT_EQ(VconnIsConnectionAllowed(&kLocal, &kRemote, kVconnOutbound, &info, &allowed), STATUS_SUCCESS);
  EXPECT_EQ(allowed, 1);
  publish(sd87::writer::ContainerBuilder().add(connection_rule(false, false)), learning(false));
  ASSERT_EQ(VconnIsConnectionAllowed(&kLocal, &kRemote, kVconnOutbound, &info, &allowed), STATUS_SUCCESS);
  EXPECT_EQ(allowed, 0);
  EXPECT_TRUE(reports_.learning_mode_messages().empty());
}

// The new notice reports 0x28 plus the notified bit (0x29), and the established notice adds the
// established bit (0x2B). ReportLearning returns early for the close notice, so only two messages
// arrive.
TEST_F(VconnLearningModeTest, TheNoticesOfAnInboundConnectionAreReportedNewThenEstablished) {
  publish(sd87::writer::ContainerBuilder(), learning(true));
  FakeControl control;
  ULONG64 cookie = 0;
  ULONG status_word = 0;
  ASSERT_EQ(create_waiting(kLocal, kRemote, kVconnInbound, 0, control, &cookie, &status_word, nullptr), STATUS_SUCCESS);
  VconnNotifyConnectionEstablished(cookie);
  VconnCloseConnection(cookie);
  const std::vector<LearningModeMessage> messages = reports_.learning_mode_messages();
  ASSERT_EQ(messages.size(), 2u) << "the close notice is not reported";
  EXPECT_EQ(UCHAR{messages[0].flags}, 0x29) << "notified";
  EXPECT_EQ(UCHAR{messages[1].flags}, 0x2B) << "notified, established";
  for (const LearningModeMessage& message : messages) {
    EXPECT_EQ(ULONG{message.direction}, 1u) << "inbound";
    EXPECT_EQ(UCHAR{message.source.flags}, 0);
    EXPECT_EQ(UCHAR{message.destination.flags}, kLearningModeProcessPresent) << "the client is the destination";
    EXPECT_EQ(ULONG{message.destination.process_id}, 4242u);
  }
}

}  // namespace
