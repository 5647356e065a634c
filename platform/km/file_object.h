// File objects inside the kernel. As on Windows, a handle to a device is a file handle like any
// other, so one object type, "File", serves both what file.cpp opens (host files of the sandbox)
// and what device.cpp opens (registered devices); each kind's routines turn the other kind away
// with STATUS_INVALID_DEVICE_REQUEST.
#pragma once

#include <memory>

#include "km/file.h"
#include "object_manager.h"

namespace km {

// What a file object refers to: a host file or an open device.
class FileTarget {
 public:
  virtual ~FileTarget() = default;
};

struct FileObject {
  explicit FileObject(std::unique_ptr<FileTarget> target_) : target(std::move(target_)) {}
  const std::unique_ptr<FileTarget> target;
};

extern OBJECT_TYPE file_object_type;

// Records how an I/O request ended in the caller's IO_STATUS_BLOCK.
inline void complete(PIO_STATUS_BLOCK io_status_block, NTSTATUS status, ULONG_PTR information) {
  io_status_block->Status = status;
  io_status_block->Information = information;
}

// A new file object for `target` and a handle to it, which holds the object's only reference.
HANDLE insert_file(std::unique_ptr<FileTarget> target, ACCESS_MASK granted_access);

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
