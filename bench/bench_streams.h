// What the stream-layer benchmarks share: a fresh filtering engine with one callout at a stream
// layer, a terminating filter calling it and a flow to indicate data on, and the timing of chunks
// indicated on it against memcpy of the same chunks. The engine keeps every
// flow's stream log and every stream injection until it stops, so a benchmark that streams a lot
// makes one such engine per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "wfp/control/engine.h"
#include "wfp/control/flows.h"
#include "wfp/fwpmk.h"
#include "wfp/fwpsk.h"
#include "wfp/layers.h"

namespace bench_support {

// A dynamic session holding one sublayer, the callout's object at `layer` and a terminating filter
// calling it; FwpmEngineClose0 removes them.
inline HANDLE open_session_calling(const GUID& callout_key, const GUID& layer) {
  constexpr GUID kSublayer = {0xbe7c0203, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  FWPM_SESSION0 session{};
  session.flags = FWPM_SESSION_FLAG_DYNAMIC;
  HANDLE engine = nullptr;
  FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = kSublayer;
  sublayer.displayData.name = const_cast<WCHAR*>(u"bench sublayer");
  FwpmSubLayerAdd0(engine, &sublayer, nullptr);
  FWPM_CALLOUT0 object{};
  object.calloutKey = callout_key;
  object.displayData.name = const_cast<WCHAR*>(u"bench callout");
  object.applicableLayer = layer;
  FwpmCalloutAdd0(engine, &object, nullptr, nullptr);
  FWPM_FILTER0 filter{};
  filter.displayData.name = const_cast<WCHAR*>(u"bench filter");
  filter.layerKey = layer;
  filter.subLayerKey = kSublayer;
  filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
  filter.action.calloutKey = callout_key;
  FwpmFilterAdd0(engine, &filter, nullptr, nullptr);
  return engine;
}

// The engine started with the callout registered (flags as FWPS_CALLOUT0 takes them) at STREAM_V4
// and a flow made at ALE_FLOW_ESTABLISHED_V4; the caller associates the callout's context with the
// flow (stream data reaches a callout with a context, and a stream injection names them). The
// destructor ends the flow (its flow-delete routine runs), removes the callout and stops the engine.
class StreamEngine {
 public:
  StreamEngine(FWPS_CALLOUT_CLASSIFY_FN0 classify, FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flow_deleted, UINT32 flags = 0) {
    constexpr GUID kStreamCallout = {0xbe7c0201, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    wfp::control::start_engine(FWPM_SERVICE_RUNNING);
    FWPS_CALLOUT0 callout{kStreamCallout, flags, classify, nullptr, flow_deleted};
    FwpsCalloutRegister0(&device_, &callout, &callout_id_);
    engine_ = open_session_calling(kStreamCallout, FWPM_LAYER_STREAM_V4);
    wfp::control::ClassifyRequest established;
    established.layer_key = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4;
    established.layer_id = FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4;
    flow_ = wfp::control::classify(established).flow_id;
  }
  ~StreamEngine() {
    wfp::control::end_flow(flow_);
    FwpmEngineClose0(engine_);
    FwpsCalloutUnregisterById0(callout_id_);
    wfp::control::stop_engine();
  }
  StreamEngine(const StreamEngine&) = delete;
  StreamEngine& operator=(const StreamEngine&) = delete;

  UINT64 flow() const { return flow_; }
  UINT32 callout_id() const { return callout_id_; }

 private:
  char device_ = 0;
  UINT32 callout_id_ = 0;
  HANDLE engine_ = nullptr;
  UINT64 flow_ = 0;
};

// The two timed passes of an iteration, in seconds: the chunks indicated on the flow in the
// direction, then the same chunks copied with memcpy (the reference).
struct ChunkTimes {
  double indications;
  double memcpy;
};
inline ChunkTimes time_chunks(UINT64 flow, FWP_DIRECTION direction, const std::vector<UINT8>& chunk, size_t chunks) {
  using Clock = std::chrono::steady_clock;
  std::vector<UINT8> target(chunk.size());
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < chunks; ++i) wfp::control::indicate_stream_bytes(flow, direction, chunk);
  const Clock::time_point middle = Clock::now();
  for (size_t i = 0; i < chunks; ++i) {
    std::memcpy(target.data(), chunk.data(), chunk.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  const Clock::time_point end = Clock::now();
  return {std::chrono::duration<double>(middle - start).count(), std::chrono::duration<double>(end - middle).count()};
}

}  // namespace bench_support
