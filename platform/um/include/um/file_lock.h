// Byte-range locks of files, over Linux's open-file-description locks: a lock belongs to the handle
// (the open file, as a Windows lock belongs to its file object), so two handles of one file
// conflict even in one process, and a forked child's own handle conflicts with its parent's. Takes
// the handles of CreateFileW and of _get_osfhandle (um/io.h).
//
// As on Windows: an exclusive lock overlaps no other lock, a shared one only shared ones; locks do
// not merge, so an unlock names exactly one range the handle locked (ERROR_NOT_LOCKED otherwise),
// and a range locked shared twice needs two unlocks. The ranges each descriptor holds are recorded
// here, so those rules hold within one handle too (checked against what the kernel holds for the
// descriptor's open file, so a descriptor closed without unlocking leaves nothing to its number's
// next use); a request that conflicts with the same handle's
// own lock fails at once with ERROR_LOCK_VIOLATION (Windows would wait for itself forever unless
// told not to wait). The stand-in refuses what Linux cannot lock: a range of 0 bytes
// (ERROR_INVALID_PARAMETER), one starting at 2^63 or ending beyond it, and an exclusive lock on a
// handle not open for writing (ERROR_ACCESS_DENIED).
#pragma once

#include "um/file.h"
#include "um/types.h"

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002

inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_NOT_LOCKED = 158;
inline constexpr DWORD ERROR_INVALID_LOCK_RANGE = 307;

extern "C" {

// Locks `bytes_low` + `bytes_high` << 32 bytes from the overlapped record's offset. Without
// LOCKFILE_FAIL_IMMEDIATELY it waits until the other handles' conflicting locks go; with it a held
// range fails at once with ERROR_LOCK_VIOLATION. ERROR_INVALID_PARAMETER for other flags, a
// non-zero `reserved` or no overlapped record; ERROR_INVALID_HANDLE for a handle that is neither a
// file's nor an open descriptor's.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped);

// Unlocks one range this handle locked, named by the same offset and length.
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped);

}  // extern "C"
