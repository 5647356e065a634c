// VconnIsConnectionAllowed: the verdict of the rules of "TDI&WFP" for the pair's user, the
// telemetry base's for outbound connections, and their reports, which never change the verdict.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "corbel/kmtoum.h"
#include "km/control/pool.h"
#include "testing/corbel/interim_exports_double.h"
#include "vconn_decision_test_support.h"

namespace {

using namespace vconn_decision_testing;

class VconnIsAllowedTest : public VconnDecisionTest {
 protected:
  // The verdict on the pair; the call's status must be success.
  static UCHAR verdict(const NetAddr& local, const NetAddr& remote, ULONG direction) {
    const ConnClientInfo info = client(4242);
    // The call writes 1 before any check, so a successful call never leaves 0xEE behind.
    UCHAR allowed = 0xEE;
    EXPECT_EQ(VconnIsConnectionAllowed(&local, &remote, direction, &info, &allowed), STATUS_SUCCESS);
    return allowed;
  }

  // The audit events sent to user mode whose bytes hold `text` as UTF-16.
  size_t audit_messages_holding(std::u16string_view text) {
    // Pending work is drained first so that queued audit messages reach the double before they are
    // searched.
    run_until_idle();
    std::vector<UCHAR> pattern;
    // Builds the UTF-16LE bytes of the text: low byte then high byte for each unit. For example,
    // u't' gives 0x74, 0x00.
    for (char16_t unit : text) pattern.insert(pattern.end(), {static_cast<UCHAR>(unit), static_cast<UCHAR>(unit >> 8)});
    size_t found = 0;
    for (const auto& message : quillon().messages()) {
      if (message.type != KMTOUM_MSG_AUDIT) continue;
      // Counts matching messages, not matches, so a message that holds the text twice still counts
      // once.
      found += std::search(message.bytes.begin(), message.bytes.end(), pattern.begin(), pattern.end()) !=
               message.bytes.end();
    }
    return found;
  }

  // Counts audit lines of the TDI&WFP service that carry the given optional text, the given Access
  // value and OptNumData=0.
  size_t decision_reports(std::string_view text, std::string_view access) {
    const std::string optional = "OptData: '" + std::string(text) + "'";
    const std::string granted = "Access=" + std::string(access);
    return audit_lines_with({"| TDI&WFP |", optional, granted, "OptNumData=0 "}).size();
  }
};

// One rule set with its direction, the expected verdict, and how many new allowed and dropped
// reports it should produce.
struct RuleCase {
  const char* why;
  std::vector<sd87::writer::AccessRuleRecord> rules;
  ULONG direction;
  UCHAR allowed;
  size_t allowed_reports;
  size_t dropped_reports;
};

TEST_F(VconnIsAllowedTest, TheRulesDecideAndAMatchedRuleThatAsksReportsTheDecision) {
  const RuleCase cases[] = {
      {"no rule allows", {}, kVconnOutbound, 1, 0, 0},
      {"an allowing rule that reports", {connection_rule(true, true)}, kVconnOutbound, 1, 1, 0},
      {"a denying rule that reports", {connection_rule(false, true)}, kVconnOutbound, 0, 0, 1},
      {"inbound too", {connection_rule(false, true)}, kVconnInbound, 0, 0, 1},
      {"a denying rule without the report flag", {connection_rule(false, false)}, kVconnOutbound, 0, 0, 0},
      {"the first matching rule decides",
       {connection_rule(true, false, "10.0.0.9"), connection_rule(false, true)},
       kVconnOutbound,
       1,
       0,
       0},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.why);
    sd87::writer::ContainerBuilder container;
    for (const auto& rule : c.rules) container.add(rule);
    publish(container);
    // Audit lines pile up across cases, so each case counts only the lines it adds.
    const size_t allowed_before = decision_reports("Connection allowed", "Allowed");
    const size_t dropped_before = decision_reports("Connection dropped", "Denied");
    EXPECT_EQ(verdict(kLocal, kRemote, c.direction), c.allowed);
    EXPECT_EQ(decision_reports("Connection allowed", "Allowed") - allowed_before, c.allowed_reports);
    EXPECT_EQ(decision_reports("Connection dropped", "Denied") - dropped_before, c.dropped_reports);
  }
  // Of the two dropped reports, only the inbound case's line is expected to carry this `<-` form.
  EXPECT_EQ(audit_lines_with({"Loc=192.0.2.10:50000 <- Rem=10.0.0.9:443", "Connection dropped"}).size(), 1u);
}

// The telemetry action for one case, how many base lookups it should cause, the verdict, the
// number of WinTMIP reports and the debug line expected.
struct TelemetryCase {
  const char* why;
  ULONG direction;
  bool rule_denies;
  ULONG action;
  size_t checks;
  UCHAR allowed;
  size_t reports;
  const char* log_line;
};

