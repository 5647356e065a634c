// The stream layer: each direction of a flow classified chunk by chunk at STREAM_V4/V6, the
// callouts' stream answers carried out, and what the receiver got written to the direction's log.
// One classification of a direction runs at a time; data and continues that come meanwhile wait
// for it and are indicated after it.

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "engine_internal.h"
#include "km/status.h"
#include "stream_data.h"
#include "wfp/layers.h"

namespace wfp {
namespace {

using control::StreamEvent;
using control::StreamResult;

UINT32 direction_flag(FWP_DIRECTION d) { return d == FWP_DIRECTION_INBOUND ? FWPS_STREAM_FLAG_RECEIVE : FWPS_STREAM_FLAG_SEND; }
UINT32 disconnect_flag(FWP_DIRECTION d) {
  return d == FWP_DIRECTION_INBOUND ? FWPS_STREAM_FLAG_RECEIVE_DISCONNECT : FWPS_STREAM_FLAG_SEND_DISCONNECT;
}
UINT32 abort_flag(FWP_DIRECTION d) {
  return d == FWP_DIRECTION_INBOUND ? FWPS_STREAM_FLAG_RECEIVE_ABORT : FWPS_STREAM_FLAG_SEND_ABORT;
}

// One indication: `length` bytes of the chain from its start (none for a FIN or RST).
struct Indication {
  NET_BUFFER_LIST* chain;
  size_t length;
  UINT32 flags;
};

// Whether the callout that decided the verdict asked to absorb.
bool absorbed(const control::ClassifyVerdict& verdict) {
  return std::any_of(verdict.callouts.begin(), verdict.callouts.end(), [&](const control::CalloutAnswer& a) {
    return a.filter_id == verdict.filter_id && (a.flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB) != 0;
  });
}

// The direction's request for its next classification, with the flow's stream values as they are
// now. Only the direction's running classification uses it, so it is kept there, and the values
// are copied again only after they change.
control::ClassifyRequest& stream_request(Engine& e, Flow& flow, FWP_DIRECTION direction) {
  StreamDirection& d = flow.directions[direction];
  control::ClassifyRequest& request = d.request;
  request.layer_key = flow.v6 ? FWPM_LAYER_STREAM_V6 : FWPM_LAYER_STREAM_V4;
  request.layer_id = flow.v6 ? FWPS_LAYER_STREAM_V6 : FWPS_LAYER_STREAM_V4;
  request.flow_id = flow.id;
  // The callouts see the flow as the flow handle: carried from here, the classify need not copy the
  // request to add it.
  request.metadata.flowHandle = flow.id;
  request.metadata.currentMetadataValues |= FWPS_METADATA_FIELD_FLOW_HANDLE;
  if (flow.stream_fields_version.load(std::memory_order_acquire) == d.request_fields_version) return request;
  std::lock_guard lock(e.data);
  d.request_fields_version = flow.stream_fields_version.load(std::memory_order_relaxed);
  request.fields = flow.stream_fields;
  if (request.fields.size() > FWPS_FIELD_STREAM_V4_DIRECTION) {
    FWP_VALUE0& value = request.fields[FWPS_FIELD_STREAM_V4_DIRECTION].value;
    value.type = FWP_UINT32;
    value.uint32 = direction;
  }
  return request;
}

// Holds the bytes in front of what already waits. Caller holds `data`.
void hold(StreamDirection& d, std::span<const UINT8> bytes, UINT32 flags) {
  d.held.insert(d.held.begin(), bytes.begin(), bytes.end());
  d.log.held = d.held.size();
  d.entries.push_back({StreamEvent::kHeld, bytes.size(), flags});
}

// What comes after an indication: kIdle when the direction went idle with it (see went_idle).
enum class After { kGoOn, kIdle, kHeld, kEndFlow };

// Between classifications of the direction: takes a continue that came meanwhile, and when nothing
// is ready to be indicated, the direction is no longer busy. Answers whether it went idle. Caller
// holds `data`.
bool went_idle(const Flow& flow, StreamDirection& d) {
  if (d.continue_requested) {
    d.continue_requested = false;
    d.log.deferred = false;
  }
  bool waits = d.log.deferred || (d.required != 0 && d.held.size() < d.required && d.held_end_flags == 0) ||
               (d.held.empty() && d.held_end_flags == 0) || flow.ended;
  if (waits) d.busy = false;
  return waits;
}

// Classifies the indication until each byte has its answer: a permit or block of the enforced
// bytes indicates the rest again; a hold, a drop or an RST ends it. With `last` (the caller has
// nothing of its own to indicate after it), the direction may go idle under the lock that logs the
// last answer.
// The bytes are copied before the callouts see them, so what the log keeps is what was indicated.
After classify_indication(Engine& e, Flow& flow, FWP_DIRECTION direction, const Indication& in, bool last,
                          StreamResult& result) {
  std::vector<UINT8>& bytes = flow.directions[direction].indicated;  // the running classification's
  size_t position = 0;
  for (;;) {
    FWPS_STREAM_DATA0 data{};
    data.flags = in.flags;
    data.dataLength = in.length - position;
    bytes.clear();
    if (data.dataLength != 0) {
      data.netBufferListChain = in.chain;
      stream_offset_at(in.chain, position, &data.dataOffset);
      walk_stream_bytes(data.dataOffset, data.dataLength,
                        [&](const UINT8* piece, size_t length) { bytes.insert(bytes.end(), piece, piece + length); });
    }
    FWPS_STREAM_CALLOUT_IO_PACKET0 io{};
    io.streamData = &data;
    control::ClassifyRequest& request = stream_request(e, flow, direction);
    request.layer_data = &io;
    const bool armed = arm_link_fault(e, data.netBufferListChain);
    const control::ClassifyVerdict& verdict = result.classifications.emplace_back(control::classify(request));
    request.layer_data = nullptr;
    if (armed) disarm_link_fault(e, data.netBufferListChain);

    std::lock_guard lock(e.data);
    StreamDirection& d = flow.directions[direction];
    auto go_on = [&] { return last && went_idle(flow, d) ? After::kIdle : After::kGoOn; };
    FWPS_STREAM_ACTION_TYPE action = io.streamAction;
    // A defer is for inbound data only; the platform takes an outbound one as a failed callout.
    if (action == FWPS_STREAM_ACTION_DROP_CONNECTION ||
        (action == FWPS_STREAM_ACTION_DEFER && direction == FWP_DIRECTION_OUTBOUND)) {
      d.entries.push_back({StreamEvent::kDropped, bytes.size(), in.flags});
      for (StreamDirection& each : flow.directions) each.log.dropped = true;
      return After::kEndFlow;
    }
    if (action == FWPS_STREAM_ACTION_DEFER) {
      d.log.deferred = true;
      hold(d, bytes, in.flags);
      if (data.dataLength == 0) d.held_end_flags |= in.flags & (disconnect_flag(direction) | abort_flag(direction));
      return After::kHeld;
    }
    if (action == FWPS_STREAM_ACTION_REQUEST_MORE_DATA && data.dataLength != 0) {
      // Asking for no more than is there would only indicate the same bytes again.
      d.required = std::max<size_t>(io.countBytesRequired, bytes.size() + 1);
      hold(d, bytes, in.flags);
      return After::kHeld;
    }
    size_t enforced = io.countBytesEnforced == 0 || io.countBytesEnforced > bytes.size() ? bytes.size()
                                                                                         : io.countBytesEnforced;
    bool blocks = verdict.action == FWP_ACTION_BLOCK;
    if (blocks) {
      bool absorbs = absorbed(verdict);
      if (e.flow_table.bytes_kept) (absorbs ? d.absorbed : d.blocked).append(bytes.data(), enforced);
      d.entries.push_back({absorbs ? StreamEvent::kAbsorbed : StreamEvent::kBlocked, enforced, in.flags});
    } else if (data.dataLength != 0) {
      receive_bytes(e.flow_table, d, {bytes.data(), enforced}, StreamEvent::kDelivered, in.flags);
    }
    if (data.dataLength == 0) {
      if (in.flags & abort_flag(direction)) {
        if (!blocks) receive_end(d, StreamEvent::kReset, in.flags);
        return After::kEndFlow;
      }
      if (!blocks && (in.flags & disconnect_flag(direction))) receive_end(d, StreamEvent::kFin, in.flags);
      return go_on();
    }
    position += enforced;
    if (position >= in.length || enforced == 0) return go_on();
  }
}

// Indicates `first` (when given), then what waits in the direction, as long as it may go on. The
// caller has made the direction busy.
void pump(Engine& e, Flow& flow, FWP_DIRECTION direction, std::optional<Indication> first,
          StreamResult& result) {
  After after = first ? classify_indication(e, flow, direction, *first, true, result) : After::kGoOn;
  while (after != After::kEndFlow) {
    if (after == After::kIdle) return;
    std::vector<UINT8> bytes;
    UINT32 end_flags = 0;
    {
      std::lock_guard lock(e.data);
      StreamDirection& d = flow.directions[direction];
      if (went_idle(flow, d)) return;
      bytes.swap(d.held);
      end_flags = std::exchange(d.held_end_flags, 0);
      d.required = 0;
      d.log.held = 0;
    }
    after = After::kGoOn;
    if (!bytes.empty()) {
      OwnedChain owned(std::move(bytes));
      after = classify_indication(e, flow, direction, {owned.chain(), owned.size(), direction_flag(direction)},
                                  end_flags == 0, result);
    }
    if (end_flags == 0) continue;
    if (after == After::kHeld) {
      std::lock_guard lock(e.data);
      StreamDirection& d = flow.directions[direction];
      if (d.required == 0) {
        d.held_end_flags |= end_flags;
        continue;
      }
      // No more data comes after a FIN or RST: asking for it fails the callout, as an outbound
      // defer does, and the connection drops.
      d.entries.push_back({StreamEvent::kDropped, d.held.size(), end_flags});
      d.held.clear();
      d.log.held = 0;
      d.required = 0;
      for (StreamDirection& each : flow.directions) each.log.dropped = true;
      after = After::kEndFlow;
    } else if (after == After::kGoOn) {
      after =
          classify_indication(e, flow, direction, {nullptr, 0, direction_flag(direction) | end_flags}, true, result);
    }
  }
  {
    std::lock_guard lock(e.data);
    flow.directions[direction].busy = false;
  }
  finish_flow(e, flow.id);
}

StreamResult indicate(UINT64 flow_id, FWP_DIRECTION direction, const Indication& in) {
  StreamResult result;
  if (direction != FWP_DIRECTION_INBOUND && direction != FWP_DIRECTION_OUTBOUND) {
    result.status = STATUS_INVALID_PARAMETER;
    return result;
  }
  Engine& e = engine();
  Flow* flow = nullptr;
  bool waits = false;
  std::array<MemoryRange, 3> tails;
  {
    std::lock_guard lock(e.data);
    flow = live_flow_record(e, flow_id);
    if (flow == nullptr) {
      result.status = STATUS_FWP_NOT_FOUND;
      return result;
    }
    StreamDirection& d = flow->directions[direction];
    if (d.busy || d.log.deferred || d.required != 0) {
      // The data waits behind what is held, a copy of it: the chain is the caller's again.
      std::vector<UINT8> bytes(in.length);
      FWPS_STREAM_DATA_OFFSET0 start{};
      if (in.length != 0 && stream_offset_at(in.chain, 0, &start)) {
        bytes.resize(copy_stream_bytes(start, bytes.data(), bytes.size()));
      }
      d.held.insert(d.held.end(), bytes.begin(), bytes.end());
      d.held_end_flags |= in.flags & (disconnect_flag(direction) | abort_flag(direction));
      d.log.held = d.held.size();
      bool enough = d.required != 0 && (d.held.size() >= d.required || d.held_end_flags != 0);
      if (d.busy || d.log.deferred || !enough) return result;
      waits = true;
    }
    d.busy = true;
    tails = {d.received.tail(in.length), d.absorbed.tail(in.length), d.blocked.tail(in.length)};
  }
  // The logs the bytes go to (received, injected back, absorbed or blocked) are written once the
  // callouts have answered: their memory comes in meanwhile.
  for (const MemoryRange& tail : tails) prefetch_for_write(tail);
  // Data that waited for more goes with what it waited for.
  if (waits) {
    pump(e, *flow, direction, std::nullopt, result);
  } else {
    pump(e, *flow, direction, in, result);
  }
  return result;
}

// The direction of a flow the engine made, ended or not; null for another flow or direction.
// Caller holds `data`.
const StreamDirection* logged_direction(Engine& e, UINT64 flow_id, FWP_DIRECTION direction) {
  Flow* flow = made_flow(e.flow_table, flow_id);
  if (flow == nullptr || direction >= FWP_DIRECTION_MAX) return nullptr;
  return &flow->directions[direction];
}

}  // namespace

void receive_bytes(const FlowTable& table, StreamDirection& d, std::span<const UINT8> bytes, StreamEvent event,
                   UINT32 flags) {
  if (table.bytes_kept) d.received.append(bytes.data(), bytes.size());
  if (d.log.fin) d.log.bytes_after_fin += bytes.size();
  if (d.log.reset) d.log.bytes_after_reset += bytes.size();
  d.entries.push_back({event, bytes.size(), flags});
  if (d.sink && !bytes.empty()) d.sink({event, bytes});
}

void receive_end(StreamDirection& d, StreamEvent event, UINT32 flags) {
  (event == StreamEvent::kFin ? d.log.fin : d.log.reset) = true;
  d.entries.push_back({event, 0, flags});
  if (d.sink) d.sink({event, {}});
}

}  // namespace wfp

