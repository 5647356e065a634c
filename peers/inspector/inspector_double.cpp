/*
 * Implements the inspector double's operation table and its scripted InspectData. Each call takes
 * the next queued answer or else the standing one, and copies the packet's bytes into the records.
 * For an absorb that is not pass-through, the bytes also go into the per-direction keep. The call
 * then passes the packet back, injects and disconnects, in that order. Every call into the
 * connection borrows the control for that call alone and records the outcome after giving it back,
 * so the mutex is never held across a call into the connection.
 */
#include "inspector/inspector_double.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace peers::inspector {

namespace {

// The inbound flag for the inbound direction; outbound has no flag.
ULONG direction_flag(bool inbound) { return inbound ? kVconnPacketInbound : 0; }

}  // namespace

// Positional aggregate initialization: the order must match the fields of VconnDataInspectorOps.
const VconnDataInspectorOps InspectorDouble::kOps = {op_release, op_add_ref, op_attach, op_close, op_inspect_data};

InspectorDouble::InspectorDouble(ControlLender& lender, ULONG64 cookie, bool records)
    : lender_(lender), cookie_(cookie), records_(records), object_{{&kOps}, this} {
  // The first standing answer is default-constructed: success and accept.
  standings_.push_back(std::make_unique<const InspectAnswer>());
  standing_.store(standings_.back().get(), std::memory_order_release);
}

// Valid because the connection only ever holds &object_.base, and base is Object's first member.
InspectorDouble* InspectorDouble::of(VconnDataInspector* inspector) {
  return reinterpret_cast<Object*>(inspector)->self;
}

// ---- Scripts and what the test triggers

void InspectorDouble::answer_next(const InspectAnswer& answer) {
  std::lock_guard lock(mutex_);
  queued_.push_back(answer);
  answers_queued_.store(true, std::memory_order_release);
}

void InspectorDouble::answer_always(const InspectAnswer& answer) {
  std::lock_guard lock(mutex_);
  // Earlier standing answers stay alive, so a reference an InspectData already read without the
  // mutex stays valid.
  standings_.push_back(std::make_unique<const InspectAnswer>(answer));
  standing_.store(standings_.back().get(), std::memory_order_release);
}

// Zero inspected flags, so same_direction adds no direction flag.
NTSTATUS InspectorDouble::inject(const Injection& injection) { return give_back(injection, 0); }

NTSTATUS InspectorDouble::disconnect() { return call_disconnect(); }

NTSTATUS InspectorDouble::inject_kept(bool inbound, std::optional<size_t> bytes, size_t* given) {
  std::vector<UCHAR> taken = take_kept(inbound, bytes);
  if (given != nullptr) *given = taken.size();
  if (taken.empty()) return STATUS_SUCCESS;
  return give_back({std::move(taken), kVconnPacketPush | direction_flag(inbound), false}, 0);
}

NTSTATUS InspectorDouble::inject_end_of_stream(bool inbound) {
  return give_back({{}, kVconnPacketDisconnect | direction_flag(inbound), false}, 0);
}

// Takes bytes from the front of the direction's kept packets. For example, with inbound packets of
// 3 and 5 bytes and a request for 4, it takes all 3 of the first (erased) and 1 of the second,
// which keeps 4. Packets of the other direction are skipped. Without a count, SIZE_MAX takes
// everything.
std::vector<UCHAR> InspectorDouble::take_kept(bool inbound, std::optional<size_t> bytes) {
  std::lock_guard lock(mutex_);
  std::vector<UCHAR> taken;
  size_t wanted = bytes.value_or(SIZE_MAX);
  for (auto packet = kept_.begin(); packet != kept_.end() && wanted > 0;) {
    if ((packet->flags & kVconnPacketInbound) != direction_flag(inbound)) {
      ++packet;
      continue;
    }
    const size_t count = std::min(wanted, packet->bytes.size());
    taken.insert(taken.end(), packet->bytes.begin(), packet->bytes.begin() + count);
    packet->bytes.erase(packet->bytes.begin(), packet->bytes.begin() + count);
    wanted -= count;
    packet = packet->bytes.empty() ? kept_.erase(packet) : std::next(packet);
  }
  return taken;
}

