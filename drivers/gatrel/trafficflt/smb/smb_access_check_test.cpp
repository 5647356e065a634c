// The SMB share and pipe access checks against Corbel running a policy compiled by sd87c: shares
// and pipes allowed and denied, the user of the pair's association, reports, the "dbg3" line, and
// every failure denying with one audit record while each reference is given back.

#include "smb_access_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "common/auto_init.h"
#include "common/log.h"
#include "common/objects.h"
#include "corbel/access_tokens.h"
#include "corbel/associations.h"
#include "corbel/audit.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "testing/common/log_mask.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/audit_file.h"
#include "testing/corbel/quillon_fixture.h"
#include "testing/link_doubles/token_lookup.h"
#include "testing/sd87/net_addr.h"
#include "testing/smb/test_stream.h"
#include "testing/smb_policies/policies.h"
#include "vconn/access_subject.h"

namespace {

using smb_testing::SmbRule;
using smb_testing::SmbTestStream;

// The rule id carried by the rules that report; kReportedRuleText is the form in which the audit
// file's line shows it.
constexpr char kReportedRule[] = "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
// How the audit line prints it.
constexpr char kReportedRuleText[] = "RuleID: '0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D'";

// The one pair every stream and association in these tests uses: the server as the local address
// and the client as the remote one. The audit file prints them as Loc and Rem.
const NetAddr kServer = sd87_testing::net_addr("10.0.0.1", 445, 6);
const NetAddr kClient = sd87_testing::net_addr("192.0.2.7", 50123, 6);

// The references others hold on a reference-counted body of Corbel's.
LONG count_of(PVOID body) { return obj_header(body)->count; }

// Each test publishes its own policy. It then reads what the checks left in three places: the
// debug lines, the audit messages from quillon() and the audit file.
class SmbAccessCheckTest : public corbel_testing::CorbelWithQuillonTest {
 protected:
  void prepare_system() override {
    // The audit file is named before the system starts, so reports and failure audits are also
    // written as lines that audit_lines_with can read.
    platform::registry().put_sz(kCorbelParametersKeyUtf8, "AuditFile", "C:\\audit.log");
  }
  void SetUp() override {
    CorbelWithQuillonTest::SetUp();
    // The memory utilities' auto-init table is run here. TearDown cleans it up only after the
    // token double and the pool failures are reset.
    table_ = mem_testing::registered_table(mem_testing::kMemUtilsTable);
    ASSERT_EQ(process_auto_init_table(table_, AutoInitStepInit, nullptr, FALSE), STATUS_SUCCESS);
    quillon();
  }
  void TearDown() override {
    // This undoes whatever a test may have left set, even a test that stopped at a failed ASSERT:
    // token look-ups answer again and no pool allocation fails. The table is then cleaned up
    // before the base fixture goes down, the reverse of SetUp.
    token_lookup_double::answer_all();
    km::control::reset_pool_failures();
    process_auto_init_table(table_, AutoInitStepCleanup, nullptr, TRUE);
    CorbelWithQuillonTest::TearDown();
  }

  void publish(const std::vector<SmbRule>& rules) {
    ASSERT_EQ(smb_testing::publish_policy(smb_testing::smb_policy(rules)), STATUS_SUCCESS);
    // Runs pending work so the published policy is in place before the test checks anything.
    run_until_idle();
  }

  // The audit file's lines holding every one of `parts`.
  std::vector<std::string> audit_lines_with(std::initializer_list<std::string_view> parts) {
    run_until_idle();
    // The sandbox's path for the C:\audit.log named in prepare_system.
    return corbel_testing::audit_file_lines_with(sandbox_root() / "c" / "audit.log", parts);
  }

  std::vector<smb_testing::AuditMessage> audits() {
    run_until_idle();
    return smb_testing::audit_messages(quillon().messages());
  }
  // The audit events sent since the last call.
  std::vector<smb_testing::AuditMessage> new_audits() {
    // audits() returns every audit message since the fixture began, in order. Dropping the first
    // audits_seen_ leaves the new ones, and the mark then moves past them. Calling this before a
    // check, as the loops do, just sets the mark.
    std::vector<smb_testing::AuditMessage> sent = audits();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(audits_seen_));
    audits_seen_ += sent.size();
    return sent;
  }

