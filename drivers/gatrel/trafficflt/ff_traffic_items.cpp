// The traffic filter's item kinds and the system's traffic type and provider, registered in the
// module table: types first, then providers, so that each provider finds its type (Gatrel's order
// list puts "gvFFTrafficTypes" before "gvFFTrafficProviders"). Clean-up runs backward: the
// providers leave with a null handler, then the types free their slots.
//
// Kernel mode: the kinds' steps at PASSIVE_LEVEL; the provider's operations up to DISPATCH_LEVEL.

#include "km/interlocked.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/ff_traffic.h"

const UCHAR FF_TRAFFIC_TYPE_MARKER = 0;
const UCHAR FF_TRAFFIC_PROVIDER_MARKER = 0;

const GUID kFFStreamTrafficGuid = {0x42B0968D, 0x56B5, 0x43CB, {0xBC, 0x5F, 0x19, 0xAD, 0xB5, 0x14, 0xB0, 0xFC}};
const GUID kFFTCPStreamProviderOnVConnDataGuid = {
    0x3D2F21B1, 0x2328, 0x4202, {0xB8, 0x44, 0x1B, 0x33, 0xFD, 0x8C, 0x4F, 0xB7}};

namespace {

NTSTATUS init_traffic_type_item(PVOID item) { return ff_traffic_type_register(static_cast<FFTrafficType*>(item)); }

VOID cleanup_traffic_type_item(PVOID item, GvItemKind*) { ff_traffic_type_unregister(static_cast<FFTrafficType*>(item)); }

NTSTATUS init_traffic_provider_item(PVOID item) {
  return ff_traffic_provider_register(static_cast<FFTrafficProvider*>(item));
}

VOID cleanup_traffic_provider_item(PVOID item, GvItemKind*) {
  ff_traffic_provider_unregister(static_cast<FFTrafficProvider*>(item));
}

// The registry stores the handler under its lock; the provider reads it when a stream starts,
// without that lock, so the pointer is published.
PVOID volatile* HandlerField(FFTrafficProvider* provider) {
  return reinterpret_cast<PVOID volatile*>(const_cast<FFStreamHandler**>(&provider->handler));
}

NTSTATUS VconnStreamProviderSetHandler(FFTrafficProvider* provider, const FFStreamHandler* handler) {
  WritePointerRelease(HandlerField(provider), const_cast<FFStreamHandler*>(handler));
  return STATUS_SUCCESS;
}

NTSTATUS VconnStreamProviderGetHandler(FFTrafficProvider* provider, const FFStreamHandler** handler) {
  *handler = static_cast<const FFStreamHandler*>(ReadPointerAcquire(HandlerField(provider)));
  return STATUS_SUCCESS;
}

const FFTrafficProviderOps kVconnStreamProviderOps = {VconnStreamProviderSetHandler, VconnStreamProviderGetHandler};

}  // namespace

GvItemKind gvFFTrafficTypes = {
    "gvFFTrafficTypes", &FF_TRAFFIC_TYPE_MARKER, init_traffic_type_item, cleanup_traffic_type_item, 0, 0};
GVI_ITEM_KIND(gvFFTrafficTypes);
GvItemKind gvFFTrafficProviders = {"gvFFTrafficProviders", &FF_TRAFFIC_PROVIDER_MARKER, init_traffic_provider_item,
                                   cleanup_traffic_provider_item, 0, 0};
GVI_ITEM_KIND(gvFFTrafficProviders);

const FFTrafficTypeOps kStreamTrafficOps = {CSH_CreateCompositeHandler};

FFTrafficType gStreamTrafficType = {&kStreamTrafficOps, "StreamTraffic", &kFFStreamTrafficGuid, {}, {}};
GVI_ITEM("StreamTraffic", &FF_TRAFFIC_TYPE_MARKER, &gStreamTrafficType);

FFTrafficProvider gTCPStreamProviderOnVConnData = {&kVconnStreamProviderOps,
                                                   "TCPStreamProviderOnVConnData",
                                                   &kFFStreamTrafficGuid,
                                                   &kFFTCPStreamProviderOnVConnDataGuid,
                                                   {},
                                                   nullptr};
GVI_ITEM("TCPStreamProviderOnVConnData", &FF_TRAFFIC_PROVIDER_MARKER, &gTCPStreamProviderOnVConnData);
