// The hosted image's wrappers around the packet filter's entry points and the audit's two calls
// (linked with --wrap, so the per-frame processing and the filter reach these first): each tells
// the observer (hosted_packet_filter.h) what the real routine answered, and answers the same; every
// report is told to the reports' observer too (hosted_reports.h).

#include "corbel/audit.h"
#include "hosted_gatrel/hosted_packet_filter.h"
#include "hosted_gatrel/hosted_reports.h"
#include "netpkt/filter/packet_filter.h"

// The linker's names of the wrapped C++ routines and of the real ones behind them.
decltype(FastMatch) RealFastMatch __asm__("__real__Z9FastMatchPK19FastMatchPacketInfoPvP23NetPktProcessingContext");
// These asm labels bind the declarations to the symbols that --wrap rewrites. Calls to FastMatch,
// FilterPrepare and FilterFinalize land in the Wrapped routines, and the Real names reach the
// originals.
decltype(FastMatch) WrappedFastMatch __asm__("__wrap__Z9FastMatchPK19FastMatchPacketInfoPvP23NetPktProcessingContext");
decltype(FilterPrepare) RealFilterPrepare __asm__(
    "__real__Z13FilterPrepareP14ExternalPackethP23NetPktProcessingContextPP16FilteringContextPj");
decltype(FilterPrepare) WrappedFilterPrepare __asm__(
    "__wrap__Z13FilterPrepareP14ExternalPackethP23NetPktProcessingContextPP16FilteringContextPj");
decltype(FilterFinalize) RealFilterFinalize __asm__("__real__Z14FilterFinalizeP16FilteringContext");
decltype(FilterFinalize) WrappedFilterFinalize __asm__("__wrap__Z14FilterFinalizeP16FilteringContext");

extern "C" {
// The audit calls have C linkage, so the plain __real_ and __wrap_ names need no mangled labels.
decltype(Report_Access) __real_Report_Access, __wrap_Report_Access;
decltype(Audit_Access) __real_Audit_Access, __wrap_Audit_Access;
}

namespace {

// Only audits made while this thread is inside FilterPrepare or FilterFinalize reach the filter
// observer. Other audits still reach the report observer through their wrappers.
VOID tell_audit(const WCHAR* service, ULONG flags, UCHAR verdict, ULONG number, UCHAR reported) {
  if (gHostedFilterDeciding == 0) return;
  HostedPacketFilterNote note{};
  note.kind = kHostedFilterAudit;
  note.direction = flags;
  note.service = service;
  note.allowed = verdict;
  note.value = number;
  note.reported = reported;
  HostedPacketFilter_Tell(&note);
}

}  // namespace

// The real routine answers first. Any non-zero BOOLEAN is told as value 1, and the original value
// is returned unchanged.
BOOLEAN WrappedFastMatch(const FastMatchPacketInfo* info, PVOID subject, NetPktProcessingContext* context) {
  const BOOLEAN filter = RealFastMatch(info, subject, context);
  HostedPacketFilterNote note{};
  note.kind = kHostedFilterFastMatch;
  note.value = filter != 0 ? 1 : 0;
  HostedPacketFilter_Tell(&note);
  return filter;
}

NTSTATUS WrappedFilterPrepare(ExternalPacket* packet, UCHAR outgoing, NetPktProcessingContext* context,
                              FilteringContext** filtering, ULONG* stop_code) {
  // A counter rather than a flag, so nested decisions keep it non-zero until the outermost
  // returns. It is decremented before the note is told, so the observer's own calls are not
  // counted as the filter's.
  ++gHostedFilterDeciding;
  const NTSTATUS status = RealFilterPrepare(packet, outgoing, context, filtering, stop_code);
  --gHostedFilterDeciding;
  HostedPacketFilterNote note{};
  note.kind = kHostedFilterPrepared;
  note.status = status;
  // The stop code is read whatever the status.
  note.value = *stop_code;
  // The direction is told only when the prepare succeeded and produced a filtering context;
  // otherwise it is 0.
  note.direction = NT_SUCCESS(status) && *filtering != nullptr ? (*filtering)->direction : 0;
  HostedPacketFilter_Tell(&note);
  return status;
}

NTSTATUS WrappedFilterFinalize(FilteringContext* filtering) {
  ++gHostedFilterDeciding;
  const NTSTATUS status = RealFilterFinalize(filtering);
  --gHostedFilterDeciding;
  HostedPacketFilterNote note{};
  note.kind = kHostedFilterVerdict;
  note.status = status;
  // A null filtering context is told with direction 0.
  note.direction = filtering != nullptr ? filtering->direction : 0;
  HostedPacketFilter_Tell(&note);
  return status;
}

NTSTATUS __wrap_Report_Access(const WCHAR* service, PCUNICODE_STRING object, ULONG flags, const NetAddr* local,
                              const NetAddr* remote, const WCHAR* subject, UCHAR verdict, ULONG number,
                              const AuditOptionalData* optional, const UCHAR* rule_actions) {
  // The filter note goes first, then the report note, then the real call, so both observers hear
  // of the report before it is made. Reported is 1 here.
  tell_audit(service, flags, verdict, number, 1);
  const HostedReportNote note{service, flags, local, remote, verdict, number, optional, rule_actions};
  HostedReports_Tell(&note);
  return __real_Report_Access(service, object, flags, local, remote, subject, verdict, number, optional, rule_actions);
}

NTSTATUS __wrap_Audit_Access(const WCHAR* service, PCUNICODE_STRING object, ULONG flags, const NetAddr* local,
                             const NetAddr* remote, const WCHAR* subject, UCHAR verdict, ULONG number,
                             const AuditOptionalData* optional) {
  // Same order as Report_Access, with reported 0 and no rule actions.
  tell_audit(service, flags, verdict, number, 0);
  const HostedReportNote note{service, flags, local, remote, verdict, number, optional, nullptr};
  HostedReports_Tell(&note);
  return __real_Audit_Access(service, object, flags, local, remote, subject, verdict, number, optional);
}
