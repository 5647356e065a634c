// File objects inside the kernel. As on Windows, a handle to a device is a file handle like any
// other, so one object type, "File", serves both what file.cpp opens (host files of the sandbox)
// and what device.cpp opens (registered devices); each kind's routines turn the other kind away
// with STATUS_INVALID_DEVICE_REQUEST.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/object_manager.h"
#include "km/file.h"

namespace km {

// What a file object refers to: a host file or an open device.
class FileTarget {
 public:
  virtual ~FileTarget() = default;
};

// The names of a file of a volume or a share: its native name (\Device\HarddiskVolume1\dir\f.exe,
// \Device\Mup\srv\share\f.exe), the length of the device's part of it, and its DOS name
// (C:\dir\f.exe, \\srv\share\f.exe). Empty for what has none (devices, drives A: and B:).
struct FileNames {
  std::u16string native;
  size_t device_length = 0;
  std::u16string dos;
};

// The body of a file object: the FILE_OBJECT drivers read, then what the kernel keeps. FsContext
// is `identity`, which every open of the same host file shares.
struct FileObject : FILE_OBJECT {
  FileObject(std::unique_ptr<FileTarget> target_, FileNames names_ = {}, std::shared_ptr<const void> identity_ = {});
  const std::unique_ptr<FileTarget> target;
  const FileNames names;
  const std::shared_ptr<const void> identity;
};

extern OBJECT_TYPE file_object_type;

// The names of a file that `name` gives in any of its forms: a DOS path (C:\..., \\srv\share\...),
// the DOS device forms (\??\, \DosDevices\, \\?\, each also with UNC\), \SystemRoot\..., or a
// volume's or share's native name. nullopt for anything else, drives A: and B: included (the
// sandbox still maps those), and for a share path without a server and a share name.
std::optional<FileNames> file_names(std::u16string_view name);

// The image file of a process: the file `name` (a form file_names knows) opened for reading, made
// empty first when missing (with the directories on its way), as a file object with one
// reference for the caller. STATUS_OBJECT_NAME_INVALID for a name file_names or the sandbox
// refuses.
NTSTATUS open_image_file(std::u16string_view name, FileObject** file);

// Registers the file routines that drivers find by name only.
void register_file_name_routines();

// Records how an I/O request ended in the caller's IO_STATUS_BLOCK.
inline void complete(PIO_STATUS_BLOCK io_status_block, NTSTATUS status, ULONG_PTR information) {
  io_status_block->Status = status;
  io_status_block->Information = information;
}

// A new file object for `target` and a handle to it, which holds the object's only reference.
HANDLE insert_file(std::unique_ptr<FileTarget> target, ACCESS_MASK granted_access, FileNames names = {},
                   std::shared_ptr<const void> identity = {});

// The target of a file object when it is of kind T, else nullptr.
template <typename T>
T* target_of(const FileObject& file) {
  return dynamic_cast<T*>(file.target.get());
}

// What ZwCreateFile hands over for a name under \Device\ (any case, no RootDirectory): whether
// `attributes` name a device, and the open of the device with the access already granted.
bool names_device(const OBJECT_ATTRIBUTES* attributes);
NTSTATUS open_device(const OBJECT_ATTRIBUTES& attributes, ACCESS_MASK granted_access, ULONG disposition, ULONG options,
                     PHANDLE handle, PIO_STATUS_BLOCK io_status_block);

}  // namespace km
