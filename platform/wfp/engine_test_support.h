// What the engine's tests share: a kernel with the engine running, object builders, and callouts
// whose answers a test scripts and whose calls it reads back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "km/km.h"
#include "testing/kernel/background_thread.h"
#include "testing/kernel/kernel_fixture.h"
#include "wfp/control/engine.h"
#include "wfp/fwpmk.h"
#include "wfp/fwpsk.h"
#include "wfp/layers.h"

namespace wfp_testing {

// Keys differ only in their first field, so distinct n give distinct GUIDs; for example, 0x200 and
// 0x201 give the two sublayers.
inline GUID test_key(ULONG n) { return GUID{n, 0x7e57, 0x4b3a, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}}; }
inline bool same_key(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Built from test_key with values apart from the small numbers that cases pass for callout keys,
// such as test_key(1).
inline const GUID kProvider = test_key(0x100);
inline const GUID kHighSubLayer = test_key(0x200);
inline const GUID kLowSubLayer = test_key(0x201);
// The management key and the run-time id must name the same layer, because request() sends both.
inline const GUID kLayer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
inline const UINT16 kLayerId = FWPS_LAYER_ALE_AUTH_CONNECT_V4;

// What a scripted callout saw in one classify.
struct SeenClassify {
  // The action and rights as they arrived in the classify, before the script changed them.
  FWP_ACTION_TYPE action;
  UINT32 rights;
  KIRQL irql;
  ULONG processor;
  UINT64 filter_id;
  UINT32 value_count;
};

// A callout's answer: the action it writes (0: leaves it), whether it clears the write right.
struct Script {
  FWP_ACTION_TYPE answer = 0;
  bool clear_write = false;
  // Each classify of the callout appends one entry.
  std::vector<SeenClassify> seen;
};

// One call of a notify routine, holding the filter fields the callout was given.
struct NotifyCall {
  FWPS_CALLOUT_NOTIFY_TYPE type;
  GUID filter_key;
  UINT64 filter_id;
  UINT32 callout_id;
  UINT64 context;
};

// One process runs the cases one after the other; the fixture resets these.
inline std::map<UINT32, Script>& scripts() {
  // Keyed by callout id, taken from filter->action.calloutId. operator[] makes an empty script on
  // first use, so an unscripted callout leaves the action and rights unchanged.
  static std::map<UINT32, Script> table;
  return table;
}
inline std::vector<NotifyCall>& notify_calls() {
  static std::vector<NotifyCall> calls;
  return calls;
}
// Answered only when a filter is added; deletions always answer STATUS_SUCCESS.
inline NTSTATUS& notify_answer() {
  static NTSTATUS answer = STATUS_SUCCESS;
  return answer;
}

// Shared by both classify versions, because it reads only action.calloutId and filterId, which
// FWPS_FILTER0 and FWPS_FILTER1 both have.
template <typename Filter>
void scripted_classify(const FWPS_INCOMING_VALUES0* values, const Filter* filter, FWPS_CLASSIFY_OUT0* out) {
  Script& script = scripts()[filter->action.calloutId];
  script.seen.push_back({out->actionType, out->rights, KeGetCurrentIrql(), KeGetCurrentProcessorNumber(),
                         filter->filterId, values->valueCount});
  if (script.answer != 0) out->actionType = script.answer;
  if (script.clear_write) out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
  // Marks this filter as the one that answered, even when the script leaves the action alone.
  out->filterId = filter->filterId;
}

inline void classify0(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0*, void*,
                      const FWPS_FILTER0* filter, UINT64, FWPS_CLASSIFY_OUT0* out) {
  scripted_classify(values, filter, out);
}

inline void classify1(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0*, void*, const void*,
                      const FWPS_FILTER1* filter, UINT64, FWPS_CLASSIFY_OUT0* out) {
  scripted_classify(values, filter, out);
}

template <typename Filter>
NTSTATUS scripted_notify(FWPS_CALLOUT_NOTIFY_TYPE type, const GUID* key, const Filter* filter) {
  notify_calls().push_back({type, *key, filter->filterId, filter->action.calloutId, filter->context});
  return type == FWPS_CALLOUT_NOTIFY_ADD_FILTER ? notify_answer() : STATUS_SUCCESS;
}

inline NTSTATUS notify0(FWPS_CALLOUT_NOTIFY_TYPE type, const GUID* key, const FWPS_FILTER0* filter) {
  return scripted_notify(type, key, filter);
}

inline NTSTATUS notify1(FWPS_CALLOUT_NOTIFY_TYPE type, const GUID* key, const FWPS_FILTER1* filter) {
  return scripted_notify(type, key, filter);
}

// Each case starts with the engine running, no scripts, no notify calls recorded, and notify
// answering success.
class EngineTest : public testing_support::KernelTest {
 protected:
  bool filter_engine_running() const override { return true; }

  void SetUp() override {
    KernelTest::SetUp();
    scripts().clear();
    notify_calls().clear();
    notify_answer() = STATUS_SUCCESS;
  }

  // Any non-null pointer serves as the registering driver's device object.
  void* device() { return &device_; }

  // Dynamic by default. A failed open is reported and returns a null handle.
  HANDLE open_session(bool dynamic = true) {
    FWPM_SESSION0 session{};
    session.flags = dynamic ? FWPM_SESSION_FLAG_DYNAMIC : 0;
    HANDLE handle = nullptr;
    EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle), STATUS_SUCCESS);
    return handle;
  }

  static NTSTATUS add_provider(HANDLE engine, const GUID& key) {
    FWPM_PROVIDER0 provider{};
    provider.providerKey = key;
    provider.displayData.name = const_cast<WCHAR*>(u"provider");
    return FwpmProviderAdd0(engine, &provider, nullptr);
  }

  static NTSTATUS add_sublayer(HANDLE engine, const GUID& key, UINT16 weight) {
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = key;
    sublayer.displayData.name = const_cast<WCHAR*>(u"sublayer");
    sublayer.weight = weight;
    return FwpmSubLayerAdd0(engine, &sublayer, nullptr);
  }

  static NTSTATUS add_callout(HANDLE engine, const GUID& key, const GUID& layer = kLayer, UINT32* id = nullptr) {
    FWPM_CALLOUT0 callout{};
    callout.calloutKey = key;
    callout.displayData.name = const_cast<WCHAR*>(u"callout");
    callout.applicableLayer = layer;
    return FwpmCalloutAdd0(engine, &callout, nullptr, id);
  }

  // A filter at kLayer without conditions; the caller changes what it needs before adding.
  static FWPM_FILTER0 filter_record(const GUID& sublayer, FWP_ACTION_TYPE action, const GUID& callout = {}) {
    FWPM_FILTER0 filter{};
    filter.displayData.name = const_cast<WCHAR*>(u"filter");
    filter.layerKey = kLayer;
    filter.subLayerKey = sublayer;
    filter.action.type = action;
    // The callout key is written only for callout actions, so a block or permit filter keeps it
    // zero.
    if (action & FWP_ACTION_FLAG_CALLOUT) filter.action.calloutKey = callout;
    return filter;
  }

  // Returns the filter id, which is 0 when the add failed; EXPECT_EQ also reports that failure.
  static UINT64 add_filter(HANDLE engine, const FWPM_FILTER0& filter) {
    UINT64 id = 0;
    EXPECT_EQ(FwpmFilterAdd0(engine, &filter, nullptr, &id), STATUS_SUCCESS);
    return id;
  }

  // Registers a run-time callout of either version with the scripted routines.
  UINT32 register_callout(const GUID& key, int version = 0, UINT32 flags = 0) {
    UINT32 id = 0;
    // The two versions differ only in their classify and notify signatures. Both use the scripted
    // routines, so scripts() keyed by id works for either.
    if (version == 0) {
      FWPS_CALLOUT0 callout{key, flags, classify0, notify0, nullptr};
      EXPECT_EQ(FwpsCalloutRegister0(device(), &callout, &id), STATUS_SUCCESS);
    } else {
      FWPS_CALLOUT1 callout{key, flags, classify1, notify1, nullptr};
      EXPECT_EQ(FwpsCalloutRegister1(device(), &callout, &id), STATUS_SUCCESS);
    }
    return id;
  }

  // A classify at kLayer with no incoming values, on processor 0.
  static wfp::control::ClassifyRequest request() {
    // Only the layer key and id are set; every other field keeps ClassifyRequest's defaults.
    wfp::control::ClassifyRequest r;
    r.layer_key = kLayer;
    r.layer_id = kLayerId;
    return r;
  }

 private:
  // Its address is the device object that device() hands out.
  char device_ = 0;
};

}  // namespace wfp_testing
