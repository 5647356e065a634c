// The IP black-list stream handler (module IPBlackWhiteListsMonitor): component 0x13 and the
// handler that disconnects the new streams of black-listed peers.

#include "trafficflt/iplists/ip_black_white_lists_monitor.h"

#include <cstring>

#include "common/auto_init.h"
#include "common/log.h"
#include "common/memory.h"
#include "corbel/audit.h"
#include "corbel/components.h"
#include "km/rtl.h"
#include "km/status.h"
#include "trafficflt/ff_ids_config.h"
#include "trafficflt/ff_report.h"
#include "trafficflt/ff_report_user.h"

namespace {

// Each slot is an 8-byte VarFieldRef, so the three references sit at 29, 37 and 45 of
// IPListsBlockReport.
constexpr ULONG kIPListsReportSlotOffsets[kIPListsReportSlotCount] = {29, 37, 45};
// 57 is the offset of var_size, so the variable part starts at 61, right after the record.
constexpr VarRecordLayout kIPListsReportLayout = {0, 57, kIPListsReportSlotCount, kIPListsReportSlotOffsets};
// Both bits must be set; either one alone leaves checking off.
constexpr UCHAR kIPListsCheckBlackOn = kIPListCheckOn | kIPListCheckBlack;
// Bit 0 of the HTTP inspection byte (0xB0) switches the stream inspection on.
constexpr UCHAR kIPListsStreamInspectionOn = 0x01;

// Checking asks for stream inspection and the black lists.
BOOLEAN IPListsCheckOn(const AuthModCfg* cfg) {
  // FFCfgByte answers 0 for a snapshot without an IDSConfig record, so such a configuration never
  // checks and never activates the gate.
  return (FFCfgByte(cfg, kIDSConfigHttpInspectionOffset) & kIPListsStreamInspectionOn) != 0 &&
         (FFCfgByte(cfg, kIDSConfigStreamIPListOffset) & kIPListsCheckBlackOn) == kIPListsCheckBlackOn;
}
BOOLEAN IPListsHasWork(AuthModCfg* cfg) { return IPListsCheckOn(cfg); }

// Only the creation callback is given, so the handler never sees stream data.
const FFStreamHandlerCallbacks kIPListsCallbacks = {IPBlackWhiteListsOnStreamConnect, nullptr, nullptr};

}  // namespace

// Lengths are the UNICODE_STRING byte counts; for example, a 10-byte name, a 20-byte text and a
// 30-byte image give total 60, 122 bytes allocated, *size 121, and slots {10,0}, {20,10}, {30,30}.
PVOID IPListsReportData(const NetAddr& remote, const IPBlackWhiteListEntry* entry, const UNICODE_STRING& image,
                        ULONG process_id, ULONG* size) {
  *size = 0;
  const UNICODE_STRING empty = {};
  // A null entry gives two zero-length texts, so only the image fills the variable part.
  const UNICODE_STRING* texts[kIPListsReportSlotCount] = {entry != nullptr ? &entry->name : &empty,
                                                          entry != nullptr ? &entry->text : &empty, &image};
  ULONG total = 0;
  for (const UNICODE_STRING* text : texts) total += text->Length;
  PVOID block = nullptr;
  if (!NT_SUCCESS(mem_alloc_n(&gFFReportAlloc, sizeof(IPListsBlockReport) + total + 1, &block))) return nullptr;
  RtlZeroMemory(block, sizeof(IPListsBlockReport) + total + 1);
  auto* report = static_cast<IPListsBlockReport*>(block);
  std::memcpy(report->remote_address, remote.address, sizeof(report->remote_address));
  report->remote_family = remote.family;
  report->process_id = process_id;
  // var_size equals the sum of the appended lengths, so every append fits exactly into the
  // variable part.
  report->var_size = total;
  for (ULONG i = 0; i < kIPListsReportSlotCount; ++i) {
    VarFieldRef ref = {};
    VarRecord_AppendField(report, &kIPListsReportLayout, &ref, texts[i]->Buffer, texts[i]->Length);
    // The reference must be stored before the next append, because each append places its bytes
    // after the fields the stored references already count.
    report->slots[i] = ref;
  }
  *size = static_cast<ULONG>(sizeof(IPListsBlockReport) + total);
  return block;
}

VOID IPListsReportDataFree(PVOID data) {
  if (data != nullptr) mem_free_n(&gFFReportAlloc, data);
}

const FFStreamHandler gIPBlackWhiteListsHandler = {"ip_black_white_lists_stream_handler", &kFFStreamTrafficGuid,
                                                   kIPListsHandlerOrderKey, &kIPListsCallbacks};

