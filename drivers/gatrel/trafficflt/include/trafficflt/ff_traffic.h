// The traffic filter's registry: it binds the producers of traffic (providers) to the handlers that
// inspect it. A traffic type names a kind of traffic, a provider produces traffic of a type, a
// stream handler inspects streams of a type. Types and providers are items of the module table
// ("gvFFTrafficTypes", "gvFFTrafficProviders"); handlers come and go at run time, registered by the
// gates that switch them on and off.
//
// Per type and provider GUID one slot (FFProviderSlot) holds the handler every provider of that GUID
// talks to. For a type that can build a composite handler, the slot's handler is the composite's own
// descriptor and every registered handler becomes one of its sub-handlers; otherwise the slot takes
// one handler.
//
// Kernel mode. Registration at PASSIVE_LEVEL (module start and stop, component control routines);
// a provider's get_handler up to DISPATCH_LEVEL. One re-entrant spin lock guards the type list,
// every slot list, provider list and handler pointer.
#pragma once

#include <cstddef>

#include "common/auto_init.h"
#include "km/status.h"
#include "km/types.h"

// A second, different handler for a slot that takes one; a type or provider registered twice.
constexpr NTSTATUS STATUS_ALREADY_REGISTERED = NTSTATUS_VALUE(0xC0000718);

// ---- Stream handlers

// The stream a provider offers a handler, and a piece of its data; both come with the provider.
struct FFStream;
struct FFDataChunk;
struct FFStreamHandler;

// A handler's callbacks; the last two may be null.
struct FFStreamHandlerCallbacks {
  // `value` is passed through from the provider; *action answers whether the handler takes the
  // stream, and *context is handed back with every later call for it.
  NTSTATUS (*on_stream_create)(const FFStreamHandler* handler, FFStream* stream, ULONG value, ULONG* action,
                               ULONG64* context);
  NTSTATUS (*on_stream_close)(const FFStreamHandler* handler, FFStream* stream, ULONG64 context);
  // *bytes counts from the chunk's first byte.
  NTSTATUS (*on_stream_data_item)(const FFStreamHandler* handler, FFStream* stream, ULONG64 context,
                                  const FFDataChunk* chunk, ULONG* action, ULONG64* bytes);
};

// The order key of every handler of this system but the IP-list one: sub-handlers run in ascending
// key order.
constexpr ULONG64 kFFHandlerOrderKey = 0x10100;

// A handler's static descriptor.
struct FFStreamHandler {
  const char* name;
  const GUID* type_guid;  // the traffic type it inspects
  ULONG64 order_key;
  const FFStreamHandlerCallbacks* callbacks;
};

// ---- Composite handlers

struct FFCompositeHandler;

// The operations, in slot order.
struct FFCompositeHandlerOps {
  LONG (*release)(FFCompositeHandler* composite);
  LONG (*add_ref)(FFCompositeHandler* composite);
  // The composite's own descriptor: the handler its type's providers are given.
  NTSTATUS (*get_handler_ptr)(FFCompositeHandler* composite, const FFStreamHandler** handler);
  NTSTATUS (*add_subhandler)(FFCompositeHandler* composite, const FFStreamHandler* handler);
  NTSTATUS (*remove_subhandler)(FFCompositeHandler* composite, const FFStreamHandler* handler);
};

// A reference-counted object reached through its operations.
struct FFCompositeHandler {
  const FFCompositeHandlerOps* ops;
};

// ---- Traffic types

struct FFTrafficType;

struct FFTrafficTypeOps {
  // A new composite with one reference for the caller.
  NTSTATUS (*create_composite_handler)(FFTrafficType* type, FFCompositeHandler** composite);
};

// A static record, registered as an item of "gvFFTrafficTypes".
struct FFTrafficType {
  const FFTrafficTypeOps* ops;  // null, or a null create_composite_handler: one handler per slot
  const char* name;
  const GUID* type_guid;
  LIST_ENTRY link;   // in the registry's type list; null links while not registered
  LIST_ENTRY slots;  // FFProviderSlot.link
};

// ---- Traffic providers

struct FFTrafficProvider;

// The operations; a provider answers 0 to both unless it is a test's double.
struct FFTrafficProviderOps {
  NTSTATUS (*set_handler)(FFTrafficProvider* provider, const FFStreamHandler* handler);
  NTSTATUS (*get_handler)(FFTrafficProvider* provider, const FFStreamHandler** handler);
};

