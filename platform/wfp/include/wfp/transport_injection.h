// Injection at the transport layers: a packet sent on behalf of an endpoint, or indicated as
// received, plus the two packet helpers that go with it (the inbound IPsec query and the rebuild
// of an IP header before the transport header). Callouts reach them directly; the header rebuild
// only by name, from the "FWPKCLNT.SYS" image, since older systems lack it.
#pragma once

#include "km/types.h"
#include "ndis/ndis.h"
#include "wfp/classify_records.h"
#include "wfp/injection.h"

using COMPARTMENT_ID = ULONG;
using IPPROTO = int;

#define UNSPECIFIED_COMPARTMENT_ID 0u
#define DEFAULT_COMPARTMENT_ID 1u

// Where an outbound injected packet goes. remoteAddress holds 4 (AF_INET) or 16 (AF_INET6) bytes in
// network order; controlData, when given, controlDataLength bytes of ancillary data.
struct FWPS_TRANSPORT_SEND_PARAMS0 {
  UCHAR* remoteAddress;
  SCOPE_ID remoteScopeId;
  WSACMSGHDR* controlData;
  ULONG controlDataLength;
};

// FwpsGetPacketListSecurityInformation0 query flags.
#define FWPS_PACKET_LIST_INFORMATION_QUERY_IPSEC 0x00000001u
#define FWPS_PACKET_LIST_INFORMATION_QUERY_FWP 0x00000002u
#define FWPS_PACKET_LIST_INFORMATION_QUERY_INBOUND 0x00000004u
#define FWPS_PACKET_LIST_INFORMATION_QUERY_OUTBOUND 0x00000008u
#define FWPS_PACKET_LIST_INFORMATION_QUERY_ALL_INBOUND                                   \
  (FWPS_PACKET_LIST_INFORMATION_QUERY_IPSEC | FWPS_PACKET_LIST_INFORMATION_QUERY_FWP | \
   FWPS_PACKET_LIST_INFORMATION_QUERY_INBOUND)
#define FWPS_PACKET_LIST_INFORMATION_QUERY_ALL_OUTBOUND                                  \
  (FWPS_PACKET_LIST_INFORMATION_QUERY_IPSEC | FWPS_PACKET_LIST_INFORMATION_QUERY_FWP | \
   FWPS_PACKET_LIST_INFORMATION_QUERY_OUTBOUND)

struct FWPS_PACKET_LIST_INBOUND_IPSEC_INFORMATION0 {
  UINT32 isSecure : 1;
  UINT32 isTunnelMode : 1;
  UINT32 verifiedPeerIdentity : 1;
  UINT32 isDeTunneled : 1;
  UINT32 reserved : 28;
};

struct FWPS_PACKET_LIST_OUTBOUND_IPSEC_INFORMATION0 {
  UINT32 isSecure : 1;
  UINT32 isTunnelMode : 1;
  UINT32 reserved : 30;
};

struct FWPS_PACKET_LIST_IPSEC_INFORMATION0 {
  FWPS_PACKET_LIST_INBOUND_IPSEC_INFORMATION0 inboundSecureInfo;
  FWPS_PACKET_LIST_OUTBOUND_IPSEC_INFORMATION0 outboundSecureInfo;
};

struct FWPS_PACKET_LIST_FWP_INFORMATION0 {
  BOOLEAN fwpInjected;
};

struct FWPS_PACKET_LIST_INFORMATION0 {
  FWPS_PACKET_LIST_IPSEC_INFORMATION0 ipsecInformation;
  FWPS_PACKET_LIST_FWP_INFORMATION0 fwpInformation;
};

extern "C" {

// Injects the lists as sent by the endpoint (up to DISPATCH_LEVEL). STATUS_INVALID_PARAMETER,
// nothing injected, for a handle that is not open or not of FWPS_INJECTION_TYPE_TRANSPORT, a family
// other than AF_INET and AF_INET6 (or not the handle's), no lists, no completion routine, or send
// parameters without a remote address. The lists count as injected by the handle until the
// completion routine receives them, once each.
NTSTATUS FwpsInjectTransportSendAsync0(HANDLE injectionHandle, HANDLE injectionContext, UINT64 endpointHandle,
                                       UINT32 flags, FWPS_TRANSPORT_SEND_PARAMS0* sendArgs,
                                       ADDRESS_FAMILY addressFamily, COMPARTMENT_ID compartmentId,
                                       NET_BUFFER_LIST* netBufferList, FWPS_INJECT_COMPLETE0 completionFn,
                                       HANDLE completionContext);

// Injects the lists as received on the interface (up to DISPATCH_LEVEL), their data starting at the
// IP header. A list cloned from the packet of a completed pended accept (or the list its completion
// named) is classified again at the accept's layer, as a re-authorization. Refusals as for the send.
NTSTATUS FwpsInjectTransportReceiveAsync0(HANDLE injectionHandle, HANDLE injectionContext, PVOID reserved,
                                          UINT32 flags, ADDRESS_FAMILY addressFamily, COMPARTMENT_ID compartmentId,
                                          IF_INDEX interfaceIndex, IF_INDEX subInterfaceIndex,
                                          NET_BUFFER_LIST* netBufferList, FWPS_INJECT_COMPLETE0 completionFn,
                                          HANDLE completionContext);

// What the platform knows of the list's security (up to DISPATCH_LEVEL). queryFlags asks for
// IPsec information, inbound or outbound (exactly one of the two); STATUS_INVALID_PARAMETER for no
// list, no output or other flags. Lists are not IPsec-protected unless a test says so
// (wfp/control/transport_injection.h).
NTSTATUS FwpsGetPacketListSecurityInformation0(NET_BUFFER_LIST* packetList, UINT32 queryFlags,
                                               FWPS_PACKET_LIST_INFORMATION0* packetInformation);

// Replaces the IP header at the start of the list's first net buffer (headerIncludeHeaderLength
// bytes) with a fresh one for a transport packet from sourceAddress to remoteAddress: IPv4 (20
// bytes, checksum left 0 for the offload to fill) or IPv6 (40 bytes), lengths from the data that
// follows. Up to DISPATCH_LEVEL. STATUS_INVALID_PARAMETER for no list or addresses, another family,
// or a header length beyond the data. A new header longer than the room before the payload takes an
// MDL at the head of the chain (NdisRetreatNetBufferDataStart's: an advance with FreeMdl frees it);
// when that MDL cannot be had, or the header cannot be mapped, STATUS_INSUFFICIENT_RESOURCES and the
// list is as it was.
NTSTATUS FwpsConstructIpHeaderForTransportPacket0(NET_BUFFER_LIST* netBufferList, ULONG headerIncludeHeaderLength,
                                                  ADDRESS_FAMILY addressFamily, const UCHAR* sourceAddress,
                                                  const UCHAR* remoteAddress, IPPROTO nextProtocol,
                                                  UINT64 endpointHandle, const WSACMSGHDR* controlData,
                                                  ULONG controlDataLength, UINT32 flags, PVOID reserved,
                                                  IF_INDEX interfaceIndex, IF_INDEX subInterfaceIndex);

}  // extern "C"
