// What the tests of held ALE classifications share: a kernel whose filtering engine runs, the
// connection module and this module started as the module table starts them, the manager's double,
// a transport injection handle, and two callouts of the test's own that pend what they classify
// the way the ALE callouts do (a connect and a receive-accept, IPv4), with the connections and
// packets they classify.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ale/ale_pending.h"
#include "ale_pending_internal.h"
#include "connections/connection_lists_test_support.h"
#include "km/kformat.h"
#include "ndis/control/shapes.h"
#include "testing/common/log_mask.h"
#include "wfp/control/pend.h"
#include "wfp/control/transport_injection.h"

namespace ale_testing {

using conn_lists_testing::kTcp;
using conn_lists_testing::kUdp;

// Keys under which SetUp registers the test's connect callout, its receive-accept callout and
// their sublayer.
inline const GUID kConnectCalloutKey = {0x6c0a11f0, 0x5eed, 0x4c0b, {0x9a, 0x51, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61}};
inline const GUID kAcceptCalloutKey = {0x6c0a11f1, 0x5eed, 0x4c0b, {0x9a, 0x51, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61}};
inline const GUID kAleSubLayerKey = {0x6c0a11f2, 0x5eed, 0x4c0b, {0x9a, 0x51, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61}};

// The endpoints of every classification: 192.0.2.10:50000 here, 198.51.100.7:53 there.
constexpr UINT32 kLocalAddress = 0xC000020A;
// Host order, as the IPv4 condition values carry it; network_bytes(kRemoteAddress) gives {198, 51,
// 100, 7}.
constexpr UINT32 kRemoteAddress = 0xC6336407;
constexpr UINT16 kLocalPort = 50000;
constexpr UINT16 kRemotePort = 53;
// Transport endpoint handle of each connect request; the driver's FindReauthorizedPacketOwner
// matches pended packets by such a handle.
constexpr UINT64 kEndpoint = 0x1000;
constexpr UINT64 kProcessId = 1234;
constexpr ULONG kCompartment = 1;
// Receive-accept: where the packet was delivered.
constexpr UINT32 kInterfaceIndex = 7;
constexpr UINT32 kSubInterfaceIndex = 9;
// Header sizes of received(): a 0x45 IPv4 header has no options, and a UDP header is always 8
// bytes.
constexpr UINT32 kIpHeaderSize = 20;
constexpr UINT32 kUdpHeaderSize = 8;

// The bytes of the IPv4 address kept in network order.
inline std::vector<UCHAR> network_bytes(UINT32 host_order) {
  // Most significant byte first: 0xC000020A becomes {192, 0, 2, 10}.
  return {static_cast<UCHAR>(host_order >> 24), static_cast<UCHAR>(host_order >> 16),
          static_cast<UCHAR>(host_order >> 8), static_cast<UCHAR>(host_order)};
}

// One re-authorization the callouts saw.
struct Reauthorization {
  USHORT layer;
  // The thread that ran the re-authorizing classify, so a test can tell inline re-authorization
  // from one on another thread.
  PKTHREAD thread;
  FWP_ACTION_TYPE action;
  // Comparing this with the injections after the classify returns shows whether a re-injection
  // happened inside the callout or after it.
  size_t injections_before;   // transport injections made before it
  bool found_owner;           // FindReauthorizedPacketOwner on this thread named the connection
};

// What the test callouts do and saw. A first classification pends for `owner`; a connect's
// re-authorization tells the pending module (unless `skip`, or naming no connection with
// `anonymous`) and answers by the owner's access state.
struct AleCallouts {
  // Connection that the next first classification pends for; at re-authorization its access state
  // picks the answer.
  std::atomic<ConnObj*> owner{nullptr};
  std::atomic<bool> skip{false};
  std::atomic<bool> anonymous{false};
  // Guards only the three vectors; the flags above are atomics and are read without it.
  std::mutex mutex;
  // One entry for each first classification, failures included.
  std::vector<NTSTATUS> pend_statuses;
  std::vector<ALEPendedPacket*> packets;  // a reference each, released by the fixture
  std::vector<Reauthorization> reauthorizations;

