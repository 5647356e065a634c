// Classify field helpers: where each supported layer keeps the fields a connection is described
// by, the decoding of its addresses and ports into the driver's `ConnectionInfo`, the direction of
// a classification, and loopback and self connections.
//
// A position at or past the classification's value count is read as a field the layer does not
// have, so a short array of values is refused (or tolerated) like a missing field.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include <cstddef>

#include "corbel/net_addr.h"
#include "corbel/vconn_helper.h"
#include "km/types.h"
#include "wfp/classify_records.h"
#include "wfp/fwp_types.h"

// A position the layer does not provide.
constexpr ULONG kNoLayerField = 0xFFFFFFFF;

// The positions of a layer's incoming values; kNoLayerField where the layer has no such field.
struct WFPLayerFieldMap {
  USHORT family;  // kNetAddrFamilyIPv4 or kNetAddrFamilyIPv6; 0 for an unsupported layer
  ULONG local_address;
  ULONG remote_address;
  ULONG local_address_type;
  ULONG remote_address_type;
  ULONG local_port;
  ULONG remote_port;
  ULONG protocol;
  ULONG flags;
};

// ConnectionInfo.flags
constexpr ULONG kConnInfoProtocolFromValues = 0x1;
constexpr ULONG kConnInfoFilled = 0x2;
constexpr ULONG kConnInfoDirectionKnown = 0x4;
constexpr ULONG kConnInfoClientPresent = 0x8;  // set by a caller that copied a filled client record

// A connection as a classification describes it. Everything before `flags` opens every connection
// object, copied as is.
struct ConnectionInfo {
  UCHAR protocol;
  NetAddr local;  // its protocol and family are set too
  NetAddr remote;
  ULONG outbound;  // 1 outgoing, 0 incoming
  ULONG not_tcp;   // 1 unless the protocol is 6
  ConnClientInfo client;
  ULONG flags;  // kConnInfo*
};
static_assert(offsetof(ConnectionInfo, local) == 1 && offsetof(ConnectionInfo, remote) == 22);
static_assert(offsetof(ConnectionInfo, outbound) == 44 && offsetof(ConnectionInfo, not_tcp) == 48);
static_assert(offsetof(ConnectionInfo, client) == 52 && offsetof(ConnectionInfo, flags) == 72);
constexpr SIZE_T kConnectionInfoSharedBytes = offsetof(ConnectionInfo, flags);

// FillConnectionInfo's tolerance flags.
constexpr ULONG kFillMissingProtocolIsZero = 0x1;
constexpr ULONG kFillDirectionOptional = 0x2;
constexpr ULONG kFillLocalOptional = 0x4;   // local address and port
constexpr ULONG kFillRemoteOptional = 0x8;  // remote address and port

// GetPacketDirectionForLayer's answers.
constexpr ULONG kPacketOutbound = 0;
constexpr ULONG kPacketInbound = 1;

// The layer's map into *map: STATUS_NOT_SUPPORTED with the all-absent record for a layer without one.
NTSTATUS GetLayerFieldMap(USHORT layer_id, const WFPLayerFieldMap** map);
// Decodes an address value of the map's family into *address (its family set from the map); false,
// with the whole record zeroed, for a value of another type.
BOOLEAN FillNetAddrFromValue(const WFPLayerFieldMap* map, const FWP_VALUE0* value, NetAddr* address);
// kPacketInbound or kPacketOutbound, fixed by the layer or read from its DIRECTION value (stream,
// flow established); STATUS_NOT_SUPPORTED with kPacketOutbound for a layer that tells none.
NTSTATUS GetPacketDirectionForLayer(USHORT layer_id, const FWPS_INCOMING_VALUES0* values, ULONG* direction);
// The value at a layer position; null for kNoLayerField or a position at or past the value count.
const FWP_VALUE0* IncomingFieldValue(const FWPS_INCOMING_VALUES0* values, ULONG position);
// An IPv4 address whose first octet is 127, or the IPv6 address ::1.
BOOLEAN IsLoopbackNetAddr(const NetAddr* address);
// Everything but the client record; `metadata` is not read. `tolerance` is a set of kFill* flags.
// A refusal is logged at "err" and leaves the record zeroed. An address value of the other
// family's type counts as no address: the local address stays zero, the remote one is missing.
NTSTATUS FillConnectionInfo(ConnectionInfo* info, const FWPS_INCOMING_VALUES0* values,
                            const FWPS_INCOMING_METADATA_VALUES0* metadata, ULONG tolerance);
// A loopback remote address, or a remote address equal to the local one. `remote`, when given,
// receives the decoded remote address (zeroes when it did not decode).
BOOLEAN IsLocalConnection(const WFPLayerFieldMap* map, const FWPS_INCOMING_VALUES0* values, NetAddr* remote);

// Typed values as numbers: empty is 0, unsigned types up to 32 bits as they are, signed ones
// sign-extended; FwpValueToU64 also reads the 64-bit types. Any other type gives all ones, and so
// does a 64-bit value without its storage.
UINT32 FwpValueToU32(const FWP_VALUE0* value);
UINT64 FwpValueToU64(const FWP_VALUE0* value);
