// Transport injection: completions once per list in each mode, refusals, the send's optional
// classify, the inbound IPsec query and the IP header rebuild.
#include "wfp/transport_injection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_support.h"
#include "km/control/pool.h"
#include "ndis/control/shapes.h"
#include "wfp/control/injection.h"
#include "wfp/control/transport_injection.h"

namespace wfp_testing {
namespace {

using wfp::control::CompletionMode;

// A snapshot taken inside the completion routine, including the list's Next and the injection
// state at that moment.
struct Completed {
  NET_BUFFER_LIST* list;
  NET_BUFFER_LIST* next;
  NTSTATUS status;
  BOOLEAN dispatch_level;
  FWPS_PACKET_INJECTION_STATE state_then;
};

class TransportInjectionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The record is static and shared by every test, so it is emptied for each one.
    completed().clear();
    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, &handle_), STATUS_SUCCESS);
    // Stored statically so the static on_complete() can query the injection state with this test's
    // handle.
    self() = handle_;
  }
  void TearDown() override {
    EXPECT_EQ(FwpsInjectionHandleDestroy0(handle_), STATUS_SUCCESS);
    EngineTest::TearDown();
  }

  static std::vector<Completed>& completed() {
    static std::vector<Completed> calls;
    return calls;
  }
  static HANDLE& self() {
    static HANDLE handle;
    return handle;
  }
  // Static, because FWPS_INJECT_COMPLETE0 is a plain function pointer with no object attached.
  static VOID on_complete(PVOID, NET_BUFFER_LIST* list, BOOLEAN dispatch_level) {
    completed().push_back(
        {list, list->Next, list->Status, dispatch_level, FwpsQueryPacketInjectionState0(self(), list, nullptr)});
  }

  NTSTATUS send(NET_BUFFER_LIST* lists, ADDRESS_FAMILY family = AF_INET) {
    FWPS_TRANSPORT_SEND_PARAMS0 params{remote_, 3, nullptr, 0};
    // Endpoint 0x51 is the value the reclassify test later checks in the record.
    return FwpsInjectTransportSendAsync0(handle_, nullptr, 0x51, 0, &params, family, DEFAULT_COMPARTMENT_ID, lists,
                                         on_complete, nullptr);
  }

  HANDLE handle_ = nullptr;
  UCHAR remote_[16] = {10, 0, 0, 2};
};

struct CompletionCase {
  const char* name;
  CompletionMode mode;
};

TEST_F(TransportInjectionTest, EachListCompletesOnceInEachMode) {
  const CompletionCase cases[] = {
      {"inside the call", CompletionMode::kInsideCall},
      {"on the engine thread", CompletionMode::kEngineThread},
      {"held until released", CompletionMode::kHeld},
  };
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.name);
    completed().clear();
    wfp::control::set_completion_mode(c.mode);
    // Two lists, each with one net buffer, chained together and injected in a single call.
    ndis::control::BuiltLists lists({{{ndis::control::net_buffer("one")}}, {{ndis::control::net_buffer("two")}}});
    ASSERT_EQ(send(lists.first()), STATUS_SUCCESS);
    // Outside the inline mode, nothing has completed yet and both lists are in flight and marked.
    // Only the held mode counts them as held.
    if (c.mode != CompletionMode::kInsideCall) {
      EXPECT_TRUE(completed().empty());
      EXPECT_EQ(wfp::control::lists_in_flight(), 2u);
      EXPECT_EQ(wfp::control::held_completions(), c.mode == CompletionMode::kHeld ? 2u : 0u);
      EXPECT_EQ(FwpsQueryPacketInjectionState0(handle_, lists.list(1), nullptr), FWPS_PACKET_INJECTED_BY_SELF);
    }
    // Advancing the clock lets the engine thread run the two completions.
    if (c.mode == CompletionMode::kEngineThread) advance(platform::milliseconds(1));
    if (c.mode == CompletionMode::kHeld) {
      // Time alone does not free held completions; only the explicit release does.
      advance(platform::milliseconds(1));
      EXPECT_TRUE(completed().empty());
      EXPECT_EQ(wfp::control::release_held_completions(), 2u);
    }
    ASSERT_EQ(completed().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(completed()[i].list, lists.list(i));
      EXPECT_EQ(completed()[i].status, STATUS_SUCCESS);
      EXPECT_FALSE(completed()[i].dispatch_level);
      // The lists already query as not injected inside the routine, so their in-flight mark is
      // cleared before the routine is called.
      EXPECT_EQ(completed()[i].state_then, FWPS_PACKET_NOT_INJECTED) << "no longer in flight";
    }
    EXPECT_EQ(wfp::control::lists_in_flight(), 0u);
    EXPECT_EQ(wfp::control::release_held_completions(), 0u);
    // A single record holds both chained lists.
    EXPECT_EQ(wfp::control::transport_injections().back().lists.size(), 2u);
  }
}

