// The C runtime's descriptors as Windows handles: every open descriptor of the process has one.
#pragma once

#include <cstdint>

extern "C" {

// The handle of an open descriptor, which LockFileEx and UnlockFileEx take (um/file_lock.h); it
// stays the descriptor's while the descriptor is open and is never closed with CloseHandle. A
// descriptor not open: INVALID_HANDLE_VALUE (-1) with errno EBADF.
intptr_t _get_osfhandle(int fd);

}  // extern "C"