  // The references held on the active configuration, the pair's association (-1 without one) and
  // the token (-1 without one), less the look-ups' own.
  struct References {
    LONG cfg;
    LONG association;
    LONG token;
    friend bool operator==(const References&, const References&) = default;
  };
  // Each count has one subtracted for the reference this look-up itself holds while reading. Two
  // calls therefore compare only the references the code under test keeps, and a check that kept
  // one would raise a count. The token is looked up only for a nonzero id; a failed look-up leaves
  // -1.
  static References references(ULONG64 token_id) {
    References held = {-1, -1, -1};
    AuthModCfg* cfg = nullptr;
    EXPECT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
    if (cfg != nullptr) held.cfg = count_of(cfg) - 1;
    Config_Release_Cfg(&cfg);
    ULONG result = 0;
    SecurityAssociation* association = nullptr;
    EXPECT_EQ(Config_Association_LookupByAddresses(50, 1, &kServer, &kClient, 0, nullptr, &result, &association),
              STATUS_SUCCESS);
    if (association != nullptr) {
      held.association = count_of(association) - 1;
      VconnReleaseAssociation(&association);
    }
    const AccessTokenRecord* record = nullptr;
    AccessToken* token = nullptr;
    if (token_id != 0 && LookupAccessTokenByID(token_id, &record, &token) == STATUS_SUCCESS) {
      held.token = count_of(token) - 1;
      ReleaseAccessTokenRef(token);
    }
    return held;
  }

 private:
  std::vector<const AutoInitEntry*> table_;
  size_t audits_seen_ = 0;
};

// A share or a pipe, and its verdict.
struct ObjectCase {
  bool pipe;
  std::u16string name;
  UCHAR denied;
};

TEST_F(SmbAccessCheckTest, SharesAndPipesAllowedAndDeniedByTheirRules) {
  publish({
      {.service = "SMBFolders", .objects = "Docs\\|Pub*", .allow = true},
      {.service = "SMBFolders", .objects = "Secret\\|IPC$\\", .allow = false},
      {.service = "Pipes", .objects = "srvsvc", .allow = true},
      {.service = "Pipes", .objects = "winreg|svcctl", .allow = false},
      {.service = "Pipes", .objects = "", .allow = false},
  });
  const ObjectCase cases[] = {
      {false, u"Docs", 0},   {false, u"Docs\\", 0},    {false, u"docs", 0},    {false, u"Public", 0},
      {false, u"Secret", 1}, {false, u"SECRET\\", 1},  {false, u"IPC$", 1},    {false, u"Other", 0},
      {false, u"\\", 0},     {true, u"srvsvc", 0},     {true, u"\\srvsvc", 0}, {true, u"\\winreg", 1},
      {true, u"svcctl", 1},  {true, u"\\\\winreg", 0}, {true, u"lsarpc", 0},   {true, u"\\", 1},
      {true, u"", 1},
  };
  for (const ObjectCase& c : cases) {
    std::u16string name = c.name;
    SCOPED_TRACE((c.pipe ? "pipe " : "share ") + std::string(name.begin(), name.end()));
    SmbTestStream stream(kServer, kClient);
    const UNICODE_STRING view = smb_testing::unicode_view(name);
    // 0xEE is neither 0 nor 1, so the expectation passes only if the check writes its verdict.
    UCHAR denied = 0xEE;
    const NTSTATUS status = c.pipe ? SMBCheckAccessForPipe(stream.stream(), &view, &denied)
                                   : SMBCheckAccessForShare(stream.stream(), &view, &denied);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(denied, c.denied);
  }
  // A null pipe name is the empty object.
  SmbTestStream stream(kServer, kClient);
  UCHAR denied = 0;
  EXPECT_EQ(SMBCheckAccessForPipe(stream.stream(), nullptr, &denied), STATUS_SUCCESS);
  EXPECT_EQ(denied, 1);
  EXPECT_TRUE(audits().empty()) << "no rule asked for a report, and nothing failed";
}

