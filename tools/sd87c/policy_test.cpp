// The compiler and the dump: field tables against the writer's named setters, round trips,
// refused policies, the registry file, and the blob as Corbel's readers see it.

#include "policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "base/registry.h"
#include "base/text.h"
#include "sd87/net_addr_text.h"
#include "sd87/reader.h"
#include "sd87/record_layout.h"
#include "sd87/server_policy_defaults.h"
#include "sd87c_test_support.h"
#include "testing/sd87/faults.h"

namespace sd87c {
namespace {

namespace writer = ::sd87::writer;
using writer::config_information_item;
using writer::ConfigInformationRecord;
using writer::ContainerBuilder;
using writer::CurrentServerPolicyRecord;
using writer::IDSConfigRecord;

// The check is EXPECT rather than ASSERT, so an example that fails to open returns "". That empty
// text then fails parse_policy as malformed JSON, which fails the calling test too.
std::string read_example(const std::string& name) {
  std::ifstream in(std::string(SD87C_EXAMPLES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fault in either step surfaces as a PolicyError, which is what the refusal tests catch.
Bytes compile_text(std::string_view text) { return compile_policy(parse_policy(text)); }

// ---- Each field lands where the writer's named setter puts it

struct PolicyFieldCase {
  // `expected` is a function, so each case's bytes are built by the writer's named setters when
  // the case runs. This keeps the compiler's field tables checked against an independent route to
  // the same bytes.
  const char* policy;
  std::function<Bytes()> expected;
};

// A container holding only a CurrentServerPolicy record.
Bytes server_policy(const CurrentServerPolicyRecord& record) { return ContainerBuilder().add(record).build(); }
// Writes the whole byte at offset 126 directly, so a case can compare every bit of it, including
// the one learning_mode_on owns. The refused mask 0xFD leaves bit 1 (value 2) to learning_mode_on:
// flags 13 with learning_mode_on gives 13|2 = 15, and flags 0 then learning_mode_on gives 2.
CurrentServerPolicyRecord learning_mode_flags_byte(uint8_t byte) {
  CurrentServerPolicyRecord record;
  record.set_u8(126, byte);
  return record;
}
// Nests the IDSConfig under an otherwise default CurrentServerPolicy, which is the only place the
// compiler writes an IDSConfig.
Bytes ids(const IDSConfigRecord& config) { return server_policy(CurrentServerPolicyRecord().IDSConfig(config)); }

// Every table field appears in at least one case here; EveryTableFieldIsCovered searches these
// texts for each field name. Add a case here with every new field.
const PolicyFieldCase kPolicyFieldCases[] = {
    {R"({})", [] { return ContainerBuilder().build(); }},
    {R"({"ConfigInformation":{}})", [] { return ContainerBuilder().add(ConfigInformationRecord()).build(); }},
    {R"({"ConfigInformation":{"active_features":4294967295}})",
     [] { return ContainerBuilder().add(ConfigInformationRecord().active_features(0xFFFFFFFF)).build(); }},
    {R"({"ConfigInformation":{"items":[{"id":5},{"id":7,"size":40},{},{"size":2},{"id":4294967295,"size":65535}]}})",
     [] {
       // {} gives an item with id 0. {"size":2} gives a 2-byte item, which is accepted because
       // only an id given with too small a size is refused. The last item sets both values to
       // their maximum.
       return ContainerBuilder()
           .add(ConfigInformationRecord().items({config_information_item(5), config_information_item(7, 40),
                                                 config_information_item(0), config_information_item(0, 2),
                                                 config_information_item(0xFFFFFFFF, 65535)}))
           .build();
     }},
    {R"({"CurrentServerPolicy":{}})", [] { return server_policy(CurrentServerPolicyRecord()); }},
    {R"({"CurrentServerPolicy":{"flags":2}})", [] { return server_policy(CurrentServerPolicyRecord().flags(2)); }},
    {R"({"CurrentServerPolicy":{"UDPVirtualConnectionLifeTime":1}})",
     [] { return server_policy(CurrentServerPolicyRecord().UDPVirtualConnectionLifeTime(1)); }},
    {R"({"CurrentServerPolicy":{"audit_max_held_records":2}})",
     [] { return server_policy(CurrentServerPolicyRecord().audit_max_held_records(2)); }},
    {R"({"CurrentServerPolicy":{"audit_repeat_window":0}})",
     [] { return server_policy(CurrentServerPolicyRecord().audit_repeat_window(0)); }},
    {R"({"CurrentServerPolicy":{"audit_writer_period":500}})",
     [] { return server_policy(CurrentServerPolicyRecord().audit_writer_period(500)); }},
    {R"({"CurrentServerPolicy":{"smb_owner_idle_time":3}})",
     [] { return server_policy(CurrentServerPolicyRecord().smb_owner_idle_time(3)); }},
    {R"({"CurrentServerPolicy":{"smb_context_lifetime":4}})",
     [] { return server_policy(CurrentServerPolicyRecord().smb_context_lifetime(4)); }},
    {R"({"CurrentServerPolicy":{"smb_lock_renewal_time":5}})",
     [] { return server_policy(CurrentServerPolicyRecord().smb_lock_renewal_time(5)); }},
    {R"({"CurrentServerPolicy":{"private_ranges_internal":true}})",
     [] { return server_policy(CurrentServerPolicyRecord().private_ranges_internal(true)); }},
    {R"({"CurrentServerPolicy":{"internal_network_test":true}})",
     [] { return server_policy(CurrentServerPolicyRecord().internal_network_test(true)); }},
    {R"({"CurrentServerPolicy":{"policy_mode":2}})",
     [] { return server_policy(CurrentServerPolicyRecord().policy_mode(2)); }},
    {R"({"CurrentServerPolicy":{"learning_mode_on":true}})",
     [] { return server_policy(CurrentServerPolicyRecord().learning_mode_on(true)); }},
    // The flags byte's other bits: learning_mode_on keeps bit 1, whatever the order.
    {R"({"CurrentServerPolicy":{"learning_mode_flags":5}})", [] { return server_policy(learning_mode_flags_byte(5)); }},
    {R"({"CurrentServerPolicy":{"learning_mode_on":true,"learning_mode_flags":13}})",
     [] { return server_policy(learning_mode_flags_byte(15)); }},
    {R"({"CurrentServerPolicy":{"learning_mode_flags":0,"learning_mode_on":true}})",
     [] { return server_policy(learning_mode_flags_byte(2)); }},
    {R"({"CurrentServerPolicy":{"learning_mode_end_time":20250131235959}})",
     [] { return server_policy(CurrentServerPolicyRecord().learning_mode_end_time(20250131235959)); }},
    {R"({"CurrentServerPolicy":{"connection_tracking_flags":3}})",
     [] { return server_policy(CurrentServerPolicyRecord().connection_tracking_flags(3)); }},
    {R"({"CurrentServerPolicy":{"connection_tracking_window":65536}})",
     [] { return server_policy(CurrentServerPolicyRecord().connection_tracking_window(65536)); }},
    // 45-byte conditions one after the other, in the order given.
    {R"({"CurrentServerPolicy":{"connection_tracking_addresses":["192.0.2.0/24","198.51.100.7 tcp port 443"]}})",
     [] {
       // Each condition is stored as 45 bytes, so two conditions make a 90-byte list, kept in the
       // order the JSON gives.
       Bytes list = writer::stored_bytes(writer::parse_net_addr_condition("192.0.2.0/24"));
       const Bytes second = writer::stored_bytes(writer::parse_net_addr_condition("198.51.100.7 tcp port 443"));
       list.insert(list.end(), second.begin(), second.end());
       return server_policy(CurrentServerPolicyRecord().connection_tracking_addresses(list));
     }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{}}})", [] { return ids(IDSConfigRecord()); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"flags":0}}})", [] { return ids(IDSConfigRecord().flags(0)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"intrusion_detection_on":true}}})",
     [] { return ids(IDSConfigRecord().intrusion_detection_on(true)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"detector_enable_bits":9}}})",
     [] { return ids(IDSConfigRecord().detector_enable_bits(9)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"enabled_action_mask":1}}})",
     [] { return ids(IDSConfigRecord().enabled_action_mask(1)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"ip_list_group_flags":1}}})",
     [] { return ids(IDSConfigRecord().ip_list_group_flags(1)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"ip_list_group_actions":2}}})",
     [] { return ids(IDSConfigRecord().ip_list_group_actions(2)); }},
    // The analyzer's and the detectors' settings.
    {R"({"CurrentServerPolicy":{"IDSConfig":{"host_block_duration_ms":60000,"ddos_report_flags":3}}})",
     [] { return ids(IDSConfigRecord().host_block_duration_ms(60000).ddos_report_flags(3)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_threshold_bytes":5000000000,"invalid_packet_format_actions":5}}})",
     [] { return ids(IDSConfigRecord().dos_threshold_bytes(5000000000).invalid_packet_format_actions(5)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"port_scan_window_ms":8000,"port_scan_threshold_ports":20,)"
     R"("port_scan_actions":3,"ddos_threshold_hosts":50,"ddos_actions":1,"dos_window_ms":4000,"dos_actions":9,)"
     R"("dos_threshold_packets":1000,"arp_request_lifetime_ms":5000,"arp_spoofing_actions":5,)"
     R"("unsolicited_arp_reply":3,"half_open_lifetime_ms":20000,"syn_flood_threshold_connections":100,)"
     R"("syn_flood_actions":7}}})",
     [] {
       // Sets many detector settings in one record, so they can be checked against each other's
       // offsets: an overlap of two fields would change the bytes.
       return ids(IDSConfigRecord()
                      .port_scan_window_ms(8000)
                      .port_scan_threshold_ports(20)
                      .port_scan_actions(3)
                      .ddos_threshold_hosts(50)
                      .ddos_actions(1)
                      .dos_window_ms(4000)
                      .dos_actions(9)
                      .dos_threshold_packets(1000)
                      .arp_request_lifetime_ms(5000)
                      .arp_spoofing_actions(5)
                      .unsolicited_arp_reply(3)
                      .half_open_lifetime_ms(20000)
                      .syn_flood_threshold_connections(100)
                      .syn_flood_actions(7));
     }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"signature_intrusion_detection_on":true}}})",
     [] { return ids(IDSConfigRecord().signature_intrusion_detection_on(true)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"second_ip_list_group_flags":3}}})",
     [] { return ids(IDSConfigRecord().second_ip_list_group_flags(3)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"second_ip_list_group_actions":6}}})",
     [] { return ids(IDSConfigRecord().second_ip_list_group_actions(6)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"url_list_flags":1}}})",
     [] { return ids(IDSConfigRecord().url_list_flags(1)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"url_list_actions":2}}})",
     [] { return ids(IDSConfigRecord().url_list_actions(2)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"inspection_flags":17}}})",
     [] { return ids(IDSConfigRecord().inspection_flags(17)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"http_response_inspection_limit":1048576}}})",
     [] { return ids(IDSConfigRecord().http_response_inspection_limit(1048576)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"http_request_inspection_limit":18446744073709551615}}})",
     [] { return ids(IDSConfigRecord().http_request_inspection_limit(~uint64_t{0})); }},
    // Entries {u16 first, u16 last}, little-endian, in the order given.
    {R"({"CurrentServerPolicy":{"IDSConfig":{"http_port_ranges":["80-80","8000-8080","0-65535"]}}})",
     [] {
       // The values are little-endian u16 pairs, 4 bytes per range. 8000 = 0x1F40 gives 0x40,0x1F;
       // 8080 = 0x1F90 gives 0x90,0x1F; 65535 gives 0xFF,0xFF.
       const uint8_t ranges[] = {80, 0, 80, 0, 0x40, 0x1F, 0x90, 0x1F, 0, 0, 0xFF, 0xFF};
       return ids(IDSConfigRecord().http_port_ranges(ranges));
     }},
    // 15-byte rules: u32 flags (bit 0 family, bit 1 protocol, bit 2 ports: the fields given), u16 family,
    // u8 protocol, u16 first and last port, u32 rule ID.
    {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_service_rules":[{"rule_id":7,"family":2,"protocol":6,"ports":"80-443"},
        {"rule_id":9,"protocol":17},{"rule_id":4294967295,"ports":"53-53"},{"family":23},{}]}}})",
     [] {
       // Each rule's flags record which fields it gave. The first rule gives family, protocol and
       // ports, so flags 7. {"rule_id":9,"protocol":17} gives flags 2. Ports only gives 4, family
       // only gives 1, and {} gives an all-zero rule. An absent rule_id is 0.
       const writer::DoSServiceRule rules[] = {
           {7, 2, 6, 80, 443, 7}, {2, 0, 17, 0, 0, 9}, {4, 0, 0, 53, 53, 0xFFFFFFFF}, {1, 23, 0, 0, 0, 0}, {}};
       return ids(IDSConfigRecord().exclusion_entries(writer::dos_service_rules(rules)));
     }},
    // 16-byte entries {u32 rule ID, u32 packets, u64 bytes}, in ascending rule ID.
    {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_thresholds":[{"rule_id":1,"packets":100},
        {"rule_id":7,"bytes":18446744073709551615},{"rule_id":4294967295,"packets":4294967295,"bytes":1}]}}})",
     [] {
       // An absent packets or bytes value compiles to 0. The entries already ascend by rule ID, as
       // the compiler requires.
       const writer::DoSThreshold entries[] = {{1, 100, 0}, {7, 0, ~uint64_t{0}}, {0xFFFFFFFF, 0xFFFFFFFF, 1}};
       return ids(IDSConfigRecord().dos_threshold_table(writer::dos_thresholds(entries)));
     }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"raw_stream_signatures_on":true}}})",
     [] { return ids(IDSConfigRecord().raw_stream_signatures_on(true)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"packet_signatures_on":false}}})",
     [] { return ids(IDSConfigRecord().packet_signatures_on(false)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"packet_signature_actions":1}}})",
     [] { return ids(IDSConfigRecord().packet_signature_actions(1)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"telemetry_bases_on":true}}})",
     [] { return ids(IDSConfigRecord().telemetry_bases_on(true)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"telemetry_bases_on":false}}})",
     [] { return ids(IDSConfigRecord().telemetry_bases_on(false)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"telemetry_address_check":false}}})",
     [] { return ids(IDSConfigRecord().telemetry_address_check(false)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"telemetry_name_check":false}}})",
     [] { return ids(IDSConfigRecord().telemetry_name_check(false)); }},
    {R"({"CurrentServerPolicy":{"IDSConfig":{"telemetry_action":3}}})",
     [] { return ids(IDSConfigRecord().telemetry_action(3)); }},
    // Both records, in the compiler's order whatever the JSON's.
    {R"({"CurrentServerPolicy":{"policy_mode":1},"ConfigInformation":{"active_features":1}})",
     [] {
       // The JSON names CurrentServerPolicy first, but the compiler writes records in its own
       // table order, so ConfigInformation comes first.
       return ContainerBuilder()
           .add(ConfigInformationRecord().active_features(1))
           .add(CurrentServerPolicyRecord().policy_mode(1))
           .build();
     }},
};

