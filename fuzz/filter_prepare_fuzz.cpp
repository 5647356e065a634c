// libFuzzer target of the packet filter's preparation and verdict (FilterPrepare, FilterFinalize)
// over frames of any bytes laid over MDLs of any layout (packet_lists::decode_walk_input: net
// buffers of any bytes, data offset and MDL splits), through connection tracking. Each net buffer
// becomes a packet of Gatrel's: even ones inbound, odd ones outbound; every other pair marked as
// sent to filtering by the fast check, the others asking FastMatch itself. The policy has rules of
// every access level (one rejecting), a translation rule and a mandatory authentication rule. Each
// prepared packet also has its 62 filter-expression variables read and functions 2 to 5 run
// (filter_expr_reads.h), with arguments taken from the frame's last bytes.
//
// Tracking's settings come from the walk input's flag byte, whose bit 0 alone the walk reads (a
// u32 follows): bit 1 tracking off; bit 2 strict SEQ/ACK checking, the window the u32 when bit 0
// is set (else the window before); bit 3 the address list, whose 45-byte conditions (at most 4)
// are the first net buffer's bytes, that buffer then filtered as any other; bit 4 the gateway
// mode, which keeps tracking on without TCP states when bit 1 is set; bit 5 intrusion detection,
// the verdict's level 3, with every detector on (each action reporting and dropping), for that
// input alone: switching it off again forgets every remote host. The flag byte 0 of most seeds
// therefore tracks TCP states without strict checking, without intrusion detection.
//
// The parse reads each frame through its payload blocks, so a read past what a frame holds stops
// under AddressSanitizer; what it answers is held to what the packets are: a context handed out
// holds one use of its packet, which its release gives back, and no packet outlives the input; a
// packet tracking found invalid is dropped, and only strict checking finds one so. After each
// input's frames the flows are snapshot (at most the capacity written, every flow counted, the
// allocated snapshot whole) and aged; then tracking is switched off and must leave no record.
//
// Inbound AH packets from 198.51.100.7 and ESP packets from 198.51.100.8 to 192.0.2.10 with SPI
// 0x1234ABCD find this host's association (signing with scope 3 and HMAC-SHA-1, encryption with
// AES-128 and HMAC-SHA-1), so the parse, validation or decryption and the sequence check of the
// transforms run on them; a validation that fails is a failed preparation without a context.
//
// Runs inside the stand-in kernel with Corbel and the filter's modules started once; the seeds in
// fuzz/corpus/filter_prepare/ are frames of each kind the parse tells apart, the flows of
// examples/captures/tracking.pcap under each tracking setting (tracking_*), and signed and
// encrypted frames of the transforms' targets as inbound packets (inbound_*,
// scripts/write-malformed-packets), and copies of seeds with bit 5 of the flag byte set.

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
#include "common/bytes.h"
#include "common/objects.h"
#include "corbel/adapter_connections.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "filter_expr_reads.h"
#include "fuzz_kernel.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/conntrack/conn_track.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/frame_processing.h"
#include "packets/outbound_packets.h"
#include "records/associations.h"
#include "sd87/access_rule_writer.h"
#include "sd87/auth_rule_writer.h"
#include "sd87/translation_rule_writer.h"
#include "sd87/writer.h"
#include "transform_fuzz.h"

namespace {

using fuzz_kernel::require;

// Gatrel's memory module, the packets', records' and contexts' allocators, the tracked flows' list,
// the filter's services and tracking's defaults, in Gatrel's order. Tracking's configuration
// subscription is not started: each input sets its settings itself.
constexpr const char* kModules[] = {
    "Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01", "tb20", "tb10", "tb02", "tbtf",
    "tb05", "tb40", "tLg1", "tLpd", "tLpg", "tpfc", "gvHashLists", "hlVConnByAddrPair", "Initialize_Utils",
    "Initialize_PacketFiltering", "Initialize_ConnTrack", "Initialize_PacketFltExprGlobals",
    // Intrusion detection: its hosts, its clean-up, its configuration and the
    // detectors' states and settings.
    "tiho", "tiHB", "hlIDSHostsByAddr", "gvDeferredThreads", "daCleanupAndUnblock", "Initialize_SimpleRand",
    "Initialize_IDSAnalyzatorMain", "Initialize_IDSConfig", "IDSCleanupControl", "IDSPktCheckAction", "tiPS", "tppg",
    "IDSPortScanWindow", "tiSF", "tpho", "IDSSynHalfOpenLifetime", "thlo", "tiDS", "tiDs", "IDSDoSWindow",
    "IDSDDoSParameters", "tiAR", "tpar", "IDSArpRequestLifetime"};

// The walk input's flag byte, as tracking reads it.
constexpr uint8_t kWindowGiven = 0x01;
constexpr uint8_t kTrackingOff = 0x02;
constexpr uint8_t kStrict = 0x04;
constexpr uint8_t kAddressList = 0x08;
constexpr uint8_t kGateway = 0x10;
constexpr uint8_t kIntrusionDetection = 0x20;
constexpr size_t kMaxConditions = 4;
constexpr ULONG kVariablePart = kServerPolicyVarLengthOffset + 4;

// A configuration whose current server policy holds these tracking settings.
struct TrackingPolicy {
  std::vector<UCHAR> policy;
  AuthModCfg cfg = {};