// A test may hand held lists back in any order, one at a time.
TEST_F(TransportInjectionTest, HeldListsCanBeReleasedOneAtATimeInAnyOrder) {
  wfp::control::set_completion_mode(CompletionMode::kHeld);
  ndis::control::BuiltLists lists({{{ndis::control::net_buffer("one")}}, {{ndis::control::net_buffer("two")}},
                                   {{ndis::control::net_buffer("three")}}});
  ASSERT_EQ(send(lists.first()), STATUS_SUCCESS);
  // Index 3 is past the three held lists and releases nothing; 2 and then 0 complete the third and
  // the first list, leaving only the second one held.
  EXPECT_FALSE(wfp::control::release_held_completion(3));
  ASSERT_TRUE(wfp::control::release_held_completion(2));
  ASSERT_TRUE(wfp::control::release_held_completion(0));
  EXPECT_EQ(wfp::control::lists_in_flight(), 1u);
  ASSERT_EQ(completed().size(), 2u);
  EXPECT_EQ(completed()[0].list, lists.list(2));
  EXPECT_EQ(completed()[1].list, lists.list(0));
  EXPECT_EQ(wfp::control::release_held_completions(), 1u);
  EXPECT_EQ(completed().back().list, lists.list(1));
}

// A completion that runs inside a call made at DISPATCH_LEVEL reports dispatch_level as TRUE.
TEST_F(TransportInjectionTest, ACompletionInsideACallAtDispatchLevelSaysSo) {
  ndis::control::BuiltLists lists = ndis::control::single_list("data");
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(send(lists.first()), STATUS_SUCCESS);
  KeLowerIrql(old);
  ASSERT_EQ(completed().size(), 1u);
  EXPECT_TRUE(completed()[0].dispatch_level);
}

TEST_F(TransportInjectionTest, ListsNeverCompletedAreLedgered) {
  wfp::control::set_completion_mode(CompletionMode::kHeld);
  ndis::control::BuiltLists lists = ndis::control::single_list("data");
  ASSERT_EQ(send(lists.first()), STATUS_SUCCESS);
  // Stopping the engine with one list still held reports that list.
  std::vector<std::string> problems = wfp::control::stop_engine();
  EXPECT_EQ(problems, std::vector<std::string>{"1 injected list(s) never handed back to their completion routine"});
  // The engine is started again before TearDown() destroys the handle, and the list's leftover
  // injected mark is cleared.
  wfp::control::start_engine(FWPM_SERVICE_RUNNING);
  wfp::control::forget_packet_injection(lists.first());
}

