// Access rules in the JSON policy: each field against the writer's builder, the round trip of a
// rule with every field, raw overrides, the texts of GUIDs, SIDs and schedule windows, and the
// messages of refused rules.

#include "access_rule_json.h"

#include <gtest/gtest.h>

#include <functional>

#include "policy.h"
#include "sd87/access_rule_writer.h"
#include "sd87/net_addr_text.h"
#include "sd87c_test_support.h"
#include "testing/sd87/faults.h"

namespace sd87c {
namespace {

namespace writer = sd87::writer;
using writer::AccessRuleRecord;
using writer::ContainerBuilder;
using writer::RuleActionsRecord;

// Wraps one rule's JSON text as the only element of "AccessRules" and compiles the whole policy,
// so each case goes through the same path as a full policy file.
Bytes compile_rule(std::string_view rule) {
  return compile_policy(parse_policy(R"({"AccessRules":[)" + std::string(rule) + "]}"));
}

// Address conditions are parsed by the writer's own text parser, so expected records share the
// compiler's notion of what a condition text means.
NetAddrCondition condition(std::string_view text) { return writer::parse_net_addr_condition(text); }

// A rule as compile starts it: both addresses any.
AccessRuleRecord rule() { return std::move(AccessRuleRecord().local(condition("any")).remote(condition("any"))); }

// Puts the single record into a container, giving the same bytes compile_rule must produce for the
// matching JSON.
Bytes blob_of(const AccessRuleRecord& record) { return ContainerBuilder().add(record).build(); }

// The first three groups of kGuid are stored byte-reversed (01234567 becomes 67 45 23 01, 89AB
// becomes AB 89), and the last two groups keep text order.
constexpr Identifier kGuidBytes = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr const char* kGuid = "{01234567-89AB-CDEF-0123-456789ABCDEF}";

// A medium marker: the first eight bytes stay zero and the name's characters fill bytes 8 onward.
// Names of eight characters fill the identifier exactly.
Identifier marker(std::string_view name) {
  Identifier id{};
  std::copy(name.begin(), name.end(), id.begin() + 8);
  return id;
}

// Builds SID bytes laid out as: revision, sub-authority count, six authority bytes, then four
// little-endian bytes per sub-authority.
Bytes sid(std::initializer_list<uint8_t> bytes) { return bytes; }

// ---- Each field lands where the writer's builder puts it, and dumps back as given

struct FieldCase {
  // JSON text of one rule object, given as the element of AccessRules.
  const char* rule;
  // Built lazily, so each test instance gets a fresh record.
  std::function<AccessRuleRecord()> expected;
};

// One case per field, plus several combinations. Each case's JSON must compile to the builder's
// bytes and must be contained in the rule's dump.
const FieldCase kFieldCases[] = {
    {R"({})", [] { return rule(); }},
    {R"({"local":"10.0.0.0/8 tcp port 80-90"})",
     [] { return std::move(rule().local(condition("10.0.0.0/8 tcp port 80-90"))); }},
    {R"({"remote":"2001:db8::1-2001:db8::ff udp port 53"})",
     [] { return std::move(rule().remote(condition("2001:db8::1-2001:db8::ff udp port 53"))); }},
    {R"({"local":"unspec","remote":"any6"})",
     [] { return std::move(rule().local(condition("unspec")).remote(condition("any6"))); }},
    {R"({"ether_type":1535})", [] { return std::move(rule().ether_type(0x05FF)); }},
    {R"({"service":"TDI&WFP"})", [] { return std::move(rule().service(u"TDI&WFP")); }},
    {R"({"service":"ABCDEFGHIJKLMNO"})", [] { return std::move(rule().service(u"ABCDEFGHIJKLMNO")); }},
    {R"({"class":1})", [] { return std::move(rule().rule_class(1)); }},
    {R"({"policy_modes":15})", [] { return std::move(rule().policy_modes(15)); }},
    {R"({"directions":[1,5]})",
     [] {
       // Directions are a list of distinct codes from 0 to 7; an empty list counts as left out.
       return std::move(rule().directions({1, 5}));
     }},
    {R"({"directions":[0,1,2,3,4,5,6,7]})",
     [] {
       // All eight codes at once, the largest list the range allows.
       return std::move(rule().directions({0, 1, 2, 3, 4, 5, 6, 7}));
     }},
    {R"({"subject_condition":1})", [] { return std::move(rule().subject_condition(1)); }},
    {R"({"object_names":"C:\\share\\*|*.doc"})", [] { return std::move(rule().object_names(u"C:\\share\\*|*.doc")); }},
    {R"({"user_names":"alice;b*"})", [] { return std::move(rule().user_names(u"alice;b*")); }},
    {R"({"subject_identifiers":["{00000000-0000-0000-0000-000000000001}",")"
     "{01234567-89AB-CDEF-0123-456789ABCDEF}"
     R"("]})",
     [] {
       // The JSON lists the GUID ending in 1 first, and this list names it second. The test still
       // needs equal blobs, so listing order alone does not change these bytes.
       Identifier one{};
       one[15] = 1;
       return std::move(rule().subject_identifiers({kGuidBytes, one}));
     }},
    {R"({"user_sids":["S-1-5-18","S-1-5-21-1-2-3-1001"]})",
     [] {
       // S-1-5-18 is revision 1, one sub-authority, authority 5 in the last authority byte, then
       // 18 as 12 0 0 0 in decimal bytes. The second SID has five sub-authorities: 21, 1, 2, 3 and
       // 1001, where 1001 = 0x3E9 gives E9 03 00 00.
       return std::move(rule().user_sids(
           {sid({1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}),
            sid({1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xE9, 3, 0, 0})}));
     }},
    {R"({"process_sids":["S-1-16-12288"]})",
     [] {
       // 12288 is 0x3000, so its little-endian sub-authority bytes are 00 30 00 00 under authority
       // 16.
       return std::move(rule().process_sids({sid({1, 1, 0, 0, 0, 0, 0, 16, 0, 0x30, 0, 0})}));
     }},
    {R"({"level_mode":7,"level":3})", [] { return std::move(rule().level_mode(7).level(3)); }},
    {R"({"schedule":["mon 08:00-17:30","sun 00:00-23:59"]})",
     [] {
       // Each window is (day, start hour, start minute, end hour, end minute), with mon as 0 and
       // sun as 6.
       return std::move(rule().schedule({{0, 8, 0, 17, 30}, {6, 0, 0, 23, 59}}));
     }},
    {R"({"payload_patterns":[{"text":"GET \u00ff"},{"utf16":"h\u00e9llo \u20ac"}]})",
     [] {
       return std::move(rule().payload_patterns(
           {writer::text_pattern_item("GET \xff"), writer::utf16_pattern_item(u"h\u00e9llo \u20ac")}));
     }},
    {R"j({"expression":"(and (eq (var 5) (i32 6)) (ge (var 7) (i64 1024)))"})j",
     [] { return std::move(rule().expression("(and (eq (var 5) (i32 6)) (ge (var 7) (i64 1024)))")); }},
    {R"({"expression_bytes":"0102"})",
     [] {
       // expression_bytes is hex that goes into the record as given, 0102 becoming bytes 1 and 2,
       // with no expression parsing.
       return std::move(rule().expression_bytes({1, 2}));
     }},
    {R"({"connection_mode":5})", [] { return std::move(rule().connection_mode(5)); }},
    {R"({"connections_include":["ETHERNET","WANADAPT"],"connections_exclude":[")"
     "{01234567-89AB-CDEF-0123-456789ABCDEF}"
     R"("]})",
     [] {
       // Markers and GUIDs can mix in one list. The exclude list here holds kGuid's bytes.
       return std::move(
           rule().connection_include({marker("ETHERNET"), marker("WANADAPT")}).connection_exclude({kGuidBytes}));
     }},
    {R"({"application_mode":0,"applications_include":["C:\\app\\*.exe"],"applications_exclude":["*\\tmp\\*","x"]})",
     [] {
       // Application paths are stored as UTF-16 text, one list element per pattern.
       return std::move(rule()
                            .application_mode(0)
                            .application_include({u"C:\\app\\*.exe"})
                            .application_exclude({u"*\\tmp\\*", u"x"}));
     }},
    {R"({"action":"allow"})", [] { return std::move(rule().action(1)); }},
    {R"({"action":"deny"})", [] { return std::move(rule().action(0)); }},
    {R"({"action":2})", [] { return std::move(rule().action(2)); }},
    {R"({"result":4294967295})", [] { return std::move(rule().result(0xFFFFFFFF)); }},
    {R"({"rule_id":"{01234567-89AB-CDEF-0123-456789ABCDEF}"})", [] { return std::move(rule().rule_id(kGuidBytes)); }},
    {R"({"group":42})", [] { return std::move(rule().group_id(42)); }},
    {R"({"RuleActions":{}})", [] { return std::move(rule().actions(RuleActionsRecord().flags(0))); }},
    {R"({"RuleActions":{"id":"{01234567-89AB-CDEF-0123-456789ABCDEF}","report":true,"pipeline":true,"beep":true,)"
     R"("command_line":"notify.exe /q"}})",
     [] {
       // The three booleans set to true together make flags 0x0D, so each sets one of bits 0, 2
       // and 3. The id uses the same GUID bytes as rule_id.
       return std::move(
           rule().actions(RuleActionsRecord().rule_id(kGuidBytes).flags(0x0D).command_line(u"notify.exe /q")));
     }},
    {R"({"raw":[{"offset":39,"bytes":"abcd"},{"offset":122,"bytes":"41"}]})",
     [] {
       // Raw overrides are laid over the default rule at fixed-part offsets: two bytes at 39 and
       // one byte 0x41 at 122.
       AccessRuleRecord record = rule();
       record.set_bytes(39, Bytes{0xAB, 0xCD}).set_bytes(122, Bytes{0x41});
       return record;
     }},
    {R"({"RuleActions":{"raw":[{"offset":17,"bytes":"ff"}]}})",
     [] {
       // The nested block's raw offsets count from the start of the block, not from the rule.
       RuleActionsRecord block;
       block.set_u8(17, 0xFF);
       return std::move(rule().actions(block));
     }},
};

