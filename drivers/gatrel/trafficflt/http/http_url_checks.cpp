// The request checks of client connections: the URL black list and the telemetry DNS names, with
// the report of their decisions and the header line look-up it needs.

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "corbel/audit.h"
#include "corbel/telemetry_bases.h"
#include "corbel/url_lists.h"
#include "corbel/vconn_helper.h"
#include "http_stream_internal.h"
#include "km/rtl.h"
#include "km/status.h"
#include "support/ansi_text.h"
#include "trafficflt/ff_ids_config.h"
#include "trafficflt/ff_proxy_component.h"
#include "trafficflt/ff_report.h"
#include "trafficflt/ff_report_user.h"

namespace {

constexpr ULONG kUrlRuleActionsSize = 56;
constexpr ULONG kUrlRuleActionsFlags = 16;
constexpr ULONG kUrlReportSlotOffsets[kHttpReportSlotCount] = {21, 29, 37, 45, 53, 61, 69};
constexpr VarRecordLayout kUrlReportLayout = {0, 81, kHttpReportSlotCount, kUrlReportSlotOffsets};
constexpr char kRefererName[] = "Referer";

// A counted 8-bit string of a text: one trailing NUL not counted, at most 0xFFFF bytes.
STRING HttpCounted(HttpText text) {
  ULONG64 length = text.length;
  if (length != 0 && text.data[length - 1] == 0) --length;
  length = std::min<ULONG64>(length, 0xFFFF);
  return {static_cast<USHORT>(length), static_cast<USHORT>(length), const_cast<PCHAR>(text.data)};
}

// Builds and sends the report of a URL or telemetry decision; nothing is reported when a stream
// parameter cannot be read.
VOID HttpReportURLDecision(HTTPConnCtx* conn, HTTPReqCtx* req, HttpText entry1, HttpText entry2, UCHAR verdict,
                           ULONG code) {
  FFReportSubject subject = {};
  if (!FFReportSubjectRead(conn->stream, &subject)) return;
  const UCHAR inbound = subject.inbound;
  const NetAddr& local = subject.local;
  const NetAddr& remote = subject.remote;
  const ConnClientInfo& client = subject.client;
  const UNICODE_STRING& image = subject.image;
  const HTTPRequestHeader* header = req->request_header;
  const HttpText header_text = HttpRequestSlotText(header, kHttpSlotHeaderText);
  HttpText referer = {nullptr, 0};
  SIZE_T referer_length = 0;
  if (!HttpHeaderLineValue(header_text.data, header_text.length, kRefererName, sizeof(kRefererName) - 1,
                           &referer.data, &referer_length)) {
    referer_length = 0;
  }
  referer.length = referer_length;
  const HttpText texts[kHttpReportSlotCount] = {
      entry1,
      entry2,
      HttpRequestSlotText(header, kHttpSlotScheme),
      HttpRequestSlotText(header, kHttpSlotHost),
      HttpRequestSlotText(header, kHttpSlotTarget),
      referer,
      {reinterpret_cast<PCCH>(image.Buffer), image.Length},
  };
  ULONG64 total = 0;
  for (const HttpText& text : texts) total += std::min<ULONG64>(text.length, 0xFFFF);
  PVOID block = nullptr;
  ULONG size = 0;
  if (NT_SUCCESS(mem_alloc_n(&gFFReportAlloc, sizeof(HTTPURLReport) + total + 1, &block))) {
    auto* report = static_cast<HTTPURLReport*>(block);
    RtlZeroMemory(report, sizeof(*report));
    std::memcpy(report->remote_address, remote.address, sizeof(report->remote_address));
    report->remote_family = remote.family;
    report->process_id = client.filled != 0 ? client.process_id : 0;
    report->var_size = static_cast<ULONG>(total);
    for (ULONG i = 0; i < kHttpReportSlotCount; ++i) {
      VarFieldRef ref = {};
      VarRecord_AppendField(report, &kUrlReportLayout, &ref, texts[i].data,
                            static_cast<ULONG>(std::min<ULONG64>(texts[i].length, 0xFFFF)));
      report->slots[i] = ref;
    }
    size = static_cast<ULONG>(sizeof(HTTPURLReport) + total);
  }
  const FFReportUser user(inbound, &local, &remote);
  UCHAR actions[kUrlRuleActionsSize] = {};
  actions[kUrlRuleActionsFlags] = kAuditActionWriteEvent;
  const AuditOptionalData optional = {nullptr, 0, static_cast<const UCHAR*>(block), size};
  const NTSTATUS status = Report_Access(u"NDIS_SigIDS", nullptr, inbound != 0 ? kAuditInbound : 0, &local, &remote,
                                        user.name, verdict, code, &optional, actions);
  if (!NT_SUCCESS(status)) LOG_FAILED("Report_Access", status);
  if (block != nullptr) mem_free_n(&gFFReportAlloc, block);
  FFReportSubjectRelease(&subject);
}

bool HttpLineBreak(CHAR c) { return c == '\r' || c == '\n'; }
bool HttpBlank(CHAR c) { return c == ' ' || c == '\t'; }

}  // namespace

HttpText HttpRequestSlotText(const HTTPRequestHeader* header, ULONG slot) {
  if (header == nullptr) return {nullptr, 0};
  const VarFieldRef ref = header->slots[slot];
  return {HttpRequestArea(header) + ref.offset, ref.length};
}

