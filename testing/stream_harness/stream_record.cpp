/*
 * Records what a filter passed on to a stream. Per direction, it keeps the bytes joined in order
 * and the end markers with the byte count at which each came. It also keeps each arrival's
 * direction, flags and size. RecordingStream feeds it from injected chunks and answers only the
 * is-inbound query. RecordingControl feeds it from injected packets and counts disconnects. While
 * queued_ is set, it holds packets until flush records them in order.
 */
#include "testing/stream_harness/stream_record.h"

#include <cstring>
#include <stdexcept>

namespace stream_testing {

void StreamRecord::add(UCHAR in, ULONG flags, std::string bytes, bool fin, bool rst) {
  std::lock_guard lock(mutex_);
  // Any nonzero direction byte counts as inbound and goes to index 1.
  const int side = in != 0 ? 1 : 0;
  arrivals_.push_back({in, flags, bytes.size()});
  bytes_[side] += bytes;
  // A marker's position is the side's byte total after this arrival: a fin on a 5-byte chunk after
  // 10 earlier bytes records 15.
  if (fin) markers_[side].push_back({kFFChunkDisconnect, bytes_[side].size()});
  if (rst) markers_[side].push_back({kFFChunkAbort, bytes_[side].size()});
}

void StreamRecord::add_chunk(const FFDataChunk& chunk) {
  std::string bytes(chunk.size, '\0');
  if (chunk.size > 0 && ff_data_read(chunk.item, chunk.offset, bytes.data(), chunk.size, nullptr) != STATUS_SUCCESS) {
    throw std::runtime_error("a chunk's bytes could not be read");
  }
  add(chunk.in, chunk.flags, std::move(bytes), (chunk.flags & kFFChunkDisconnect) != 0,
      (chunk.flags & kFFChunkAbort) != 0);
}

void StreamRecord::add_packet(VconnAppPacketData* packet) {
  add((packet->flags & kVconnPacketInbound) != 0 ? 1 : 0, packet->flags,
      std::string(reinterpret_cast<const char*>(packet->data), packet->length),
      (packet->flags & kVconnPacketDisconnect) != 0, (packet->flags & kVconnPacketAbort) != 0);
}

void StreamRecord::add_disconnect() {
  std::lock_guard lock(mutex_);
  ++disconnects_;
}

std::string StreamRecord::bytes(bool inbound) const {
  std::lock_guard lock(mutex_);
  return bytes_[inbound ? 1 : 0];
}

std::vector<EndMarker> StreamRecord::markers(bool inbound) const {
  std::lock_guard lock(mutex_);
  return markers_[inbound ? 1 : 0];
}

std::vector<Arrival> StreamRecord::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

int StreamRecord::disconnects() const {
  std::lock_guard lock(mutex_);
  return disconnects_;
}

bool StreamRecord::ends_once_after(bool inbound, const std::string& expected, ULONG flag) const {
  std::lock_guard lock(mutex_);
  const int side = inbound ? 1 : 0;
  // True only when the bytes match exactly and a single marker of that flag sits at their very
  // end.
  return bytes_[side] == expected && markers_[side] == std::vector<EndMarker>{{flag, expected.size()}};
}

// ---- RecordingStream

const FFStreamOps RecordingStream::kOps = {RecordingStream::get_param, RecordingStream::inject_data_item};

RecordingStream::RecordingStream() : object_{{&kOps}, this} {}

NTSTATUS RecordingStream::get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer) {
  RecordingStream* self = of(stream);
  ++self->get_params_;
  if (id != kFFStreamParamIsInbound) return STATUS_INVALID_PARAMETER;
  // The buffer must be exactly one byte. Size 0 gives buffer-too-small, and any larger size gives
  // invalid-buffer-size.
  if (size != 1) return size < 1 ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_BUFFER_SIZE;
  *static_cast<UCHAR*>(buffer) = kInbound;
  return STATUS_SUCCESS;
}

NTSTATUS RecordingStream::inject_data_item(FFStream* stream, const FFDataChunk* chunk) {
  RecordingStream* self = of(stream);
  self->record_.add_chunk(*chunk);
  // The chunk is recorded even when the preset status reports failure.
  return self->inject_status_;
}

// ---- RecordingControl

const VConnControlOps RecordingControl::kOps = {RecordingControl::release, RecordingControl::add_ref,
                                                RecordingControl::disconnect, RecordingControl::inject_data};

// Destroying the control records any packets still queued.
RecordingControl::~RecordingControl() { flush(); }

// Only the count changes; nothing is freed when it reaches zero.
LONG RecordingControl::release(VConnControl* control) { return --of(control)->references_; }

LONG RecordingControl::add_ref(VConnControl* control) { return ++of(control)->references_; }

NTSTATUS RecordingControl::disconnect(VConnControl* control) {
  of(control)->record_.add_disconnect();
  return STATUS_SUCCESS;
}

NTSTATUS RecordingControl::inject_data(VConnControl* control, VconnAppPacketData* packet, ULONG64) {
  RecordingControl* self = of(control);
  {
    std::lock_guard lock(self->mutex_);
    // While queued_ is set, the packet is kept with an extra reference and recorded only at flush.
    if (self->queued_) {
      packet->ops->add_ref(packet);
      self->queue_.push_back(packet);
      return STATUS_SUCCESS;
    }
  }
  self->record_.add_packet(packet);
  return STATUS_SUCCESS;
}

void RecordingControl::flush() {
  std::vector<VconnAppPacketData*> queue;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock and recording outside it lets inject_data keep queuing while earlier
    // packets are recorded.
    queue.swap(queue_);
  }
  for (VconnAppPacketData* packet : queue) {
    record_.add_packet(packet);
    // Drops the reference taken when the packet was queued.
    packet->ops->release(packet);
  }
}

size_t RecordingControl::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

VconnAppPacketData* make_packet(bool inbound, const std::string& bytes, ULONG flags) {
  VconnAppPacketData* packet = nullptr;
  if (CreatePreallocatedVconnAppPacketData(bytes.size(), inbound ? 1 : 0, &packet) != STATUS_SUCCESS) {
    throw std::runtime_error("no stream-data packet");
  }
  if (!bytes.empty()) std::memcpy(packet->data, bytes.data(), bytes.size());
  // The given flags are ORed onto whatever flags creation set, including the direction.
  packet->flags |= flags;
  return packet;
}

}  // namespace stream_testing
