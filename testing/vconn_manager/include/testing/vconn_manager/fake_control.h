// A transport connection's control (VConnControl) for tests: it counts what is done to it and
// records what it is given to inject.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "km/dispatcher.h"
#include "km/status.h"
#include "vconn/vconn.h"

namespace vconn_testing {

// What the control was given through operation 3.
struct Injected {
  std::string bytes;
  ULONG flags;
};

// A connection's control: one reference of the transport's own to start with. Its disconnect can
// be held at a gate (entered is set, then it waits for proceed), so a test can act in between.
struct FakeControl {
  struct Object {
    VConnControl base;
    FakeControl* self;
  };
  Object object{{&kOps}, this};
  std::atomic<LONG> references{1};
  std::atomic<int> add_refs{0};
  std::atomic<int> releases{0};
  std::atomic<int> disconnects{0};
  NTSTATUS disconnect_status = STATUS_SUCCESS;
  NTSTATUS inject_status = STATUS_SUCCESS;
  bool gate_disconnect = false;
  KEVENT entered;
  KEVENT proceed;
  mutable std::mutex mutex;
  std::vector<Injected> injected;

  FakeControl() {
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&proceed, NotificationEvent, FALSE);
  }
  VConnControl* control() { return &object.base; }
  std::vector<Injected> injections() const {
    std::lock_guard lock(mutex);
    return injected;
  }

  static FakeControl* of(VConnControl* control) { return reinterpret_cast<Object*>(control)->self; }
  static LONG release(VConnControl* control) {
    ++of(control)->releases;
    return --of(control)->references;
  }
  static LONG add_ref(VConnControl* control) {
    ++of(control)->add_refs;
    return ++of(control)->references;
  }
  static NTSTATUS disconnect(VConnControl* control) {
    FakeControl* self = of(control);
    if (self->gate_disconnect) {
      KeSetEvent(&self->entered, IO_NO_INCREMENT, FALSE);
      KeWaitForSingleObject(&self->proceed, Executive, KernelMode, FALSE, nullptr);
    }
    ++self->disconnects;
    return self->disconnect_status;
  }
  static NTSTATUS inject_data(VConnControl* control, VconnAppPacketData* packet, ULONG64) {
    FakeControl* self = of(control);
    std::lock_guard lock(self->mutex);
    self->injected.push_back({std::string(reinterpret_cast<const char*>(packet->data), packet->length), packet->flags});
    return self->inject_status;
  }
  static constexpr VConnControlOps kOps = {release, add_ref, disconnect, inject_data};
};

}  // namespace vconn_testing
