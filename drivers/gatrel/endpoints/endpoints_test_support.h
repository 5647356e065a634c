// What the tests of the endpoint-table monitor and the endpoint owners share: Gatrel loaded as the
// system loads it on a system of the case's profile, NETIO.SYS's table read watched, the monitor's
// publications recorded, processes that own endpoints, and classifications at the resource layers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/subscription_points.h"
#include "endpoints/endpoint_owners.h"
#include "endpoints/nsi_monitor.h"
#include "hostsim/layer_values.h"
#include "hostsim/simulator.h"
#include "km/control/modules.h"
#include "km/control/process.h"
#include "netio/control/endpoints.h"
#include "netio/nsi.h"
#include "settings/gatrel_test_support.h"
#include "testing/kernel/process_fixtures.h"
#include "wfp/control/engine.h"
#include "wfp/control/os_profile.h"
#include "wfp/wfp_objects.h"

namespace endpoints_testing {

using hostsim::Endpoint;
using hostsim::LayerKind;
using hostsim::Protocol;
using netio::control::SocketAddress;

// Endpoint entries as the snapshots hold them.
inline NsiEndpointEntry nsi_entry(ULONG pid, ULONG protocol, USHORT family, USHORT port) {
  NsiEndpointEntry entry{};
  entry.process_id = pid;
  entry.protocol = protocol;
  entry.local[0] = static_cast<UCHAR>(family);
  entry.local[2] = static_cast<UCHAR>(port >> 8);
  entry.local[3] = static_cast<UCHAR>(port);
  return entry;
}
inline NsiEndpointEntry nsi_v4_entry(ULONG pid, ULONG protocol, std::array<UCHAR, 4> address, USHORT port) {
  NsiEndpointEntry entry = nsi_entry(pid, protocol, 2, port);
  std::memcpy(entry.local + 4, address.data(), address.size());
  return entry;
}
inline NsiEndpointEntry nsi_v6_entry(ULONG pid, ULONG protocol, std::array<UCHAR, 16> address, USHORT port) {
  NsiEndpointEntry entry = nsi_entry(pid, protocol, 23, port);
  std::memcpy(entry.local + 8, address.data(), address.size());
  return entry;
}
inline bool in_memory_order(const NsiEndpointEntry& a, const NsiEndpointEntry& b) {
  return std::memcmp(&a, &b, sizeof(NsiEndpointEntry)) < 0;
}

// 14.851 s, the monitor's period, in 100-nanosecond units.
constexpr platform::Time kMonitorPeriod = 148510000;

// NETIO.SYS's read routine wrapped, so that a case counts the reads and sees their entry sizes; the
// wrapper forwards to the stand-in's routine. Installed before Gatrel looks the routine up.
struct TableReads {
  std::atomic<int> tcp{0};
  std::atomic<int> udp{0};
  std::mutex mutex;
  std::vector<ULONG> tcp_dynamic_sizes;
  NsiAllocateAndGetTableFn forward = nullptr;
  // Runs once right after the next successful UDP read (the last read of a snapshot).
  std::function<void()> after_udp_read;

  std::vector<ULONG> dynamic_sizes() {
    std::lock_guard lock(mutex);
    return tcp_dynamic_sizes;
  }
};

inline TableReads& table_reads() {
  static TableReads reads;
  return reads;
}

inline NTSTATUS counting_read(ULONG store, const NPI_MODULEID* module_id, ULONG table_id, PVOID* keys, ULONG key_size,
                              PVOID* read_write, ULONG read_write_size, PVOID* dynamic_part, ULONG dynamic_size,
                              PVOID* static_part, ULONG static_size, ULONG* count, ULONG flags) {
  TableReads& reads = table_reads();
  const bool tcp = table_id == kNsiTcpConnectionTable;
  if (tcp) {
    std::lock_guard lock(reads.mutex);
    reads.tcp_dynamic_sizes.push_back(dynamic_size);
  }
  const NTSTATUS status = reads.forward(store, module_id, table_id, keys, key_size, read_write, read_write_size,
                                        dynamic_part, dynamic_size, static_part, static_size, count, flags);
  if (!NT_SUCCESS(status)) return status;
  (tcp ? reads.tcp : reads.udp).fetch_add(1);
  if (!tcp && reads.after_udp_read) std::exchange(reads.after_udp_read, nullptr)();
  return status;
}

inline void watch_table_reads() {
  TableReads& reads = table_reads();
  reads.tcp = 0;
  reads.udp = 0;
  reads.tcp_dynamic_sizes.clear();
  reads.after_udp_read = nullptr;
  reads.forward = reinterpret_cast<NsiAllocateAndGetTableFn>(
      km::control::module_export(kNetioModuleFileName, "NsiAllocateAndGetTable"));
  ASSERT_NE(reads.forward, nullptr);
  ASSERT_TRUE(km::control::set_module_export(kNetioModuleFileName, "NsiAllocateAndGetTable",
                                             reinterpret_cast<void*>(&counting_read)));
}

// One publication of the monitor, copied.
struct Change {
  std::vector<NsiEndpointEntry> previous;
  std::vector<NsiEndpointEntry> current;
  bool has_new = false;
};

// A subscriber of spNSILocalEndpointsMonitor for as long as it lives (Gatrel loaded).
class ChangeRecorder {
 public:
  ChangeRecorder() {
    EXPECT_EQ(SubscriptionPointSubscribe(&spNSILocalEndpointsMonitor, TRUE, record, this, &cookie_), STATUS_SUCCESS);
  }
  ~ChangeRecorder() { SubscriptionPointUnsubscribe(&spNSILocalEndpointsMonitor, cookie_); }
  ChangeRecorder(const ChangeRecorder&) = delete;
  ChangeRecorder& operator=(const ChangeRecorder&) = delete;

