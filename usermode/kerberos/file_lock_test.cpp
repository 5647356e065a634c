#include "kerberos/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kerberos_testing.h"
#include "testing/support/scratch.h"
#include "um/control/file_lock.h"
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
  static std::string Handle(int fd) {
    char text[32];
    std::snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(_get_osfhandle(fd)));
    return text;
  }

  std::string path_;
  int first_ = -1;
  int second_ = -1;
};

struct TwoDescriptorCase {
  int firstMode;
  int secondMode;
  int secondResult;
  const char* name;
};

class KerberosTwoLockTest : public KerberosLockTest, public ::testing::WithParamInterface<TwoDescriptorCase> {};

TEST_P(KerberosTwoLockTest, TheDoNotWaitBitFailsAtOnceWhenHeld) {
  const TwoDescriptorCase& c = GetParam();
  ASSERT_EQ(kerberos::LockKerberosFile(nullptr, first_, c.firstMode), 0);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, c.secondMode), c.secondResult);
  if (c.secondResult == 0) EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, kLockUnlock), 0);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockUnlock), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KerberosTwoLockTest,
    ::testing::Values(TwoDescriptorCase{kLockExclusive, kLockExclusive | kLockDontBlock, EACCES, "exclusive_held"},
                      TwoDescriptorCase{kLockExclusive, kLockShared | kLockDontBlock, EACCES, "shared_over_exclusive"},
                      TwoDescriptorCase{kLockShared, kLockExclusive | kLockDontBlock, EACCES, "exclusive_over_shared"},
                      TwoDescriptorCase{kLockShared, kLockShared | kLockDontBlock, 0, "shared_beside_shared"},
                      TwoDescriptorCase{kLockShared, kLockShared, 0, "shared_beside_shared_waiting"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  int mode;
  int result;
  const char* name;
};

class KerberosLockModeTest : public KerberosLockTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(KerberosLockModeTest, AnswersWithItsErrorNumber) {
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, GetParam().mode), GetParam().result);
  // Nothing is held afterwards.
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, kLockExclusive | kLockDontBlock), 0);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, kLockUnlock), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, KerberosLockModeTest,
                         ::testing::Values(RefusedCase{0, EINVAL, "mode_0"}, RefusedCase{3, EINVAL, "shared_and_exclusive"},
                                           RefusedCase{kLockDontBlock, EINVAL, "do_not_wait_alone"},
                                           RefusedCase{16, EINVAL, "unknown_bit"},
                                           RefusedCase{kLockUnlock, EACCES, "unlocking_an_unlocked_byte"},
                                           RefusedCase{kLockUnlock | kLockDontBlock, EACCES,
                                                       "unlocking_with_the_do_not_wait_bit"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KerberosLockTest, AnInvalidDescriptorGivesTheRuntimesErrorNumber) {
  LogTo(3);
  const int closed = Open();
  ::close(closed);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, closed, kLockExclusive), EBADF);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, -1, kLockUnlock), EBADF);
  EXPECT_EQ(Traces(), Lines{});
}

TEST_F(KerberosLockTest, EachStepIsTraced) {
  LogTo(3);
  const std::string first = Handle(first_);
  const std::string second = Handle(second_);
  ASSERT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockExclusive), 0);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, kLockShared | kLockDontBlock), EACCES);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, kLockUnlock), EACCES);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockUnlock | kLockDontBlock), 0);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, 3), EINVAL);
  EXPECT_EQ(Traces(), (Lines{"locking file " + first + " with flags 2", "locked file " + first,
                             "locking file " + second + " with flags 5", "error locking file " + second,
                             "unlocking file " + second, "error unlocking file " + second, "unlocking file " + first,
                             "unlocked file " + first}));
}

TEST_F(KerberosLockTest, TheLockLeavesTheFilesDataFree) {
  ASSERT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockExclusive), 0);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0x40000000;
  ASSERT_EQ(::fcntl(second_, F_OFD_GETLK, &probe), 0);
  EXPECT_EQ(probe.l_type, F_UNLCK);
  probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0x4000000040000001;
  probe.l_len = 1;
  ASSERT_EQ(::fcntl(second_, F_OFD_GETLK, &probe), 0);
  EXPECT_EQ(probe.l_type, F_WRLCK);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockUnlock), 0);
}

// Removes the wait hook however the test ends.
class WaitHook {
 public:
  explicit WaitHook(std::function<void()> hook) { um::control::set_lock_wait_hook(std::move(hook)); }
  ~WaitHook() { um::control::set_lock_wait_hook({}); }
  WaitHook(const WaitHook&) = delete;
  WaitHook& operator=(const WaitHook&) = delete;
};

// The waiter's hook tells through a pipe that it found the lock held; the holder then unlocks.
TEST_F(KerberosLockTest, AWaitingLockIsGrantedWhenTheOtherUnlocks) {
  int seen[2];
  ASSERT_EQ(::pipe2(seen, O_CLOEXEC), 0);
  const WaitHook hook([&seen] {
    const char byte = 'w';
    EXPECT_EQ(::write(seen[1], &byte, 1), 1);
  });
  ASSERT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockExclusive), 0);
  std::atomic<bool> granted{false};
  int result = -1;
  std::thread waiter([&] {
    result = kerberos::LockKerberosFile(nullptr, second_, kLockExclusive);
    granted = true;
  });
  char byte = 0;
  ASSERT_EQ(::read(seen[0], &byte, 1), 1);
  EXPECT_FALSE(granted.load());
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockUnlock), 0);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockShared | kLockDontBlock), EACCES);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, second_, kLockUnlock), 0);
  ::close(seen[0]);
  ::close(seen[1]);
}

// Another process: refused at once with the do-not-wait bit, granted without it once the parent
// unlocks.
TEST_F(KerberosLockTest, AForkedChildWaitsForTheParentsLock) {
  int seen[2];
  ASSERT_EQ(::pipe2(seen, O_CLOEXEC), 0);
  ASSERT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockExclusive), 0);
  const std::string path = path_;
  const pid_t child = testing_support::start_child([&] {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    if (kerberos::LockKerberosFile(nullptr, fd, kLockShared | kLockDontBlock) != EACCES) return false;
    um::control::set_lock_wait_hook([&seen] {
      const char byte = 'w';
      (void)!::write(seen[1], &byte, 1);
    });
    return kerberos::LockKerberosFile(nullptr, fd, kLockShared) == 0 &&
           kerberos::LockKerberosFile(nullptr, fd, kLockUnlock) == 0;
  });
  char byte = 0;
  EXPECT_EQ(::read(seen[0], &byte, 1), 1);
  EXPECT_EQ(kerberos::LockKerberosFile(nullptr, first_, kLockUnlock), 0);
  testing_support::expect_child_succeeded(child);
  ::close(seen[0]);
  ::close(seen[1]);
}

}  // namespace
