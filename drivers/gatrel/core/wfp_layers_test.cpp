/*
 * Checks the driver's filtering-platform build and teardowns against a simulated engine. Each test
 * reads back what the engine holds, the debug lines the driver logged and a virtual interrupt
 * clock. Every test starts from the fixture's SetUp plus Initialize_WFPv1Support, so the version-1
 * routines are looked up before any build; the narrowed tests remove an export or a layer first,
 * so the look-up or the registration sees a smaller system. Tests then either call
 * WFPLayersInitialize and inspect engine_objects(), the descriptors and gWFPLayers, or arm busy
 * answers, failing calls or failing allocations before a teardown or a build. expect_nothing_left
 * is the shared check that no session, object, id, handle or pool survived.
 */
#include "wfp_layers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "wfp_test_support.h"
#include "km/control/modules.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/pool.h"
#include "support/sleep.h"
#include "wfp/layers.h"

namespace {

using wfp::control::EngineCall;

// Compares all sizeof(GUID) bytes, so two keys match only when every field, Data4 included, is
// equal.
bool same_key(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Keeps the 36 characters after the first one of guid_text's lower-case output. That is the
// hyphenated form, without the character guid_text puts first, which the expected strings in the
// key test are written in.
std::string key_text(const GUID& g) { return platform::guid_text(g, platform::GuidCase::kLower).substr(1, 36); }

// The descriptors in registration order.
const std::vector<WfpCalloutDescriptor*> kRegistrationOrder = {
    &g_AleEndpointClosureV4Callout,
    &g_AleEndpointClosureV6Callout,
    &g_AleResourceReleaseV6Callout,
    &g_AleResourceReleaseV4Callout,
    &g_AleResourceAssignmentV4Callout,
    &g_AleResourceAssignmentV6Callout,
    &g_AleAuthConnectV4Callout,
    &g_AleAuthConnectV6Callout,
    &g_AleRecvAcceptV4Callout,
    &g_AleRecvAcceptV6Callout,
    &g_OutboundIPPacketV4Callout,
    &g_OutboundMACFrameNativeCallout,
    &g_InboundMACFrameNativeCallout,
    &g_FlowEstablishedV4Callout,
    &g_FlowEstablishedV6Callout,
    &g_StreamV4Callout,
    &g_StreamV6Callout,
    &g_StreamV4InspectionCallout,
    &g_StreamV6InspectionCallout,
    &g_AleRecvDisconnectV4Callout,
    &g_AleRecvDisconnectV6Callout,
    &g_AleConnectDisconnectV4Callout,
    &g_AleConnectDisconnectV6Callout,
};

// The endpoint-closure pair is the only one the build test expects registered with version 1. The
// narrowed systems that lack a version-1 routine are expected to leave both unregistered.
bool is_endpoint_closure(const WfpCalloutDescriptor* d) {
  return d == &g_AleEndpointClosureV4Callout || d == &g_AleEndpointClosureV6Callout;
}
// The four disconnect callouts are registered and added as callout objects, but get no filter at
// build time. Their filters are added per connection, so the tests leave them out when counting
// filters and when classifying.
bool is_disconnect(const WfpCalloutDescriptor* d) {
  return d == &g_AleRecvDisconnectV4Callout || d == &g_AleRecvDisconnectV6Callout ||
         d == &g_AleConnectDisconnectV4Callout || d == &g_AleConnectDisconnectV6Callout;
}

// Listed in the order the build adds the sublayers. The engine reads back weights 0, 1 and 2 in
// this order, so each key outweighs the one before it.
constexpr GUID kHigherPriorityKey = {0x5f781012, 0x47c4, 0x4ad9, {0x98, 0x6d, 0x50, 0x9d, 0x42, 0x71, 0xfc, 0x22}};
// Every filter the build adds goes into this sublayer, and so does the per-connection filter
// WFPAddFilter adds.
constexpr GUID kBaseKey = {0x901f5e39, 0xd2a7, 0x460b, {0x87, 0x48, 0x00, 0x16, 0x43, 0xad, 0xbf, 0x2a}};
constexpr GUID kLowerPriorityKey = {0x8850f3a3, 0xeab7, 0x4d0d, {0xb4, 0x03, 0x60, 0xd6, 0xf1, 0x53, 0x5f, 0xd5}};

// Counts descriptors with a nonzero calloutId. A registered callout keeps the id the engine gave
// it, and an unregistered one is reset to 0. This is the driver's own view, checked next to the
// engine's registration list.
size_t registered_descriptors() {
  size_t count = 0;
  for (const WfpCalloutDescriptor* d : kRegistrationOrder) count += d->calloutId != 0;
  return count;
}

// Each test gets the simulated engine from WfpLayersFixture, then the version-1 routine look-up.
// The narrowed tests replace SetUp so they can change the system between those two steps.
class WfpLayersTest : public wfp_testing::WfpLayersFixture {
 protected:
  void SetUp() override {
    WfpLayersFixture::SetUp();
    // The look-up has to come before any build. The narrowed tests remove an export ahead of it to
    // make the version-1 routines unavailable.
    ASSERT_EQ(Initialize_WFPv1Support(), STATUS_SUCCESS);
  }

  // Nothing of the driver is left at the engine, and nothing in its globals.
  void expect_nothing_left() {
    // Checks both sides: the engine's management objects, registrations and sessions, and the
    // driver's ids, handles and pools. A teardown could clear one side and leave the other.
    wfp::control::EngineObjects objects = wfp::control::engine_objects();
    EXPECT_TRUE(objects.providers.empty());
    EXPECT_TRUE(objects.sublayers.empty());
    EXPECT_TRUE(objects.callouts.empty());
    EXPECT_TRUE(objects.filters.empty());
    EXPECT_TRUE(objects.registrations.empty());
    EXPECT_EQ(objects.sessions, 0u);
    EXPECT_EQ(registered_descriptors(), 0u);
    EXPECT_EQ(gWFPLayers.engineHandle, nullptr);
    EXPECT_EQ(gWFPLayers.injectionHandle, nullptr);
    EXPECT_EQ(gWFPLayers.macInjectionHandle, nullptr);
    EXPECT_EQ(gWFPLayers.ndisGenericObject, nullptr);
    EXPECT_EQ(gWFPLayers.netBufferListPool, nullptr);
    EXPECT_EQ(gWFPLayers.netBufferPool, nullptr);
  }
};

// First build on a full system. It expects one provider, three sublayers, and 23 registrations and
// callout objects in table order. It expects a filter for each of the 23 − 4 = 19 callouts that
// are not disconnect ones.
TEST_F(WfpLayersTest, BuildsTheProviderSublayersCalloutsAndFilters) {
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  wfp::control::EngineObjects objects = wfp::control::engine_objects();

  ASSERT_EQ(objects.providers.size(), 1u);
  EXPECT_TRUE(same_key(objects.providers[0].key, kHalvornProviderKey));
  EXPECT_EQ(objects.providers[0].name, u"Halvorn");
  EXPECT_EQ(objects.providers[0].description, u"Halvorn Tellmark WFP Provider");
  EXPECT_EQ(objects.providers[0].service_name, u"Gatrel");
  EXPECT_EQ(objects.providers[0].flags, 0u);

  // Each sublayer outweighs the one added before it.
  struct ExpectedSublayer {
    GUID key;
    UINT16 weight;
  };
  // In the engine's order of addition. The weights read back from the engine are also kept per
  // index in gWFPLayers.sublayers and logged once each, as the following lines check.
  const ExpectedSublayer sublayers[] = {{kHigherPriorityKey, 0}, {kBaseKey, 1}, {kLowerPriorityKey, 2}};
  ASSERT_EQ(objects.sublayers.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(same_key(objects.sublayers[i].key, sublayers[i].key));
    EXPECT_EQ(objects.sublayers[i].weight, sublayers[i].weight);
    EXPECT_EQ(objects.sublayers[i].name, u"Inspect Sub-Layer");
    EXPECT_EQ(objects.sublayers[i].description, u"Sub-Layer for use by Halvorn callouts");
    ASSERT_TRUE(objects.sublayers[i].provider.has_value());
    EXPECT_TRUE(same_key(*objects.sublayers[i].provider, kHalvornProviderKey));
  }
  EXPECT_EQ(gWFPLayers.sublayers[estBaseHigherPriority].weight, 0);
  EXPECT_EQ(gWFPLayers.sublayers[estBase].weight, 1);
  EXPECT_EQ(gWFPLayers.sublayers[estBaseLowerPriority].weight, 2);
  EXPECT_EQ(count_lines("Detected TL_INSPECT_SUBLAYER_HI_PRIORITY (estBaseHigherPriority) weight: 0"), 1u);
  EXPECT_EQ(count_lines("Detected TL_INSPECT_SUBLAYER (estBase) weight: 1"), 1u);
  EXPECT_EQ(count_lines("Detected TL_INSPECT_SUBLAYER_LOW_PRIORITY (estBaseLowerPriority) weight: 2"), 1u);

  // Registrations, callout objects and filters follow the table's order; the disconnect callouts
  // get their filters per connection only.
  ASSERT_EQ(objects.registrations.size(), kRegistrationOrder.size());
  ASSERT_EQ(objects.callouts.size(), kRegistrationOrder.size());
  std::vector<const WfpCalloutDescriptor*> filtered;
  for (size_t i = 0; i < kRegistrationOrder.size(); ++i) {
    const WfpCalloutDescriptor* d = kRegistrationOrder[i];
    SCOPED_TRACE(d->name);
    const wfp::control::RegistrationInfo& registration = objects.registrations[i];
    EXPECT_TRUE(same_key(registration.key, d->calloutKey));
    // Only the endpoint-closure pair goes through version 1 (classify1 and notify1); every other
    // callout is registered with version 0.
    EXPECT_EQ(registration.version, is_endpoint_closure(d) ? 1 : 0);
    EXPECT_EQ(registration.flags, d->calloutFlags);
    // The id the engine assigned is stored back into the descriptor, which is what
    // registered_descriptors and the teardown later rely on.
    EXPECT_EQ(registration.id, static_cast<UINT32>(d->calloutId));
    const wfp::control::CalloutInfo& callout = objects.callouts[i];
    EXPECT_TRUE(same_key(callout.key, d->calloutKey));
    EXPECT_TRUE(same_key(callout.layer, *d->layerKey));
    EXPECT_EQ(callout.name, std::u16string(d->calloutName));
    EXPECT_EQ(callout.description, std::u16string(d->calloutDescription));
    // Callout objects are added without a provider key, unlike the sublayers and the filters.
    EXPECT_FALSE(callout.provider.has_value());
    EXPECT_EQ(callout.flags, 0u);
    if (!is_disconnect(d)) filtered.push_back(d);
  }
  ASSERT_EQ(objects.filters.size(), filtered.size());
  for (size_t i = 0; i < filtered.size(); ++i) {
    const WfpCalloutDescriptor* d = filtered[i];
    SCOPED_TRACE(d->name);
    const wfp::control::FilterInfo& filter = objects.filters[i];
    EXPECT_TRUE(same_key(filter.callout_key, d->calloutKey));
    EXPECT_TRUE(same_key(filter.layer, *d->layerKey));
    EXPECT_TRUE(same_key(filter.sublayer, kBaseKey));
    // A filter is added with an empty weight and no conditions, so every filter the build adds
    // reads back with engine weight 0.
    EXPECT_EQ(filter.weight, 0u) << "the engine's weight for an empty weight and no conditions";
    ASSERT_TRUE(filter.provider.has_value());
    EXPECT_TRUE(same_key(*filter.provider, kHalvornProviderKey));
    EXPECT_FALSE(filter.key.Data1 == 0 && filter.key.Data2 == 0) << "the engine gives the key";
    EXPECT_EQ(filter.action, d->filterActionType);
    EXPECT_EQ(filter.name, std::u16string(d->filterName));
    EXPECT_EQ(filter.description, std::u16string(d->filterDescription));
    EXPECT_TRUE(filter.conditions.empty());
    EXPECT_EQ(filter.raw_context, 0u);
    EXPECT_EQ(filter.flags, 0u);
  }
  // With the MAC frame layers on, the build logs YES once and creates both injection handles as
  // well as the three NDIS objects.
  EXPECT_EQ(count_lines("Using WFP for packet level access checks: YES"), 1u);
  EXPECT_NE(gWFPLayers.injectionHandle, nullptr);
  EXPECT_NE(gWFPLayers.macInjectionHandle, nullptr);
  EXPECT_NE(gWFPLayers.ndisGenericObject, nullptr);
  EXPECT_NE(gWFPLayers.netBufferListPool, nullptr);
  EXPECT_NE(gWFPLayers.netBufferPool, nullptr);
  // No line containing "err " means no build step logged a failure.
  EXPECT_EQ(count_lines("err "), 0u);
}

// Each IPv4/IPv6 pair shares its key except the last byte, which is 0x04 for the IPv4 callout and
// 0x06 for the IPv6 one. The text literals pin a few keys, so changing one of them fails here.
TEST_F(WfpLayersTest, TheCalloutKeysOfAPairDifferInTheirLastByteOnly) {
  const std::pair<const WfpCalloutDescriptor*, const WfpCalloutDescriptor*> pairs[] = {
      {&g_AleEndpointClosureV4Callout, &g_AleEndpointClosureV6Callout},
      {&g_AleResourceReleaseV4Callout, &g_AleResourceReleaseV6Callout},
      {&g_AleResourceAssignmentV4Callout, &g_AleResourceAssignmentV6Callout},
      {&g_AleAuthConnectV4Callout, &g_AleAuthConnectV6Callout},
      {&g_AleRecvAcceptV4Callout, &g_AleRecvAcceptV6Callout},
      {&g_FlowEstablishedV4Callout, &g_FlowEstablishedV6Callout},
      {&g_StreamV4Callout, &g_StreamV6Callout},
      {&g_StreamV4InspectionCallout, &g_StreamV6InspectionCallout},
      {&g_AleRecvDisconnectV4Callout, &g_AleRecvDisconnectV6Callout},
      {&g_AleConnectDisconnectV4Callout, &g_AleConnectDisconnectV6Callout},
  };
  for (const auto& [v4, v6] : pairs) {
    SCOPED_TRACE(v4->name);
    // 15 bytes cover Data1 (4), Data2 (2), Data3 (2) and Data4[0..6] (7), which is the whole key
    // but its last byte.
    EXPECT_EQ(std::memcmp(&v4->calloutKey, &v6->calloutKey, 15), 0);
    EXPECT_EQ(v4->calloutKey.Data4[7], 0x04);
    EXPECT_EQ(v6->calloutKey.Data4[7], 0x06);
  }
  EXPECT_EQ(key_text(g_AleAuthConnectV4Callout.calloutKey), "43f82d66-8a7e-4f40-91dc-fe6264f1db04");
  EXPECT_EQ(key_text(g_AleResourceReleaseV6Callout.calloutKey), "1171b49a-6083-4414-a997-af65afe10406");
  EXPECT_EQ(key_text(g_OutboundMACFrameNativeCallout.calloutKey), "1952fc3e-5053-7630-4f7c-3054246b596e");
  EXPECT_EQ(key_text(g_InboundMACFrameNativeCallout.calloutKey), "2df58850-ff96-415f-8dbc-57941e6c406e");
  EXPECT_EQ(key_text(g_OutboundIPPacketV4Callout.calloutKey), "bafe8f19-8026-481f-9389-c7a00e342e04");
  EXPECT_EQ(key_text(kHalvornProviderKey), "15a420ab-9b23-42b1-a8c6-a047d6a6f6c5");
}

// Classifies once, with an empty request, at the layer of each callout that has a build-time
// filter. Callouts conditional on a flow are skipped, because a request without an associated flow
// context does not reach them.
TEST_F(WfpLayersTest, AClassifyAtEachLayerWithoutFlowsReachesItsCallout) {
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  for (const WfpCalloutDescriptor* d : kRegistrationOrder) {
    if (is_disconnect(d) || (d->calloutFlags & FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW) != 0) continue;
    SCOPED_TRACE(d->name);
    wfp::control::ClassifyRequest request;
    request.layer_key = *d->layerKey;
    wfp::control::ClassifyVerdict verdict = wfp::control::classify(request);
    // Each of these layers holds exactly one filter of the driver, so exactly one callout is
    // invoked and it must be the descriptor's own.
    ASSERT_EQ(verdict.callouts.size(), 1u);
    EXPECT_TRUE(same_key(verdict.callouts[0].callout_key, d->calloutKey));
    // The resource assignment callouts describe the endpoint before they answer: a classification
    // without values leaves the engine's default; the outbound IP packet callout only records,
    // whatever it finds, and the flow-established callout never answers.
    const bool continues = d == &g_AleResourceAssignmentV4Callout || d == &g_AleResourceAssignmentV6Callout ||
                           d == &g_OutboundIPPacketV4Callout || d == &g_FlowEstablishedV4Callout ||
                           d == &g_FlowEstablishedV6Callout;
    EXPECT_EQ(verdict.callouts[0].action, continues ? FWP_ACTION_CONTINUE : FWP_ACTION_PERMIT);
    EXPECT_EQ(verdict.callouts[0].rights, FWPS_RIGHT_ACTION_WRITE);
    // An inspection callout's answer decides nothing.
    EXPECT_EQ(verdict.action,
              d->filterActionType == FWP_ACTION_CALLOUT_TERMINATING ? FWP_ACTION_PERMIT : FWP_ACTION_NONE);
  }
}

// What the system lacks, and what the build then registers and says.
struct NarrowedCase {
  const char* name;
  const char* missing_export;  // of FWPKCLNT.SYS, before the look-up
  // Written into WFPSettings.UseMACFrameLayers after the look-up. Off leaves both MAC frame
  // callouts unregistered, leaves the MAC injection handle null and logs NO.
  bool mac_frame_layers;
  WfpCalloutDescriptor* absent;  // a callout whose layer the system lacks
  // Expected both as the engine's registration count and as the number of descriptors holding an
  // id.
  size_t registrations;
  // Each of these lines must appear exactly once; each line in absent_lines must appear in no
  // logged line at all.
  std::vector<std::string> lines;
  std::vector<std::string> absent_lines;
};

class WfpLayersNarrowedTest : public WfpLayersTest, public ::testing::WithParamInterface<NarrowedCase> {
 protected:
  // Replaces the fixture's SetUp so the export can be removed before Initialize_WFPv1Support looks
  // the routines up. The setting and the absent layer only matter to the build, so they are
  // applied after the look-up.
  void SetUp() override {
    wfp_testing::WfpLayersFixture::SetUp();
    const NarrowedCase& c = GetParam();
    if (c.missing_export != nullptr) {
      // A null export makes the look-up find the routine missing, which disables the version-1
      // callouts.
      ASSERT_TRUE(km::control::set_module_export("FWPKCLNT.SYS", c.missing_export, nullptr));
    }
    ASSERT_EQ(Initialize_WFPv1Support(), STATUS_SUCCESS);
    WFPSettings.UseMACFrameLayers = c.mac_frame_layers;
    // Makes the engine refuse that callout key on that layer, so its registration fails with the
    // layer-not-found status.
    if (c.absent != nullptr) wfp::control::set_layer_absent(*c.absent->layerKey, {c.absent->calloutKey});
  }
};

// Every narrowed system still builds successfully. The endpoint-closure callout is present only
// when no export was removed, and the MAC frame callout and handle only when the setting is on.
TEST_P(WfpLayersNarrowedTest, BuildsWhatTheSystemAllows) {
  const NarrowedCase& c = GetParam();
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_EQ(objects.registrations.size(), c.registrations);
  EXPECT_EQ(registered_descriptors(), c.registrations);
  EXPECT_EQ(g_AleEndpointClosureV4Callout.calloutId != 0, c.missing_export == nullptr);
  EXPECT_EQ(g_InboundMACFrameNativeCallout.calloutId != 0, c.mac_frame_layers);
  EXPECT_EQ(gWFPLayers.macInjectionHandle != nullptr, c.mac_frame_layers);
  for (const std::string& line : c.lines) EXPECT_EQ(count_lines(line), 1u) << line;
  for (const std::string& line : c.absent_lines) EXPECT_EQ(count_lines(line), 0u) << line;
}

// Worked counts from the full 23. Without a version-1 routine the two endpoint closures drop out,
// giving 21. MAC layers off drops the outbound and inbound frame callouts, giving 21. An absent
// resource-release layer drops one, giving 22. NothingNewer gives 23 − 2 − 2 − 1 = 18.
INSTANTIATE_TEST_SUITE_P(
    Systems, WfpLayersNarrowedTest,
    ::testing::Values(
        NarrowedCase{"Everything", nullptr, true, nullptr, 23, {"Using WFP for packet level access checks: YES"}, {}},
        NarrowedCase{
            "NoVersion1Routines", "FwpsAcquireClassifyHandle0", true, nullptr, 21, {}, {"ALE_ENDPOINT_CLOSURE"}},
        NarrowedCase{"NoRegistrationRoutine", "FwpsCalloutRegister1", true, nullptr, 21, {}, {"ALE_ENDPOINT_CLOSURE"}},
        NarrowedCase{"MacFrameLayersOff",
                     nullptr,
                     false,
                     nullptr,
                     21,
                     {"Using WFP for packet level access checks: NO"},
                     {"MAC_FRAME"}},
        NarrowedCase{"NoResourceReleaseV4Layer",
                     nullptr,
                     true,
                     &g_AleResourceReleaseV4Callout,
                     22,
                     {"RegisterCallout(ALE_RESOURCE_RELEASE_V4) failed: 0xC0220004",
                      "Using NSI resource monitor as ALE_RESOURCE_RELEASE_V4 replacement"},
                     {"RegisterCallout(ALE_RESOURCE_RELEASE_V6) failed"}},
        // Only the IPv4 layer has a replacement; the IPv6 one's failure is only logged.
        NarrowedCase{"NoResourceReleaseV6Layer",
                     nullptr,
                     true,
                     &g_AleResourceReleaseV6Callout,
                     22,
                     {"RegisterCallout(ALE_RESOURCE_RELEASE_V6) failed: 0xC0220004"},
                     {"Using NSI resource monitor"}},
        NarrowedCase{"NothingNewer",
                     "FwpsPendClassify0",
                     false,
                     &g_AleResourceReleaseV4Callout,
                     18,
                     {"Using WFP for packet level access checks: NO",
                      "Using NSI resource monitor as ALE_RESOURCE_RELEASE_V4 replacement"},
                     {}}),
    [](const ::testing::TestParamInfo<NarrowedCase>& param_info) { return std::string(param_info.param.name); });

// With nothing busy the teardown makes a single pass: no retry line, no virtual time spent and one
// engine-close line.
TEST_F(WfpLayersTest, TeardownRemovesEverythingWithoutRetries) {
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  ULONGLONG start = KeQueryInterruptTime();
  WFPLayersCleanup();
  expect_nothing_left();
  EXPECT_EQ(elapsed_ms(start), 0u);
  EXPECT_EQ(count_lines("Callouts are busy"), 0u);
  EXPECT_EQ(count_lines("Closing WFP engine"), 1u);
}

TEST_F(WfpLayersTest, TeardownUnregistersInItsOrderWithTheEndpointClosuresLast) {
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  // Every callout answers busy once, so each names itself in the failure lines of the first
  // attempt; the endpoint-closure ones wait for an attempt where the others were not busy.
  for (const WfpCalloutDescriptor* d : kRegistrationOrder) {
    // One busy answer each, so the first attempt fails for every callout it tries. No callout is
    // busy twice, so each name appears in exactly one failure line.
    wfp::control::answer_busy_on_unregister(d->calloutKey, 1);
  }
  // Drops the build's lines so only the teardown's lines are parsed below.
  clear_debug_lines();
  ULONGLONG start = KeQueryInterruptTime();
  WFPLayersCleanup();
  std::vector<std::string> names;
  // Cuts out the name between "UnregisterCallout(" and the next ')'. Every such line has to carry
  // the busy failure status.
  for (const std::string& line : lines_with("UnregisterCallout(")) {
    size_t open = line.find("UnregisterCallout(") + std::strlen("UnregisterCallout(");
    names.push_back(line.substr(open, line.find(')', open) - open));
    EXPECT_NE(line.find(") failed: 0x80000011"), std::string::npos) << line;
  }
  // Teardown order, not registration order: the disconnect callouts come before the
  // resource-assignment and resource-release ones, and the endpoint-closure pair comes last.
  const std::vector<std::string> expected = {
      "ALE_AUTH_CONNECT_V4",
      "ALE_AUTH_CONNECT_V6",
      "ALE_AUTH_RECV_ACCEPT_V4",
      "ALE_AUTH_RECV_ACCEPT_V6",
      "OUTBOUND_IPPACKET_V4",
      "OUTBOUND_MAC_FRAME",
      "INBOUND_MAC_FRAME",
      "STREAM_V4",
      "STREAM_V6",
      "STREAM_V4_TRAFFIC_INSPECTION",
      "STREAM_V6_TRAFFIC_INSPECTION",
      "ALE_FLOW_ESTABLISHED_V4",
      "ALE_FLOW_ESTABLISHED_V6",
      "ALE_RECV_DISCONNECTION_V4",
      "ALE_RECV_DISCONNECTION_V6",
      "ALE_CONNECT_DISCONNECTION_V4",
      "ALE_CONNECT_DISCONNECTION_V6",
      "ALE_RESOURCE_ASSIGNMENT_V4",
      "ALE_RESOURCE_ASSIGNMENT_V6",
      "ALE_RESOURCE_RELEASE_V4",
      "ALE_RESOURCE_RELEASE_V6",
      "ALE_ENDPOINT_CLOSURE_V4",
      "ALE_ENDPOINT_CLOSURE_V6",
  };
  EXPECT_EQ(names, expected);
  // Attempt 1: the 21 busy; attempt 2: the rest gone, the endpoint-closure pair busy; attempt 3.
  EXPECT_EQ(count_lines("Callouts are busy... We will retry after timeout."), 2u);
  // Two retry lines, each followed by a 200 ms wait: 2 × 200 = 400 ms of virtual time.
  EXPECT_EQ(elapsed_ms(start), 400u);
  expect_nothing_left();
}

// A callout busy for a while at a teardown: how many attempts, 200 ms apart, the teardown makes,
// and what is left.
struct BusyCase {
  const char* name;
  WfpCalloutDescriptor* busy;
  // How many unregistration attempts for the busy callout answer busy before one succeeds.
  unsigned busy_answers;
  bool unload;
  // Expected retry lines. Each is followed by one 200 ms wait, so this also fixes the elapsed
  // time.
  unsigned busy_lines;
  // Whether the teardown gave up and left the callout registered with its id.
  bool left_registered;
};

class WfpLayersBusyTest : public WfpLayersTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(WfpLayersBusyTest, RetriesEvery200Milliseconds) {
  const BusyCase& c = GetParam();
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  wfp::control::answer_busy_on_unregister(c.busy->calloutKey, c.busy_answers);
  clear_debug_lines();
  ULONGLONG start = KeQueryInterruptTime();
  if (c.unload) {
    WFPLayersCleanupForUnload();
  } else {
    WFPLayersCleanup();
  }
  EXPECT_EQ(count_lines("Callouts are busy... We will retry after timeout."), c.busy_lines);
  // For example, StopBusyThreeTimes gives 3 busy attempts, 3 retry lines and 600 ms, while
  // StopGivesUpAfterTen stops at 10 lines and 2000 ms although 12 busy answers were armed.
  EXPECT_EQ(elapsed_ms(start), 200u * c.busy_lines);
  // The cap is 10 for a stop and 10 + 90 = 100 for an unload. For StopGivesUpAfterTen min(12, 10)
  // = 10 failure lines; for the unload cases min(12, 100) = 12, so every busy answer is used.
  EXPECT_EQ(count_lines("FwpsCalloutUnregisterById0 failed: 0x80000011"),
            std::min(c.busy_answers, 10u + 90u * c.unload));
  wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_EQ(objects.sessions, 0u) << "the engine session closes regardless";
  EXPECT_TRUE(objects.filters.empty());
  EXPECT_EQ(objects.registrations.size(), c.left_registered ? 1u : 0u);
  EXPECT_EQ(c.busy->calloutId != 0, c.left_registered) << "a callout left registered keeps its id";
  // A teardown that gives up leaves exactly the busy callout registered; every other callout and
  // every filter is gone.
  EXPECT_EQ(registered_descriptors(), c.left_registered ? 1u : 0u);
}

// Endpoint-closure callouts follow the same ten-attempt limit on a stop. On unload both kinds are
// waited for until they unregister.
INSTANTIATE_TEST_SUITE_P(
    Teardowns, WfpLayersBusyTest,
    ::testing::Values(BusyCase{"StopBusyThreeTimes", &g_AleAuthConnectV4Callout, 3, false, 3, false},
                      BusyCase{"StopGivesUpAfterTen", &g_AleAuthConnectV4Callout, 12, false, 10, true},
                      BusyCase{"StopEndpointClosureBusyTwice", &g_AleEndpointClosureV6Callout, 2, false, 2, false},
                      BusyCase{"StopEndpointClosureLeftAfterTen", &g_AleEndpointClosureV4Callout, 10, false, 10, true},
                      BusyCase{"UnloadOutlastsTwelveBusyAnswers", &g_AleAuthConnectV4Callout, 12, true, 12, false},
                      BusyCase{"UnloadWaitsForAnEndpointClosure", &g_AleEndpointClosureV4Callout, 12, true, 12, false}),
    [](const ::testing::TestParamInfo<BusyCase>& param_info) { return std::string(param_info.param.name); });

// Flow contexts held by two stream callouts make their first unregistration answer busy. After one
// 200 ms retry both unregister, and the engine holds no flow context at the end.
TEST_F(WfpLayersTest, AnUnloadWithFlowContextsHasThemDeletedAndEnds) {
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  // Associates context with flow 7 at the stream layers, using the id each callout received from
  // the build.
  ASSERT_EQ(FwpsFlowAssociateContext0(7, FWPS_LAYER_STREAM_V4, g_StreamV4Callout.calloutId, 0x70), STATUS_SUCCESS);
  ASSERT_EQ(FwpsFlowAssociateContext0(7, FWPS_LAYER_STREAM_V6, g_StreamV6InspectionCallout.calloutId, 0x71),
            STATUS_SUCCESS);
  clear_debug_lines();
  ULONGLONG start = KeQueryInterruptTime();
  WFPLayersCleanupForUnload();
  EXPECT_EQ(count_lines("UnregisterCallout(STREAM_V4) failed: 0x80000011"), 1u);
  EXPECT_EQ(count_lines("UnregisterCallout(STREAM_V6_TRAFFIC_INSPECTION) failed: 0x80000011"), 1u);
  EXPECT_EQ(count_lines("Callouts are busy... We will retry after timeout."), 1u);
  EXPECT_EQ(elapsed_ms(start), 200u);
  expect_nothing_left();
  EXPECT_TRUE(wfp::control::engine_objects().flow_contexts.empty());
}

// A stop that gave up leaves one callout registered with its id. The next build unregisters that
// leftover first, so all 23 registrations succeed and no "already registered" line is logged.
TEST_F(WfpLayersTest, ARebuildAfterAGivenUpTeardownUnregistersTheLeftoverFirst) {
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  // Ten busy answers use up the stop's ten attempts, so the rebuild's unregistration is the first
  // one not answered busy.
  wfp::control::answer_busy_on_unregister(g_AleAuthConnectV4Callout.calloutKey, 10);
  WFPLayersCleanup();
  ASSERT_NE(g_AleAuthConnectV4Callout.calloutId, 0) << "the teardown gave up";

  clear_debug_lines();
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  EXPECT_EQ(wfp::control::engine_objects().registrations.size(), kRegistrationOrder.size());
  EXPECT_EQ(count_lines("is already registered"), 0u);
}

// With one more busy answer, the rebuild's own unregistration of the leftover is refused too. The
// build logs the callout as already registered, returns STATUS_FWP_TOO_MANY_CALLOUTS and still
// tears down everything else.
TEST_F(WfpLayersTest, ARebuildFailsWhileALeftoverIsStillBusyAndLeavesNothing) {
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  // Ten for the teardown, one for the rebuild's first unregistration.
  wfp::control::answer_busy_on_unregister(g_AleAuthConnectV4Callout.calloutKey, 11);
  WFPLayersCleanup();

  clear_debug_lines();
  EXPECT_EQ(WFPLayersInitialize(), STATUS_FWP_TOO_MANY_CALLOUTS);
  EXPECT_EQ(count_lines("Callout (ALE_AUTH_CONNECT_V4) is already registered"), 1u);
  EXPECT_EQ(count_lines("RegisterCallout(ALE_AUTH_CONNECT_V4) failed: 0xC0220018"), 1u);
  expect_nothing_left();
}

// Copies the first four characters into a ULONG in memory order. The text must hold at least four
// bytes.
ULONG pool_tag_of(const char* text) {
  ULONG tag = 0;
  std::memcpy(&tag, text, sizeof(tag));  // the characters in memory order, as pool tags keep them
  return tag;
}

// A build step that fails: the build fails with its status, says so, and leaves nothing.
struct BuildFailureCase {
  const char* name;
  std::optional<EngineCall> call;  // an engine routine that fails
  // The tag's allocations are counted from 1. For example, "WfpI" with nth 2 fails the second
  // injection handle, the MAC one.
  const char* pool_tag;            // or the n-th allocation of a tag
  uint64_t nth;
  NTSTATUS status;
  std::vector<std::string> lines;
};

class WfpLayersBuildFailureTest : public WfpLayersTest, public ::testing::WithParamInterface<BuildFailureCase> {};

// Whichever step fails, the build returns that step's own status and logs it. Afterwards neither
// the engine nor the driver holds anything.
TEST_P(WfpLayersBuildFailureTest, FailsWithTheStatusAndLeavesNothing) {
  const BuildFailureCase& c = GetParam();
  // Arms the chosen engine routine to fail with the case's status.
  if (c.call.has_value()) wfp::control::fail_call(*c.call, c.status, 1);
  if (c.pool_tag != nullptr) {
    km::control::fail_nth_allocation(pool_tag_of(c.pool_tag), c.nth);
  }
  EXPECT_EQ(WFPLayersInitialize(), c.status);
  for (const std::string& line : c.lines) EXPECT_EQ(count_lines(line), 1u) << line;
  expect_nothing_left();
}

// One shared failure status for every engine case, so each case's expected lines carry the same
// code.
const NTSTATUS kRefused = STATUS_FWP_NULL_POINTER;

// WfpI 1 and 2 are the transport and MAC injection handles; tWNP 1 to 3 are the generic object,
// the list pool and the buffer pool. A failing engine open is also reported by RegisterCallouts. A
// failing registration hits ALE_ENDPOINT_CLOSURE_V4, first in the table and registered through
// FwpsCalloutRegister1.
INSTANTIATE_TEST_SUITE_P(
    Steps, WfpLayersBuildFailureTest,
    ::testing::Values(
        BuildFailureCase{"TransportInjectionHandle",
                         std::nullopt,
                         "WfpI",
                         1,
                         STATUS_INSUFFICIENT_RESOURCES,
                         {"FwpsInjectionHandleCreate0 failed: 0xC000009A"}},
        BuildFailureCase{"MacInjectionHandle",
                         std::nullopt,
                         "WfpI",
                         2,
                         STATUS_INSUFFICIENT_RESOURCES,
                         {"FwpsInjectionHandleCreate0 failed: 0xC000009A"}},
        BuildFailureCase{"NdisGenericObject",
                         std::nullopt,
                         "tWNP",
                         1,
                         STATUS_INVALID_HANDLE,
                         {"NdisAllocateGenericObject failed: 0xC0000008", "InitializeNDISPool failed: 0xC0000008"}},
        BuildFailureCase{"NdisListPool",
                         std::nullopt,
                         "tWNP",
                         2,
                         STATUS_INVALID_HANDLE,
                         {"NdisAllocateNetBufferListPool failed: 0xC0000008"}},
        BuildFailureCase{"NdisBufferPool",
                         std::nullopt,
                         "tWNP",
                         3,
                         STATUS_INVALID_HANDLE,
                         {"NdisAllocateNetBufferPool failed: 0xC0000008"}},
        BuildFailureCase{"EngineOpen",
                         EngineCall::kEngineOpen,
                         nullptr,
                         0,
                         kRefused,
                         {"FwpmEngineOpen0 failed: 0xC022001C", "RegisterCallouts failed: 0xC022001C"}},
        BuildFailureCase{"TransactionBegin",
                         EngineCall::kTransactionBegin,
                         nullptr,
                         0,
                         kRefused,
                         {"FwpmTransactionBegin0 failed: 0xC022001C"}},
        BuildFailureCase{
            "Provider", EngineCall::kProviderAdd, nullptr, 0, kRefused, {"FwpmProviderAdd0 failed: 0xC022001C"}},
        BuildFailureCase{
            "Sublayer", EngineCall::kSubLayerAdd, nullptr, 0, kRefused, {"FwpmSubLayerAdd0 failed: 0xC022001C"}},
        BuildFailureCase{"SublayerReadBack",
                         EngineCall::kSubLayerGet,
                         nullptr,
                         0,
                         kRefused,
                         {"SubLayerGetByKey0 failed: 0xC022001C"}},
        BuildFailureCase{"Commit",
                         EngineCall::kTransactionCommit,
                         nullptr,
                         0,
                         kRefused,
                         {"FwpmTransactionCommit0 failed: 0xC022001C"}},
        BuildFailureCase{
            "CalloutRegistration",
            EngineCall::kCalloutRegister,
            nullptr,
            0,
            kRefused,
            {"FwpsCalloutRegister1 failed: 0xC022001C", "RegisterCallout(ALE_ENDPOINT_CLOSURE_V4) failed: 0xC022001C"}},
        BuildFailureCase{"CalloutObject",
                         EngineCall::kCalloutAdd,
                         nullptr,
                         0,
                         kRefused,
                         {"FwpmCalloutAdd0 failed: 0xC022001C", "RegisterCallout failed: 0xC022001C"}},
        BuildFailureCase{
            "Filter", EngineCall::kFilterAdd, nullptr, 0, kRefused, {"FwpmFilterAdd0 failed: 0xC022001C"}}),
    [](const ::testing::TestParamInfo<BuildFailureCase>& param_info) { return std::string(param_info.param.name); });

// Unlike a resource-release layer, an absent connect layer has no replacement, so the whole build
// fails with the layer-not-found status. The callouts already registered before it are removed
// again.
TEST_F(WfpLayersTest, ALaterCalloutsFailureRemovesTheCalloutsAlreadyRegistered) {
  wfp::control::set_layer_absent(FWPM_LAYER_ALE_AUTH_CONNECT_V6, {g_AleAuthConnectV6Callout.calloutKey});
  EXPECT_EQ(WFPLayersInitialize(), STATUS_FWP_LAYER_NOT_FOUND);
  EXPECT_EQ(count_lines("RegisterCallout(ALE_AUTH_CONNECT_V6) failed: 0xC0220004"), 1u);
  EXPECT_EQ(count_lines("WFPLayersInitialize"), 0u) << "the state monitor logs that";
  expect_nothing_left();
}

// A service stop between builds: after the restart the same keys are registered again, with the
// same id for each and the same sublayer weights.
TEST_F(WfpLayersTest, ARestartOfTheEngineRebuildsTheSameObjects) {
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  wfp::control::EngineObjects first = wfp::control::engine_objects();
  // The stop removes the management objects; the teardown that follows it still unregisters the
  // callouts and closes the aborted session.
  wfp::control::stop_service();
  WFPLayersCleanup();
  expect_nothing_left();
  EXPECT_EQ(count_lines("FwpmEngineClose0 failed"), 0u);
  wfp::control::start_service();
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  wfp::control::EngineObjects second = wfp::control::engine_objects();
  ASSERT_EQ(first.callouts.size(), second.callouts.size());
  for (size_t i = 0; i < first.callouts.size(); ++i) {
    EXPECT_TRUE(same_key(first.callouts[i].key, second.callouts[i].key));
    EXPECT_EQ(first.callouts[i].id, second.callouts[i].id);
  }
  ASSERT_EQ(second.sublayers.size(), 3u);
  // Weight 2 again for the third sublayer shows the first build's sublayers did not survive to
  // shift the new ones.
  EXPECT_EQ(second.sublayers[2].weight, 2);
}

// ---- Pieces

// A registration the run-time routines refuse before the platform sees it.
struct RefusedRegistrationCase {
  const char* name;
  const WfpCalloutDescriptor* model;
  UINT32 version;
  bool v1_available;
  const char* line;
};

class WfpLayersRefusedRegistrationTest : public WfpLayersTest,
                                         public ::testing::WithParamInterface<RefusedRegistrationCase> {};

// Builds first so the engine and the look-up are in place. It then registers a copy of a built
// descriptor under a changed key, so the copy cannot clash with the registered callout.
TEST_P(WfpLayersRefusedRegistrationTest, FailsWithNotImplementedAndRegistersNothing) {
  const RefusedRegistrationCase& c = GetParam();
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  WfpCalloutDescriptor descriptor = *c.model;
  descriptor.calloutKey.Data1 ^= 0xFFFF;  // a key of its own
  descriptor.calloutId = 0;
  descriptor.version = c.version;
  // Overrides the look-up result. With it false, a version-1 descriptor is refused on the
  // FwpsCalloutRegister1 path before the engine sees it.
  gWFPv1Support.v1Available = c.v1_available;
  clear_debug_lines();
  // Empty routines suffice, since both cases are refused before any routine is handed to the
  // engine.
  const WfpCalloutRoutines routines = {};
  EXPECT_EQ(RegisterCallout(&descriptor, &routines), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(descriptor.calloutId, 0);
  EXPECT_EQ(count_lines(c.line), 1u);
  EXPECT_EQ(count_lines("RegisterCallout failed: 0xC0000002"), 1u);
  // The engine still holds only the build's 23 registrations, so nothing of the refused copy
  // reached it.
  EXPECT_EQ(wfp::control::engine_objects().registrations.size(), kRegistrationOrder.size());
}

INSTANTIATE_TEST_SUITE_P(Versions, WfpLayersRefusedRegistrationTest,
                         ::testing::Values(RefusedRegistrationCase{"UnknownVersion", &g_AleAuthConnectV4Callout, 2,
                                                                   true, "RegisterCallout failed: 0xC0000002"},
                                           RefusedRegistrationCase{"Version1WithoutItsRoutines",
                                                                   &g_AleEndpointClosureV4Callout, 1, false,
                                                                   "FwpsCalloutRegister1 failed: 0xC0000002"}),
                         [](const ::testing::TestParamInfo<RefusedRegistrationCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(WfpLayersTest, DeletingAFilterClearsItsIdFirstAndOnlyLogsAFailure) {
  ASSERT_EQ(WFPLayersInitialize(), STATUS_SUCCESS);
  FWPM_FILTER0 filter;
  // Fills the per-connection filter of the disconnect callout with no conditions (0 and nullptr);
  // WFPAddFilter adds it to the base sublayer.
  FillCalloutFilter(&g_AleConnectDisconnectV4Callout, 0, nullptr, &filter);
  UINT64 id = 0;
  ASSERT_EQ(WFPAddFilter(&filter, &id), STATUS_SUCCESS);
  ASSERT_NE(id, 0u);
  wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_TRUE(same_key(objects.filters.back().sublayer, kBaseKey));
  EXPECT_EQ(objects.filters.back().name, u"Connection disconnection filter");

  UINT64 copy = id;
  // The id is cleared whether or not the delete succeeds: the copy, already deleted, also ends at
  // 0 and only one failure line is logged.
  WFPDeleteFilter(&id);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(wfp::control::engine_objects().filters.size(), objects.filters.size() - 1);
  WFPDeleteFilter(&copy);  // already gone
  EXPECT_EQ(copy, 0u);
  EXPECT_EQ(count_lines("FwpmFilterDeleteById0 failed: 0xC0220003"), 1u);
  // A zero id and a null pointer both return without calling the engine, so the failure count
  // stays at one.
  WFPDeleteFilter(&copy);  // a zero id: nothing
  WFPDeleteFilter(nullptr);
  EXPECT_EQ(count_lines("FwpmFilterDeleteById0 failed"), 1u);
}

// At PASSIVE_LEVEL, SleepMilliseconds advances the virtual clock by its argument. At
// DISPATCH_LEVEL it returns STATUS_INVALID_LEVEL without waiting, so the total stays at 200 ms.
TEST_F(WfpLayersTest, SleepWaitsTheVirtualTimeAndRefusesAboveApcLevel) {
  ULONGLONG start = KeQueryInterruptTime();
  EXPECT_EQ(SleepMilliseconds(200), STATUS_SUCCESS);
  EXPECT_EQ(elapsed_ms(start), 200u);
  KIRQL previous;
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  EXPECT_EQ(SleepMilliseconds(200), STATUS_INVALID_LEVEL);
  // Restores the previous level so the rest of the test runs at the fixture's level.
  KeLowerIrql(previous);
  EXPECT_EQ(elapsed_ms(start), 200u);
}

}  // namespace