TEST_F(SmbAccessCheckTest, TheUserOfThePairsTokenIsMatchedByNameAndEveryOtherPeerIsAnonymous) {
  // alice is allowed by the first rule through its user list. Every other user, the anonymous one
  // included, falls to the second rule and is denied.
  publish({
      {.service = "SMBFolders", .objects = "Home\\", .users = "alice;carol", .allow = true},
      {.service = "SMBFolders", .objects = "Home\\", .allow = false},
  });
  const ULONG64 alice = smb_testing::add_user(u"alice");
  const ULONG64 bob = smb_testing::add_user(u"bob");
  // An id no user was added under, so its token look-up answers not found.
  const ULONG64 unknown = bob + 1000;
  const struct {
    const char* what;
    bool association;
    ULONG64 token_id;
    UCHAR denied;
    const char* user;
  } cases[] = {
      {"alice's association", true, alice, 0, "alice"},
      {"bob's association", true, bob, 1, "bob"},
      {"no association", false, 0, 1, "anonymous"},
      {"an association without a token", true, 0, 1, "anonymous"},
      {"an association whose token is unknown", true, unknown, 1, "anonymous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_debug_lines();
    // Each case starts with no associations and then adds the pair's own, if it has one, so no
    // case sees the one before.
    ASSERT_EQ(Config_Association_Clear(), STATUS_SUCCESS);
    if (c.association) smb_testing::add_association(kServer, kClient, c.token_id);
    const References before = references(c.token_id);
    SmbTestStream stream(kServer, kClient);
    std::u16string share = u"Home";
    const UNICODE_STRING view = smb_testing::unicode_view(share);
    UCHAR denied = 0xEE;
    EXPECT_EQ(SMBCheckAccessForShare(stream.stream(), &view, &denied), STATUS_SUCCESS);
    EXPECT_EQ(denied, c.denied);
    // Exactly one dbg3 decision line per check, naming the user the rules were matched against.
    EXPECT_EQ(count_lines(std::string("SMBCheckAccess: svc='SMBFolders' obj='Home\\' user='") + c.user +
                          "' result=" + (c.denied != 0 ? "deny" : "allow")),
              1u);
    // Only the case with the unknown token logs that its token was not found and that it goes on
    // as anonymous.
    EXPECT_EQ(
        count_lines("ACCESS_CHECK: AccessToken " + std::to_string(unknown) + " not found - processing as anonymous"),
        c.token_id == unknown ? 1u : 0u);
    // before was taken after the association was added, so any reference the check kept shows up
    // as a difference.
    EXPECT_EQ(references(c.token_id), before) << "association, token and configuration given back";
  }
  EXPECT_TRUE(audits().empty());
}

TEST_F(SmbAccessCheckTest, ARuleWithReportGivesOneReportAndOneWithoutNone) {
  // Two rules report, one per service; the other two report nothing, whichever verdict they give.
  publish({
      {.service = "SMBFolders", .objects = "Docs\\", .allow = true, .report = true, .rule_id = kReportedRule},
      {.service = "Pipes", .objects = "winreg", .allow = false, .report = true, .rule_id = kReportedRule},
      {.service = "SMBFolders", .objects = "Quiet\\", .allow = false, .report = false},
      {.service = "Pipes", .objects = "srvsvc", .allow = true},
  });
  const ULONG64 alice = smb_testing::add_user(u"alice");
  smb_testing::add_association(kServer, kClient, alice);
  const struct {
    bool pipe;
    std::u16string name;
    UCHAR denied;
    bool reported;
    std::u16string object;
    const char* line_object;
    const char* access;
  } cases[] = {
      {false, u"Docs", 0, true, u"Docs\\", "Obj=Docs\\", "Access=Allowed"},
      {true, u"\\winreg", 1, true, u"winreg", "Obj=winreg", "Access=Denied"},
      {false, u"Quiet", 1, false, u"", "", ""},
      {true, u"srvsvc", 0, false, u"", "", ""},
  };
  for (const auto& c : cases) {
    std::u16string name = c.name;
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    new_audits();
    SmbTestStream stream(kServer, kClient);
    const UNICODE_STRING view = smb_testing::unicode_view(name);
    UCHAR denied = 0xEE;
    EXPECT_EQ(c.pipe ? SMBCheckAccessForPipe(stream.stream(), &view, &denied)
                     : SMBCheckAccessForShare(stream.stream(), &view, &denied),
              STATUS_SUCCESS);
    EXPECT_EQ(denied, c.denied);
    const std::vector<smb_testing::AuditMessage> sent = new_audits();
    ASSERT_EQ(sent.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const smb_testing::AuditMessage& report = sent[0];
    EXPECT_EQ(report.service, c.pipe ? u"Pipes" : u"SMBFolders");
    // The object as checked: a share with its trailing \, a pipe without its leading one.
    EXPECT_EQ(report.object, c.object);
    EXPECT_EQ(report.subject, u"alice");
    // In a report the verdict is 1 for allowed and 0 for denied. The event number is 0, whereas a
    // failure audit carries 1, and the data is eight zero bytes.
    EXPECT_EQ(report.verdict, c.denied == 0 ? 1 : 0);
    EXPECT_EQ(report.number, 0u);
    EXPECT_EQ(report.flags & kAuditInbound, kAuditInbound);
    EXPECT_EQ(report.binary, std::vector<uint8_t>(8, 0));
    // The same report as one audit file line, holding the service, object, user, access, rule id
    // and both addresses.
    EXPECT_EQ(audit_lines_with({c.pipe ? "| Pipes |" : "| SMBFolders |", c.line_object, "Subj=alice", c.access,
                                kReportedRuleText, "Loc=10.0.0.1:445", "Rem=192.0.2.7:50123"})
                  .size(),
              1u);
  }
}

TEST_F(SmbAccessCheckTest, ChecksRunAtDispatchLevel) {
  // The one rule reports and names alice, so the share check at DISPATCH_LEVEL must reach the
  // association, the token, the policy and the report.
  publish({{.service = "SMBFolders", .objects = "Docs\\", .users = "alice", .allow = true, .report = true,
            .rule_id = kReportedRule}});
  smb_testing::add_association(kServer, kClient, smb_testing::add_user(u"alice"));
  SmbTestStream stream(kServer, kClient);
  std::u16string share = u"Docs";
  std::u16string pipe = u"\\srvsvc";
  const UNICODE_STRING share_view = smb_testing::unicode_view(share);
  const UNICODE_STRING pipe_view = smb_testing::unicode_view(pipe);
  UCHAR share_denied = 0xEE;
  UCHAR pipe_denied = 0xEE;
  KIRQL old = PASSIVE_LEVEL;
  // Both checks run at DISPATCH_LEVEL. Their results are kept and compared only after the IRQL is
  // lowered again.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const NTSTATUS share_status = SMBCheckAccessForShare(stream.stream(), &share_view, &share_denied);
  const NTSTATUS pipe_status = SMBCheckAccessForPipe(stream.stream(), &pipe_view, &pipe_denied);
  KeLowerIrql(old);
  EXPECT_EQ(share_status, STATUS_SUCCESS);
  EXPECT_EQ(share_denied, 0);
  EXPECT_EQ(pipe_status, STATUS_SUCCESS);
  EXPECT_EQ(pipe_denied, 0);
  // The pipe srvsvc matches no rule, so it is allowed without a report; only the share reports.
  EXPECT_EQ(new_audits().size(), 1u) << "the share's report";
}

TEST_F(SmbAccessCheckTest, AReportWithoutATokenNamesNoUser) {
  // No association is added, so the check runs as the anonymous user. The rule allows and reports
  // everything, and the report's subject is then empty rather than a name.
  publish({{.service = "SMBFolders", .objects = "*", .allow = true, .report = true, .rule_id = kReportedRule}});
  SmbTestStream stream(kServer, kClient);
  std::u16string share = u"Docs";
  const UNICODE_STRING view = smb_testing::unicode_view(share);
  UCHAR denied = 0xEE;
  EXPECT_EQ(SMBCheckAccessForShare(stream.stream(), &view, &denied), STATUS_SUCCESS);
  EXPECT_EQ(denied, 0);
  const std::vector<smb_testing::AuditMessage> sent = audits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].subject, u"");
}

