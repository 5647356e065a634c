// The network stack's interface and address information as NETIO.SYS exports it to drivers: the
// rows of a network interface (MIB_IF_ROW2), of its IP interface per family (MIB_IPINTERFACE_ROW)
// and of a unicast address (MIB_UNICASTIPADDRESS_ROW), whole tables of them, and change
// notifications. Drivers call the routines directly or find them by name in the module NETIO.SYS;
// they keep their Windows names and the platform's x64 layouts, extern "C".
#pragma once

#include <cstddef>

#include "km/types.h"
#include "netio/inet_types.h"

using NETIO_STATUS = NTSTATUS;
using NET_IF_COMPARTMENT_ID = ULONG;
using NET_IF_NETWORK_GUID = GUID;
using IFTYPE = ULONG;

#define IF_MAX_STRING_SIZE 256
#define IF_MAX_PHYS_ADDRESS_LENGTH 32

// Interface types (IFTYPE; also the top 16 bits of an interface's LUID).
#define IF_TYPE_OTHER 1
#define IF_TYPE_ETHERNET_CSMACD 6
#define IF_TYPE_PPP 23
#define IF_TYPE_SOFTWARE_LOOPBACK 24
#define IF_TYPE_IEEE80211 71
#define IF_TYPE_TUNNEL 131
#define IF_TYPE_WWANPP 243
#define IF_TYPE_WWANPP2 244

// ---------------------------------------------------------------------------------------------
// The network interface.

enum TUNNEL_TYPE : ULONG {
  TUNNEL_TYPE_NONE = 0,
  TUNNEL_TYPE_OTHER = 1,
  TUNNEL_TYPE_DIRECT = 2,
  TUNNEL_TYPE_6TO4 = 11,
  TUNNEL_TYPE_ISATAP = 13,
  TUNNEL_TYPE_TEREDO = 14,
  TUNNEL_TYPE_IPHTTPS = 15,
};

enum NDIS_MEDIUM : ULONG {
  NdisMedium802_3 = 0,
  NdisMedium802_5 = 1,
  NdisMediumFddi = 2,
  NdisMediumWan = 3,
  NdisMediumLocalTalk = 4,
  NdisMediumDix = 5,
  NdisMediumArcnetRaw = 6,
  NdisMediumArcnet878_2 = 7,
  NdisMediumAtm = 8,
  NdisMediumWirelessWan = 9,
  NdisMediumIrda = 10,
  NdisMediumBpc = 11,
  NdisMediumCoWan = 12,
  NdisMedium1394 = 13,
  NdisMediumInfiniBand = 14,
  NdisMediumTunnel = 15,
  NdisMediumNative802_11 = 16,
  NdisMediumLoopback = 17,
  NdisMediumWiMAX = 18,
  NdisMediumIP = 19,
};

enum NDIS_PHYSICAL_MEDIUM : ULONG {
  NdisPhysicalMediumUnspecified = 0,
  NdisPhysicalMediumWirelessLan = 1,
  NdisPhysicalMediumCableModem = 2,
  NdisPhysicalMediumPhoneLine = 3,
  NdisPhysicalMediumPowerLine = 4,
  NdisPhysicalMediumDSL = 5,
  NdisPhysicalMediumFibreChannel = 6,
  NdisPhysicalMedium1394 = 7,
  NdisPhysicalMediumWirelessWan = 8,
  NdisPhysicalMediumNative802_11 = 9,
  NdisPhysicalMediumBluetooth = 10,
  NdisPhysicalMediumInfiniband = 11,
  NdisPhysicalMediumWiMax = 12,
  NdisPhysicalMediumUWB = 13,
  NdisPhysicalMedium802_3 = 14,
  NdisPhysicalMedium802_5 = 15,
  NdisPhysicalMediumIrda = 16,
  NdisPhysicalMediumWiredWAN = 17,
  NdisPhysicalMediumWiredCoWan = 18,
  NdisPhysicalMediumOther = 19,
  NdisPhysicalMediumNative802_15_4 = 20,
};

