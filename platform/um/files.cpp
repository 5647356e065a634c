/*
 * Provides Windows file calls over host files. CreateFileW maps a Windows name into the sandbox
 * with host_path, opens it with open(2), and stores the descriptor, access bits, given name and
 * host path in a process-wide HandleTable whose key is the returned HANDLE. SetFilePointer,
 * ReadFile, WriteFile, GetFileSizeEx and CloseHandle look the handle up again and report failures
 * through SetLastError. The control functions let tests make opens, seeks, reads or writes of a
 * host path fail with a chosen error, and set the temp directory; one mutex in Settings guards all
 * of these.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/sandbox.h"
#include "base/text.h"
#include "handle_table.h"
#include "host_path.h"
#include "sync_objects.h"
#include "um/control/file.h"
#include "um/file.h"
#include "um/last_error.h"

namespace um {

namespace {

namespace fs = std::filesystem;

// Defined here for the disk-full cases of error_of_errno and WriteFile.
inline constexpr DWORD ERROR_DISK_FULL = 112;

// Copied out of the table by each lookup, so callers work on a snapshot of the entry.
struct OpenFile {
  int fd;
  bool readable;
  bool writable;
  std::u16string name;  // as the program gave it, for the report of handles left open
  fs::path host;        // where it landed, which the chosen failures name
};

// Created on first use and shared by every thread; the HANDLE returned to a program is its key.
HandleTable<OpenFile>& files() {
  static HandleTable<OpenFile> table;
  return table;
}

// Failures chosen for files, by host path, so every spelling of a name fails.
using FailureMap = std::map<fs::path, DWORD>;

// The mutex guards temp_path and all four maps; every reader and writer takes it.
struct Settings {
  std::mutex mutex;
  std::u16string temp_path{control::kDefaultTempPath};
  FailureMap open_failures;
  FailureMap seek_failures;
  FailureMap write_failures;
  FailureMap read_failures;
};

Settings& settings() {
  static Settings instance;
  return instance;
}

// errno values with no case of their own, such as EACCES or EISDIR, become ERROR_ACCESS_DENIED.
DWORD error_of_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

// Errors are ignored, so a parent that cannot be examined counts as not a directory.
bool parent_is_directory(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path.parent_path(), ignored);
}

// Sets ERROR_INVALID_HANDLE itself, so callers can return FALSE or their failure value without
// another SetLastError.
std::optional<OpenFile> open_file(HANDLE handle) {
  std::optional<OpenFile> file = files().find(reinterpret_cast<ULONG_PTR>(handle));
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

template <typename Result>
Result fail(DWORD error, Result result) {
  SetLastError(error);
  return result;
}

// The failure chosen for the file, ERROR_SUCCESS when none.
DWORD chosen_failure(FailureMap Settings::*failures, const fs::path& path) {
  // The chosen failure is looked up by the mapped host path under the settings mutex.
  std::lock_guard lock(settings().mutex);
  const FailureMap& map = settings().*failures;
  auto found = map.find(path);
  return found == map.end() ? ERROR_SUCCESS : found->second;
}

void choose_failure(FailureMap Settings::*failures, std::u16string_view windows_path, DWORD error) {
  // Maps with the sandbox directly, unlike host_path, so no directory is created, and a refused
  // path throws instead of being ignored.
  std::optional<fs::path> mapped = platform::sandbox()->map(windows_path);
  if (!mapped) throw std::invalid_argument("the sandbox refuses " + platform::to_utf8(windows_path));
  std::lock_guard lock(settings().mutex);
  FailureMap& map = settings().*failures;
  // ERROR_SUCCESS clears any failure chosen for the path instead of storing it.
  if (error == ERROR_SUCCESS) {
    map.erase(*mapped);
  } else {
    map[*mapped] = error;
  }
}

}  // namespace

// Returns the host path or sets error: ERROR_INVALID_PARAMETER for a null name,
// ERROR_PATH_NOT_FOUND when no sandbox is available, and ERROR_INVALID_NAME when the sandbox
// refuses the name.
std::optional<fs::path> host_path(LPCWSTR name, DWORD& error) {
  if (name == nullptr) {
    error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  std::shared_ptr<const platform::FileSandbox> box;
  // sandbox() signals with std::logic_error that there is no sandbox, and that case is reported as
  // a missing path.
  try {
    box = platform::sandbox();
  } catch (const std::logic_error&) {
    error = ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  std::optional<fs::path> mapped = box->map(name);
  if (!mapped) {
    error = ERROR_INVALID_NAME;
    return std::nullopt;
  }
  // The first component under the sandbox root is created if absent, unless it is "unc", so a path
  // under it can have an existing parent.
  const fs::path relative = mapped->lexically_relative(box->root());
  if (!relative.empty() && *relative.begin() != "unc") {
    std::error_code ignored;
    fs::create_directories(box->root() / *relative.begin(), ignored);
  }
  return mapped;
}

// Unlike open_file, this leaves the last error alone when the handle is unknown.
std::optional<int> file_descriptor(HANDLE handle) {
  const std::optional<OpenFile> file = files().find(reinterpret_cast<ULONG_PTR>(handle));
  if (!file) return std::nullopt;
  return file->fd;
}

std::vector<std::string> describe_open_files() {
  std::vector<std::string> lines;
  for (const OpenFile& file : files().entries()) lines.push_back("file still open: " + platform::to_utf8(file.name));
  return lines;
}

// Takes every entry out of the table, then drops each descriptor's locks before closing it, so
// that a later descriptor reusing the number holds nothing.
void close_open_files() {
  for (const OpenFile& file : files().remove_all()) {
    forget_file_locks(file.fd);
    ::close(file.fd);
  }
}

namespace control {

void set_temp_path(std::u16string_view path) {
  // An empty path is refused; otherwise a trailing backslash is added when missing, so "C:\tmp" is
  // stored as "C:\tmp\".
  if (path.empty()) throw std::invalid_argument("the temporary directory needs a path");
  std::u16string value(path);
  if (value.back() != u'\\') value += u'\\';
  std::lock_guard lock(settings().mutex);
  settings().temp_path = std::move(value);
}

// Returned by value, so the caller holds a copy made under the lock.
std::u16string temp_path() {
  std::lock_guard lock(settings().mutex);
  return settings().temp_path;
}

void fail_opens(std::u16string_view windows_path, DWORD error) {
  choose_failure(&Settings::open_failures, windows_path, error);
}

void fail_seeks(std::u16string_view windows_path, DWORD error) {
  choose_failure(&Settings::seek_failures, windows_path, error);
}

void fail_writes(std::u16string_view windows_path, DWORD error) {
  choose_failure(&Settings::write_failures, windows_path, error);
}

void fail_reads(std::u16string_view windows_path, DWORD error) {
  choose_failure(&Settings::read_failures, windows_path, error);
}

// Clears all four maps under a single lock, so no reader sees them half cleared.
void clear_file_failures() {
  std::lock_guard lock(settings().mutex);
  settings().open_failures.clear();
  settings().seek_failures.clear();
  settings().write_failures.clear();
  settings().read_failures.clear();
}

}  // namespace control

}  // namespace um

extern "C" {

// Share mode, security, flags and template are not consulted, so several handles may open one file
// whatever sharing they ask for.
HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD /*share_mode*/, LPSECURITY_ATTRIBUTES /*security*/,
                   DWORD creation_disposition, DWORD /*flags_and_attributes*/, HANDLE /*template_file*/) {
  using um::fail;
  // The five dispositions are consecutive, from CREATE_NEW to TRUNCATE_EXISTING, so one range
  // check rejects every other value.
  if (creation_disposition < CREATE_NEW || creation_disposition > TRUNCATE_EXISTING) {
    return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  DWORD error = ERROR_SUCCESS;
  const std::optional<std::filesystem::path> path = um::host_path(file_name, error);
  if (!path) return fail(error, INVALID_HANDLE_VALUE);
  // A chosen open failure is checked before access, parent and existence, so it wins over any of
  // those errors.
  if (const DWORD failure = um::chosen_failure(&um::Settings::open_failures, *path); failure != ERROR_SUCCESS) {
    return fail(failure, INVALID_HANDLE_VALUE);
  }
  // Access is derived from the requested bits; a request with neither read nor write bits opens
  // O_RDONLY, but ReadFile still refuses it because readable is false.
  const bool readable = (desired_access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  const bool writable = (desired_access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  // Truncation needs write access.
  if (creation_disposition == TRUNCATE_EXISTING && !writable)
    return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (!um::parent_is_directory(*path)) return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);

  std::error_code status_error;
  const std::filesystem::file_status status = std::filesystem::status(*path, status_error);
  const bool exists = std::filesystem::exists(status);
  // A directory cannot be opened as a file and gets ERROR_ACCESS_DENIED.
  if (std::filesystem::is_directory(status)) return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  int open_flags = O_CLOEXEC | (writable ? (readable ? O_RDWR : O_WRONLY) : O_RDONLY);
  switch (creation_disposition) {
    // The existence check gives ERROR_FILE_EXISTS before the open; O_EXCL still refuses a file
    // created between the check and the open, which error_of_errno maps to the same error.
    case CREATE_NEW:
      if (exists) return fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
      open_flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      open_flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_ALWAYS:
      open_flags |= O_CREAT;
      break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      // Both dispositions need the file to exist; only TRUNCATE_EXISTING adds O_TRUNC.
      if (!exists) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
      if (creation_disposition == TRUNCATE_EXISTING) open_flags |= O_TRUNC;
      break;
  }
  const int fd = ::open(path->c_str(), open_flags, 0644);
  if (fd < 0) return fail(um::error_of_errno(errno), INVALID_HANDLE_VALUE);
  // Only OPEN_ALWAYS and CREATE_ALWAYS on a file that existed report ERROR_ALREADY_EXISTS, even
  // though the call succeeded; every other success clears the last error.
  const bool reports_existing =
      exists && (creation_disposition == OPEN_ALWAYS || creation_disposition == CREATE_ALWAYS);
  SetLastError(reports_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  // The table's key becomes the HANDLE, and the name is kept as the program gave it.
  return reinterpret_cast<HANDLE>(um::files().insert(um::OpenFile{fd, readable, writable, file_name, *path}));
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD move_method) {
  const std::optional<um::OpenFile> open = um::open_file(file);
  if (!open) return INVALID_SET_FILE_POINTER;
  if (const DWORD failure = um::chosen_failure(&um::Settings::seek_failures, open->host); failure != ERROR_SUCCESS) {
    return um::fail(failure, INVALID_SET_FILE_POINTER);
  }
  // With distance_high, the two halves form one 64-bit offset: high 1 with low -1 (0xFFFFFFFF)
  // gives 0x1FFFFFFFF. Without it, distance is sign-extended, so -1 moves back one byte.
  const int64_t offset =
      distance_high == nullptr
          ? distance
          : static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                                 static_cast<uint32_t>(distance));
  int whence = SEEK_SET;
  switch (move_method) {
    case FILE_BEGIN:
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      return um::fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  // For SEEK_CUR and SEEK_END the base comes from seeking zero from that origin; FILE_BEGIN starts
  // at 0.
  const off_t base = whence == SEEK_SET ? 0 : ::lseek(open->fd, 0, whence);
  if (base < 0) return um::fail(um::error_of_errno(errno), INVALID_SET_FILE_POINTER);
  const int64_t position = static_cast<int64_t>(base) + offset;
  // A target before the file start is refused with ERROR_NEGATIVE_SEEK instead of being passed to
  // lseek.
  if (position < 0) return um::fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
  if (::lseek(open->fd, static_cast<off_t>(position), SEEK_SET) < 0) {
    return um::fail(um::error_of_errno(errno), INVALID_SET_FILE_POINTER);
  }
  // The high half of the new position goes back through distance_high; the return value carries
  // the low 32 bits.
  if (distance_high != nullptr) *distance_high = static_cast<LONG>(position >> 32);
  SetLastError(ERROR_SUCCESS);
  // Last error is set to ERROR_SUCCESS, so a caller can tell a real position of 0xFFFFFFFF from
  // INVALID_SET_FILE_POINTER.
  return static_cast<DWORD>(position);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped) {
  // Only synchronous calls are served: any OVERLAPPED, a missing count, or a null buffer with a
  // nonzero length is refused before the handle is looked up.
  if (overlapped != nullptr || written == nullptr || (buffer == nullptr && bytes != 0)) {
    return um::fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  *written = 0;
  // *written is already 0 here, so every failure reports no bytes written.
  const std::optional<um::OpenFile> open = um::open_file(file);
  if (!open) return FALSE;
  if (!open->writable) return um::fail(ERROR_ACCESS_DENIED, FALSE);
  if (const DWORD failure = um::chosen_failure(&um::Settings::write_failures, open->host); failure != ERROR_SUCCESS) {
    return um::fail(failure, FALSE);
  }
  const auto* next = static_cast<const char*>(buffer);
  DWORD left = bytes;
  // Loops until every byte is written, resuming after partial writes and retrying on EINTR; a zero
  // length returns TRUE with 0 written.
  while (left != 0) {
    const ssize_t done = ::write(open->fd, next, left);
    if (done < 0) {
      if (errno == EINTR) continue;
      // ENOSPC becomes ERROR_DISK_FULL and any other write error ERROR_WRITE_FAULT; bytes written
      // before the failure stay counted in *written.
      return um::fail(errno == ENOSPC ? um::ERROR_DISK_FULL : ERROR_WRITE_FAULT, FALSE);
    }
    next += done;
    left -= static_cast<DWORD>(done);
    *written += static_cast<DWORD>(done);
  }
  return TRUE;
}

// Mirrors WriteFile's checks, but reads may stop short of the requested length.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped) {
  if (overlapped != nullptr || read == nullptr || (buffer == nullptr && bytes != 0)) {
    return um::fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  *read = 0;
  const std::optional<um::OpenFile> open = um::open_file(file);
  if (!open) return FALSE;
  if (!open->readable) return um::fail(ERROR_ACCESS_DENIED, FALSE);
  if (const DWORD failure = um::chosen_failure(&um::Settings::read_failures, open->host); failure != ERROR_SUCCESS) {
    return um::fail(failure, FALSE);
  }
  auto* next = static_cast<char*>(buffer);
  DWORD left = bytes;
  while (left != 0) {
    const ssize_t done = ::read(open->fd, next, left);
    if (done < 0) {
      if (errno == EINTR) continue;
      return um::fail(ERROR_READ_FAULT, FALSE);
    }
    // End of file ends the loop with TRUE and a smaller *read; reading at the end gives 0 bytes
    // and still succeeds.
    if (done == 0) break;
    next += done;
    left -= static_cast<DWORD>(done);
    *read += static_cast<DWORD>(done);
  }
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  if (size == nullptr) return um::fail(ERROR_INVALID_PARAMETER, FALSE);
  const std::optional<um::OpenFile> open = um::open_file(file);
  if (!open) return FALSE;
  struct stat status {};
  // The size comes from fstat on the descriptor, so it includes writes made through any handle to
  // the file.
  if (::fstat(open->fd, &status) != 0) return um::fail(um::error_of_errno(errno), FALSE);
  size->QuadPart = static_cast<LONGLONG>(status.st_size);
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  // Synchronisation objects share the handle space and are tried first; only a handle that is not
  // one of them is looked up as a file.
  if (um::close_sync_object(handle)) return TRUE;
  const std::optional<um::OpenFile> open = um::files().remove(reinterpret_cast<ULONG_PTR>(handle));
  if (!open) return um::fail(ERROR_INVALID_HANDLE, FALSE);
  // The descriptor's locks are dropped before close frees its number for reuse.
  um::forget_file_locks(open->fd);
  ::close(open->fd);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing_name, LPCWSTR new_name, DWORD flags) {
  // Any flag besides replace, copy-allowed and write-through is refused before any path is mapped.
  if ((flags & ~static_cast<DWORD>(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) != 0) {
    return um::fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  DWORD error = ERROR_SUCCESS;
  const std::optional<std::filesystem::path> from = um::host_path(existing_name, error);
  if (!from) return um::fail(error, FALSE);
  const std::optional<std::filesystem::path> to = um::host_path(new_name, error);
  if (!to) return um::fail(error, FALSE);
  std::error_code ignored;
  // Checked in this order: source parent, source existence, then target parent, so each failure
  // gets its own error.
  if (!um::parent_is_directory(*from)) return um::fail(ERROR_PATH_NOT_FOUND, FALSE);
  if (!std::filesystem::exists(*from, ignored)) return um::fail(ERROR_FILE_NOT_FOUND, FALSE);
  if (!um::parent_is_directory(*to)) return um::fail(ERROR_PATH_NOT_FOUND, FALSE);
  // Moving a file onto its own host path succeeds without calling rename.
  if (*from == *to) return TRUE;
  const std::filesystem::file_status target = std::filesystem::status(*to, ignored);
  if (std::filesystem::is_directory(target)) return um::fail(ERROR_ACCESS_DENIED, FALSE);
  // An existing target is replaced only with MOVEFILE_REPLACE_EXISTING; otherwise the call fails
  // with ERROR_ALREADY_EXISTS.
  if (std::filesystem::exists(target) && (flags & MOVEFILE_REPLACE_EXISTING) == 0) {
    return um::fail(ERROR_ALREADY_EXISTS, FALSE);
  }
  if (::rename(from->c_str(), to->c_str()) != 0) return um::fail(um::error_of_errno(errno), FALSE);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES /*security*/) {
  DWORD error = ERROR_SUCCESS;
  const std::optional<std::filesystem::path> directory = um::host_path(path, error);
  if (!directory) return um::fail(error, FALSE);
  // Only one level is created; a missing parent gives ENOENT, which becomes ERROR_PATH_NOT_FOUND.
  if (::mkdir(directory->c_str(), 0755) != 0) {
    return um::fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : um::error_of_errno(errno), FALSE);
  }
  return TRUE;
}

DWORD GetTempPathW(DWORD buffer_units, LPWSTR buffer) {
  const std::u16string path = um::control::temp_path();
  const auto length = static_cast<DWORD>(path.size());
  // Too small a buffer, or none, returns the size needed including the terminator: a 5-unit path
  // with buffer_units 5 returns 6.
  if (buffer == nullptr || buffer_units < length + 1) return length + 1;
  path.copy(buffer, length);
  buffer[length] = u'\0';
  // On success the count excludes the terminator: the same path in a 6-unit buffer returns 5.
  return length;
}

}  // extern "C"
