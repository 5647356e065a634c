// Policies with access rules and IDS bases, compiled and published the way the service publishes them, load in a
// running Corbel, and the regular expressions of their signatures run there.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "base/registry.h"
#include "common/bytes.h"
#include "corbel/config.h"
#include "corbel/ids_signatures.h"
#include "corbel/regex.h"
#include "corbel/state_stats.h"
#include "corbel/translation_rules.h"
#include "ids_bases_json.h"
#include "km/status.h"
#include "policy.h"
#include "sd87/net_addr_text.h"
#include "sd87/record_layout.h"
#include "testing/corbel/corbel_fixture.h"

namespace sd87c {
namespace {

// Fixture whose publish helper stands in for the service: it compiles a policy, loads the
// resulting registry text and asks Corbel to reload it. Each test calls publish before it reads
// anything from the active configuration.
class Sd87cCorbelLoad : public corbel_testing::CorbelTest {
 protected:
  // The registry file sd87c writes, read into the registry, then the reload the service asks for.
  NTSTATUS publish(const Json& policy) {
    // The blob is compiled once because both the GUID and the registry text are derived from it.
    const Bytes blob = compile_policy(policy);
    platform::registry().load_text(registry_text(blob, derive_guid(blob), compile_side_containers(policy)), "policy");
    // Tests assert that this status from the reload is STATUS_SUCCESS, so a policy Corbel rejects
    // fails at the publish call.
    return Config_Refresh();
  }
};

// Reads an example policy byte for byte from the examples directory. If the file cannot be opened,
// the stream reads nothing and an empty string reaches parse_policy.
std::string read_loaded_example(const char* name) {
  std::ifstream in(std::string(SD87C_EXAMPLES_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(Sd87cCorbelLoad, TheExamplePolicyLoadsWithItsRules) {
  // The log line must appear exactly once with the example's counts, so an extra reload or a
  // different rule count both fail this check.
  ASSERT_EQ(publish(parse_policy(read_loaded_example("base.json"))), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Loaded new configuration: AccessRules(5); AuthRules(1); ServerAuthPolicies(2); "
                        "CurrentServerPolicies(1); ConfigInformationRecords(1)"),
            1u);
}

// The example's translation rule answers the lookup of its endpoint A, with its RuleActions block.
TEST_F(Sd87cCorbelLoad, TheExampleTranslationRuleTranslates) {
  ASSERT_EQ(publish(parse_policy(read_loaded_example("base.json"))), STATUS_SUCCESS);
  // The traffic address and packet endpoint are built with the writer's own text parsers, so they
  // are spelled the way policies spell them.
  const NetAddr traffic = ::sd87::writer::parse_net_addr("10.20.0.7");
  const TranslationEndpoint packet = ::sd87::writer::parse_translation_endpoint("192.168.10.20 tcp port 3389");
  TranslationEndpoint translated{};
  const UCHAR* actions = nullptr;
  CfgReleaseClosure closure = {};
  // On success the lookup fills the translated endpoint, points actions at the rule's RuleActions
  // bytes and fills a closure that must be run afterwards.
  ASSERT_EQ(Config_TranslationRule_Lookup(&traffic, &packet, 1, &translated, &actions, &closure), STATUS_SUCCESS);
  EXPECT_EQ(::sd87::writer::format_translation_endpoint(translated), "172.16.5.20 tcp port 3389 mac 02:00:5E:00:53:14");
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions[0], 0x52) << "the identifier's first byte";
  // The closure is run only after the last read through actions.
  CfgReleaseClosure_Run(&closure);
}

// Every field of a rule given, the raw overrides included.
TEST_F(Sd87cCorbelLoad, ARuleWithEveryFieldLoads) {
  // One rule sets every field, including raw byte overrides at offset 39 of the rule and offset 17
  // of its RuleActions. The second rule gives only a service, so it loads with default values, and
  // the loaded count is 2.
  const Json policy = parse_policy(R"j({"AccessRules":[{
    "local": "192.168.0.0/16 tcp port 445", "remote": "2001:db8::1-2001:db8::ff", "ether_type": 2048,
    "service": "SMBClient", "class": 1, "policy_modes": 3, "directions": [0, 1, 6], "subject_condition": 1,
    "object_names": "\\share\\*|*.doc", "user_names": "alice;b*",
    "subject_identifiers": ["{01234567-89AB-CDEF-0123-456789ABCDEF}"], "user_sids": ["S-1-5-21-7-8-9-500"],
    "process_sids": ["S-1-5-18"], "level_mode": 3, "level": 2, "schedule": ["sun 00:00-23:59"],
    "payload_patterns": [{"text": "USER "}, {"utf16": "PASS"}],
    "expression": "(and (eq (var 5) (i32 6)) (ge (var 7) (i64 1024)))", "connection_mode": 4,
    "connections_include": ["ETHERNET"], "connections_exclude": ["WANADAPT"], "application_mode": 2,
    "applications_include": ["C:\\Program Files\\*"], "applications_exclude": ["*\\cmd.exe"], "action": "allow",
    "result": 1, "rule_id": "{FEDCBA98-7654-3210-FEDC-BA9876543210}", "group": 7,
    "RuleActions": {"id": "{FEDCBA98-7654-3210-FEDC-BA9876543210}", "report": true, "pipeline": true,
                    "beep": true, "command_line": "alert.exe", "raw": [{"offset": 17, "bytes": "01"}]},
    "raw": [{"offset": 39, "bytes": "0102"}]
  }, {"service": "A new service"}]})j");
  ASSERT_EQ(publish(policy), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Loaded new configuration: AccessRules(2); AuthRules(0); ServerAuthPolicies(0); "
                        "CurrentServerPolicies(0); ConfigInformationRecords(0)"),
            1u);
}

