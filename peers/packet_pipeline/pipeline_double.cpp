/*
 * Installs at most one double at a time through an atomic pointer, claimed by the constructor and
 * cleared by the destructor. The seam entry points read the test's scripts under one mutex and
 * append to the fast-check and processed logs. prepare takes the next script, records the packet
 * as found, and hands finalize a heap FilteringContext that carries the script and the index of
 * the packet's processed entry. finalize carries out the action and writes the final status back
 * to that entry. Packets scripted to decide later get an extra use and wait in waiting_ until
 * give_verdict or the destructor sets their verdict and releases them.
 */
#include "packet_pipeline/pipeline_double.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netpkt/adapter_host.h"

namespace peers::packet_pipeline {

namespace {

// Null while no double exists; only the constructor's compare-exchange can set it.
std::atomic<PacketPipelineDouble*> g_installed{nullptr};

[[noreturn]] void test_error(const char* what) {
  std::fprintf(stderr, "PacketPipelineDouble: %s\n", what);
  // Aborts instead of returning, so a misused double stops the test run at once.
  std::abort();
}

// Gatrel's table without the slots a packet class may leave empty; packets keep pointing at it
// after the double is gone.
const ExternalPacketOps* reduced_ops() {
  // A function-local static built once on first use and kept until the program ends, so packets
  // switched to it keep a valid table after the double is destroyed.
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

// Reads through Gatrel's table rather than packet->ops, so it still works after prepare has
// switched the packet to the reduced table, where CopyPayload is null.
std::vector<UCHAR> payload_of(ExternalPacket* packet) {
  std::vector<UCHAR> bytes(gExternalPacketOps.GetPayloadSize(packet));
  gExternalPacketOps.CopyPayload(packet, 0, bytes.size(), bytes.data());
  return bytes;
}

// A linear search that returns packet_count when the packet is not in the record's array.
ULONG64 position_of(const NetPktNblRecord* record, const ExternalPacket* packet) {
  ULONG64 position = 0;
  while (position < record->packet_count && record->packets[position] != packet) ++position;
  return position;
}

}  // namespace

}  // namespace peers::packet_pipeline

// One prepared packet: its script and its entry among the processed ones.
struct FilteringContext {
  ExternalPacket* packet;
  peers::packet_pipeline::PacketScript script;
  // An index, not a pointer: processed_ may reallocate when other packets are pushed between this
  // packet's prepare and finalize.
  size_t seen;
};

namespace peers::packet_pipeline {

PacketPipelineDouble::PacketPipelineDouble() {
  PacketPipelineDouble* none = nullptr;
  // The exchange succeeds only from null, so a second live double aborts here.
  if (!g_installed.compare_exchange_strong(none, this)) test_error("another double is installed");
}

PacketPipelineDouble::~PacketPipelineDouble() {
  std::vector<ExternalPacket*> waiting;
  {
    std::lock_guard lock(mutex_);
    // Empties waiting_ in one step under the lock; the verdicts and releases below then run on the
    // local copy.
    waiting.swap(waiting_);
  }
  for (ExternalPacket* packet : waiting) {
    packet->ops->SetVerdict(packet, FALSE);
    packet->ops->Release(packet, 0, 0, 0);
  }
  // Cleared only after the held packets are released, so installed() still names this double while
  // they are dropped.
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
    // Erased under the lock, so a second call for the same packet finds nothing and returns false.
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

LONG PacketPipelineDouble::live_records() { return NetPkt_LiveRecords(); }

BOOLEAN PacketPipelineDouble::fast_match(const FastMatchPacketInfo* info, PVOID subject,
                                         NetPktProcessingContext* context) {
  std::lock_guard lock(mutex_);
  // Only pointers are compared: the NET_BUFFERs of earlier frames may be gone.
  const ULONG64 position = subject == next_subject_ ? last_position_ + 1 : 0;
  last_position_ = position;
  // TRUE sends the NET_BUFFER to filtering; kAllPass never does. filter_from(5) on a three-buffer
  // frame answers FALSE at positions 0 to 2.
  const BOOLEAN answer = fast_check_.kind == FastCheck::Kind::kFilterFrom && position >= fast_check_.index;
  // The walk goes on only past a NET_BUFFER that passes.
  next_subject_ = answer ? nullptr : NET_BUFFER_NEXT_NB(static_cast<PNET_BUFFER>(subject));
  fast_checks_.push_back({subject, *info, context, position, answer});
  return answer;
}

NTSTATUS PacketPipelineDouble::prepare(ExternalPacket* packet, UCHAR outgoing, NetPktProcessingContext* context,
                                       FilteringContext** filtering, ULONG* stop_code) {
  *filtering = nullptr;
  *stop_code = kFilterStopNone;
  bool reduced;
  {
    std::lock_guard lock(mutex_);
    reduced = empty_optional_slots_;
  }
  // Only packets still on Gatrel's own table are switched; a packet whose table is some other
  // class's is left as it is.
  if (reduced && packet->ops == &gExternalPacketOps) packet->ops = reduced_ops();
  // The position stays 0 for a packet without an owner record; the statuses start as success.
  ProcessedPacket seen = {packet->owner,
                          0,
                          packet,
                          packet->source_adapter,
                          outgoing,
                          context,
                          payload_of(packet),
                          {},
                          PacketAction::kKeep,
                          STATUS_SUCCESS,
                          STATUS_SUCCESS};
  if (packet->owner != nullptr) seen.position = position_of(packet->owner, packet);
  std::memcpy(seen.private_area.data(), packet->private_area, seen.private_area.size());
  // next_script takes the mutex itself, so it must run outside this function's lock: std::mutex is
  // not recursive.
  const PacketScript script = next_script();
  seen.action = script.action;
  if (script.action == PacketAction::kFail) seen.status = script.status;
  if (script.action == PacketAction::kStop) *stop_code = script.stop_code;
  std::lock_guard lock(mutex_);
  processed_.push_back(std::move(seen));
  // kFail and kStop get no FilteringContext, so finalize is never asked about them.
  if (script.action != PacketAction::kFail && script.action != PacketAction::kStop) {
    *filtering = new FilteringContext{packet, script, processed_.size() - 1};
  }
  // Either the kFail script's status or success; a kStop returns success with *stop_code set.
  return processed_.back().status;
}

NTSTATUS PacketPipelineDouble::finalize(FilteringContext* filtering) {
  ExternalPacket* packet = filtering->packet;
  const PacketScript& script = filtering->script;
  NTSTATUS status = STATUS_SUCCESS;
  NTSTATUS send_status = STATUS_SUCCESS;
  switch (script.action) {
    case PacketAction::kModify:
      status = set_payload_bytes(packet, script.bytes.data(), static_cast<ULONG>(script.bytes.size()));
      break;
    case PacketAction::kDecideLater: {
      // The reduced table has no EnableSharedReferences, so the packet then keeps its plain
      // counting and only takes the extra use.
      if (packet->ops->EnableSharedReferences != nullptr) packet->ops->EnableSharedReferences(packet);
      // The use that give_verdict or the destructor gives back.
      packet->ops->AddRef(packet);
      std::lock_guard lock(mutex_);
      waiting_.push_back(packet);
      break;
    }
    case PacketAction::kSend:
      // The packet goes both as the packet to send and as its own reference packet. Without a host
      // send routine, send_status is STATUS_NOT_IMPLEMENTED and the verdict still fails with the
      // script's status.
      send_status = gExternalAdaptOps.ExternalAdaptSendPacketEx != nullptr
                        ? gExternalAdaptOps.ExternalAdaptSendPacketEx(
                              script.send_adapter != nullptr ? script.send_adapter : packet->source_adapter,
                              script.send, packet, script.send_flags, packet)
                        : STATUS_NOT_IMPLEMENTED;
      // send_through_host always sets STATUS_UNSUCCESSFUL, so a packet that was sent is dropped.
      status = script.status;
      break;
    case PacketAction::kDrop:
      status = script.status;
      break;
    // kKeep lands here with success; kFail and kStop never reach finalize.
    default:
      break;
  }
  std::lock_guard lock(mutex_);
  // Overwrites the status that prepare recorded with the verdict's.
  processed_[filtering->seen].status = status;
  processed_[filtering->seen].send_status = send_status;
  return status;
}

PacketScript PacketPipelineDouble::next_script() {
  std::lock_guard lock(mutex_);
  // The standing script is copied and stays in place, while each queued script is used by exactly
  // one packet.
  if (queued_.empty()) return standing_;
  PacketScript script = std::move(queued_.front());
  queued_.pop_front();
  return script;
}

// Works through Gatrel's table, not packet->ops, so it also works on packets holding the reduced
// table, whose GetPayloadBlock is null.
NTSTATUS set_payload_bytes(ExternalPacket* packet, const UCHAR* bytes, ULONG length) {
  if (packet == nullptr || packet->payload.initialized == 0 || bytes == nullptr || length == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const ExternalPacketOps& ops = gExternalPacketOps;
  const ULONG64 size = ops.GetPayloadSize(packet);
  // One writable block with room for the growth, so nothing below can fail for want of memory.
  NTSTATUS status = ops.MakeWritable(packet, 0, size, 0, 0, length > size ? length - size : 0);
  if (NT_SUCCESS(status)) status = ops.SetPayloadSize(packet, length);
  for (ULONG64 offset = 0; NT_SUCCESS(status) && offset < length;) {
    PUCHAR data = nullptr;
    ULONG64 run = 0;
    status = ops.GetPayloadBlock(packet, kPacketBlockWrite, offset, &data, &run);
    if (!NT_SUCCESS(status)) break;
    // Clips the last block: a 64-byte run at offset 0 with length 24 copies 24 bytes.
    if (run > length - offset) run = length - offset;
    std::memcpy(data, bytes + offset, run);
    offset += run;
  }
  // The first failing step's status; later steps are skipped.
  return status;
}

}  // namespace peers::packet_pipeline
