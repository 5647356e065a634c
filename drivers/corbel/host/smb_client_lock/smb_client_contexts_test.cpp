// Contexts by address and by name: creation, the reference count's step to the list's own
// reference (released time), names resolved then served from the context, refreshed after the
// lifetime, moved when they resolve elsewhere, and kept when the refresh fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/irql.h"
#include "smb_client_test_support.h"

namespace {

using namespace smb_client_testing;
using peers::quillon::Answer;
using peers::quillon::NameTable;
using peers::quillon::resolved_address;

const std::u16string kName = u"fileserver";

size_t resolve_requests(const peers::quillon::Quillon& quillon) {
  size_t count = 0;
  for (const auto& message : quillon.messages()) count += message.type == KMTOUM_MSG_RESOLVE_ADDRESS ? 1 : 0;
  return count;
}

class SmbContextsTest : public SmbClientTest {
 protected:
  struct Acquired {
    NTSTATUS status;
    SMBClientContext* context;
  };
  static Acquired acquire_name(const std::u16string& name) {
    const UNICODE_STRING counted_name = counted(name);
    Acquired result = {STATUS_UNSUCCESSFUL, nullptr};
    result.status = SMBClientAcquireCtx(&counted_name, &result.context);
    return result;
  }
};

// One address gets one context: the first acquire finds nothing and creates a context, and the
// second acquire finds it. A different address gets its own context. All three references are
// given back at the end.
TEST_F(SmbContextsTest, AnAddressGetsOneContextCreatedOnItsFirstAcquire) {
  SMBClientContext* first = acquire(kServer);
  EXPECT_EQ(count_lines("dbg  | SMBClientContext not found - creating new"), 1u);
  EXPECT_EQ(count_lines("dbg  | SMBClientContext for ServerIP=0xC000020A was created"), 1u);
  SMBClientContext* again = acquire(kServer);
  SMBClientContext* other = acquire(kOtherServer);
  EXPECT_EQ(again, first);
  EXPECT_NE(other, first);
  EXPECT_EQ(context_count(), 2);
  const ContextState state = state_of(first);
  EXPECT_TRUE(state.listed);
  EXPECT_EQ(state.server_ip, kServer);
  EXPECT_EQ(state.locked, 0);
  EXPECT_EQ(state.released_time, 0u);
  EXPECT_EQ(state.lock_state_time, 0u);
  for (SMBClientContext* context : {first, again, other}) SMBClientReleaseCtx(context);
}

// Both acquires hold the same context, so the list holds the count at three. Releasing `first`
// leaves two references, and the context stays in use. Releasing `second` leaves only the list's
// reference, so released_time is stamped with that tick. A new acquire resets it to 0 under the
// list lock.
TEST_F(SmbContextsTest, TheLastUsersReleaseMarksTheContextReleasedAndAnAcquireInUseAgain) {
  SMBClientContext* first = acquire(kServer);
  SMBClientContext* second = acquire(kServer);
  advance(seconds(1));
  SMBClientReleaseCtx(first);
  EXPECT_EQ(state_of(second).released_time, 0u) << "a user still holds it";
  const ULONG64 released_at = CurrentTickCount();
  SMBClientReleaseCtx(second);
  EXPECT_EQ(state_of(second).released_time, released_at);
  EXPECT_EQ(count_lines("dbg3 | Marking SMB client context for ServerIP=0xC000020A as released"), 1u);

  advance(seconds(1));
  SMBClientContext* again = acquire(kServer);
  EXPECT_EQ(again, second);
  EXPECT_EQ(state_of(again).released_time, 0u);
  SMBClientReleaseCtx(again);
  // The second release comes one second later than the first, so its stamp is strictly greater.
  EXPECT_GT(state_of(again).released_time, released_at) << "marked again at its new release";
}

// The first acquire misses the name, resolves it once and stores a name record on the address's
// context. After 200 s the name is found on the context itself. Since 200 s is not older than the
// 300 s lifetime, no refresh runs and no second resolve request is sent.
TEST_F(SmbContextsTest, ANameIsResolvedOnceAndThenServedFromItsContext) {
  names_resolve(NameTable().add(kName, kServer));
  const Acquired first = acquire_name(kName);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(resolve_requests(quillon()), 1u);
  EXPECT_EQ(count_lines("dbg3 | SMBClientAcquireCtx server=fileserver"), 1u);
  EXPECT_EQ(count_lines("dbg  | SMBClientContext not found by name - resolving to IP"), 1u);
  EXPECT_EQ(count_lines("dbg  | IPResolver_Resolve(server=fileserver) result: IP=0xC000020A"), 1u);
  EXPECT_EQ(count_lines("dbg  | Adding server name to SMB client context for serverIP=0xC000020A"), 1u);
  EXPECT_EQ(state_of(first.context).names, std::vector<std::u16string>{kName});
  SMBClientReleaseCtx(first.context);

  advance(seconds(200));  // past the resolver's cache: only the context knows the name now
  const Acquired second = acquire_name(kName);
  ASSERT_EQ(second.status, STATUS_SUCCESS);
  EXPECT_EQ(second.context, first.context);
  EXPECT_EQ(resolve_requests(quillon()), 1u);
  EXPECT_EQ(state_of(second.context).released_time, 0u);
  SMBClientReleaseCtx(second.context);
}

// Names compare byte for byte, so "FILESERVER" misses the record of "fileserver" and is resolved
// separately. It resolves to the same address, so it joins that context as a second record at the
// tail, after the first name.
TEST_F(SmbContextsTest, TwoNamesOfOneAddressShareItsContext) {
  names_resolve(NameTable().add(kName, kServer).add(u"FILESERVER", kServer));
  const Acquired lower = acquire_name(kName);
  const Acquired upper = acquire_name(u"FILESERVER");  // names compare byte for byte
  ASSERT_EQ(lower.status, STATUS_SUCCESS);
  ASSERT_EQ(upper.status, STATUS_SUCCESS);
  EXPECT_EQ(upper.context, lower.context);
  EXPECT_EQ(state_of(lower.context).names, (std::vector<std::u16string>{kName, u"FILESERVER"}));
  EXPECT_EQ(resolve_requests(quillon()), 2u);
  SMBClientReleaseCtx(lower.context);
  SMBClientReleaseCtx(upper.context);
}

// The resolver fails with STATUS_NOT_FOUND, and the acquire returns before any context is created,
// so the list stays empty.
TEST_F(SmbContextsTest, ANameThatDoesNotResolveGetsNoContext) {
  names_resolve(NameTable());
  const Acquired acquired = acquire_name(kName);
  EXPECT_EQ(acquired.status, STATUS_NOT_FOUND);
  EXPECT_EQ(acquired.context, nullptr);
  EXPECT_EQ(context_count(), 0);
}

// Refresh is due only when the check is strictly older than the lifetime. At 300 s it is not. At
// 500 s it is, so the check is stamped and the name is resolved again. The address is unchanged,
// so the same context comes back, and the immediate next acquire finds a fresh stamp.
TEST_F(SmbContextsTest, AKnownNameIsCheckedAgainAfterTheLifetimeAndKeptWhenItsAddressStays) {
  names_resolve(NameTable().add(kName, kServer));
  const Acquired first = acquire_name(kName);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  advance(seconds(300));  // exactly the lifetime: not older
  const Acquired within = acquire_name(kName);
  EXPECT_EQ(resolve_requests(quillon()), 1u);
  advance(seconds(200));  // the resolver's cache has forgotten it too
  const Acquired after = acquire_name(kName);
  ASSERT_EQ(after.status, STATUS_SUCCESS);
  EXPECT_EQ(after.context, first.context);
  EXPECT_EQ(resolve_requests(quillon()), 2u);
  EXPECT_EQ(count_lines("dbg  | SMBClientContext found, IP refreshing required"), 1u);
  const Acquired next = acquire_name(kName);  // checked just now
  EXPECT_EQ(resolve_requests(quillon()), 2u);
  for (const Acquired& acquired : {first, within, after, next}) SMBClientReleaseCtx(acquired.context);
}

// After 500 s the name resolves to kOtherServer. Its record is removed from the old context and
// the lookup's reference is released. The name is then added to a new context for the new address.
// The old context keeps Alice's lock and loses only the name.
TEST_F(SmbContextsTest, ANameNowResolvingElsewhereMovesToTheNewContextWhileTheOldKeepsItsLock) {
  names_resolve(NameTable().add(kName, kServer));
  const Acquired old_context = acquire_name(kName);
  ASSERT_EQ(old_context.status, STATUS_SUCCESS);
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);
  advance(seconds(500));
  names_resolve(NameTable().add(kName, kOtherServer));