// Each FieldCase runs as its own instance, so a failing field is reported on its own.
class AccessRuleField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(AccessRuleField, LandsWhereTheBuilderPutsItAndDumpsBack) {
  const FieldCase& c = GetParam();
  // The compiled blob must equal the builder's blob byte for byte, not merely decode to the same
  // values.
  const Bytes blob = compile_rule(c.rule);
  EXPECT_EQ(blob, blob_of(c.expected()));
  // The dump of that blob is also used below to check which fields it prints.
  const Json dumped = expect_dump_compiles_back(blob);
  const Json given = parse_policy(c.rule);
  const Json& rule_dumped = dumped["AccessRules"][0];
  // The dump prints every field with defaults included, so it is checked for holding the given
  // fields rather than for equality.
  EXPECT_TRUE(holds(rule_dumped, given)) << rule_dumped.dump();
}

// One instance per element of kFieldCases.
INSTANTIATE_TEST_SUITE_P(Fields, AccessRuleField, ::testing::ValuesIn(kFieldCases));

// ---- A rule with every field, through blob and dump

constexpr const char* kEveryField = R"j({"AccessRules":[{
  "local": "192.168.0.0/16 tcp port 445",
  "remote": "2001:db8::/32",
  "ether_type": 2048,
  "service": "TDI&WFP",
  "class": 1,
  "policy_modes": 3,
  "directions": [1, 2],
  "subject_condition": 1,
  "object_names": "\\share\\*",
  "user_names": "alice",
  "subject_identifiers": ["{01234567-89AB-CDEF-0123-456789ABCDEF}"],
  "user_sids": ["S-1-5-21-7-8-9-500"],
  "process_sids": ["S-1-5-18"],
  "level_mode": 3,
  "level": 2,
  "schedule": ["tue 09:15-17:45", "sat 10:00-12:00"],
  "payload_patterns": [{"text": "USER "}, {"utf16": "PASS"}],
  "expression": "(ne (var 3) (i64 0))",
  "connection_mode": 4,
  "connections_include": ["{00000000-0000-0000-0000-000000000001}", "ETHERNET"],
  "connections_exclude": ["WANADAPT"],
  "application_mode": 2,
  "applications_include": ["C:\\Program Files\\*"],
  "applications_exclude": ["*\\cmd.exe"],
  "action": "allow",
  "result": 1,
  "rule_id": "{FEDCBA98-7654-3210-FEDC-BA9876543210}",
  "group": 7,
  "RuleActions": {
    "id": "{FEDCBA98-7654-3210-FEDC-BA9876543210}",
    "report": true,
    "pipeline": false,
    "beep": true,
    "command_line": "alert.exe"
  }
}, {
  "local": "any4",
  "remote": "10.0.0.1-10.0.0.9 udp port 1000-2000",
  "ether_type": 0,
  "service": "SMB",
  "class": 0,
  "policy_modes": 0,
  "directions": [2],
  "subject_condition": 0,
  "object_names": "",
  "user_names": "",
  "subject_identifiers": [],
  "user_sids": [],
  "process_sids": [],
  "level_mode": 0,
  "level": 0,
  "schedule_bytes": "0700",
  "payload_patterns": [],
  "expression_bytes": "56657430",
  "connection_mode": 1,
  "connections_include": [],
  "connections_exclude": [],
  "application_mode": 1,
  "applications_include": [],
  "applications_exclude": [],
  "action": 3,
  "result": 0,
  "rule_id": "{00000000-0000-0000-0000-000000000000}",
  "group": 0,
  "raw": [{"offset": 84, "bytes": "0102"}, {"offset": 134, "bytes": "02"}]
}]})j";