// ---- Records

#define INSPECTOR_DOUBLE_QUERY(type, name) \
  type InspectorDouble::name() const {     \
    std::lock_guard lock(mutex_);          \
    return name##_;                        \
  }
INSPECTOR_DOUBLE_QUERY(std::vector<InspectedPacket>, inspected)
INSPECTOR_DOUBLE_QUERY(std::vector<ControlCall>, control_calls)
INSPECTOR_DOUBLE_QUERY(size_t, attaches)
INSPECTOR_DOUBLE_QUERY(VconnObj*, attached_to)
INSPECTOR_DOUBLE_QUERY(size_t, closes)
#undef INSPECTOR_DOUBLE_QUERY

size_t InspectorDouble::add_refs() const { return add_refs_.load(); }
size_t InspectorDouble::releases() const { return releases_.load(); }
LONG InspectorDouble::references() const { return references_.load(); }

std::vector<InspectedPacket> InspectorDouble::kept() const {
  std::lock_guard lock(mutex_);
  return {kept_.begin(), kept_.end()};
}

size_t InspectorDouble::kept_bytes(bool inbound) const {
  std::lock_guard lock(mutex_);
  size_t total = 0;
  for (const InspectedPacket& packet : kept_) {
    if ((packet.flags & kVconnPacketInbound) == direction_flag(inbound)) total += packet.bytes.size();
  }
  return total;
}

void InspectorDouble::record_control_call(ControlCall call) {
  // Checked before locking, so runs without records skip the mutex.
  if (!records_) return;
  std::lock_guard lock(mutex_);
  control_calls_.push_back(std::move(call));
}

// ---- The connection's control, borrowed for each call

NTSTATUS InspectorDouble::give_back(const Injection& injection, ULONG inspected_flags) {
  ULONG flags = injection.flags;
  if (injection.same_direction) flags |= inspected_flags & kVconnPacketInbound;
  // Stays the answer when the lender has no control, because the connection is closed.
  NTSTATUS status = STATUS_NOT_FOUND;
  if (VConnControl* control = lender_.borrow_control(cookie_)) {
    VconnAppPacketData* packet = nullptr;
    status = CreatePreallocatedVconnAppPacketData(injection.bytes.size(), 0, &packet);
    if (NT_SUCCESS(status)) {
      // An empty injection copies nothing, as for an end of stream.
      if (!injection.bytes.empty()) std::memcpy(packet->data, injection.bytes.data(), injection.bytes.size());
      *packet->ops->flags(packet) = flags;
      status = control->ops->inject_data(control, packet, 0);
      // Drops the double's own reference to the packet after the injection.
      packet->ops->release(packet);
    }
    lender_.give_back_control(cookie_);
  }
  // Recorded whether or not the injection succeeded, with the flags actually sent.
  record_control_call({ControlCall::kInject, injection.bytes, flags, status});
  return status;
}

NTSTATUS InspectorDouble::pass_back(VconnAppPacketData* packet) {
  // Changes the inspected packet's own flags, so the push flag stays on it afterwards.
  ULONG* flags = packet->ops->flags(packet);
  *flags |= kVconnPacketPush;
  NTSTATUS status = STATUS_NOT_FOUND;
  if (VConnControl* control = lender_.borrow_control(cookie_)) {
    status = control->ops->inject_data(control, packet, 0);
    lender_.give_back_control(cookie_);
  }
  if (records_) {
    record_control_call({ControlCall::kInject, {packet->data, packet->data + packet->length}, *flags, status});
  }
  return status;
}

NTSTATUS InspectorDouble::call_disconnect() {
  NTSTATUS status = STATUS_NOT_FOUND;
  if (VConnControl* control = lender_.borrow_control(cookie_)) {
    status = control->ops->disconnect(control);
    lender_.give_back_control(cookie_);
  }
  record_control_call({ControlCall::kDisconnect, {}, 0, status});
  return status;
}

