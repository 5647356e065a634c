// Access checks: the facts fetched for a rule (the process of the traffic through the callbacks or
// the connection helper, its SIDs and path, the payload window, the accessors of expressions), each
// once per check; a fact that cannot be had fails its rule and the walk goes on. Payload patterns
// of both kinds, and checks on several threads at DISPATCH_LEVEL while refreshes replace the
// snapshot.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "access_check_test_support.h"
#include "base/registry.h"
#include "common/bytes.h"
#include "corbel/access_checks.h"
#include "corbel/driver.h"
#include "km/control/process.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/status.h"
#include "policy/rules/access_check_processes.h"
#include "policy/rules/access_rules.h"
#include "records/access_tokens.h"
#include "sd87/access_rule_writer.h"
#include "testing/common/system_threads.h"
#include "testing/kernel/process_fixtures.h"
#include "testing/kernel/token_fixtures.h"
#include "testing/sd87/faults.h"
#include "testing/vconn_helper/vconn_helper_double.h"

namespace {

using namespace check_testing;
using sd87::writer::Bytes;
using sd87::writer::text_pattern_item;
using sd87::writer::utf16_pattern_item;
using vconn_helper_testing::Answer;
using vconn_helper_testing::VConnHelperDouble;

// Runs access checks through the fixture's decided_by helper to pin down how the facts a rule
// needs are gathered: the process behind the traffic (from the callback block, from handed-in
// process routines, or from the connection-helper double), its SIDs and image path, the payload
// window and the expression accessors. PreparedFacts supplies these through fill routines, counts
// each routine's calls in calls, and can force one to fail through fail. check_rule(n) gives a
// rule whose result is n. Most cases load the rule under test before a catch-all check_rule(2), so
// a decision of 1 means the rule held and 2 means it failed, by mismatch or by a missing fact. The
// last test runs checks on several threads while refreshes switch the registry-backed snapshot
// between two containers.
constexpr ULONG64 kSystemPid = 4;
// Serves as a PID that no test process has, so a lookup by it is expected to fail.
constexpr ULONG64 kNoSuchPid = 0x7FFFFFF0;

// The SIDs of the interactive user's token (testing/kernel/token_fixtures.h), in binary form.
Bytes user_sid_bytes() { return access_token_records::sid_bytes(5, {21, 1004336348, 1177238915, 682003330, 1001}); }
// Differs from the user SID only in its last sub-authority; the "a group SID" case expects the
// test process to match it, so the interactive token must carry it among its groups.
Bytes domain_users_sid_bytes() {
  return access_token_records::sid_bytes(5, {21, 1004336348, 1177238915, 682003330, 513});
}
// A SID the test token does not hold, so a rule listing only it fails its SID test.
Bytes other_sid_bytes() { return access_token_records::sid_bytes(5, {21, 9, 9, 9, 1001}); }

// Gives each test a token for the interactive user, with logon ID 0x3E7A, which the processes
// built by app() run under.
class AccessCheckFactsTest : public AccessCheckTest {
 protected:
  // A failed ASSERT here ends set-up, and gtest then skips the test body, so every test can rely
  // on token_ being set.
  void SetUp() override {
    AccessCheckTest::SetUp();
    token_ = testing_support::make_token(testing_support::interactive_token_spec(LUID{0x3E7A, 0}));
    ASSERT_NE(token_, nullptr);
  }
  // Releases the token before the base tear-down, while the environment the base set up still
  // exists.
  void TearDown() override {
    token_.reset();
    AccessCheckTest::TearDown();
  }

  // The user's program, started by System; its record is built unless `load_image` is false on
  // the plain notification path.
  km::control::ProcessSpec app(bool load_image = true) const {
    km::control::ProcessSpec spec;
    spec.parent_process_id = kSystemPid;
    spec.token = token_.get();
    spec.image_file = u"C:\\Program Files\\App\\app.exe";
    spec.command_line = u"app.exe --run";
    spec.load_image_at_creation = load_image;
    return spec;
  }

