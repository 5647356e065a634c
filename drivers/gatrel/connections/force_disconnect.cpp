// The disconnection the virtual-connection manager asks for through VConnControl. For now it
// only marks the connection: refused, and disconnected for its stream inspection, whose next
// classification drops the connection. Installing the per-connection block filter comes later.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "connections/connection.h"
#include "km/interlocked.h"
#include "km/status.h"

NTSTATUS WFPForceConnectionDisconnect(ConnObj* connection) {
  LOG_DBG("Called WFPForceConnectionDisconnect for connection %#p (cookie: %#I64x)", static_cast<PVOID>(connection),
          connection->flow_cookie);
  InterlockedExchange(reinterpret_cast<LONG volatile*>(&connection->access_state), kConnAccessRefused);
  connection->disconnect_marked.store(1, std::memory_order_seq_cst);
  return STATUS_SUCCESS;
}
