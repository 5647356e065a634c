// What the packet filter of Gatrel's hosted image decided about each packet, told to one observer
// of nphost's (a replay's per-frame filter lines). libgatrel.so has no such routine: the hosted
// image links its own wrappers around the filter's entry points, the audit's two calls and the
// send of a reject (hosted_packet_filter_wraps.cpp), which forward every call unchanged.
#pragma once

#include "common/export.h"
#include "km/types.h"

// HostedPacketFilterNote.kind.
constexpr ULONG kHostedFilterFastMatch = 0;  // value: 1 filtering asked, 0 "FastMatch: PASSED"
constexpr ULONG kHostedFilterPrepared = 1;   // status, value: the stop code, direction (stop 0)
constexpr ULONG kHostedFilterVerdict = 2;    // status: the verdict, success letting the packet go
constexpr ULONG kHostedFilterAudit = 3;      // service, allowed, value: the event number, reported
constexpr ULONG kHostedFilterReject = 4;     // bytes, length: the reject's frame

struct HostedPacketFilterNote {
  ULONG kind;
  NTSTATUS status;
  ULONG value;
  ULONG direction;       // FilteringContext.direction
  const WCHAR* service;  // zero-terminated
  UCHAR allowed;
  UCHAR reported;  // Report_Access (1) or Audit_Access (0)
  const UCHAR* bytes;
  ULONG length;
};

// Called on the classifying thread, inside the filter's call; the note lives until it returns.
using HostedPacketFilterObserverRoutine = VOID (*)(PVOID context, const HostedPacketFilterNote* note);

extern "C" {

// At PASSIVE_LEVEL with Gatrel running and no frame in flight: installs `routine` (null removes
// it) as the one observer of the filter's decisions. While one is installed the adapters' send
// slot is wrapped, so that a reject sent inside a verdict is told too.
DRIVER_EXPORT VOID HostedPacketFilterObserver(HostedPacketFilterObserverRoutine routine, PVOID context);

}  // extern "C"

// Tells the installed observer, if any.
VOID HostedPacketFilter_Tell(const HostedPacketFilterNote* note);
// Non-zero while this thread prepares or decides a packet: an audit then is the filter's, a send
// a reject. Initial-exec, from the loader's static TLS reserve: the image is loaded at run time,
// and a dynamic thread-local's block sometimes sits where LeakSanitizer's exit scan (clang 14) takes
// it for an old glibc's header and reads a range from it that crashes the scan.
extern constinit thread_local UCHAR gHostedFilterDeciding [[gnu::tls_model("initial-exec")]];