  // Forgets packet pointers without releasing them, so their references must already be gone.
  // TearDown runs release_packets before it for this.
  void reset() {
    owner = nullptr;
    skip = false;
    anonymous = false;
    std::lock_guard lock(mutex);
    pend_statuses.clear();
    packets.clear();
    reauthorizations.clear();
  }
  // Returns a copy taken under the lock, so a test can inspect it while callouts still run on
  // other threads.
  std::vector<Reauthorization> seen() {
    std::lock_guard lock(mutex);
    return reauthorizations;
  }
};

// One state for all tests. The classify functions get no context of their own, so they and the
// fixture meet here; it is built on first use.
inline AleCallouts& callouts() {
  static AleCallouts state;
  return state;
}

// An index past valueCount, or a field that is not UINT32, reads as a first classification.
// fill_endpoints sets the flags to 0, which is such a case.
inline bool is_reauthorization(const FWPS_INCOMING_VALUES0* values, UINT32 flags_position) {
  return flags_position < values->valueCount && values->incomingValue[flags_position].value.type == FWP_UINT32 &&
         (values->incomingValue[flags_position].value.uint32 & FWP_CONDITION_FLAG_IS_REAUTHORIZE) != 0;
}

// Only a refused connection blocks; unchecked and allowed both permit, as does a missing
// connection.
inline FWP_ACTION_TYPE decision_of(ConnObj* connection) {
  if (connection == nullptr) return FWP_ACTION_PERMIT;
  return ReadNoFence(reinterpret_cast<LONG volatile*>(&connection->access_state)) ==
                 static_cast<LONG>(kConnAccessRefused)
             ? FWP_ACTION_BLOCK
             : FWP_ACTION_PERMIT;
}

// On success the classification is absorbed as a block and loses its write right, so nothing after
// it can change the answer. The packet WFPPendOperation hands back carries a reference, which the
// fixture keeps in packets.
inline void pend_classification(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata,
                                void* layer_data, FWPS_CLASSIFY_OUT0* out) {
  AleCallouts& c = callouts();
  ALEPendedPacket* packet = nullptr;
  const NTSTATUS status = WFPPendOperation(c.owner.load(), values, metadata, layer_data, out, &packet);
  {
    std::lock_guard lock(c.mutex);
    c.pend_statuses.push_back(status);
    if (packet != nullptr) c.packets.push_back(packet);
  }
  // The caller has already set a permit whenever writing was allowed.
  if (!NT_SUCCESS(status)) return;  // the permit stands
  out->actionType = FWP_ACTION_BLOCK;
  out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
  out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
}

inline void record_reauthorization(USHORT layer, FWP_ACTION_TYPE action, bool found_owner) {
  AleCallouts& c = callouts();
  // Counted before taking the mutex, at the moment the callout answers.
  const size_t injections = wfp::control::transport_injections().size();
  std::lock_guard lock(c.mutex);
  c.reauthorizations.push_back({layer, KeGetCurrentThread(), action, injections, found_owner});
}

inline void connect_classify(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata,
                             void* layer_data, const FWPS_FILTER0*, UINT64, FWPS_CLASSIFY_OUT0* out) {
  // Permit first, so a connect whose pend fails still goes through.
  if ((out->rights & FWPS_RIGHT_ACTION_WRITE) != 0) out->actionType = FWP_ACTION_PERMIT;
  AleCallouts& c = callouts();
  if (!is_reauthorization(values, FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS)) {
    pend_classification(values, metadata, layer_data, out);
    return;
  }
  ConnObj* owner = c.owner.load();
  // With no endpoint and no info, only a packet whose completion is running on this thread can
  // match. The reference is released at once; only the comparison with owner is recorded.
  ConnObj* found = FindReauthorizedPacketOwner(0, nullptr);
  obj_release(found);
  // With anonymous set, the notification names no connection, so only a packet completing on this
  // thread can be found.
  NotifyPendedPacketReauthorized(c.anonymous ? nullptr : owner, c.skip ? TRUE : FALSE);
  const FWP_ACTION_TYPE action = decision_of(owner);
  out->actionType = action;
  record_reauthorization(FWPS_LAYER_ALE_AUTH_CONNECT_V4, action, found != nullptr && found == owner);
}

// A receive-accept re-authorization only answers: it neither notifies the pending module nor looks
// for an owner, so found_owner is always false.
inline void accept_classify(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata,
                            void* layer_data, const FWPS_FILTER0*, UINT64, FWPS_CLASSIFY_OUT0* out) {
  if ((out->rights & FWPS_RIGHT_ACTION_WRITE) != 0) out->actionType = FWP_ACTION_PERMIT;
  if (!is_reauthorization(values, FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_FLAGS)) {
    pend_classification(values, metadata, layer_data, out);
    return;
  }
  const FWP_ACTION_TYPE action = decision_of(callouts().owner.load());
  out->actionType = action;
  record_reauthorization(FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4, action, false);
}

// Every filter add or delete notification is accepted.
inline NTSTATUS ale_notify(FWPS_CALLOUT_NOTIFY_TYPE, const GUID*, const FWPS_FILTER0*) { return STATUS_SUCCESS; }

// Each helper gives a zeroed FWP_VALUE0 with its type tag set to match the member it fills.
inline FWP_VALUE0 uint8_value(UINT8 v) {
  FWP_VALUE0 value{};
  value.type = FWP_UINT8;
  value.uint8 = v;
  return value;
}
inline FWP_VALUE0 uint16_value(UINT16 v) {
  FWP_VALUE0 value{};
  value.type = FWP_UINT16;
  value.uint16 = v;
  return value;
}
inline FWP_VALUE0 uint32_value(UINT32 v) {
  FWP_VALUE0 value{};
  value.type = FWP_UINT32;
  value.uint32 = v;
  return value;
}

// The module table of the connection tests, with this module's registrations in their places.
inline std::vector<const char*> ale_module_table() {
  std::vector<const char*> names;
  // Copies the connection tests' table and inserts each of this module's four names right after
  // its anchor name. For example, Initialize_ALEPending starts just after Initialize_ConnLists.
  for (const char* name : connection_testing::module_table()) {
    names.push_back(name);
    if (std::string(name) == "tcvp") names.push_back("tWpp");
    if (std::string(name) == "daConnectingFailedChecker") names.push_back("daALEPendingGC");
    if (std::string(name) == "Initialize_ConnLists") names.push_back("Initialize_ALEPending");
    if (std::string(name) == "tpConnectionIncomingStreamActions") names.push_back("stpAuthorizePending");
  }
  return names;
}

// Each test starts the module table on a kernel double, registers the two test callouts through a
// dynamic engine session, and enables pending. Tests drive classifications with classify_for and
// wait on held packets with wait_authorized.
class AlePendingTest : public testing_support::KernelTest {
 protected:
  // SetUp opens an engine and adds a sublayer, callouts and filters, all of which need a running
  // filtering engine.
  bool filter_engine_running() const override { return true; }