  TrackingPolicy(UCHAR first, UCHAR tracking, ULONG window, std::span<const uint8_t> conditions)
      : policy(kVariablePart + conditions.size(), 0) {
    policy[0] = first;
    policy[kServerPolicyTrackingOffset] = tracking;
    write_le32(policy.data() + kServerPolicyTrackingWindowOffset, window);
    write_le32(policy.data() + kServerPolicyTrackingAddressesRef, static_cast<ULONG>(conditions.size()));
    std::copy(conditions.begin(), conditions.end(), policy.begin() + kVariablePart);
    cfg.server_policy = policy.data();
    cfg.server_policy_size = policy.size();
  }
};

// Tracking as the flag byte sets it; whether it checks strictly.
bool set_tracking(std::span<const uint8_t> data, const packet_lists::WalkInput& input) {
  const uint8_t flags = data.empty() ? 0 : data[0];
  UCHAR tracking = 0;
  if ((flags & kTrackingOff) == 0) tracking |= kServerPolicyTrackingOn;
  if ((flags & kStrict) != 0) tracking |= kServerPolicyTrackingStrict;
  std::span<const uint8_t> conditions;
  if ((flags & kAddressList) != 0 && !input.net_buffers.empty()) {
    tracking |= kServerPolicyTrackingAddressList;
    const std::vector<UCHAR>& bytes = input.net_buffers.front().bytes;
    const size_t count = std::min(bytes.size() / sizeof(NetAddrCondition), kMaxConditions);
    conditions = std::span(bytes).first(count * sizeof(NetAddrCondition));
  }
  const ULONG window = (flags & kWindowGiven) != 0 && input.ip_header_size ? *input.ip_header_size : 0;
  TrackingPolicy policy((flags & kGateway) != 0 ? 2 : 0, tracking, window, conditions);
  ConnTrackMgr_OnCfgUpdated(&policy.cfg);
  return ConnTrack_GetSettings().strict != 0;
}

// The snapshot into a small buffer and an allocated one, against the records linked.
void check_snapshot() {
  ConnTrackSnapshotRecord records[4];
  ConnTrackSnapshotRecord* out = nullptr;
  ULONG64 count = 0;
  ULONG64 total = 0;
  require(ConnTrack_Snapshot(0, records, 4, &out, &count, &total) == STATUS_SUCCESS, "a snapshot failed");
  require(out == records && count <= 4 && count <= total, "a snapshot wrote more than it may");
  require(total == static_cast<ULONG64>(ConnTrack_RecordCount()), "a snapshot missed records");
  require(ConnTrack_Snapshot(1, nullptr, 0, &out, &count, &total) == STATUS_SUCCESS, "an allocated snapshot failed");
  require(count == total && (total == 0) == (out == nullptr), "an allocated snapshot is not whole");
  ConnTrack_SnapshotFree(out);
}

// Tracking off, with the default window back: the next input starts where this one did; no record
// outlives it.
void stop_tracking() {
  TrackingPolicy off(0, 0, kConnTrackDefaultWindow, {});
  ConnTrackMgr_OnCfgUpdated(&off.cfg);
  ConnTrack_ExpireConnections(nullptr);
  require(ConnTrack_RecordCount() == 0, "records outlived tracking");
}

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

// Intrusion detection with every detector, each action reporting and dropping, the thresholds low.
sd87::writer::IDSConfigRecord every_detector() {
  constexpr uint32_t kReportAndDrop = 0x05;
  sd87::writer::IDSConfigRecord ids;
  ids.intrusion_detection_on(true).detector_enable_bits(0x3F).enabled_action_mask(0x0F).host_block_duration_ms(1000);
  ids.port_scan_threshold_ports(2)
      .port_scan_actions(kReportAndDrop)
      .ddos_threshold_hosts(2)
      .ddos_actions(kReportAndDrop);
  ids.dos_threshold_packets(2).dos_threshold_bytes(100).dos_actions(kReportAndDrop);
  ids.arp_spoofing_actions(kReportAndDrop).unsolicited_arp_reply(3);
  ids.syn_flood_threshold_connections(2)
      .syn_flood_actions(kReportAndDrop)
      .invalid_packet_format_actions(kReportAndDrop);
  return ids;
}

// The policy below, with intrusion detection or without: each under a name of its own, so that
// every switch is a new configuration.
void publish_policy(bool intrusion_detection) {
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
  sd87::writer::CurrentServerPolicyRecord current;
  if (intrusion_detection) current.IDSConfig(every_detector());
  container.add(current);
  const char* name =
      intrusion_detection ? "{00000000-0000-0000-0000-000000000078}" : "{00000000-0000-0000-0000-000000000077}";
  platform::registry().put_binary(kCorbelParametersKeyUtf8, name, container.build());
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name);
  require(NT_SUCCESS(Config_Refresh()), "the policy was refused");
}

