// Byte-range locks over open-file-description locks, and the handles of descriptors. A descriptor's
// handle is its number shifted left by two with bit 1 set, a value the handle counter (multiples of
// four) never gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "handle_table.h"
#include "um/control/file_lock.h"
#include "um/file_lock.h"
#include "um/io.h"
#include "um/last_error.h"

namespace um {
namespace {

constexpr ULONG_PTR kDescriptorTag = 2;

bool is_open_descriptor(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// A locked range, [start, end).
struct HeldRange {
  uint64_t start;
  uint64_t end;
  bool exclusive;
};

// What one descriptor holds, and of which file, so a descriptor number closed and reused for
// another file does not inherit the ranges.
struct DescriptorLocks {
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<HeldRange> ranges;
};

struct LockTable {
  std::mutex mutex;
  std::map<int, DescriptorLocks> descriptors;
  std::function<void()> wait_hook;
};

LockTable& lock_table() {
  static LockTable table;
  return table;
}

std::optional<int> descriptor_of(HANDLE handle) {
  const auto value = reinterpret_cast<ULONG_PTR>(handle);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  if ((value & 3) == kDescriptorTag) {
    const auto fd = static_cast<int>(value >> 2);
    if (static_cast<ULONG_PTR>(fd) << 2 != value - kDescriptorTag || !is_open_descriptor(fd)) return std::nullopt;
    return fd;
  }
  return file_descriptor(handle);
}

bool overlap(const HeldRange& a, uint64_t start, uint64_t end) { return a.start < end && start < a.end; }

// The ranges the descriptor's open file holds locked as the kernel reports them, sorted.
std::vector<std::pair<uint64_t, uint64_t>> kernel_locked_ranges(int fd) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    // "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:1234 <first> <last or EOF>"
    if (!line.starts_with("lock:")) continue;
    std::istringstream fields(line.substr(5));
    std::string number, kind, advisory, access, pid, file, first, last;
    fields >> number >> kind >> advisory >> access >> pid >> file >> first >> last;
    if (kind != "OFDLCK" || first.empty() || last.empty()) continue;
    try {
      ranges.emplace_back(std::stoull(first), last == "EOF" ? UINT64_MAX : std::stoull(last) + 1);
    } catch (const std::logic_error&) {
    }
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

bool covered(const HeldRange& range, const std::vector<std::pair<uint64_t, uint64_t>>& locked) {
  uint64_t from = range.start;
  for (const auto& [start, end] : locked) {
    if (start > from) break;
    from = std::max(from, end);
    if (from >= range.end) return true;
  }
  return from >= range.end;
}

// The descriptor's record; the caller holds the table's lock. A descriptor closed without
// unlocking (its locks went with its open file) and its number used again must not inherit the
// old ranges: the record is emptied when the descriptor names another file, and a range the
// kernel no longer holds for this open file is dropped.
DescriptorLocks& record_of(int fd, const struct stat& file) {
  DescriptorLocks& record = lock_table().descriptors[fd];
  if (record.device != file.st_dev || record.inode != file.st_ino)
    record = DescriptorLocks{file.st_dev, file.st_ino, {}};
  if (!record.ranges.empty()) {
    const std::vector<std::pair<uint64_t, uint64_t>> locked = kernel_locked_ranges(fd);
    std::erase_if(record.ranges, [&locked](const HeldRange& range) { return !covered(range, locked); });
  }
  return record;
}

DWORD error_of_lock_errno(int error) {
  switch (error) {
    case EAGAIN:
    case EACCES:
      return ERROR_LOCK_VIOLATION;
    case EBADF:
      return ERROR_ACCESS_DENIED;  // the descriptor is not open for the access the lock needs
    case ENOLCK:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

struct LockRequest {
  int fd;
  struct stat file;
  uint64_t start;
  uint64_t end;
};

// Checks the arguments every call shares; sets the last error and gives nullopt when one is wrong.
std::optional<LockRequest> lock_request(HANDLE handle, DWORD reserved, DWORD bytes_low, DWORD bytes_high,
                                        const OVERLAPPED* overlapped) {
  if (reserved != 0 || overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  const std::optional<int> fd = descriptor_of(handle);
  LockRequest request{};
  if (!fd || ::fstat(*fd, &request.file) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  request.fd = *fd;
  request.start = static_cast<uint64_t>(overlapped->OffsetHigh) << 32 | overlapped->Offset;
  const uint64_t length = static_cast<uint64_t>(bytes_high) << 32 | bytes_low;
  constexpr auto kLimit = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (length == 0 || request.start > kLimit) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  if (length - 1 > kLimit - request.start) {
    SetLastError(ERROR_INVALID_LOCK_RANGE);
    return std::nullopt;
  }
  request.end = request.start + length;
  return request;
}

int set_lock(int fd, int command, short type, uint64_t start, uint64_t end) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(end - start);
  int result = 0;
  do {
    result = ::fcntl(fd, command, &lock);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

}  // namespace

void forget_file_locks(int fd) {
  std::lock_guard hold(lock_table().mutex);
  lock_table().descriptors.erase(fd);
}

namespace control {

void set_lock_wait_hook(std::function<void()> hook) {
  std::lock_guard hold(lock_table().mutex);
  lock_table().wait_hook = std::move(hook);
}

}  // namespace control
}  // namespace um

extern "C" {

intptr_t _get_osfhandle(int fd) {
  if (!um::is_open_descriptor(fd)) {
    errno = EBADF;
    return -1;
  }
  return static_cast<intptr_t>(static_cast<ULONG_PTR>(fd) << 2 | um::kDescriptorTag);
}

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped) {
  if ((flags & ~static_cast<DWORD>(LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::optional<um::LockRequest> request = um::lock_request(file, reserved, bytes_low, bytes_high, overlapped);
  if (!request) return FALSE;
  const bool exclusive = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0;
  um::LockTable& table = um::lock_table();
  std::function<void()> wait_hook;
  {
    std::lock_guard hold(table.mutex);
    const um::DescriptorLocks& own = um::record_of(request->fd, request->file);
    const bool conflicts = std::any_of(own.ranges.begin(), own.ranges.end(), [&](const um::HeldRange& held) {
      return um::overlap(held, request->start, request->end) && (exclusive || held.exclusive);
    });
    if (conflicts) {
      SetLastError(ERROR_LOCK_VIOLATION);
      return FALSE;
    }
    wait_hook = table.wait_hook;
  }
  // The table's lock is not held while waiting: the holder's unlock needs it.
  const short type = exclusive ? F_WRLCK : F_RDLCK;
  int error = um::set_lock(request->fd, F_OFD_SETLK, type, request->start, request->end);
  if ((error == EAGAIN || error == EACCES) && (flags & LOCKFILE_FAIL_IMMEDIATELY) == 0) {
    if (wait_hook) wait_hook();
    error = um::set_lock(request->fd, F_OFD_SETLKW, type, request->start, request->end);
  }
  if (error != 0) {
    SetLastError(um::error_of_lock_errno(error));
    return FALSE;
  }
  std::lock_guard hold(table.mutex);
  um::record_of(request->fd, request->file).ranges.push_back({request->start, request->end, exclusive});
  return TRUE;
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped) {
  const std::optional<um::LockRequest> request = um::lock_request(file, reserved, bytes_low, bytes_high, overlapped);
  if (!request) return FALSE;
  std::lock_guard hold(um::lock_table().mutex);
  std::vector<um::HeldRange>& ranges = um::record_of(request->fd, request->file).ranges;
  const auto held = std::find_if(ranges.begin(), ranges.end(), [&](const um::HeldRange& range) {
    return range.start == request->start && range.end == request->end;
  });
  if (held == ranges.end()) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  ranges.erase(held);
  // The bytes the handle's other ranges still cover stay locked: only the rest is released.
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  for (const um::HeldRange& range : ranges) {
    if (um::overlap(range, request->start, request->end)) kept.emplace_back(range.start, range.end);
  }
  std::sort(kept.begin(), kept.end());
  uint64_t from = request->start;
  int error = 0;
  for (const auto& [start, end] : kept) {
    if (start > from) error = error != 0 ? error : um::set_lock(request->fd, F_OFD_SETLK, F_UNLCK, from, start);
    from = std::max(from, end);
  }
  if (from < request->end)
    error = error != 0 ? error : um::set_lock(request->fd, F_OFD_SETLK, F_UNLCK, from, request->end);
  if (error != 0) {
    SetLastError(um::error_of_lock_errno(error));
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