TEST_F(TransportInjectionTest, BadInjectionsAreRefusedAndRecordNothing) {
  ndis::control::BuiltLists lists = ndis::control::single_list("data");
  HANDLE mac = nullptr, v6 = nullptr;
  // These two handles produce a type mismatch and a family mismatch.
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_L2, &mac), STATUS_SUCCESS);
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET6, FWPS_INJECTION_TYPE_TRANSPORT, &v6), STATUS_SUCCESS);
  FWPS_TRANSPORT_SEND_PARAMS0 no_address{nullptr, 0, nullptr, 0};
  FWPS_TRANSPORT_SEND_PARAMS0 params{remote_, 0, nullptr, 0};
  struct Case {
    const char* name;
    HANDLE handle;
    ADDRESS_FAMILY family;
    NET_BUFFER_LIST* list;
    FWPS_INJECT_COMPLETE0 completion;
    FWPS_TRANSPORT_SEND_PARAMS0* params;
  };
  const Case cases[] = {
      {"a layer-2 handle", mac, AF_INET, lists.first(), on_complete, &params},
      {"an IPv6 handle for IPv4", v6, AF_INET, lists.first(), on_complete, &params},
      {"an unknown family", handle_, AF_UNSPEC, lists.first(), on_complete, &params},
      {"no list", handle_, AF_INET, nullptr, on_complete, &params},
      {"no completion routine", handle_, AF_INET, lists.first(), nullptr, &params},
      {"send parameters without an address", handle_, AF_INET, lists.first(), on_complete, &no_address},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FwpsInjectTransportSendAsync0(c.handle, nullptr, 0, 0, c.params, c.family, 0, c.list, c.completion,
                                            nullptr),
              STATUS_INVALID_PARAMETER);
    // A receive takes no send parameters, so the case about a missing address applies only to the
    // send.
    if (c.params != &no_address) {
      EXPECT_EQ(FwpsInjectTransportReceiveAsync0(c.handle, nullptr, nullptr, 0, c.family, 0, 1, 0, c.list,
                                                 c.completion, nullptr),
                STATUS_INVALID_PARAMETER);
    }
  }
  // The injected failure is returned before the arguments are checked, and nothing is recorded,
  // completed or marked.
  wfp::control::fail_call(wfp::control::EngineCall::kInjectTransportSend, STATUS_INSUFFICIENT_RESOURCES, 1);
  EXPECT_EQ(send(lists.first()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(wfp::control::transport_injections().empty());
  EXPECT_TRUE(completed().empty());
  EXPECT_EQ(FwpsQueryPacketInjectionState0(handle_, lists.first(), nullptr), FWPS_PACKET_NOT_INJECTED);
  EXPECT_EQ(FwpsInjectionHandleDestroy0(mac), STATUS_SUCCESS);
  EXPECT_EQ(FwpsInjectionHandleDestroy0(v6), STATUS_SUCCESS);
}

TEST_F(TransportInjectionTest, ASendIsRecordedAndOptionallyClassifiedAgainAtConnect) {
  HANDLE engine = open_session();
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  add_filter(engine, filter_record(kHighSubLayer, FWP_ACTION_BLOCK));
  ndis::control::BuiltLists lists = ndis::control::single_list("data");
  // With reclassification off, the BLOCK filter is never consulted and the send is delivered.
  ASSERT_EQ(send(lists.first()), STATUS_SUCCESS);
  wfp::control::set_send_injection_reclassified(true);
  // The same list is sent again after its first completion; this time the classify at
  // ALE_AUTH_CONNECT blocks it.
  ASSERT_EQ(send(lists.first()), STATUS_SUCCESS);
  auto injections = wfp::control::transport_injections();
  ASSERT_EQ(injections.size(), 2u);
  EXPECT_EQ(injections[0].endpoint_handle, 0x51u);
  EXPECT_EQ(injections[0].remote_address, (std::vector<UCHAR>{10, 0, 0, 2}));
  EXPECT_EQ(injections[0].remote_scope_id, 3u);
  EXPECT_FALSE(injections[0].classify.has_value());
  EXPECT_TRUE(injections[0].delivered);
  ASSERT_TRUE(injections[1].classify.has_value());
  EXPECT_EQ(injections[1].classify->action, FWP_ACTION_BLOCK);
  EXPECT_FALSE(injections[1].delivered);
  EXPECT_EQ(completed().size(), 2u) << "a blocked send still completes";
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

TEST_F(TransportInjectionTest, TheInboundIpsecQueryAnswersForMarkedLists) {
  ndis::control::BuiltLists lists({{{ndis::control::net_buffer("a")}}, {{ndis::control::net_buffer("b")}}});
  // Only the second list is marked, with the tunnel-mode bit set.
  wfp::control::set_packet_ipsec_protected(lists.list(1), true);
  struct Case {
    const char* name;
    size_t list;
    UINT32 flags;
    NTSTATUS status;
    UINT32 secure, tunnel;
  };
  // The all-inbound flags include the IPSEC bit, so only "protected, all inbound" reports secure
  // and tunnel mode. An outbound query returns zeros even for the marked list.
  const Case cases[] = {
      {"plain, inbound", 0, FWPS_PACKET_LIST_INFORMATION_QUERY_IPSEC | FWPS_PACKET_LIST_INFORMATION_QUERY_INBOUND,
       STATUS_SUCCESS, 0, 0},
      {"protected, all inbound", 1, FWPS_PACKET_LIST_INFORMATION_QUERY_ALL_INBOUND, STATUS_SUCCESS, 1, 1},
      {"protected, outbound", 1, FWPS_PACKET_LIST_INFORMATION_QUERY_ALL_OUTBOUND, STATUS_SUCCESS, 0, 0},
      {"no direction", 1, FWPS_PACKET_LIST_INFORMATION_QUERY_IPSEC, STATUS_INVALID_PARAMETER, 0, 0},
      {"both directions", 1, FWPS_PACKET_LIST_INFORMATION_QUERY_ALL_INBOUND | FWPS_PACKET_LIST_INFORMATION_QUERY_OUTBOUND,
       STATUS_INVALID_PARAMETER, 0, 0},
      {"an unknown flag", 1, FWPS_PACKET_LIST_INFORMATION_QUERY_ALL_INBOUND | 0x100, STATUS_INVALID_PARAMETER, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FWPS_PACKET_LIST_INFORMATION0 info{};
    EXPECT_EQ(FwpsGetPacketListSecurityInformation0(lists.list(c.list), c.flags, &info), c.status);
    // Refused queries leave `info` at its zeroed start.
    EXPECT_EQ(info.ipsecInformation.inboundSecureInfo.isSecure, c.secure);
    EXPECT_EQ(info.ipsecInformation.inboundSecureInfo.isTunnelMode, c.tunnel);
  }
  EXPECT_EQ(FwpsGetPacketListSecurityInformation0(lists.first(), FWPS_PACKET_LIST_INFORMATION_QUERY_ALL_INBOUND,
                                                  nullptr),
            STATUS_INVALID_PARAMETER);
}

TEST_F(TransportInjectionTest, AnIpHeaderIsRebuiltInPlaceOfTheOldOne) {
  const UCHAR source[4] = {192, 168, 1, 9}, destination[4] = {192, 168, 1, 1};
  // A 24-byte header with options, then an 8-byte UDP header and its data, split over MDLs.
  std::string old_header(24, '\x77');
  ndis::control::BuiltLists lists(
      {{{ndis::control::net_buffer(old_header + "UDPHEADRpayload", "", {10, 30})}}});
  NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(lists.first());
  // 39 bytes of data minus the 24-byte old header leave a 15-byte payload behind the new 20-byte
  // header.
  ASSERT_EQ(FwpsConstructIpHeaderForTransportPacket0(lists.first(), 24, AF_INET, source, destination, 17, 0, nullptr,
                                                     0, 0, nullptr, 0, 0),
            STATUS_SUCCESS);
  std::vector<UCHAR> data = ndis::control::data_of(nb);
  ASSERT_EQ(data.size(), 20u + 15u);
  EXPECT_EQ(data[0], 0x45);
  // The total length is 20 + 15 = 35.
  EXPECT_EQ((data[2] << 8) | data[3], 35);
  EXPECT_EQ(data[9], 17);
  EXPECT_EQ(data[10] | data[11], 0) << "the checksum is left to the offload";
  EXPECT_EQ(std::vector<UCHAR>(data.begin() + 12, data.begin() + 16), std::vector<UCHAR>(source, source + 4));
  EXPECT_EQ(std::vector<UCHAR>(data.begin() + 16, data.begin() + 20), std::vector<UCHAR>(destination, destination + 4));
  EXPECT_EQ(std::string(data.begin() + 20, data.end()), "UDPHEADRpayload");

  // After the rebuild only 35 bytes remain, so an old header of 36 is refused.
  EXPECT_EQ(FwpsConstructIpHeaderForTransportPacket0(lists.first(), 36, AF_INET, source, destination, 17, 0, nullptr,
                                                     0, 0, nullptr, 0, 0),
            STATUS_INVALID_PARAMETER)
      << "a header longer than the data";
  // An IPv6 header is longer than the room before the data: a retreat's MDL heads the chain, which
  // the caller's advance frees; without that MDL the list stays as it was.
  const UCHAR v6[16] = {0xfe, 0x80};
  // With MDL allocations failing, the retreat that needs a new MDL fails and the call reports
  // insufficient resources.
  km::control::fail_allocations(km::pool_tag("Mdl "), true);
  EXPECT_EQ(FwpsConstructIpHeaderForTransportPacket0(lists.first(), 0, AF_INET6, v6, v6, 17, 0, nullptr, 0, 0, nullptr,
                                                     0, 0),
            STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("Mdl "), false);
  // The failed call leaves the bytes exactly as the IPv4 rebuild made them.
  EXPECT_EQ(ndis::control::data_of(nb), data);
  ASSERT_EQ(FwpsConstructIpHeaderForTransportPacket0(lists.first(), 0, AF_INET6, v6, v6, 17, 0, nullptr, 0, 0, nullptr,
                                                     0, 0),
            STATUS_SUCCESS);
  std::vector<UCHAR> with_v6 = ndis::control::data_of(nb);
  // 40 new bytes sit in front of the 35 existing ones, for 75 in all.
  ASSERT_EQ(with_v6.size(), 40u + data.size());
  EXPECT_EQ(with_v6[0], 0x60);
  // The IPv6 payload length counts only the 35 bytes behind the new header.
  EXPECT_EQ((with_v6[4] << 8) | with_v6[5], static_cast<int>(data.size()));
  EXPECT_EQ(with_v6[6], 17);
  // Undoes the 40-byte retreat, so the MDL it allocated is freed before `lists` is destroyed.
  NdisAdvanceNetBufferDataStart(nb, 40, TRUE, nullptr);
}

}  // namespace
}  // namespace wfp_testing
