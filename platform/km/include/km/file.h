// The kernel file routines: Zw calls on files of the host, placed by the process's file sandbox
// (base/sandbox.h), so no path a driver names lands outside the sandbox directory. PASSIVE_LEVEL
// only: a call above it is an emulated bug check.
//
// Names: \??\C:\..., \DosDevices\C:\..., \SystemRoot\... (C:\Windows), the native names of
// the volumes (\Device\HarddiskVolume1\... for C:, 2 for D: and so on to Z:) and shares
// (\??\UNC\server\share\..., \DosDevices\UNC\..., \Device\Mup\server\share\...). A name without a
// leading backslash, or one with a RootDirectory (relative opens are not supported), is
// STATUS_OBJECT_PATH_SYNTAX_BAD; a name the sandbox refuses (a climb above the drive, characters
// Windows forbids) is STATUS_OBJECT_NAME_INVALID; a missing directory on the way is
// STATUS_OBJECT_PATH_NOT_FOUND, and so is any name while the process has no sandbox (a machine
// without disks). \Device\<Name> (any case) opens a registered device instead (km/device.h):
// FILE_OPEN and FILE_OPEN_IF only (another disposition is STATUS_INVALID_PARAMETER), a missing
// device is STATUS_OBJECT_NAME_NOT_FOUND, and the device's handle does no file I/O
// (STATUS_INVALID_DEVICE_REQUEST).
//
// I/O is synchronous whatever the options say: every call has finished when it returns, so the
// Event and APC arguments are not used and STATUS_PENDING never comes back. The position of a
// file object moves with every read and write, as with FILE_SYNCHRONOUS_IO_NONALERT; without a
// synchronous option a read or write must give its ByteOffset (else STATUS_INVALID_PARAMETER).
// Share access, allocation size, attributes and extended attributes are accepted and ignored.
#pragma once

#include "km/object.h"
#include "km/status.h"
#include "km/types.h"

// Statuses of the file routines that km/status.h does not list yet.

// The outcome of an I/O call: Status as returned, Information per routine (bytes moved, or for
// ZwCreateFile what it did: FILE_CREATED, FILE_OPENED...).
struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

using IO_APC_ROUTINE = VOID(PVOID apc_context, PIO_STATUS_BLOCK io_status_block, ULONG reserved);
using PIO_APC_ROUTINE = IO_APC_ROUTINE*;

// --- Access rights --------------------------------------------------------------------------------
#define FILE_READ_DATA 0x0001
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ADD_FILE 0x0002
// A handle with FILE_APPEND_DATA and not FILE_WRITE_DATA writes only at the end of the file.
#define FILE_APPEND_DATA 0x0004
#define FILE_ADD_SUBDIRECTORY 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_TRAVERSE 0x0020
#define FILE_DELETE_CHILD 0x0040
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
#define FILE_GENERIC_READ (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE \
  (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define FILE_SHARE_VALID_FLAGS 0x00000007

// --- Attributes -----------------------------------------------------------------------------------
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100

// --- Create dispositions and what ZwCreateFile did ------------------------------------------------
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005
#define FILE_MAXIMUM_DISPOSITION 0x00000005

#define FILE_SUPERSEDED 0x00000000
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

// --- Create options ---------------------------------------------------------------------------
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_CREATE_TREE_CONNECTION 0x00000080
#define FILE_COMPLETE_IF_OPLOCKED 0x00000100
#define FILE_NO_EA_KNOWLEDGE 0x00000200
#define FILE_OPEN_REMOTE_INSTANCE 0x00000400
#define FILE_RANDOM_ACCESS 0x00000800
#define FILE_DELETE_ON_CLOSE 0x00001000
#define FILE_OPEN_BY_FILE_ID 0x00002000
#define FILE_OPEN_FOR_BACKUP_INTENT 0x00004000
#define FILE_NO_COMPRESSION 0x00008000
#define FILE_OPEN_REPARSE_POINT 0x00200000
#define FILE_OPEN_NO_RECALL 0x00400000

// ByteOffset.LowPart values with HighPart -1: write at the end of the file, or at the file
// object's position.
#define FILE_WRITE_TO_END_OF_FILE 0xffffffff
#define FILE_USE_FILE_POINTER_POSITION 0xfffffffe

// --- Information classes ----------------------------------------------------------------------
enum FILE_INFORMATION_CLASS {
  FileDirectoryInformation = 1,
  FileFullDirectoryInformation,
  FileBothDirectoryInformation,
  FileBasicInformation,
  FileStandardInformation,
  FileInternalInformation,
  FileEaInformation,
  FileAccessInformation,
  FileNameInformation,
  FileRenameInformation,
  FileLinkInformation,
  FileNamesInformation,
  FileDispositionInformation,
  FilePositionInformation,
  FileFullEaInformation,
  FileModeInformation,
  FileAlignmentInformation,
  FileAllInformation,
  FileAllocationInformation,
  FileEndOfFileInformation,
  FileMaximumInformation = 76
};
using PFILE_INFORMATION_CLASS = FILE_INFORMATION_CLASS*;

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;  // the size rounded up to whole 4 KiB clusters
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
using PFILE_STANDARD_INFORMATION = FILE_STANDARD_INFORMATION*;

struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};
using PFILE_POSITION_INFORMATION = FILE_POSITION_INFORMATION*;

struct FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
};
using PFILE_END_OF_FILE_INFORMATION = FILE_END_OF_FILE_INFORMATION*;