  std::vector<Change> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  static VOID record(PVOID event_data, PVOID context) {
    const auto* event = static_cast<const NsiEndpointsChange*>(event_data);
    auto* self = static_cast<ChangeRecorder*>(context);
    Change change;
    change.previous.assign(event->previous_entries, event->previous_entries + event->previous_count);
    change.current.assign(event->new_entries, event->new_entries + event->new_count);
    change.has_new = event->new_sequence != kNsiNoNewSnapshot;
    std::lock_guard lock(self->mutex_);
    self->changes_.push_back(std::move(change));
  }

  ULONG64 cookie_ = 0;
  std::mutex mutex_;
  std::vector<Change> changes_;
};

// Gatrel's callouts at the optional layers, for a profile that lacks some of them.
inline std::vector<wfp::control::CalloutLayer> gatrel_optional_callouts() {
  std::vector<wfp::control::CalloutLayer> callouts;
  for (const WfpCalloutDescriptor* d :
       {&g_AleResourceReleaseV4Callout, &g_AleResourceReleaseV6Callout, &g_AleEndpointClosureV4Callout,
        &g_AleEndpointClosureV6Callout, &g_OutboundMACFrameNativeCallout, &g_InboundMACFrameNativeCallout}) {
    callouts.push_back({d->calloutKey, *d->layerKey});
  }
  return callouts;
}

inline wfp::control::OsProfile without_resource_release() { return *wfp::control::named_os_profile("6.0.6002"); }

// A resource assignment or release as the stack classifies it.
struct ResourceEvent {
  LayerKind kind = LayerKind::kResourceAssignment;
  Protocol protocol = Protocol::kUdp;
  std::string local = "10.0.0.5:53";
  ULONG_PTR process_id = 0;    // none when 0
  UINT64 endpoint_handle = 0;  // none when 0
};

inline wfp::control::ClassifyVerdict classify(const ResourceEvent& event) {
  hostsim::ConnectionFacts facts;
  facts.protocol = event.protocol;
  facts.local = *Endpoint::parse(event.local);
  const USHORT family = facts.local.address.family;
  hostsim::LayerValues values(event.kind, facts);
  wfp::control::ClassifyRequest request;
  request.layer_key = hostsim::layer_key(event.kind, family);
  request.layer_id = hostsim::layer_id(event.kind, family);
  request.fields = values.fields();
  FWPS_INCOMING_METADATA_VALUES0& metadata = request.metadata;
  if (event.process_id != 0) {
    metadata.currentMetadataValues |= FWPS_METADATA_FIELD_PROCESS_ID;
    metadata.processId = event.process_id;
  }
  if (event.endpoint_handle != 0) {
    metadata.currentMetadataValues |= FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE;
    metadata.transportEndpointHandle = event.endpoint_handle;
  }
  return wfp::control::classify(request);
}

inline ResourceEvent assignment(Protocol protocol, std::string local, ULONG_PTR process_id, UINT64 handle) {
  return {LayerKind::kResourceAssignment, protocol, std::move(local), process_id, handle};
}
inline ResourceEvent release(Protocol protocol, std::string local, ULONG_PTR process_id, UINT64 handle) {
  return {LayerKind::kResourceRelease, protocol, std::move(local), process_id, handle};
}

// The owner of a local address as request 0 finds it in the store.
struct Owner {
  NTSTATUS status;
  UCHAR direction;
  ConnClientInfo outbound;
  ConnClientInfo inbound;
};

inline NetAddr local_addr(Protocol protocol, const std::string& text) {
  const Endpoint endpoint = *Endpoint::parse(text);
  NetAddr address{};
  address.family = endpoint.address.family;
  address.protocol = static_cast<UCHAR>(protocol);
  address.port = endpoint.port;
  if (address.family == kNetAddrFamilyIPv4) {
    const UINT32 value = endpoint.address.v4_host_order();
    std::memcpy(address.address, &value, sizeof value);
  } else {
    std::memcpy(address.address, endpoint.address.bytes.data(), kNetAddrBytes);
  }
  return address;
}

inline Owner owner_of(Protocol protocol, const std::string& local, UCHAR default_direction = 0) {
  const NetAddr address = local_addr(protocol, local);
  Owner owner{};
  owner.status = FindWfpResClientInfo(&address, default_direction, &owner.outbound, &owner.inbound, &owner.direction);
  return owner;
}

// The process a found owner names (in whichever record the direction chose).
inline ULONG owner_pid(const Owner& owner) {
  return owner.direction != 0 ? owner.outbound.process_id : owner.inbound.process_id;
}

// Gatrel not loaded yet on a system of the case's profile, with two processes that own endpoints
// and NETIO.SYS's reads watched; load() loads it. The tear-down drops the recorder, ends the
// processes and unloads Gatrel.
class EndpointsTest : public gatrel_testing::GatrelTest {
 protected:
  bool filter_engine_running() const override { return true; }
  virtual wfp::control::OsProfile os_profile() const { return {}; }