// TRUE makes deactivation reset the driver-wide detection count; no activated routine runs, and
// the descriptor is filled at initialisation.
FFProxyComponent gIPBlackWhiteListsMonitor = {
    "IPBlackWhiteListsMonitor",
    COMPONENT_IP_BLACK_WHITE_LISTS_MONITOR,
    &gIPBlackWhiteListsHandler,
    IPBlackWhiteListsMonitor_ConfigUpdateHandler,
    "IPBlackWhiteListsMonitor_ConfigUpdateHandler",
    IPListsHasWork,
    "Activating IPBlackWhiteListsMonitor",
    TRUE,
    nullptr,
    nullptr,
    {},
};

NTSTATUS Initialize_IPBlackWhiteListsMonitor() { return ff_proxy_component_initialize(&gIPBlackWhiteListsMonitor); }
VOID Cleanup_IPBlackWhiteListsMonitor() { ff_proxy_component_cleanup(&gIPBlackWhiteListsMonitor); }

GVI_MODULE("Initialize_IPBlackWhiteListsMonitor", nullptr, Initialize_IPBlackWhiteListsMonitor,
           "Cleanup_IPBlackWhiteListsMonitor", Cleanup_IPBlackWhiteListsMonitor);

VOID IPBlackWhiteListsMonitor_ConfigUpdateHandler(AuthModCfg* cfg) {
  ff_proxy_component_config_updated(&gIPBlackWhiteListsMonitor, cfg);
}

NTSTATUS IPBlackWhiteListsMonitor_OnStatusRequest(ULONG request) {
  // Passing the record's own descriptor lets the status routine find this record through the
  // descriptor's instance.
  return ff_proxy_component_change_status(request, &gIPBlackWhiteListsMonitor.descriptor, nullptr);
}

NTSTATUS IPBlackWhiteListsOnStreamConnect(const FFStreamHandler*, FFStream* stream, ULONG, ULONG* action,
                                          ULONG64* context) {
  *action = kFFCreateNotInterested;
  *context = 0;
  AuthModCfg* cfg = nullptr;
  NTSTATUS status = Config_Get_Active_Cfg(&cfg);
  // A failed configuration read is returned with nothing held, so there is nothing to release.
  if (!NT_SUCCESS(status)) return status;
  if (IPListsCheckOn(cfg)) {
    NetAddr remote = {};
    status = ff_proxy_get_param(stream, kFFStreamParamRemoteAddr, &remote, sizeof(remote));
    if (NT_SUCCESS(status)) {
      UCHAR list_byte = FFCfgByte(cfg, kIDSConfigStreamIPListOffset);
      const IPBlackWhiteListEntry* entry = nullptr;
      const ULONG listed =
          IPBlackWhiteLists_CheckAddrEx(IPBlackWhiteLists_OfConfig(cfg), remote.family, &remote, &list_byte, &entry);
      // Only bit 0 of the look-up's answer selects the block path.
      if ((listed & 1) != 0) IPBlackWhiteListsBlockConnection(cfg, stream, entry, action);
    }
  }
  // Reached on every path after a successful read; a parameter failure is still returned as the
  // status.
  Config_Release_Cfg(&cfg);
  return status;
}

VOID IPBlackWhiteListsBlockConnection(const AuthModCfg* cfg, FFStream* stream, const IPBlackWhiteListEntry* entry,
                                      ULONG* action) {
  // Either blocking bit is enough: 0x02 or 0x04 blocks, while 0x01 leaves the stream unhandled,
  // uncounted and unreported.
  if ((FFCfgByte(cfg, kIDSConfigStreamIPListActionOffset) & kIPListsActionBlock) == 0) return;
  LOG_DBG2("Blacklisted connection blocked: %p", static_cast<PVOID>(stream));
  *action = kFFCreateDisconnect;
  // Counting happens before the subject is read, so a stream whose report fails is still counted.
  ff_signature_detection_count_add();

  FFReportSubject subject = {};
  // On failure the disconnect and the count stand; only the report is lost.
  if (!FFReportSubjectRead(stream, &subject)) return;
  ULONG size = 0;
  PVOID data = IPListsReportData(subject.remote, entry, subject.image,
                                 subject.client.filled != 0 ? subject.client.process_id : 0, &size);
  {
    const FFReportUser user(subject.inbound, &subject.local, &subject.remote);
    // When allocation failed, the audit still runs with null data and size 0.
    const AuditOptionalData optional = {nullptr, 0, static_cast<const UCHAR*>(data), size};
    const NTSTATUS status =
        Audit_Access(u"NDIS_SigIDS", nullptr, subject.inbound != 0 ? kAuditInbound : 0, &subject.local, &subject.remote,
                     user.name, 0, kIPListsEventBlocked, &optional);
    if (!NT_SUCCESS(status)) LOG_FAILED("Report_Access", status);
  }
  IPListsReportDataFree(data);
  FFReportSubjectRelease(&subject);
}