// Compares whole blobs, so a wrong offset, a changed default or an extra byte anywhere in the
// container fails the case.
TEST(Sd87cCompile, EachFieldIsWhereTheWriterPutsIt) {
  for (const auto& c : kPolicyFieldCases) {
    EXPECT_EQ(compile_text(c.policy), c.expected()) << c.policy;
  }
}

// The tables hold every field the dump prints: a policy with all of them set dumps back to itself.
TEST(Sd87cCompile, EveryTableFieldIsCovered) {
  // For each table field, looks for a case whose text holds the quoted field name and also the
  // kind's name. Because the search is by text, one case can cover a field of each kind whose name
  // it mentions.
  size_t covered = 0;
  for (const auto* kind : {&kConfigInformationKind, &kCurrentServerPolicyKind, &kIDSConfigKind}) {
    for (const auto& field : kind->fields) {
      const bool found = std::ranges::any_of(kPolicyFieldCases, [&](const PolicyFieldCase& c) {
        const std::string policy = c.policy;
        return policy.find(std::string("\"").append(field.name).append("\"")) != std::string::npos &&
               policy.find(std::string(kind->name)) != std::string::npos;
      });
      EXPECT_TRUE(found) << kind->name << "/" << field.name;
      ++covered;
    }
  }
  // The counts are 1 ConfigInformation field (items is not in the table), 16 CurrentServerPolicy
  // fields and 39 IDSConfig fields. IDSConfig's 42 known names minus its three lists give the 39.
  // Adding a table field changes this sum.
  EXPECT_EQ(covered, 1u + 16u + 39u);
}

