// The collector of outbound packets whose re-authorization never came (daALEPendingGC, every 46 s,
// started with the driver): a packet 40 s on the re-authorization list is re-injected when its
// owner is allowed, else dropped. So one stays there between 40 and 86 s.
//
// Kernel mode: the action at PASSIVE_LEVEL on its own thread.

#include "ale_pending_internal.h"
#include "common/log.h"
#include "common/utils.h"
#include "km/interlocked.h"
#include "km/status.h"

namespace {

constexpr ULONG64 kReauthTimeout = 400'000'000;  // 40 s in 100-ns units
constexpr LONG64 kCollectorPeriod = 460'000'000;  // 46 s
// Packets taken per pass under the lock, so the lock is never held for long.
constexpr ULONG kPacketsPerPass = 30;

NTSTATUS CollectTimedOutPendedPacketsAction(PVOID) {
  CollectTimedOutPendedPackets(FALSE);
  return STATUS_SUCCESS;
}

}  // namespace

DEFERRED_ACTION(daALEPendingGC, "daALEPendingGC", kCollectorPeriod, CollectTimedOutPendedPacketsAction, nullptr, 1);

VOID CollectTimedOutPendedPackets(BOOLEAN force) {
  const ULONG64 now = CurrentTickCount();
  const ULONG64 timeout = TicksFromInterval(kReauthTimeout);
  const ULONG64 threshold = now > timeout ? now - timeout : 0;
  for (;;) {
    ALEPendedPacket* taken[kPacketsPerPass];
    ULONG count = 0;
    const KIRQL irql = LockPendedLists();
    for (PLIST_ENTRY link = gReauthList.Flink; link != &gReauthList && count < kPacketsPerPass; link = link->Flink) {
      ALEPendedPacket* packet = CONTAINING_RECORD(link, ALEPendedPacket, reauth_link);
      if (!force && packet->reauth_tick >= threshold) continue;
      InterlockedCompareExchange(&packet->reauth_state, kReauthTimedOut, kReauthNone);
      obj_addref(packet);
      taken[count++] = packet;
    }
    UnlockPendedLists(irql);
    if (count == 0) return;
    for (ULONG i = 0; i < count; ++i) {
      LOG_WARN("Found ALE pending packet %#p with reauth timeout", static_cast<PVOID>(taken[i]));
      ReinjectReauthorizedPacket(taken[i]);
      obj_release(taken[i]);
    }
  }
}
