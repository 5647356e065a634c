// Intrusion detection's answers to the packet library's control component: its status (request 0)
// and the unblocking of every blocked host (request 1).
//
// Kernel mode, at PASSIVE_LEVEL, on the requesting thread.

#include "netpkt/ids_control.h"

#include <cstring>

#include "ids_internal.h"

namespace {

constexpr UCHAR kIdsStatusValid = 0x01;
constexpr UCHAR kIdsStatusOn = 0x02;

}  // namespace

VOID IDSControl_GetStatus(UCHAR* block) {
  std::memset(block, 0, kIdsStatusSize);
  const ULONG64 blocked_now = IDSBlockedHostsNow();
  IDSConfigCopy* copy = IDSConfig_Acquire();
  block[0] = kIdsStatusValid;
  block[1] = kIdsStatusValid;
  if (copy != nullptr) {
    if (IDSConfig_IsOn(copy->bytes)) block[1] |= kIdsStatusOn;
    std::memcpy(block + 2, copy->bytes + kIdsCfgDetectors, sizeof(ULONG));
  }
  IDSConfig_Release(copy);
  write_le64(block + 6, static_cast<ULONG64>(IDSBlockedHostsCounter()));
  write_le64(block + 14, blocked_now);
}

// Every listed host, also one blocked at this very instant.
VOID IDSControl_UnblockHosts() { IDSHostUnblockAll(); }
