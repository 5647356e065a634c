/*
 * Stands in for the packet library's control component for the object's lifetime. The constructor
 * claims one global slot, then registers and activates the component. The destructor undoes that
 * only after a successful start. user_control is called by the registry with no context, so it
 * finds the object through that slot. answer, fail, requests and user_control share one mutex, so
 * each request sees a whole script.
 */
#include "testing/netpkt_control/netpkt_control_double.h"

#include <atomic>
#include <cstring>

namespace netpkt_control_testing {

namespace {

constexpr ComponentDescriptor kControl = {COMPONENT_NETPKTDRV_CONTROL, 0, 0};

// The registered double; the routine the registry calls has no context of its own.
std::atomic<NetPktControlDouble*> g_double{nullptr};

}  // namespace

NetPktControlDouble::NetPktControlDouble() {
  const ComponentControl control = {nullptr, nullptr, &NetPktControlDouble::user_control};
  NetPktControlDouble* none = nullptr;
  // Claims the slot before touching the registry, so a second double is refused without any
  // registry call.
  if (!g_double.compare_exchange_strong(none, this)) {
    status_ = STATUS_OBJECT_NAME_COLLISION;  // as the registry refuses a second registration
    return;
  }
  status_ = Component_Notify_Loaded(&kControl, &control);
  if (!NT_SUCCESS(status_)) {
    // Frees the slot so a later double can try; with status_ failed, the destructor then does
    // nothing.
    g_double.store(nullptr);
    return;
  }
  Component_Notify_Changed_Status(&kControl, COMPONENT_ACTIVATED);
}

NetPktControlDouble::~NetPktControlDouble() {
  if (!NT_SUCCESS(status_)) return;
  Component_Notify_Changed_Status(&kControl, COMPONENT_DEACTIVATED);
  Component_Notify_Unloaded(&kControl);
  g_double.store(nullptr);
}

void NetPktControlDouble::answer(const StatusBlock& block) {
  std::lock_guard lock(mutex_);
  block_ = block;
  // A new block also ends any scripted failure, so answer after fail returns to copying.
  failure_ = STATUS_SUCCESS;
}

void NetPktControlDouble::fail(NTSTATUS status) {
  std::lock_guard lock(mutex_);
  failure_ = status;
}

std::vector<ULONG64> NetPktControlDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

NTSTATUS NetPktControlDouble::user_control(const ComponentDescriptor*, PVOID request) {
  NetPktControlDouble* self = g_double.load();
  if (self == nullptr || request == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  // The component reads its request as {u64 code, block}.
  ULONG64 code = 0;
  PVOID block = nullptr;
  std::memcpy(&code, request, sizeof code);
  std::memcpy(&block, static_cast<const UCHAR*>(request) + sizeof code, sizeof block);
  std::lock_guard lock(self->mutex_);
  // Every code is logged, including the ones refused just below.
  self->requests_.push_back(code);
  if (code != kNetPktControlIdsStatus || block == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  if (!NT_SUCCESS(self->failure_)) return self->failure_;
  std::memcpy(block, self->block_.data(), self->block_.size());
  return STATUS_SUCCESS;
}

}  // namespace netpkt_control_testing