// ---- Round trips

// dump(compile(P)) holds P's values and the defaults of every other field; compiling it again
// gives the same bytes; and it dumps back to itself.
void expect_round_trip(std::string_view text) {
  // The notes must be empty, because compile writes only bytes the JSON carries.
  SCOPED_TRACE(text);
  const Json policy = parse_policy(text);
  const Bytes blob = compile_policy(policy);
  std::vector<std::string> notes;
  const Json dumped = dump_blob(blob, &notes);
  EXPECT_TRUE(notes.empty());

  EXPECT_TRUE(holds(dumped, policy)) << "the dump lost a value of the policy";

  // A second compile of the dump must give the same bytes, and dumping that must give the same
  // JSON.
  EXPECT_EQ(compile_policy(dumped), blob);
  EXPECT_EQ(dump_blob(compile_policy(dumped)), dumped);
  // Compares the printed text too: ordered_json keeps key order, so this also pins the order in
  // which the dump prints fields.
  EXPECT_EQ(dump_blob(compile_policy(dumped)).dump(2), dumped.dump(2));
}

// Runs every single-field case through the round-trip checks as well.
TEST(Sd87cRoundTrip, SmallPolicies) {
  for (const auto& c : kPolicyFieldCases) expect_round_trip(c.policy);
}