// One failure inside the check, and how it shows in the log.
struct FailureCase {
  const char* what;
  ULONG failing_query;  // 0: none
  NTSTATUS failure;
  // The stream offers no connection query at all, so its first query, the direction, fails with
  // STATUS_NOT_SUPPORTED.
  bool without_get_param;
  bool broken_address;  // the remote address of a family no association list holds
  bool token_failure;   // the token look-up fails otherwise than "not found"
  const char* service;  // null: "SMBFolders"
  const char* line;
};

TEST_F(SmbAccessCheckTest, EachFailureDeniesWithOneAuditRecordOfItsStatusAndGivesEverythingBack) {
  // Every object is allowed, so a denial can only come from the failure being tested.
  publish({{.service = "SMBFolders", .objects = "*", .allow = true}});
  const ULONG64 alice = smb_testing::add_user(u"alice");
  smb_testing::add_association(kServer, kClient, alice);
  // Each case breaks exactly one step: the stream's direction, its local or remote address, the
  // stream's queries as a whole, the association look-up, the token look-up, or the rule check
  // itself through an unknown service.
  const FailureCase cases[] = {
      {"the direction", kFFStreamParamIsInbound, STATUS_NOT_FOUND, false, false, false, nullptr,
       "ff_stream_get_connection_params(effsparamIsInbound) failed: 0xC0000225"},
      {"the local address", kFFStreamParamLocalAddr, STATUS_INVALID_DEVICE_STATE, false, false, false, nullptr,
       "ff_stream_get_connection_params(effsparamLocalAddr) failed: 0xC0000184"},
      {"the remote address", kFFStreamParamRemoteAddr, STATUS_NOT_FOUND, false, false, false, nullptr,
       "ff_stream_get_connection_params(effsparamRemoteAddr) failed: 0xC0000225"},
      {"a stream without queries", 0, STATUS_NOT_SUPPORTED, true, false, false, nullptr,
       "ff_stream_get_connection_params(effsparamIsInbound) failed: 0xC00000BB"},
      {"the association look-up", 0, STATUS_UNSUCCESSFUL, false, true, false, nullptr,
       "Config_Association_LookupByAddresses failed: 0xC0000001"},
      {"the token look-up", 0, STATUS_INSUFFICIENT_RESOURCES, false, false, true, nullptr,
       "LookupAccessTokenByID failed: 0xC000009A"},
      {"a service the dictionary lacks", 0, STATUS_UNSUCCESSFUL, false, false, false, "NoSuchService",
       "Config_AccessRule_CheckEx failed: 0xC0000001"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    clear_debug_lines();
    new_audits();
    const References before = references(alice);
    SmbTestStream stream(kServer, kClient);
    if (c.failing_query != 0) stream.fail_query(c.failing_query, c.failure);
    if (c.without_get_param) stream.lack_get_param();
    if (c.broken_address) stream.remote.family = 0x77;
    if (c.token_failure) token_lookup_double::fail_with(c.failure);
    const std::string service_name = c.service != nullptr ? c.service : "SMBFolders";
    const std::u16string service(service_name.begin(), service_name.end());
    std::u16string object = u"Docs\\";
    const UNICODE_STRING view = smb_testing::unicode_view(object);
    UCHAR denied = 0xEE;
    // SMBCheckAccess is called directly so the service can be one the dictionary lacks.
    EXPECT_EQ(SMBCheckAccess(stream.stream(), service.c_str(), &view, &denied), STATUS_SUCCESS);
    // Token look-ups answer again right after the check, so the references() call below can find
    // alice's token.
    token_lookup_double::answer_all();
    EXPECT_EQ(denied, 1);

    const std::vector<smb_testing::AuditMessage> sent = new_audits();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].service, service);
    EXPECT_EQ(sent[0].object, u"Docs\\");
    // Whichever step failed, the audit names no user and carries verdict 0 and event number 1.
    EXPECT_EQ(sent[0].subject, u"");
    EXPECT_EQ(sent[0].verdict, 0);
    EXPECT_EQ(sent[0].number, 1u);
    EXPECT_EQ(sent[0].flags & kAuditInbound, kAuditInbound);
    // The audit's data is the status as four bytes in the machine's byte order, the layout memcpy
    // gives the ULONG.
    const ULONG status = static_cast<ULONG>(c.failure);
    std::vector<uint8_t> status_bytes(4);
    std::memcpy(status_bytes.data(), &status, 4);
    EXPECT_EQ(sent[0].binary, status_bytes);
    // Each failure logs its own step's line and the check's summary line exactly once, and no
    // decision line, since no decision was reached.
    EXPECT_EQ(count_lines(c.line), 1u);
    char failed[64];
    std::snprintf(failed, sizeof(failed), "SMBCheckAccess failed: 0x%08X", status);
    EXPECT_EQ(count_lines(failed), 1u);
    EXPECT_EQ(count_lines_containing("SMBCheckAccess: svc="), 0u) << "no decision was made";
    EXPECT_EQ(references(alice), before) << "association, token and configuration given back";
  }
}

