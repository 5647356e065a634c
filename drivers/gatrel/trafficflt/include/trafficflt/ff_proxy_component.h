// The switchable stream gate: a component of the component registry whose activation registers a
// gate stream handler with "TCPStreamProviderOnVConnData" and whose deactivation removes it. The
// gate handler selects the streams and forwards them to its protocol handler, which is never
// registered itself. A configuration update activates a loaded gate when the configuration has
// work for it; no update ever deactivates one, only the module clean-up does.
//
// Each gate is one static FFProxyComponent; its module steps call ff_proxy_component_initialize
// and ff_proxy_component_cleanup, its configuration-update routine ff_proxy_component_config_updated.
// The component's activate and deactivate routines are both ff_proxy_component_change_status, which
// finds its record through the descriptor's instance (the record's address); it has no user
// control.
//
// The driver-wide signature detection count lives here too: the stream handlers count their
// signature hits in it, and the gates that ask for it reset it when they are deactivated.
//
// Kernel mode: initialisation, clean-up, status changes and updates at PASSIVE_LEVEL; the count up
// to DISPATCH_LEVEL.
#pragma once

#include "corbel/components.h"
#include "corbel/config.h"
#include "corbel/net_addr.h"
#include "km/types.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/ff_traffic.h"

struct FFProxyComponent {
  const char* name;                       // in log lines: "RawStreamSigProxy"
  ULONG number;                           // the component number
  const FFStreamHandler* gate;            // registered while the component is active
  ConfigUpdatedCallback update;           // the gate's update routine, subscribed at initialisation
  const char* update_name;                // in its failure's log line
  BOOLEAN (*has_work)(AuthModCfg* cfg);   // whether the configuration asks for the gate
  const char* activating_message;         // logged at "dbg" before an update activates the gate
  BOOLEAN resets_detection_count;         // deactivation sets the detection count to 0
  // Null, or what activation runs once the gate is registered and before the status becomes 2;
  // its failure is logged under `activated_name` and is the activation's answer, the gate staying
  // active.
  NTSTATUS (*activated)();
  const char* activated_name;
  ComponentDescriptor descriptor;         // {number, 0, this record's address}, set at initialisation
};

// Loads the component (status 1), then subscribes its update routine with call-now, so that the
// active configuration may activate it at once. Each failure is logged and returned.
NTSTATUS ff_proxy_component_initialize(FFProxyComponent* component);
// Unsubscribes, deactivates and unloads; failures are logged.
VOID ff_proxy_component_cleanup(FFProxyComponent* component);

// The component's status routine: CSR_ACTIVATE registers the gate, runs `activated` (status 2),
// CSR_DEACTIVATE resets
// the detection count when the gate asks for it, unregisters the gate (status 3) and returns 0; any
// other request is logged and refused with STATUS_UNSUCCESSFUL.
NTSTATUS ff_proxy_component_change_status(ULONG request, const ComponentDescriptor* descriptor, PVOID reserved);

// The body of a gate's update routine: activates the component when it is loaded and not active
// (status 1) and the configuration has work for it. A failed status read is logged under the
// gate's update name.
VOID ff_proxy_component_config_updated(FFProxyComponent* component, AuthModCfg* cfg);

// ---- What the gates' selections share

// One parameter of the stream (kFFStreamParamIsInbound, ...LocalAddr or ...RemoteAddr); a failure
// is logged "ff_stream_get_param(effsparam<name>) failed" and returned (STATUS_NOT_SUPPORTED for a
// stream without the operation).
NTSTATUS ff_proxy_get_param(FFStream* stream, ULONG id, PVOID buffer, ULONG64 size);

// Whether a connection is one a gate never inspects: the peer has no family or is one of this
// host's own addresses (loopback counted), or its address equals the local one (4 bytes for
// IPv4, 16 for IPv6).
BOOLEAN ff_proxy_local_peer(const NetAddr* local, const NetAddr* remote);

// The audit of a stream a gate could not take: the gate's service, verdict 0, report `code` and the
// 4-byte `failure` as data; the inbound flag and the addresses that cannot be read are zeros.
VOID ff_proxy_audit_start_failure(FFStream* stream, const WCHAR* service, ULONG code, NTSTATUS failure);

// ---- The driver-wide signature detection count

VOID ff_signature_detection_count_add();
VOID ff_signature_detection_count_reset();
ULONG64 ff_signature_detection_count();
