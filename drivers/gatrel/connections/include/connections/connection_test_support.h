// What the connection module's tests share: a kernel whose filtering engine runs, the library
// pieces and the module's steps (the connection lists' among them) started as the module table
// starts them, a stream-layer callout that plays the classify side of the incoming pause, flows to
// inject into, and packets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/auto_init.h"
#include "common/log.h"
#include "connections/connection_internal.h"
#include "km/control/pool.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/status.h"
#include "settings/wfp_driver_settings.h"
#include "testing/common/log_mask.h"
#include "testing/common/mem_test_support.h"
#include "wfp/control/engine.h"
#include "wfp/control/flows.h"
#include "wfp/control/transport_injection.h"
#include "wfp/fwpmk.h"
#include "wfp/fwpsk.h"
#include "wfp/layers.h"
#include "wfp/wfp_objects.h"

namespace connection_testing {

inline const GUID kStreamCalloutKey = {0x6c0a11e0, 0x5eed, 0x4c0b, {0x9a, 0x51, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}};
inline const GUID kSubLayerKey = {0x6c0a11e1, 0x5eed, 0x4c0b, {0x9a, 0x51, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}};

// The library's first steps, then what the module needs of the library and its own steps, in the
// order the driver's list holds them.
inline std::vector<const char*> module_table() {
  std::vector<const char*> names = mem_testing::kMemUtilsTable;
  for (const char* name : {"tbWp",
                           "tbol",
                           "tbtw",
                           "tWco",
                           "twic",
                           "tcvp",
                           "gvHashLists",
                           "hlWFPConnConnected",
                           "hlWFPConnConnecting",
                           "gvObjListClasses",
                           "WfpStreamHandler.InjectList",
                           "gvDeferredThreads",
                           "daConnectionsDefferedCleanup",
                           "daConnectingFailedChecker",
                           "Initialize_DefferedCleanupSupport",
                           "InitializeWfpStreamHandler",
                           "Initialize_ConnLists",
                           "gvThreadPools",
                           "tpConnectionIncomingStreamActions",
                           "gvDeferredThreadsAutorun"}) {
    names.push_back(name);
  }
  return names;
}

// The pool tag of four characters given at run time (km::pool_tag takes a literal).
inline ULONG tag_of(const char* text) {
  ULONG tag = 0;
  for (int i = 0; i < 4; ++i) tag |= static_cast<ULONG>(static_cast<UCHAR>(text[i])) << (8 * i);
  return tag;
}

// Objects of a registered fixed-size allocator that are allocated now (blocks its lookaside list
// or the processors' caches keep count as live for the pool, so the pool's counts cannot say; the
// list's counts take failed allocations in).
inline LONG live_objects(const char* tag) {
  const LONG64 in_use = mem_testing::fixed_blocks_in_use(mem_testing::registered_fixed_alloc(tag));
  const uint64_t failed = km::control::pool_stats(tag_of(tag)).failures;
  return static_cast<LONG>(in_use - static_cast<LONG64>(failed));
}

// Every connection the fixture made, by its flow cookie, for the callout's routines (which look an
// object up only while a flow context of it exists, so while it lives).
struct KnownConnection {
  UINT64 flow_cookie;
  ConnObj* connection;
};
struct CalloutState {
  std::vector<KnownConnection> connections;
  std::atomic<int> classifications{0};
  std::atomic<int> deferred{0};
  std::atomic<int> continued{0};
  std::atomic<int> flow_deletions{0};
};

inline CalloutState& callout_state() {
  static CalloutState state;
  return state;
}

inline ConnObj* connection_of(UINT64 flow_cookie) {
  for (const KnownConnection& known : callout_state().connections) {
    if (known.flow_cookie == flow_cookie) return known.connection;
  }
  return nullptr;
}

// The classify side of the incoming pause, as the stream-inspection callout plays it: incoming data
// in SWITCHING_TO_PAUSED pauses the stream (a continue item preallocated, the data deferred), in
// PAUSED stays deferred, in SWITCHING_TO_ACTIVE is the continue's and makes the stream ACTIVE again.
inline void stream_classify(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void* layer_data,
                            const FWPS_FILTER0*, UINT64 flow_context, FWPS_CLASSIFY_OUT0* out) {
  callout_state().classifications.fetch_add(1);
  auto* packet = static_cast<FWPS_STREAM_CALLOUT_IO_PACKET0*>(layer_data);
  packet->streamAction = FWPS_STREAM_ACTION_NONE;
  out->actionType = FWP_ACTION_PERMIT;
  ConnObj* connection = connection_of(flow_context);
  if (connection == nullptr || (packet->streamData->flags & FWPS_STREAM_FLAG_RECEIVE) == 0) return;
  recursive_spinlock_acquire(&connection->lock);
  switch (connection->incoming_state) {
    case INCOMING_STREAM_SWITCHING_TO_ACTIVE:
      SetIncomingState(connection, INCOMING_STREAM_ACTIVE);
      callout_state().continued.fetch_add(1);
      break;
    case INCOMING_STREAM_SWITCHING_TO_PAUSED: {
      SetIncomingState(connection, INCOMING_STREAM_PAUSED);
      obj_release(connection->continue_item);
      connection->continue_item = nullptr;
      ThreadPoolWorkItem* item = nullptr;
      if (NT_SUCCESS(AllocateContinueStreamWorkItem(packet->streamData->flags, &item))) {
        connection->continue_item = item;
      }
      [[fallthrough]];
    }
    case INCOMING_STREAM_PAUSED:
      packet->streamAction = FWPS_STREAM_ACTION_DEFER;
      out->actionType = FWP_ACTION_NONE;
      callout_state().deferred.fetch_add(1);
      break;
    default:
      break;
  }
  recursive_spinlock_release(&connection->lock);
}

inline NTSTATUS stream_notify(FWPS_CALLOUT_NOTIFY_TYPE, const GUID*, const FWPS_FILTER0*) { return STATUS_SUCCESS; }

// The platform dropped the context: the flow ended.
inline void stream_flow_delete(UINT16, UINT32, UINT64 flow_context) {
  callout_state().flow_deletions.fetch_add(1);
  ConnObj* connection = connection_of(flow_context);
  if (connection != nullptr) ConnectionFlowContextRemoved(connection, kConnStreamInspectionSlot);
}

// A fresh kernel with the engine running, the module started, a session of the driver's own (the
// one WFPDeleteFilter deletes through) with a stream-layer callout and its filter. The tear-down
// releases what a test left in `held_`, stops the module and checks that nothing leaked.
class ConnectionTest : public testing_support::KernelTest {
 protected:
  bool filter_engine_running() const override { return true; }

