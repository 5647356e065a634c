// The Kerberos file lock as a byte-range lock of the file's handle (um/file_lock.h): one byte at
// 0x4000000040000001, far beyond any data, so it never blocks reads and writes. Each step is
// traced (kerberos/trace.h) with the handle and mode.
#pragma once

#include <krb5.h>

namespace kerberos {

// The library's lock modes; kLockDontBlock is added to a shared or exclusive mode.
inline constexpr int kLockShared = 1;
inline constexpr int kLockExclusive = 2;
inline constexpr int kLockDontBlock = 4;
inline constexpr int kLockUnlock = 8;

// 0, or an error number: the runtime's (EBADF) for a descriptor not open, EACCES (13) for a lock
// that could not be taken or released (held elsewhere with kLockDontBlock, or not held), EINVAL
// (22) for another mode. Without kLockDontBlock a lock held by another handle is waited for.
int LockKerberosFile(krb5_context context, int fd, int mode);

}  // namespace kerberos