namespace wfp::control {

bool set_stream_fields(UINT64 flow_id, std::vector<ClassifyField> fields) {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  Flow* flow = made_flow(e.flow_table, flow_id);
  if (flow == nullptr) return false;
  flow->stream_fields = std::move(fields);
  flow->stream_fields_version.fetch_add(1, std::memory_order_release);
  return true;
}

StreamResult indicate_stream(UINT64 flow_id, FWP_DIRECTION direction, NET_BUFFER_LIST* chain, UINT32 flags) {
  size_t length = 0;
  if (chain == nullptr || !stream_chain_length(chain, &length)) return {STATUS_INVALID_PARAMETER, {}};
  return indicate(flow_id, direction, {chain, length, direction_flag(direction) | flags});
}

StreamResult indicate_stream_bytes(UINT64 flow_id, FWP_DIRECTION direction, std::span<const UINT8> bytes,
                                   UINT32 flags) {
  BytesChain chain(bytes);
  return indicate_stream(flow_id, direction, chain.chain(), flags);
}

StreamResult indicate_fin(UINT64 flow_id, FWP_DIRECTION direction) {
  return indicate(flow_id, direction, {nullptr, 0, direction_flag(direction) | disconnect_flag(direction)});
}

StreamResult indicate_reset(UINT64 flow_id, FWP_DIRECTION direction) {
  return indicate(flow_id, direction, {nullptr, 0, direction_flag(direction) | abort_flag(direction)});
}

StreamLog stream_log(UINT64 flow_id, FWP_DIRECTION direction) {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  const StreamDirection* d = logged_direction(e, flow_id, direction);
  if (d == nullptr) return {};
  StreamLog log = d->log;
  log.received = d->received.items();
  log.blocked = d->blocked.items();
  log.absorbed = d->absorbed.items();
  log.entries = d->entries.items();
  return log;
}

bool set_stream_sink(UINT64 flow_id, FWP_DIRECTION direction, std::function<void(const StreamChunk&)> sink) {
  Engine& e = engine();
  std::function<void(const StreamChunk&)> old;  // destroyed without the lock
  std::lock_guard lock(e.data);
  Flow* flow = made_flow(e.flow_table, flow_id);
  if (flow == nullptr || direction >= FWP_DIRECTION_MAX) return false;
  old = std::exchange(flow->directions[direction].sink, std::move(sink));
  return true;
}

void set_stream_bytes_kept(bool kept) {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  e.flow_table.bytes_kept = kept;
}

size_t read_stream_received(UINT64 flow_id, FWP_DIRECTION direction, size_t offset, std::span<UINT8> out) {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  const StreamDirection* d = logged_direction(e, flow_id, direction);
  return d == nullptr ? 0 : d->received.read(offset, out.data(), out.size());
}

}  // namespace wfp::control