TEST_F(SmbAccessCheckTest, TheDecisionLineIsBuiltOnlyWithItsLevelOn) {
  publish({{.service = "Pipes", .objects = "*", .allow = false}});
  // The fixed allocator tagged tbtf. Its lookaside counts every allocation, so an unchanged count
  // shows that no buffer was taken.
  const FixedAlloc* page_buffers = mem_testing::registered_fixed_alloc("tbtf");
  ASSERT_NE(page_buffers, nullptr);
  const auto buffers_taken = [&] { return mem_testing::lookaside_of(page_buffers).TotalAllocates; };
  // A pipe name with a character outside ASCII; the decision line prints é as ?.
  std::u16string pipe = u"\\caf\u00e9";
  const UNICODE_STRING view = smb_testing::unicode_view(pipe);

  // Every level of the 0x3F mask except dbg3.
  common_testing::set_log_mask(0x3F & ~LOG_LEVEL_DBG3);
  const auto before = buffers_taken();
  SmbTestStream quiet(kServer, kClient);
  UCHAR denied = 0;
  EXPECT_EQ(SMBCheckAccessForPipe(quiet.stream(), &view, &denied), STATUS_SUCCESS);
  EXPECT_EQ(denied, 1);
  // The denial is still made with dbg3 off; only the building of the decision line's text is
  // skipped.
  EXPECT_EQ(buffers_taken(), before) << "no text built";
  EXPECT_EQ(count_lines_containing("SMBCheckAccess: "), 0u);

  common_testing::set_log_mask(0x3F);
  SmbTestStream traced(kServer, kClient);
  EXPECT_EQ(SMBCheckAccessForPipe(traced.stream(), &view, &denied), STATUS_SUCCESS);
  // With dbg3 on, building the line takes at least one tbtf buffer.
  EXPECT_GT(buffers_taken(), before);
  const std::vector<std::string> lines = debug_lines();
  const auto line = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("SMBCheckAccess: ") != std::string::npos; });
  ASSERT_NE(line, lines.end());
  EXPECT_TRUE(line->ends_with("| dbg3 | SMBCheckAccess: svc='Pipes' obj='caf?' user='anonymous' result=deny")) << *line;
}

