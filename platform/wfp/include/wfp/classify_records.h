// What a classify routine receives and answers, in the platform's x64 layout: the incoming values
// of the layer, the metadata of the classification, the filter that matched, and the classify
// output with its rights and flags.
#pragma once

#include <cstddef>

#include "km/types.h"
#include "netio/inet_types.h"
#include "wfp/fwp_types.h"

// The UINT32 underlying type fixes the enum at four bytes, which lets packetDirection sit at 140,
// between controlDataLength at 136 and the pointer at 144.
enum FWP_DIRECTION : UINT32 {
  FWP_DIRECTION_OUTBOUND = 0,
  FWP_DIRECTION_INBOUND = 1,
  FWP_DIRECTION_MAX = 2,
};

// ---------------------------------------------------------------------------------------------
// Incoming values: one typed value per field of the layer, at the positions of layers.h.

struct FWPS_INCOMING_VALUE0 {
  // This is the only member, so each incoming value is laid out exactly as an FWP_VALUE0, and the
  // array behind incomingValue strides by its 16 bytes.
  FWP_VALUE0 value;
};
static_assert(sizeof(FWPS_INCOMING_VALUE0) == 16);

struct FWPS_INCOMING_VALUES0 {
  UINT16 layerId;
  // The offsets asserted below hold only with two padding bytes after layerId and four after
  // valueCount, so the 8-byte pointer lands at 8 and the record totals 16.
  UINT32 valueCount;
  // An array of valueCount entries, one per field position of the layer; a position at or past
  // valueCount has no entry to read.
  FWPS_INCOMING_VALUE0* incomingValue;
};
static_assert(offsetof(FWPS_INCOMING_VALUES0, valueCount) == 4);
static_assert(offsetof(FWPS_INCOMING_VALUES0, incomingValue) == 8);
static_assert(sizeof(FWPS_INCOMING_VALUES0) == 16);

// ---------------------------------------------------------------------------------------------
// Incoming metadata: which members hold a value is told by the bits of currentMetadataValues
// (and, for the MAC layers, of currentL2MetadataValues).

#define FWPS_METADATA_FIELD_DISCARD_REASON 0x00000001u
// Each field takes one bit of currentMetadataValues, from bit 0 up to bit 31 for SUB_PROCESS_TAG,
// so every bit of the 32-bit word is assigned.
#define FWPS_METADATA_FIELD_FLOW_HANDLE 0x00000002u
#define FWPS_METADATA_FIELD_IP_HEADER_SIZE 0x00000004u
#define FWPS_METADATA_FIELD_PROCESS_PATH 0x00000008u
#define FWPS_METADATA_FIELD_TOKEN 0x00000010u
#define FWPS_METADATA_FIELD_PROCESS_ID 0x00000020u
#define FWPS_METADATA_FIELD_SYSTEM_FLAGS 0x00000040u
#define FWPS_METADATA_FIELD_RESERVED 0x00000080u
#define FWPS_METADATA_FIELD_SOURCE_INTERFACE_INDEX 0x00000100u
#define FWPS_METADATA_FIELD_DESTINATION_INTERFACE_INDEX 0x00000200u
#define FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE 0x00000400u
#define FWPS_METADATA_FIELD_COMPARTMENT_ID 0x00000800u
#define FWPS_METADATA_FIELD_FRAGMENT_DATA 0x00001000u
#define FWPS_METADATA_FIELD_PATH_MTU 0x00002000u
#define FWPS_METADATA_FIELD_COMPLETION_HANDLE 0x00004000u
#define FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE 0x00008000u
#define FWPS_METADATA_FIELD_TRANSPORT_CONTROL_DATA 0x00010000u
#define FWPS_METADATA_FIELD_REMOTE_SCOPE_ID 0x00020000u
#define FWPS_METADATA_FIELD_PACKET_DIRECTION 0x00040000u
#define FWPS_METADATA_FIELD_PACKET_SYSTEM_CRITICAL 0x00080000u
#define FWPS_METADATA_FIELD_FORWARD_LAYER_OUTBOUND_PASS_THRU 0x00100000u
#define FWPS_METADATA_FIELD_FORWARD_LAYER_INBOUND_PASS_THRU 0x00200000u
#define FWPS_METADATA_FIELD_ALE_CLASSIFY_REQUIRED 0x00400000u
#define FWPS_METADATA_FIELD_TRANSPORT_HEADER_INCLUDE_HEADER 0x00800000u
#define FWPS_METADATA_FIELD_DESTINATION_PREFIX 0x01000000u
#define FWPS_METADATA_FIELD_ETHER_FRAME_LENGTH 0x02000000u
#define FWPS_METADATA_FIELD_PARENT_ENDPOINT_HANDLE 0x04000000u
#define FWPS_METADATA_FIELD_ICMP_ID_AND_SEQUENCE 0x08000000u
#define FWPS_METADATA_FIELD_LOCAL_REDIRECT_TARGET_PID 0x10000000u
#define FWPS_METADATA_FIELD_ORIGINAL_DESTINATION 0x20000000u
#define FWPS_METADATA_FIELD_REDIRECT_RECORD_HANDLE 0x40000000u
#define FWPS_METADATA_FIELD_SUB_PROCESS_TAG 0x80000000u