TEST_F(VconnIsAllowedTest, TelemetryHitsDecideOutboundConnectionsTheRulesAllow) {
  corbel_testing::InterimExportsDouble bases;
  bases.add_telemetry_hit(kNetAddrFamilyIPv4, kRemote, 0, "telemetry list");
  // Per these cases, action bit 0 asks for an audit and bits 1 and 2 each block. An inbound
  // connection, or one the rules already refused, never reaches the telemetry lookup, so even
  // action 7 changes nothing there.
  const TelemetryCase cases[] = {
      {"an inbound connection is never looked up", kVconnInbound, false, 7, 0, 1, 0, nullptr},
      {"nor one the rules refuse", kVconnOutbound, true, 7, 0, 0, 0, nullptr},
      {"a hit without action passes", kVconnOutbound, false, 0, 1, 1, 0,
       "Detected WinTM address access 10.0.0.9. Action: Pass-Audit"},
      {"a hit to audit passes with a report", kVconnOutbound, false, 1, 1, 1, 1,
       "Detected WinTM address access 10.0.0.9. Action: Pass+Audit"},
      {"action bit 1 blocks", kVconnOutbound, false, 2, 1, 0, 0,
       "Detected WinTM address access 10.0.0.9. Action: Block-Audit"},
      {"action bit 2 blocks", kVconnOutbound, false, 4, 1, 0, 0,
       "Detected WinTM address access 10.0.0.9. Action: Block-Audit"},
      {"a block to audit", kVconnOutbound, false, 3, 1, 0, 1,
       "Detected WinTM address access 10.0.0.9. Action: Block+Audit"},
  };
  // Each case republishes its rules and registers the hit with its own action before asking for
  // the verdict.
  for (const TelemetryCase& c : cases) {
    SCOPED_TRACE(c.why);
    sd87::writer::ContainerBuilder container;
    if (c.rule_denies) container.add(connection_rule(false, false));
    publish(container);
    bases.add_telemetry_hit(kNetAddrFamilyIPv4, kRemote, c.action, "telemetry list");
    // Lookups, reports and log lines accumulate across cases, so each case measures only its own
    // difference.
    const size_t checks_before = bases.telemetry_checks().size();
    const size_t reports_before = audit_lines_with({"| WinTMIP |"}).size();
    const size_t lines_before = c.log_line != nullptr ? count_lines(c.log_line) : 0;
    EXPECT_EQ(verdict(kLocal, kRemote, c.direction), c.allowed);
    EXPECT_EQ(bases.telemetry_checks().size() - checks_before, c.checks);
    EXPECT_EQ(audit_lines_with({"| WinTMIP |"}).size() - reports_before, c.reports);
    if (c.log_line != nullptr) {
      EXPECT_EQ(count_lines(c.log_line) - lines_before, 1u);
    }
  }
  // The lookup is made with the remote address and its family, as the first recorded check shows.
  const std::vector<corbel_testing::TelemetryCheck> checks = bases.telemetry_checks();
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0].family, kNetAddrFamilyIPv4);
  EXPECT_EQ(std::memcmp(&checks[0].address, &kRemote, sizeof(NetAddr)), 0);
  // Only the "a block to audit" case produces a denied WinTMIP report.
  EXPECT_EQ(audit_lines_with({"| WinTMIP |", "Access=Denied", "Rem=10.0.0.9:443"}).size(), 1u);
  // The reports that reached user mode carry the list's name as their text.
  EXPECT_EQ(audit_messages_holding(u"telemetry list"), 2u);
}

// A hit to audit whose list has no name, or a name too long for a counted UTF-16 text, is reported
// without the name.
TEST_F(VconnIsAllowedTest, ATelemetryReportWithoutTheListsNameIsStillMade) {
  // With no rules published, every outbound connection reaches the telemetry lookup.
  corbel_testing::InterimExportsDouble bases;
  publish(sd87::writer::ContainerBuilder());
  // An empty name is never converted, because its Length is 0. The 40000-character name needs
  // 80000 UTF-16 bytes, more than a UNICODE_STRING's 16-bit Length can hold, so its conversion
  // fails.
  for (const std::string& name : {std::string(), std::string(40000, 'n')}) {
    bases.add_telemetry_hit(kNetAddrFamilyIPv4, kRemote, 1, name);
    const size_t reports_before = audit_lines_with({"| WinTMIP |", "Access=Allowed"}).size();
    EXPECT_EQ(verdict(kLocal, kRemote, kVconnOutbound), 1);
    EXPECT_EQ(audit_lines_with({"| WinTMIP |", "Access=Allowed"}).size() - reports_before, 1u);
  }
  // Exactly one conversion failure is expected, and it comes from the long name.
  EXPECT_EQ(count_lines("conv_oem_to_ustr_n failed: 0xC0000106"), 1u);
}

// Whether an association exists, whether it is asynchronous and whether its token is known, with
// the verdict, the subject and the log line expected.
struct SubjectCase {
  const char* why;
  bool association;
  bool asynchronous;
  bool known_token;
  UCHAR allowed;
  const char* subject;
  const char* log_line;
};

