// The access decision as a table: lock state, owner or not, weak lock, owner idle, system access,
// association mode, same or other user, BlockNonOwner and the sessions' ranks, against the
// decision word, and what SMBClientOnAccess makes of it (block, the lock intention and its
// change-owner byte) when the client answers without changing anything.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "smb_client_test_support.h"

namespace {

using namespace smb_client_testing;

// Marks a case whose owner never reports an access after the lock, so no SMBClientUpdateLastAccess
// call is made for it.
constexpr platform::Time kNever = -1;

// A lock given to SMBClientLockAccess. The default is owned by Alice with no BlockNonOwner, no
// weak lock and no association mode.
struct LockSpec {
  SessionIdentity owner = kAlice;
  UCHAR block = 0;
  UCHAR weak = 0;
  bool association_mode = false;
  std::vector<SessionIdentity> listed;
};

using Logons = std::vector<std::pair<SessionIdentity, std::u16string>>;
const Logons kAliceAndBob = {{kAlice, u"alice"}, {kBob, u"bob"}};

struct DecisionCase {
  const char* why;
  std::optional<LockSpec> lock;  // none: unlocked
  // Without an unlock the context's lock state time stays 0, so by the time of the check the state
  // is older than the renewal time.
  bool fresh = false;            // unlocked: never locked nor unlocked (its state dates from tick 0)
  platform::Time age = 0;        // since the lock or unlock
  platform::Time activity = 0;   // the owner's last reported access after the lock, or kNever
  SessionIdentity accessing = kBob;
  UCHAR mode = SMBCLIENT_USER_MODE;
  Logons logons = kAliceAndBob;
  ULONG decision = 0;
};

// Lets gtest print a failing case by its reason.
void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.why; }

LockSpec blocking() { return LockSpec{.block = 1}; }
LockSpec blocking_weak() { return LockSpec{.block = 1, .weak = 1}; }
LockSpec owned_by(SessionIdentity owner, UCHAR block = 1) { return LockSpec{.owner = owner, .block = block}; }
LockSpec associations(std::vector<SessionIdentity> listed, UCHAR weak = 0) {
  return LockSpec{.block = 1, .weak = weak, .association_mode = true, .listed = std::move(listed)};
}

