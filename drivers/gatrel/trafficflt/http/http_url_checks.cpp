// The request checks of client connections: the URL black list and the telemetry DNS names, with
// the report of their decisions, the header line look-up it needs and the block page of a URL
// black-list block.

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

// Whether an '@' follows the first ':' of the text.
bool HttpAtAfterFirstColon(HttpText text) {
  const void* colon = text.data != nullptr ? std::memchr(text.data, ':', text.length) : nullptr;
  if (colon == nullptr) return false;
  const PCCH after = static_cast<PCCH>(colon) + 1;
  return std::memchr(after, '@', static_cast<size_t>(text.data + text.length - after)) != nullptr;
}

// The hosts the list checks judge a request by, in this order: its normalised host, and for a
// "Host" line in which an '@' follows the first ':' also the host a server reads there. A server
// cuts the value at that ':' (RFC 9110: uri-host [":" port]), so it serves
// "blocked.example:80@other.example" as blocked.example, where the normalised host, which drops
// everything up to the last '@' as user information, is other.example. An absolute target's host
// stops at an '@' already; a CONNECT's authority is judged by its normalised host alone.
class HttpJudgedHosts {
 public:
  HttpJudgedHosts() = default;
  HttpJudgedHosts(const HttpJudgedHosts&) = delete;
  HttpJudgedHosts& operator=(const HttpJudgedHosts&) = delete;
  ~HttpJudgedHosts() { HttpFreeBlock(server_host_); }

  // The hosts of the request (none parsed: one empty host); an allocation failure is returned.
  NTSTATUS take(const HTTPRequestHeader* header) {
    hosts_[0] = HttpRequestSlotText(header, kHttpSlotNormalizedHost);
    count_ = 1;
    if (header == nullptr || header->absolute_form != 0) return STATUS_SUCCESS;
    const HttpText sent = HttpRequestSlotText(header, kHttpSlotHost);
    if (!HttpAtAfterFirstColon(sent)) return STATUS_SUCCESS;
    SIZE_T length = 0;
    const NTSTATUS status = HttpServerHost(sent.data, sent.length, &server_host_, &length);
    if (!NT_SUCCESS(status)) return status;
    hosts_[count_++] = {server_host_, length};
    return STATUS_SUCCESS;
  }
  ULONG count() const { return count_; }
  HttpText operator[](ULONG index) const { return hosts_[index]; }

 private:
  HttpText hosts_[2] = {};
  ULONG count_ = 0;
  PCHAR server_host_ = nullptr;
};

// The first of the hosts the URL lists answer black-listed and not white-listed, with its matched
// entry (when `information` is not null); hosts.count() when none is.
ULONG HttpURLListHit(AuthModCfg* cfg, const HttpJudgedHosts& hosts, const STRING& path,
                     const URLRuleInformation** information) {
  for (ULONG i = 0; i < hosts.count(); ++i) {
    const STRING host = HttpCounted(hosts[i]);
    UCHAR list_byte = FFCfgByte(cfg, kIDSConfigURLListOffset);
    if (URLBlackWhiteLists_CheckURL(URLBlackWhiteLists_OfConfig(cfg), &host, &path, &list_byte, information) ==
        kURLBlackListed) {
      return i;
    }
  }
  return hosts.count();
}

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
  HttpJudgedHosts hosts;
  const NTSTATUS status = hosts.take(header);
  if (!NT_SUCCESS(status)) return status;
  const STRING path = HttpCounted(HttpRequestSlotText(header, kHttpSlotNormalizedPath));
  const URLRuleInformation* information = nullptr;
  if (HttpURLListHit(cfg, hosts, path, &information) == hosts.count()) return STATUS_SUCCESS;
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
  HttpJudgedHosts hosts;
  const NTSTATUS status = hosts.take(req->request_header);
  if (!NT_SUCCESS(status)) return status;
  ULONG hit_action = 0;
  ULONG64 entry = 0;
  STRING host = {};
  ULONG hit = 0;
  for (; hit < hosts.count(); ++hit) {
    host = HttpCounted(hosts[hit]);
    if (!WinTMBases_CheckDNSName(cfg, reinterpret_cast<const UCHAR*>(host.Buffer), host.Length, &hit_action, &entry)) {
      break;
    }
  }
  if (hit == hosts.count()) return STATUS_SUCCESS;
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

NTSTATUS Http_RenderURLBlockPage(AuthModCfg* cfg, const HTTPRequestHeader* header, PVOID context,
                                 BlockPageWriter writer) {
  HttpJudgedHosts hosts;
  const NTSTATUS status = hosts.take(header);
  if (!NT_SUCCESS(status)) return status;
  const HttpText path = HttpRequestSlotText(header, kHttpSlotNormalizedPath);
  // The host that hit is looked up again rather than kept with the request: only a request being
  // blocked gets here.
  const ULONG hit = HttpURLListHit(cfg, hosts, HttpCounted(path), nullptr);
  const HttpText host = hosts[hit < hosts.count() ? hit : 0];
  const HttpText scheme = HttpRequestSlotText(header, kHttpSlotScheme);
  const BlockedUrl url = {{scheme.data, scheme.length}, {host.data, host.length}, {path.data, path.length}};
  return HTTPBlockedPageData_RenderPage(HTTPBlockedPageData_OfConfig(cfg), &url, context, writer);
}