enum NET_IF_ACCESS_TYPE : ULONG {
  NET_IF_ACCESS_LOOPBACK = 1,
  NET_IF_ACCESS_BROADCAST = 2,
  NET_IF_ACCESS_POINT_TO_POINT = 3,
  NET_IF_ACCESS_POINT_TO_MULTI_POINT = 4,
  NET_IF_ACCESS_MAXIMUM = 5,
};

enum NET_IF_DIRECTION_TYPE : ULONG {
  NET_IF_DIRECTION_SENDRECEIVE = 0,
  NET_IF_DIRECTION_SENDONLY = 1,
  NET_IF_DIRECTION_RECEIVEONLY = 2,
  NET_IF_DIRECTION_MAXIMUM = 3,
};

enum IF_OPER_STATUS : ULONG {
  IfOperStatusUp = 1,
  IfOperStatusDown = 2,
  IfOperStatusTesting = 3,
  IfOperStatusUnknown = 4,
  IfOperStatusDormant = 5,
  IfOperStatusNotPresent = 6,
  IfOperStatusLowerLayerDown = 7,
};

enum NET_IF_ADMIN_STATUS : ULONG {
  NET_IF_ADMIN_STATUS_UP = 1,
  NET_IF_ADMIN_STATUS_DOWN = 2,
  NET_IF_ADMIN_STATUS_TESTING = 3,
};

enum NET_IF_MEDIA_CONNECT_STATE : ULONG {
  MediaConnectStateUnknown = 0,
  MediaConnectStateConnected = 1,
  MediaConnectStateDisconnected = 2,
};

enum NET_IF_CONNECTION_TYPE : ULONG {
  NET_IF_CONNECTION_DEDICATED = 1,
  NET_IF_CONNECTION_PASSIVE = 2,
  NET_IF_CONNECTION_DEMAND = 3,
  NET_IF_CONNECTION_MAXIMUM = 4,
};

struct MIB_IF_ROW2 {
  NET_LUID InterfaceLuid;  // the key: the LUID, or when it is 0 the index
  NET_IFINDEX InterfaceIndex;
  GUID InterfaceGuid;
  WCHAR Alias[IF_MAX_STRING_SIZE + 1];
  WCHAR Description[IF_MAX_STRING_SIZE + 1];
  ULONG PhysicalAddressLength;
  UCHAR PhysicalAddress[IF_MAX_PHYS_ADDRESS_LENGTH];
  UCHAR PermanentPhysicalAddress[IF_MAX_PHYS_ADDRESS_LENGTH];
  ULONG Mtu;
  IFTYPE Type;
  TUNNEL_TYPE TunnelType;
  NDIS_MEDIUM MediaType;
  NDIS_PHYSICAL_MEDIUM PhysicalMediumType;
  NET_IF_ACCESS_TYPE AccessType;
  NET_IF_DIRECTION_TYPE DirectionType;
  struct {
    BOOLEAN HardwareInterface : 1;
    BOOLEAN FilterInterface : 1;
    BOOLEAN ConnectorPresent : 1;
    BOOLEAN NotAuthenticated : 1;
    BOOLEAN NotMediaConnected : 1;
    BOOLEAN Paused : 1;
    BOOLEAN LowPower : 1;
    BOOLEAN EndPointInterface : 1;
  } InterfaceAndOperStatusFlags;
  IF_OPER_STATUS OperStatus;
  NET_IF_ADMIN_STATUS AdminStatus;
  NET_IF_MEDIA_CONNECT_STATE MediaConnectState;
  NET_IF_NETWORK_GUID NetworkGuid;
  NET_IF_CONNECTION_TYPE ConnectionType;
  ULONG64 TransmitLinkSpeed;
  ULONG64 ReceiveLinkSpeed;
  ULONG64 InOctets;
  ULONG64 InUcastPkts;
  ULONG64 InNUcastPkts;
  ULONG64 InDiscards;
  ULONG64 InErrors;
  ULONG64 InUnknownProtos;
  ULONG64 InUcastOctets;
  ULONG64 InMulticastOctets;
  ULONG64 InBroadcastOctets;
  ULONG64 OutOctets;
  ULONG64 OutUcastPkts;
  ULONG64 OutNUcastPkts;
  ULONG64 OutDiscards;
  ULONG64 OutErrors;
  ULONG64 OutUcastOctets;
  ULONG64 OutMulticastOctets;
  ULONG64 OutBroadcastOctets;
  ULONG64 OutQLen;
};
using PMIB_IF_ROW2 = MIB_IF_ROW2*;
static_assert(offsetof(MIB_IF_ROW2, InterfaceGuid) == 12);
static_assert(offsetof(MIB_IF_ROW2, Alias) == 28);
static_assert(offsetof(MIB_IF_ROW2, PhysicalAddressLength) == 1056);
static_assert(offsetof(MIB_IF_ROW2, Mtu) == 1124);
static_assert(offsetof(MIB_IF_ROW2, InterfaceAndOperStatusFlags) == 1152);
static_assert(offsetof(MIB_IF_ROW2, NetworkGuid) == 1168);
static_assert(offsetof(MIB_IF_ROW2, TransmitLinkSpeed) == 1192);
static_assert(sizeof(MIB_IF_ROW2) == 1352);

