// What the doubles' tests share: a kernel with the allocators the doubles use (packets "tcvp",
// work items "tbtw") and every log level on, and a transport connection's control that counts
// what is done to it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "km/dispatcher.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/corbel_fixture.h"
#include "vconn/vconn.h"

namespace vconn_double_testing {

class DoubleTest : public mem_testing::MemUtilsTest {
 protected:
  void SetUp() override {
    MemUtilsTest::SetUp();
    gLogMask = 0x3F;
  }
  void TearDown() override {
    gLogMask = 0;
    MemUtilsTest::TearDown();
  }
  std::vector<const char*> more_items() const override { return {"tcvp", "tbtw"}; }

  size_t lines_containing(const std::string& text) const {
    return corbel_testing::count_lines_containing(debug_lines(), text);
  }
};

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

// Addresses and a client to create connections with.
inline NetAddr address(UCHAR last, USHORT port) {
  NetAddr addr = {};
  addr.address[0] = last;
  addr.address[3] = 10;
  addr.protocol = 6;
  addr.port = port;
  addr.family = kNetAddrFamilyIPv4;
  return addr;
}

inline const NetAddr kLocal = address(1, 49152);
inline const NetAddr kRemote = address(2, 443);

inline ConnClientInfo client(ULONG pid) {
  ConnClientInfo info = {};
  info.filled = 1;
  info.process_id = pid;
  return info;
}

}  // namespace vconn_double_testing