// Decision bits: 0x01 block, 0x02 ask user mode, 0x04 owner, 0x08 non-owner, 0x10 stale. For
// example, 0x1B = stale + non-owner + ask + block, and 0x09 = non-owner + block. The test
// configuration's renewal and owner-idle times are both 30 s, and only a longer time counts.
const DecisionCase kDecisionCases[] = {
    // Unlocked: never blocks; asks to lock once the unlocked state is older than the renewal time.
    {.why = "a new context's unlocked state dates from tick 0: renewal due", .fresh = true, .decision = 0x02},
    {.why = "unlocked 10 s ago", .age = seconds(10), .decision = 0x00},
    {.why = "unlocked exactly 30 s ago is not older than the renewal time", .age = seconds(30), .decision = 0x00},
    {.why = "unlocked 31 s ago: renewal due", .age = seconds(31), .decision = 0x02},
    // The owner never blocks; it asks for a renewal of an old lock.
    {.why = "the owner, lock 10 s old", .lock = blocking(), .age = seconds(10), .accessing = kAlice, .decision = 0x04},
    {.why = "the owner, lock 31 s old: renewal",
     .lock = blocking(),
     .age = seconds(31),
     .accessing = kAlice,
     .decision = 0x06},
    {.why = "the owner of a weak lock it never reported on",
     .lock = blocking_weak(),
     .age = seconds(10),
     .activity = kNever,
     .accessing = kAlice,
     .decision = 0x04},
    // Another user's session.
    {.why = "another user without BlockNonOwner", .lock = LockSpec{}, .age = seconds(10), .decision = 0x08},
    {.why = "another user with BlockNonOwner", .lock = blocking(), .age = seconds(10), .decision = 0x09},
    {.why = "a weak lock: stale, asks with change owner",
     .lock = blocking_weak(),
     .age = seconds(10),
     .decision = 0x1B},
    {.why = "a weak lock without BlockNonOwner", .lock = LockSpec{.weak = 1}, .age = seconds(10), .decision = 0x1A},
    {.why = "the owner idle 31 s: stale", .lock = blocking(), .age = seconds(31), .decision = 0x1B},
    {.why = "the owner idle exactly 30 s is not stale", .lock = blocking(), .age = seconds(30), .decision = 0x09},
    {.why = "the owner active 11 s ago in a 31 s old lock",
     .lock = blocking(),
     .age = seconds(31),
     .activity = seconds(20),
     .decision = 0x09},
    {.why = "an owner that never reported an access is stale from the start",
     .lock = blocking(),
     .age = seconds(10),
     .activity = kNever,
     .decision = 0x1B},
    // System access: a service in kernel mode is never blocked.
    {.why = "a service in kernel mode",
     .lock = blocking(),
     .age = seconds(10),
     .accessing = kService,
     .mode = SMBCLIENT_KERNEL_MODE,
     .decision = 0x08},
    {.why = "a service in kernel mode facing a weak lock still asks",
     .lock = blocking_weak(),
     .age = seconds(10),
     .accessing = kService,
     .mode = SMBCLIENT_KERNEL_MODE,
     .decision = 0x1A},
    {.why = "a service in user mode is no system access (rank 2 below the owner's 3)",
     .lock = blocking(),
     .age = seconds(10),
     .accessing = kService,
     .decision = 0x09},
    {.why = "an ordinary session in kernel mode is no system access",
     .lock = blocking(),
     .age = seconds(10),
     .mode = SMBCLIENT_KERNEL_MODE,
     .decision = 0x09},
    // Association mode: listed sessions pass silently, others are not blocked but ask to relock.
    {.why = "association mode, the session listed",
     .lock = associations({kCarol, kBob}),
     .age = seconds(10),
     .decision = 0x08},
    {.why = "association mode, the session not listed",
     .lock = associations({kCarol}),
     .age = seconds(10),
     .decision = 0x0A},
    {.why = "association mode, no session listed, weak lock",
     .lock = associations({}, 1),
     .age = seconds(10),
     .decision = 0x1A},
    // The same user's sessions.
    {.why = "the same user name in both sessions",
     .lock = blocking(),
     .age = seconds(10),
     .logons = {{kAlice, u"alice"}, {kBob, u"alice"}},
     .decision = 0x08},
    {.why = "neither session has a logon record: the same user",
     .lock = blocking(),
     .age = seconds(10),
     .logons = {},
     .decision = 0x08},
    {.why = "both records with empty names: the same user",
     .lock = blocking(),
     .age = seconds(10),
     .logons = {{kAlice, u""}, {kBob, u""}},
     .decision = 0x08},
    {.why = "names differing in case are other users",
     .lock = blocking(),
     .age = seconds(10),
     .logons = {{kAlice, u"Alice"}, {kBob, u"alice"}},
     .decision = 0x09},
    {.why = "only the owner has a record: rank 3 above the accessing 1",
     .lock = blocking(),
     .age = seconds(10),
     .logons = {{kAlice, u"alice"}},
     .decision = 0x09},
    // Ranks: a named user's ordinary session 3, a service 2, an ordinary one without a name 1.
    {.why = "only the accessing session has a record: rank 1 below 3, relock",
     .lock = blocking(),
     .age = seconds(10),
     .logons = {{kBob, u"bob"}},
     .decision = 0x0B},
    {.why = "an owner with an empty name (1) below a named user (3)",
     .lock = blocking(),
     .age = seconds(10),
     .logons = {{kAlice, u""}, {kBob, u"bob"}},
     .decision = 0x0B},
    {.why = "a service owner (2) below a named user (3)",
     .lock = owned_by(kService),
     .age = seconds(10),
     .logons = {{kBob, u"bob"}},
     .decision = 0x0B},
    {.why = "a service owner (2) above an unnamed user (1)",
     .lock = owned_by(kService),
     .age = seconds(10),
     .logons = {{kService, u"svc"}, {kBob, u""}},
     .decision = 0x09},
    {.why = "a named owner (3) above a service in user mode (2)",
     .lock = blocking(),
     .age = seconds(10),
     .accessing = kService,
     .logons = {{kAlice, u"alice"}, {kService, u"svc"}},
     .decision = 0x09},
    {.why = "an unnamed owner (1) below a service in user mode (2)",
     .lock = blocking(),
     .age = seconds(10),
     .accessing = kService,
     .logons = {{kAlice, u""}, {kService, u"svc"}},
     .decision = 0x0B},
    {.why = "ranks count only with BlockNonOwner",
     .lock = owned_by(kService, 0),
     .age = seconds(10),
     .logons = {{kBob, u"bob"}},
     .decision = 0x08},
};

class SmbDecisionTest : public SmbClientTest, public ::testing::WithParamInterface<DecisionCase> {};

