/*
 * Takes or drops a lock on one byte of a file opened through a C runtime descriptor, using
 * LockFileEx and UnlockFileEx on its OS handle and tracing each step at level 3. Results are errno
 * values: 0 on success, the runtime's errno for a bad descriptor, EACCES for a refused lock or
 * unlock, and EINVAL for other modes.
 */
#include "kerberos/file_lock.h"

#include <cerrno>
#include <cstdint>

#include "kerberos/trace.h"
#include "um/file_lock.h"
#include "um/io.h"

namespace kerberos {

int LockKerberosFile(krb5_context, int fd, int mode) {
  const intptr_t handle = _get_osfhandle(fd);
  if (handle == -1) return errno;
  HANDLE file = reinterpret_cast<HANDLE>(handle);
  const auto shown = static_cast<unsigned long long>(handle);
  OVERLAPPED region{};
  // The locked byte is at the 64-bit offset OffsetHigh:Offset, 0x4000000040000001, so the test
  // finds the first 0x40000000 bytes of the file unlocked.
  region.Offset = 0x40000001;
  region.OffsetHigh = 0x40000000;
  // The do-not-wait bit is cleared before the switch, so the rest must be exactly one of the three
  // modes; a combination such as 3 falls to EINVAL with no trace.
  switch (mode & ~kLockDontBlock) {
    case kLockShared:
    case kLockExclusive: {
      KerberosTrace(3, "locking file %#llx with flags %d", shown, mode);
      DWORD flags = (mode & ~kLockDontBlock) == kLockExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
      if ((mode & kLockDontBlock) != 0) flags |= LOCKFILE_FAIL_IMMEDIATELY;
      if (LockFileEx(file, flags, 0, 1, 0, &region)) {
        KerberosTrace(3, "locked file %#llx", shown);
        return 0;
      }
      KerberosTrace(3, "error locking file %#llx", shown);
      return EACCES;
    }
    case kLockUnlock:
      KerberosTrace(3, "unlocking file %#llx", shown);
      if (UnlockFileEx(file, 0, 1, 0, &region)) {
        KerberosTrace(3, "unlocked file %#llx", shown);
        return 0;
      }
      KerberosTrace(3, "error unlocking file %#llx", shown);
      return EACCES;
    default:
      return EINVAL;
  }
}

}  // namespace kerberos
