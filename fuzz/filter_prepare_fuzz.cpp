// libFuzzer target of the packet filter's preparation and verdict (FilterPrepare, FilterFinalize)
// over frames of any bytes laid over MDLs of any layout (packet_lists::decode_walk_input: net
// buffers of any bytes, data offset and MDL splits). Each net buffer becomes a packet of Gatrel's:
// even ones inbound, odd ones outbound; every other pair marked as sent to filtering by the fast
// check, the others asking FastMatch itself. The policy has rules of every access level (one
// rejecting), a translation rule and a mandatory authentication rule. Each prepared packet also has
// its 62 filter-expression variables read and functions 2 to 5 run (filter_expr_reads.h), with
// arguments taken from the frame's last bytes.
//
// The parse reads each frame through its payload blocks, so a read past what a frame holds stops
// under AddressSanitizer; what it answers is held to what the packets are: a context handed out
// holds one use of its packet, which its release gives back, and no packet outlives the input.
//
// Runs inside the stand-in kernel with Corbel and the filter's modules started once; the seeds in
// fuzz/corpus/filter_prepare/ are frames of each kind the parse tells apart.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/registry.h"
#include "common/auto_init.h"
#include "common/objects.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "filter_expr_reads.h"
#include "fuzz_kernel.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/frame_processing.h"
#include "packets/outbound_packets.h"
#include "sd87/access_rule_writer.h"
#include "sd87/auth_rule_writer.h"
#include "sd87/translation_rule_writer.h"
#include "sd87/writer.h"

namespace {

using fuzz_kernel::require;

// Gatrel's memory module, the packets', records' and contexts' allocators and the filter's services,
// in Gatrel's order.
constexpr const char* kModules[] = {"Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs",
                                    "tb01", "tb20", "tb10", "tb02", "tbtf", "tb05", "tb40", "tLg1", "tLpd",
                                    "tLpg", "tpfc", "Initialize_Utils", "Initialize_PacketFiltering",
                                    "Initialize_PacketFltExprGlobals"};

NetAddrCondition any_address() {
  NetAddrCondition condition = {};
  condition.kind = NET_ADDR_ANY;
  return condition;
}

sd87::writer::AccessRuleRecord level_rule(std::u16string_view service, bool allow, uint8_t actions) {
  sd87::writer::AccessRuleRecord rule;
  rule.service(service).directions({0, 1, 2, 3}).local(any_address()).remote(any_address()).action(allow ? 1 : 2);
  rule.actions(sd87::writer::RuleActionsRecord().flags(actions));
  return rule;
}

void publish_policy() {
  sd87::writer::ContainerBuilder container;
  container.add(level_rule(u"NDIS_Norm", true, 1));
  container.add(level_rule(u"NDIS_Sys", true, 1));
  container.add(level_rule(u"NDIS_Eth", false, 1 | 4));  // denies and rejects
  TranslationEndpoint a = {};
  a.address.family = kNetAddrFamilyIPv4;
  a.address.protocol = 6;
  a.address.address[0] = 5;
  TranslationEndpoint b = a;
  b.address.address[0] = 10;
  sd87::writer::TranslationRuleRecord translation;
  translation.condition(any_address()).endpoint_a(a).endpoint_b(b).enabled(0, true).enabled(1, true);
  translation.actions(sd87::writer::RuleActionsRecord().flags(1));
  container.add(translation);
  NetAddrCondition server = any_address();
  server.protocol = 17;
  sd87::writer::AuthRuleRecord auth;
  auth.service(u"NDIS_Auth").first(server).second(any_address()).required(1).flags(0x10);
  container.add(auth);
  container.add(sd87::writer::CurrentServerPolicyRecord());
  platform::registry().put_binary(kCorbelParametersKeyUtf8, "{00000000-0000-0000-0000-000000000077}",
                                  container.build());
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", "{00000000-0000-0000-0000-000000000077}");
  require(NT_SUCCESS(Config_Refresh()), "the policy was refused");
}

// The host's adapter operations the filter uses, over one stand-in adapter: references are not
// counted, and a reject is taken and forgotten.
int gAdapter;
ExternalAdaptOpsTable host_operations() {
  ExternalAdaptOpsTable ops = {};
  ops.ExternalAdaptAddRef = [](PVOID adapter, PVOID* out) {
    *out = adapter;
    return STATUS_SUCCESS;
  };
  ops.ExternalAdaptRelease = [](PVOID* slot) { *slot = nullptr; };
  ops.ExternalAdaptGetFlags = [](PVOID) { return ULONG{0}; };  // frames with a MAC header
  ops.ExternalAdaptSendPacketEx = [](PVOID, UCHAR, PVOID, ULONG, PVOID) { return STATUS_SUCCESS; };
  return ops;
}

void start_once() {
  static const bool started = [] {
    fuzz_kernel::start_kernel_once();
    UNICODE_STRING service_key;
    RtlInitUnicodeString(&service_key, kCorbelServiceKey);
    require(DllInitialize(&service_key) == STATUS_SUCCESS, "Corbel did not start");
    static std::vector<const AutoInitEntry*> table;
    for (const char* name : kModules) {
      const GviRegistration* found = gvi_registrations();
      while (found != nullptr && std::strcmp(found->name, name) != 0) found = found->next;
      require(found != nullptr, "a module of the filter is not registered");
      table.push_back(&found->entry);
    }
    require(NT_SUCCESS(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE)), "the modules did not start");
    // Stopped before the process's statics go, which Corbel's threads still read.
    std::atexit([] {
      process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE);
      DllUnload();
    });
    publish_policy();
    gExternalAdaptOps = host_operations();
    return true;
  }();
  (void)started;
}