  // Runs before the module table starts: what the system should look like at driver start.
  virtual void before_start() {}
  // Runs once the module has stopped, before the kernel's checks.
  virtual void after_stop() {}

  void SetUp() override {
    KernelTest::SetUp();
    // Every level up to DBG2 is logged, so count_lines can find the driver's debug lines.
    saved_mask_ = common_testing::set_log_mask(LOG_LEVEL_ERR | LOG_LEVEL_WARN | LOG_LEVEL_INFO | LOG_LEVEL_DBG | LOG_LEVEL_DBG2);
    // Settings are zeroed before before_start, so whatever a subclass sets there is in place when
    // the modules start.
    WFPSettings = {};
    callouts().reset();
    before_start();

    table_ = mem_testing::registered_table(ale_module_table());
    // Equal sizes mean every name in the table resolved to a registered step.
    ASSERT_EQ(table_.size(), ale_module_table().size());
    AutoInitArgs arguments{nullptr, nullptr};
    ASSERT_EQ(process_auto_init_table(table_, AutoInitStepInit, &arguments, FALSE), STATUS_SUCCESS);
    // Lets TearDown run the cleanup step only for a table that did start.
    started_ = true;
    manager_.emplace();

    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, &gWFPLayers.injectionHandle),
              STATUS_SUCCESS);
    FWPM_SESSION0 session{};
    // Objects added in a dynamic session go away when its engine handle is closed.
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &gWFPLayers.engineHandle),
              STATUS_SUCCESS);
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = kAleSubLayerKey;
    sublayer.displayData.name = const_cast<WCHAR*>(u"ale pending");
    ASSERT_EQ(FwpmSubLayerAdd0(gWFPLayers.engineHandle, &sublayer, nullptr), STATUS_SUCCESS);
    register_callout(kConnectCalloutKey, connect_classify, FWPM_LAYER_ALE_AUTH_CONNECT_V4, &connect_id_);
    register_callout(kAcceptCalloutKey, accept_classify, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, &accept_id_);
    // Enabled last, once both callouts and their filters exist.
    ASSERT_EQ(WFPSetPendingEnabled(TRUE), STATUS_SUCCESS);
  }

  void TearDown() override {
    // Held completions are released first, so no completion is still pending while the references
    // and modules below go away.
    wfp::control::set_completion_mode(wfp::control::CompletionMode::kInsideCall);
    wfp::control::release_held_completions();
    release_packets();
    for (ConnObj* connection : connections_) obj_release(connection);
    connections_.clear();
    manager_.reset();
    // Cleanup runs after the fixture has released its packets and connections.
    if (started_) process_auto_init_table(table_, AutoInitStepCleanup, nullptr, TRUE);
    // Buffers are freed only after the packets and modules that used them are gone.
    lists_.clear();
    if (gWFPLayers.engineHandle != nullptr) {
      EXPECT_EQ(FwpmEngineClose0(gWFPLayers.engineHandle), STATUS_SUCCESS);
    }
    gWFPLayers.engineHandle = nullptr;
    // An id of 0 means that registration never happened.
    for (UINT32 id : {connect_id_, accept_id_}) {
      if (id != 0) {
        EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS);
      }
    }
    if (gWFPLayers.injectionHandle != nullptr) {
      EXPECT_EQ(FwpsInjectionHandleDestroy0(gWFPLayers.injectionHandle), STATUS_SUCCESS);
    }
    gWFPLayers.injectionHandle = nullptr;
    callouts().reset();
    WFPSettings = {};
    common_testing::set_log_mask(saved_mask_);
    after_stop();
    KernelTest::TearDown();
  }

  // Valid only between SetUp, which emplaces the double, and TearDown, which resets it.
  vconn_testing::VconnManagerDouble& manager() { return *manager_; }

  // A connection held by the fixture, its client filled (or not), decided as given.
  ConnObj* new_connection(ULONG access_state, UCHAR protocol = kUdp, bool client_filled = true) {
    // Its endpoints are the same as those of every classification request here. The fixture keeps
    // the creation reference until TearDown. Writing access_state directly sets the decision
    // without any inspection. Returns null, with the failure recorded, when creation fails.
    ConnectionInfo info = conn_lists_testing::connection_info(
        conn_lists_testing::ipv4(192, 0, 2, 10, kLocalPort, protocol),
        conn_lists_testing::ipv4(198, 51, 100, 7, kRemotePort, protocol));
    ConnClientInfo client{};
    client.filled = client_filled ? 1 : 0;
    client.process_id = static_cast<ULONG>(kProcessId);
    ConnObj* connection = nullptr;
    EXPECT_EQ(CreateConnection(&info, client_filled ? &client : nullptr, &connection), STATUS_SUCCESS);
    if (connection == nullptr) return nullptr;
    connection->access_state = access_state;
    connections_.push_back(connection);
    return connection;
  }

  // A UDP datagram as the connect sees it: a list over the payload.
  NET_BUFFER_LIST* datagram(const std::string& payload) {
    // lists_ is a deque, so lists built earlier keep their addresses when more are added.
    return lists_.emplace_back(ndis::control::single_list(payload)).first();
  }
  // A received UDP packet as the receive-accept sees it: the data past the IPv4 and UDP headers,
  // which lie before the data offset (after `leading` bytes of their own), split over MDLs at
  // `splits`.
  NET_BUFFER_LIST* received(const std::string& payload, ULONG leading = 0, std::vector<ULONG> splits = {}) {
    std::string headers(leading, 'x');
    // Total length sits only in byte 3, so the payload must stay under 228 bytes; "abc" gives
    // 20+8+3=31. Checksum bytes 0x12 0x34 are nonzero, so FixIPv4HeaderChecksum leaves the header
    // unchanged. Source is the remote address and destination the local one, as on an inbound
    // packet.
    const UCHAR ip[kIpHeaderSize] = {0x45, 0, 0, static_cast<UCHAR>(kIpHeaderSize + kUdpHeaderSize + payload.size()),
                                     0,    1, 0, 0, 64, kUdp, 0x12, 0x34, 198, 51, 100, 7, 192, 0, 2, 10};
    headers.append(reinterpret_cast<const char*>(ip), sizeof ip);
    // Ports are big-endian: source {0, 53} is kRemotePort, and destination 0xC350 is 50000,
    // kLocalPort. The length covers the header and the payload.
    const UCHAR udp[kUdpHeaderSize] = {0, kRemotePort, 0xC3, 0x50, 0, static_cast<UCHAR>(8 + payload.size()), 0, 0};
    headers.append(reinterpret_cast<const char*>(udp), sizeof udp);
    return lists_.emplace_back(std::vector<ndis::control::NetBufferListShape>{
                                   {{ndis::control::net_buffer(payload, headers, std::move(splits))}}})
        .first();
  }

  // Where a layer keeps the values every classification here carries.
  struct EndpointFields {
    // Indices into a layer's field array; count is its size, the layer's MAX value.
    UINT32 count;
    UINT32 local_address;
    UINT32 remote_address;
    UINT32 local_port;
    UINT32 remote_port;
    UINT32 protocol;
    UINT32 flags;
  };
  static void fill_endpoints(wfp::control::ClassifyRequest& r, const EndpointFields& at, UCHAR protocol) {
    // Sizing to count keeps every index valid. Flags 0 make the request a first classification.
    r.fields.resize(at.count);
    r.fields[at.local_address].value = uint32_value(kLocalAddress);
    r.fields[at.remote_address].value = uint32_value(kRemoteAddress);
    r.fields[at.local_port].value = uint16_value(kLocalPort);
    r.fields[at.remote_port].value = uint16_value(kRemotePort);
    r.fields[at.protocol].value = uint8_value(protocol);
    r.fields[at.flags].value = uint32_value(0);
  }

  // A connect of the connection's endpoints, with the datagram as layer data (TCP: none).
  static wfp::control::ClassifyRequest connect_request(UCHAR protocol, NET_BUFFER_LIST* data) {
    wfp::control::ClassifyRequest r;
    r.layer_key = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    r.layer_id = FWPS_LAYER_ALE_AUTH_CONNECT_V4;
    r.processor = 1;
    fill_endpoints(r, {FWPS_FIELD_ALE_AUTH_CONNECT_V4_MAX, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS,
                       FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_PORT,
                       FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL,
                       FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS},
                   protocol);
    // The completion handle flag is needed, since a pend requires the completion handle.
    r.metadata.currentMetadataValues = FWPS_METADATA_FIELD_PROCESS_ID | FWPS_METADATA_FIELD_COMPARTMENT_ID |
                                       FWPS_METADATA_FIELD_COMPLETION_HANDLE |
                                       FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE |
                                       FWPS_METADATA_FIELD_REMOTE_SCOPE_ID;
    r.metadata.processId = kProcessId;
    r.metadata.compartmentId = kCompartment;
    r.metadata.transportEndpointHandle = kEndpoint;
    r.metadata.remoteScopeId = 3;
    r.layer_data = data;
    return r;
  }

  // arrival_interface may differ from kInterfaceIndex, so a test can set where the packet arrived
  // apart from where it was delivered.
  static wfp::control::ClassifyRequest accept_request(NET_BUFFER_LIST* packet, ULONG arrival_interface) {
    wfp::control::ClassifyRequest r;
    r.layer_key = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
    r.layer_id = FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
    r.processor = 2;
    fill_endpoints(r, {FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_MAX, FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_LOCAL_ADDRESS,
                       FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_REMOTE_ADDRESS,
                       FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_LOCAL_PORT,
                       FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_REMOTE_PORT,
                       FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_PROTOCOL, FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_FLAGS},
                   kUdp);
    r.fields[FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_INTERFACE_INDEX].value = uint32_value(kInterfaceIndex);
    r.fields[FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_SUB_INTERFACE_INDEX].value = uint32_value(kSubInterfaceIndex);
    r.fields[FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_ARRIVAL_INTERFACE_INDEX].value = uint32_value(arrival_interface);
    // Header sizes tell the driver how far the IPv4 and UDP headers lie before the data offset;
    // the direction is marked inbound.
    r.metadata.currentMetadataValues = FWPS_METADATA_FIELD_PROCESS_ID | FWPS_METADATA_FIELD_COMPARTMENT_ID |
                                       FWPS_METADATA_FIELD_COMPLETION_HANDLE | FWPS_METADATA_FIELD_IP_HEADER_SIZE |
                                       FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE |
                                       FWPS_METADATA_FIELD_PACKET_DIRECTION;
    r.metadata.processId = kProcessId;
    r.metadata.compartmentId = kCompartment;
    r.metadata.ipHeaderSize = kIpHeaderSize;
    r.metadata.transportHeaderSize = kUdpHeaderSize;
    r.metadata.packetDirection = FWP_DIRECTION_INBOUND;
    r.layer_data = packet;
    return r;
  }

  // Classifies for `owner`; the packet the callout pended (the fixture holds a reference), or null.
  ALEPendedPacket* classify_for(ConnObj* owner, const wfp::control::ClassifyRequest& request,
                                wfp::control::ClassifyVerdict* verdict = nullptr) {
    // Set before classifying, so the pend and any re-authorization use this owner.
    callouts().owner = owner;
    const size_t before = packet_count();
    wfp::control::ClassifyVerdict result = wfp::control::classify(request);
    if (verdict != nullptr) *verdict = result;
    std::lock_guard lock(callouts().mutex);
    // A pend shows up as growth of packets. The returned packet stays listed, and TearDown
    // releases it unless release_packet is called first.
    return callouts().packets.size() > before ? callouts().packets.back() : nullptr;
  }

  static size_t packet_count() {
    std::lock_guard lock(callouts().mutex);
    return callouts().packets.size();
  }
  static NTSTATUS last_pend_status() {
    std::lock_guard lock(callouts().mutex);
    // Success when nothing has been recorded yet.
    return callouts().pend_statuses.empty() ? STATUS_SUCCESS : callouts().pend_statuses.back();
  }

  // Waits until no authorization work item has the packet, and lets everything it started settle.
  void wait_authorized(ALEPendedPacket* packet) {
    ASSERT_NE(packet, nullptr);
    // Waits with no timeout, then run_until_idle lets the work the authorization started finish.
    EXPECT_EQ(KeWaitForSingleObject(ALEPendedPacketDoneEvent(packet), Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    run_until_idle();
  }

  // Gives up the fixture's reference on the packet.
  static void release_packet(ALEPendedPacket* packet) {
    {
      std::lock_guard lock(callouts().mutex);
      // Taken off the list first, so TearDown cannot release it a second time.
      std::erase(callouts().packets, packet);
    }
    obj_release(packet);
  }

  // Both readers take no fence and give snapshots.
  static LONG holds(ConnObj* connection) { return ReadNoFence(&connection->held_classifications); }
  static PVOID notify_of(ConnObj* connection) {
    return ReadPointerNoFence(reinterpret_cast<PVOID volatile*>(&connection->vconn_notify));
  }

  static std::vector<wfp::control::TransportInjectionInfo> injections() {
    return wfp::control::transport_injections();
  }

  size_t count_lines(const std::string& text) const {
    size_t found = 0;
    // Each log line counts once, however often the text appears in it.
    for (const std::string& line : debug_lines()) found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
  }
  // A pointer as the log lines print it ("%#p").
  static std::string pointer_text(const void* pointer) { return km::kformat("%#p", pointer); }

 private:
  void register_callout(const GUID& key, FWPS_CALLOUT_CLASSIFY_FN0 classify, const GUID& layer, UINT32* id) {
    // The address of device_ is passed as the device object.
    FWPS_CALLOUT0 callout{key, 0, classify, ale_notify, nullptr};
    ASSERT_EQ(FwpsCalloutRegister0(&device_, &callout, id), STATUS_SUCCESS);
    FWPM_CALLOUT0 managed{};
    managed.calloutKey = key;
    managed.displayData.name = const_cast<WCHAR*>(u"ale pending test");
    managed.applicableLayer = layer;
    ASSERT_EQ(FwpmCalloutAdd0(gWFPLayers.engineHandle, &managed, nullptr, nullptr), STATUS_SUCCESS);
    FWPM_FILTER0 filter{};
    filter.displayData.name = const_cast<WCHAR*>(u"ale pending test");
    filter.layerKey = layer;
    filter.subLayerKey = kAleSubLayerKey;
    // A terminating callout filter in the test's sublayer sends every classification at the layer
    // to the callout.
    filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
    filter.action.calloutKey = key;
    UINT64 filter_id = 0;
    ASSERT_EQ(FwpmFilterAdd0(gWFPLayers.engineHandle, &filter, nullptr, &filter_id), STATUS_SUCCESS);
  }

  void release_packets() {
    std::vector<ALEPendedPacket*> packets;
    {
      std::lock_guard lock(callouts().mutex);
      // Swapped out under the lock; the releases below run after the mutex is dropped.
      packets.swap(callouts().packets);
    }
    for (ALEPendedPacket* packet : packets) obj_release(packet);
  }

  ULONG saved_mask_ = 0;
  std::vector<const AutoInitEntry*> table_;
  bool started_ = false;
  char device_ = 0;
  UINT32 connect_id_ = 0;
  UINT32 accept_id_ = 0;
  // Optional, so it can be built after the modules start and destroyed before their cleanup.
  std::optional<vconn_testing::VconnManagerDouble> manager_;
  // The fixture's creation references, released in TearDown.
  std::vector<ConnObj*> connections_;
  std::deque<ndis::control::BuiltLists> lists_;
};

}  // namespace ale_testing