BOOLEAN HttpHeaderLineValue(PCCH text, SIZE_T length, PCCH name, SIZE_T name_length, PCCH* value,
                            SIZE_T* value_length) {
  *value = nullptr;
  *value_length = 0;
  if (text == nullptr) return FALSE;
  PCCH p = text;
  PCCH const end = text + length;
  // The first line is the request or status line.
  while (p < end && !HttpLineBreak(*p)) ++p;
  while (p < end) {
    while (p < end && static_cast<UCHAR>(*p) < '!' && !HttpLineBreak(*p)) ++p;
    if (p < end && HttpLineBreak(*p)) {
      ++p;
      continue;
    }
    PCCH line_name = p;
    while (p < end && !HttpBlank(*p) && !HttpLineBreak(*p) && *p != ':') ++p;
    const SIZE_T found_length = static_cast<SIZE_T>(p - line_name);
    while (p < end && HttpBlank(*p)) ++p;
    PCCH line_value = p;
    PCCH line_value_end = p;
    if (p < end && *p == ':') {
      ++p;
      while (p < end && HttpBlank(*p)) ++p;
      line_value = p;
      while (p < end && !HttpLineBreak(*p)) ++p;
      line_value_end = p;
      while (line_value_end > line_value && HttpBlank(line_value_end[-1])) --line_value_end;
    }
    while (p < end && !HttpLineBreak(*p)) ++p;
    if (str_equal_nocase_a(line_name, found_length, name, name_length)) {
      *value = line_value;
      *value_length = static_cast<SIZE_T>(line_value_end - line_value);
      return TRUE;
    }
  }
  return FALSE;
}

NTSTATUS Http_CheckURLLists(AuthModCfg* cfg, HTTPConnCtx* conn, HTTPReqCtx* req, ULONG* action) {
  const UCHAR bits = FFCfgByte(cfg, kIDSConfigHttpInspectionOffset);
  if ((bits & kHttpInspectOn) == 0 || (bits & kHttpInspectURLLists) == 0) return STATUS_SUCCESS;
  if (!req->sides[kHttpRequestSide].parsed) return STATUS_INVALID_PARAMETER;
  const HTTPRequestHeader* header = req->request_header;
  const STRING host = HttpCounted(HttpRequestSlotText(header, kHttpSlotNormalizedHost));
  const STRING path = HttpCounted(HttpRequestSlotText(header, kHttpSlotNormalizedPath));
  UCHAR list_byte = FFCfgByte(cfg, kIDSConfigURLListOffset);
  const URLRuleInformation* information = nullptr;
  const ULONG result = URLBlackWhiteLists_CheckURL(URLBlackWhiteLists_OfConfig(cfg), &host, &path, &list_byte,
                                                   &information);
  if (result != kURLBlackListed) return STATUS_SUCCESS;
  const bool block = (FFCfgByte(cfg, kIDSConfigURLListActionOffset) & kHttpURLActionBlock) != 0;
  if (block) {
    LOG_DBG2("Blacklisted URL blocked: %p", static_cast<PVOID>(conn->stream));
    *action = kFFDataBlock;
  }
  ff_signature_detection_count_add();
  const HttpText text1 = information != nullptr
                             ? HttpText{reinterpret_cast<PCCH>(information->text1), information->text1_length}
                             : HttpText{nullptr, 0};
  const HttpText text2 = information != nullptr
                             ? HttpText{reinterpret_cast<PCCH>(information->text2), information->text2_length}
                             : HttpText{nullptr, 0};
  HttpReportURLDecision(conn, req, text1, text2, block ? 0 : 1, kHttpEventURLBlackList);
  if (block) conn->blocked = 1;
  return conn->blocked ? STATUS_LOCAL_DISCONNECT : STATUS_SUCCESS;
}

NTSTATUS Http_CheckWinTMHost(AuthModCfg* cfg, HTTPConnCtx* conn, HTTPReqCtx* req, ULONG* action) {
  if ((FFCfgByte(cfg, kIDSConfigTelemetryFlagsOffset) & kHttpTelemetryCheck) != kHttpTelemetryCheck) {
    return STATUS_SUCCESS;
  }
  if (!req->sides[kHttpRequestSide].parsed) return STATUS_INVALID_PARAMETER;
  const HttpText host_text = HttpRequestSlotText(req->request_header, kHttpSlotNormalizedHost);
  const STRING host = HttpCounted(host_text);
  ULONG hit_action = 0;
  ULONG64 entry = 0;
  if (WinTMBases_CheckDNSName(cfg, reinterpret_cast<const UCHAR*>(host.Buffer), host.Length, &hit_action, &entry)) {
    return STATUS_SUCCESS;
  }
  const bool block = (hit_action & kTelemetryActionBlock) != 0;
  if (block) {
    LOG_DBG2("Win URL blocked: %p", static_cast<PVOID>(conn->stream));
    *action = kFFDataBlock;
  }
  // The base answers the matched list, not the name it matched: the report names the checked host.
  if ((hit_action & kTelemetryActionAudit) != 0) {
    HttpReportURLDecision(conn, req, {host.Buffer, host.Length}, {nullptr, 0}, block ? 0 : 1, kHttpEventTelemetry);
  }
  if (*action == kFFDataBlock) conn->blocked = 1;
  return conn->blocked ? STATUS_LOCAL_DISCONNECT : STATUS_SUCCESS;
}
