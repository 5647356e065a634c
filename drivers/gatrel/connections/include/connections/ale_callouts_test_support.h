// What the tests of the ALE callouts share: Corbel and Gatrel running with the filtering engine, the
// virtual-connection manager's double scripted by the case, an application process and a second
// one, the host simulator playing lives through Gatrel's callouts, and single classifications of
// attempts that no life makes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostsim/layer_values.h"
#include "hostsim/simulator.h"
#include "km/km.h"
#include "settings/gatrel_test_support.h"
#include "testing/kernel/process_fixtures.h"
#include "testing/vconn_manager/vconn_manager_double.h"
#include "wfp/control/engine.h"
#include "wfp/control/pend.h"
#include "wfp/control/transport_injection.h"
#include "wfp/layers.h"

namespace ale_callouts_testing {

using hostsim::Direction;
using hostsim::Endpoint;
using hostsim::LayerKind;
using hostsim::Protocol;

inline std::vector<UINT8> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A case's name as GoogleTest takes it: blanks and commas become underscores.
inline std::string case_name(std::string_view name) {
  std::string text(name);
  for (char& ch : text) ch = ch == ' ' || ch == ',' ? '_' : ch;
  return text;
}

// The manager's answer to a creation `delay_ms` after it: an allowed connection, or a refused one.
inline vconn_testing::CreationScript answered_after(LONGLONG delay_ms, bool refuse = false) {
  vconn_testing::CreationScript script;
  script.async = vconn_testing::AsyncAnswer{delay_ms, refuse, false};
  return script;
}

// A creation whose answer never comes: the wait for it ends at the user-mode reply time-out.
inline vconn_testing::CreationScript never_answered() {
  vconn_testing::CreationScript script;
  script.async = vconn_testing::AsyncAnswer{0, false, true};
  return script;
}

// Transport injections of one direction since the kernel started.
inline size_t injections(wfp::control::TransportDirection direction) {
  size_t count = 0;
  for (const auto& injection : wfp::control::transport_injections()) count += injection.direction == direction;
  return count;
}

// Gatrel's "TraceMask" with every level, the manager's double installed, two processes; Gatrel is
// loaded by start(), after the case has put its settings. The tear-down ends the lives' simulator
// and the processes, unloads Gatrel and removes the double, in that order.
class AleCalloutsTest : public gatrel_testing::GatrelTest {
 protected:
  bool filter_engine_running() const override { return true; }

  void SetUp() override {
    GatrelTest::SetUp();
    manager_.emplace();
    km::control::ProcessSpec spec;
    spec.image_file = u"C:\\Program Files\\App\\app.exe";
    app_ = std::make_unique<testing_support::TestProcess>(spec);
    spec.image_file = u"C:\\Program Files\\Other\\other.exe";
    other_ = std::make_unique<testing_support::TestProcess>(spec);
    ASSERT_NE(app_->get(), nullptr);
    ASSERT_NE(other_->get(), nullptr);
  }

  void TearDown() override {
    simulator_.reset();
    app_.reset();
    other_.reset();
    if (driver() != nullptr) {
      if (driver()->DriverUnload == nullptr) open_unload_gate();
      EXPECT_EQ(unload_gatrel(), STATUS_SUCCESS);
    }
    manager_.reset();
    GatrelTest::TearDown();
  }

  void start(const hostsim::HostConfig& config = {}) {
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
    simulator_ = std::make_unique<hostsim::Simulator>(config);
  }

  vconn_testing::VconnManagerDouble& manager() { return *manager_; }
  hostsim::LifeResult run(const hostsim::LifeScript& life) { return simulator_->run(life); }

  ULONG_PTR app_id() const { return app_->id(); }
  ULONG_PTR other_id() const { return other_->id(); }

