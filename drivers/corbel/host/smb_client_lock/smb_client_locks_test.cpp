// The user-mode client's answers (lock, unlock, unlock all) and the owner's activity.

#include <gtest/gtest.h>

#include <vector>

#include "km/control/pool.h"
#include "smb_client_test_support.h"

namespace {

using namespace smb_client_testing;

TEST_F(SmbClientTest, ALockSetsEveryFieldAndCreatesTheContextWhenNoneExists) {
  // Moving the clock off its start means lock_state_time must be stamped by the call itself, not
  // left at its starting value.
  advance(seconds(5));
  const std::vector<SessionIdentity> listed = {kBob, kCarol};
  // The arguments are the owner, association mode 1, two listed sessions, block_non_owner 1 and
  // weak_lock 1; the call creates the missing context, sets the lock under the list lock and then
  // gives back its own reference.
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 1, 2, listed.data(), 1, 1), STATUS_SUCCESS);
  EXPECT_EQ(context_count(), 1);
  // The context made by the lock call is found here, so only one exists and the lock is on it.
  SMBClientContext* context = acquire(kServer);
  const ContextState state = state_of(context);
  EXPECT_EQ(state.locked, 1);
  EXPECT_EQ(state.owner, kAlice);
  EXPECT_EQ(state.block_non_owner, 1);
  EXPECT_EQ(state.weak_lock, 1);
  EXPECT_EQ(state.association_mode, 1);
  EXPECT_EQ(state.associations, listed);
  EXPECT_EQ(state.lock_state_time, CurrentTickCount());
  EXPECT_EQ(count_lines("dbg  | SMBClientLockAccess (ServerIP=0xC000020A sessionid=[1-1] BlockNonOwner=1 WeakLock=1)"),
            1u);
  EXPECT_EQ(count_lines("dbg  | SMBClient: new lock [ServerIP=0xC000020A Locked=1 sessionid=[1-1] BlockNonOwner=1]"),
            1u);
  SMBClientReleaseCtx(context);
}