// ---------------------------------------------------------------------------------------------
// The IP interface: one per network interface and family.

enum SCOPE_LEVEL : ULONG {
  ScopeLevelInterface = 1,
  ScopeLevelLink = 2,
  ScopeLevelSubnet = 3,
  ScopeLevelAdmin = 4,
  ScopeLevelSite = 5,
  ScopeLevelOrganization = 8,
  ScopeLevelGlobal = 14,
  ScopeLevelCount = 16,
};

enum NL_ROUTER_DISCOVERY_BEHAVIOR : LONG {
  RouterDiscoveryDisabled = 0,
  RouterDiscoveryEnabled = 1,
  RouterDiscoveryDhcp = 2,
  RouterDiscoveryUnchanged = -1,
};

enum NL_LINK_LOCAL_ADDRESS_BEHAVIOR : LONG {
  LinkLocalAlwaysOff = 0,
  LinkLocalDelayed = 1,
  LinkLocalAlwaysOn = 2,
  LinkLocalUnchanged = -1,
};

struct NL_INTERFACE_OFFLOAD_ROD {
  BOOLEAN NlChecksumSupported : 1;
  BOOLEAN NlOptionsSupported : 1;
  BOOLEAN TlDatagramChecksumSupported : 1;
  BOOLEAN TlStreamChecksumSupported : 1;
  BOOLEAN TlStreamOptionsSupported : 1;
  BOOLEAN FastPathCompatible : 1;
  BOOLEAN TlLargeSendOffloadSupported : 1;
  BOOLEAN TlGiantSendOffloadSupported : 1;
};
static_assert(sizeof(NL_INTERFACE_OFFLOAD_ROD) == 1);

