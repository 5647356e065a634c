#include "packet_pipeline/pipeline_double.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netpkt/adapter_host.h"
#include "netpkt/interim/packet_objects.h"

namespace peers::packet_pipeline {

namespace {

std::atomic<PacketPipelineDouble*> g_installed{nullptr};

[[noreturn]] void test_error(const char* what) {
  std::fprintf(stderr, "PacketPipelineDouble: %s\n", what);
  std::abort();
}

// Gatrel's table without the slots a packet class may leave empty; packets keep pointing at it
// after the double is gone.
const ExternalPacketOps* reduced_ops() {
  static const ExternalPacketOps table = [] {
    ExternalPacketOps reduced = gExternalPacketOps;
    reduced.GetPayloadBlock = nullptr;
    reduced.CopyPayload = nullptr;
    reduced.IsIPv6 = nullptr;
    reduced.GetIPv6Header = nullptr;
    reduced.GetAdapter = nullptr;
    reduced.EnableSharedReferences = nullptr;
    return reduced;
  }();
  return &table;
}

std::vector<UCHAR> payload_of(ExternalPacket* packet) {
  std::vector<UCHAR> bytes(gExternalPacketOps.GetPayloadSize(packet));
  gExternalPacketOps.CopyPayload(packet, 0, bytes.size(), bytes.data());
  return bytes;
}

ULONG64 position_of(const NetPktNblRecord* record, const ExternalPacket* packet) {
  ULONG64 position = 0;
  while (position < record->packet_count && record->packets[position] != packet) ++position;
  return position;
}

}  // namespace

PacketPipelineDouble::PacketPipelineDouble() {
  PacketPipelineDouble* none = nullptr;
  if (!g_installed.compare_exchange_strong(none, this)) test_error("another double is installed");
}

PacketPipelineDouble::~PacketPipelineDouble() {
  std::vector<ExternalPacket*> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(waiting_);
  }
  for (ExternalPacket* packet : waiting) {
    packet->ops->SetVerdict(packet, FALSE);
    packet->ops->Release(packet, 0, 0, 0);
  }
  g_installed.store(nullptr);
}

PacketPipelineDouble* PacketPipelineDouble::installed() { return g_installed.load(); }

void PacketPipelineDouble::fast_check(const FastCheck& answer) {
  std::lock_guard lock(mutex_);
  fast_check_ = answer;
}

void PacketPipelineDouble::process_next(const PacketScript& script) {
  std::lock_guard lock(mutex_);
  queued_.push_back(script);
}

void PacketPipelineDouble::process_always(const PacketScript& script) {
  std::lock_guard lock(mutex_);
  standing_ = script;
}

void PacketPipelineDouble::empty_optional_slots() {
  std::lock_guard lock(mutex_);
  empty_optional_slots_ = true;
}

std::vector<ExternalPacket*> PacketPipelineDouble::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool PacketPipelineDouble::give_verdict(ExternalPacket* packet, bool keep) {
  {
    std::lock_guard lock(mutex_);
    auto found = std::find(waiting_.begin(), waiting_.end(), packet);
    if (found == waiting_.end()) return false;
    waiting_.erase(found);
  }
  packet->ops->SetVerdict(packet, keep ? TRUE : FALSE);
  packet->ops->Release(packet, 0, 0, 0);
  return true;
}

std::vector<FastCheckCall> PacketPipelineDouble::fast_checks() const {
  std::lock_guard lock(mutex_);
  return fast_checks_;
}

std::vector<ProcessedPacket> PacketPipelineDouble::processed() const {
  std::lock_guard lock(mutex_);
  return processed_;
}

LONG PacketPipelineDouble::live_packets() { return NetPkt_LivePackets(); }

LONG PacketPipelineDouble::live_records() { return NetPktInterim_LiveRecords(); }

BOOLEAN PacketPipelineDouble::check(PNET_BUFFER_LIST net_buffer_list, UCHAR incoming, ULONG adapter_flags,
                                    NetPktProcessingContext* context, ULONG64* index) {
  ULONG64 count = 0;
  if (net_buffer_list != nullptr) {
    for (PNET_BUFFER nb = net_buffer_list->FirstNetBuffer; nb != nullptr; nb = nb->Next) ++count;
  }
  std::lock_guard lock(mutex_);
  BOOLEAN answer = TRUE;
  ULONG64 at = ~ULONG64{0};
  if (count != 0 && fast_check_.kind == FastCheck::Kind::kAllPass) {
    answer = FALSE;
    at = count - 1;
  } else if (count != 0) {
    at = fast_check_.index;
  }
  if (index != nullptr) *index = at;
  fast_checks_.push_back({net_buffer_list, count, incoming, adapter_flags, context, answer, at});
  return answer;
}

void PacketPipelineDouble::process(PVOID adapter, NetPktNblRecord* record, UCHAR outgoing,
                                   NetPktProcessingContext* context) {
  if (record == nullptr) return;
  bool reduced;
  {
    std::lock_guard lock(mutex_);
    reduced = empty_optional_slots_;
  }
  NetPktInterim_ProcessPackets(adapter, record, outgoing, context, reduced ? reduced_ops() : &gExternalPacketOps,
                               decide, this);
}

PacketScript PacketPipelineDouble::next_script() {
  std::lock_guard lock(mutex_);
  if (queued_.empty()) return standing_;
  PacketScript script = std::move(queued_.front());
  queued_.pop_front();
  return script;
}

NTSTATUS PacketPipelineDouble::decide(PVOID self, PVOID adapter, ExternalPacket* packet, UCHAR outgoing,
                                      NetPktProcessingContext* context) {
  auto* pipeline = static_cast<PacketPipelineDouble*>(self);
  ProcessedPacket seen = {packet->owner, 0, packet, adapter, outgoing, context, payload_of(packet), {},
                          PacketAction::kKeep, STATUS_SUCCESS, STATUS_SUCCESS};
  if (packet->owner != nullptr) seen.position = position_of(packet->owner, packet);
  std::memcpy(seen.private_area.data(), packet->private_area, seen.private_area.size());
  const PacketScript script = pipeline->next_script();
  seen.action = script.action;
  switch (script.action) {
    case PacketAction::kKeep:
      break;
    case PacketAction::kDrop:
      packet->ops->SetVerdict(packet, FALSE);
      break;
    case PacketAction::kModify:
      seen.status =
          ExternalPacketSetPayloadBytes(packet, script.bytes.data(), static_cast<ULONG>(script.bytes.size()));
      break;
    case PacketAction::kDecideLater: {
      if (packet->ops->EnableSharedReferences != nullptr) packet->ops->EnableSharedReferences(packet);
      packet->ops->AddRef(packet);
      std::lock_guard lock(pipeline->mutex_);
      pipeline->waiting_.push_back(packet);
      break;
    }
    case PacketAction::kSend:
      seen.send_status = gExternalAdaptOps.ExternalAdaptSendPacketEx != nullptr
                             ? gExternalAdaptOps.ExternalAdaptSendPacketEx(
                                   script.send_adapter != nullptr ? script.send_adapter : adapter, script.send, packet,
                                   script.send_flags, packet)
                             : STATUS_NOT_IMPLEMENTED;
      packet->ops->SetVerdict(packet, FALSE);
      break;
    case PacketAction::kFail:
      seen.status = script.status;
      break;
  }
  std::lock_guard lock(pipeline->mutex_);
  pipeline->processed_.push_back(std::move(seen));
  return pipeline->processed_.back().status;
}

}  // namespace peers::packet_pipeline