  const Acquired moved = acquire_name(kName);
  ASSERT_EQ(moved.status, STATUS_SUCCESS);
  EXPECT_NE(moved.context, old_context.context);
  const ContextState now = state_of(moved.context);
  EXPECT_EQ(now.server_ip, kOtherServer);
  EXPECT_EQ(now.names, std::vector<std::u16string>{kName});
  EXPECT_EQ(now.locked, 0);
  const ContextState old = state_of(old_context.context);
  EXPECT_TRUE(old.names.empty());
  EXPECT_EQ(old.locked, 1);
  EXPECT_EQ(old.owner, kAlice);
  EXPECT_EQ(count_lines("dbg  | Server fileserver IP changed from 0xC000020A to 0xC6336414"), 1u);

  // The name is now found on the new context, whose record was just created with a current check
  // time, so no resolve happens.
  const Acquired again = acquire_name(kName);
  EXPECT_EQ(again.context, moved.context);
  for (const Acquired& acquired : {old_context, moved, again}) SMBClientReleaseCtx(acquired.context);
}

// A refresh that returns address 0 counts as no change, so the known context and its name record
// are kept.
TEST_F(SmbContextsTest, ARefreshAnsweredWithAddressZeroKeepsTheContext) {
  names_resolve(NameTable().add(kName, kServer));
  const Acquired first = acquire_name(kName);
  advance(seconds(500));
  names_resolve(NameTable().add(kName, 0));
  const Acquired after = acquire_name(kName);
  ASSERT_EQ(after.status, STATUS_SUCCESS);
  EXPECT_EQ(after.context, first.context);
  EXPECT_EQ(state_of(after.context).names, std::vector<std::u16string>{kName});
  SMBClientReleaseCtx(first.context);
  SMBClientReleaseCtx(after.context);
}

