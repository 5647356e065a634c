// What the simulator's tests share: the engine running with one scripted callout per layer a life
// passes, and an application process to own the lives.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <map>
#include <mutex>
#include <vector>

#include "hostsim/layer_values.h"
#include "hostsim/simulator.h"
#include "km/km.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/kernel/process_fixtures.h"
#include "wfp/control/engine.h"
#include "wfp/fwpmk.h"
#include "wfp/fwpsk.h"
#include "wfp/layers.h"

namespace hostsim_testing {

// The System process, whose thread the simulator indicates inbound traffic on.
inline constexpr ULONG_PTR kSystemProcess = 4;

// Copies each char as one byte, so "GET" gives three bytes and no terminator is added.
inline std::vector<UINT8> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// What a callout saw of one classification.
struct Seen {
  UINT16 layer_id;
  // The incoming values are copied out of the engine's array, so they stay readable after the
  // classify call returns.
  std::vector<FWPS_INCOMING_VALUE0> values;
  FWPS_INCOMING_METADATA_VALUES0 metadata;
  // Only the pointer is kept; what it points to is not copied.
  void* layer_data;
  KIRQL irql;
  ULONG_PTR process_id;  // of the thread that classified
  // The action and rights as they were handed in, before any script wrote to the output.
  FWP_ACTION_TYPE action_in;
  UINT32 rights_in;
};

// A callout's script: writes into the classify output; permits when empty.
using Answer = std::function<void(const Seen&, FWPS_CLASSIFY_OUT0*)>;

// Guards seen() and events(): lives of several simulators may classify at once.
inline std::mutex& seen_mutex() {
  static std::mutex mutex;
  return mutex;
}

inline std::vector<Seen>& seen() {
  static std::vector<Seen> calls;
  return calls;
}
// Keyed by layer id, and reset in each SetUp; scripted_classify reads it without taking
// seen_mutex.
inline std::map<UINT16, Answer>& answers() {
  static std::map<UINT16, Answer> table;
  return table;
}

// The order things happened in, across layers and flow deletions: "flow-delete" or the layer id.
inline std::vector<std::string>& events() {
  static std::vector<std::string> list;
  return list;
}

// Records the call and its layer event under seen_mutex, then runs the layer's script outside the
// lock, so a script that blocks holds no lock. Without a script it permits only when it holds the
// write right.
inline void scripted_classify(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata,
                              void* layer_data, const void*, const FWPS_FILTER1*, UINT64, FWPS_CLASSIFY_OUT0* out) {
  Seen s{values->layerId,
         std::vector<FWPS_INCOMING_VALUE0>(values->incomingValue, values->incomingValue + values->valueCount),
         *metadata,
         layer_data,
         KeGetCurrentIrql(),
         reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()),
         out->actionType,
         out->rights};
  {
    std::lock_guard lock(seen_mutex());
    seen().push_back(s);
    events().push_back(std::to_string(values->layerId));
  }
  auto answer = answers().find(values->layerId);
  if (answer != answers().end()) {
    answer->second(s, out);
  } else if (out->rights & FWPS_RIGHT_ACTION_WRITE) {
    out->actionType = FWP_ACTION_PERMIT;
  }
}

// Accepts every filter notification, so adding and deleting the test filters is never refused.
inline NTSTATUS scripted_notify(FWPS_CALLOUT_NOTIFY_TYPE, const GUID*, const FWPS_FILTER1*) { return STATUS_SUCCESS; }

// A flow deletion only logs an event; no Seen is recorded for it.
inline void scripted_flow_delete(UINT16, UINT32, UINT64) {
  std::lock_guard lock(seen_mutex());
  events().push_back("flow-delete");
}

// Keys differ only in the first field: n = 1 is the sublayer and n = 0x10 upward are callouts.
inline GUID test_key(ULONG n) { return GUID{n, 0x5151, 0x4c3d, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}}; }

// Seven kinds; SetUp adds one callout for each kind in each address family.
inline const hostsim::LayerKind kAllKinds[] = {
    hostsim::LayerKind::kResourceAssignment, hostsim::LayerKind::kAuthConnect,
    hostsim::LayerKind::kAuthRecvAccept,     hostsim::LayerKind::kFlowEstablished,
    hostsim::LayerKind::kStream,             hostsim::LayerKind::kEndpointClosure,
    hostsim::LayerKind::kResourceRelease};

class HostSimTest : public testing_support::KernelTest {
 protected:
  bool filter_engine_running() const override { return true; }