// erase returns how many keys it removed, so the ASSERT also fails if the example stops carrying
// PktSignatures.
TEST(Sd87cRoundTrip, ExamplePolicy) {
  // Its packet-signature base is a side container of its own, compiled and dumped apart.
  Json example = parse_policy(read_example("base.json"));
  ASSERT_EQ(example.erase("PktSignatures"), 1u);
  const std::string text = example.dump();
  expect_round_trip(text);
  const Json dumped = dump_blob(compile_text(text));
  // These are values the example sets, read back through the dump.
  EXPECT_EQ(dumped["ConfigInformation"]["active_features"], 11);
  EXPECT_EQ(dumped["CurrentServerPolicy"]["UDPVirtualConnectionLifeTime"], 20000);
  EXPECT_EQ(dumped["CurrentServerPolicy"]["IDSConfig"]["intrusion_detection_on"], true);
  // Fields the example leaves out are printed with their defaults.
  EXPECT_EQ(dumped["CurrentServerPolicy"]["audit_writer_period"], ULONG{kServerPolicyDefaults.audit_writer_period_ms});
  EXPECT_EQ(dumped["CurrentServerPolicy"]["IDSConfig"]["enabled_action_mask"],
            ULONG{kIDSConfigDefaults.enabled_action_mask});
}

