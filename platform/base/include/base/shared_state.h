// State that several processes share through one file: the registry store, device states, the
// service manager and the firewall product list all keep their live copy this way.
// Any thread; each object serializes its own calls, and the file lock serializes writers across
// objects and processes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The file is only ever replaced whole (written to a temporary sibling, then renamed over), so a
// reader never sees half a write and needs no lock. Writers take an exclusive flock on the sibling
// "<file>.lock", which is never deleted: removing it while another writer waits on it would give
// the two writers different locks.
//
// Whether the file changed is judged by its stamp: device, inode, size and modification time in
// nanoseconds. Modification times come from a coarse clock, so two replacements within one tick
// could carry the same stamp if the second reused the first one's inode number; the object keeps
// the last file it saw open, which stops the file system from handing that number out again.
// Someone rewriting the file in place at the same size within one tick goes unnoticed; nothing
// of ours writes in place.
class SharedState {
 public:
  // The directory must exist; the file need not (a missing file reads as empty content).
  explicit SharedState(std::filesystem::path file);
  ~SharedState();
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  const std::filesystem::path& path() const noexcept { return file_; }

  // The content, when the file changed since this object last read or wrote it (always on the
  // first call); nullopt otherwise.
  std::optional<std::string> read_if_changed();

  // Makes the next read_if_changed() return the content even if the file did not change: for a
  // reader that could not use what it last read.
  void forget();

  // Under the file lock: reads the current content, asks `change` for the new content and writes
  // it, unless it is identical (then nothing is written). Returns the new content; afterwards the
  // file counts as seen, so read_if_changed() does not return this write. If `change` throws, the
  // file is left as it was and the exception propagates. I/O failures throw std::system_error.
  std::string update(const std::function<std::string(std::string_view current)>& change);

 private:
  struct Seen;
  std::filesystem::path file_;
  std::filesystem::path lock_file_;
  std::unique_ptr<Seen> seen_;
};

}  // namespace platform