// ---- The operations

LONG InspectorDouble::op_release(VconnDataInspector* inspector) {
  InspectorDouble* self = of(inspector);
  if (self->records_) ++self->releases_;
  // The reference count moves even without records; only the add_refs and releases tallies depend
  // on them.
  return --self->references_;
}

LONG InspectorDouble::op_add_ref(VconnDataInspector* inspector) {
  InspectorDouble* self = of(inspector);
  if (self->records_) ++self->add_refs_;
  return ++self->references_;
}

NTSTATUS InspectorDouble::op_attach(VconnDataInspector* inspector, VconnObj* vconn) {
  InspectorDouble* self = of(inspector);
  std::lock_guard lock(self->mutex_);
  ++self->attaches_;
  self->attached_to_ = vconn;
  return STATUS_SUCCESS;
}

NTSTATUS InspectorDouble::op_close(VconnDataInspector* inspector) {
  InspectorDouble* self = of(inspector);
  std::lock_guard lock(self->mutex_);
  ++self->closes_;
  return STATUS_SUCCESS;
}

const InspectAnswer& InspectorDouble::next_answer(std::optional<InspectAnswer>& taken) {
  // A fast path that skips the mutex when nothing is queued. The check is repeated under the lock,
  // because another call may have taken the last queued answer meanwhile.
  if (!answers_queued_.load(std::memory_order_acquire)) return *standing_.load(std::memory_order_acquire);
  std::lock_guard lock(mutex_);
  if (queued_.empty()) return *standing_.load(std::memory_order_relaxed);
  taken = queued_.front();
  queued_.pop_front();
  answers_queued_.store(!queued_.empty(), std::memory_order_release);
  // The caller's `taken` owns this answer for the rest of InspectData.
  return *taken;
}

NTSTATUS InspectorDouble::op_inspect_data(VconnDataInspector* inspector, VconnAppPacketData* packet,
                                          ULONG* result) {
  if (packet == nullptr || result == nullptr) return STATUS_INVALID_PARAMETER;
  InspectorDouble* self = of(inspector);
  std::optional<InspectAnswer> taken;
  const InspectAnswer& answer = self->next_answer(taken);
  // A failed status never absorbs, whatever result the answer names.
  const bool absorbed = NT_SUCCESS(answer.status) && answer.result == kVconnInspectAbsorb;
  const bool keeps = absorbed && !answer.pass_through;

  // Read before pass_back can add the push flag to the packet.
  const ULONG flags = *packet->ops->flags(packet);
  if (self->records_ || keeps) {
    InspectedPacket seen = {{}, flags, packet->serial};
    const ULONG64 length = packet->ops->length(packet);
    // Copies block by block. The loop stops on a null or empty block, so `seen` can be shorter
    // than the stated length.
    for (ULONG64 offset = 0; offset < length;) {
      PUCHAR bytes = nullptr;
      ULONG64 available = 0;
      packet->ops->block_at(packet, kVconnAccessRead, offset, &bytes, &available);
      if (bytes == nullptr || available == 0) break;
      seen.bytes.insert(seen.bytes.end(), bytes, bytes + available);
      offset += available;
    }
    // Locked only after the copy, and released before the connection is called below.
    std::lock_guard lock(self->mutex_);
    if (self->records_) self->inspected_.push_back(seen);
    // Packets without bytes, such as an end of stream, are recorded but never kept.
    if (keeps && !seen.bytes.empty()) self->kept_.push_back(std::move(seen));
  }
  if (absorbed && answer.pass_through) self->pass_back(packet);
  if (answer.inject) self->give_back(*answer.inject, flags);
  if (answer.disconnect) self->call_disconnect();
  // A failure leaves *result as the caller had it.
  if (NT_SUCCESS(answer.status)) *result = answer.result;
  return answer.status;
}

}  // namespace peers::inspector