  // Owns the token; app() lends it through token_.get(), so it must outlive every TestProcess, and
  // those are test-body locals that are gone before TearDown.
  testing_support::ObjectHolder token_;
};

// ---- Each fact once per check

TEST_F(AccessCheckFactsTest, EachFactIsFetchedOncePerCheck) {
  testing_support::TestProcess process(app());
  ASSERT_NE(process.get(), nullptr);
  // Rules 1 and 2 need the payload and fail on "GET", rule 3 needs the image path, rule 4 the
  // accessors (its expression is false), rule 5 the SIDs, and rule 6 both the path and the
  // accessors. The walk reaches rule 6 having needed every fact more than once, yet each fill
  // routine may run only once.
  ASSERT_EQ(
      load_rules({check_rule(1).payload_patterns({text_pattern_item("none")}),
                  check_rule(2).payload_patterns({text_pattern_item("nothing")}),
                  check_rule(3).application_include({u"*\\OTHER.EXE"}),
                  check_rule(4).expression("(eq (i32 1) (i32 2))"), check_rule(5).process_sids({other_sid_bytes()}),
                  check_rule(6).expression("(eq (i32 1) (i32 1))").application_include({u"*\\app.exe"})}),
      STATUS_SUCCESS);
  PreparedFacts facts;
  facts.payload = {'G', 'E', 'T'};
  facts.pid = process.id();
  EXPECT_EQ(decided_by(1, nullptr, facts.get()), 6u);
  // calls is indexed by the routine's code; a count of two would mean a fact already in the block
  // was fetched again.
  EXPECT_EQ(facts.calls[AccessCheckFetchPayload], 1);
  EXPECT_EQ(facts.calls[AccessCheckFillProcessId], 1);
  EXPECT_EQ(facts.calls[AccessCheckFillAccessors], 1);
  EXPECT_EQ(facts.calls[AccessCheckFillAccessorContext], 1);

  // A block filled beforehand is not asked again.
  PreparedFacts ready;
  // The ready flags say the block's process and accessor fields are already filled, so the check
  // must take them as they are and call none of the three fill routines; the payload routine is
  // not counted here.
  AccessCheckCallbacks* callbacks = ready.get();
  callbacks->process_id = process.id();
  callbacks->process_ready = 1;
  callbacks->accessors_ready = 1;
  callbacks->accessor_context_ready = 1;
  EXPECT_EQ(decided_by(1, nullptr, callbacks), 6u);
  EXPECT_EQ(ready.calls[AccessCheckFillProcessId] + ready.calls[AccessCheckFillAccessors] +
                ready.calls[AccessCheckFillAccessorContext],
            0);
}

TEST_F(AccessCheckFactsTest, ProcessSidsAndApplications) {
  testing_support::TestProcess process(app());
  ASSERT_NE(process.get(), nullptr);
  struct Case {
    const char* why;
    AccessRuleRecord rule;
    bool passes;
  };
  // Each case puts the rule under test before a catch-all rule 2, so passes maps to result 1 and a
  // failure maps to 2. The application cases compare the image path C:\Program Files\App\app.exe
  // with the patterns regardless of case, and an exclude match beats an include match.
  const std::vector<Case> cases = {
      {"the user SID", check_rule(1).process_sids({other_sid_bytes(), user_sid_bytes()}), true},
      {"a group SID", check_rule(1).process_sids({domain_users_sid_bytes()}), true},
      {"no SID of the process", check_rule(1).process_sids({other_sid_bytes()}), false},
      {"a user-SID item is no process SID",
       [] {
         // sid_item(1, ...) tags the item as a user SID. Placed in the process-SID array it must
         // not match, even though its bytes are the process's own user SID.
         AccessRuleRecord rule = check_rule(1);
         rule.array(sd87::writer::access_rule::kProcessSids, {sd87::writer::sid_item(1, user_sid_bytes())});
         return rule;
       }(),
       false},
      {"an included path, case-insensitive", check_rule(1).application_include({u"c:\\program files\\*"}), true},
      {"not included", check_rule(1).application_include({u"*\\other.exe"}), false},
      {"included and excluded", check_rule(1).application_include({u"*"}).application_exclude({u"*\\APP.EXE"}), false},
      {"mode 1: every application but the excluded", check_rule(1).application_exclude({u"*\\OTHER.EXE"}), true},
      {"mode 0 with no list holds nothing", check_rule(1).application_mode(0), false},
      {"mode 3 with no list: included and excluded", check_rule(1).application_mode(3), false},
      {"mode 2 with an include list", check_rule(1).application_mode(2).application_include({u"*APP.EXE"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // load_rules replaces the whole rule set, so no case sees an earlier case's rule.
    ASSERT_EQ(load_rules({c.rule, check_rule(2)}), STATUS_SUCCESS);
    PreparedFacts facts;
    facts.pid = process.id();
    EXPECT_EQ(decided_by(1, nullptr, facts.get()), c.passes ? 1u : 2u);
  }
}

// ---- Facts that cannot be had fail the rule; the next rule decides

TEST_F(AccessCheckFactsTest, FailingPreparationFailsTheRuleOnly) {
  testing_support::TestProcess process(app());
  ASSERT_NE(process.get(), nullptr);
  struct Case {
    const char* why;
    AccessRuleRecord rule;
    ULONG failing;
    const char* logged;
  };
  // failing names the fill routine that is forced to fail, and logged names the one debug line its
  // failure must write. Both process cases log the same line, whether the path or the SIDs needed
  // the process.
  const std::vector<Case> cases = {
      {"process ID", check_rule(1).application_include({u"*"}), AccessCheckFillProcessId,
       "Error accessing packet process information"},
      {"process ID for SIDs", check_rule(1).process_sids({user_sid_bytes()}), AccessCheckFillProcessId,
       "Error accessing packet process information"},
      {"payload", check_rule(1).payload_patterns({text_pattern_item("x")}), AccessCheckFetchPayload,
       "Error accessing packet data"},
      {"accessors", check_rule(1).expression("(eq (i32 1) (i32 1))"), AccessCheckFillAccessors,
       "Error accessing expression evaluation callbacks"},
      {"accessor context", check_rule(1).expression("(eq (i32 1) (i32 1))"), AccessCheckFillAccessorContext,
       "Error accessing expression evaluation callbacks context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(load_rules({c.rule, check_rule(2)}), STATUS_SUCCESS);
    // Clears earlier lines, so the count of exactly one belongs to this check.
    clear_debug_lines();
    PreparedFacts facts;
    facts.payload = {'x'};
    facts.pid = process.id();
    // Only the marked routine reports failure; rule 2 needs no fact and still decides.
    facts.fail[c.failing] = true;
    AccessCheckCallbacks* callbacks = facts.get();
    EXPECT_EQ(decided_by(1, nullptr, callbacks), 2u);
    EXPECT_EQ(logged(c.logged), 1u);
    // Called once: the failure is not retried within the check.
    EXPECT_EQ(facts.calls[c.failing], 1);
    // After a failed fetch the window length must read 0, so nothing later treats a window that
    // was never filled as data.
    if (c.failing == AccessCheckFetchPayload) {
      EXPECT_EQ(callbacks->payload_window_length, 0u);
    }
  }
}

TEST_F(AccessCheckFactsTest, AProcessIdOfTheCallbacksWithoutRoutineIsTaken) {
  testing_support::TestProcess process(app());
  ASSERT_NE(process.get(), nullptr);
  ASSERT_EQ(load_rules({check_rule(1).application_include({u"*\\APP.EXE"}), check_rule(2)}), STATUS_SUCCESS);
  // A zeroed block has no fill routines and no ready flags, yet the process_id set in it is taken
  // as the process, so the path test passes and rule 1 decides.
  AccessCheckCallbacks callbacks = {};
  callbacks.process_id = process.id();
  EXPECT_EQ(decided_by(1, nullptr, &callbacks), 1u);
}

TEST_F(AccessCheckFactsTest, AnUnknownProcessFailsTheRule) {
  // Both tests need the process. For a PID that no process has, each logs one lookup error and
  // fails its rule, leaving rule 2 to decide.
  for (const AccessRuleRecord& rule :
       {check_rule(1).application_include({u"*"}), check_rule(1).process_sids({user_sid_bytes()})}) {
    ASSERT_EQ(load_rules({rule, check_rule(2)}), STATUS_SUCCESS);
    clear_debug_lines();
    PreparedFacts facts;
    facts.pid = kNoSuchPid;
    EXPECT_EQ(decided_by(1, nullptr, facts.get()), 2u);
    EXPECT_EQ(containing("Error looking for process("), 1u);
  }
}

// A process monitor of the test's own: one made-up process for any PID, without a record yet.
struct ProcessRoutinesDouble {
  static inline UCHAR process = 0;  // stands for the process object
  // The counters are static because the routines are plain function pointers with no context; each
  // case resets them before its check.
  static inline ULONG64 asked_pid = 0;
  static inline int finds = 0;
  static inline int records = 0;
  static inline int releases = 0;

  // Returns the same address for any PID, so the lookup never fails and the check goes on to ask
  // for the record.
  static ProcessMonInfo* find(ULONG64 pid) {
    asked_pid = pid;
    ++finds;
    return reinterpret_cast<ProcessMonInfo*>(&process);
  }
  // Counts only calls given the pointer find returned, and answers null, so the process is found
  // but has no record.
  static const ProcessNotifyRecord* record(ProcessMonInfo* found) {
    records += found == reinterpret_cast<ProcessMonInfo*>(&process) ? 1 : 0;
    return nullptr;
  }
  // Counts matching releases; the test expects one release per find, so a found process is
  // released even when its record is missing.
  static VOID release(ProcessMonInfo* found) {
    releases += found == reinterpret_cast<ProcessMonInfo*>(&process) ? 1 : 0;
  }
  // Handed to AccessCheck_SetProcessRoutines by address; being static constexpr, it lives for the
  // whole run.
  static constexpr AccessCheckProcessRoutines kTable = {find, record, release};
};

TEST_F(AccessCheckFactsTest, TheProcessComesFromTheRoutinesHandedIn) {
  ASSERT_EQ(load_rules({check_rule(1).application_include({u"*"}), check_rule(2)}), STATUS_SUCCESS);
  struct Case {
    const char* name;
    const AccessCheckProcessRoutines* routines;
    int uses;             // of each routine
    size_t lookup_lines;  // "Error looking for process(...) information"
    size_t path_lines;    // "Error looking for process(...) path information"
  };
  // With the double the lookup succeeds but yields no record, so only the path line is logged.
  // With nullptr no routine is called and the lookup line is logged instead. Either way rule 1
  // fails and rule 2 decides.
  const Case cases[] = {{"the test's own", &ProcessRoutinesDouble::kTable, 1, 0, 1}, {"none", nullptr, 0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The routines are process-wide state for the check, so each case sets its own before
    // checking.
    AccessCheck_SetProcessRoutines(c.routines);
    ProcessRoutinesDouble::asked_pid = 0;
    ProcessRoutinesDouble::finds = ProcessRoutinesDouble::records = ProcessRoutinesDouble::releases = 0;
    clear_debug_lines();
    PreparedFacts facts;
    facts.pid = kNoSuchPid;
    EXPECT_EQ(decided_by(1, nullptr, facts.get()), 2u);
    EXPECT_EQ(ProcessRoutinesDouble::finds, c.uses);
    // asked_pid stays 0 when find is not called, as in the "none" case.
    EXPECT_EQ(ProcessRoutinesDouble::asked_pid, c.uses != 0 ? kNoSuchPid : 0);
    EXPECT_EQ(ProcessRoutinesDouble::records, c.uses);
    EXPECT_EQ(ProcessRoutinesDouble::releases, c.uses);
    // The PID is printed as 16 hex digits, so kNoSuchPid appears as 000000007FFFFFF0 in both
    // lines.
    EXPECT_EQ(logged("process(000000007FFFFFF0) information"), c.lookup_lines);
    EXPECT_EQ(logged("process(000000007FFFFFF0) path information"), c.path_lines);
  }
}

// Removes PsSetCreateProcessNotifyRoutineEx from the simulated system, so the driver uses the
// plain notification path, where a process started with app(false) gets no record.
class AccessCheckPlainPathTest : public AccessCheckFactsTest {
 protected:
  void prepare_system() override { km::control::set_system_routine("PsSetCreateProcessNotifyRoutineEx", nullptr); }
};

TEST_F(AccessCheckPlainPathTest, AProcessWithoutRecordFailsTheRule) {
  testing_support::TestProcess process(app(false));
  ASSERT_NE(process.get(), nullptr);
  struct Case {
    AccessRuleRecord rule;
    size_t path_lines;  // the application test says why; the SID test has no line of its own
  };
  const std::vector<Case> cases = {{check_rule(1).application_include({u"*"}), 1},
                                   {check_rule(1).process_sids({user_sid_bytes()}), 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(load_rules({c.rule, check_rule(2)}), STATUS_SUCCESS);
    clear_debug_lines();
    PreparedFacts facts;
    facts.pid = process.id();
    // Both rules need the process record that the plain path never built, so each fails and rule 2
    // decides.
    EXPECT_EQ(decided_by(1, nullptr, facts.get()), 2u);
    EXPECT_EQ(logged("path information"), c.path_lines);
  }
}

// ---- The process through the connection helper

TEST_F(AccessCheckFactsTest, WithoutCallbacksTheConnectionHelperNamesTheProcess) {
  testing_support::TestProcess process(app());
  ASSERT_NE(process.get(), nullptr);
  // The helper double deals in 32-bit PIDs, so the process ID is narrowed.
  const auto pid = static_cast<ULONG>(process.id());
  // Rule 1 wants another image and rule 2 wants this one. When the helper names the test process,
  // rule 2 decides. When the helper names no client, fails, or names an unknown PID, both fail and
  // the catch-all rule 3 decides.
  ASSERT_EQ(load_rules({check_rule(1).application_include({u"*\\OTHER.EXE"}),
                        check_rule(2).application_include({u"*\\APP.EXE"}), check_rule(3)}),
            STATUS_SUCCESS);
  struct Case {
    const char* why;
    Answer answer;
    ULONG first;
    ULONG second;
    ULONG expected;
    const char* logged;  // null: nothing
  };
  const Case cases[] = {
      {"the first client", Answer::FirstClient, pid, 0, 2, nullptr},
      {"the first of two", Answer::BothClients, pid, 8, 2, nullptr},
      {"the second when the first is empty", Answer::SecondClient, 8, pid, 2, nullptr},
      {"no client", Answer::NoClient, pid, pid, 3, "Unable to retrieve process information"},
      {"a failing query", Answer::Failure, pid, pid, 3, "Unable to retrieve process information"},
      {"an unknown process", Answer::FirstClient, static_cast<ULONG>(kNoSuchPid), 0, 3, "information"},
  };
  // Constructing the double registers it as the connection helper, and it stays registered through
  // every case; status reports that registration.
  VConnHelperDouble helper;
  ASSERT_EQ(helper.status(), STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    clear_debug_lines();
    helper.answer(c.answer, c.first, c.second);
    // requests() accumulates across cases, so its size is compared with the count taken before
    // this check.
    const size_t before = helper.requests().size();
    EXPECT_EQ(decided_by(1), c.expected);
    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), before + 1) << "one query for the two rules that need the process";
    // The query must carry the fixture's local and remote addresses byte for byte, and a direction
    // hint with every bit set.
    EXPECT_EQ(std::memcmp(&requests.back().local, &local_, sizeof local_), 0);
    EXPECT_EQ(std::memcmp(&requests.back().remote, &remote_, sizeof remote_), 0);
    EXPECT_EQ(requests.back().direction_hint, 0xFFFFFFFFu);
    if (c.logged != nullptr) {
      EXPECT_GE(logged(c.logged), 1u);
    }
  }
}

TEST_F(AccessCheckFactsTest, WithoutConnectionHelperTheRuleFails) {
  ASSERT_EQ(load_rules({check_rule(1).application_include({u"*"}), check_rule(2)}), STATUS_SUCCESS);
  // There are no callbacks and no registered helper, so getting the query routine fails and the
  // status is logged; rule 1 fails and rule 2 decides.
  EXPECT_EQ(decided_by(1), 2u);
  EXPECT_EQ(logged("Getting connections query routine failed: 0xC0000225"), 1u);
  // A second double is refused, as a second registration of the helper is.
  VConnHelperDouble first;
  ASSERT_EQ(first.status(), STATUS_SUCCESS);
  // first is still registered while second is built.
  VConnHelperDouble second;
  EXPECT_EQ(second.status(), STATUS_OBJECT_NAME_COLLISION);
}

// ---- Items that do not fit their record

TEST_F(AccessCheckFactsTest, MalformedItemsNeverMatch) {
  using sd87_testing::ItemFault;
  namespace field = sd87::writer::access_rule;
  testing_support::TestProcess process(app());
  ASSERT_NE(process.get(), nullptr);
  // A user record holding the user SID, for the user-SID case, which tests the subject against
  // this record rather than the process.
  const Bytes user_record = access_token_records::RecordBuilder().user_name(u"u").user_sid(user_sid_bytes()).build();
  const auto* user = reinterpret_cast<const AccessTokenRecord*>(user_record.data());
  struct Case {
    const char* why;
    uint32_t ref;
    std::vector<Bytes> items;
    uint32_t subject;  // the subject condition: 1 for the user-SID cases
  };
  const std::vector<Case> cases = {
      {"a user SID", field::kUserSids, {sd87::writer::sid_item(1, user_sid_bytes())}, 1},
      {"a process SID", field::kProcessSids, {sd87::writer::sid_item(2, user_sid_bytes())}, 0},
      {"an 8-bit pattern", field::kPayloadPatterns, {text_pattern_item("GET")}, 0},
      {"a UTF-16 pattern", field::kPayloadPatterns, {utf16_pattern_item(u"G*")}, 0},
      {"an application pattern", field::kApplicationInclude, {sd87::writer::utf16(u"*APP.EXE")}, 0},
  };
  const ItemFault faults[] = {ItemFault::SidPastVariablePart, ItemFault::ElementOutsideArray,
                              ItemFault::TableBeyondArray, ItemFault::PatternOverlong, ItemFault::PatternCountWraps};
  for (const Case& c : cases) {
    for (ItemFault fault : faults) {
      // Skips faults that apply to one kind of item only: the SID fault applies only to SID items,
      // and the two pattern faults only to payload patterns. The remaining faults run against
      // every case.
      const bool sid = c.ref == field::kUserSids || c.ref == field::kProcessSids;
      const bool pattern = c.ref == field::kPayloadPatterns;
      if ((fault == ItemFault::SidPastVariablePart && !sid) ||
          ((fault == ItemFault::PatternOverlong || fault == ItemFault::PatternCountWraps) && !pattern)) {
        continue;
      }
      SCOPED_TRACE(testing::Message() << c.why << ", fault " << static_cast<int>(fault));
      // Each fault first runs with ItemFault::None, proving the same items match so rule 1
      // decides. With the fault applied, the broken item must not match, so rule 2 decides.
      for (ItemFault applied : {ItemFault::None, fault}) {
        // c.subject of 1 makes the user-SID case test the subject against user; the other cases
        // pass 0.
        AccessRuleRecord rule = check_rule(1).subject_condition(c.subject).policy_modes(1);
        sd87_testing::set_broken_array(rule, c.ref, c.items, applied);
        ASSERT_EQ(load_rules({rule, check_rule(2)}), STATUS_SUCCESS);
        PreparedFacts facts;
        facts.pid = process.id();
        // The UTF-16 pattern "G*" needs the code unit G (bytes 'G', 0) at the start, which this
        // window gives.
        facts.payload = {'G', 0, 'E', 'T'};
        // The 8-bit item, singled out by its first byte being 0, must cover the whole window, so
        // it gets exactly "GET".
        if (c.ref == field::kPayloadPatterns && c.items.front()[0] == 0) facts.payload = {'G', 'E', 'T'};
        EXPECT_EQ(decided_by(1, user, facts.get()), applied == ItemFault::None ? 1u : 2u);
      }
    }
  }
}

// ---- Payload patterns

Bytes utf16_bytes(std::u16string_view text, size_t lead = 0) {
  // lead filler bytes of 0xEE come first and shift the text; each code unit then follows low byte
  // first, so utf16_bytes(u"GE", 1) gives EE 47 00 45 00.
  Bytes bytes(lead, 0xEE);
  for (char16_t unit : text) bytes.insert(bytes.end(), {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)});
  return bytes;
}

TEST_F(AccessCheckTest, PayloadPatterns) {
  struct Case {
    const char* why;
    std::vector<Bytes> items;
    Bytes window;
    bool passes;
  };
  // 8-bit patterns must cover the whole window, so "GET" fails on "GET ". The UTF-16 cases fit a
  // matcher that reads whole code units from byte 0 or from byte 1 and drops an odd last byte. One
  // lead byte still matches but two do not. The empty item holds on two bytes, where starting at
  // byte 1 leaves a single byte and so no unit, but not on three.
  const Case cases[] = {
      {"8-bit, ASCII folded", {text_pattern_item("get /*")}, Bytes{'G', 'E', 'T', ' ', '/', 'x'}, true},
      {"8-bit, the whole window", {text_pattern_item("GET")}, Bytes{'G', 'E', 'T', ' '}, false},
      {"8-bit, code page 1251 letters", {text_pattern_item("\xE0\xE1\xFF")}, Bytes{0xC0, 0xC1, 0xDF}, true},
      {"8-bit, 0xB8 and 0xA8", {text_pattern_item("\xB8")}, Bytes{0xA8}, true},
      {"8-bit, other letters stay apart", {text_pattern_item("\xE0")}, Bytes{0xC1}, false},
      {"the second item", {text_pattern_item("POST*"), text_pattern_item("GET*")}, Bytes{'G', 'E', 'T', '!'}, true},
      {"UTF-16, folded", {utf16_pattern_item(u"get*")}, utf16_bytes(u"GET /"), true},
      {"UTF-16, Cyrillic folded", {utf16_pattern_item(u"привет")}, utf16_bytes(u"ПРИВЕТ"), true},
      {"UTF-16 one byte later", {utf16_pattern_item(u"GET*")}, utf16_bytes(u"GET /", 1), true},
      {"UTF-16 with a stray last byte",
       {utf16_pattern_item(u"GET")},
       [] {
         Bytes bytes = utf16_bytes(u"GET");
         bytes.push_back(0x20);
         return bytes;
       }(),
       true},
      {"UTF-16 two bytes later", {utf16_pattern_item(u"GET*")}, utf16_bytes(u"GET /", 2), false},
      {"an empty 8-bit item, an empty window", {text_pattern_item("")}, Bytes{}, true},
      {"an empty 8-bit item, one byte", {text_pattern_item("")}, Bytes{'x'}, false},
      {"an empty UTF-16 item, two bytes", {utf16_pattern_item(u"")}, Bytes{'x', 'y'}, true},
      {"an empty UTF-16 item, three bytes", {utf16_pattern_item(u"")}, Bytes{'x', 'y', 'z'}, false},
      {"an 8-bit star, an empty window", {text_pattern_item("*")}, Bytes{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(load_rules({check_rule(1).payload_patterns(c.items), check_rule(2)}), STATUS_SUCCESS);
    PreparedFacts facts;
    facts.payload = c.window;
    EXPECT_EQ(decided_by(1, nullptr, facts.get()), c.passes ? 1u : 2u);
    // The same window handed in without a routine.
    AccessCheckCallbacks given = {};
    given.payload_window = c.window.data();
    given.payload_window_length = static_cast<ULONG>(c.window.size());
    EXPECT_EQ(decided_by(1, nullptr, &given), c.passes ? 1u : 2u);
  }
}

TEST_F(AccessCheckTest, PayloadWithoutCallbacksNeverMatches) {
  ASSERT_EQ(load_rules({check_rule(1).payload_patterns({text_pattern_item("*")}), check_rule(2)}), STATUS_SUCCESS);
  // With no callback block there is no window at all, so even "*" fails and rule 2 decides.
  EXPECT_EQ(decided_by(1), 2u) << "no callbacks";
  AccessCheckCallbacks no_routine = {};
  no_routine.payload_window_length = 10;  // and no window to read
  EXPECT_EQ(decided_by(1, nullptr, &no_routine), 1u) << "a length without window or routine is an empty window";
  // The check also writes the length back as 0, so afterwards the block describes the empty window
  // it used.
  EXPECT_EQ(no_routine.payload_window_length, 0u);
}

// ---- Several threads during refreshes

constexpr char kValueA[] = "{00000000-0000-0000-0000-00000000000A}";
// Value names for the two containers; USN is first set to name A, and the race helper is given
// both names for its refreshes.
constexpr char kValueB[] = "{00000000-0000-0000-0000-00000000000B}";
// Each reader must complete at least this many checks, as the loop at the end asserts.
constexpr int kCheckRounds = 200;
constexpr int kRefreshRounds = 20;

// An empty subclass that gives the race test a suite of its own.
class AccessCheckRaceTest : public AccessCheckTest {};

TEST_F(AccessCheckRaceTest, ChecksOnSeveralThreadsDuringRefreshes) {
  // Builds a container with a config-information record and one catch-all rule with the given
  // result, so a check reads 1 under container A and 2 under container B.
  auto blob = [](uint32_t result) {
    sd87::writer::ContainerBuilder container;
    container.add(sd87::writer::ConfigInformationRecord());
    container.add(check_rule(result));
    return container.build();
  };
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kValueA, blob(1)), platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kValueB, blob(2)), platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", kValueA), platform::RegStatus::Ok);
  // Loads container A before the race starts, so the first checks already find a rule.
  ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  // The service entry is taken once, before the race, and used by every check during it.
  const ServiceIdEntry* entry = service();
  // Each check keeps the matched record until it has read it back.
  const rules_testing::RefreshRace race =
      rules_testing::race_reads_against_refreshes(kValueA, kValueB, kRefreshRounds, kCheckRounds, 3, [&] {
        // Each check asks for the record together with a closure, so the record stays readable
        // after the check returns, even if a refresh runs meanwhile.
        UCHAR allowed = 0;
        ULONG result = 0;
        const UCHAR* record = nullptr;
        CfgReleaseClosure closure = {};
        const NTSTATUS status = Config_AccessRule_CheckEx2(nullptr, entry, nullptr, 1, &request_, nullptr, nullptr,
                                                           &allowed, &result, &record, nullptr, &closure);
        // A check counts as right only if it succeeded, its result comes from one of the two
        // containers, and the handed-out record's own result field agrees with it.
        const bool right = status == STATUS_SUCCESS && (result == 1 || result == 2) && record != nullptr &&
                           read_le32(record + kAccessRuleResultOffset) == result;
        // Runs after every check, right or not, once the record has been read.
        CfgReleaseClosure_Run(&closure);
        return right;
      });
  // Every refresh during the race must succeed.
  EXPECT_EQ(race.refresh_failures, 0);
  // reads and wrong hold one count per reading thread.
  for (size_t n = 0; n < race.reads.size(); ++n) {
    EXPECT_GE(race.reads[n], kCheckRounds);
    EXPECT_EQ(race.wrong[n], 0);
  }
}

}  // namespace