// The first rule sets every named field. The second takes the byte forms (schedule_bytes,
// expression_bytes), action 3 which has no name, and raw overrides, so those kinds also have to
// survive the trip.
TEST(AccessRuleRoundTrip, EveryFieldComesBackFromTheBlob) { expect_own_dump(parse_policy(kEveryField)); }

// The same fields in another key order must produce identical bytes, so the blob cannot depend on
// how the JSON object lists its keys.
TEST(AccessRuleRoundTrip, KeyOrderDoesNotChangeTheBlob) {
  const Bytes one = compile_rule(R"({"user_names":"a","object_names":"b","schedule":["mon 00:00-00:01"]})");
  const Bytes other = compile_rule(R"({"schedule":["mon 00:00-00:01"],"object_names":"b","user_names":"a"})");
  EXPECT_EQ(one, other);
}

// An empty list or empty text compiles exactly like a missing key, so either one drops the field
// from the record.
TEST(AccessRuleRoundTrip, EmptyListsAndTextsAreFieldsLeftOut) {
  EXPECT_EQ(
      compile_rule(R"({"user_sids":[],"object_names":"","schedule":[],"expression":"","applications_include":[]})"),
      compile_rule("{}"));
}

// A rule given as {} dumps both application and connection conditions as mode 1 with empty lists,
// and both addresses as "any".
TEST(AccessRuleRoundTrip, AnUnsetConditionIsModeOneWithEmptyLists) {
  const Json dumped = dump_blob(compile_rule("{}"))["AccessRules"][0];
  EXPECT_EQ(dumped["connection_mode"], 1);
  EXPECT_EQ(dumped["connections_include"], Json::array());
  EXPECT_EQ(dumped["connections_exclude"], Json::array());
  EXPECT_EQ(dumped["application_mode"], 1);
  EXPECT_EQ(dumped["applications_include"], Json::array());
  EXPECT_EQ(dumped["applications_exclude"], Json::array());
  EXPECT_EQ(dumped["local"], "any");
  EXPECT_EQ(dumped["remote"], "any");
}