// The stream-rule examples: rules that convert to signatures, and rules the conversion turns into
// none (no direction, an empty condition list, a pattern of stars only).
TEST(Sd87cRoundTrip, StreamRuleExamples) {
  // Each file gives the number of rules its dump must hold. Rules that convert to no signature
  // still stay in the blob and in the dump.
  const struct {
    const char* name;
    size_t rules;
  } cases[] = {
      {"stream_rules.json", 2}, {"stream_rules_without_signatures.json", 3}, {"raw_stream_signatures.json", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = read_example(c.name);
    expect_round_trip(text);
    EXPECT_EQ(dump_blob(compile_text(text))["stream_rules"].size(), c.rules);
  }
}

// A complete policy (every field written out) is its own dump, as JSON values.
TEST(Sd87cRoundTrip, CompletePolicyIsItsOwnDump) {
  // Dumping a minimal policy yields one with every table field present. Setting three fields to
  // non-default values then makes a complete policy that differs from the defaults.
  Json complete = dump_blob(compile_text(R"({"ConfigInformation":{},"CurrentServerPolicy":{"IDSConfig":{}}})"));
  complete["ConfigInformation"]["active_features"] = 9;
  complete["CurrentServerPolicy"]["learning_mode_on"] = true;
  complete["CurrentServerPolicy"]["IDSConfig"]["url_list_actions"] = 6;
  // Key order in the file does not matter.
  const nlohmann::json shuffled = plain(complete);
  EXPECT_EQ(plain(dump_blob(compile_text(shuffled.dump()))), shuffled);
}

// No item is the empty reference, and the dump leaves the key out.
TEST(Sd87cRoundTrip, NoItemsStayAnEmptyReference) {
  // An empty items array writes the same bytes as a record with no items at all.
  const Bytes blob = compile_text(R"({"ConfigInformation":{"items":[]}})");
  EXPECT_EQ(blob, ContainerBuilder().add(ConfigInformationRecord()).build());
  EXPECT_FALSE(dump_blob(blob)["ConfigInformation"].contains("items"));
}

TEST(Sd87cRoundTrip, NoPortRangeStaysAnEmptyReference) {
  // An empty port-range list leaves the reference empty, so the blob equals a default IDSConfig.
  const Bytes blob = compile_text(R"({"CurrentServerPolicy":{"IDSConfig":{"http_port_ranges":[]}}})");
  EXPECT_EQ(blob, ids(IDSConfigRecord()));
  EXPECT_FALSE(dump_blob(blob)["CurrentServerPolicy"]["IDSConfig"].contains("http_port_ranges"));
}

// Tracking conditions no text gives are dumped as the list's hex, which compiles back to them.
TEST(Sd87cRoundTrip, TrackingAddressesWithoutTextsStayBytes) {
  // 45 bytes of 0xEE form one condition that no text gives. It is dumped as its hex, 90 lower-case
  // 'e' characters, under the _bytes name, and that key compiles back to the same blob.
  const Bytes blob = server_policy(CurrentServerPolicyRecord().connection_tracking_addresses(Bytes(45, 0xEE)));
  const Json dumped = dump_blob(blob);
  EXPECT_FALSE(dumped["CurrentServerPolicy"].contains("connection_tracking_addresses"));
  EXPECT_EQ(dumped["CurrentServerPolicy"]["connection_tracking_addresses_bytes"], std::string(90, 'e'));
  EXPECT_EQ(compile_policy(dumped), blob);
}

TEST(Sd87cRoundTrip, NoTrackingAddressStaysAnEmptyReference) {
  // An empty condition list compiles to the same bytes as leaving the key out.
  const Bytes blob = compile_text(R"({"CurrentServerPolicy":{"connection_tracking_addresses":[]}})");
  EXPECT_EQ(blob, compile_text(R"({"CurrentServerPolicy":{}})"));
  EXPECT_FALSE(dump_blob(blob)["CurrentServerPolicy"].contains("connection_tracking_addresses"));
}

TEST(Sd87cRoundTrip, NoIDSConfigStaysAnEmptyReference) {
  // With no IDSConfig key, the compiler writes an empty reference and the dump leaves the key out.
  const Json dumped = dump_blob(compile_text(R"({"CurrentServerPolicy":{}})"));
  EXPECT_FALSE(dumped["CurrentServerPolicy"].contains("IDSConfig"));
}

// ---- Blobs compile did not write

TEST(Sd87cDump, NotesBytesTheJsonDoesNotCarry) {
  // The first byte is 1 and the rest are zero. internal_addresses is a reference that no JSON name
  // carries.
  const uint8_t condition[45] = {1};
  // Each blob holds exactly one thing the JSON cannot carry: an unnamed reference, a raw byte set
  // at offset 79, records in the reverse of the compiler's order, nonzero bytes after an item's
  // id, or trailing or unnamed bytes in the IDSConfig lists.
  const Bytes blobs[] = {
      ContainerBuilder().add(CurrentServerPolicyRecord().internal_addresses(condition)).build(),
      ContainerBuilder().add(AUTHMODCFG_CURRENT_SERVER_POLICY, CurrentServerPolicyRecord().set_u8(79, 2)).build(),
      ContainerBuilder().add(CurrentServerPolicyRecord()).add(ConfigInformationRecord()).build(),
      // Bytes after an item's id.
      ContainerBuilder().add(ConfigInformationRecord().items({Bytes(48, 1)})).build(),
      // A port-range list with half an entry after the last whole one.
      ids(IDSConfigRecord().http_port_ranges(Bytes{80, 0, 81, 0, 1, 2})),
      // DoS service rules: a flag bit no field names, a protocol its flag leaves unused, a partial rule.
      ids(IDSConfigRecord().exclusion_entries(writer::dos_service_rules(std::vector<writer::DoSServiceRule>{{8}}))),
      ids(IDSConfigRecord().exclusion_entries(
          writer::dos_service_rules(std::vector<writer::DoSServiceRule>{{0, 0, 6, 0, 0, 1}}))),
      ids(IDSConfigRecord().exclusion_entries(Bytes(16, 0))),
      // A threshold table with bytes after its last whole entry.
      ids(IDSConfigRecord().dos_threshold_table(Bytes(20, 0))),
  };
  // Each blob yields exactly one note. The dump is still a fixed point: compiling it and dumping
  // again gives the same JSON, even though the blob differs from the original.
  for (const auto& blob : blobs) {
    std::vector<std::string> notes;
    const Json dumped = dump_blob(blob, &notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("does not carry"), std::string::npos);
    EXPECT_EQ(dump_blob(compile_policy(dumped)), dumped);
  }
}

// A range whose first port lies after its last is shown as it is; the JSON cannot give it back.
TEST(Sd87cDump, NotesAnInvertedPortRange) {
  std::vector<std::string> notes;
  // 0x1F90 is 8080 and 80 is 80, so the range reads "8080-80". parse_port_range requires first <=
  // last, so this dump cannot be compiled and the note says so.
  const Json dumped = dump_blob(ids(IDSConfigRecord().http_port_ranges(Bytes{0x90, 0x1F, 80, 0})), &notes);
  EXPECT_EQ(dumped["CurrentServerPolicy"]["IDSConfig"]["http_port_ranges"], Json::array({"8080-80"}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("compiling it fails"), std::string::npos);
}

// A threshold table out of rule-ID order is shown as it is; the JSON cannot give it back.
TEST(Sd87cDump, NotesThresholdsOutOfOrder) {
  std::vector<std::string> notes;
  // Rule IDs 9 then 2 descend. The dump shows them as stored, while compile refuses any threshold
  // list whose rule IDs do not ascend.
  const writer::DoSThreshold entries[] = {{9, 1, 0}, {2, 3, 0}};
  const Json dumped = dump_blob(ids(IDSConfigRecord().dos_threshold_table(writer::dos_thresholds(entries))), &notes);
  EXPECT_EQ(dumped["CurrentServerPolicy"]["IDSConfig"]["dos_thresholds"],
            Json::parse(R"([{"rule_id":9,"packets":1,"bytes":0},{"rule_id":2,"packets":3,"bytes":0}])"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("compiling it fails"), std::string::npos);
}

TEST(Sd87cRoundTrip, NoDoSRulesOrThresholdsStayEmptyReferences) {
  // Empty arrays for both lists leave both references empty, so the blob equals a default
  // IDSConfig and the dump prints neither key.
  const Bytes blob =
      compile_text(R"({"CurrentServerPolicy":{"IDSConfig":{"dos_service_rules":[],"dos_thresholds":[]}}})");
  EXPECT_EQ(blob, ids(IDSConfigRecord()));
  EXPECT_FALSE(dump_blob(blob)["CurrentServerPolicy"]["IDSConfig"].contains("dos_service_rules"));
  EXPECT_FALSE(dump_blob(blob)["CurrentServerPolicy"]["IDSConfig"].contains("dos_thresholds"));
}

// Blobs the dump refuses. Container-walk refusals read "stage <stage> {<record index>-<record
// type>}" from the walk's error info; the other messages come from the dump's own checks on
// duplicates and nested records.
TEST(Sd87cDump, RefusesWhatItCannotShow) {
  const struct {
    Bytes blob;
    const char* message;
  } cases[] = {
      {broken(ContainerBuilder().add(CurrentServerPolicyRecord()), sd87_testing::ContainerFault::BadChecksum),
       "the blob is refused: stage 3 {0-0}"},
      {ContainerBuilder()
           .add(CurrentServerPolicyRecord::kType,
                broken(CurrentServerPolicyRecord(), sd87_testing::RecordFault::BelowMinimumSize))
           .build(),
       "the blob is refused: stage 11 {0-1}"},
      {ContainerBuilder().add(7, Bytes(8)).build(), "the blob is refused: stage 11 {0-7}"},
      {ContainerBuilder().add(CurrentServerPolicyRecord()).add(CurrentServerPolicyRecord()).build(),
       "record 1 is a second CurrentServerPolicy; a policy holds one"},
      {ContainerBuilder()
           .add(AUTHMODCFG_TRANSLATION_RULE,
                sd87_testing::with_broken_nested(
                    writer::RecordBuilder(kLayoutTranslationRule), TRANSLATION_RULE_RULE_ACTIONS_REF,
                    writer::RecordBuilder(kLayoutRuleActions), sd87_testing::RecordFault::BelowMinimumSize))
           .build(),
       "/translation_rules/0/RuleActions: the nested record is malformed (Corbel refuses the rule)"},
      {ContainerBuilder()
           .add(sd87_testing::with_broken_nested(CurrentServerPolicyRecord(), CURRENT_SERVER_POLICY_IDS_CONFIG_REF,
                                                 IDSConfigRecord(), sd87_testing::RecordFault::BelowMinimumSize))
           .build(),
       "/CurrentServerPolicy/IDSConfig: the nested record is malformed (Corbel would use the defaults instead)"},
  };
  // A DumpError with a different text fails the EXPECT. Any other exception leaves the test as an
  // error.
  for (const auto& c : cases) {
    try {
      dump_blob(c.blob);
      ADD_FAILURE() << "dumped: " << c.message;
    } catch (const DumpError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// ---- Refused policies

TEST(Sd87cCompile, RefusedPolicies) {
  // Each case gives the JSON pointer and the reason it must be refused with. The "a/b~" case
  // checks pointer escaping: "/" becomes "~1" and "~" becomes "~0".
  const struct {
    const char* policy;
    const char* path;
    const char* reason;
  } cases[] = {
      {R"({"Rules":{}})", "/Rules",
       "unknown record (known: ConfigInformation, CurrentServerPolicy, AccessRules, auth_rules, server_policies, "
       "translation_rules, stream_rules, ids_bases, PktSignatures, url_black, url_white, block_page, "
       "ip_lists, telemetry)"},
      {R"({"ConfigInformation":{"features":1}})", "/ConfigInformation/features",
       "unknown field of ConfigInformation (known: active_features, items)"},
      {R"({"ConfigInformation":{"items":{}}})", "/ConfigInformation/items", "expected an array, got object"},
      {R"({"ConfigInformation":{"items":[7]}})", "/ConfigInformation/items/0", "expected an object, got number"},
      {R"({"ConfigInformation":{"items":[{},{"colour":1}]}})", "/ConfigInformation/items/1/colour",
       "unknown field of an item (known: id, size)"},
      {R"({"ConfigInformation":{"items":[{"size":65536}]}})", "/ConfigInformation/items/0/size",
       "65536 is out of range for a size field (0 to 65535)"},
      {R"({"ConfigInformation":{"items":[{"id":4294967296}]}})", "/ConfigInformation/items/0/id",
       "4294967296 is out of range for a u32 field (0 to 4294967295)"},
      {R"({"ConfigInformation":{"items":[{"id":1,"size":3}]}})", "/ConfigInformation/items/0/id",
       "an item of 3 bytes has no room for an id"},
      {R"({"CurrentServerPolicy":{"learning_mode_flags":2}})", "/CurrentServerPolicy/learning_mode_flags",
       "2 sets bits outside the field's mask 0xFD (another field names the others)"},
      {R"({"CurrentServerPolicy":{"learning_mode_flags":256}})", "/CurrentServerPolicy/learning_mode_flags",
       "256 is out of range for a u8 field (0 to 255)"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"a/b~":1}}})", "/CurrentServerPolicy/IDSConfig/a~1b~0",
       "unknown field of IDSConfig (known: flags, intrusion_detection_on, detector_enable_bits, "
       "enabled_action_mask, ip_list_group_flags, ip_list_group_actions, host_block_duration_ms, "
       "port_scan_window_ms, port_scan_threshold_ports, port_scan_actions, ddos_threshold_hosts, ddos_report_flags, "
       "ddos_actions, dos_window_ms, dos_actions, dos_threshold_packets, dos_threshold_bytes, "
       "arp_request_lifetime_ms, arp_spoofing_actions, unsolicited_arp_reply, half_open_lifetime_ms, "
       "syn_flood_threshold_connections, syn_flood_actions, invalid_packet_format_actions, "
       "signature_intrusion_detection_on, "
       "second_ip_list_group_flags, second_ip_list_group_actions, url_list_flags, url_list_actions, "
       "inspection_flags, http_response_inspection_limit, http_request_inspection_limit, raw_stream_signatures_on, "
       "packet_signatures_on, packet_signature_actions, telemetry_bases_on, telemetry_address_check, "
       "telemetry_name_check, telemetry_action, http_port_ranges, dos_service_rules, dos_thresholds)"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_service_rules":{}}}})",
       "/CurrentServerPolicy/IDSConfig/dos_service_rules", "expected an array, got object"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_service_rules":[{},7]}}})",
       "/CurrentServerPolicy/IDSConfig/dos_service_rules/1", "expected an object, got number"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_service_rules":[{"port":80}]}}})",
       "/CurrentServerPolicy/IDSConfig/dos_service_rules/0/port",
       "unknown field of a DoS service rule (known: rule_id, family, protocol, ports)"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_service_rules":[{"family":65536}]}}})",
       "/CurrentServerPolicy/IDSConfig/dos_service_rules/0/family",
       "65536 is out of range for a u16 field (0 to 65535)"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_service_rules":[{"protocol":256}]}}})",
       "/CurrentServerPolicy/IDSConfig/dos_service_rules/0/protocol", "256 is out of range for a u8 field (0 to 255)"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_service_rules":[{"ports":"443-80"}]}}})",
       "/CurrentServerPolicy/IDSConfig/dos_service_rules/0/ports",
       "'443-80' is not a port range 'first-last' (0 to 65535, first <= last)"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_service_rules":[{"rule_id":-1}]}}})",
       "/CurrentServerPolicy/IDSConfig/dos_service_rules/0/rule_id",
       "-1 is out of range for a u32 field (0 to 4294967295)"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_thresholds":[{"rule_id":5},{"rule_id":5}]}}})",
       "/CurrentServerPolicy/IDSConfig/dos_thresholds/1/rule_id", "rule IDs must ascend (5 follows 5)"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_thresholds":[{"rule_id":5},{"rule_id":3}]}}})",
       "/CurrentServerPolicy/IDSConfig/dos_thresholds/1/rule_id", "rule IDs must ascend (3 follows 5)"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_thresholds":[{"rule_id":1,"packet":5}]}}})",
       "/CurrentServerPolicy/IDSConfig/dos_thresholds/0/packet",
       "unknown field of a DoS threshold (known: rule_id, packets, bytes)"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"dos_thresholds":[{"packets":4294967296}]}}})",
       "/CurrentServerPolicy/IDSConfig/dos_thresholds/0/packets",
       "4294967296 is out of range for a u32 field (0 to 4294967295)"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"http_port_ranges":"80-80"}}})",
       "/CurrentServerPolicy/IDSConfig/http_port_ranges", "expected an array, got string"},
      {R"({"CurrentServerPolicy":{"IDSConfig":{"http_port_ranges":["80-80",80]}}})",
       "/CurrentServerPolicy/IDSConfig/http_port_ranges/1", "expected a string, got number"},
      {R"({"CurrentServerPolicy":{"policy_mode":"1"}})", "/CurrentServerPolicy/policy_mode",
       "expected an integer, got string"},
      {R"({"CurrentServerPolicy":{"policy_mode":1.5}})", "/CurrentServerPolicy/policy_mode",
       "expected an integer, got a number with a fraction or exponent"},
      {R"({"CurrentServerPolicy":{"policy_mode":null}})", "/CurrentServerPolicy/policy_mode",
       "expected an integer, got null"},
      {R"({"CurrentServerPolicy":{"learning_mode_on":1}})", "/CurrentServerPolicy/learning_mode_on",
       "expected true or false, got number"},
      {R"({"CurrentServerPolicy":{"internal_network_test":"yes"}})", "/CurrentServerPolicy/internal_network_test",
       "expected true or false, got string"},
      {R"({"CurrentServerPolicy":{"flags":256}})", "/CurrentServerPolicy/flags",
       "256 is out of range for a u8 field (0 to 255)"},
      {R"({"CurrentServerPolicy":{"flags":-1}})", "/CurrentServerPolicy/flags",
       "-1 is out of range for a u8 field (0 to 255)"},
      {R"({"CurrentServerPolicy":{"UDPVirtualConnectionLifeTime":4294967296}})",
       "/CurrentServerPolicy/UDPVirtualConnectionLifeTime",
       "4294967296 is out of range for a u32 field (0 to 4294967295)"},
      {R"({"CurrentServerPolicy":{"learning_mode_end_time":-5}})", "/CurrentServerPolicy/learning_mode_end_time",
       "-5 is out of range for a u64 field (0 to 18446744073709551615)"},
      {R"({"CurrentServerPolicy":{"learning_mode_end_time":18446744073709551616}})",
       "/CurrentServerPolicy/learning_mode_end_time", "expected an integer, got a number with a fraction or exponent"},
      {R"({"CurrentServerPolicy":{"IDSConfig":[]}})", "/CurrentServerPolicy/IDSConfig",
       "expected an object, got array"},
      {R"({"CurrentServerPolicy":7})", "/CurrentServerPolicy", "expected an object, got number"},
      {R"([])", "", "expected an object, got array"},
  };
  // 18446744073709551616 is one past the u64 maximum. The JSON parser then reads it as a
  // floating-point number, so the refusal speaks of a fraction or exponent rather than range.
  for (const auto& c : cases) {
    try {
      compile_text(c.policy);
      ADD_FAILURE() << "compiled: " << c.policy;
    } catch (const PolicyError& error) {
      EXPECT_EQ(error.path(), c.path) << c.policy;
      EXPECT_EQ(error.reason(), c.reason) << c.policy;
      // With the empty path (the whole document), what() is the reason alone; otherwise it is
      // "<path>: <reason>".
      EXPECT_EQ(error.what(), c.path[0] ? std::string(c.path) + ": " + c.reason : std::string(c.reason));
    }
  }
}

