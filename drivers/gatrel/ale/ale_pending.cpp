// Held ALE classifications (see ale_pending.h).

#include "ale/ale_pending.h"

#include "km/interlocked.h"
#include "km/status.h"

namespace {

volatile LONG gPendingEnabled = 0;

}  // namespace

NTSTATUS Initialize_ALEPending() { return STATUS_SUCCESS; }

VOID Cleanup_ALEPending() { WFPSetPendingEnabled(FALSE); }

NTSTATUS WFPSetPendingEnabled(BOOLEAN enabled) {
  InterlockedExchange(&gPendingEnabled, enabled ? 1 : 0);
  return STATUS_SUCCESS;
}

NTSTATUS WFPPendOperation(ConnObj*, const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*,
                          FWPS_CLASSIFY_OUT0*, ALEPendedPacket** packet) {
  if (packet != nullptr) *packet = nullptr;
  return STATUS_UNSUCCESSFUL;
}

VOID NotifyPendedPacketReauthorized(ConnObj*, BOOLEAN) {}

ConnObj* FindReauthorizedPacketOwner(ULONG64, const ConnectionInfo*) { return nullptr; }

BOOLEAN FindPendedPacketsOfEndpoint(ULONG64, PendedPacketOwnerCallback, PVOID) { return FALSE; }

PKEVENT ALEPendedPacketDoneEvent(ALEPendedPacket*) { return nullptr; }