// Bytes the named fields do not give come back as raw overrides, so the dump compiles to the blob.
TEST(AccessRuleRoundTrip, BytesWithoutANameComeBackAsRawOverrides) {
  // Family 5 has no text form, so "local" dumps as "any" and the condition's differing bytes come
  // back at offsets 0, 4, 6 and 9.
  NetAddrCondition odd = condition("10.0.0.1");
  odd.family = 5;
  AccessRuleRecord record;
  // A 16-character service name can only be written through the builder. The text keeps the first
  // 15 characters, and the 16th, 'P' (0x50), comes back raw at offset 122.
  record.local(odd).remote(condition("any")).service(u"ABCDEFGHIJKLMNOP");
  // Byte 135 = 2 is given by no named field, so it comes back as its own raw entry.
  record.set_u8(135, 2);
  RuleActionsRecord block;
  // Flags 0xF3 cannot be made from the named booleans, so the whole flag byte comes back as a raw
  // override at block offset 16.
  block.flags(0xF3).rule_id(kGuidBytes);
  record.actions(block);
  const Bytes blob = blob_of(record);
  std::vector<std::string> notes;
  const Json dumped = dump_blob(blob, &notes);
  // The raw entries are enough to rebuild the record, so no note is left; the last check compiles
  // the dump back to the exact blob.
  EXPECT_EQ(notes, std::vector<std::string>{});
  const Json& rule = dumped["AccessRules"][0];
  EXPECT_EQ(rule["local"], "any");
  EXPECT_EQ(rule["service"], "ABCDEFGHIJKLMNO");
  EXPECT_EQ(rule["directions"], Json::parse("[3]"));
  EXPECT_EQ(plain(rule["raw"]),
            nlohmann::json::parse(R"([{"offset":0,"bytes":"00"},{"offset":4,"bytes":"05"},{"offset":6,"bytes":"01"},)"
                                  R"({"offset":9,"bytes":"0a"},{"offset":122,"bytes":"50"},)"
                                  R"({"offset":135,"bytes":"02"}])"));
  EXPECT_EQ(plain(rule["RuleActions"]["raw"]), nlohmann::json::parse(R"([{"offset":16,"bytes":"f3"}])"));
  EXPECT_EQ(compile_policy(dumped), blob);
}