static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);
static_assert(offsetof(FILE_STANDARD_INFORMATION, NumberOfLinks) == 16);

// --- File objects -------------------------------------------------------------------------------

struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;

// The leading part of the x64 file object, up to what drivers read here; the object itself is
// larger. A file of a volume (C:\... is \Device\HarddiskVolume1) or of a share (\\server\share\...
// is \Device\Mup\server\share\...) has FileName = its path below that device, as opened;
// FsContext names the file itself: two opens of one file share it. DeviceObject is NULL: the
// stand-in's volumes and devices have no device objects.
struct FILE_OBJECT {
  CSHORT Type;  // 5
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID Vpb;
  PVOID FsContext;
  PVOID FsContext2;
  PVOID SectionObjectPointer;
  PVOID PrivateCacheMap;
  NTSTATUS FinalStatus;
  FILE_OBJECT* RelatedFileObject;
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  UNICODE_STRING FileName;
  LARGE_INTEGER CurrentByteOffset;
};
using PFILE_OBJECT = FILE_OBJECT*;

static_assert(offsetof(FILE_OBJECT, DeviceObject) == 8);
static_assert(offsetof(FILE_OBJECT, FsContext) == 0x18);
static_assert(offsetof(FILE_OBJECT, RelatedFileObject) == 0x40);
static_assert(offsetof(FILE_OBJECT, Flags) == 0x50);
static_assert(offsetof(FILE_OBJECT, FileName) == 0x58);
static_assert(offsetof(FILE_OBJECT, CurrentByteOffset) == 0x68);

extern "C" {

// The type of file objects (ObReferenceObjectByHandle of a file handle).
extern POBJECT_TYPE* IoFileObjectType;

// Creates or opens a file or (FILE_DIRECTORY_FILE) a directory. The dispositions: FILE_SUPERSEDE
// and FILE_OVERWRITE_IF empty an existing file or create one, FILE_OVERWRITE empties an existing
// one, FILE_OPEN opens one (STATUS_OBJECT_NAME_NOT_FOUND when missing), FILE_CREATE creates one
// (STATUS_OBJECT_NAME_COLLISION when present), FILE_OPEN_IF does either. FILE_NON_DIRECTORY_FILE
// on a directory is STATUS_FILE_IS_A_DIRECTORY, FILE_DIRECTORY_FILE on a file
// STATUS_NOT_A_DIRECTORY. FILE_DELETE_ON_CLOSE removes the file when its object goes.
NTSTATUS ZwCreateFile(PHANDLE file_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes,
                      PIO_STATUS_BLOCK io_status_block, PLARGE_INTEGER allocation_size, ULONG file_attributes,
                      ULONG share_access, ULONG create_disposition, ULONG create_options, PVOID ea_buffer,
                      ULONG ea_length);
// ZwCreateFile with FILE_OPEN.
NTSTATUS ZwOpenFile(PHANDLE file_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes,
                    PIO_STATUS_BLOCK io_status_block, ULONG share_access, ULONG open_options);
// Removes a file or an empty directory.
NTSTATUS ZwDeleteFile(POBJECT_ATTRIBUTES object_attributes);

// Needs FILE_READ_DATA. At or past the end of the file: STATUS_END_OF_FILE, nothing read; a read
// that reaches the end returns the bytes there were.
NTSTATUS ZwReadFile(HANDLE file_handle, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID apc_context,
                    PIO_STATUS_BLOCK io_status_block, PVOID buffer, ULONG length, PLARGE_INTEGER byte_offset,
                    PULONG key);
// Needs FILE_WRITE_DATA or FILE_APPEND_DATA. Writes at the end of the file when the handle may
// only append (FILE_APPEND_DATA without FILE_WRITE_DATA: whatever ByteOffset says) or when
// ByteOffset is FILE_WRITE_TO_END_OF_FILE; otherwise at ByteOffset or, when it is NULL or
// FILE_USE_FILE_POINTER_POSITION, at the file object's position, as Windows does (so a
// GENERIC_WRITE handle to an existing file writes from its start).
NTSTATUS ZwWriteFile(HANDLE file_handle, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID apc_context,
                     PIO_STATUS_BLOCK io_status_block, PVOID buffer, ULONG length, PLARGE_INTEGER byte_offset,
                     PULONG key);

// FileStandardInformation and FilePositionInformation; STATUS_INVALID_INFO_CLASS for the others,
// STATUS_INFO_LENGTH_MISMATCH for a buffer shorter than the structure.
NTSTATUS ZwQueryInformationFile(HANDLE file_handle, PIO_STATUS_BLOCK io_status_block, PVOID file_information,
                                ULONG length, FILE_INFORMATION_CLASS file_information_class);
// FilePositionInformation, and FileEndOfFileInformation (needs FILE_WRITE_DATA) which cuts or
// extends the file with zeros.
NTSTATUS ZwSetInformationFile(HANDLE file_handle, PIO_STATUS_BLOCK io_status_block, PVOID file_information,
                              ULONG length, FILE_INFORMATION_CLASS file_information_class);
// Needs FILE_WRITE_DATA or FILE_APPEND_DATA. Writes reach the host file when they return, so
// nothing is left to flush.
NTSTATUS ZwFlushBuffersFile(HANDLE file_handle, PIO_STATUS_BLOCK io_status_block);

}  // extern "C"