  // A life of the application: outbound from 10.0.0.5:49152 to 192.0.2.7:80 by default; inbound
  // to 10.0.0.5:443 from 198.51.100.9:50123.
  hostsim::LifeScript life(Protocol protocol, Direction direction) const {
    hostsim::LifeScript life;
    life.name = "life";
    life.protocol = protocol;
    life.direction = direction;
    life.process_id = app_id();
    life.local = *Endpoint::parse(direction == Direction::kOutbound ? "10.0.0.5:49152" : "10.0.0.5:443");
    life.remote = *Endpoint::parse(direction == Direction::kOutbound ? "192.0.2.7:80" : "198.51.100.9:50123");
    // A UDP life opens its flow with its first datagram.
    const hostsim::Step::Kind first =
        direction == Direction::kOutbound ? hostsim::Step::Kind::kSend : hostsim::Step::Kind::kReceive;
    if (protocol == Protocol::kUdp) life.steps.push_back({first, 0, bytes_of("first datagram")});
    return life;
  }

  // What a single classification outside a life carries.
  struct Attempt {
    LayerKind kind = LayerKind::kAuthConnect;
    hostsim::ConnectionFacts facts;
    UINT8 protocol = 0;  // overrides the facts' protocol when not 0 (ICMP, say)
    ULONG_PTR process_id = 0;
    UINT64 endpoint_handle = 0;  // none when 0
    bool reauthorization = false;
    void* layer_data = nullptr;
  };

  // An outbound TCP attempt of the application.
  Attempt attempt(std::string_view local, std::string_view remote, UINT64 endpoint_handle = 0x2000) const {
    Attempt a;
    a.facts.local = *Endpoint::parse(local);
    a.facts.remote = *Endpoint::parse(remote);
    a.process_id = app_id();
    a.endpoint_handle = endpoint_handle;
    return a;
  }

  // Classifies the attempt at its layer on the application's thread (the System thread's process
  // for an inbound one would do as well: the callouts read the process from the metadata).
  static wfp::control::ClassifyVerdict classify(const Attempt& a) {
    const USHORT family = a.facts.local.address.family;
    hostsim::ConnectionFacts facts = a.facts;
    if (a.reauthorization) facts.flags |= FWP_CONDITION_FLAG_IS_REAUTHORIZE;
    hostsim::LayerValues values(a.kind, facts);
    wfp::control::ClassifyRequest request;
    request.layer_key = hostsim::layer_key(a.kind, family);
    request.layer_id = hostsim::layer_id(a.kind, family);
    request.fields = values.fields();
    request.layer_data = a.layer_data;
    if (a.protocol != 0) {
      for (auto& field : request.fields) {
        if (std::memcmp(&field.condition_key, &FWPM_CONDITION_IP_PROTOCOL, sizeof(GUID)) == 0) {
          field.value.uint8 = a.protocol;
        }
      }
    }
    FWPS_INCOMING_METADATA_VALUES0& m = request.metadata;
    m.currentMetadataValues = FWPS_METADATA_FIELD_PROCESS_ID | FWPS_METADATA_FIELD_COMPARTMENT_ID;
    m.processId = a.process_id;
    m.compartmentId = 1;
    if (a.endpoint_handle != 0) {
      m.currentMetadataValues |= FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE;
      m.transportEndpointHandle = a.endpoint_handle;
    }
    if (a.kind == LayerKind::kAuthConnect || a.kind == LayerKind::kAuthRecvAccept) {
      m.currentMetadataValues |= FWPS_METADATA_FIELD_COMPLETION_HANDLE;
    }
    if (a.kind == LayerKind::kAuthRecvAccept) {
      m.currentMetadataValues |= FWPS_METADATA_FIELD_PACKET_DIRECTION;
      m.packetDirection = FWP_DIRECTION_INBOUND;
    }
    return wfp::control::classify(request);
  }

  // Whether the verdict is Gatrel's answer: the callouts at the ALE layers decide alone.
  static bool blocked(const wfp::control::ClassifyVerdict& verdict) { return verdict.action == FWP_ACTION_BLOCK; }

  size_t lines_with(std::string_view text) const { return count_lines_containing(text); }

 private:
  std::optional<vconn_testing::VconnManagerDouble> manager_;
  std::unique_ptr<testing_support::TestProcess> app_;
  std::unique_ptr<testing_support::TestProcess> other_;
  std::unique_ptr<hostsim::Simulator> simulator_;
};

}  // namespace ale_callouts_testing
