/*
 * Tests LockKerberosFile through two descriptors of one cache file, each opened on its own. The
 * cases cover conflicting pairs with and without the do-not-wait bit, refused modes, bad
 * descriptors and the exact trace lines. Others check where the locked byte sits and how a waiting
 * thread or a forked child is granted the lock once the holder unlocks. SetUp opens both
 * descriptors and TearDown closes them.
 */
#include "kerberos/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kerberos_test_support.h"
#include "testing/support/scratch.h"
#include "testing/um/lock_wait.h"
#include "um/io.h"

namespace {

using kerberos::kLockDontBlock;
using kerberos::kLockExclusive;
using kerberos::kLockShared;
using kerberos::kLockUnlock;
using Lines = std::vector<std::string>;

// A credential cache opened twice, as two processes or two library calls open it.
class KerberosLockTest : public kerberos_testing::KerberosTest {
 protected:
  // The two descriptors come from separate opens, so a lock taken through one is met as a conflict
  // through the other.
  void SetUp() override {
    KerberosTest::SetUp();
    path_ = PutFile(u"C:\\Cache\\krb5cc", "cache");
    first_ = Open();
    second_ = Open();
  }
  void TearDown() override {
    ::close(first_);
    ::close(second_);
    KerberosTest::TearDown();
  }
  int Open() const {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Formats the descriptor's OS handle with the same %#llx that LockKerberosFile uses in its
  // traces, so the test can build the expected trace lines.
  static std::string Handle(int fd) {
    char text[32];
    std::snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(_get_osfhandle(fd)));
    return text;
  }

  std::string path_;
  int first_ = -1;
  int second_ = -1;
};

// One lock is taken through the first descriptor and then one through the second; secondResult is
// what the second call must return, and name labels the generated test.
struct TwoDescriptorCase {
  int firstMode;
  int secondMode;
  int secondResult;
  const char* name;
};

class KerberosTwoLockTest : public KerberosLockTest, public ::testing::WithParamInterface<TwoDescriptorCase> {};

// The second lock is released only when it was granted, and the first is released after it, so
// each case ends with nothing held.
TEST_P(KerberosTwoLockTest, TheDoNotWaitBitFailsAtOnceWhenHeld) {
  const TwoDescriptorCase& c = GetParam();
  ASSERT_EQ(kerberos::LockKerberosFile(nullptr, first_, c.firstMode), 0);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, c.secondMode), c.secondResult);
  if (c.secondResult == 0) {
    EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, kLockUnlock), 0);
  }
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockUnlock), 0);
}

// shared_beside_shared_waiting leaves out the do-not-wait bit, so it passes only because two
// shared locks don't conflict and the blocking call returns 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, KerberosTwoLockTest,
    ::testing::Values(TwoDescriptorCase{kLockExclusive, kLockExclusive | kLockDontBlock, EACCES, "exclusive_held"},
                      TwoDescriptorCase{kLockExclusive, kLockShared | kLockDontBlock, EACCES, "shared_over_exclusive"},
                      TwoDescriptorCase{kLockShared, kLockExclusive | kLockDontBlock, EACCES, "exclusive_over_shared"},
                      TwoDescriptorCase{kLockShared, kLockShared | kLockDontBlock, 0, "shared_beside_shared"},
                      TwoDescriptorCase{kLockShared, kLockShared, 0, "shared_beside_shared_waiting"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct RefusedCase {
  int mode;
  int result;
  const char* name;
};

class KerberosLockModeTest : public KerberosLockTest, public ::testing::WithParamInterface<RefusedCase> {};

// Whatever the mode gives, the other descriptor must then get an exclusive lock at once, which it
// could not if the refused call had left a lock.
TEST_P(KerberosLockModeTest, AnswersWithItsErrorNumber) {
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, GetParam().mode), GetParam().result);
  // Nothing is held afterwards.
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, kLockExclusive | kLockDontBlock), 0);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, kLockUnlock), 0);
}