TEST_F(SmbClientTest, ANewLockReplacesTheOldOneAndItsAssociations) {
  const std::vector<SessionIdentity> three = {kBob, kCarol, kService};
  const std::vector<SessionIdentity> same_count = {kCarol, kService, kBob};
  const std::vector<SessionIdentity> one = {kService};
  SMBClientContext* context = acquire(kServer);
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 1, 3, three.data(), 1, 1), STATUS_SUCCESS);
  // Same count of three, so the stored array is kept and only overwritten in the new order.
  ASSERT_EQ(SMBClientLockAccess(kServer, &kBob, 1, 3, same_count.data(), 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(state_of(context).associations, same_count);
  // The count changes from three to one, so the old array is freed and a one-entry array is
  // allocated.
  ASSERT_EQ(SMBClientLockAccess(kServer, &kBob, 1, 1, one.data(), 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(state_of(context).associations, one);
  // A zero count frees the array and leaves none, and every other field takes the new call's
  // values.
  ASSERT_EQ(SMBClientLockAccess(kServer, &kCarol, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);
  const ContextState state = state_of(context);
  EXPECT_EQ(state.owner, kCarol);
  EXPECT_EQ(state.association_mode, 0);
  EXPECT_TRUE(state.associations.empty());
  EXPECT_EQ(state.weak_lock, 0);
  EXPECT_EQ(state.block_non_owner, 1);
  SMBClientReleaseCtx(context);
}

TEST_F(SmbClientTest, AssociationsThatCannotBeStoredLeaveTheLockSetWithNone) {
  const std::vector<SessionIdentity> two = {kBob, kCarol};
  SMBClientContext* context = acquire(kServer);
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 1, 2, two.data(), 0, 0), STATUS_SUCCESS);
  // The next allocation with this tag fails; since the count goes from two to three, the old array
  // has already been freed when it does.
  km::control::fail_nth_allocation(km::pool_tag("tAsl"), 1);
  const std::vector<SessionIdentity> three = {kBob, kCarol, kService};
  EXPECT_EQ(SMBClientLockAccess(kServer, &kBob, 1, 3, three.data(), 1, 0), STATUS_INSUFFICIENT_RESOURCES);
  const ContextState state = state_of(context);
  // The lock fields are written before the associations are replaced, so the failed call still
  // leaves Bob's lock in force.
  EXPECT_EQ(state.locked, 1);
  EXPECT_EQ(state.owner, kBob);
  EXPECT_EQ(state.block_non_owner, 1);
  EXPECT_TRUE(state.associations.empty());
  EXPECT_EQ(count_lines("err  | IntSMBClientLockAccess failed: 0xC000009A"), 1u);
  // Without a listed session every non-owner asks to relock.
  EXPECT_EQ(decision_of(context, kCarol), 0x1Au);
  SMBClientReleaseCtx(context);
}

// The size is counted in 64 bits: the largest count asks for 48 GiB, which fails as memory short
// does, instead of wrapping to a small array that the copy would overrun.
TEST_F(SmbClientTest, AnAssociationCountWhoseSizePassesFourGigabytesFailsCleanly) {
  const SessionIdentity one[1] = {kBob};
  // The allocation fails before anything is copied, so the single-entry array is never read past
  // its end.
  EXPECT_EQ(SMBClientLockAccess(kServer, &kAlice, 1, 0xFFFFFFFF, one, 1, 0), STATUS_INSUFFICIENT_RESOURCES);
  // The failing call had already created the context; it stays listed with no associations.
  SMBClientContext* context = acquire(kServer);
  EXPECT_TRUE(state_of(context).associations.empty());
  SMBClientReleaseCtx(context);
}

TEST_F(SmbClientTest, ALockRefusesBadArgumentsBeforeChangingAnything) {
  EXPECT_EQ(SMBClientLockAccess(kServer, nullptr, 0, 0, nullptr, 1, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SMBClientLockAccess(kServer, &kAlice, 1, 2, nullptr, 1, 0), STATUS_INVALID_PARAMETER);
  // Both checks run before the context lookup, so neither call creates a context.
  EXPECT_EQ(context_count(), 0);
}

TEST_F(SmbClientTest, AnUnlockKeepsTheAssociationsAndCreatesAMissingContext) {
  const std::vector<SessionIdentity> listed = {kBob};
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 1, 1, listed.data(), 1, 1), STATUS_SUCCESS);
  advance(seconds(3));
  ASSERT_EQ(SMBClientUnlockAccess(kServer), STATUS_SUCCESS);
  // Unlocking a server with no context still creates one, which is why two contexts are counted.
  ASSERT_EQ(SMBClientUnlockAccess(kOtherServer), STATUS_SUCCESS);
  EXPECT_EQ(context_count(), 2);
  SMBClientContext* context = acquire(kServer);
  const ContextState state = state_of(context);
  EXPECT_EQ(state.locked, 0);
  EXPECT_EQ(state.weak_lock, 0);
  EXPECT_EQ(state.owner, (SessionIdentity{}));
  EXPECT_EQ(state.block_non_owner, 0);
  // An unlock clears the owner, the lock and both flags but keeps the association mode and the
  // listed sessions.
  EXPECT_EQ(state.association_mode, 1);
  EXPECT_EQ(state.associations, listed);
  // The unlock stamps the time again, 3 s after the lock.
  EXPECT_EQ(state.lock_state_time, CurrentTickCount());
  EXPECT_EQ(count_lines("dbg  | SMBClientUnlockAccess (ServerIP=0xC000020A)"), 1u);
  EXPECT_EQ(count_lines("dbg  | SMBClient: session lock canceled [ServerIP=0xC000020A]"), 1u);
  SMBClientReleaseCtx(context);
}

TEST_F(SmbClientTest, UnlockAllUnlocksEveryContext) {
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);
  ASSERT_EQ(SMBClientLockAccess(kOtherServer, &kBob, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);
  advance(seconds(1));
  // Every context is unlocked during one walk under the list lock, each with its own log line.
  EXPECT_EQ(SMBClientUnlockAll(), STATUS_SUCCESS);
  for (ULONG server : {kServer, kOtherServer}) {
    SMBClientContext* context = acquire(server);
    const ContextState state = state_of(context);
    EXPECT_EQ(state.locked, 0);
    EXPECT_EQ(state.block_non_owner, 0);
    EXPECT_EQ(state.lock_state_time, CurrentTickCount());
    SMBClientReleaseCtx(context);
  }
  EXPECT_EQ(count_lines("dbg  | SMBClientUnlockAll"), 1u);
  EXPECT_EQ(count_lines_containing("SMBClient: session lock canceled"), 2u);
}

TEST_F(SmbClientTest, TheOwnersActivityCountsAndANonOwnersDoesNot) {
  SMBClientContext* context = acquire(kServer);
  advance(seconds(1));
  // With no lock in place, any session's access counts as the owner's activity.
  ASSERT_EQ(SMBClientUpdateLastAccess(context, &kBob), STATUS_SUCCESS);
  EXPECT_EQ(state_of(context).owner_activity_time, CurrentTickCount()) << "anybody's while unlocked";
  EXPECT_EQ(count_lines("dbg  | SMBClientUpdateLastAccess: access to unlocked SMB session from [1-2]"), 1u);

  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);
  advance(seconds(1));
  const ULONG64 before = state_of(context).owner_activity_time;
  // Once Alice holds the lock, Bob's access leaves the stamp unchanged.
  ASSERT_EQ(SMBClientUpdateLastAccess(context, &kBob), STATUS_SUCCESS);
  EXPECT_EQ(state_of(context).owner_activity_time, before);
  ASSERT_EQ(SMBClientUpdateLastAccess(context, &kAlice), STATUS_SUCCESS);
  EXPECT_EQ(state_of(context).owner_activity_time, CurrentTickCount());
  EXPECT_EQ(count_lines("dbg  | SMBClientUpdateLastAccess: owner session access [1-1]"), 1u);
  // Either null argument is refused.
  EXPECT_EQ(SMBClientUpdateLastAccess(nullptr, &kAlice), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SMBClientUpdateLastAccess(context, nullptr), STATUS_INVALID_PARAMETER);
  SMBClientReleaseCtx(context);
}

// The owner's activity keeps a lock from going stale: with it, another user's access is blocked
// without asking to move the lock.
TEST_F(SmbClientTest, AnActiveOwnerKeepsItsLockFromGoingStale) {
  logon(kAlice, u"alice");
  logon(kBob, u"bob");
  SMBClientContext* context = acquire(kServer);
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);
  // With the default 30 s owner idle time, each 20 s gap between Alice's accesses stays under it,
  // so Bob keeps getting the same decision.
  for (int step = 0; step < 4; ++step) {
    advance(seconds(20));
    ASSERT_EQ(SMBClientUpdateLastAccess(context, &kAlice), STATUS_SUCCESS);
    EXPECT_EQ(decision_of(context, kBob), 0x09u);
  }
  // Now 31 s pass with no access by Alice, which is past that idle time, and Bob's decision
  // changes.
  advance(seconds(31));
  EXPECT_EQ(decision_of(context, kBob), 0x1Bu);
  SMBClientReleaseCtx(context);
}

}  // namespace