// These bits live in currentL2MetadataValues and reuse the low values of the set above, so
// 0x00000001 means ETHERNET_MAC_HEADER_SIZE here but DISCARD_REASON there; test them only with the
// L2 macro.
#define FWPS_L2_METADATA_FIELD_ETHERNET_MAC_HEADER_SIZE 0x00000001u
#define FWPS_L2_METADATA_FIELD_WIFI_OPERATION_MODE 0x00000002u
#define FWPS_L2_METADATA_FIELD_VSWITCH_SOURCE_PORT_ID 0x00000004u
#define FWPS_L2_METADATA_FIELD_VSWITCH_SOURCE_NIC_INDEX 0x00000008u
#define FWPS_L2_METADATA_FIELD_VSWITCH_PACKET_CONTEXT 0x00000010u
#define FWPS_L2_METADATA_FIELD_VSWITCH_DESTINATION_PORT_ID 0x00000020u

// A field counts as present only when every one of its bits is set. With currentMetadataValues
// 0x22, FLOW_HANDLE|PROCESS_ID (0x22) is present, but FLOW_HANDLE|TOKEN (0x12) is not, since 0x22
// & 0x12 gives 0x02.
#define FWPS_IS_METADATA_FIELD_PRESENT(metadataValues, metadataField) \
  (((metadataValues)->currentMetadataValues & (metadataField)) == (metadataField))
#define FWPS_IS_L2_METADATA_FIELD_PRESENT(metadataValues, metadataField) \
  (((metadataValues)->currentL2MetadataValues & (metadataField)) == (metadataField))

enum FWPS_DISCARD_MODULE0 : UINT32 {
  FWPS_DISCARD_MODULE_NETWORK = 0,
  FWPS_DISCARD_MODULE_TRANSPORT = 1,
  FWPS_DISCARD_MODULE_GENERAL = 2,
  FWPS_DISCARD_MODULE_MAX = 3,
};

// filterId starts at 8, right after the two four-byte members, so the record is 16 bytes with no
// padding.
struct FWPS_DISCARD_METADATA0 {
  FWPS_DISCARD_MODULE0 discardModule;
  UINT32 discardReason;
  UINT64 filterId;
};
static_assert(sizeof(FWPS_DISCARD_METADATA0) == 16);

// Two padding bytes follow the UINT16 offset so the ULONG length sits at 8, which makes the record
// 12 bytes rather than 10.
struct FWPS_INBOUND_FRAGMENT_METADATA0 {
  UINT32 fragmentIdentification;
  UINT16 fragmentOffset;
  ULONG fragmentLength;
};
static_assert(sizeof(FWPS_INBOUND_FRAGMENT_METADATA0) == 12);

// These are declared only, because the metadata holds them by pointer; the layout needs the
// pointer size, not their definitions.
struct SOCKADDR;
struct WSACMSGHDR;

