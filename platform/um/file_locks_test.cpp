/*
 * Checks LockFileEx and UnlockFileEx byte-range locks as seen through POSIX descriptors. Each
 * helper turns a descriptor into a handle with _get_osfhandle, builds an OVERLAPPED from a 64-bit
 * offset and returns the call's Windows error, or ERROR_SUCCESS when it succeeded. FileLockTest
 * gives each test three separate opens of one sandbox file, so locks can be compared across open
 * files. Parameterised suites cover conflicts between two handles, refused arguments and a child
 * process; the single tests cover shared counts, overlapping ranges, CreateFileW handles, closed
 * descriptors and a thread that waits. Each test unlocks what it locked, so its later steps see a
 * free range.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "testing/support/scratch.h"
#include "testing/um/lock_wait.h"
#include "testing/um/user_mode_fixture.h"
#include "um/file_lock.h"
#include "um/io.h"
#include "um/last_error.h"

namespace {

// Both carry the do-not-wait bit, so a conflicting request returns ERROR_LOCK_VIOLATION instead of
// blocking; shared is simply the absence of the exclusive bit.
constexpr DWORD kExclusiveNow = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
constexpr DWORD kSharedNow = LOCKFILE_FAIL_IMMEDIATELY;

// Splits the offset into two 32-bit halves; kFar gives Offset 0x40000001 and OffsetHigh
// 0x40000000.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

// The descriptor's handle is what LockFileEx acts on, so a lock belongs to that descriptor's open
// file.
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The error of a call that must fail, ERROR_SUCCESS when it succeeded.
DWORD ErrorOf(BOOL result) { return result ? ERROR_SUCCESS : GetLastError(); }

// The length goes in the low count with a high count of 0, so one call covers at most 0xFFFFFFFF
// bytes.
DWORD Lock(int fd, DWORD flags, uint64_t offset, DWORD bytes = 1) {
  OVERLAPPED overlapped = At(offset);
  return ErrorOf(LockFileEx(HandleOf(fd), flags, 0, bytes, 0, &overlapped));
}

// An unlock must name the same offset and length as a lock taken earlier on that handle.
DWORD Unlock(int fd, uint64_t offset, DWORD bytes = 1) {
  OVERLAPPED overlapped = At(offset);
  return ErrorOf(UnlockFileEx(HandleOf(fd), 0, bytes, 0, &overlapped));
}

// One file in the test's sandbox, opened through two descriptors of their own (two open files,
// as two CreateFile calls give), and once read-only.
class FileLockTest : public testing_support::UserModeTest {
 protected:
  void SetUp() override {
    UserModeTest::SetUp();
    // The Windows name is mapped to its host path, and its directory is created before the first
    // open.
    path_ = host_path(u"C:\\locks\\cache.bin").string();
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    // Only the first open creates the file; the other two lack O_CREAT and depend on it already
    // existing.
    first_ = Open(O_RDWR | O_CREAT);
    second_ = Open(O_RDWR);
    read_only_ = Open(O_RDONLY);
  }
  // Only descriptors that opened are closed, and before the base fixture tears down.
  void TearDown() override {
    for (int fd : {first_, second_, read_only_}) {
      if (fd >= 0) ::close(fd);
    }
    UserModeTest::TearDown();
  }
  int Open(int flags) const {
    const int fd = ::open(path_.c_str(), flags | O_CLOEXEC, 0644);
    // EXPECT rather than ASSERT, so a failed open is reported and returns -1 for the caller to
    // use.
    EXPECT_GE(fd, 0) << path_;
    return fd;
  }

  std::string path_;
  int first_ = -1;
  int second_ = -1;
  int read_only_ = -1;
};

// A first lock, taken on first_, and a second request on second_, with the error the second must
// get.
struct TwoHandleCase {
  DWORD firstFlags;
  uint64_t firstOffset;
  DWORD secondFlags;
  uint64_t secondOffset;
  DWORD secondError;
  const char* name;
};

class TwoHandleLockTest : public FileLockTest, public ::testing::WithParamInterface<TwoHandleCase> {};

// After the first handle unlocks, the second takes the first's byte exclusively, which shows
// nothing stayed held.
TEST_P(TwoHandleLockTest, TheSecondHandleSeesTheFirstsLock) {
  const TwoHandleCase& c = GetParam();
  ASSERT_EQ(Lock(first_, c.firstFlags, c.firstOffset), ERROR_SUCCESS);
  EXPECT_EQ(Lock(second_, c.secondFlags, c.secondOffset), c.secondError);
  // Only a granted second lock is undone; a refused one holds nothing.
  if (c.secondError == ERROR_SUCCESS) {
    EXPECT_EQ(Unlock(second_, c.secondOffset), ERROR_SUCCESS);
  }
  EXPECT_EQ(Unlock(first_, c.firstOffset), ERROR_SUCCESS);
  // Once the first lets go, the second takes the range exclusively.
  EXPECT_EQ(Lock(second_, kExclusiveNow, c.firstOffset), ERROR_SUCCESS);
  EXPECT_EQ(Unlock(second_, c.firstOffset), ERROR_SUCCESS);
}

// Both 32-bit halves are nonzero, so a lost high half would land on a different byte.
constexpr uint64_t kFar = 0x4000000040000001;

// next_byte_is_free locks kFar + 1, whose Offset is 0x40000002: locks are byte-exact, and adjacent
// bytes do not conflict.
INSTANTIATE_TEST_SUITE_P(
    Modes, TwoHandleLockTest,
    ::testing::Values(TwoHandleCase{kExclusiveNow, kFar, kExclusiveNow, kFar, ERROR_LOCK_VIOLATION,
                                    "exclusive_vs_exclusive"},
                      TwoHandleCase{kExclusiveNow, kFar, kSharedNow, kFar, ERROR_LOCK_VIOLATION, "exclusive_vs_shared"},
                      TwoHandleCase{kSharedNow, kFar, kExclusiveNow, kFar, ERROR_LOCK_VIOLATION, "shared_vs_exclusive"},
                      TwoHandleCase{kSharedNow, kFar, kSharedNow, kFar, ERROR_SUCCESS, "shared_beside_shared"},
                      TwoHandleCase{kExclusiveNow, kFar, kExclusiveNow, kFar + 1, ERROR_SUCCESS, "next_byte_is_free"},
                      TwoHandleCase{kExclusiveNow, 0, kExclusiveNow, kFar, ERROR_SUCCESS, "ranges_apart"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The call gets the read-write first_ and the read-only descriptor, and returns the error it saw.
struct RefusalCase {
  std::function<DWORD(int readWrite, int readOnly)> call;
  DWORD error;
  const char* name;
};

class LockRefusalTest : public FileLockTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LockRefusalTest, FailsWithThePlatformsError) {
  // Cleared first, so an error left over from an earlier call cannot match the expected one.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetParam().call(first_, read_only_), GetParam().error);
  // Nothing is left held: the other handle takes the whole file.
  EXPECT_EQ(Lock(second_, kExclusiveNow, 0, 0xFFFFFFFF), ERROR_SUCCESS);
  // The same offset and length as the lock, since an unlock must match exactly.
  EXPECT_EQ(Unlock(second_, 0, 0xFFFFFFFF), ERROR_SUCCESS);
}

// Beyond the locking cases, the list refuses a zero length, a flag bit besides the two named ones,
// a nonzero reserved argument, a null OVERLAPPED, a start at 2^63 (OffsetHigh 0x80000000), and an
// exclusive lock through the read-only descriptor. A one-byte range ending at 2^63 gets
// ERROR_INVALID_LOCK_RANGE instead.
INSTANTIATE_TEST_SUITE_P(
    Arguments, LockRefusalTest,
    ::testing::Values(
        RefusalCase{[](int fd, int) { return Unlock(fd, kFar); }, ERROR_NOT_LOCKED, "unlocking_an_unlocked_byte"},
        RefusalCase{[](int fd, int) {
                      // Locks bytes 0–3, then unlocks only 0–1, which is refused because it
                      // matches no lock; the full unlock afterwards leaves nothing held.
                      EXPECT_EQ(Lock(fd, kExclusiveNow, 0, 4), ERROR_SUCCESS);
                      const DWORD error = Unlock(fd, 0, 2);
                      EXPECT_EQ(Unlock(fd, 0, 4), ERROR_SUCCESS);
                      return error;
                    },
                    ERROR_NOT_LOCKED, "unlocking_part_of_a_range"},
        RefusalCase{[](int fd, int) {
                      // A handle's own exclusive lock also refuses that handle's shared request.
                      EXPECT_EQ(Lock(fd, kExclusiveNow, kFar), ERROR_SUCCESS);
                      const DWORD error = Lock(fd, kSharedNow, kFar);
                      EXPECT_EQ(Unlock(fd, kFar), ERROR_SUCCESS);
                      return error;
                    },
                    ERROR_LOCK_VIOLATION, "its_own_exclusive_range_again"},
        RefusalCase{[](int fd, int) {
                      // The request is refused even though it waits, rather than blocking on the
                      // handle's own shared lock.
                      EXPECT_EQ(Lock(fd, kSharedNow, kFar), ERROR_SUCCESS);
                      // Without the do-not-wait bit too: it would wait for itself.
                      const DWORD error = Lock(fd, LOCKFILE_EXCLUSIVE_LOCK, kFar);
                      EXPECT_EQ(Unlock(fd, kFar), ERROR_SUCCESS);
                      return error;
                    },
                    ERROR_LOCK_VIOLATION, "exclusive_over_its_own_shared_range"},
        RefusalCase{[](int fd, int) { return Lock(fd, kExclusiveNow, 0, 0); }, ERROR_INVALID_PARAMETER, "zero_bytes"},
        RefusalCase{[](int fd, int) { return Lock(fd, 4 | LOCKFILE_FAIL_IMMEDIATELY, 0); }, ERROR_INVALID_PARAMETER,
                    "unknown_flag"},
        RefusalCase{[](int fd, int) {
                      OVERLAPPED overlapped = At(0);
                      // The third argument, the reserved one, is 1 here.
                      return ErrorOf(LockFileEx(HandleOf(fd), kExclusiveNow, 1, 1, 0, &overlapped));
                    },
                    ERROR_INVALID_PARAMETER, "reserved_not_zero"},
        RefusalCase{[](int fd, int) { return ErrorOf(LockFileEx(HandleOf(fd), kExclusiveNow, 0, 1, 0, nullptr)); },
                    ERROR_INVALID_PARAMETER, "no_overlapped_record"},
        RefusalCase{[](int fd, int) { return ErrorOf(UnlockFileEx(HandleOf(fd), 0, 1, 0, nullptr)); },
                    ERROR_INVALID_PARAMETER, "unlock_without_overlapped_record"},
        RefusalCase{[](int fd, int) { return Lock(fd, kExclusiveNow, uint64_t{1} << 63); }, ERROR_INVALID_PARAMETER,
                    "offset_2_63"},
        RefusalCase{[](int fd, int) { return Lock(fd, kExclusiveNow, (uint64_t{1} << 63) - 1, 2); },
                    ERROR_INVALID_LOCK_RANGE, "range_past_2_63"},
        RefusalCase{[](int, int readOnly) { return Lock(readOnly, kExclusiveNow, kFar); }, ERROR_ACCESS_DENIED,
                    "exclusive_on_a_read_only_descriptor"},
        RefusalCase{[](int, int) {
                      OVERLAPPED overlapped = At(0);
                      return ErrorOf(
                          LockFileEx(reinterpret_cast<HANDLE>(0x100002), kExclusiveNow, 0, 1, 0, &overlapped));
                    },
                    ERROR_INVALID_HANDLE, "a_closed_descriptors_handle"},
        RefusalCase{[](int, int) {
                      OVERLAPPED overlapped = At(0);
                      // INVALID_HANDLE_VALUE fails with the same error as a handle no descriptor
                      // has.
                      return ErrorOf(LockFileEx(INVALID_HANDLE_VALUE, kExclusiveNow, 0, 1, 0, &overlapped));
                    },
                    ERROR_INVALID_HANDLE, "invalid_handle_value"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Shared locks may come from a read-only descriptor and sit beside another handle's shared lock,
// and together they still refuse an exclusive lock.
TEST_F(FileLockTest, SharedReadOnlyDescriptorsLockSideBySide) {
  EXPECT_EQ(Lock(read_only_, kSharedNow, kFar), ERROR_SUCCESS);
  EXPECT_EQ(Lock(second_, kSharedNow, kFar), ERROR_SUCCESS);
  EXPECT_EQ(Lock(first_, kExclusiveNow, kFar), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(Unlock(read_only_, kFar), ERROR_SUCCESS);
  EXPECT_EQ(Unlock(second_, kFar), ERROR_SUCCESS);
}

TEST_F(FileLockTest, ADescriptorsHandleIsStableAndAClosedOneHasNone) {
  // The same descriptor always maps to one handle, and separate descriptors map to different ones.
  EXPECT_EQ(_get_osfhandle(first_), _get_osfhandle(first_));
  EXPECT_NE(_get_osfhandle(first_), _get_osfhandle(second_));
  EXPECT_NE(_get_osfhandle(first_), 0);
  const int closed = Open(O_RDONLY);
  ::close(closed);
  // errno is cleared so that only this call can have set EBADF.
  errno = 0;
  EXPECT_EQ(_get_osfhandle(closed), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(_get_osfhandle(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

// Each shared lock on a range counts separately: after one of two unlocks the range is still held,
// and a third unlock finds nothing to release.
TEST_F(FileLockTest, ARangeLockedSharedTwiceNeedsTwoUnlocks) {
  ASSERT_EQ(Lock(first_, kSharedNow, kFar), ERROR_SUCCESS);
  ASSERT_EQ(Lock(first_, kSharedNow, kFar), ERROR_SUCCESS);
  EXPECT_EQ(Unlock(first_, kFar), ERROR_SUCCESS);
  EXPECT_EQ(Lock(second_, kExclusiveNow, kFar), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(Unlock(first_, kFar), ERROR_SUCCESS);
  EXPECT_EQ(Unlock(first_, kFar), ERROR_NOT_LOCKED);
  EXPECT_EQ(Lock(second_, kExclusiveNow, kFar), ERROR_SUCCESS);
  EXPECT_EQ(Unlock(second_, kFar), ERROR_SUCCESS);
}

// Shared ranges 0–3 and 2–5; releasing 0–3 frees only bytes 0–1, since 2–5 still covers bytes 2, 3
// and 5.
TEST_F(FileLockTest, UnlockingOneOfOverlappingSharedRangesKeepsTheOther) {
  ASSERT_EQ(Lock(first_, kSharedNow, 0, 4), ERROR_SUCCESS);
  ASSERT_EQ(Lock(first_, kSharedNow, 2, 4), ERROR_SUCCESS);
  ASSERT_EQ(Unlock(first_, 0, 4), ERROR_SUCCESS);
  EXPECT_EQ(Lock(second_, kExclusiveNow, 0, 2), ERROR_SUCCESS);
  EXPECT_EQ(Lock(second_, kExclusiveNow, 2, 2), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(Lock(second_, kExclusiveNow, 5, 1), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(Unlock(first_, 2, 4), ERROR_SUCCESS);
  // Once both of first_'s ranges are gone, second_ takes 2–5, beside its own 0–1; each is unlocked
  // separately with its own length.
  EXPECT_EQ(Lock(second_, kExclusiveNow, 2, 4), ERROR_SUCCESS);
  EXPECT_EQ(Unlock(second_, 0, 2), ERROR_SUCCESS);
  EXPECT_EQ(Unlock(second_, 2, 4), ERROR_SUCCESS);
}

TEST_F(FileLockTest, CreateFileHandlesLockAndClosingOneReleasesItsRanges) {
  // Share mode 0 is passed even though first_ and the others keep the file open, and the open
  // still succeeds.
  HANDLE file =
      CreateFileW(u"C:\\locks\\cache.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  OVERLAPPED overlapped = At(kFar);
  ASSERT_TRUE(LockFileEx(file, kExclusiveNow, 0, 1, 0, &overlapped));
  // A lock taken through a CreateFileW handle is seen by a descriptor's lock.
  EXPECT_EQ(Lock(first_, kSharedNow, kFar), ERROR_LOCK_VIOLATION);
  // Closing the handle releases its range without an unlock.
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(Lock(first_, kExclusiveNow, kFar), ERROR_SUCCESS);
  // A new handle, perhaps on the closed one's descriptor number, holds nothing.
  file = CreateFileW(u"C:\\locks\\cache.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // overlapped still points at kFar, and the new handle holds no lock there.
  EXPECT_FALSE(UnlockFileEx(file, 0, 1, 0, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_TRUE(CloseHandle(file));
  // Releases first_'s lock taken after the close.
  EXPECT_EQ(Unlock(first_, kFar), ERROR_SUCCESS);
}

// Closing a descriptor lets its open file's locks go; the number used again, even for the same
// file, holds nothing.
TEST_F(FileLockTest, ADescriptorClosedWithoutUnlockingLeavesNoRange) {
  // A fourth open, so closing it leaves first_, second_ and read_only_ untouched.
  const int number = Open(O_RDWR);
  ASSERT_EQ(Lock(number, kExclusiveNow, kFar), ERROR_SUCCESS);
  ASSERT_EQ(Lock(number, kSharedNow, 0, 4), ERROR_SUCCESS);
  ASSERT_EQ(::close(number), 0);
  // dup3 puts first_'s open file on the closed number, so the number is reused but no longer holds
  // the old locks.
  ASSERT_EQ(::dup3(first_, number, O_CLOEXEC), number);
  // Both the exclusive lock at kFar and the shared lock on 0–3 were dropped by the close.
  EXPECT_EQ(Unlock(number, kFar), ERROR_NOT_LOCKED);
  EXPECT_EQ(Lock(number, kExclusiveNow, 0, 4), ERROR_SUCCESS);
  EXPECT_EQ(Unlock(number, 0, 4), ERROR_SUCCESS);
  EXPECT_EQ(Unlock(number, 0, 4), ERROR_NOT_LOCKED);
  ::close(number);
}

// A waiting lock on another thread: the hook tells through a pipe that it found the range held;
// the holder then lets go and the waiter gets the lock.
TEST_F(FileLockTest, AWaitingLockIsGrantedWhenTheOtherHandleUnlocks) {
  testing_support::LockWaitSignal signal;
  ASSERT_EQ(Lock(first_, kExclusiveNow, kFar), ERROR_SUCCESS);
  std::atomic<bool> granted{false};
  // Starts as a value other than ERROR_SUCCESS, so a waiter that never stored its result fails the
  // check.
  DWORD waiterError = ERROR_INVALID_FUNCTION;
  std::thread waiter([&] {
    // Without the do-not-wait bit, this blocks for as long as first_ holds the byte.
    waiterError = Lock(second_, LOCKFILE_EXCLUSIVE_LOCK, kFar);
    granted = true;
  });
  ASSERT_TRUE(signal.WaitForWaiter());
  // The waiter is still blocked, so it has not been granted the lock.
  EXPECT_FALSE(granted.load());
  EXPECT_EQ(Unlock(first_, kFar), ERROR_SUCCESS);
  // The join comes before waiterError is read; the plain DWORD is only safe to read after the
  // thread ends.
  waiter.join();
  EXPECT_EQ(waiterError, ERROR_SUCCESS);
  // first_ is refused even a shared lock, so second_ now holds the byte exclusively.
  EXPECT_EQ(Lock(first_, kSharedNow, kFar), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(Unlock(second_, kFar), ERROR_SUCCESS);
}

// The parent's lock flags and the child's request; childFlags lack the do-not-wait bit, so a
// conflicting request blocks.
struct ChildCase {
  DWORD parentFlags;
  DWORD childFlags;
  bool childWaits;  // the child is refused at once, then waits until the parent unlocks
  const char* name;
};

class ForkedLockTest : public FileLockTest, public ::testing::WithParamInterface<ChildCase> {};

// The child opens the file itself: a handle of its own, as another process has.
TEST_P(ForkedLockTest, AChildProcessSeesTheParentsLock) {
  const ChildCase& c = GetParam();
  testing_support::LockWaitSignal signal;
  // Taken before the child starts, so the child can only see the byte already locked.
  ASSERT_EQ(Lock(first_, c.parentFlags, kFar), ERROR_SUCCESS);
  const std::string path = path_;
  const pid_t child = testing_support::start_child([&] {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    // A waiting child first tries once without waiting and must be refused, which proves it sees
    // the parent's lock before it blocks.
    if (c.childWaits && Lock(fd, c.childFlags | LOCKFILE_FAIL_IMMEDIATELY, kFar) != ERROR_LOCK_VIOLATION) return false;
    // The child succeeds only if its lock is granted and then released.
    return Lock(fd, c.childFlags, kFar) == ERROR_SUCCESS && Unlock(fd, kFar) == ERROR_SUCCESS;
  });
  // The parent unlocks only after the child is reported waiting; otherwise the unlock could come
  // first and the wait would go untested.
  if (c.childWaits) {
    EXPECT_TRUE(signal.WaitForWaiter());
  }
  EXPECT_EQ(Unlock(first_, kFar), ERROR_SUCCESS);
  // Checked after the unlock, since a waiting child can only finish once the byte is free.
  testing_support::expect_child_succeeded(child);
}

// The shared case is the only one without a wait, so its child may lock while the parent still
// holds the byte.
INSTANTIATE_TEST_SUITE_P(
    Modes, ForkedLockTest,
    ::testing::Values(ChildCase{kExclusiveNow, LOCKFILE_EXCLUSIVE_LOCK, true, "exclusive_waits_for_exclusive"},
                      ChildCase{kSharedNow, LOCKFILE_EXCLUSIVE_LOCK, true, "exclusive_waits_for_shared"},
                      ChildCase{kExclusiveNow, 0, true, "shared_waits_for_exclusive"},
                      ChildCase{kSharedNow, kSharedNow, false, "shared_beside_shared"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
