// What the stream handlers' reports of a blocked stream share: the allocator of their binary
// optional data, and the subject a report names (the stream's direction and addresses, its client
// and the client's process). The report's user is ff_report_user.h's. The HTTP and IP black-list
// handlers use both, intrusion detection the allocator through the IP black-list handler's record.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "common/memory.h"
#include "corbel/net_addr.h"
#include "corbel/process_monitor.h"
#include "corbel/vconn_helper.h"
#include "km/types.h"
#include "trafficflt/ff_stream.h"

// "trHp": the handlers' report records.
extern const VarAlloc gFFReportAlloc;

// What a report of the stream says about its connection: the direction, both addresses, the client
// and, with a client, its process and DOS image path (empty when unknown). Read: FALSE, with
// nothing held, when a parameter cannot be read; else the process is held until the release.
struct FFReportSubject {
  UCHAR inbound;
  NetAddr local;
  NetAddr remote;
  ConnClientInfo client;
  ProcessMonInfo* process;
  UNICODE_STRING image;
};
BOOLEAN FFReportSubjectRead(FFStream* stream, FFReportSubject* subject);
VOID FFReportSubjectRelease(FFReportSubject* subject);