struct FWPS_INCOMING_METADATA_VALUES0 {
  // Presence bits for the members from discardMetadata through subProcessTag; a member whose bit
  // is clear carries no value.
  UINT32 currentMetadataValues;
  UINT32 flags;
  UINT64 reserved;
  FWPS_DISCARD_METADATA0 discardMetadata;
  UINT64 flowHandle;
  UINT32 ipHeaderSize;
  UINT32 transportHeaderSize;
  FWP_BYTE_BLOB* processPath;
  UINT64 token;
  UINT64 processId;
  UINT32 sourceInterfaceIndex;
  UINT32 destinationInterfaceIndex;
  ULONG compartmentId;
  FWPS_INBOUND_FRAGMENT_METADATA0 fragmentMetadata;
  ULONG pathMtu;
  HANDLE completionHandle;
  UINT64 transportEndpointHandle;
  ULONG remoteScopeId;  // SCOPE_ID: the zone in bits 0-27, the level in bits 28-31
  WSACMSGHDR* controlData;
  ULONG controlDataLength;
  FWP_DIRECTION packetDirection;
  PVOID headerIncludeHeader;
  ULONG headerIncludeHeaderLength;
  IP_ADDRESS_PREFIX destinationPrefix;
  UINT16 frameLength;
  UINT64 parentEndpointHandle;
  UINT32 icmpIdAndSequence;
  ULONG localRedirectTargetPID;
  SOCKADDR* originalDestination;
  HANDLE redirectRecords;
  // Presence bits for the MAC-layer members that follow, tested with
  // FWPS_IS_L2_METADATA_FIELD_PRESENT.
  UINT32 currentL2MetadataValues;
  UINT32 l2Flags;
  UINT32 ethernetMacHeaderSize;
  UINT32 wiFiOperationMode;
  UINT32 vSwitchSourcePortId;
  // This member is only two bytes, so two implicit padding bytes precede vSwitchDestinationPortId
  // at 248.
  USHORT vSwitchSourceNicIndex;
  UINT32 vSwitchDestinationPortId;
  // The three padding members fill 252 through 263. The USHORT at 256 is followed by two implicit
  // bytes before the UINT32 at 260, which places vSwitchPacketContext at 264. Removing any of them
  // shifts every later offset and trips the asserts.
  UINT32 padding0;
  USHORT padding1;
  UINT32 padding2;
  HANDLE vSwitchPacketContext;
  PVOID subProcessTag;
  UINT64 reserved1;
};
// Each assert pins a member to its x64 offset, so a changed type or member order fails to compile
// instead of misreading records. For instance, destinationPrefix at 156 and frameLength at 188
// give the prefix 32 bytes.
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, discardMetadata) == 16);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, flowHandle) == 32);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, ipHeaderSize) == 40);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, processPath) == 48);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, processId) == 64);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, compartmentId) == 80);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, fragmentMetadata) == 84);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, pathMtu) == 96);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, completionHandle) == 104);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, transportEndpointHandle) == 112);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, remoteScopeId) == 120);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, controlData) == 128);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, controlDataLength) == 136);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, packetDirection) == 140);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, headerIncludeHeader) == 144);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, destinationPrefix) == 156);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, frameLength) == 188);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, parentEndpointHandle) == 192);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, originalDestination) == 208);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, redirectRecords) == 216);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, currentL2MetadataValues) == 224);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, l2Flags) == 228);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, vSwitchSourcePortId) == 240);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, vSwitchDestinationPortId) == 248);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, vSwitchPacketContext) == 264);
static_assert(offsetof(FWPS_INCOMING_METADATA_VALUES0, subProcessTag) == 272);
// The total ends with subProcessTag at 272 and reserved1 at 280, each eight bytes, for 288.
static_assert(sizeof(FWPS_INCOMING_METADATA_VALUES0) == 288);

// ---------------------------------------------------------------------------------------------
// The filter that matched, as the callout receives it.

struct FWPS_ACTION0 {
  // Two four-byte members with no padding, hence 8 bytes.
  FWP_ACTION_TYPE type;
  UINT32 calloutId;
};
static_assert(sizeof(FWPS_ACTION0) == 8);

struct FWPS_FILTER_CONDITION0 {
  UINT16 fieldId;
  // This member keeps matchType at offset 4, right after the two 16-bit members.
  UINT16 reserved;
  FWP_MATCH_TYPE matchType;
  FWP_CONDITION_VALUE0 conditionValue;
};
static_assert(offsetof(FWPS_FILTER_CONDITION0, matchType) == 4);
// conditionValue at 8 within a 24-byte record leaves the condition value 16 bytes.
static_assert(offsetof(FWPS_FILTER_CONDITION0, conditionValue) == 8);
static_assert(sizeof(FWPS_FILTER_CONDITION0) == 24);

