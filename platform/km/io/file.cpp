// The kernel file routines over host files in the process's sandbox. PASSIVE_LEVEL only.
//
// A file handle refers to a file object (file_object.h) whose host file owns a descriptor, closed
// when the object goes (the last handle closed, the last reference dropped). The host file's lock
// orders the I/O through it and guards its position, as the I/O manager serializes a synchronous
// file object. A handle that may only append has its descriptor opened for appending, so appends
// through different file objects never overwrite each other. Names under \Device\ go to the
// device namespace (device.cpp) instead; a device's handle does no file I/O.

#include "km/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "base/sandbox.h"
#include "file_object.h"
#include "kernel/zw_routine.h"
#include "km/control/file.h"
#include "km/security.h"

namespace {

constexpr GENERIC_MAPPING kFileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
constexpr ULONG kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr LONGLONG kClusterSize = 4096;  // what NTFS allocates by on a volume of ordinary size

// What each disposition does to a file that exists and to one that does not, by its number.
struct Disposition {
  bool open_if_present;   // else STATUS_OBJECT_NAME_COLLISION
  bool empty_if_present;  // the file is cut to zero bytes
  ULONG present_outcome;
  bool create_if_missing;  // else STATUS_OBJECT_NAME_NOT_FOUND
};
constexpr Disposition kDispositions[] = {
    /* FILE_SUPERSEDE    */ {true, true, FILE_SUPERSEDED, true},
    /* FILE_OPEN         */ {true, false, FILE_OPENED, false},
    /* FILE_CREATE       */ {false, false, 0, true},
    /* FILE_OPEN_IF      */ {true, false, FILE_OPENED, true},
    /* FILE_OVERWRITE    */ {true, true, FILE_OVERWRITTEN, false},
    /* FILE_OVERWRITE_IF */ {true, true, FILE_OVERWRITTEN, true},
};
static_assert(std::size(kDispositions) == FILE_MAXIMUM_DISPOSITION + 1);

struct HostFile final : km::FileTarget {
  HostFile(int descriptor_, bool directory_, bool synchronous_, std::filesystem::path delete_on_close_)
      : descriptor(descriptor_),
        directory(directory_),
        synchronous(synchronous_),
        delete_on_close(std::move(delete_on_close_)) {}
  ~HostFile() override {
    ::close(descriptor);
    std::error_code ignored;
    if (!delete_on_close.empty()) std::filesystem::remove(delete_on_close, ignored);
  }