extern "C" {

NTSTATUS FwpsStreamContinue0(UINT64 flowId, UINT32 calloutId, UINT16 layerId, UINT32 streamFlags) {
  wfp::require_at_most_dispatch("FwpsStreamContinue0");
  if (NTSTATUS status = wfp::enter_call(wfp::control::EngineCall::kStreamContinue); !NT_SUCCESS(status)) {
    return status;
  }
  wfp::Engine& e = wfp::engine();
  wfp::Flow* flow = nullptr;
  {
    std::lock_guard lock(e.data);
    flow = wfp::live_flow_record(e, flowId);
    auto registration = e.registrations.find(calloutId);
    if (flow == nullptr || registration == e.registrations.end() ||
        wfp::flow_context_of(*registration->second, flowId, layerId) == nullptr) {
      return STATUS_FWP_NOT_FOUND;
    }
    // Only an inbound stream is ever deferred.
    wfp::StreamDirection& d = flow->directions[FWP_DIRECTION_INBOUND];
    if ((streamFlags & FWPS_STREAM_FLAG_SEND) != 0 || !d.log.deferred) return STATUS_INVALID_DEVICE_STATE;
    d.entries.push_back({wfp::control::StreamEvent::kContinued, d.held.size(), streamFlags});
    if (d.busy) {
      d.continue_requested = true;
      return STATUS_SUCCESS;
    }
    d.log.deferred = false;
    d.busy = true;
  }
  wfp::control::StreamResult ignored;
  wfp::pump(e, *flow, FWP_DIRECTION_INBOUND, std::nullopt, ignored);
  return STATUS_SUCCESS;
}

}  // extern "C"