struct FWPM_PROVIDER_CONTEXT0;
struct FWPM_PROVIDER_CONTEXT1;

// FWPS_FILTER0 and FWPS_FILTER1 differ only in the version of the provider context they point at.
template <typename ProviderContext>
struct FwpsFilterRecord {
  UINT64 filterId;
  // weight is a full 16-byte FWP_VALUE0 spanning 8 to 23, which is why subLayerWeight starts at
  // 24.
  FWP_VALUE0 weight;
  UINT16 subLayerWeight;
  UINT16 flags;  // FWPS_FILTER_FLAG_*
  // The count of entries in the array at filterCondition.
  UINT32 numFilterConditions;
  FWPS_FILTER_CONDITION0* filterCondition;
  FWPS_ACTION0 action;
  UINT64 context;
  // Only the pointee type varies with the template argument, so both aliases share the 64-byte
  // layout asserted below.
  ProviderContext* providerContext;
};
using FWPS_FILTER0 = FwpsFilterRecord<FWPM_PROVIDER_CONTEXT0>;
using FWPS_FILTER1 = FwpsFilterRecord<FWPM_PROVIDER_CONTEXT1>;
static_assert(offsetof(FWPS_FILTER0, weight) == 8);
static_assert(offsetof(FWPS_FILTER0, subLayerWeight) == 24);
static_assert(offsetof(FWPS_FILTER0, flags) == 26);
static_assert(offsetof(FWPS_FILTER0, numFilterConditions) == 28);
static_assert(offsetof(FWPS_FILTER0, filterCondition) == 32);
static_assert(offsetof(FWPS_FILTER0, action) == 40);
static_assert(offsetof(FWPS_FILTER0, context) == 48);
static_assert(offsetof(FWPS_FILTER0, providerContext) == 56);
static_assert(sizeof(FWPS_FILTER0) == 64);
static_assert(sizeof(FWPS_FILTER1) == 64);

// ---------------------------------------------------------------------------------------------
// The classify output: the callout may change actionType only while rights holds
// FWPS_RIGHT_ACTION_WRITE; a callout that decides a hard block clears the right.

#define FWPS_RIGHT_ACTION_WRITE 0x00000001u

// These are bits of FWPS_CLASSIFY_OUT0::flags; each is a distinct power of two, so several can be
// set at once.
#define FWPS_CLASSIFY_OUT_FLAG_ABSORB 0x00000001u
#define FWPS_CLASSIFY_OUT_FLAG_BUFFER_LIMIT_REACHED 0x00000002u
#define FWPS_CLASSIFY_OUT_FLAG_NO_MORE_DATA 0x00000004u
#define FWPS_CLASSIFY_OUT_FLAG_ALE_FAST_CACHE_CHECK 0x00000008u
#define FWPS_CLASSIFY_OUT_FLAG_ALE_FAST_CACHE_POSSIBLE 0x00000010u

struct FWPS_CLASSIFY_OUT0 {
  // Four padding bytes follow, so outContext starts at 8.
  FWP_ACTION_TYPE actionType;
  UINT64 outContext;
  UINT64 filterId;
  // This holds FWPS_RIGHT_ACTION_WRITE while actionType may still change; clearing the bit is how
  // a callout makes its block final.
  UINT32 rights;
  UINT32 flags;
  UINT32 reserved;
};
static_assert(offsetof(FWPS_CLASSIFY_OUT0, outContext) == 8);
static_assert(offsetof(FWPS_CLASSIFY_OUT0, filterId) == 16);
static_assert(offsetof(FWPS_CLASSIFY_OUT0, rights) == 24);
static_assert(offsetof(FWPS_CLASSIFY_OUT0, flags) == 28);
static_assert(offsetof(FWPS_CLASSIFY_OUT0, reserved) == 32);
// The 40 bytes include four bytes of tail padding after reserved, which ends at 36, keeping the
// size a multiple of the 8-byte alignment.
static_assert(sizeof(FWPS_CLASSIFY_OUT0) == 40);
