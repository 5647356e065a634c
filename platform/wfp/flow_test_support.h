// What the flow and stream tests share: callouts whose classify a test scripts per case, a record
// of the flow-delete calls, and a fixture that makes flows through ALE_FLOW_ESTABLISHED.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "wfp/control/flows.h"
#include "wfp/stream.h"

namespace flow_testing {

using wfp_testing::test_key;

struct FlowDeletion {
  UINT16 layer_id;
  UINT32 callout_id;
  UINT64 context;
  bool operator==(const FlowDeletion&) const = default;
};

// What a scripted callout is given, and what it answers through `out`.
struct FlowClassify {
  UINT32 callout_id;
  const FWPS_INCOMING_VALUES0* values;
  const FWPS_INCOMING_METADATA_VALUES0* metadata;
  void* layer_data;
  UINT64 flow_context;
  FWPS_CLASSIFY_OUT0* out;
};

inline std::vector<FlowDeletion>& flow_deletions() {
  static std::vector<FlowDeletion> deletions;
  return deletions;
}
// Every classify of a flow callout runs this; the fixture resets it.
inline std::function<void(const FlowClassify&)>& flow_behaviour() {
  static std::function<void(const FlowClassify&)> behaviour;
  return behaviour;
}

inline void flow_classify(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata,
                          void* layer_data, const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* out) {
  if (flow_behaviour()) flow_behaviour()({filter->action.calloutId, values, metadata, layer_data, flow_context, out});
}

inline void record_flow_deletion(UINT16 layer_id, UINT32 callout_id, UINT64 context) {
  flow_deletions().push_back({layer_id, callout_id, context});
}

// Holds a classification on another thread, spinning at DISPATCH_LEVEL, until the test thread
// has done what it must do meanwhile.
class SpinGate {
 public:
  // On the classifying thread.
  void enter_and_wait() {
    entered_ = true;
    while (!released_) {
    }
  }
  // On the test thread.
  void wait_until_entered() const {
    while (!entered_) {
    }
  }
  void release() { released_ = true; }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
};

class FlowFixture : public wfp_testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    flow_deletions().clear();
    flow_behaviour() = nullptr;
    session_ = open_session();
    ASSERT_EQ(add_sublayer(session_, wfp_testing::kHighSubLayer, 1), STATUS_SUCCESS);
  }

  void TearDown() override {
    flow_behaviour() = nullptr;
    if (session_ != nullptr) {
      EXPECT_EQ(FwpmEngineClose0(session_), STATUS_SUCCESS);
    }
    for (UINT32 id : registered_) {
      NTSTATUS status = FwpsCalloutUnregisterById0(id);
      if (status == STATUS_DEVICE_BUSY) status = FwpsCalloutUnregisterById0(id);
      EXPECT_EQ(status, STATUS_SUCCESS);
    }
    EngineTest::TearDown();
  }

  // A callout with the scripted classify and a flow-delete routine (by default the one that records
  // the deletions), and a filter of it at the layer.
  UINT32 add_flow_callout(const GUID& key, const GUID& layer, UINT32 flags = FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW,
                          FWP_ACTION_TYPE action = FWP_ACTION_CALLOUT_TERMINATING,
                          FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flow_delete = record_flow_deletion) {
    FWPS_CALLOUT0 callout{key, flags, flow_classify, wfp_testing::notify0, flow_delete};
    UINT32 id = 0;
    EXPECT_EQ(FwpsCalloutRegister0(device(), &callout, &id), STATUS_SUCCESS);
    registered_.push_back(id);
    EXPECT_EQ(add_callout(session_, key, layer), STATUS_SUCCESS);
    FWPM_FILTER0 filter = filter_record(wfp_testing::kHighSubLayer, action, key);
    filter.layerKey = layer;
    add_filter(session_, filter);
    return id;
  }

  // A static filter at the layer.
  void add_static_filter(const GUID& layer, FWP_ACTION_TYPE action) {
    FWPM_FILTER0 filter = filter_record(wfp_testing::kHighSubLayer, action);
    filter.layerKey = layer;
    add_filter(session_, filter);
  }

  // A classify at ALE_FLOW_ESTABLISHED of the family.
  static wfp::control::ClassifyVerdict establish(bool v6 = false) {
    wfp::control::ClassifyRequest request;
    request.layer_key = v6 ? FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6 : FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4;
    request.layer_id = v6 ? FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6 : FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4;
    return wfp::control::classify(request);
  }

  static wfp::control::ClassifyRequest at_layer(const GUID& key, UINT16 id, UINT64 flow_id) {
    wfp::control::ClassifyRequest request;
    request.layer_key = key;
    request.layer_id = id;
    request.flow_id = flow_id;
    return request;
  }

  HANDLE session() const { return session_; }

  // Stops the engine and starts a fresh one, whose tear-down has nothing left to close or
  // unregister; returns what the stop reported as left behind.
  std::vector<std::string> restart_engine() {
    std::vector<std::string> problems = wfp::control::stop_engine();
    wfp::control::start_engine(FWPM_SERVICE_RUNNING);
    session_ = nullptr;
    registered_.clear();
    return problems;
  }

 private:
  HANDLE session_ = nullptr;
  std::vector<UINT32> registered_;
};

}  // namespace flow_testing