// The example base: its two signatures reach the snapshot, and its one automaton every direction kind.
TEST_F(Sd87cCorbelLoad, TheExampleIDSBaseLoadsWithItsSignaturesAndAutomaton) {
  ASSERT_EQ(publish(parse_policy(read_loaded_example("ids_bases.json"))), STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  PVOID first = nullptr;
  // Kinds 0 to 3 map onto the two flags as (false,false), (true,false), (true,true) and
  // (false,true), covering each combination once.
  for (ULONG kind = 0; kind < 4; ++kind) {
    ULONG64 count = 0;
    IDSSignature** signatures = nullptr;
    PVOID automaton = nullptr;
    ASSERT_EQ(
        SigIDS_GetSignataturesForParser(cfg, 1, kind == 1 || kind == 2, kind >= 2, 0, &count, &signatures, &automaton),
        STATUS_SUCCESS);
    EXPECT_EQ(count, 2u) << "direction kind " << kind;
    EXPECT_NE(automaton, nullptr) << "direction kind " << kind;
    // The automaton from kind 0 is kept, and every later kind must return that same pointer.
    if (kind == 0) first = automaton;
    EXPECT_EQ(automaton, first) << "one object for every slot";
  }
  // An ASSERT failure inside the loop returns before this release runs.
  Config_Release_Cfg(&cfg);
}

// The pattern of a signature's first content as the snapshot holds it.
std::span<const uint8_t> first_pattern(const IDSSignature* signature) {
  // Returns an empty span if the signature has no content item 0. Otherwise the pattern begins at
  // the variable part plus the offset stored in the content, and its length is also read from the
  // content.
  const UCHAR* content = nullptr;
  ULONG size = 0;
  if (!RecordLayout_GetArrayItem(IDSSignature_Record(signature), signature->record_size, &kLayoutIDSSignature,
                                 kIDSSignatureContentsRef, 0, &content, &size)) {
    return {};
  }
  return {content + kIDSSigContentVariablePartOffset + read_le32(content + kIDSSigContentPatternOffsetOffset),
          read_le32(content + kIDSSigContentPatternLengthOffset)};
}

// A signature of the HTTP parser whose content is a regular expression: the compiled form sd87c
// stores is one the glue runs, matching and refusing subjects as the expression says.
TEST_F(Sd87cCorbelLoad, ARegularExpressionContentRunsInCorbel) {
  // start and end give the expected half-open match span and are checked only when matches is
  // true.
  struct Case {
    const char* expression;
    std::string subject;
    bool matches;
    ULONG start;
    ULONG end;
  };
  // For "id=1 UNION  SELECT pass", UNION begins at index 5 and SELECT ends before index 18, so the
  // span is 5 to 18. The binary subjects are built with explicit lengths so their NUL bytes stay
  // inside the string.
  const Case cases[] = {
      {"(?i)union\\s+select", "id=1 UNION  SELECT pass", true, 5, 18},
      {"(?i)union\\s+select", "id=1 union-select", false, 0, 0},
      {"^GET /(admin|config)\\b", "GET /config HTTP/1.1", true, 0, 11},
      {"^GET /(admin|config)\\b", "GET /administrator", false, 0, 0},
      {"\\x00\\xff{2}", std::string("a\0\xff\xff", 4), true, 1, 4},
      {"\\x00\\xff{2}", std::string("a\0\xff", 3), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    Json policy = parse_policy(R"j({
      "CurrentServerPolicy": {"IDSConfig": {"signature_intrusion_detection_on": true, "inspection_flags": 1}},
      "ids_bases": {"bases": [{"signatures": [{"parser_kind": 2, "side0_unconditional": 1, "side1_unconditional": 1,
                                               "direction_bits": 255, "contents": [{"options": 64}]}]}]}})j");
    // The template is the same for every case, and only the pattern of the one content changes.
    policy["ids_bases"]["bases"][0]["signatures"][0]["contents"][0]["pattern"] = c.expression;
    ASSERT_EQ(publish(policy), STATUS_SUCCESS);
    AuthModCfg* cfg = nullptr;
    ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
    ULONG64 count = 0;
    IDSSignature** signatures = nullptr;
    // Parser kind 2 is the parser_kind the template gives its one signature. No automaton is
    // requested here.
    ASSERT_EQ(SigIDS_GetSignataturesForParser(cfg, 2, false, false, 0, &count, &signatures, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(count, 1u);
    const std::span<const uint8_t> pattern = first_pattern(signatures[0]);
    // Sentinel values make a match that never writes the span fail the start and end checks.
    SigMatchSpan span{0xAAAA, 0xBBBB};
    // The BOOL result is compared against FALSE so it can be checked against the expected bool.
    EXPECT_EQ(SRE_Match_Simple(pattern.data(), pattern.size(), 0, c.subject.data(),
                               static_cast<ULONG>(c.subject.size()), &span) != FALSE,
              c.matches);
    if (c.matches) {
      EXPECT_EQ(span.start, c.start);
      EXPECT_EQ(span.end, c.end);
    }
    Config_Release_Cfg(&cfg);
  }
  // After all cases, no debug line may report an invalid regular expression, which would mean
  // Corbel refused a compiled pattern.
  for (const std::string& line : debug_lines()) EXPECT_EQ(line.find("Invalid RE"), std::string::npos) << line;
}

// The stream handlers' IDSConfig fields, named in the policy, are where Corbel's offsets read them.
TEST_F(Sd87cCorbelLoad, TheStreamHandlerFieldsAreAtTheirOffsets) {
  // The response limit 4294967301 is above the u32 range, so it only reads back correctly if all
  // 64 bits are stored. With telemetry_address_check false and telemetry_name_check true, the
  // flags byte is expected to read 4.
  ASSERT_EQ(publish(parse_policy(R"({"CurrentServerPolicy": {"IDSConfig": {
    "signature_intrusion_detection_on": true, "second_ip_list_group_flags": 6, "second_ip_list_group_actions": 5,
    "url_list_flags": 4, "url_list_actions": 2, "inspection_flags": 17,
    "http_response_inspection_limit": 4294967301, "http_request_inspection_limit": 65536,
    "http_port_ranges": ["80-80", "8000-8090"], "raw_stream_signatures_on": true, "telemetry_address_check": false,
    "telemetry_name_check": true}}})")),
            STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  const UCHAR* ids = nullptr;
  ASSERT_EQ(Config_Get_Current_Server_Policy_IDSConfig(cfg, &ids), STATUS_SUCCESS);
  // Each value is read when the table is built. On a mismatch the offset is printed in hex.
  const struct {
    ULONG offset;
    ULONG64 value;
    ULONG64 read;
  } cases[] = {
      {kIDSConfigSignatureDetectionOffset, 1, ids[kIDSConfigSignatureDetectionOffset]},
      {kIDSConfigStreamIPListOffset, 6, ids[kIDSConfigStreamIPListOffset]},
      {kIDSConfigStreamIPListActionOffset, 5, ids[kIDSConfigStreamIPListActionOffset]},
      {kIDSConfigURLListOffset, 4, ids[kIDSConfigURLListOffset]},
      {kIDSConfigURLListActionOffset, 2, ids[kIDSConfigURLListActionOffset]},
      {kIDSConfigHttpInspectionOffset, 17, ids[kIDSConfigHttpInspectionOffset]},
      {kIDSConfigHttpResponseLimitOffset, 4294967301, read_le64(ids + kIDSConfigHttpResponseLimitOffset)},
      {kIDSConfigHttpRequestLimitOffset, 65536, read_le64(ids + kIDSConfigHttpRequestLimitOffset)},
      {kIDSConfigHttpPortRangesRef, 2 * kIDSConfigHttpPortRangeSize, read_le32(ids + kIDSConfigHttpPortRangesRef)},
      {kIDSConfigRawStreamSignaturesOffset, 1, ids[kIDSConfigRawStreamSignaturesOffset]},
      {kIDSConfigTelemetryFlagsOffset, 4, ids[kIDSConfigTelemetryFlagsOffset]},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read, c.value) << std::hex << c.offset;

  const UCHAR* ranges = nullptr;
  ULONG length = 0;
  // The blob is resolved through the layout's reference rather than read at a fixed offset, and it
  // must hold exactly two ranges.
  ASSERT_TRUE(RecordLayout_GetBlob(ids, cfg->ids_config_size, &kLayoutIDSConfig, kIDSConfigHttpPortRangesRef, &ranges,
                                   &length));
  ASSERT_EQ(length, 2 * kIDSConfigHttpPortRangeSize);
  const USHORT ports[] = {80, 80, 8000, 8090};
  // Each range is read as consecutive first and last u16 values: 80 to 80, then 8000 to 8090.
  for (ULONG index = 0; index < 4; ++index) EXPECT_EQ(read_le16(ranges + 2 * index), ports[index]) << index;
  Config_Release_Cfg(&cfg);
}

// The DoS lists land where the snapshot and Gatrel's DoS detector read them: the service rules as
// the exclusion entries, the thresholds through the IDSConfig's reference at 76.
TEST_F(Sd87cCorbelLoad, TheDoSListsReachTheSnapshot) {
  // Rule 7 gives a protocol and ports, so its flags are 2 | 4 = 6. Rule 9 gives nothing, so its
  // flags are 0 and it applies to every packet.
  ASSERT_EQ(publish(parse_policy(R"({"CurrentServerPolicy": {"IDSConfig": {"intrusion_detection_on": true,
    "detector_enable_bits": 2, "dos_service_rules": [{"rule_id": 7, "protocol": 17, "ports": "53-53"}, {"rule_id": 9}],
    "dos_thresholds": [{"rule_id": 7, "packets": 50}, {"rule_id": 9, "bytes": 1000000}]}}})")),
            STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  ASSERT_EQ(cfg->ids_exclusion_count, 2u);
  const UCHAR* rule = cfg->ids_exclusion_entries;
  // Service rule layout: flags at 0, family at 4, protocol at 6, first and last port at 7 and 9,
  // rule ID at 11.
  EXPECT_EQ(read_le32(rule), 6u) << "protocol and ports";
  EXPECT_EQ(rule[6], 17);
  EXPECT_EQ(read_le16(rule + 7), 53);
  EXPECT_EQ(read_le16(rule + 9), 53);
  EXPECT_EQ(read_le32(rule + 11), 7u);
  EXPECT_EQ(read_le32(rule + kIDSExclusionEntrySize), 0u) << "a rule for every packet";
  EXPECT_EQ(read_le32(rule + kIDSExclusionEntrySize + 11), 9u);
  const UCHAR* table = nullptr;
  ULONG length = 0;
  // The threshold table holds 16-byte entries: rule ID at 0, packets at 4 and bytes at 8. Two
  // entries make 32 bytes, and rule 9's bytes sit at 16 + 8 = 24.
  ASSERT_TRUE(RecordLayout_GetBlob(cfg->ids_config, cfg->ids_config_size, &kLayoutIDSConfig, 76, &table, &length));
  ASSERT_EQ(length, 32u);
  EXPECT_EQ(read_le32(table), 7u);
  EXPECT_EQ(read_le32(table + 4), 50u);
  EXPECT_EQ(read_le32(table + 16), 9u);
  EXPECT_EQ(read_le64(table + 24), 1000000u);
  Config_Release_Cfg(&cfg);
}

// The state record reads what the named fields set: the items it counts by and the learning-mode
// settings.
TEST_F(Sd87cCorbelLoad, TheStateRecordShowsTheItemsAndTheLearningModeSettings) {
  // Items 3, 4 and 5 are declared with item 4 sized 40 bytes. The access rule's group 5 should
  // count under item 5.
  ASSERT_EQ(publish(parse_policy(R"({
    "ConfigInformation": {"items": [{"id": 3}, {"id": 4, "size": 40}, {"id": 5, "size": 64}]},
    "CurrentServerPolicy": {"learning_mode_on": true, "learning_mode_flags": 5,
                            "learning_mode_end_time": 20991231235959},
    "AccessRules": [{"service": "TDI&WFP", "group": 5}]
  })")),
            STATUS_SUCCESS);
  // The 1024-byte buffer is the room given for the record and its trailing counters. The size
  // written back is not checked.
  std::vector<UCHAR> buffer(1024);
  ULONG64 size = 0;
  ASSERT_EQ(CommonDrv_GetStateAndStats(buffer.data(), buffer.size(), &size), STATUS_SUCCESS);
  StateStatsRecord record;
  // The record is copied out rather than cast, so it is read without depending on the buffer's
  // alignment.
  std::memcpy(&record, buffer.data(), sizeof record);
  EXPECT_EQ(record.learning_mode_flags, 7) << "bits 0 to 2 of 5 | 2";
  EXPECT_EQ(ULONG64{record.learning_mode_end_time}, 20991231235959u);
  ASSERT_EQ(ULONG{record.item_counters.length}, 2 * sizeof(StateStatsItemCounters)) << "the 40-byte item is skipped";
  StateStatsItemCounters counters[2];
  // The counters' offset is counted from the end of the fixed record.
  std::memcpy(counters, buffer.data() + sizeof record + record.item_counters.offset, sizeof counters);
  EXPECT_EQ(ULONG{counters[0].id}, 3u);
  EXPECT_EQ(ULONG{counters[0].access_rules}, 0u);
  EXPECT_EQ(ULONG{counters[1].id}, 5u);
  EXPECT_EQ(ULONG{counters[1].access_rules}, 1u);
}

// The SMB client locking's intervals, by name, reach the server policy Corbel reads them from.
TEST_F(Sd87cCorbelLoad, TheSmbClientLockingIntervalsReachTheServerPolicy) {
  ASSERT_EQ(publish(parse_policy(R"j({"CurrentServerPolicy": {"smb_owner_idle_time": 5000,
      "smb_context_lifetime": 20000, "smb_lock_renewal_time": 7000}})j")),
            STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  const UCHAR* policy = nullptr;
  ASSERT_EQ(Config_Get_Current_Server_Policy(cfg, &policy), STATUS_SUCCESS);
  // The three intervals are consecutive u32 values at offsets 37, 41 and 45 of the server policy.
  EXPECT_EQ(read_le32(policy + 37), 5000u);
  EXPECT_EQ(read_le32(policy + 41), 20000u);
  EXPECT_EQ(read_le32(policy + 45), 7000u);
  Config_Release_Cfg(&cfg);
}

}  // namespace
}  // namespace sd87c