struct MIB_IPINTERFACE_ROW {
  ADDRESS_FAMILY Family;   // the key with
  NET_LUID InterfaceLuid;  // the LUID, or when it is 0
  NET_IFINDEX InterfaceIndex;  // the index
  ULONG MaxReassemblySize;
  ULONG64 InterfaceIdentifier;
  ULONG MinRouterAdvertisementInterval;
  ULONG MaxRouterAdvertisementInterval;
  BOOLEAN AdvertisingEnabled;
  BOOLEAN ForwardingEnabled;
  BOOLEAN WeakHostSend;
  BOOLEAN WeakHostReceive;
  BOOLEAN UseAutomaticMetric;
  BOOLEAN UseNeighborUnreachabilityDetection;
  BOOLEAN ManagedAddressConfigurationSupported;
  BOOLEAN OtherStatefulConfigurationSupported;
  BOOLEAN AdvertiseDefaultRoute;
  NL_ROUTER_DISCOVERY_BEHAVIOR RouterDiscoveryBehavior;
  ULONG DadTransmits;
  ULONG BaseReachableTime;
  ULONG RetransmitTime;
  ULONG PathMtuDiscoveryTimeout;
  NL_LINK_LOCAL_ADDRESS_BEHAVIOR LinkLocalAddressBehavior;
  ULONG LinkLocalAddressTimeout;
  ULONG ZoneIndices[ScopeLevelCount];
  ULONG SitePrefixLength;
  ULONG Metric;
  ULONG NlMtu;
  BOOLEAN Connected;
  BOOLEAN SupportsWakeUpPatterns;
  BOOLEAN SupportsNeighborDiscovery;
  BOOLEAN SupportsRouterDiscovery;
  ULONG ReachableTime;
  NL_INTERFACE_OFFLOAD_ROD TransmitOffload;
  NL_INTERFACE_OFFLOAD_ROD ReceiveOffload;
  BOOLEAN DisableDefaultRoutes;
};
using PMIB_IPINTERFACE_ROW = MIB_IPINTERFACE_ROW*;
static_assert(offsetof(MIB_IPINTERFACE_ROW, InterfaceLuid) == 8);
static_assert(offsetof(MIB_IPINTERFACE_ROW, InterfaceIndex) == 16);
static_assert(offsetof(MIB_IPINTERFACE_ROW, RouterDiscoveryBehavior) == 52);
static_assert(offsetof(MIB_IPINTERFACE_ROW, ZoneIndices) == 80);
static_assert(offsetof(MIB_IPINTERFACE_ROW, NlMtu) == 152);
static_assert(offsetof(MIB_IPINTERFACE_ROW, Connected) == 156);
static_assert(offsetof(MIB_IPINTERFACE_ROW, TransmitOffload) == 164);
static_assert(sizeof(MIB_IPINTERFACE_ROW) == 168);

struct MIB_IPINTERFACE_TABLE {
  ULONG NumEntries;
  MIB_IPINTERFACE_ROW Table[ANYSIZE_ARRAY];
};
using PMIB_IPINTERFACE_TABLE = MIB_IPINTERFACE_TABLE*;
static_assert(offsetof(MIB_IPINTERFACE_TABLE, Table) == 8);

// ---------------------------------------------------------------------------------------------
// The unicast address.

enum NL_PREFIX_ORIGIN : ULONG {
  IpPrefixOriginOther = 0,
  IpPrefixOriginManual = 1,
  IpPrefixOriginWellKnown = 2,
  IpPrefixOriginDhcp = 3,
  IpPrefixOriginRouterAdvertisement = 4,
  IpPrefixOriginUnchanged = 16,
};

enum NL_SUFFIX_ORIGIN : ULONG {
  IpSuffixOriginOther = 0,
  IpSuffixOriginManual = 1,
  IpSuffixOriginWellKnown = 2,
  IpSuffixOriginDhcp = 3,
  IpSuffixOriginLinkLayerAddress = 4,
  IpSuffixOriginRandom = 5,
  IpSuffixOriginUnchanged = 16,
};

enum NL_DAD_STATE : ULONG {
  IpDadStateInvalid = 0,
  IpDadStateTentative = 1,
  IpDadStateDuplicate = 2,
  IpDadStateDeprecated = 3,
  IpDadStatePreferred = 4,
};

