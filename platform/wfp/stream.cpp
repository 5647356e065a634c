// The stream layer: each direction of a flow classified chunk by chunk at STREAM_V4/V6, the
// callouts' stream answers carried out, and what the receiver got written to the direction's log.
// One classification of a direction runs at a time; data and continues that come meanwhile wait
// for it and are indicated after it.

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "classify_internal.h"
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
// are copied again only after they change, under `lock` (the engine's, taken when not held and
// left held for the classification's candidates).
control::ClassifyRequest& stream_request(Flow& flow, FWP_DIRECTION direction, std::unique_lock<platform::ShortLock>& lock) {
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
  if (!lock.owns_lock()) lock.lock();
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

// The bytes from the offset on: where they lie when that is one mapped run, or else gathered into
// `gathered` (a chain of several MDLs, net buffers or lists, whose links a callout may see changed),
// after giving back `lock` when held: a copy is no work for the engine's lock.
std::span<const UINT8> indicated_bytes(const FWPS_STREAM_DATA0& data, std::vector<UINT8>& gathered,
                                       std::unique_lock<platform::ShortLock>& lock) {
  std::span<const UINT8> run;
  gathered.clear();
  walk_stream_bytes(data.dataOffset, data.dataLength, [&](const UINT8* piece, size_t length) {
    if (run.empty()) {
      run = {piece, length};
      return;
    }
    if (lock.owns_lock()) lock.unlock();
    if (gathered.empty()) gathered.assign(run.begin(), run.end());
    gathered.insert(gathered.end(), piece, piece + length);
  });
  return gathered.empty() ? run : std::span<const UINT8>(gathered);
}

// One classification of (the rest of) an indication, and what its answer does to the direction.
class IndicationStep final : public ClassifySections {
 public:
  IndicationStep(Engine& e, Flow& flow, FWP_DIRECTION direction, const Indication& in, bool last, size_t position,
                 std::unique_lock<platform::ShortLock>& lock)
      : ClassifySections(lock), e_(e), flow_(flow), direction_(direction), in_(in), last_(last) {
    data_.flags = in.flags;
    data_.dataLength = in.length - position;
    if (data_.dataLength != 0) {
      data_.netBufferListChain = in.chain;
      stream_offset_at(in.chain, position, &data_.dataOffset);
      bytes_ = indicated_bytes(data_, flow.directions[direction].indicated, lock);
    }
    io_.streamData = &data_;
  }

  // Classifies, and carries the answer out: the outcome, or none when the bytes past the enforced
  // ones are to be indicated again (`enforced()` says how many).
  std::optional<After> run(StreamResult& result) {
    control::ClassifyRequest& request = stream_request(flow_, direction_, lock());
    request.layer_data = &io_;
    request_ = &request;
    armed_ = arm_link_fault(e_, data_.netBufferListChain, lock());
    const control::ClassifyVerdict& verdict = result.classifications.emplace_back(classify_joined(request, *this));
    if (answered_) return outcome_;
    request.layer_data = nullptr;
    if (armed_) disarm_link_fault(e_, data_.netBufferListChain);
    std::lock_guard section(e_.data);
    return answer(verdict);
  }
  size_t enforced() const { return enforced_; }

  // The answer joins the classification's release, unless a link fault must be put back first or
  // a sink is told (it runs as the classifying thread leaves DISPATCH_LEVEL).
  bool at_release(const control::ClassifyVerdict& verdict) override {
    if (armed_ || flow_.directions[direction_].sink) return false;
    // Once the direction may go idle, its request is the next classification's.
    request_->layer_data = nullptr;
    outcome_ = answer(verdict);
    answered_ = true;
    return true;
  }

 private:
  // Caller holds `data`.
  std::optional<After> answer(const control::ClassifyVerdict& verdict) {
    StreamDirection& d = flow_.directions[direction_];
    const UINT32 flags = in_.flags;
    auto go_on = [&] { return last_ && went_idle(flow_, d) ? After::kIdle : After::kGoOn; };
    FWPS_STREAM_ACTION_TYPE action = io_.streamAction;
    // A defer is for inbound data only; the platform takes an outbound one as a failed callout.
    if (action == FWPS_STREAM_ACTION_DROP_CONNECTION ||
        (action == FWPS_STREAM_ACTION_DEFER && direction_ == FWP_DIRECTION_OUTBOUND)) {
      d.entries.push_back({StreamEvent::kDropped, bytes_.size(), flags});
      for (StreamDirection& each : flow_.directions) each.log.dropped = true;
      return After::kEndFlow;
    }
    if (action == FWPS_STREAM_ACTION_DEFER) {
      d.log.deferred = true;
      hold(d, bytes_, flags);
      if (data_.dataLength == 0) d.held_end_flags |= flags & (disconnect_flag(direction_) | abort_flag(direction_));
      return After::kHeld;
    }
    if (action == FWPS_STREAM_ACTION_REQUEST_MORE_DATA && data_.dataLength != 0) {
      // Asking for no more than is there would only indicate the same bytes again.
      d.required = std::max<size_t>(io_.countBytesRequired, bytes_.size() + 1);
      hold(d, bytes_, flags);
      return After::kHeld;
    }
    enforced_ = io_.countBytesEnforced == 0 || io_.countBytesEnforced > bytes_.size() ? bytes_.size()
                                                                                      : io_.countBytesEnforced;
    bool blocks = verdict.action == FWP_ACTION_BLOCK;
    if (blocks) {
      bool absorbs = absorbed(verdict);
      if (e_.flow_table.bytes_kept) (absorbs ? d.absorbed : d.blocked).append(bytes_.data(), enforced_);
      d.entries.push_back({absorbs ? StreamEvent::kAbsorbed : StreamEvent::kBlocked, enforced_, flags});
    } else if (data_.dataLength != 0) {
      receive_bytes(e_.flow_table, d, {bytes_.data(), enforced_}, StreamEvent::kDelivered, flags);
    }
    if (data_.dataLength == 0) {
      if (flags & abort_flag(direction_)) {
        if (!blocks) receive_end(d, StreamEvent::kReset, flags);
        return After::kEndFlow;
      }
      if (!blocks && (flags & disconnect_flag(direction_))) receive_end(d, StreamEvent::kFin, flags);
      return go_on();
    }
    if (enforced_ == data_.dataLength || enforced_ == 0) return go_on();
    return std::nullopt;
  }

  Engine& e_;
  Flow& flow_;
  const FWP_DIRECTION direction_;
  const Indication& in_;
  const bool last_;
  FWPS_STREAM_DATA0 data_{};
  FWPS_STREAM_CALLOUT_IO_PACKET0 io_{};
  std::span<const UINT8> bytes_;
  control::ClassifyRequest* request_ = nullptr;
  bool armed_ = false;
  bool answered_ = false;
  std::optional<After> outcome_;
  size_t enforced_ = 0;
};

// Classifies the indication until each byte has its answer: a permit or block of the enforced
// bytes indicates the rest again; a hold, a drop or an RST ends it. With `last` (the caller has
// nothing of its own to indicate after it), the direction may go idle under the lock that logs the
// last answer. `lock` is the engine's, held or not: when held (the caller's section), the first
// classification takes its candidates under it.
// The chain is the caller's (or the engine's own) for the whole indication and the callouts only
// read it, so bytes that lie in one mapped run are logged from where they lie; bytes spread over
// several runs are gathered before the callouts see the chain, so what the log keeps is what was
// indicated.
After classify_indication(Engine& e, Flow& flow, FWP_DIRECTION direction, const Indication& in, bool last,
                          StreamResult& result, std::unique_lock<platform::ShortLock>& lock) {
  size_t position = 0;
  for (;;) {
    IndicationStep step(e, flow, direction, in, last, position, lock);
    if (std::optional<After> after = step.run(result)) return *after;
    position += step.enforced();
  }
}

// Indicates `first` (when given), then what waits in the direction, as long as it may go on. The
// caller has made the direction busy, in the section it may hand on in `lock` (held or not).
void pump(Engine& e, Flow& flow, FWP_DIRECTION direction, std::optional<Indication> first, StreamResult& result,
          std::unique_lock<platform::ShortLock> section) {
  After after = first ? classify_indication(e, flow, direction, *first, true, result, section) : After::kGoOn;
  if (section.owns_lock()) section.unlock();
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
                                  end_flags == 0, result, section);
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
      after = classify_indication(e, flow, direction, {nullptr, 0, direction_flag(direction) | end_flags}, true,
                                  result, section);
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
  // Held on into the first classification, which takes its candidates under it.
  std::unique_lock lock(e.data);
  const std::shared_ptr<Flow> flow = live_flow_record(e, flow_id);
  if (flow == nullptr) {
    result.status = STATUS_FWP_NOT_FOUND;
    return result;
  }
  StreamDirection& d = flow->directions[direction];
  bool waits = false;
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
  // The logs the bytes go to (received, injected back, absorbed or blocked) are written once the
  // callouts have answered: their memory comes in meanwhile. (Where they take their next bytes is
  // read under the lock; a prefetch waits for nothing.)
  for (const MemoryRange& tail : {d.received.tail(in.length), d.absorbed.tail(in.length), d.blocked.tail(in.length)}) {
    prefetch_for_write(tail);
  }
  // Data that waited for more goes with what it waited for.
  if (waits) {
    lock.unlock();
    pump(e, *flow, direction, std::nullopt, result, std::move(lock));
  } else {
    pump(e, *flow, direction, in, result, std::move(lock));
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
  std::shared_ptr<wfp::Flow> flow;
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
  wfp::pump(e, *flow, FWP_DIRECTION_INBOUND, std::nullopt, ignored,
            std::unique_lock<platform::ShortLock>(e.data, std::defer_lock));
  return STATUS_SUCCESS;
}

}  // extern "C"