// Logons are registered first so the ranks and same-user checks can find the sessions' records.
TEST_P(SmbDecisionTest, DecidesAsTheTableSays) {
  const DecisionCase& c = GetParam();
  for (const auto& [session, user] : c.logons) logon(session, user);
  quillon();  // the client answers every intention without changing anything
  SMBClientContext* context = acquire(kServer);
  ASSERT_NE(context, nullptr);
  if (c.lock) {
    const LockSpec& lock = *c.lock;
    ASSERT_EQ(SMBClientLockAccess(kServer, &lock.owner, lock.association_mode ? 1 : 0,
                                  static_cast<ULONG>(lock.listed.size()), lock.listed.data(), lock.block, lock.weak),
              STATUS_SUCCESS);
    // Activity is reported at `activity` after the lock, and the remaining time brings the total
    // to `age`. For age 31 s and activity 20 s, the owner was last active 11 s before the check,
    // which is not stale, so the result is 0x09.
    if (c.activity != kNever) {
      advance(c.activity);
      ASSERT_EQ(SMBClientUpdateLastAccess(context, &lock.owner), STATUS_SUCCESS);
    }
    advance(c.age - (c.activity == kNever ? 0 : c.activity));
  } else {
    // A non-fresh unlocked case is unlocked explicitly, so its state time becomes the tick of the
    // unlock.
    if (!c.fresh) {
      ASSERT_EQ(SMBClientUnlockAccess(kServer), STATUS_SUCCESS);
    }
    advance(c.age);
  }

  // Only a service session in kernel mode counts as system access; the table's own cases show a
  // user-mode service or a kernel-mode ordinary session getting no such pass.
  const bool system_access = c.mode == SMBCLIENT_KERNEL_MODE && c.accessing.kind == kSessionKindService;
  EXPECT_EQ(decision_of(context, c.accessing, system_access), c.decision);

  // SMBClientOnAccess acts on the same decision. It blocks exactly when bit 0x01 is set and hands
  // out report data only then. It sends one lock intention exactly when 0x02 is set, with change
  // owner set only when both non-owner (0x08) and stale (0x10) are set.
  const Access decided = access(context, c.accessing, c.mode);
  ASSERT_EQ(decided.status, STATUS_SUCCESS);
  EXPECT_EQ(decided.block, c.decision & 0x01);
  EXPECT_EQ(decided.report != nullptr, (c.decision & 0x01) != 0);
  const auto asked = intentions();
  ASSERT_EQ(asked.size(), (c.decision & 0x02) != 0 ? 1u : 0u);
  if (!asked.empty()) {
    EXPECT_EQ(asked[0].server_ip, kServer);
    EXPECT_EQ(asked[0].accessing, c.accessing);
    EXPECT_EQ(asked[0].system_access, system_access ? 1 : 0);
    EXPECT_EQ(asked[0].change_owner, (c.decision & 0x18) == 0x18 ? 1 : 0);
  }
  SMBClientReleaseDataToReport(decided.report);
  SMBClientReleaseCtx(context);
}

// Cases are named by index, because gtest test names cannot hold the spaces in the reasons.
INSTANTIATE_TEST_SUITE_P(Table, SmbDecisionTest, ::testing::ValuesIn(kDecisionCases),
                         [](const ::testing::TestParamInfo<DecisionCase>& param_info) {
                           return "case" + std::to_string(param_info.index);
                         });

// The lines of the check name the state and the reason, as the support staff reads them.
TEST_F(SmbClientTest, TheCheckLogsTheStateAndItsReason) {
  // Sessions print as [kind-session], so Alice is [1-1], Bob [1-2] and the service [2-0].
  logon(kAlice, u"alice");
  logon(kBob, u"bob");
  SMBClientContext* context = acquire(kServer);
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);
  ASSERT_EQ(SMBClientUpdateLastAccess(context, &kAlice), STATUS_SUCCESS);
  // Lines logged by the lock and the update are cleared, so each count covers only the checks
  // below.
  clear_debug_lines();
  EXPECT_EQ(decision_of(context, kBob), 0x09u);
  EXPECT_EQ(count_lines("dbg  | SMBClient: existing SMBClientContext: [ServerIP=0xC000020A Locked=1 "
                        "sessionid=[1-1] WeakLock=0 BlockNonOwner=1]"),
            1u);
  EXPECT_EQ(count_lines("dbg  | SMBClient: non-owner session access [1-2] - need to block"), 1u);
  // The kernel-mode service gets the non-owner bit without a block.
  EXPECT_EQ(decision_of(context, kService, true), 0x08u);
  EXPECT_EQ(count_lines("dbg  | SMBClient: non-owner session access [2-0] by system - skipping"), 1u);
  // The service now owns the lock and never reports an access. After 31 s Bob is blocked and the
  // lock is stale, so the client is asked to relock with change owner.
  ASSERT_EQ(SMBClientLockAccess(kServer, &kService, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);
  advance(seconds(31));
  EXPECT_EQ(decision_of(context, kBob), 0x1Bu);
  EXPECT_EQ(count_lines("dbg  | SMBClient: non-owner session access [1-2] - need to block + UM request to relock"), 1u);
  SMBClientReleaseCtx(context);
}

}  // namespace
