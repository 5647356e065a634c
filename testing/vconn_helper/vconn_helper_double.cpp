/*
 * Implements the helper double. The constructor claims a single global slot and only then
 * registers user_control with the component registry. The registry's calls find the object through
 * that slot. user_control handles status snapshots itself, passes requests 1 to 3 to
 * connection_request, and records and answers address look-ups. Each of these paths reads or
 * writes the scripted state only under mutex_.
 */
#include "testing/vconn_helper/vconn_helper_double.h"

#include <atomic>
#include <cstring>

#include "corbel/vconn_helper.h"

namespace vconn_helper_testing {

namespace {

constexpr ComponentDescriptor kHelper = {COMPONENT_VCONN_HELPER, 0, 0};

// The registered double; the routine the registry calls has no context of its own.
std::atomic<VConnHelperDouble*> g_double{nullptr};

}  // namespace

VConnHelperDouble::VConnHelperDouble() {
  const ComponentControl control = {nullptr, nullptr, &VConnHelperDouble::user_control};
  VConnHelperDouble* none = nullptr;
  // The exchange fails when another double already holds the slot. status_ then holds the failure,
  // so this object's destructor leaves the other double's registration alone.
  if (!g_double.compare_exchange_strong(none, this)) {
    status_ = STATUS_OBJECT_NAME_COLLISION;  // as the registry refuses a second registration
    return;
  }
  status_ = Component_Notify_Loaded(&kHelper, &control);
  // On a failed registration the slot is released again, so a later double can try.
  if (!NT_SUCCESS(status_)) g_double.store(nullptr);
}

VConnHelperDouble::~VConnHelperDouble() {
  for (auto* buffer : held_) delete buffer;
  if (!NT_SUCCESS(status_)) return;
  // Only a double whose registration succeeded unregisters and clears the slot.
  Component_Notify_Unloaded(&kHelper);
  g_double.store(nullptr);
}

void VConnHelperDouble::answer(Answer answer, ULONG first_pid, ULONG second_pid, NTSTATUS failure) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
  pids_[0] = first_pid;
  pids_[1] = second_pid;
  failure_ = failure;
}

std::vector<SeenRequest> VConnHelperDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void VConnHelperDouble::answer_status_snapshot(const StatusBlock& block) {
  std::lock_guard lock(mutex_);
  snapshot_ = block;
  // Scripting a block also clears an earlier failure. fail_status_snapshot keeps the block, and
  // the failure wins until a block is scripted again.
  snapshot_failure_ = 0;
}

void VConnHelperDouble::fail_status_snapshot(NTSTATUS status) {
  std::lock_guard lock(mutex_);
  snapshot_failure_ = status;
}

size_t VConnHelperDouble::status_snapshot_requests() const {
  std::lock_guard lock(mutex_);
  return snapshot_requests_;
}

void VConnHelperDouble::enumerate(std::vector<VConnHelperConnEntry> entries, NTSTATUS failure) {
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  enumeration_failure_ = failure;
}

void VConnHelperDouble::fail_disconnect(ULONG64 cookie, NTSTATUS status) {
  std::lock_guard lock(mutex_);
  disconnect_failures_.emplace_back(cookie, status);
}

std::vector<ULONG64> VConnHelperDouble::disconnected() const {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

size_t VConnHelperDouble::enumerations_held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

NTSTATUS VConnHelperDouble::connection_request(ULONG code, PVOID arguments) {
  std::lock_guard lock(mutex_);
  if (code == kVConnHelperEnumConnections) {
    if (!NT_SUCCESS(enumeration_failure_)) return enumeration_failure_;
    auto* request = static_cast<VConnHelperEnumRequest*>(arguments);
    // Each enumeration gets its own copy, so a later enumerate() call cannot alter a buffer
    // already handed out. Its data() pointer is what request 2 matches.
    held_.push_back(new std::vector<VConnHelperConnEntry>(entries_));
    request->result = held_.back()->data();
    request->written = request->counted = entries_.size();
    return STATUS_SUCCESS;
  }
  if (code == kVConnHelperFreeEnumBuffer) {
    auto* request = static_cast<VConnHelperFreeRequest*>(arguments);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      // A pointer this double never handed out, or one already freed, finds no match and gets
      // STATUS_INVALID_PARAMETER.
      if ((*it)->data() != request->buffer) continue;
      delete *it;
      held_.erase(it);
      request->buffer = nullptr;
      return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
  }
  // Any other code that user_control passes here is treated as a disconnect. The cookie is
  // recorded even when its answer is a scripted failure, and the first failure scripted for it
  // wins.
  const ULONG64 cookie = static_cast<VConnHelperDisconnectRequest*>(arguments)->cookie;
  disconnected_.push_back(cookie);
  for (const auto& [failing, status] : disconnect_failures_) {
    if (failing == cookie) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS VConnHelperDouble::user_control(const ComponentDescriptor*, PVOID request) {
  VConnHelperDouble* self = g_double.load();
  auto* query = static_cast<VConnHelperRequest*>(request);
  // No registered double, no request, or no arguments all answer like an unknown request code.
  if (self == nullptr || query == nullptr || query->arguments == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  if (query->code == kVConnHelperStatusSnapshot) {
    std::lock_guard lock(self->mutex_);
    ++self->snapshot_requests_;
    if (!NT_SUCCESS(self->snapshot_failure_)) return self->snapshot_failure_;
    // All 22 bytes are written, so the caller's block must be at least that large.
    std::memcpy(query->arguments, self->snapshot_.data(), self->snapshot_.size());
    return STATUS_SUCCESS;
  }
  if (query->code >= kVConnHelperEnumConnections && query->code <= kVConnHelperDisconnect) {
    return self->connection_request(query->code, query->arguments);
  }
  if (query->code != kVConnHelperConnectionInfoByAddresses) return STATUS_INVALID_DEVICE_REQUEST;
  auto* arguments = static_cast<ConnInfoByAddressesRequest*>(query->arguments);
  std::lock_guard lock(self->mutex_);
  // Zeroed first, so a missing address pointer is recorded as an all-zero address.
  SeenRequest seen = {};
  if (arguments->local != nullptr) seen.local = *arguments->local;
  if (arguments->remote != nullptr) seen.remote = *arguments->remote;
  seen.direction_hint = arguments->direction_hint;
  self->requests_.push_back(seen);
  // The request is recorded before this point, so a failing answer still shows up in requests()
  // while direction and both client records stay untouched.
  if (self->answer_ == Answer::Failure) return self->failure_;
  const bool first = self->answer_ == Answer::FirstClient || self->answer_ == Answer::BothClients;
  const bool second = self->answer_ == Answer::SecondClient || self->answer_ == Answer::BothClients;
  // Every successful answer reports direction 1, whichever records are filled.
  arguments->direction = 1;
  if (first) {
    arguments->clients[0].filled = 1;
    arguments->clients[0].process_id = self->pids_[0];
  }
  if (second) {
    arguments->clients[1].filled = 1;
    arguments->clients[1].process_id = self->pids_[1];
  }
  return STATUS_SUCCESS;
}

}  // namespace vconn_helper_testing