TEST(Sd87cCompile, RefusedPortRanges) {
  // The refused texts cover no dash, an empty side, first after last, a port above 65535, extra
  // parts, a leading space, a sign, leading zeros and hex.
  for (const char* range : {"", "80", "80-", "-80", "90-80", "0-65536", "65536-65536", "x-90", "80-80-80", " 80-90",
                            "+1-2", "000001-2", "0x50-0x51"}) {
    // Starts with a valid "1-2", so the bad text is element 1. This checks that the path names the
    // offending element, not the list.
    Json policy = parse_policy(R"({"CurrentServerPolicy":{"IDSConfig":{"http_port_ranges":["1-2"]}}})");
    policy["CurrentServerPolicy"]["IDSConfig"]["http_port_ranges"].push_back(range);
    try {
      compile_policy(policy);
      ADD_FAILURE() << "compiled: " << range;
    } catch (const PolicyError& error) {
      EXPECT_EQ(error.path(), "/CurrentServerPolicy/IDSConfig/http_port_ranges/1") << range;
      EXPECT_EQ(error.reason(),
                std::string("'").append(range).append("' is not a port range 'first-last' (0 to 65535, first <= last)"))
          << range;
    }
  }
}

TEST(Sd87cCompile, MalformedJson) {
  for (const char* text : {"", "{", R"({"ConfigInformation":})", R"({"a":1,})", "{} x"}) {
    try {
      parse_policy(text);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const PolicyError& error) {
      EXPECT_EQ(error.path(), "");
      EXPECT_TRUE(error.reason().starts_with("malformed JSON: parse error at line 1, column ")) << error.reason();
    }
  }
}