  const int descriptor;
  const bool directory;
  const bool synchronous;                       // keeps a position for reads and writes without an offset
  const std::filesystem::path delete_on_close;  // empty unless FILE_DELETE_ON_CLOSE
  std::mutex mutex;
  LONGLONG position = 0;  // under mutex
};

NTSTATUS status_of_errno(int error) {
  switch (error) {
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR:
      return STATUS_FILE_IS_A_DIRECTORY;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case ENOTEMPTY:
      return STATUS_DIRECTORY_NOT_EMPTY;
    case ENOSPC:
      return STATUS_DISK_FULL;
    case ENAMETOOLONG:
      return STATUS_NAME_TOO_LONG;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// The host path of a file name (its DOS name when it has one). The drive's or share's own
// directory is made on first use: a drive's root always exists on Windows.
NTSTATUS map_name(std::u16string_view name, const km::FileNames* names, std::filesystem::path& path) {
  std::shared_ptr<const platform::FileSandbox> sandbox;
  try {
    sandbox = platform::sandbox();
  } catch (const std::logic_error&) {
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  std::optional<std::filesystem::path> mapped = sandbox->map(names != nullptr ? names->dos : name);
  if (!mapped) return STATUS_OBJECT_NAME_INVALID;
  std::filesystem::path root_of_name = sandbox->root();
  const std::filesystem::path below_root = mapped->lexically_relative(sandbox->root());
  auto component = below_root.begin();
  // A share's root is root/unc/server/share.
  for (int parts = *component == "unc" ? 3 : 1; parts > 0 && component != below_root.end(); --parts) {
    root_of_name /= *component++;
  }
  std::error_code error;
  if (!below_root.empty()) std::filesystem::create_directories(root_of_name, error);
  path = std::move(*mapped);
  return STATUS_SUCCESS;
}

// The host path the object attributes name, with the names of the file when it has them.
NTSTATUS host_path(const OBJECT_ATTRIBUTES* attributes, std::filesystem::path& path, km::FileNames* names = nullptr) {
  if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
  const std::optional<std::u16string_view> name = km::counted_text(*attributes->ObjectName);
  if (!name) return STATUS_OBJECT_NAME_INVALID;
  if (attributes->RootDirectory != nullptr || name->empty() || name->front() != u'\\') {
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  }
  std::optional<km::FileNames> found = km::file_names(*name);
  if (found && names != nullptr) *names = *found;
  return map_name(*name, found ? &*found : nullptr, path);
}

// What names one host file whatever path opened it: its device and inode. Each file object holds
// the file's identity; the table keeps it only while some object does.
std::shared_ptr<const void> file_identity(int descriptor) {
  struct stat facts {};
  if (::fstat(descriptor, &facts) != 0) return std::make_shared<const char>();
  static std::mutex mutex;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<const void>> identities;
  std::lock_guard lock(mutex);
  std::erase_if(identities, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<const void>& known = identities[{facts.st_dev, facts.st_ino}];
  std::shared_ptr<const void> identity = known.lock();
  if (identity == nullptr) {
    identity = std::make_shared<const char>();
    known = identity;
  }
  return identity;
}

// Opens or creates what `path` names by the disposition's rule; the descriptor and what was done
// come back in `descriptor` and `outcome`.
NTSTATUS open_host_file(const std::filesystem::path& path, ACCESS_MASK access, ULONG disposition, ULONG options,
                        int& descriptor, bool& directory, ULONG& outcome) {
  const Disposition& rule = kDispositions[disposition];
  const bool directory_wanted = (options & FILE_DIRECTORY_FILE) != 0;
  std::error_code error;
  if (!std::filesystem::is_directory(path.parent_path(), error)) return STATUS_OBJECT_PATH_NOT_FOUND;
  const std::filesystem::file_status present = std::filesystem::status(path, error);
  int flags = O_CLOEXEC;
  if (std::filesystem::exists(present)) {
    if (!rule.open_if_present) return STATUS_OBJECT_NAME_COLLISION;
    directory = std::filesystem::is_directory(present);
    if (directory && ((options & FILE_NON_DIRECTORY_FILE) != 0 || rule.empty_if_present)) {
      return STATUS_FILE_IS_A_DIRECTORY;
    }
    if (!directory && directory_wanted) return STATUS_NOT_A_DIRECTORY;
    if (rule.empty_if_present) flags |= O_TRUNC;
    outcome = rule.present_outcome;
  } else {
    if (!rule.create_if_missing) return STATUS_OBJECT_NAME_NOT_FOUND;
    directory = directory_wanted;
    if (directory && ::mkdir(path.c_str(), 0755) != 0) return status_of_errno(errno);
    if (!directory) flags |= O_CREAT | O_EXCL;
    outcome = FILE_CREATED;
  }
  if (directory) {
    flags |= O_RDONLY | O_DIRECTORY;
  } else if ((access & kWriteAccess) != 0 || (flags & O_TRUNC) != 0) {
    flags |= O_RDWR;
    // A handle that may only append writes at the end whatever it asks for.
    if ((access & kWriteAccess) == FILE_APPEND_DATA) flags |= O_APPEND;
  } else {
    flags |= O_RDONLY;
  }
  descriptor = ::open(path.c_str(), flags, 0644);
  return descriptor < 0 ? status_of_errno(errno) : STATUS_SUCCESS;
}

// Where a read or write without FILE_WRITE_TO_END_OF_FILE goes: the offset given, or the file
// object's position. Under the file's mutex.
NTSTATUS transfer_offset(const HostFile& file, const LARGE_INTEGER* byte_offset, LONGLONG& offset) {
  const bool use_position =
      byte_offset == nullptr || (byte_offset->HighPart == -1 && byte_offset->LowPart == FILE_USE_FILE_POINTER_POSITION);
  if (use_position && !file.synchronous) return STATUS_INVALID_PARAMETER;
  offset = use_position ? file.position : byte_offset->QuadPart;
  return offset < 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

bool writes_at_end(ACCESS_MASK granted, const LARGE_INTEGER* byte_offset) {
  return (granted & kWriteAccess) == FILE_APPEND_DATA ||
         (byte_offset != nullptr && byte_offset->HighPart == -1 && byte_offset->LowPart == FILE_WRITE_TO_END_OF_FILE);
}

// Writes all of `data` at `offset`, or at the end when `offset` is negative; the offset after the
// last byte written comes back in `end`.
NTSTATUS write_all(int descriptor, const UCHAR* data, ULONG length, LONGLONG offset, LONGLONG& end) {
  // An appending descriptor finds the end at each write itself, so concurrent appends through
  // other file objects cannot slip in between finding it and writing.
  const bool appending = offset < 0 && (::fcntl(descriptor, F_GETFL) & O_APPEND) != 0;
  if (offset < 0 && !appending) {
    struct stat facts {};
    if (::fstat(descriptor, &facts) != 0) return status_of_errno(errno);
    offset = facts.st_size;
  }
  ULONG done = 0;
  while (done < length) {
    const ssize_t written = appending ? ::write(descriptor, data + done, length - done)
                                      : ::pwrite(descriptor, data + done, length - done, offset + done);
    if (written < 0) return status_of_errno(errno);
    done += static_cast<ULONG>(written);
  }
  end = appending ? ::lseek(descriptor, 0, SEEK_CUR) : offset + length;
  return STATUS_SUCCESS;
}

// The routines on an open file: checks the IRQL, then the arguments (`arguments_valid`, else
// STATUS_INVALID_PARAMETER), then the handle and that it grants one of the rights in `any_of`
// (none needed when 0); runs `body` on the file and the handle's access under the file's lock.
template <typename Body>
NTSTATUS with_file(const char* routine, HANDLE handle, ACCESS_MASK any_of, bool arguments_valid, Body body) {
  km::require_passive_level(routine);
  if (!arguments_valid) return STATUS_INVALID_PARAMETER;
  km::ObjectReference<km::FileObject> file;
  ACCESS_MASK granted = 0;
  const NTSTATUS status = km::reference_handle(handle, &km::file_object_type, file, granted);
  if (!NT_SUCCESS(status)) return status;
  if (any_of != 0 && (granted & any_of) == 0) return STATUS_ACCESS_DENIED;
  HostFile* host = km::target_of<HostFile>(*file);
  if (host == nullptr) return STATUS_INVALID_DEVICE_REQUEST;  // a device answers device controls only
  std::lock_guard lock(host->mutex);
  return body(*host, granted);
}

// Copies a fixed-size answer of ZwQueryInformationFile into the caller's buffer.
template <typename Information>
NTSTATUS answer(const Information& information, PVOID buffer, ULONG length, PIO_STATUS_BLOCK io_status_block) {
  if (length < sizeof information) return STATUS_INFO_LENGTH_MISMATCH;
  std::memcpy(buffer, &information, sizeof information);
  km::complete(io_status_block, STATUS_SUCCESS, sizeof information);
  return STATUS_SUCCESS;
}

// Reads a fixed-size request of ZwSetInformationFile from the caller's buffer.
template <typename Information>
bool request(Information& information, PVOID buffer, ULONG length) {
  if (length < sizeof information) return false;
  std::memcpy(&information, buffer, sizeof information);
  return true;
}

}  // namespace

namespace km {

namespace {
std::atomic<uint64_t> file_opens{0};
}  // namespace

void reset_file_open_count() { file_opens.store(0); }

namespace control {
uint64_t file_open_count() { return file_opens.load(); }
}  // namespace control

OBJECT_TYPE file_object_type = make_object_type<FileObject>("File");

HANDLE insert_file(std::unique_ptr<FileTarget> target, ACCESS_MASK granted_access, FileNames names,
                   std::shared_ptr<const void> identity) {
  auto* file = create_object<FileObject>(&file_object_type, std::move(target), std::move(names), std::move(identity));
  const HANDLE handle = insert_handle(file, granted_access);
  ObDereferenceObject(file);  // the handle holds it now
  return handle;
}

NTSTATUS open_image_file(std::u16string_view name, FileObject** file) {
  std::optional<FileNames> names = file_names(name);
  if (!names) return STATUS_OBJECT_NAME_INVALID;
  std::filesystem::path path;
  NTSTATUS status = map_name(name, &*names, path);
  if (!NT_SUCCESS(status)) return status;
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  int descriptor = -1;
  bool directory = false;
  ULONG outcome = 0;
  status = open_host_file(path, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE,
                          descriptor, directory, outcome);
  if (!NT_SUCCESS(status)) return status;
  std::shared_ptr<const void> identity = file_identity(descriptor);
  *file = create_object<FileObject>(&file_object_type,
                                    std::make_unique<HostFile>(descriptor, false, true, std::filesystem::path()),
                                    std::move(*names), std::move(identity));
  return STATUS_SUCCESS;
}

}  // namespace km

extern "C" {

NTSTATUS ZwCreateFile(PHANDLE file_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes,
                      PIO_STATUS_BLOCK io_status_block, PLARGE_INTEGER, ULONG, ULONG, ULONG create_disposition,
                      ULONG create_options, PVOID, ULONG) {
  km::require_passive_level("ZwCreateFile");
  constexpr ULONG kBothKinds = FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE;
  if (file_handle == nullptr || io_status_block == nullptr || create_disposition > FILE_MAXIMUM_DISPOSITION ||
      (create_options & kBothKinds) == kBothKinds ||
      ((create_options & FILE_DIRECTORY_FILE) != 0 && kDispositions[create_disposition].empty_if_present)) {
    return STATUS_INVALID_PARAMETER;
  }
  const ACCESS_MASK granted = km::granted_access(desired_access, kFileMapping);
  std::filesystem::path path;
  km::FileNames names;
  NTSTATUS status = host_path(object_attributes, path, &names);
  // Volumes and shares are devices too, but reached through the sandbox.
  if (names.native.empty() && km::names_device(object_attributes)) {
    return km::open_device(*object_attributes, granted, create_disposition, create_options, file_handle,
                           io_status_block);
  }
  km::file_opens.fetch_add(1);
  if (!NT_SUCCESS(status)) return status;
  int descriptor = -1;
  bool directory = false;
  ULONG outcome = 0;
  status = open_host_file(path, granted, create_disposition, create_options, descriptor, directory, outcome);
  if (!NT_SUCCESS(status)) return status;
  const bool synchronous = (create_options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
  std::shared_ptr<const void> identity = file_identity(descriptor);
  *file_handle = km::insert_file(
      std::make_unique<HostFile>(descriptor, directory, synchronous,
                                 (create_options & FILE_DELETE_ON_CLOSE) != 0 ? path : std::filesystem::path()),
      granted, std::move(names), std::move(identity));
  km::complete(io_status_block, STATUS_SUCCESS, outcome);
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenFile(PHANDLE file_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes,
                    PIO_STATUS_BLOCK io_status_block, ULONG share_access, ULONG open_options) {
  return ZwCreateFile(file_handle, desired_access, object_attributes, io_status_block, nullptr, 0, share_access,
                      FILE_OPEN, open_options, nullptr, 0);
}

NTSTATUS ZwDeleteFile(POBJECT_ATTRIBUTES object_attributes) {
  km::require_passive_level("ZwDeleteFile");
  std::filesystem::path path;
  const NTSTATUS status = host_path(object_attributes, path);
  if (!NT_SUCCESS(status)) return status;
  std::error_code error;
  if (!std::filesystem::is_directory(path.parent_path(), error)) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (std::filesystem::remove(path, error)) return STATUS_SUCCESS;
  return error ? status_of_errno(error.value()) : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwReadFile(HANDLE file_handle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK io_status_block, PVOID buffer,
                    ULONG length, PLARGE_INTEGER byte_offset, PULONG) {
  const bool valid = io_status_block != nullptr && (buffer != nullptr || length == 0);
  return with_file("ZwReadFile", file_handle, FILE_READ_DATA, valid, [&](HostFile& file, ACCESS_MASK) {
    if (file.directory) return STATUS_INVALID_DEVICE_REQUEST;
    LONGLONG offset = 0;
    NTSTATUS status = transfer_offset(file, byte_offset, offset);
    if (!NT_SUCCESS(status)) return status;
    ULONG done = 0;
    while (done < length) {
      const ssize_t got = ::pread(file.descriptor, static_cast<UCHAR*>(buffer) + done, length - done, offset + done);
      if (got < 0) return status_of_errno(errno);
      if (got == 0) break;
      done += static_cast<ULONG>(got);
    }
    file.position = offset + done;
    status = done == 0 && length != 0 ? STATUS_END_OF_FILE : STATUS_SUCCESS;
    km::complete(io_status_block, status, done);
    return status;
  });
}

NTSTATUS ZwWriteFile(HANDLE file_handle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK io_status_block, PVOID buffer,
                     ULONG length, PLARGE_INTEGER byte_offset, PULONG) {
  const bool valid = io_status_block != nullptr && (buffer != nullptr || length == 0);
  return with_file("ZwWriteFile", file_handle, kWriteAccess, valid, [&](HostFile& file, ACCESS_MASK granted) {
    if (file.directory) return STATUS_INVALID_DEVICE_REQUEST;
    LONGLONG offset = -1;
    if (!writes_at_end(granted, byte_offset)) {
      const NTSTATUS status = transfer_offset(file, byte_offset, offset);
      if (!NT_SUCCESS(status)) return status;
    }
    LONGLONG end = 0;
    const NTSTATUS status = write_all(file.descriptor, static_cast<const UCHAR*>(buffer), length, offset, end);
    if (!NT_SUCCESS(status)) return status;
    file.position = end;
    km::complete(io_status_block, STATUS_SUCCESS, length);
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwQueryInformationFile(HANDLE file_handle, PIO_STATUS_BLOCK io_status_block, PVOID file_information,
                                ULONG length, FILE_INFORMATION_CLASS file_information_class) {
  const bool valid = io_status_block != nullptr && file_information != nullptr;
  return with_file("ZwQueryInformationFile", file_handle, 0, valid, [&](HostFile& file, ACCESS_MASK) {
    switch (file_information_class) {
      case FileStandardInformation: {
        struct stat facts {};
        if (::fstat(file.descriptor, &facts) != 0) return status_of_errno(errno);
        FILE_STANDARD_INFORMATION standard{};
        standard.EndOfFile.QuadPart = file.directory ? 0 : facts.st_size;
        standard.AllocationSize.QuadPart =
            (standard.EndOfFile.QuadPart + kClusterSize - 1) / kClusterSize * kClusterSize;
        standard.NumberOfLinks = static_cast<ULONG>(facts.st_nlink);
        standard.Directory = file.directory;
        return answer(standard, file_information, length, io_status_block);
      }
      case FilePositionInformation: {
        FILE_POSITION_INFORMATION position{};
        position.CurrentByteOffset.QuadPart = file.position;
        return answer(position, file_information, length, io_status_block);
      }
      default:
        return STATUS_INVALID_INFO_CLASS;
    }
  });
}

NTSTATUS ZwSetInformationFile(HANDLE file_handle, PIO_STATUS_BLOCK io_status_block, PVOID file_information,
                              ULONG length, FILE_INFORMATION_CLASS file_information_class) {
  const bool valid = io_status_block != nullptr && file_information != nullptr;
  return with_file("ZwSetInformationFile", file_handle, 0, valid, [&](HostFile& file, ACCESS_MASK granted) {
    switch (file_information_class) {
      case FilePositionInformation: {
        FILE_POSITION_INFORMATION position;
        if (!request(position, file_information, length)) return STATUS_INFO_LENGTH_MISMATCH;
        if (position.CurrentByteOffset.QuadPart < 0) return STATUS_INVALID_PARAMETER;
        file.position = position.CurrentByteOffset.QuadPart;
        break;
      }
      case FileEndOfFileInformation: {
        FILE_END_OF_FILE_INFORMATION end;
        if (!request(end, file_information, length)) return STATUS_INFO_LENGTH_MISMATCH;
        if ((granted & FILE_WRITE_DATA) == 0) return STATUS_ACCESS_DENIED;
        if (file.directory || end.EndOfFile.QuadPart < 0) return STATUS_INVALID_PARAMETER;
        if (::ftruncate(file.descriptor, end.EndOfFile.QuadPart) != 0) return status_of_errno(errno);
        break;
      }
      default:
        return STATUS_INVALID_INFO_CLASS;
    }
    km::complete(io_status_block, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwFlushBuffersFile(HANDLE file_handle, PIO_STATUS_BLOCK io_status_block) {
  return with_file("ZwFlushBuffersFile", file_handle, kWriteAccess, io_status_block != nullptr,
                   [&](HostFile&, ACCESS_MASK) {
                     km::complete(io_status_block, STATUS_SUCCESS, 0);
                     return STATUS_SUCCESS;
                   });
}

}  // extern "C"
