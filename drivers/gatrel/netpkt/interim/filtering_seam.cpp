// The filter's answers in the shipped library until the filter is built: every packet passes
// FastMatch, so every frame passes untouched; a packet that reaches preparation anyway (its
// headers could not be read) is not interesting for the filter and passes.

#include "km/status.h"
#include "netpkt/filtering.h"

BOOLEAN FastMatch(const FastMatchPacketInfo*, PVOID, NetPktProcessingContext*) { return FALSE; }

NTSTATUS FilterPrepare(ExternalPacket*, UCHAR, NetPktProcessingContext*, FilteringContext** filtering,
                       ULONG* stop_code) {
  *filtering = nullptr;
  *stop_code = kFilterStopNotInteresting;
  return STATUS_SUCCESS;
}

NTSTATUS FilterFinalize(FilteringContext*) { return STATUS_SUCCESS; }

VOID FilteringContext_Release(FilteringContext*) {}
