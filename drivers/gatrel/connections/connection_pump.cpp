// The notification pump of a connection object: it announces the connection's life to the
// virtual-connection manager once per step and in order, CONNECTING, CONNECTED, DISCONNECTED,
// whoever asks and on whatever thread.
//
// A request sets its byte under pump_lock and runs the pump unless one is running already: the
// running pump takes the new request up when it looks again after its announcements. The
// announcements run outside pump_lock (the manager takes its own locks and may call back into
// the connection), and pump busy keeps a second pump of the object out meanwhile.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "connections/connection_internal.h"
#include "connections/connection_lists.h"
#include "km/interlocked.h"
#include "km/status.h"

namespace {

struct DueSteps {
  bool connecting;
  bool connected;
  bool disconnected;

  bool any() const { return connecting || connected || disconnected; }
};

// What is due now, under pump_lock. CONNECTED and DISCONNECTED need the virtual connection, which
// only the CONNECTING announcement creates: a DISCONNECT asked before it waits for the pump's next
// look, in the same run.
DueSteps due_steps(ConnObj* connection) {
  DueSteps due{};
  due.connecting = connection->connecting_requested != 0 && connection->connecting_announced == 0;
  if (ReadNoFence64(&connection->conn_cookie) == 0) return due;
  const bool after_connecting = connection->connecting_announced != 0 || due.connecting;
  due.connected = connection->connected_requested != 0 && connection->connected_announced == 0 && after_connecting &&
                  connection->disconnected_announced == 0;
  due.disconnected =
      connection->disconnect_requested != 0 && connection->disconnected_announced == 0 && after_connecting;
  return due;
}

// Marks the due steps announced and their requests taken, under pump_lock.
VOID take_due(ConnObj* connection, const DueSteps& due) {
  if (due.connecting) {
    connection->connecting_announced = 1;
    connection->connecting_requested = 0;
  }
  if (due.connected) {
    connection->connected_announced = 1;
    connection->connected_requested = 0;
  }
  if (due.disconnected) {
    connection->disconnected_announced = 1;
    connection->disconnect_requested = 0;
  }
}

VOID announce(ConnObj* connection, const DueSteps& due) {
  if (due.connecting) WFPVconnCreateConnection(connection);
  if (due.connected) WFPVconnNotifyConnected(connection);
  if (due.disconnected) WFPVconnCloseConnection(connection);
}

// Sets the request byte (and the status a disconnection is announced with) and runs the pump
// unless it is running.
VOID request(ConnObj* connection, UCHAR ConnObj::*request_byte, const NTSTATUS* disconnect_status) {
  recursive_spinlock_acquire(&connection->pump_lock);
  const bool busy = connection->pump_busy != 0;
  connection->*request_byte = 1;
  if (disconnect_status != nullptr) connection->disconnect_status = *disconnect_status;
  recursive_spinlock_release(&connection->pump_lock);
  if (!busy) ProcessConnectionNotifications(connection);
}

}  // namespace

VOID ProcessConnectionNotifications(ConnObj* connection) {
  recursive_spinlock_acquire(&connection->pump_lock);
  if (connection->pump_busy != 0) {
    recursive_spinlock_release(&connection->pump_lock);
    return;
  }
  for (DueSteps due = due_steps(connection); due.any(); due = due_steps(connection)) {
    take_due(connection, due);
    connection->pump_busy = 1;
    recursive_spinlock_release(&connection->pump_lock);
    announce(connection, due);
    recursive_spinlock_acquire(&connection->pump_lock);
    connection->pump_busy = 0;
  }
  recursive_spinlock_release(&connection->pump_lock);
}

VOID RequestConnectionConnecting(ConnObj* connection) {
  request(connection, &ConnObj::connecting_requested, nullptr);
}

VOID RequestConnectionConnected(ConnObj* connection) {
  request(connection, &ConnObj::connected_requested, nullptr);
}

VOID RequestConnectionDisconnect(ConnObj* connection) {
  request(connection, &ConnObj::disconnect_requested, nullptr);
}

VOID RequestConnectionTimeout(ConnObj* connection) {
  const NTSTATUS timeout = STATUS_IO_TIMEOUT;
  request(connection, &ConnObj::disconnect_requested, &timeout);
}
