// The IP black-list stream handler (module IPBlackWhiteListsMonitor, component 0x13): a switchable
// gate of ff_proxy_component.h that registers "ip_black_white_lists_stream_handler" (order key
// 0x10000200, after every other handler) while active. At each stream's creation it asks Corbel's
// IP black and white lists about the peer and disconnects a black-listed one when the configured
// action blocks, counting the block and reporting it (0x400, the record below). It never sees
// stream data. Intrusion detection reports a black-listed address with the same record.
//
// Kernel mode: module steps, updates and status requests at PASSIVE_LEVEL; stream callbacks up to
// DISPATCH_LEVEL.
#pragma once

#include <cstddef>

#include "corbel/config.h"
#include "corbel/ip_black_white_lists.h"
#include "km/types.h"
#include "trafficflt/ff_proxy_component.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/var_record.h"

constexpr ULONG64 kIPListsHandlerOrderKey = 0x10000200;
// The report code of a blocked connection, and IDSConfig 0x87's blocking bits.
constexpr ULONG kIPListsEventBlocked = 0x400;
constexpr UCHAR kIPListsActionBlock = 0x06;

// The report data of a blocked connection: its slots' offsets count from 61, the first byte of
// the variable area.
constexpr ULONG kIPListsReportSlotCount = 3;  // the entry's two texts, the client's DOS image path
#pragma pack(push, 1)
struct IPListsBlockReport {
  UCHAR zero[8];
  UCHAR remote_address[16];
  UCHAR zero2[3];
  USHORT remote_family;
  VarFieldRef slots[kIPListsReportSlotCount];
  ULONG process_id;
  ULONG var_size;
};
#pragma pack(pop)
static_assert(offsetof(IPListsBlockReport, remote_address) == 8 && offsetof(IPListsBlockReport, remote_family) == 27 &&
              offsetof(IPListsBlockReport, slots) == 29 && offsetof(IPListsBlockReport, process_id) == 53 &&
              offsetof(IPListsBlockReport, var_size) == 57 && sizeof(IPListsBlockReport) == 61);

// The report data of a block by the black list `entry` (null: no entry) for the client's image
// path and process (zero-filled, one byte to spare), or null with *size 0 when it cannot be
// allocated; given back with IPListsReportDataFree (null is ignored).
PVOID IPListsReportData(const NetAddr& remote, const IPBlackWhiteListEntry* entry, const UNICODE_STRING& image,
                        ULONG process_id, ULONG* size);
VOID IPListsReportDataFree(PVOID data);

extern const FFStreamHandler gIPBlackWhiteListsHandler;  // "ip_black_white_lists_stream_handler"
extern FFProxyComponent gIPBlackWhiteListsMonitor;

NTSTATUS Initialize_IPBlackWhiteListsMonitor();
VOID Cleanup_IPBlackWhiteListsMonitor();
VOID IPBlackWhiteListsMonitor_ConfigUpdateHandler(AuthModCfg* cfg);
NTSTATUS IPBlackWhiteListsMonitor_OnStatusRequest(ULONG request);

// Action kFFCreateNotInterested, or kFFCreateDisconnect for a black-listed peer when the action
// byte blocks; never a context.
NTSTATUS IPBlackWhiteListsOnStreamConnect(const FFStreamHandler* handler, FFStream* stream, ULONG reserved,
                                          ULONG* action, ULONG64* context);
// Disconnects (when 0x87 blocks), counts and reports the stream of a black-listed peer; a report
// that cannot be made loses only the report.
VOID IPBlackWhiteListsBlockConnection(const AuthModCfg* cfg, FFStream* stream, const IPBlackWhiteListEntry* entry,
                                      ULONG* action);
