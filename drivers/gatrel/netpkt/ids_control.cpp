// Intrusion detection's answers to the control component while no detector exists: detection off,
// no host blocked, nothing to unblock.
//
// Kernel mode, at PASSIVE_LEVEL, on the requesting thread.

#include "netpkt/ids_control.h"

#include <cstring>

namespace {

constexpr UCHAR kIdsStatusValid = 1;

}  // namespace

VOID IDSControl_GetStatus(UCHAR* block) {
  std::memset(block, 0, kIdsStatusSize);
  block[0] = kIdsStatusValid;
  block[1] = kIdsStatusValid;
}

VOID IDSControl_UnblockHosts() {}
