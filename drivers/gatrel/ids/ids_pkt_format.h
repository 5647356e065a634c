// The invalid-packet-format detector: the IPv4 header of a packet and its ICMP, UDP or TCP header
// held against the rules of the protocols (pkt_check/pkt_check.h). It keeps no state but the
// action the IDSConfig gives it.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread; its configuration subscriber at
// PASSIVE_LEVEL.
#pragma once

#include "ids_analyzer_internal.h"
#include "ids_internal.h"
#include "km/types.h"
#include "netpkt/packets.h"
#include "pkt_check/pkt_check.h"

constexpr ULONG kIdsCfgPktFormatAction = 0x69;

// Checks an IPv4 packet (other packets are not checked): on the first broken rule, *action is the
// packet-check action and *result the finding (kind 16, length 20); else *action is 0. Only a
// failed access to the bytes behind the MAC header is a failure (logged and returned).
NTSTATUS PktFormatDetect(ExternalPacket* packet, ULONG* action, PktCheckResult* result);

// The configuration subscriber: takes the packet-check action from the IDSConfig.
VOID PktFormatOnConfig(const IDSConfigUpdate* update);

// The detector's row routine: the finding goes into the context's scratch area as the event data.
NTSTATUS PktFormatDetectorStep(IDSAnalysisContext* context, ULONG* action, IDSEventData* data);