// ---- The registry file and the blob as Corbel reads them

std::u16string u16(std::string_view text) { return platform::to_utf16(text); }

// The file is expected to hold one section, which sets values rather than removing a key, with the
// blob value first and the "USN" pointer second.
TEST(Sd87cRegistry, UsnNamesTheBlobValue) {
  const Bytes blob = compile_text(read_example("base.json"));
  const std::string guid = derive_guid(blob);
  const auto sections = platform::parse_registry_text(registry_text(blob, guid), "x.reg");
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].key, u16(kParametersKey));
  EXPECT_FALSE(sections[0].remove);
  ASSERT_EQ(sections[0].values.size(), 2u);
  const auto& blob_value = sections[0].values[0].value;
  const auto& pointer = sections[0].values[1].value;
  EXPECT_EQ(blob_value.name, u16(guid));
  EXPECT_EQ(blob_value.type, platform::RegType::Binary);
  EXPECT_EQ(blob_value.data, blob);
  EXPECT_EQ(pointer.name, u"USN");
  EXPECT_EQ(pointer.type, platform::RegType::Sz);
  EXPECT_EQ(platform::parse_sz_data(pointer.data), u16(guid));
  // The length Corbel's pointer reader accepts.
  EXPECT_GE(pointer.data.size(), 76u);
  EXPECT_LE(pointer.data.size(), 82u);

  // Reading back by the "USN" pointer and by the GUID named directly must give the same blob.
  EXPECT_EQ(blob_from_registry_text(registry_text(blob, guid), "x.reg", std::nullopt), blob);
  EXPECT_EQ(blob_from_registry_text(registry_text(blob, guid), "x.reg", guid), blob);
}