  void SetUp() override {
    KernelTest::SetUp();
    saved_mask_ = common_testing::set_log_mask(LOG_LEVEL_ERR | LOG_LEVEL_WARN | LOG_LEVEL_INFO | LOG_LEVEL_DBG);
    WFPSettings = {};
    callout_state().connections.clear();
    callout_state().classifications = 0;
    callout_state().deferred = 0;
    callout_state().continued = 0;
    callout_state().flow_deletions = 0;

    table_ = mem_testing::registered_table(module_table());
    ASSERT_EQ(table_.size(), module_table().size());
    AutoInitArgs arguments{nullptr, nullptr};
    ASSERT_EQ(process_auto_init_table(table_, AutoInitStepInit, &arguments, FALSE), STATUS_SUCCESS);
    started_ = true;

    FWPS_CALLOUT0 callout{kStreamCalloutKey, FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW, stream_classify, stream_notify,
                          stream_flow_delete};
    ASSERT_EQ(FwpsCalloutRegister0(&device_, &callout, &callout_id_), STATUS_SUCCESS);
    FWPM_SESSION0 session{};
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &gWFPLayers.engineHandle), STATUS_SUCCESS);
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = kSubLayerKey;
    sublayer.displayData.name = const_cast<WCHAR*>(u"connections");
    ASSERT_EQ(FwpmSubLayerAdd0(gWFPLayers.engineHandle, &sublayer, nullptr), STATUS_SUCCESS);
    FWPM_CALLOUT0 managed{};
    managed.calloutKey = kStreamCalloutKey;
    managed.displayData.name = const_cast<WCHAR*>(u"stream inspection");
    managed.applicableLayer = FWPM_LAYER_STREAM_V4;
    ASSERT_EQ(FwpmCalloutAdd0(gWFPLayers.engineHandle, &managed, nullptr, nullptr), STATUS_SUCCESS);
    FWPM_FILTER0 filter = filter_record(FWPM_LAYER_STREAM_V4, FWP_ACTION_CALLOUT_INSPECTION);
    filter.action.calloutKey = kStreamCalloutKey;
    UINT64 filter_id = 0;
    ASSERT_EQ(FwpmFilterAdd0(gWFPLayers.engineHandle, &filter, nullptr, &filter_id), STATUS_SUCCESS);
  }

  void TearDown() override {
    wfp::control::set_completion_mode(wfp::control::CompletionMode::kInsideCall);
    wfp::control::release_held_completions();
    for (ConnObj* connection : held_) obj_release(connection);
    held_.clear();
    if (gWFPLayers.engineHandle != nullptr) {
      EXPECT_EQ(FwpmEngineClose0(gWFPLayers.engineHandle), STATUS_SUCCESS);
    }
    gWFPLayers.engineHandle = nullptr;
    if (callout_id_ != 0) {
      NTSTATUS status = FwpsCalloutUnregisterById0(callout_id_);
      if (status == STATUS_DEVICE_BUSY) status = FwpsCalloutUnregisterById0(callout_id_);
      EXPECT_EQ(status, STATUS_SUCCESS);
    }
    if (started_) process_auto_init_table(table_, AutoInitStepCleanup, nullptr, TRUE);
    WFPSettings = {};
    common_testing::set_log_mask(saved_mask_);
    KernelTest::TearDown();
  }

  // A filter record at the layer in the test's sublayer, without conditions.
  static FWPM_FILTER0 filter_record(const GUID& layer, FWP_ACTION_TYPE action) {
    FWPM_FILTER0 filter{};
    filter.displayData.name = const_cast<WCHAR*>(u"filter");
    filter.layerKey = layer;
    filter.subLayerKey = kSubLayerKey;
    filter.action.type = action;
    return filter;
  }

  // A blocking filter at ALE_AUTH_CONNECT_V4, standing for a connection's disconnect filter.
  static UINT64 add_block_filter() {
    FWPM_FILTER0 filter = filter_record(FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWP_ACTION_BLOCK);
    UINT64 id = 0;
    EXPECT_EQ(FwpmFilterAdd0(gWFPLayers.engineHandle, &filter, nullptr, &id), STATUS_SUCCESS);
    return id;
  }
  static size_t filter_count() { return wfp::control::engine_objects().filters.size(); }

  // A connection held by the fixture (released by the tear-down).
  ConnObj* new_connection(UCHAR protocol = 6) {
    ConnectionInfo info{};
    info.protocol = protocol;
    info.outbound = 1;
    return new_connection(info);
  }
  ConnObj* new_connection(const ConnectionInfo& info, const ConnClientInfo* client = nullptr) {
    ConnObj* connection = nullptr;
    EXPECT_EQ(CreateConnection(&info, client, &connection), STATUS_SUCCESS);
    if (connection != nullptr) {
      held_.push_back(connection);
      callout_state().connections.push_back({connection->flow_cookie, connection});
    }
    return connection;
  }
  // Gives up the fixture's reference: the object is the test's to release.
  void forget(ConnObj* connection) { std::erase(held_, connection); }

  // A flow made at ALE_FLOW_ESTABLISHED_V4, with the connection's inspection slot on it.
  UINT64 connect_flow(ConnObj* connection) {
    wfp::control::ClassifyRequest request;
    request.layer_key = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4;
    request.layer_id = FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4;
    const UINT64 flow = wfp::control::classify(request).flow_id;
    EXPECT_EQ(
        AssociateConnectionFlowContext(connection, kConnStreamInspectionSlot, flow, FWPS_LAYER_STREAM_V4, callout_id_),
        STATUS_SUCCESS);
    return flow;
  }

  // The connection's virtual connection, made as the connection lists make it (the installed
  // manager double holds the connection through its control until it is closed): its cookie, 0
  // when the creation failed.
  static ULONG64 open_vconn(ConnObj* connection) {
    ULONG64 cookie = 0;
    ULONG notify_status = 0;
    EXPECT_EQ(VconnCreateConnection(connection->info.protocol, &connection->info.local, &connection->info.remote,
                                    connection->info.outbound, 0, 0, &connection->client, connection->vconn_kind, 0,
                                    &connection->control, nullptr, &cookie, &notify_status, nullptr),
              STATUS_SUCCESS);
    return cookie;
  }

  // A packet of `size` bytes (each the low byte of its offset plus `seed`) with those flags.
  static VconnAppPacketData* new_packet(size_t size, ULONG flags, UCHAR seed = 0) {
    VconnAppPacketData* packet = nullptr;
    EXPECT_EQ(CreatePreallocatedVconnAppPacketData(size, (flags & kVconnPacketInbound) != 0, &packet), STATUS_SUCCESS);
    if (packet == nullptr) return nullptr;
    for (size_t i = 0; i < size; ++i) packet->data[i] = static_cast<UCHAR>(i + seed);
    *packet->ops->flags(packet) = flags;
    return packet;
  }

  // Gives the packet to the connection as the virtual-connection manager does, and drops the
  // caller's reference.
  static NTSTATUS inject(ConnObj* connection, VconnAppPacketData* packet) {
    NTSTATUS status = connection->control.ops->inject_data(&connection->control, packet, 0);
    packet->ops->release(packet);
    return status;
  }
  static NTSTATUS inject(ConnObj* connection, size_t size, ULONG flags, UCHAR seed = 0) {
    return inject(connection, new_packet(size, flags, seed));
  }

  static LONG queued(ConnObj* connection, ULONG direction) {
    recursive_spinlock_acquire(&connection->lock);
    LONG bytes = connection->queued_bytes[direction];
    recursive_spinlock_release(&connection->lock);
    return bytes;
  }
  static ULONG incoming_state(ConnObj* connection) {
    recursive_spinlock_acquire(&connection->lock);
    ULONG state = connection->incoming_state;
    recursive_spinlock_release(&connection->lock);
    return state;
  }

  static LONG live_objects(const char* tag) { return connection_testing::live_objects(tag); }
  // Every allocation so far: from the pool, and from the lookaside lists of the table's allocators.
  static uint64_t allocations() {
    uint64_t total = 0;
    for (const km::control::TagStats& stats : km::control::pool_stats()) total += stats.allocations;
    for (const char* tag : module_table()) {
      FixedAlloc* allocator = mem_testing::registered_fixed_alloc(tag);
      if (allocator != nullptr) total += mem_testing::lookaside_of(allocator).TotalAllocates;
    }
    return total;
  }

  size_t count_lines(const std::string& text) const {
    size_t found = 0;
    for (const std::string& line : debug_lines()) found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
  }

  UINT32 callout_id() const { return callout_id_; }

 private:
  ULONG saved_mask_ = 0;
  std::vector<const AutoInitEntry*> table_;
  bool started_ = false;
  char device_ = 0;
  UINT32 callout_id_ = 0;
  std::vector<ConnObj*> held_;
};

}  // namespace connection_testing