// Intrusion detection as the flag byte asks; true when it is on.
bool set_intrusion_detection(std::span<const uint8_t> data) {
  const bool on = !data.empty() && (data[0] & kIntrusionDetection) != 0;
  if (on) publish_policy(true);
  return on;
}

// This host's inbound associations, held until the process ends, with the keys of the transforms'
// targets, whose seeds the packets are: signing (scope 3, HMAC-SHA-1) with 198.51.100.7 and
// encryption (AES-128, HMAC-SHA-1) with 198.51.100.8, both SPI 0x1234ABCD.
void add_associations() {
  association_records::TransformSettings signing;
  signing.header_scope = 3;
  signing.header_digest = 2;
  association_records::TransformSettings encryption;
  encryption.encryption = 1;
  encryption.cipher = 1;
  encryption.payload_digest = 2;
  const struct {
    association_records::TransformSettings settings;
    uint32_t peer;
    uint64_t cookie;
  } inbound[] = {{signing, transform_fuzz::kSender, 0xE1}, {encryption, transform_fuzz::kSender + 1, 0xE2}};
  for (const auto& association : inbound) {
    const association_records::Bytes record = association_records::RecordBuilder()
                                                  .flags(kSaFlagExactLocalAddress)
                                                  .direction(1)
                                                  .cookie(association.cookie)
                                                  .spi(0x1234ABCD)
                                                  .protection_mode(kSaProtectOutbound | kSaProtectInbound)
                                                  .transforms(association.settings)
                                                  .local(association_records::ipv4_endpoint(transform_fuzz::kReceiver))
                                                  .remote(association_records::ipv4_endpoint(association.peer))
                                                  .pipeline_keys(0, transform_fuzz::key(0x0B, 0x11))
                                                  .pipeline_keys(1, transform_fuzz::key(0xA5, 0x07))
                                                  .build();
    require(Config_Association_Add(association_records::as_record(record)) == STATUS_SUCCESS, "no association");
  }
}

// The host's adapter operations the filter uses, over one stand-in adapter whose connection is
// Corbel's LAN record (level 3 and the connection variables read it): references are not counted,
// and a reject is taken and forgotten.
int gAdapter;
AdapterConnInfo* gConnection;
ExternalAdaptOpsTable host_operations() {
  ExternalAdaptOpsTable ops = {};
  ops.ExternalAdaptAddRef = [](PVOID adapter, PVOID* out) {
    *out = adapter;
    return STATUS_SUCCESS;
  };
  ops.ExternalAdaptRelease = [](PVOID* slot) { *slot = nullptr; };
  ops.ExternalAdaptGetFlags = [](PVOID) { return ULONG{0}; };  // frames with a MAC header
  ops.ExternalAdaptSendPacketEx = [](PVOID, UCHAR, PVOID, ULONG, PVOID) { return STATUS_SUCCESS; };
  ops.ExternalAdaptGetConnInfo = [](PVOID) { return gConnection; };
  return ops;
}

void register_connection() {
  const GUID guid = {0x0BE4C11, 0x5EED, 0x4A11, {1, 2, 3, 4, 5, 6, 7, 8}};
  const MediumMarker key = {};
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Local Area Connection");
  const unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
  require(NT_SUCCESS(AdapterConnInfo_RegisterNormalConnection(&guid, &key, &name, mac, 6, &gConnection)),
          "the adapter's connection was refused");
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
      AdapterConnInfo_UnregisterNormalConnection(gConnection);
      obj_release(gConnection);
      Config_Association_Clear();
      DllUnload();
    });
    publish_policy(false);
    add_associations();
    register_connection();
    gExternalAdaptOps = host_operations();
    return true;
  }();
  (void)started;
}

// How many of a frame's last bytes are the expression functions' arguments.
constexpr size_t kArgumentBytes = 24;

void filter(ExternalPacket* packet, bool inbound, NetPktProcessingContext* context, std::span<const uint8_t> frame,
            bool strict) {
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
    const bool invalid = (filtering->tracking_result & kTrackingInvalid) != 0;
    require(!invalid || strict, "tracking without strict checking found a packet invalid");
    const NTSTATUS verdict = FilterFinalize(filtering);
    require(!invalid || !NT_SUCCESS(verdict), "a packet tracking found invalid was let go");
  }
  FilteringContext_Release(filtering);
  require(packet->use_count == 0, "the context's release gave its use back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start_once();
  const packet_lists::WalkInput input = packet_lists::decode_walk_input(std::span(data, size));
  if (input.net_buffers.empty()) return 0;
  const bool strict = set_tracking(std::span(data, size), input);
  const bool intrusion_detection = set_intrusion_detection(std::span(data, size));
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
    filter(packet, inbound, context, std::span(shape.bytes).subspan(shape.data_offset), strict);
    obj_release(packet);
  }
  NetPktProcessingContext_Cleanup(context);
  KeLowerIrql(irql);
  require(NetPkt_LivePackets() == live_before, "a packet outlived its input");
  check_snapshot();
  ConnTrack_ExpireConnections(nullptr);
  check_snapshot();
  stop_tracking();
  if (intrusion_detection) publish_policy(false);
  return 0;
}