TEST(Sd87cRegistry, MissingValues) {
  // The failure cases are: no "USN"; a "USN" that names an absent GUID; a "USN" that is not
  // REG_SZ, which counts as missing; and an explicit value name that is absent.
  const std::string key = "[" + std::string(kParametersKey) + "]\n";
  const struct {
    std::string text;
    std::optional<std::string> value;
    const char* message;
  } cases[] = {
      {key, std::nullopt, R"(x.reg: no REG_SZ "USN" value under )"},
      {key + "\"USN\"=sz:\"{00000000-0000-0000-0000-000000000000}\"\n", std::nullopt,
       R"(x.reg: no value "{00000000-0000-0000-0000-000000000000}" under )"},
      {key + "\"USN\"=dword:00000001\n", std::nullopt, R"(x.reg: no REG_SZ "USN" value under )"},
      {key, "Other", R"(x.reg: no value "Other" under )"},
  };
  for (const auto& c : cases) {
    try {
      blob_from_registry_text(c.text, "x.reg", c.value);
      ADD_FAILURE() << c.text;
    } catch (const DumpError& error) {
      EXPECT_EQ(error.what(), std::string(c.message).append(kParametersKey));
    }
  }
  // Text with no section header does not parse as a registry file, so it throws the registry's own
  // error, not a DumpError.
  EXPECT_THROW(blob_from_registry_text("\"USN\"=sz:\"x\"\n", "x.reg", std::nullopt), platform::RegistryFileError);
}

// The same policy compiles to the same blob and so to the same GUID, while a one-field change
// gives a different one.
TEST(Sd87cRegistry, GuidIsAFunctionOfTheBlob) {
  const Bytes a = compile_text(R"({"CurrentServerPolicy":{"policy_mode":1}})");
  const Bytes b = compile_text(R"({"CurrentServerPolicy":{"policy_mode":2}})");
  EXPECT_EQ(derive_guid(a), derive_guid(compile_text(R"({"CurrentServerPolicy":{"policy_mode":1}})")));
  EXPECT_NE(derive_guid(a), derive_guid(b));
  // Even the empty blob gets a well-formed GUID. normalize_guid returning it unchanged shows it is
  // already upper-case and in braces.
  for (const auto& blob : {a, b, Bytes{}}) {
    const std::string guid = derive_guid(blob);
    EXPECT_EQ(normalize_guid(guid), guid);
    // Index 15 is the first character of the third group ("{" plus 8 digits, "-", 4 digits, "-"),
    // which carries the version.
    EXPECT_EQ(guid[15], '8');  // version 8: derived, not random
  }
}

TEST(Sd87cRegistry, GuidForms) {
  // Mixed case is accepted and returned upper-case. The bad forms lack braces, hold a non-hex
  // digit, lack the closing brace, replace a dash, or have trailing text.
  EXPECT_EQ(normalize_guid("{0123abcd-ef01-2345-6789-abcdefABCDEF}"), "{0123ABCD-EF01-2345-6789-ABCDEFABCDEF}");
  for (const char* bad : {"", "0123ABCD-EF01-2345-6789-ABCDEFABCDEF", "{0123ABCD-EF01-2345-6789-ABCDEFABCDEG}",
                          "{0123ABCD-EF01-2345-6789-ABCDEFABCDEF", "{0123ABCDEEF01-2345-6789-ABCDEFABCDEF}",
                          "{0123ABCD-EF01-2345-6789-ABCDEFABCDEF}x"}) {
    EXPECT_EQ(normalize_guid(bad), std::nullopt) << bad;
  }
}

// Counts what the container walk hands over, so the example's shape can be checked from outside
// the compiler.
struct Walk {
  size_t records = 0;
  size_t ids_configs = 0;
  size_t access_rules = 0;
  size_t rule_actions = 0;
  size_t stream_rules = 0;
};

// A FALSE return stops the walk. Every record must match its layout, and the nested RuleActions
// and IDSConfig blobs must match theirs. A zero-length reference means no nested record and is not
// counted.
BOOLEAN validate_record(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  auto& walk = *static_cast<Walk*>(context);
  const RecordLayout* layout = RecordLayout_ForAuthModCfgRecord(type);
  if (layout == nullptr || !RecordLayout_Validate(payload, size, layout)) return FALSE;
  ++walk.records;
  if (type == AUTHMODCFG_STREAM_FILTRATION_RULE) ++walk.stream_rules;
  if (type == AUTHMODCFG_ACCESS_RULE) {
    ++walk.access_rules;
    const UCHAR* data = nullptr;
    ULONG length = 0;
    if (!RecordLayout_GetBlob(payload, size, layout, ACCESS_RULE_RULE_ACTIONS_REF, &data, &length)) return FALSE;
    if (length != 0) {
      if (!RecordLayout_Validate(data, length, &kLayoutRuleActions)) return FALSE;
      ++walk.rule_actions;
    }
  }
  if (type == AUTHMODCFG_CURRENT_SERVER_POLICY) {
    const UCHAR* data = nullptr;
    ULONG length = 0;
    if (!RecordLayout_GetBlob(payload, size, layout, CURRENT_SERVER_POLICY_IDS_CONFIG_REF, &data, &length))
      return FALSE;
    if (length != 0) {
      if (!RecordLayout_Validate(data, length, &kLayoutIDSConfig)) return FALSE;
      ++walk.ids_configs;
    }
  }
  return TRUE;
}

// The counts are those of the base.json example as compiled: 13 records in all, one IDSConfig,
// five access rules each with its RuleActions, and two stream rules.
TEST(Sd87cRegistry, CorbelAcceptsTheBlob) {
  const Bytes blob = compile_text(read_example("base.json"));
  Walk walk;
  SD87ErrorInfo info{};
  ASSERT_TRUE(DeserializeAuthModConfiguration(blob.data(), blob.size(), validate_record, &walk, &info));
  // The walk must reach its end stage, not merely return success.
  EXPECT_EQ(info.stage, SD87_STAGE_END);
  EXPECT_EQ(walk.records, 13u);
  EXPECT_EQ(walk.ids_configs, 1u);
  EXPECT_EQ(walk.access_rules, 5u);
  EXPECT_EQ(walk.rule_actions, 5u);
  EXPECT_EQ(walk.stream_rules, 2u);
}

}  // namespace
}  // namespace sd87c