// A static record, registered as an item of "gvFFTrafficProviders".
struct FFTrafficProvider {
  const FFTrafficProviderOps* ops;
  const char* name;
  const GUID* type_guid;
  const GUID* provider_guid;
  LIST_ENTRY link;  // in its slot's provider list; null links while not registered
  const FFStreamHandler* handler;  // what set_handler stored; read without the registry lock
};

// ---- Provider slots

// One per traffic type and provider GUID, created on first use from the library's general
// allocator ("tban"), freed when its type is unregistered.
struct FFProviderSlot {
  GUID provider_guid;
  LIST_ENTRY link;       // in the type's slot list
  LIST_ENTRY providers;  // FFTrafficProvider.link: the registered providers with this GUID
  FFCompositeHandler* composite;   // one reference, or null
  const FFStreamHandler* handler;  // the composite's descriptor, a single handler, or null
};
static_assert(sizeof(FFProviderSlot) == 64);
static_assert(offsetof(FFProviderSlot, link) == 16);
static_assert(offsetof(FFProviderSlot, providers) == 32);
static_assert(offsetof(FFProviderSlot, composite) == 48);
static_assert(offsetof(FFProviderSlot, handler) == 56);

// ---- Registration

// The item routine of "gvFFTrafficTypes": links the type into the registry with no slots.
// STATUS_ALREADY_REGISTERED, changing nothing, for a type already registered.
NTSTATUS ff_traffic_type_register(FFTrafficType* type);
// The item clean-up: unlinks the type, then takes its slots one at a time, last first: every
// provider of the slot is given a null handler (a failure is logged and the walk goes on) and
// unlinked, the slot's composite is released and the slot freed. STATUS_NOT_FOUND for a type not
// registered.
NTSTATUS ff_traffic_type_unregister(FFTrafficType* type);

// The item routine of "gvFFTrafficProviders": links the provider into the slot of its type and
// GUID (created when missing) and gives it the slot's handler, so that a provider registered after
// handlers sees them at once. STATUS_NOT_FOUND when its type is not registered,
// STATUS_ALREADY_REGISTERED for a provider already registered, the slot's allocation failure, or
// the provider's set_handler failure; a failure changes nothing.
NTSTATUS ff_traffic_provider_register(FFTrafficProvider* provider);
// The item clean-up: gives the provider a null handler (its failure is logged and returned) and
// unlinks it when it is registered.
NTSTATUS ff_traffic_provider_unregister(FFTrafficProvider* provider);

// Registers a handler for the providers with that GUID of the handler's traffic type. The first
// registration of a slot makes its handler, the type's new composite when it can build one, else
// this handler, and points the slot's providers at it. With a composite the handler is added as a
// sub-handler; without one STATUS_ALREADY_REGISTERED for a second, different handler (the same one
// again succeeds). STATUS_NOT_FOUND when the type is not registered; STATUS_INVALID_PARAMETER
// without a GUID, a handler or its type GUID; otherwise the failure of the slot's allocation, of
// the composite's operations or of a provider's set_handler. A failure changes nothing.
NTSTATUS ff_traffic_handler_register(const GUID* provider_guid, const FFStreamHandler* handler);
// Undoes a registration: with a composite the handler is removed from it (a failure is logged;
// the composite stays, and the providers keep pointing at it, until the type is unregistered);
// without one, when the slot's handler is this one, the providers are given a null handler and the
// slot is left without one, so no new stream is offered to a handler that left. A handler not
// registered leaves the slot as it was.
VOID ff_traffic_handler_unregister(const GUID* provider_guid, const FFStreamHandler* handler);

// ---- The system's type and provider

// {42B0968D-56B5-43CB-BC5F-19ADB514B0FC}: ordered byte streams of TCP connections.
extern const GUID kFFStreamTrafficGuid;
// {3D2F21B1-2328-4202-B844-1B33FD8C4FB7}: the stream provider over the virtual connections' data.
extern const GUID kFFTCPStreamProviderOnVConnDataGuid;

// "StreamTraffic". Its create_composite_handler builds the composite stream handler
// (trafficflt/ff_stream.h), so every handler registered for it becomes one of the composite's
// sub-handlers.
extern FFTrafficType gStreamTrafficType;
// "TCPStreamProviderOnVConnData", of type "StreamTraffic"; every handler of this system registers
// with its GUID.
extern FFTrafficProvider gTCPStreamProviderOnVConnData;

// The item kinds and the markers their items carry.
extern GvItemKind gvFFTrafficTypes;
extern GvItemKind gvFFTrafficProviders;
extern const UCHAR FF_TRAFFIC_TYPE_MARKER;
extern const UCHAR FF_TRAFFIC_PROVIDER_MARKER;
