// The outbound IP packet layer (module IPPacketLayers): for authenticated connections, the IP
// identifications each address pair sends go into the security association of that pair
// (Config_Association_StorePacketsID), where the packet pipeline looks them up. The callout at
// OUTBOUND_IPPACKET_V4 walks the net buffers of each list in groups: consecutive packets of one
// address pair whose identifications run on by one, up or down, are one range, stored once.
//
// Kernel mode, up to DISPATCH_LEVEL; the notify routine at PASSIVE_LEVEL.
#pragma once

#include "corbel/net_addr.h"
#include "km/types.h"
#include "ndis/ndis.h"
#include "wfp/classify_records.h"
#include "wfp/fwpsk.h"

// A group of packets of one address pair with running identifications.
struct PacketIdRange {
  NetAddr local;   // source address and port, the protocol
  NetAddr remote;  // destination address and port, the protocol
  USHORT first_identification;
  USHORT last_identification;  // lower than the first when the range wraps past 0xFFFF
  ULONG64 packets;
};

// Whether both ranges are of the same local and remote address, port and protocol.
BOOLEAN SamePacketIdPair(const PacketIdRange& a, const PacketIdRange& b);

// The header of one IPv4 net buffer into *range (one packet, first = last). STATUS_UNSUCCESSFUL
// when `ip_header_size` or the data is shorter than 20 bytes, when the packet is not IPv4, or when
// its header is shorter than 20 bytes or longer than the data, or the data does not hold the TCP
// (20 bytes) or UDP (8 bytes) header after it; a failure to read the MDL chain is returned as is.
NTSTATUS ParsePacketIDInfo(const NET_BUFFER* net_buffer, ULONG ip_header_size, PacketIdRange* range);

// The group starting at *net_buffer, which is moved past it; *more tells whether net buffers
// follow. STATUS_NOT_SUPPORTED for a layer other than OUTBOUND_IPPACKET_V4; the first net buffer's
// failure to parse is returned. A later one that does not parse ends the group (the next call
// starts there). The IP header size is the metadata's, 0 when it carries none.
NTSTATUS FillPacketIDInfo(USHORT layer_id, const FWPS_INCOMING_METADATA_VALUES0* metadata, NET_BUFFER** net_buffer,
                          PacketIdRange* range, BOOLEAN* more);

// g_OutboundIPPacketV4Callout (version 0): records the identifications when the active features
// ask for them (bit 3 or 4) and option 0 does not forbid it, and always answers
// FWP_ACTION_CONTINUE.
void HvIPPacketClassifyOutboundV4(const FWPS_INCOMING_VALUES0* inFixedValues,
                                  const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                  const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
NTSTATUS HvIPPacketNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter);
