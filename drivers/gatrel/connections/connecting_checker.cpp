// The connecting checker (daConnectingFailedChecker, every 2 s from the end of start-up): attempts
// that stay in the connecting list too long are removed and announced "[NOT CONNECTED:TIMEOUT]".
// An attempt whose classification is held for a late answer is left alone until the hold ends,
// and its time-out then starts again, so the answer still finds it.
//
// The clock is the tick count: an attempt's `tick` is stamped at its creation, at the end of its
// CONNECTING announcement and at the end of each hold, all under its pump_lock, where the checker
// reads it.
//
// Kernel mode: the checker at PASSIVE_LEVEL on its own thread; holds up to DISPATCH_LEVEL.

#include "common/deferred_actions.h"
#include "common/log.h"
#include "common/utils.h"
#include "connections/connection_lists.h"
#include "km/interlocked.h"
#include "km/status.h"

namespace {

constexpr LONG64 kCheckPeriod = 20'000'000;  // 2 s in 100-ns units

// How long an attempt may stay in the connecting list, in 100-ns units.
struct ConnectingLimits {
  LONG64 tcp;         // announced; TCP handshakes retry for about 21 s
  LONG64 other;       // announced; a datagram "connection" that got no flow within 5 s never will
  LONG64 unfinished;  // the CONNECTING announcement never finished
};
constexpr ConnectingLimits kConnectingLimits = {
    .tcp = 210'000'000,
    .other = 50'000'000,
    .unfinished = 1'000'000'000,
};

// An attempt whose `tick` is below one of these has timed out.
struct TimeoutThresholds {
  ULONG64 tcp;
  ULONG64 other;
  ULONG64 unfinished;
};

// The tick `limit` ago (0 before that).
ULONG64 threshold(ULONG64 now, LONG64 limit) {
  const ULONG64 ticks = TicksFromInterval(static_cast<ULONG64>(limit));
  return now > ticks ? now - ticks : 0;
}

BOOLEAN IsConnectingTimedOut(ConnObj* connection, PVOID context) {
  const auto* thresholds = static_cast<const TimeoutThresholds*>(context);
  recursive_spinlock_acquire(&connection->pump_lock);
  BOOLEAN timed_out = FALSE;
  if (ReadNoFence(&connection->held_classifications) == 0) {
    if (connection->creation_finished == 0) {
      timed_out = connection->tick < thresholds->unfinished;
    } else {
      timed_out = connection->tick < (connection->info.not_tcp == 0 ? thresholds->tcp : thresholds->other);
    }
  }
  recursive_spinlock_release(&connection->pump_lock);
  return timed_out;
}

NTSTATUS CheckConnectingTimeouts(PVOID) {
  const ULONG64 now = CurrentTickCount();
  TimeoutThresholds thresholds = {
      .tcp = threshold(now, kConnectingLimits.tcp),
      .other = threshold(now, kConnectingLimits.other),
      .unfinished = threshold(now, kConnectingLimits.unfinished),
  };
  NTSTATUS status = RemoveConnections(CONN_LIST_CONNECTING, IsConnectingTimedOut, RequestConnectionTimeout, &thresholds);
  if (!NT_SUCCESS(status)) LOG_FAILED("RemoveConnections(ConnectingTimeout)", status);
  return status;
}

}  // namespace

DEFERRED_ACTION(daConnectingFailedChecker, "daConnectingFailedChecker", kCheckPeriod, CheckConnectingTimeouts, nullptr,
                1);

VOID BeginConnectionHold(ConnObj* connection) {
  recursive_spinlock_acquire(&connection->pump_lock);
  InterlockedIncrement(&connection->held_classifications);
  recursive_spinlock_release(&connection->pump_lock);
}

VOID EndConnectionHold(ConnObj* connection) {
  recursive_spinlock_acquire(&connection->pump_lock);
  if (ReadNoFence(&connection->held_classifications) > 0) {
    connection->tick = CurrentTickCount();
    InterlockedDecrement(&connection->held_classifications);
  }
  recursive_spinlock_release(&connection->pump_lock);
}
