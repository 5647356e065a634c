// The invalid-packet-format detector (module PktCheckDetector): the bytes behind the MAC header of
// an IPv4 packet go through the packet format checks; each broken rule's message is written at
// "dbg" and the finding at "info".
//
// Kernel mode, up to DISPATCH_LEVEL; the subscriber at PASSIVE_LEVEL.

#include "ids_pkt_format.h"

#include <atomic>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "km/status.h"
#include "netpkt/payload.h"

namespace {

// The packet-check action from the last IDSConfig update, 0 until one arrives; the subscriber
// stores it at PASSIVE_LEVEL and each detection loads it, relaxed, as a value read on its own.
std::atomic<ULONG> gPktFormatAction{0};

// Hands each broken rule's message from the packet checks to the debug log with its context and
// three arguments; the log's own context pointer is not used.
VOID log_message(PVOID, const PktCheckMessage* message) {
  LOG_DBG(message->format, message->context, message->args[0], message->args[1], message->args[2]);
}

const PktCheckLog kDebugLog = {&log_message, nullptr};

}  // namespace

// Registered as on-change only: it runs when the IDSConfig bytes changed or on the first update,
// never in the second pass.
IDS_CONFIG_SUBSCRIBER("IDSPktCheckAction", PktFormatOnConfig, kIdsSubscriberOnChange);

VOID PktFormatOnConfig(const IDSConfigUpdate* update) {
  gPktFormatAction.store(read_le32(update->current + kIdsCfgPktFormatAction), std::memory_order_relaxed);
}

NTSTATUS PktFormatDetect(ExternalPacket* packet, ULONG* action, PktCheckResult* result) {
  *action = 0;
  if (!ExternalPacketIsIPv4(packet)) return STATUS_SUCCESS;
  const ULONG64 size = ExternalPacketGetPayloadSize(packet);
  const ULONG64 header = ExternalPacketGetMacHeaderSize(packet);
  // A payload no longer than the MAC header leaves nothing to check: a 14-byte payload with a
  // 14-byte header gives 0, and the packet passes with no action.
  const ULONG64 length = size > header ? size - header : 0;
  if (length == 0) return STATUS_SUCCESS;
  PUCHAR bytes = nullptr;
  ULONG64 contiguous = 0;
  const NTSTATUS status = ExternalPacketGetContinuousPayload(packet, header, length, &bytes, &contiguous);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ExternalPacketGetContinuousPayload", status);
    return status;
  }
  // PktCheckIPv4 returns true for a sound packet; with no bytes returned the packet also passes
  // unchecked.
  if (bytes == nullptr || PktCheckIPv4(bytes, static_cast<ULONG>(length), FALSE, result, &kDebugLog)) {
    return STATUS_SUCCESS;
  }
  LOG_INFO("Bad format detected: {%d-%u-%u}", static_cast<int>(result->code), result->value1, result->value2);
  *action = gPktFormatAction.load(std::memory_order_relaxed);
  result->kind = kPktCheckResultKind;
  result->length = kPktCheckResultLength;
  return STATUS_SUCCESS;
}

NTSTATUS PktFormatDetectorStep(IDSAnalysisContext* context, ULONG* action, IDSEventData* data) {
  static_assert(sizeof(PktCheckResult) <= sizeof context->scratch);
  PktCheckResult result = {};
  const NTSTATUS status = PktFormatDetect(context->packet, action, &result);
  if (!NT_SUCCESS(status) || *action == 0) return status;
  // The finding is copied out of the local result so the event data still points at live bytes
  // after this step returns; part 1 stays empty.
  std::memcpy(context->scratch, &result, sizeof result);
  *data = {nullptr, 0, context->scratch, sizeof result};
  return STATUS_SUCCESS;
}