struct MIB_UNICASTIPADDRESS_ROW {
  SOCKADDR_INET Address;  // the key with
  NET_LUID InterfaceLuid;  // the LUID, or when it is 0
  NET_IFINDEX InterfaceIndex;  // the index
  NL_PREFIX_ORIGIN PrefixOrigin;
  NL_SUFFIX_ORIGIN SuffixOrigin;
  ULONG ValidLifetime;      // seconds; 0xffffffff for ever
  ULONG PreferredLifetime;  // seconds; 0xffffffff for ever
  UINT8 OnLinkPrefixLength;
  BOOLEAN SkipAsSource;
  NL_DAD_STATE DadState;
  SCOPE_ID ScopeId;
  LARGE_INTEGER CreationTimeStamp;
};
using PMIB_UNICASTIPADDRESS_ROW = MIB_UNICASTIPADDRESS_ROW*;
static_assert(offsetof(MIB_UNICASTIPADDRESS_ROW, InterfaceLuid) == 32);
static_assert(offsetof(MIB_UNICASTIPADDRESS_ROW, PrefixOrigin) == 44);
static_assert(offsetof(MIB_UNICASTIPADDRESS_ROW, DadState) == 64);
static_assert(offsetof(MIB_UNICASTIPADDRESS_ROW, CreationTimeStamp) == 72);
static_assert(sizeof(MIB_UNICASTIPADDRESS_ROW) == 80);

struct MIB_UNICASTIPADDRESS_TABLE {
  ULONG NumEntries;
  MIB_UNICASTIPADDRESS_ROW Table[ANYSIZE_ARRAY];
};
using PMIB_UNICASTIPADDRESS_TABLE = MIB_UNICASTIPADDRESS_TABLE*;
static_assert(offsetof(MIB_UNICASTIPADDRESS_TABLE, Table) == 8);

// ---------------------------------------------------------------------------------------------
// Change notifications.

enum MIB_NOTIFICATION_TYPE : ULONG {
  MibParameterNotification = 0,  // a row changed
  MibAddInstance = 1,
  MibDeleteInstance = 2,
  MibInitialNotification = 3,  // asked for at registration: one call, without a row
};

// Called at PASSIVE_LEVEL on a worker thread; Row is null for MibInitialNotification and valid
// only during the call.
using PIPINTERFACE_CHANGE_CALLBACK = VOID (*)(PVOID CallerContext, PMIB_IPINTERFACE_ROW Row,
                                              MIB_NOTIFICATION_TYPE NotificationType);
using PUNICAST_IPADDRESS_CHANGE_CALLBACK = VOID (*)(PVOID CallerContext, PMIB_UNICASTIPADDRESS_ROW Row,
                                                    MIB_NOTIFICATION_TYPE NotificationType);

extern "C" {

// Registers a callback for changes of the IP interfaces of a family (AF_UNSPEC: both); with
// InitialNotification, the callback is called once with MibInitialNotification soon after.
// PASSIVE_LEVEL.
NETIO_STATUS NotifyIpInterfaceChange(ADDRESS_FAMILY Family, PIPINTERFACE_CHANGE_CALLBACK Callback,
                                     PVOID CallerContext, BOOLEAN InitialNotification, HANDLE* NotificationHandle);
// The same for unicast addresses.
NETIO_STATUS NotifyUnicastIpAddressChange(ADDRESS_FAMILY Family, PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback,
                                          PVOID CallerContext, BOOLEAN InitialNotification,
                                          HANDLE* NotificationHandle);
// Ends a registration; returns once no callback of it runs. PASSIVE_LEVEL, not from its callback.
NETIO_STATUS CancelMibChangeNotify2(HANDLE NotificationHandle);

// Whole tables of a family (AF_UNSPEC: both), freed with FreeMibTable. PASSIVE_LEVEL.
NETIO_STATUS GetIpInterfaceTable(ADDRESS_FAMILY Family, PMIB_IPINTERFACE_TABLE* Table);
NETIO_STATUS GetUnicastIpAddressTable(ADDRESS_FAMILY Family, PMIB_UNICASTIPADDRESS_TABLE* Table);
VOID FreeMibTable(PVOID Memory);

// One row, found by its key (Family with InterfaceLuid or InterfaceIndex; InterfaceLuid or
// InterfaceIndex) and filled in. PASSIVE_LEVEL.
NETIO_STATUS GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row);
NETIO_STATUS GetIfEntry2(PMIB_IF_ROW2 Row);

// Fills a row with the defaults a caller then changes (key fields zero, every setting
// "unchanged").
VOID InitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row);

}  // extern "C"