  void SetUp() override {
    GatrelTest::SetUp();
    wfp::control::apply_os_profile(os_profile(), gatrel_optional_callouts());
    watch_table_reads();
    km::control::ProcessSpec spec;
    spec.image_file = u"C:\\Program Files\\Server\\server.exe";
    server_ = std::make_unique<testing_support::TestProcess>(spec);
    spec.image_file = u"C:\\Program Files\\Client\\client.exe";
    client_ = std::make_unique<testing_support::TestProcess>(spec);
    ASSERT_NE(server_->get(), nullptr);
    ASSERT_NE(client_->get(), nullptr);
  }

  void TearDown() override {
    recorder_.reset();
    simulator_.reset();
    server_.reset();
    client_.reset();
    GatrelTest::TearDown();
    table_reads().after_udp_read = nullptr;
  }

  void load() { ASSERT_EQ(load_gatrel(), STATUS_SUCCESS); }
  void unload() {
    recorder_.reset();
    if (driver()->DriverUnload == nullptr) open_unload_gate();
    ASSERT_EQ(unload_gatrel(), STATUS_SUCCESS);
  }

  // The host simulator, playing the network for the rest of the case (before Gatrel loads too).
  hostsim::Simulator& simulator() {
    if (simulator_ == nullptr) simulator_ = std::make_unique<hostsim::Simulator>();
    return *simulator_;
  }
  hostsim::SocketResult bind(ULONG pid, Protocol protocol, const char* local, bool listening = false) {
    return simulator().bind(pid, protocol, *Endpoint::parse(local), listening);
  }

  ChangeRecorder& record_changes() {
    recorder_ = std::make_unique<ChangeRecorder>();
    return *recorder_;
  }

  ULONG server_pid() const { return static_cast<ULONG>(server_->id()); }
  ULONG client_pid() const { return static_cast<ULONG>(client_->id()); }
  void end_server() { server_.reset(); }

  static netio::control::EntryId udp_socket(ULONG pid, SocketAddress local) {
    return netio::control::add_udp_entry({local, pid});
  }
  static netio::control::EntryId tcp_listener(ULONG pid, SocketAddress local) {
    netio::control::TcpEntry entry;
    entry.local = local;
    entry.process_id = pid;
    entry.state = netio::control::TcpState::kListen;
    return netio::control::add_tcp_entry(entry);
  }

  size_t lines_with(std::string_view text) const { return count_lines_containing(text); }
  // Gatrel's lines that report a failure.
  std::vector<std::string> gatrel_failures() const {
    std::vector<std::string> found;
    for (const std::string& line : debug_lines()) {
      if (line.starts_with("[Gatrel]") && line.find("failed") != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::unique_ptr<testing_support::TestProcess> server_;
  std::unique_ptr<testing_support::TestProcess> client_;
  std::unique_ptr<ChangeRecorder> recorder_;
  std::unique_ptr<hostsim::Simulator> simulator_;
};

}  // namespace endpoints_testing