TEST_F(SmbAccessCheckTest, ADecoratedObjectThatCannotBeBuiltFailsWithoutACheck) {
  publish({{.service = "SMBFolders", .objects = "*", .allow = true}});
  SmbTestStream stream(kServer, kClient);
  // The longest text a counted string holds, and one character more with the suffix.
  std::u16string longest(0xFFFE / sizeof(WCHAR), u'x');
  const UNICODE_STRING view = smb_testing::unicode_view(longest);
  UCHAR denied = 0xEE;
  // The text is 32767 characters, 0xFFFE bytes. With a null suffix it still fits a counted string,
  // and the allow-all rule allows it.
  EXPECT_EQ(SMBCheckAccessForObjDecorated(stream.stream(), &view, nullptr, &denied), STATUS_SUCCESS);
  EXPECT_EQ(denied, 0);
  denied = 0xEE;
  EXPECT_EQ(SMBCheckAccessForShare(stream.stream(), &view, &denied), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(denied, 1);
  EXPECT_EQ(count_lines("SMBCheckAccessForObjDecorated failed: 0xC0000023"), 1u);

  // With every tbtf allocation failing, even a short share cannot get its scratch buffer.
  km::control::fail_allocations(km::pool_tag("tbtf"), true);
  std::u16string share = u"Docs";
  const UNICODE_STRING short_view = smb_testing::unicode_view(share);
  denied = 0xEE;
  EXPECT_EQ(SMBCheckAccessForShare(stream.stream(), &short_view, &denied), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(denied, 1);
  EXPECT_EQ(count_lines("SMBCheckAccessForObjDecorated failed: 0xC000009A"), 1u);
  km::control::fail_allocations(km::pool_tag("tbtf"), false);
  // Only the first call reached the stream; the two failed calls stopped before any connection
  // query. Unlike failures inside SMBCheckAccess, they also sent no audit.
  EXPECT_EQ(stream.queries(kFFStreamParamIsInbound), 1) << "only the first check was made";
  EXPECT_TRUE(audits().empty());
}

TEST_F(SmbAccessCheckTest, ADecoratedObjectJoinsItsSuffix) {
  // The rule names only the joined text Docs\sub$. Without the suffix, Docs\sub matches no rule
  // and is allowed.
  publish({{.service = "SMBFolders", .objects = "Docs\\sub$", .allow = false}});
  SmbTestStream stream(kServer, kClient);
  std::u16string object = u"Docs\\sub";
  const UNICODE_STRING view = smb_testing::unicode_view(object);
  UCHAR denied = 0xEE;
  EXPECT_EQ(SMBCheckAccessForObjDecorated(stream.stream(), &view, u"$", &denied), STATUS_SUCCESS);
  EXPECT_EQ(denied, 1);
  EXPECT_EQ(SMBCheckAccessForObjDecorated(stream.stream(), &view, nullptr, &denied), STATUS_SUCCESS);
  EXPECT_EQ(denied, 0);
}

// What the seam was asked, and its answer.
struct SeamCall {
  std::u16string service;
  std::u16string object;
};
// A global, because the seam is a plain function pointer with no context argument; the test that
// installs the seam clears it first.
std::vector<SeamCall> gSeamCalls;

NTSTATUS DenyThroughSeam(FFStream* /*stream*/, PCWSTR service, const UNICODE_STRING* object, UCHAR* denied) {
  // Length counts bytes, so half of it is the number of characters; a null object is recorded as
  // -.
  gSeamCalls.push_back({service, object != nullptr ? std::u16string(object->Buffer, object->Length / 2) : u"-"});
  *denied = 1;
  return STATUS_SUCCESS;
}

TEST_F(SmbAccessCheckTest, TheSeamAnswersInsteadOfThePolicyWithoutReport) {
  publish({{.service = "SMBFolders", .objects = "Docs\\", .allow = true, .report = true}});
  gSeamCalls.clear();
  gSmbAccessCheckSeam = DenyThroughSeam;
  SmbTestStream stream(kServer, kClient);
  std::u16string docs = u"Docs";
  const UNICODE_STRING share = smb_testing::unicode_view(docs);
  UCHAR denied = 0;
  EXPECT_EQ(SMBCheckAccessForShare(stream.stream(), &share, &denied), STATUS_SUCCESS);
  EXPECT_EQ(denied, 1);
  EXPECT_EQ(SMBCheckAccessForPipe(stream.stream(), nullptr, &denied), STATUS_SUCCESS);
  // The seam is cleared before the ASSERT below, so a failed assertion cannot leave it set for
  // later tests.
  gSmbAccessCheckSeam = nullptr;
  ASSERT_EQ(gSeamCalls.size(), 2u);
  EXPECT_EQ(gSeamCalls[0].service, u"SMBFolders");
  EXPECT_EQ(gSeamCalls[0].object, u"Docs\\");
  EXPECT_EQ(gSeamCalls[1].service, u"Pipes");
  EXPECT_TRUE(audits().empty());
  // Without the seam the policy decides again.
  EXPECT_EQ(SMBCheckAccessForShare(stream.stream(), &share, &denied), STATUS_SUCCESS);
  EXPECT_EQ(denied, 0);
}

}  // namespace
