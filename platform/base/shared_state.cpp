// File-backed state shared between processes: stamp checks for readers, flock plus
// write-then-rename for writers. Any thread.
#include "base/shared_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

namespace platform {

// The open file and the stamp SharedState::Seen keeps between looks at the file.
namespace state_file {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Stamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const Stamp&) const = default;

  static Stamp of(const struct stat& st) {
    return {true, st.st_dev, st.st_ino, st.st_size,
            std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
};

}  // namespace state_file

namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// What one look at the file found: its stamp, its content, and the open file that keeps its inode
// number from being reused.
struct Snapshot {
  state_file::Stamp stamp;
  std::string content;
  state_file::UniqueFd file;
};

state_file::Stamp stat_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return state_file::Stamp::of(st);
  if (errno == ENOENT) return {};
  throw_errno("cannot stat", path);
}

std::string read_all(int fd, const std::filesystem::path& path) {
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return content;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read", path);
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

void write_all(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    const ssize_t put = ::write(fd, content.data(), content.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", path);
    }
    content.remove_prefix(static_cast<std::size_t>(put));
  }
}

// Stamp and content come from the same open file, so a replacement racing with this read can only
// make us read again later, never pair old content with a new stamp.
Snapshot take_snapshot(const std::filesystem::path& path) {
  Snapshot snapshot;
  snapshot.file = state_file::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!snapshot.file) {
    if (errno == ENOENT) return snapshot;
    throw_errno("cannot open", path);
  }
  struct stat st {};
  if (::fstat(snapshot.file.get(), &st) != 0) throw_errno("cannot stat", path);
  snapshot.stamp = state_file::Stamp::of(st);
  snapshot.content = read_all(snapshot.file.get(), path);
  return snapshot;
}

// Writes `content` to a fresh sibling and renames it over `path`; returns the new file, still open.
Snapshot replace_file(const std::filesystem::path& path, std::string content) {
  std::string temp_name = path.string() + ".tmpXXXXXX";
  state_file::UniqueFd temp(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!temp) throw_errno("cannot create a temporary file beside", path);
  bool renamed = false;
  try {
    write_all(temp.get(), content, temp_name);
    // mkostemp creates the file private to its owner; other programs of the host read it too.
    if (::fchmod(temp.get(), 0644) != 0) throw_errno("cannot set the mode of", temp_name);
    struct stat st {};
    if (::fstat(temp.get(), &st) != 0) throw_errno("cannot stat", temp_name);
    if (::rename(temp_name.c_str(), path.c_str()) != 0) throw_errno("cannot replace", path);
    renamed = true;
    return {state_file::Stamp::of(st), std::move(content), std::move(temp)};
  } catch (...) {
    if (!renamed) ::unlink(temp_name.c_str());
    throw;
  }
}

class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lock_file)
      : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (!fd_) throw_errno("cannot open the lock file", lock_file);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw_errno("cannot lock", lock_file);
    }
  }

 private:
  state_file::UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

struct SharedState::Seen {
  std::mutex mutex;
  std::optional<state_file::Stamp> stamp;  // nullopt until the first read or write
  state_file::UniqueFd file;

  void remember(Snapshot& snapshot) {
    stamp = snapshot.stamp;
    file = std::move(snapshot.file);
  }
};

SharedState::SharedState(std::filesystem::path file)
    : file_(std::move(file)), lock_file_(file_.string() + ".lock"), seen_(std::make_unique<Seen>()) {}

SharedState::~SharedState() = default;

std::optional<std::string> SharedState::read_if_changed() {
  std::lock_guard guard(seen_->mutex);
  if (seen_->stamp && *seen_->stamp == stat_stamp(file_)) return std::nullopt;
  Snapshot snapshot = take_snapshot(file_);
  std::string content = std::move(snapshot.content);
  seen_->remember(snapshot);
  return content;
}

void SharedState::forget() {
  std::lock_guard guard(seen_->mutex);
  seen_->stamp.reset();
  seen_->file.reset();
}

std::string SharedState::update(const std::function<std::string(std::string_view current)>& change) {
  std::lock_guard guard(seen_->mutex);
  FileLock lock(lock_file_);
  Snapshot current = take_snapshot(file_);
  std::string next = change(current.content);
  if (next == current.content) {
    seen_->remember(current);
    return next;
  }
  Snapshot written = replace_file(file_, std::move(next));
  seen_->remember(written);
  return std::move(written.content);
}

}  // namespace platform