TEST_F(VconnIsAllowedTest, TheAssociationsUserIsTheSubjectUnlessTheAssociationIsAsynchronousOrTheTokenUnknown) {
  // Alice may connect, anyone else may not; both decisions are reported with their subject.
  sd87::writer::AccessRuleRecord alice_rule = connection_rule(true, true);
  // The first rule allows only the user alice; the second denies and reports everyone else.
  alice_rule.subject_condition(1).user_names(u"alice").policy_modes(1);
  publish(sd87::writer::ContainerBuilder().add(alice_rule).add(connection_rule(false, true)));
  const ULONG64 alice = add_user(u"alice");
  const SubjectCase cases[] = {
      {"the association's user", true, false, true, 1, "Subj=alice", nullptr},
      {"an asynchronous association", true, true, true, 0, "Subj=anonymous",
       "ACCESS_CHECK: SA (SPI=0x00001234) is asynchronous - processing as anonymous"},
      {"a token no longer known", true, false, false, 0, "Subj=anonymous",
       "ACCESS_CHECK: AccessToken 987654 not found - processing as anonymous"},
      {"no association", false, false, true, 0, "Subj=anonymous", nullptr},
  };
  for (const SubjectCase& c : cases) {
    SCOPED_TRACE(c.why);
    Config_Association_Clear();
    // An asynchronous association makes the check use token 0, and token 987654 belongs to no
    // user. Both cases, like the missing association, end with an anonymous subject, which the
    // alice rule refuses.
    if (c.association) add_association(kLocal, kRemote, kVconnOutbound, c.known_token ? alice : 987654, c.asynchronous);
    const size_t reports_before = audit_lines_with({"| TDI&WFP |", c.subject}).size();
    const size_t lines_before = c.log_line != nullptr ? count_lines(c.log_line) : 0;
    EXPECT_EQ(verdict(kLocal, kRemote, kVconnOutbound), c.allowed);
    EXPECT_EQ(audit_lines_with({"| TDI&WFP |", c.subject}).size() - reports_before, 1u);
    if (c.log_line != nullptr) {
      EXPECT_EQ(count_lines(c.log_line) - lines_before, 1u);
    }
  }
}

TEST_F(VconnIsAllowedTest, AFailedReportKeepsTheVerdictAndTheCallSucceeds) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "denied");
    publish(sd87::writer::ContainerBuilder().add(connection_rule(allow, true)));
    const size_t lines_before = count_lines_containing("Report_Access failed: 0x");
    // Failing allocations under this pool tag makes Report_Access fail, while the rule verdict has
    // already been written.
    km::control::fail_allocations(km::pool_tag("taAM"), true);
    EXPECT_EQ(verdict(kLocal, kRemote, kVconnOutbound), allow ? 1 : 0);
    // Allocations are restored before counting, so later reports work again.
    km::control::fail_allocations(km::pool_tag("taAM"), false);
    EXPECT_EQ(count_lines_containing("Report_Access failed: 0x") - lines_before, 1u);
  }
}

// The user's name only labels the report: a name that cannot be copied leaves the report without a
// subject, never the denied connection allowed.
TEST_F(VconnIsAllowedTest, AUserNameThatCannotBeCopiedLeavesTheVerdictAlone) {
  publish(sd87::writer::ContainerBuilder().add(connection_rule(false, true)));
  // Long enough to come from the string owner's pool rather than its size-class caches.
  add_association(kLocal, kRemote, kVconnOutbound, add_user(std::u16string(3000, u'n')), false);
  const size_t reports_before = audit_lines_with({"| TDI&WFP |", "Subj=anonymous", "Access=Denied"}).size();
  const size_t lines_before = count_lines_containing("ustr_dup failed: 0x");
  // Failing allocations under this tag stops the user's name from being copied. The report then
  // names no subject, and the denial is unchanged.
  km::control::fail_allocations(km::pool_tag("tUSn"), true);
  EXPECT_EQ(verdict(kLocal, kRemote, kVconnOutbound), 0);
  km::control::fail_allocations(km::pool_tag("tUSn"), false);
  EXPECT_EQ(count_lines_containing("ustr_dup failed: 0x") - lines_before, 1u);
  EXPECT_EQ(audit_lines_with({"| TDI&WFP |", "Subj=anonymous", "Access=Denied"}).size() - reports_before, 1u);
}

// The null checks come before the verdict is preset to 1, so a refused call leaves allowed
// untouched.
TEST_F(VconnIsAllowedTest, MissingArgumentsAreRefusedBeforeAnyCheck) {
  const ConnClientInfo info = client(1);
  UCHAR allowed = 0xEE;
  EXPECT_EQ(VconnIsConnectionAllowed(nullptr, &kRemote, kVconnOutbound, &info, &allowed), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(VconnIsConnectionAllowed(&kLocal, nullptr, kVconnOutbound, &info, &allowed), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(VconnIsConnectionAllowed(&kLocal, &kRemote, kVconnOutbound, nullptr, &allowed), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(VconnIsConnectionAllowed(&kLocal, &kRemote, kVconnOutbound, &info, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(allowed, 0xEE);
}

}  // namespace