  // The shared tables are statics that outlive a test, so they are emptied before any callout can
  // classify.
  void SetUp() override {
    KernelTest::SetUp();
    seen().clear();
    answers().clear();
    events().clear();
    FWPM_SESSION0 session{};
    // A dynamic session's objects are removed when its engine handle closes.
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine_), STATUS_SUCCESS);
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = test_key(1);
    sublayer.displayData.name = const_cast<WCHAR*>(u"sublayer");
    ASSERT_EQ(FwpmSubLayerAdd0(engine_, &sublayer, nullptr), STATUS_SUCCESS);
    // 7 kinds times 2 families take keys 0x10 to 0x1D; the two MAC frame callouts then take 0x1E
    // and 0x1F.
    ULONG n = 0x10;
    for (USHORT family : {hostsim::kFamilyV4, hostsim::kFamilyV6}) {
      for (hostsim::LayerKind kind : kAllKinds) {
        add_callout(hostsim::layer_key(kind, family), test_key(n++));
        // Relies on add_callout having just pushed this callout's runtime id.
        callout_ids_by_layer_[hostsim::layer_id(kind, family)] = callout_ids_.back();
      }
    }
    // The MAC frame callouts are not entered in callout_ids_by_layer_, so callout_at throws
    // std::out_of_range for their layers.
    add_callout(FWPM_LAYER_INBOUND_MAC_FRAME_NATIVE, test_key(n++));
    add_callout(FWPM_LAYER_OUTBOUND_MAC_FRAME_NATIVE, test_key(n++));
    km::control::ProcessSpec spec;
    spec.image_file = u"C:\\Program Files\\App\\app.exe";
    app_ = std::make_unique<testing_support::TestProcess>(spec);
    ASSERT_NE(app_->get(), nullptr);
  }

  // Order: the process goes first, then every runtime callout is unregistered, then the engine
  // closes, which drops the dynamic filters.
  void TearDown() override {
    app_.reset();
    for (UINT32 id : callout_ids_) EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS);
    if (engine_ != nullptr) {
      EXPECT_EQ(FwpmEngineClose0(engine_), STATUS_SUCCESS);
    }
    KernelTest::TearDown();
  }

  ULONG_PTR app_id() const { return app_->id(); }
  // The callout id of the test callout at the layer.
  UINT32 callout_at(UINT16 layer) const { return callout_ids_by_layer_.at(layer); }

  // Outbound from local port 49152 to remote port 80, owned by the app process.
  hostsim::LifeScript tcp_out() const {
    hostsim::LifeScript life;
    life.name = "tcp-out";
    life.process_id = app_id();
    life.local = *hostsim::Endpoint::parse("10.0.0.5:49152");
    life.remote = *hostsim::Endpoint::parse("192.0.2.7:80");
    return life;
  }

  hostsim::LifeScript tcp_in() const {
    // Starts from tcp_out to keep its process id, then swaps the direction and both endpoints.
    hostsim::LifeScript life = tcp_out();
    life.name = "tcp-in";
    life.direction = hostsim::Direction::kInbound;
    life.local = *hostsim::Endpoint::parse("10.0.0.5:443");
    life.remote = *hostsim::Endpoint::parse("198.51.100.9:50123");
    return life;
  }

  // The layers classified, in order.
  static std::vector<UINT16> seen_layers() {
    std::vector<UINT16> layers;
    // Reads seen() without seen_mutex, so it is meant for after the classifications have ended.
    for (const Seen& s : seen()) layers.push_back(s.layer_id);
    return layers;
  }

 private:
  void add_callout(const GUID& layer, const GUID& key) {
    // Flags 0; classify, notify and flow deletion all go to the scripted handlers above.
    FWPS_CALLOUT1 runtime{key, 0, scripted_classify, scripted_notify, scripted_flow_delete};
    UINT32 id = 0;
    ASSERT_EQ(FwpsCalloutRegister1(&device_, &runtime, &id), STATUS_SUCCESS);
    callout_ids_.push_back(id);
    FWPM_CALLOUT0 callout{};
    callout.calloutKey = key;
    callout.displayData.name = const_cast<WCHAR*>(u"callout");
    callout.applicableLayer = layer;
    ASSERT_EQ(FwpmCalloutAdd0(engine_, &callout, nullptr, nullptr), STATUS_SUCCESS);
    FWPM_FILTER0 filter{};
    filter.displayData.name = const_cast<WCHAR*>(u"filter");
    filter.layerKey = layer;
    filter.subLayerKey = test_key(1);
    // A terminating callout filter, so the action the script (or the default permit) writes is the
    // one that counts.
    filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
    filter.action.calloutKey = key;
    ASSERT_EQ(FwpmFilterAdd0(engine_, &filter, nullptr, nullptr), STATUS_SUCCESS);
  }

  HANDLE engine_ = nullptr;
  // Only its address is used, as the device passed to registration.
  char device_ = 0;
  std::vector<UINT32> callout_ids_;
  // Maps a layer id to the runtime id of the callout registered there, for callout_at.
  std::map<UINT16, UINT32> callout_ids_by_layer_;
  std::unique_ptr<testing_support::TestProcess> app_;
};

}  // namespace hostsim_testing