// The known context goes out with a reference together with the resolver's failure.
TEST_F(SmbContextsTest, AFailedRefreshHandsOutTheKnownContextWithTheFailure) {
  // The check is stamped before the resolver is called. So after the failure the stamp is recent,
  // and the next acquire is served from the context without asking again.
  names_resolve(NameTable().add(kName, kServer));
  const Acquired first = acquire_name(kName);
  advance(seconds(500));
  names_resolve(NameTable().add(kName, Answer::failure(STATUS_IO_TIMEOUT)));
  const Acquired after = acquire_name(kName);
  EXPECT_EQ(after.status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(after.context, first.context);
  EXPECT_EQ(count_lines("err  | IPResolver_Resolve failed: 0xC00000B5"), 1u);
  EXPECT_EQ(state_of(first.context).names, std::vector<std::u16string>{kName});
  // The failure stamped the check: the next acquire is served without asking.
  const Acquired next = acquire_name(kName);
  EXPECT_EQ(next.status, STATUS_SUCCESS);
  for (const Acquired& acquired : {first, after, next}) SMBClientReleaseCtx(acquired.context);
  const ContextState state = state_of(first.context);
  // Three references were handed out: two successes and the failure. Releasing all three leaves
  // only the list's reference, which marks the context released.
  EXPECT_NE(state.released_time, 0u) << "every reference handed out was given back";
}

// Above PASSIVE_LEVEL the lookup neither refreshes nor stamps the check. A known name is served as
// is, and an unknown name fails with STATUS_INVALID_LEVEL because resolving may wait on user mode.
// No resolve request is sent.
TEST_F(SmbContextsTest, AKnownNameAbovePassiveLevelIsServedWithoutARefresh) {
  names_resolve(NameTable().add(kName, kServer));
  const Acquired first = acquire_name(kName);
  advance(seconds(500));
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  const Acquired raised = acquire_name(kName);
  const Acquired unknown = acquire_name(u"other");
  KeLowerIrql(irql);
  EXPECT_EQ(raised.status, STATUS_SUCCESS);
  EXPECT_EQ(raised.context, first.context);
  EXPECT_EQ(unknown.status, STATUS_INVALID_LEVEL);
  EXPECT_EQ(unknown.context, nullptr);
  EXPECT_EQ(resolve_requests(quillon()), 1u);
  // Back at PASSIVE_LEVEL the check, still due, is made.
  const Acquired passive = acquire_name(kName);
  EXPECT_EQ(resolve_requests(quillon()), 2u);
  // `unknown` got no context, so it has nothing to release.
  for (const Acquired& acquired : {first, raised, passive}) SMBClientReleaseCtx(acquired.context);
}

// The output is preset to a non-null value to show that the acquire clears it before refusing a
// name.
TEST_F(SmbContextsTest, AcquireRefusesBadArguments) {
  SMBClientContext* context = reinterpret_cast<SMBClientContext*>(1);
  EXPECT_EQ(SMBClientAcquireCtx(nullptr, &context), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(context, nullptr);
  // A non-zero length with a null buffer is refused.
  const UNICODE_STRING no_buffer = {4, 4, nullptr};
  EXPECT_EQ(SMBClientAcquireCtx(&no_buffer, &context), STATUS_INVALID_PARAMETER);
  const UNICODE_STRING name = counted(kName);
  EXPECT_EQ(SMBClientAcquireCtx(&name, nullptr), STATUS_INVALID_PARAMETER);
  // 32767 characters are 65534 bytes, which exceeds the limit that leaves room for the record's
  // terminating zero character. The name is refused before any lookup, so no context is created.
  std::u16string long_name(32767, u'x');
  const UNICODE_STRING too_long = counted(long_name);
  EXPECT_EQ(SMBClientAcquireCtx(&too_long, &context), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(context_count(), 0);
  // Releasing null returns at once.
  SMBClientReleaseCtx(nullptr);
}

// The allocation made by obj_create_n for the new context fails, so no context is created or
// listed and the output stays null.
TEST_F(SmbContextsTest, AContextThatCannotBeAllocatedIsAFailure) {
  km::control::fail_nth_allocation(km::pool_tag("tAsl"), 1);
  SMBClientContext* context = nullptr;
  EXPECT_EQ(SMBClientAcquireCtxByServerIP(kServer, &context), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(context_count(), 0);
}

// The address's context already exists, so the name's acquire finds it without allocating. The
// failed allocation is then the name record's. With no record to store, the acquire gives its
// reference back and returns the failure.
TEST_F(SmbContextsTest, ANameRecordThatCannotBeAllocatedReleasesTheContext) {
  names_resolve(NameTable().add(kName, kServer));
  SMBClientContext* held = acquire(kServer);
  km::control::fail_nth_allocation(km::pool_tag("tAsl"), 1);
  const Acquired acquired = acquire_name(kName);
  EXPECT_EQ(acquired.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(acquired.context, nullptr);
  EXPECT_TRUE(state_of(held).names.empty());
  SMBClientReleaseCtx(held);
  // Only the list's reference is left after `held` goes, so the context is marked released.
  EXPECT_NE(state_of(held).released_time, 0u) << "the failed acquire gave its reference back";
}

}  // namespace