TEST(AccessRuleRoundTrip, ValuesNoTextGivesLeaveANote) {
  // A SID with revision 2 has no S-1- text. The dump still writes the list, with "" in its place,
  // and adds one note telling that compiling will fail.
  const Bytes blob = blob_of(std::move(rule().user_sids({sid({2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0})})));
  std::vector<std::string> notes;
  const Json dumped = dump_blob(blob, &notes);
  EXPECT_EQ(dumped["AccessRules"][0]["user_sids"], Json::parse(R"([""])"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "the blob holds values this JSON cannot give; compiling it fails: /AccessRules/0/user_sids/0: '' is not a "
            "SID (S-1-...)");
}

TEST(AccessRuleRoundTrip, RulesKeepTheirOrderAfterTheOtherRecords) {
  // The dump's first key is ConfigInformation even though the policy lists AccessRules first. The
  // two rules still keep their own order.
  const Json policy = parse_policy(R"({"AccessRules":[{"group":1},{"group":2}],"ConfigInformation":{}})");
  const Json dumped = dump_blob(compile_policy(policy));
  EXPECT_EQ(dumped.begin().key(), "ConfigInformation");
  EXPECT_EQ(dumped["AccessRules"][0]["group"], 1);
  EXPECT_EQ(dumped["AccessRules"][1]["group"], 2);
}

TEST(AccessRuleRoundTrip, AMalformedRuleActionsBlockIsNotShown) {
  // A RuleActions block below its minimum size makes the dump throw instead of showing the block.
  // The message says Corbel refuses such a rule.
  const Bytes blob = blob_of(sd87_testing::with_broken_nested(rule(), ACCESS_RULE_RULE_ACTIONS_REF, RuleActionsRecord(),
                                                              sd87_testing::RecordFault::BelowMinimumSize));
  try {
    dump_blob(blob);
    ADD_FAILURE() << "dumped";
  } catch (const DumpError& error) {
    EXPECT_EQ(std::string(error.what()),
              "/AccessRules/0/RuleActions: the nested record is malformed (Corbel refuses the rule)");
  }
}

// ---- Texts

TEST(AccessRuleTexts, GuidsAreStoredAsAnAuditLinePrintsThem) {
  EXPECT_EQ(parse_guid(kGuid), kGuidBytes);
  // Hex digits are accepted in either case on parse, but format writes uppercase.
  EXPECT_EQ(parse_guid("{01234567-89ab-cdef-0123-456789abcdef}"), kGuidBytes);
  EXPECT_EQ(format_guid(kGuidBytes), kGuid);
  // The texts refused here: empty, missing braces, a non-hex digit, a missing dash, a trailing
  // space, a dash in the wrong place, and a sign character.
  for (const char* bad : {"", "01234567-89AB-CDEF-0123-456789ABCDEF", "{01234567-89AB-CDEF-0123-456789ABCDEG}",
                          "{01234567-89AB-CDEF-0123456789ABCDEF}", "{01234567-89AB-CDEF-0123-456789ABCDEF} ",
                          "{0123456789AB-CDEF-0123-456789ABCDEF-}", "{+1234567-89AB-CDEF-0123-456789ABCDEF}"}) {
    EXPECT_EQ(parse_guid(bad), std::nullopt) << bad;
  }
}

TEST(AccessRuleTexts, ConnectionsAreGuidsOrMediumMarkers) {
  EXPECT_EQ(parse_connection("ETHERNET"), marker("ETHERNET"));
  EXPECT_EQ(parse_connection("WANADAPT"), marker("WANADAPT"));
  EXPECT_EQ(parse_connection(kGuid), kGuidBytes);
  EXPECT_EQ(format_connection(marker("ETHERNET")), "ETHERNET");
  EXPECT_EQ(format_connection(marker("WANADAPT")), "WANADAPT");
  EXPECT_EQ(format_connection(kGuidBytes), kGuid);
  // Once the first byte is nonzero the identifier is no marker, so it prints as a GUID, with the
  // marker name's bytes showing in the last two groups.
  Identifier almost = marker("ETHERNET");
  almost[0] = 1;
  EXPECT_EQ(format_connection(almost), "{00000001-0000-0000-4554-4845524E4554}");
  // Marker names are matched case-sensitively, and only the two listed names count as markers.
  EXPECT_EQ(parse_connection("ethernet"), std::nullopt);
  EXPECT_EQ(parse_connection("WIFI"), std::nullopt);
}

TEST(AccessRuleTexts, Sids) {
  const struct {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"S-1-5-18", sid({1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0})},
      {"S-1-0-0", sid({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"S-1-281474976710655-4294967295", sid({1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_sid(c.text), c.bytes) << c.text;
    EXPECT_EQ(format_sid(c.bytes), c.text);
  }
  // Fifteen sub-authorities is the largest count accepted. The bad list adds one more to reach
  // sixteen.
  std::string fifteen = "S-1-5";
  for (int i = 0; i < 15; ++i) fifteen += "-1";
  ASSERT_TRUE(parse_sid(fifteen));
  EXPECT_EQ(format_sid(*parse_sid(fifteen)), fifteen);
  // Refused texts: no sub-authority, revision 2, lowercase s, a trailing dash, an empty field, a
  // sub-authority of 2^32, an authority of 2^48, a non-digit, and sixteen sub-authorities.
  for (const std::string& bad : {std::string("S-1-5"), std::string("S-2-5-18"), std::string("s-1-5-18"),
                                 std::string("S-1-5-18-"), std::string("S-1--18"), std::string("S-1-5-4294967296"),
                                 std::string("S-1-281474976710656-1"), std::string("S-1-5-x"), fifteen + "-1"}) {
    EXPECT_EQ(parse_sid(bad), std::nullopt) << bad;
  }
  // The count byte says 2, but the bytes hold only one sub-authority.
  EXPECT_EQ(format_sid(sid({1, 2, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0})), std::nullopt) << "shorter than its count";
  // A count of 0 is refused, because the text form needs at least one sub-authority.
  EXPECT_EQ(format_sid(sid({1, 0, 0, 0, 0, 0, 0, 5})), std::nullopt) << "no sub-authority";
}

TEST(AccessRuleTexts, ScheduleWindows) {
  const struct {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"mon 00:00-23:59", {0, 0, 0, 0, 23, 59}},   {"tue 08:30-17:00", {1, 0, 8, 30, 17, 0}},
      {"wed 12:00-12:00", {2, 0, 12, 0, 12, 0}},   {"thu 22:00-06:00", {3, 0, 22, 0, 6, 0}},
      {"fri 01:02-03:04", {4, 0, 1, 2, 3, 4}},     {"sat 00:00-00:00", {5, 0, 0, 0, 0, 0}},
      {"sun 23:59-23:59", {6, 0, 23, 59, 23, 59}},
  };
  for (const auto& c : cases) {
    const auto window = parse_schedule_window(c.text);
    ASSERT_TRUE(window) << c.text;
    // The window is rebuilt into its six stored bytes, the day as two little-endian bytes followed
    // by start hour, start minute, end hour and end minute, which is the form
    // format_schedule_window reads.
    EXPECT_EQ((Bytes{static_cast<uint8_t>(window->day), static_cast<uint8_t>(window->day >> 8), window->start_hour,
                     window->start_minute, window->end_hour, window->end_minute}),
              c.bytes);
    EXPECT_EQ(format_schedule_window(c.bytes), c.text);
  }
  // Refused: a missing time, a capitalised day, a one-digit hour, hour 24, minute 60, a space for
  // the dash, an unknown day, a trailing space, and a sign character.
  for (const char* bad : {"", "mon", "Mon 08:00-17:00", "mon 8:00-17:00", "mon 08:00-24:00", "mon 08:60-17:00",
                          "mon 08:00 17:00", "xyz 08:00-17:00", "mon 08:00-17:00 ", "mon +8:00-17:00"}) {
    EXPECT_EQ(parse_schedule_window(bad), std::nullopt) << bad;
  }
  // Day 7 comes after sun. {0, 1} reads as day 256 through the high byte. Hour 24 and minute 60
  // are out of range.
  EXPECT_EQ(format_schedule_window(Bytes{7, 0, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(format_schedule_window(Bytes{0, 1, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(format_schedule_window(Bytes{0, 0, 24, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(format_schedule_window(Bytes{0, 0, 0, 0, 0, 60}), std::nullopt);
}

// ---- Refused rules: the message names the rule and the field

TEST(AccessRuleErrors, NameTheRuleAndTheField) {
  // Each case replaces the whole AccessRules value, so both array-level and field-level errors are
  // reached. The message must name the JSON path and the field.
  const struct {
    const char* rules;
    const char* message;
  } cases[] = {
      {R"({})", "/AccessRules: expected an array, got object"},
      {R"([3])", "/AccessRules/0: expected an object, got number"},
      {R"([{}, {"colour":1}])",
       "/AccessRules/1/colour: unknown field of an access rule (known: local, remote, ether_type, service, class, "
       "policy_modes, directions, subject_condition, object_names, user_names, subject_identifiers, user_sids, "
       "process_sids, level_mode, level, schedule, schedule_bytes, payload_patterns, expression, expression_bytes, "
       "connection_mode, connections_include, connections_exclude, application_mode, applications_include, "
       "applications_exclude, action, result, rule_id, group, RuleActions, raw)"},
      {R"([{"local":"10.0.0.0/33"}])", "/AccessRules/0/local: '10.0.0.0/33': bad prefix length '33' (0 to 32)"},
      {R"([{"remote":7}])", "/AccessRules/0/remote: expected a string, got number"},
      {R"([{"ether_type":65536}])", "/AccessRules/0/ether_type: 65536 is out of range for a u16 field (0 to 65535)"},
      {R"([{"service":"ABCDEFGHIJKLMNOP"}])", "/AccessRules/0/service: a service name has at most 15 characters"},
      {R"([{"class":-1}])", "/AccessRules/0/class: -1 is out of range for a u32 field (0 to 4294967295)"},
      {R"([{"directions":[8]}])", "/AccessRules/0/directions/0: 8 is out of range for a direction code field (0 to 7)"},
      {R"([{"directions":[1,1]}])", "/AccessRules/0/directions/1: direction 1 given twice"},
      {R"([{"directions":1}])", "/AccessRules/0/directions: expected an array, got number"},
      {R"([{"subject_identifiers":["{nope}"]}])",
       "/AccessRules/0/subject_identifiers/0: '{nope}' is not a GUID {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"},
      {R"([{"user_sids":["S-1-5"]}])", "/AccessRules/0/user_sids/0: 'S-1-5' is not a SID (S-1-...)"},
      {R"([{"process_sids":[1]}])", "/AccessRules/0/process_sids/0: expected a string, got number"},
      {R"([{"schedule":["mon 08:00-24:00"]}])",
       "/AccessRules/0/schedule/0: 'mon 08:00-24:00' is not a window \"mon 08:00-17:30\" (mon ... sun, "
       "HH:MM-HH:MM)"},
      {R"([{"payload_patterns":["GET"]}])",
       "/AccessRules/0/payload_patterns/0: expected {\"text\": ...} (8-bit characters) or {\"utf16\": ...}"},
      {R"([{"payload_patterns":[{"text":"\u20ac"}]}])",
       "/AccessRules/0/payload_patterns/0/text: an 8-bit pattern holds characters U+0000 to U+00FF only"},
      {R"j([{"expression":"(nand)"}])j",
       "/AccessRules/0/expression: malformed expression at character 5: unknown operator 'nand' in \"(nand)\""},
      {R"j([{"expression":"(var 1)","expression_bytes":"00"}])j",
       "/AccessRules/0/expression_bytes: a rule has either expression or expression_bytes"},
      {R"([{"schedule":[],"schedule_bytes":"00"}])",
       "/AccessRules/0/schedule_bytes: a rule has either schedule or schedule_bytes"},
      {R"([{"expression_bytes":"0g"}])", "/AccessRules/0/expression_bytes: '0g' is not hex digits"},
      {R"([{"schedule_bytes":"000"}])", "/AccessRules/0/schedule_bytes: an odd number of hex digits"},
      {R"([{"connections_include":["LOOPBACK"]}])",
       "/AccessRules/0/connections_include/0: 'LOOPBACK' is not a GUID {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, "
       "ETHERNET or WANADAPT"},
      {R"([{"applications_exclude":[null]}])", "/AccessRules/0/applications_exclude/0: expected a string, got null"},
      {R"([{"action":"block"}])", "/AccessRules/0/action: 'block' is not allow, deny or a number"},
      {R"([{"action":true}])", "/AccessRules/0/action: expected an integer, got boolean"},
      {R"([{"rule_id":"x"}])", "/AccessRules/0/rule_id: 'x' is not a GUID {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"},
      {R"([{"group":1.5}])", "/AccessRules/0/group: expected an integer, got a number with a fraction or exponent"},
      {R"([{"RuleActions":[]}])", "/AccessRules/0/RuleActions: expected an object, got array"},
      {R"([{"RuleActions":{"sound":true}}])",
       "/AccessRules/0/RuleActions/sound: unknown field of RuleActions (known: id, report, pipeline, beep, "
       "command_line, raw)"},
      {R"([{"RuleActions":{"beep":1}}])", "/AccessRules/0/RuleActions/beep: expected true or false, got number"},
      {R"([{"RuleActions":{"command_line":0}}])",
       "/AccessRules/0/RuleActions/command_line: expected a string, got number"},
      {R"([{"RuleActions":{"raw":[{"offset":24,"bytes":"00"}]}}])",
       "/AccessRules/0/RuleActions/raw/0: the bytes overlap a reference, which the compiler writes"},
      {R"([{"raw":{}}])", "/AccessRules/0/raw: expected an array, got object"},
      {R"([{"raw":[{"offset":1}]}])", "/AccessRules/0/raw/0: expected {\"offset\": N, \"bytes\": \"hex\"}"},
      {R"([{"raw":[{"offset":311,"bytes":"0000"}]}])",
       "/AccessRules/0/raw/0: bytes 311 to 313 reach beyond the fixed part (312 bytes)"},
      {R"([{"raw":[{"offset":313,"bytes":""}]}])",
       "/AccessRules/0/raw/0/offset: 313 is out of range for a fixed-part offset field (0 to 312)"},
      {R"([{"raw":[{"offset":300,"bytes":"0000000000"}]}])",
       "/AccessRules/0/raw/0: the bytes overlap a reference, which the compiler writes"},
  };
  // Each rules text must throw a PolicyError. A compile that succeeds counts as a failure, and the
  // message must match exactly.
  for (const auto& c : cases) {
    try {
      compile_policy(parse_policy(R"({"AccessRules":)" + std::string(c.rules) + "}"));
      ADD_FAILURE() << c.rules << " compiled";
    } catch (const PolicyError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.rules;
    }
  }
}

}  // namespace
}  // namespace sd87c
