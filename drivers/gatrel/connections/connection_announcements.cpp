// The three announcements of the notification pump to the virtual-connection manager: CONNECTING
// creates the connection's virtual connection (unless the pre-check refuses it), CONNECTED tells
// the manager it is established, DISCONNECTED closes it. The pump runs each at most once per object,
// in that order, never two of one object at a time.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/ip_addr_text.h"
#include "common/log.h"
#include "common/utils.h"
#include "connections/connection_internal.h"
#include "connections/wfp_vconn.h"
#include "corbel/session_identity.h"
#include "km/interlocked.h"
#include "km/status.h"

namespace {

// The address texts of a connection's log lines.
struct EndpointTexts {
  char local[kIPAddrTextChars];
  char remote[kIPAddrTextChars];

  explicit EndpointTexts(const ConnObj* connection) {
    IPAddrToStringA(connection->info.local.address, connection->info.local.family, local);
    IPAddrToStringA(connection->info.remote.address, connection->info.remote.family, remote);
  }
};

LONG volatile* access_state_of(ConnObj* connection) {
  return reinterpret_cast<LONG volatile*>(&connection->access_state);
}

// The pre-check's verdict, unless the connection was refused or checked before.
ULONG checked_access(ConnObj* connection) {
  LONG volatile* state = access_state_of(connection);
  if (ReadNoFence(state) == static_cast<LONG>(kConnAccessUnchecked)) {
    const ULONG verdict = WFPVconnIsConnectionAllowed(&connection->info);
    InterlockedCompareExchange(state, static_cast<LONG>(verdict), static_cast<LONG>(kConnAccessUnchecked));
  }
  return static_cast<ULONG>(ReadNoFence(state));
}

// Creates the virtual connection. A failure after the cookie still leaves the cookie, so that the
// DISCONNECTED announcement closes it.
NTSTATUS create_vconn(ConnObj* connection) {
  ULONG64 cookie = 0;
  NTSTATUS status = VconnCreateConnection(connection->info.protocol, &connection->info.local,
                                          &connection->info.remote, connection->info.outbound, 0, 0,
                                          &connection->client, connection->vconn_kind, 0, &connection->control,
                                          nullptr, &cookie, &connection->vconn_flags, &connection->vconn_notify);
  WriteRelease64(&connection->conn_cookie, static_cast<LONG64>(cookie));
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("VconnCreateConnection", status);
    InterlockedExchange(access_state_of(connection), static_cast<LONG>(kConnAccessRefused));
    LOG_FAILED("WFPVconnCreateConnection", status);
  }
  return status;
}

}  // namespace

NTSTATUS WFPVconnCreateConnection(ConnObj* connection) {
  const EndpointTexts texts(connection);
  const ConnClientInfo client = connection->client;
  LOG_INFO("[CONNECTING] %#p - direction: %s; protocol: %u; PID: %s%u(%u)%s: local: %s:%u; remote: %s:%u",
           static_cast<PVOID>(connection), connection->info.outbound != 0 ? "Outgoing" : "Incoming",
           static_cast<ULONG>(connection->info.protocol), client.filled != 0 ? "" : "NOT_FILLED:", client.process_id,
           client.session.session, client.session.kind == kSessionKindService ? "(service)" : "", texts.local,
           static_cast<ULONG>(connection->info.local.port), texts.remote,
           static_cast<ULONG>(connection->info.remote.port));

  connection->vconn_flags = 0;
  connection->vconn_notify = nullptr;
  WriteRelease64(&connection->conn_cookie, 0);

  NTSTATUS status = STATUS_SUCCESS;
  if (checked_access(connection) == kConnAccessAllowed) status = create_vconn(connection);

  const ULONG64 tick = CurrentTickCount();
  // The connecting checker reads both under pump_lock; its time-out starts now.
  recursive_spinlock_acquire(&connection->pump_lock);
  connection->creation_finished = 1;
  connection->tick = tick;
  recursive_spinlock_release(&connection->pump_lock);
  if (!NT_SUCCESS(status)) LOG_FAILED("WFPVconnFinalizeConnectionCreation", status);
  return status;
}

VOID WFPVconnNotifyConnected(ConnObj* connection) {
  const EndpointTexts texts(connection);
  LOG_INFO("[CONNECTED] %#p: local: %s:%u; remote: %s:%u", static_cast<PVOID>(connection), texts.local,
           static_cast<ULONG>(connection->info.local.port), texts.remote,
           static_cast<ULONG>(connection->info.remote.port));
  VconnNotifyConnectionEstablished(static_cast<ULONG64>(ReadAcquire64(&connection->conn_cookie)));
}

VOID WFPVconnCloseConnection(ConnObj* connection) {
  recursive_spinlock_acquire(&connection->pump_lock);
  const NTSTATUS status = connection->disconnect_status;
  recursive_spinlock_release(&connection->pump_lock);

  const EndpointTexts texts(connection);
  const PVOID object = connection;
  const ULONG local_port = connection->info.local.port;
  const ULONG remote_port = connection->info.remote.port;
  if (status == STATUS_IO_TIMEOUT) {
    LOG_INFO("[NOT CONNECTED:TIMEOUT] %#p: local: %s:%u; remote: %s:%u", object, texts.local, local_port, texts.remote,
             remote_port);
  } else if (NT_SUCCESS(status)) {
    LOG_INFO("[DISCONNECTED] %#p: local: %s:%u; remote: %s:%u", object, texts.local, local_port, texts.remote,
             remote_port);
  } else {
    LOG_INFO("[DISCONNECTED:%#x] %#p: local: %s:%u; remote: %s:%u", static_cast<ULONG>(status), object, texts.local,
             local_port, texts.remote, remote_port);
  }

  const ULONG64 cookie = static_cast<ULONG64>(InterlockedExchange64(&connection->conn_cookie, 0));
  if (cookie != 0) VconnCloseConnection(cookie);
}
