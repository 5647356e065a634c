// The port-scan detector: per remote host, the distinct local ports the host sent inbound packets
// to within a sliding window of eight time buckets, and its action once their number passes the
// threshold.
//
// Kernel mode, up to DISPATCH_LEVEL; the configuration callback at PASSIVE_LEVEL.
#pragma once

#include "ids_analyzer_internal.h"
#include "ids_internal.h"
#include "km/spinlock.h"
#include "km/types.h"

constexpr ULONG kPortScanBuckets = 8;

// 256 ports from `base` (a multiple of 256), one bit each (a block of "tppg").
struct PortPage {
  PortPage* next;
  USHORT base;
  UCHAR map[32];
};

// Pages sorted by ascending base, and the number of ports set in them.
struct PortSet {
  PortPage* pages;
  ULONG count;
};

// A host's port-scan state (an object of the class "tiPS"): the ring of buckets and their union.
struct PortScanState {
  LONG64 mark;
  PUCHAR current;
  PortSet buckets[kPortScanBuckets];
  PortSet all;
  KSPIN_LOCK lock;
};

NTSTATUS PortScanStateCreate(PVOID* state);
// The action for a packet (0 unless it is inbound on a connection the remote host opened and its
// host has now sent to more distinct local ports within the window than the threshold of `config`).
NTSTATUS PortScanDetect(PortScanState* state, const UCHAR* config, ULONG direction, const IDSAddressBlock* addresses,
                        ULONG* action);
// The clean-up's ageing: a host silent for two windows loses its ports. The state stays.
VOID PortScanAge(IDSRemoteHost* host, PVOID state);
VOID PortScanOnConfig(const IDSConfigUpdate* update);

// STATUS_INSUFFICIENT_RESOURCES when a missing page cannot be had.
NTSTATUS PortSetFindOrAddPage(PortSet* set, USHORT port, PortPage** page);
// True when the port was not in the set before.
bool PortSetAdd(PortSet* set, USHORT port);
// Empties `count` buckets from `first` (wrapping after the last) and rebuilds the union from the
// others.
VOID PortScanClearBuckets(PUCHAR first, ULONG count, PVOID state);

// The detector step: the host's state, made on first use, and its action.
NTSTATUS PortScanStep(IDSAnalysisContext* context, ULONG* action, IDSEventData* data);