// How many of a frame's last bytes are the expression functions' arguments.
constexpr size_t kArgumentBytes = 24;

void filter(ExternalPacket* packet, bool inbound, NetPktProcessingContext* context, std::span<const uint8_t> frame) {
  FilteringContext* filtering = nullptr;
  ULONG stop_code = kFilterStopNone;
  const NTSTATUS status = FilterPrepare(packet, inbound ? 0 : 1, context, &filtering, &stop_code);
  if (!NT_SUCCESS(status)) {
    require(filtering == nullptr, "a failed preparation handed a context out");
    require(packet->use_count == 0, "a failed preparation kept a use of its packet");
    return;
  }
  require(stop_code <= kFilterStopMalformedHeader, "an unknown stop code");
  if (filtering == nullptr) {
    require(stop_code == kFilterStopNotInteresting, "only a packet FastMatch passes has no context");
    return;
  }
  require(filtering->packet == packet && packet->use_count == 1, "the context holds one use of its packet");
  if (stop_code == kFilterStopNone) {
    require(filtering->parsed == 1, "a prepared packet is parsed");
    require(filtering->transport_offset <= packet->payload.payload_size || filtering->ipv4_header == nullptr,
            "the transport lies inside the frame");
    fuzz_filter_expr::read_everything(filtering, frame, frame.last(std::min(kArgumentBytes, frame.size())));
    FilterFinalize(filtering);
  }
  FilteringContext_Release(filtering);
  require(packet->use_count == 0, "the context's release gave its use back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start_once();
  const packet_lists::WalkInput input = packet_lists::decode_walk_input(std::span(data, size));
  if (input.net_buffers.empty()) return 0;
  ndis::control::BuiltLists lists({ndis::control::NetBufferListShape{input.net_buffers}});
  const LONG live_before = NetPkt_LivePackets();
  alignas(8) UCHAR block[kNetPktProcessingContextBlockSize];
  auto* context = reinterpret_cast<NetPktProcessingContext*>(block);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  NetPktProcessingContext_Init(context, 1);
  size_t index = 0;
  for (PNET_BUFFER net_buffer = lists.first()->FirstNetBuffer; net_buffer != nullptr;
       net_buffer = net_buffer->Next, ++index) {
    ExternalPacket* packet = nullptr;
    if (!NT_SUCCESS(ExternalPacketCreateFromNetBuffer(&packet, net_buffer, &gAdapter, nullptr))) continue;
    if (packet->ops == nullptr) packet->ops = &gExternalPacketOps;
    const bool inbound = index % 2 == 0;
    packet->private_area[0] = inbound ? kPacketTagIncoming : 0;
    if ((index / 2) % 2 == 0) packet->private_area[0] |= kPacketTagFastMatchKnown | kPacketTagFastMatchFilter;
    const ndis::control::NetBufferShape& shape = input.net_buffers[index];
    filter(packet, inbound, context, std::span(shape.bytes).subspan(shape.data_offset));
    obj_release(packet);
  }
  NetPktProcessingContext_Cleanup(context);
  KeLowerIrql(irql);
  require(NetPkt_LivePackets() == live_before, "a packet outlived its input");
  return 0;
}