// Unlocking a byte that is not locked fails in UnlockFileEx and gives EACCES; the do-not-wait bit
// is masked off, so it doesn't change an unlock.
INSTANTIATE_TEST_SUITE_P(
    Modes, KerberosLockModeTest,
    ::testing::Values(RefusedCase{0, EINVAL, "mode_0"}, RefusedCase{3, EINVAL, "shared_and_exclusive"},
                      RefusedCase{kLockDontBlock, EINVAL, "do_not_wait_alone"}, RefusedCase{16, EINVAL, "unknown_bit"},
                      RefusedCase{kLockUnlock, EACCES, "unlocking_an_unlocked_byte"},
                      RefusedCase{kLockUnlock | kLockDontBlock, EACCES, "unlocking_with_the_do_not_wait_bit"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Both a closed descriptor and -1 fail in _get_osfhandle before any trace call, so the trace log
// must stay empty.
TEST_F(KerberosLockTest, AnInvalidDescriptorGivesTheRuntimesErrorNumber) {
  LogTo(3);
  const int closed = Open();
  ::close(closed);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, closed, kLockExclusive), EBADF);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, -1, kLockUnlock), EBADF);
  EXPECT_EQ(Traces(), Lines{});
}

// The expected lines also show that the traced flags are the mode as given, do-not-wait bit
// included, and that a do-not-wait unlock is traced as a plain unlock.
TEST_F(KerberosLockTest, EachStepIsTraced) {
  LogTo(3);
  const std::string first = Handle(first_);
  const std::string second = Handle(second_);
  ASSERT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockExclusive), 0);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, kLockShared | kLockDontBlock), EACCES);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, kLockUnlock), EACCES);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockUnlock | kLockDontBlock), 0);
  // Mode 3 is refused by the switch before any trace, so it adds no line to the list below.
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, 3), EINVAL);
  EXPECT_EQ(Traces(), (Lines{"locking file " + first + " with flags 2", "locked file " + first,
                             "locking file " + second + " with flags 5", "error locking file " + second,
                             "unlocking file " + second, "error unlocking file " + second, "unlocking file " + first,
                             "unlocked file " + first}));
}

// The lock type another open file would meet over [start, start + length).
short LockMet(int fd, off_t start, off_t length) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = length;
  // F_OFD_GETLK leaves l_type as F_UNLCK when a write lock over the range would meet no conflict,
  // and otherwise reports the type of the lock it meets.
  EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &probe), 0);
  return probe.l_type;
}

// The probe through the other descriptor finds the data range from offset 0 free and the single
// byte at 0x4000000040000001 write-locked.
TEST_F(KerberosLockTest, TheLockLeavesTheFilesDataFree) {
  ASSERT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockExclusive), 0);
  EXPECT_EQ(LockMet(second_, 0, 0x40000000), F_UNLCK);
  EXPECT_EQ(LockMet(second_, 0x4000000040000001, 1), F_WRLCK);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockUnlock), 0);
}

// The waiter tells through the signal's pipe that it found the lock held; the holder then unlocks.
TEST_F(KerberosLockTest, AWaitingLockIsGrantedWhenTheOtherUnlocks) {
  // WaitForWaiter returns only once the other side is blocked on the held lock, so the unlock
  // below happens while the second request is really waiting.
  testing_support::LockWaitSignal signal;
  ASSERT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockExclusive), 0);
  std::atomic<bool> granted{false};
  int result = -1;
  std::thread waiter([&] {
    result = kerberos::LockKerberosFile(nullptr, second_, kLockExclusive);
    granted = true;
  });
  ASSERT_TRUE(signal.WaitForWaiter());
  // The first descriptor still holds the exclusive lock here, so the waiter's call must not have
  // returned yet.
  EXPECT_FALSE(granted.load());
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockUnlock), 0);
  waiter.join();
  EXPECT_EQ(result, 0);
  // After the handover the second descriptor holds the exclusive lock, so a do-not-wait shared
  // request through the first is now refused.
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockShared | kLockDontBlock), EACCES);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, kLockUnlock), 0);
}

// Another process: refused at once with the do-not-wait bit, granted without it once the parent
// unlocks.
TEST_F(KerberosLockTest, AForkedChildWaitsForTheParentsLock) {
  testing_support::LockWaitSignal signal;
  ASSERT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockExclusive), 0);
  const std::string path = path_;
  // The child succeeds only if all three steps hold in order: refused at once while the parent
  // holds the lock, granted when it waits, then unlocked.
  const pid_t child = testing_support::start_child([&] {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    return kerberos::LockKerberosFile(nullptr, fd, kLockShared | kLockDontBlock) == EACCES &&
           kerberos::LockKerberosFile(nullptr, fd, kLockShared) == 0 &&
           kerberos::LockKerberosFile(nullptr, fd, kLockUnlock) == 0;
  });
  // The parent unlocks only after the child is blocked, so the child's lock is granted through the
  // blocking path.
  EXPECT_TRUE(signal.WaitForWaiter());
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockUnlock), 0);
  testing_support::expect_child_succeeded(child);
}

}  // namespace
