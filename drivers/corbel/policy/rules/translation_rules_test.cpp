// Translation rules: what a load keeps (copies in blob order, flag 0x10) and what it refuses
// (keeping the previous snapshot), the lookup by direction code with its port wildcard, the
// RuleActions block that stays valid until its closure runs, and lookups at DISPATCH_LEVEL on
// several threads while refreshes replace the snapshot.

#include "policy/rules/translation_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/registry.h"
#include "corbel/translation_rules.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "rules_test_support.h"
#include "sd87/translation_rule_writer.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/net_addr.h"
#include "testing/sd87/samples.h"
#include "testing/support/fuzz_seeds.h"

// A namespace of its own: the tests build as one unit with the other rules tests.
namespace translation_rules_test {
namespace {

using sd87::writer::AccessRuleRecord;
using sd87::writer::Bytes;
using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::RuleActionsRecord;
using sd87::writer::TranslationRuleRecord;
using sd87_testing::ConditionBuilder;
using sd87_testing::net_addr;
using sd87_testing::RecordFault;
using sd87_testing::with_broken_nested;

// The pool tag of the module's blocks. live_rule_blocks counts blocks under it, and
// fail_nth_allocation makes its allocations fail. So a snapshot's rules piece and every rule copy
// show up in the counts the tests compare.
constexpr ULONG kRuleTag = km::pool_tag("tAtr");
// IP protocol numbers. net_addr takes one as its third argument, and the "another protocol" case
// relies on them differing.
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

using Mac = std::array<UCHAR, kHardwareAddressBytes>;
constexpr Mac kMacA = {0x02, 0, 0, 0, 0, 0x0A};
constexpr Mac kMacB = {0x02, 0, 0, 0, 0, 0x0B};

// Starts from a value-initialised endpoint, so every field it does not set stays zero; same()
// depends on that because it compares raw bytes.
TranslationEndpoint endpoint(const NetAddr& address, const Mac& mac) {
  TranslationEndpoint result{};
  result.address = address;
  std::memcpy(result.hardware_address, mac.data(), mac.size());
  return result;
}

// Compares every byte, hardware address included. A translated endpoint only counts as equal if
// the lookup copied the whole stored endpoint, not just its NetAddr.
bool same(const TranslationEndpoint& first, const TranslationEndpoint& second) {
  return std::memcmp(&first, &second, sizeof first) == 0;
}

// A one-byte identifier. Lookup::id() reads actions[0], and the tests expect it to give back this
// byte.
sd87::writer::Identifier rule_id(uint8_t n) { return {n}; }

// Endpoint A 192.168.1.1 TCP on every port, endpoint B 172.16.0.5 TCP 8080, for traffic of
// 10.0.0.0/8; both directions on, RuleActions naming `id`.
const TranslationEndpoint kA = endpoint(net_addr("192.168.1.1", 0, kTcp), kMacA);
// Unlike A's port 0, B's port 8080 has to match exactly; "B's port is no wildcard" checks that
// 8081 misses.
const TranslationEndpoint kB = endpoint(net_addr("172.16.0.5", 8080, kTcp), kMacB);

// Returned by value so callers can keep chaining setters (enable_byte, enabled, endpoint_b) to
// vary one field of the standard rule.
TranslationRuleRecord rule(uint8_t id) {
  TranslationRuleRecord record;
  record.condition(ConditionBuilder::masked("10.0.0.0", "255.0.0.0"))
      .endpoint_a(kA)
      .endpoint_b(kB)
      .enabled(0, true)
      .enabled(1, true)
      .actions(RuleActionsRecord().rule_id(rule_id(id)));
  return record;
}

// Every output of one Config_TranslationRule_Lookup call. actions and closure belong together: the
// block stays readable until the closure has run.
struct Lookup {
  NTSTATUS status;
  TranslationEndpoint translated;
  const UCHAR* actions;
  CfgReleaseClosure closure;

  // The identifier of the handed-out block; 0 without one.
  uint8_t id() const { return actions != nullptr ? actions[0] : 0; }
};

// A recognisable filler: 0xEE in the protocol and the first hardware byte. A miss or a refused
// call must leave it exactly as it was.
const TranslationEndpoint kUntouched = [] {
  TranslationEndpoint filled{};
  filled.address.protocol = 0xEE;
  filled.hardware_address[0] = 0xEE;
  return filled;
}();

// A placeholder routine that is never called. lookup presets the closure with it, so a closure
// that comes back null shows that the lookup cleared it.
VOID never_run(PVOID) {}

// A lookup as the packet pipeline makes it: the endpoint is a bare NetAddr in a block of its own
// size, so a read past its 21 bytes is caught.
Lookup lookup(const NetAddr& address, const NetAddr& packet_endpoint, ULONG direction) {
  auto bare = std::make_unique<NetAddr>(packet_endpoint);
  // actions and the closure start non-null, so the expectations that a miss returns null for both
  // prove the lookup wrote them.
  Lookup result{STATUS_SUCCESS, kUntouched, reinterpret_cast<const UCHAR*>(1), {never_run, nullptr}};
  // The packet endpoint is passed as a TranslationEndpoint pointer, but only a NetAddr lies behind
  // it. The lookup may read the address and nothing past it.
  result.status = Config_TranslationRule_Lookup(&address, reinterpret_cast<const TranslationEndpoint*>(bare.get()),
                                                direction, &result.translated, &result.actions, &result.closure);
  // bare is freed here; result.translated is a copy that does not depend on it.
  return result;
}

class TranslationRulesTest : public rules_testing::PublishingTest {
 protected:
  // The ConfigInformationRecord comes first and the rules follow in vector order. That order is
  // the blob order the rules keep once loaded.
  NTSTATUS load_translation(const std::vector<TranslationRuleRecord>& rules, uint32_t features = 0) {
    ContainerBuilder container;
    container.add(ConfigInformationRecord().active_features(features));
    for (const TranslationRuleRecord& record : rules) container.add(record);
    return load(container.build());
  }

  // The module's blocks beyond the start-up snapshot's piece, which lives as long as Corbel.
  static uint64_t live_rule_blocks() { return km::control::pool_stats(kRuleTag).live_blocks - 1; }

  // Takes a reference to the active snapshot and releases it before returning, so callers hold no
  // reference afterwards.
  static ULONG active_flags() {
    AuthModCfg* cfg = nullptr;
    EXPECT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
    const ULONG flags = cfg->flags;
    Config_Release_Cfg(&cfg);
    return flags;
  }

  // Matches a substring of any captured debug line, so an expected text can be the start of a
  // longer message.
  bool logged(const std::string& text) const {
    for (const std::string& line : debug_lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

const NetAddr kTraffic = net_addr("10.1.2.3", 5000, kTcp);

// ---- Lookups

struct LookupCase {
  const char* why;
  NetAddr address;
  NetAddr packet_endpoint;
  ULONG direction;
  NTSTATUS status;
  const TranslationEndpoint* translated;  // null: untouched
};

TEST_F(TranslationRulesTest, LookupByDirectionCode) {
  ASSERT_EQ(load_translation({rule(1)}), STATUS_SUCCESS);
  const LookupCase cases[] = {
      {"A's port 0 stands for every port; B comes back with its own", kTraffic, net_addr("192.168.1.1", 443, kTcp), 1,
       STATUS_SUCCESS, &kB},
      {"A on port 0 itself", kTraffic, net_addr("192.168.1.1", 0, kTcp), 1, STATUS_SUCCESS, &kB},
      {"code 0 expects B and yields A, port 0 included", kTraffic, net_addr("172.16.0.5", 8080, kTcp), 0,
       STATUS_SUCCESS, &kA},
      {"B's port is no wildcard", kTraffic, net_addr("172.16.0.5", 8081, kTcp), 0, STATUS_NOT_FOUND, nullptr},
      {"code 0 does not take A", kTraffic, net_addr("192.168.1.1", 443, kTcp), 0, STATUS_NOT_FOUND, nullptr},
      {"code 1 does not take B", kTraffic, net_addr("172.16.0.5", 8080, kTcp), 1, STATUS_NOT_FOUND, nullptr},
      {"another protocol", kTraffic, net_addr("192.168.1.1", 443, kUdp), 1, STATUS_NOT_FOUND, nullptr},
      {"another address", kTraffic, net_addr("192.168.1.2", 443, kTcp), 1, STATUS_NOT_FOUND, nullptr},
      {"traffic outside the condition", net_addr("11.0.0.1", 5000, kTcp), net_addr("192.168.1.1", 443, kTcp), 1,
       STATUS_NOT_FOUND, nullptr},
      {"code 3 reads enable byte 1 and expects B", kTraffic, net_addr("172.16.0.5", 8080, kTcp), 3, STATUS_SUCCESS,
       &kA},
      {"code 3 does not take A", kTraffic, net_addr("192.168.1.1", 443, kTcp), 3, STATUS_NOT_FOUND, nullptr},
      {"code 2 expects B", kTraffic, net_addr("172.16.0.5", 8080, kTcp), 2, STATUS_SUCCESS, &kA},
  };
  // The closure is run on hits and misses alike; on a miss the expectation above has already
  // checked that it came back cleared.
  for (const LookupCase& c : cases) {
    Lookup result = lookup(c.address, c.packet_endpoint, c.direction);
    EXPECT_EQ(result.status, c.status) << c.why;
    EXPECT_TRUE(same(result.translated, c.translated != nullptr ? *c.translated : kUntouched)) << c.why;
    // rule(1) is the only rule, so every hit must hand out the block with identifier 1.
    EXPECT_EQ(result.id(), c.translated != nullptr ? 1 : 0) << c.why;
    EXPECT_EQ(result.closure.routine != nullptr, c.translated != nullptr) << c.why << ": the closure is cleared";
    CfgReleaseClosure_Run(&result.closure);
  }
}

// Code 0 reads enable byte 0 and code 1 reads byte 1, each on its own. Any non-zero value counts
// as on, as 0x80 and 0xFF show.
TEST_F(TranslationRulesTest, EachDirectionHasItsEnableByte) {
  struct Case {
    const char* why;
    uint8_t enable0;
    uint8_t enable1;
    bool code0;
    bool code1;
  };
  const Case cases[] = {
      {"both off never match", 0, 0, false, false},
      {"code 0 only", 1, 0, true, false},
      {"code 1 only", 0, 1, false, true},
      {"any non-zero byte enables", 0x80, 0xFF, true, true},
  };
  for (const Case& c : cases) {
    // Each load replaces the previous snapshot, so every case sees only its own rule.
    ASSERT_EQ(load_translation({rule(1).enable_byte(0, c.enable0).enable_byte(1, c.enable1)}), STATUS_SUCCESS) << c.why;
    // Code 0 is asked with B's address and code 1 with A's, the side each code expects.
    Lookup code0 = lookup(kTraffic, kB.address, 0);
    Lookup code1 = lookup(kTraffic, kA.address, 1);
    EXPECT_EQ(code0.status, c.code0 ? STATUS_SUCCESS : STATUS_NOT_FOUND) << c.why;
    EXPECT_EQ(code1.status, c.code1 ? STATUS_SUCCESS : STATUS_NOT_FOUND) << c.why;
    CfgReleaseClosure_Run(&code0.closure);
    CfgReleaseClosure_Run(&code1.closure);
  }
}

// Rule 7 has code 1 switched off. Rule 1 is the first that matches, and rule 2, which would match
// too, is never reached. Only the block id and B's endpoint tell them apart.
TEST_F(TranslationRulesTest, TheFirstLoadedOfTwoMatchingRulesWins) {
  const TranslationEndpoint other_b = endpoint(net_addr("172.16.0.9", 9090, kTcp), kMacB);
  ASSERT_EQ(load_translation({rule(7).enabled(1, false), rule(1), rule(2).endpoint_b(other_b)}), STATUS_SUCCESS);
  Lookup result = lookup(kTraffic, kA.address, 1);
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.id(), 1) << "the disabled rule is passed over, the later one never reached";
  EXPECT_TRUE(same(result.translated, kB));
  CfgReleaseClosure_Run(&result.closure);
}

// A rule with no RuleActions still translates. No block is handed out, and the closure is fully
// null, so no snapshot reference is kept.
TEST_F(TranslationRulesTest, AMatchWithoutBlockKeepsNoReference) {
  TranslationRuleRecord without_block;
  without_block.condition(ConditionBuilder::any()).endpoint_a(kA).endpoint_b(kB).enabled(1, true);
  ASSERT_EQ(load_translation({without_block}), STATUS_SUCCESS);
  Lookup result = lookup(kTraffic, kA.address, 1);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_TRUE(same(result.translated, kB));
  EXPECT_EQ(result.actions, nullptr);
  EXPECT_EQ(result.closure.routine, nullptr);
  EXPECT_EQ(result.closure.argument, nullptr);

  // Nothing holds the old snapshot, so the refresh frees it at once.
  ASSERT_EQ(load_translation({}), STATUS_SUCCESS);
  EXPECT_EQ(live_rule_blocks(), 1u) << "only the new snapshot's piece: the old snapshot went with the refresh";
}

// The handed-out block keeps the old snapshot alive. Worked count: after the empty reload, the new
// piece (1), the old piece (1) and the old rule copy (1) make 3; running the closure frees the
// last two, leaving 1.
TEST_F(TranslationRulesTest, ABlockStaysValidAcrossARefreshUntilItsClosureRuns) {
  ASSERT_EQ(load_translation({rule(42)}), STATUS_SUCCESS);
  Lookup held = lookup(kTraffic, kA.address, 1);
  ASSERT_EQ(held.status, STATUS_SUCCESS);
  // A non-null routine means the lookup took a reference that only running the closure gives back.
  ASSERT_EQ(held.closure.routine != nullptr, true);

  ASSERT_EQ(load_translation({}), STATUS_SUCCESS);
  EXPECT_EQ(lookup(kTraffic, kA.address, 1).status, STATUS_NOT_FOUND) << "the new snapshot has no rule";
  EXPECT_EQ(held.id(), 42) << "the old snapshot's block is still there";
  EXPECT_EQ(live_rule_blocks(), 3u) << "both pieces and the old rule";

  CfgReleaseClosure_Run(&held.closure);
  EXPECT_EQ(live_rule_blocks(), 1u) << "the closure dropped the last reference to the old snapshot";
}

// Each call leaves out exactly one of the five pointers and must be refused without writing
// translated.
TEST_F(TranslationRulesTest, NullArgumentsAreRefused) {
  ASSERT_EQ(load_translation({rule(1)}), STATUS_SUCCESS);
  TranslationEndpoint translated = kUntouched;
  TranslationEndpoint packet = kA;
  const UCHAR* actions = nullptr;
  CfgReleaseClosure closure = {};
  EXPECT_EQ(Config_TranslationRule_Lookup(nullptr, &packet, 1, &translated, &actions, &closure),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Config_TranslationRule_Lookup(&kTraffic, nullptr, 1, &translated, &actions, &closure),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Config_TranslationRule_Lookup(&kTraffic, &packet, 1, nullptr, &actions, &closure),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Config_TranslationRule_Lookup(&kTraffic, &packet, 1, &translated, nullptr, &closure),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Config_TranslationRule_Lookup(&kTraffic, &packet, 1, &translated, &actions, nullptr),
            STATUS_INVALID_PARAMETER);
  // None of the five refused calls touched the output.
  EXPECT_TRUE(same(translated, kUntouched));
  // The hardware address of a whole endpoint is not compared.
  packet.hardware_address[0] ^= 0xFF;
  // Matches although packet's hardware byte was flipped, since the lookup compares only the
  // address part.
  EXPECT_EQ(Config_TranslationRule_Lookup(&kTraffic, &packet, 1, &translated, &actions, &closure), STATUS_SUCCESS);
  CfgReleaseClosure_Run(&closure);
}

// The snapshot that exists before any load holds no translation rule.
TEST_F(TranslationRulesTest, TheStartUpSnapshotHasNoRule) {
  EXPECT_EQ(lookup(kTraffic, kA.address, 1).status, STATUS_NOT_FOUND);
}

// ---- Loading

TEST_F(TranslationRulesTest, LoadedRulesSetFlag0x10AndAreCountedNowhere) {
  // A load without translation rules leaves the flag clear.
  ASSERT_EQ(load_translation({}), STATUS_SUCCESS);
  EXPECT_EQ(active_flags() & AUTHMODCFG_FLAG_TRANSLATION_RULES, 0u);

  clear_debug_lines();
  ContainerBuilder container;
  // One access rule and four translation rules. Among the low five flag bits, only those two
  // kinds' flags may be set.
  container.add(AccessRuleRecord());
  for (uint8_t n = 1; n <= 4; ++n) container.add(rule(n));
  ASSERT_EQ(load(container.build()), STATUS_SUCCESS);
  EXPECT_EQ(active_flags() & 0x1F, AUTHMODCFG_FLAG_TRANSLATION_RULES | AUTHMODCFG_FLAG_ACCESS_RULES);
  // The summary line names no translation count, which is what "counted nowhere" checks.
  EXPECT_TRUE(logged("Loaded new configuration: AccessRules(1); AuthRules(0); ServerAuthPolicies(0); "
                     "CurrentServerPolicies(0); ConfigInformationRecords(0)"));
  // Four rules give the new snapshot's piece plus four copies: 5 blocks.
  EXPECT_EQ(live_rule_blocks(), 5u) << "the piece and four copies";

  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  std::vector<uint8_t> order;
  const TranslationRulesPart* part = TranslationRules_Part(cfg);
  // Walks the piece's circular list from its head. CONTAINING_RECORD turns each link back into its
  // rule copy.
  for (PLIST_ENTRY link = part->rules.Flink; link != &part->rules; link = link->Flink) {
    const TranslationRule* copy = CONTAINING_RECORD(link, TranslationRule, link);
    const UCHAR* actions = nullptr;
    ULONG length = 0;
    // Each copy's RuleActions blob starts with the rule's identifier. Reading it back for every
    // copy shows the list keeps container order.
    if (RecordLayout_GetBlob(TranslationRule_Record(copy), copy->record_size, &kLayoutTranslationRule,
                             TRANSLATION_RULE_RULE_ACTIONS_REF, &actions, &length) &&
        length != 0) {
      order.push_back(actions[0]);
    }
  }
  // Releases the reference before the comparison, so a failed expectation leaks nothing.
  Config_Release_Cfg(&cfg);
  EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3, 4})) << "blob order";
}

// A rule whose RuleActions reference names 40 bytes of a 56-byte block.
Bytes rule_with_short_actions() {
  // Changes only the RuleActions reference of an otherwise sound rule(1), so the short block is
  // the sole fault.
  TranslationRuleRecord record = rule(1);
  record.set_blob_ref(sd87::writer::translation_rule::kActions, BlobRef{40, 0});
  return record.build();
}

// blob builds the container to load, inject arms an allocation failure just before the load, and
// line is the debug text the refusal must log.
struct RefusedCase {
  const char* why;
  std::function<ContainerBuilder()> blob;
  std::function<void()> inject;
  const char* line;
};

TEST_F(TranslationRulesTest, ARefusedRecordKeepsThePreviousSnapshot) {
  // Puts a sound rule(2) ahead of the faulty record, so the load fails after one copy was already
  // made. Cases built this way expect "{1-5}", while those with the faulty record alone expect
  // "{0-5}".
  auto second = [](const TranslationRuleRecord& record, RecordFault fault) {
    return [=] {
      ContainerBuilder container;
      container.add(rule(2));
      container.add(record.kType, broken(record, fault));
      return container;
    };
  };
  // No allocation failure for cases that fail on the record itself.
  auto nothing = [] {};
  const RefusedCase cases[] = {
      {"a record of 187 bytes", second(rule(3), RecordFault::BelowMinimumSize), nothing,
       "Auth configuration deserialization error info: 11 {1-5}"},
      {"a RuleActions block of 40 bytes",
       [] {
         // The faulty record is the only one in the container.
         ContainerBuilder container;
         container.add(AUTHMODCFG_TRANSLATION_RULE, rule_with_short_actions());
         return container;
       },
       nothing, "Auth configuration deserialization error info: 11 {0-5}"},
      {"a RuleActions block of 55 bytes",
       second(with_broken_nested(rule(3), TRANSLATION_RULE_RULE_ACTIONS_REF, RuleActionsRecord(),
                                 RecordFault::BelowMinimumSize),
              RecordFault::None),
       nothing, "Auth configuration deserialization error info: 11 {1-5}"},
      {"a RuleActions reference past its own variable part",
       second(with_broken_nested(rule(3), TRANSLATION_RULE_RULE_ACTIONS_REF, RuleActionsRecord().command_line(u"x"),
                                 RecordFault::ReferenceBeyondEnd),
              RecordFault::None),
       nothing, "Auth configuration deserialization error info: 11 {1-5}"},
      {"the reference at 152 past the variable part",
       [] {
         // The faulty record is again the only one; the 152 selects which reference is made to run
         // past the end.
         ContainerBuilder container;
         container.add(AUTHMODCFG_TRANSLATION_RULE,
                       broken(rule(3).opaque_blob({1, 2}), RecordFault::ReferenceBeyondEnd, 152));
         return container;
       },
       nothing, "Auth configuration deserialization error info: 11 {0-5}"},
      {"an element of the array at 160 past the variable part",
       second(rule(3).opaque_items({{1}, {2}}), RecordFault::ArrayElementBeyondEnd), nothing,
       "Auth configuration deserialization error info: 11 {1-5}"},
      {"a variable-part length past the record", second(rule(3), RecordFault::VariableLengthBeyondRecord), nothing,
       "Auth configuration deserialization error info: 11 {1-5}"},
      // The new snapshot's piece is the first block of the tag, the first copy the second.
      {"the copy cannot be had", second(rule(3), RecordFault::None),
       [] { km::control::fail_nth_allocation(kRuleTag, 3); },
       "Auth configuration deserialization error info: 11 {1-5}"},
      {"the piece cannot be had", second(rule(3), RecordFault::None),
       [] { km::control::fail_nth_allocation(kRuleTag, 1); }, "0xC000009A"},
  };
  for (const RefusedCase& c : cases) {
    // Each case starts from rule(70) with features 9. Afterwards, unchanged features, a hit with
    // block 70 and an unchanged block count together show the previous snapshot survived.
    ASSERT_EQ(load_translation({rule(70)}, 9), STATUS_SUCCESS) << c.why;
    const uint64_t blocks = live_rule_blocks();
    clear_debug_lines();
    // Arms the failure after the baseline load, so the count in the injector starts with the
    // refused load's own allocations.
    c.inject();
    EXPECT_NE(load(c.blob().build()), STATUS_SUCCESS) << c.why;
    // Disarms failures before the lookup and the next round allocate.
    km::control::reset_pool_failures();
    EXPECT_TRUE(logged(c.line)) << c.why;
    EXPECT_EQ(Config_Get_Active_Features(nullptr), 9u) << c.why;
    Lookup result = lookup(kTraffic, kA.address, 1);
    EXPECT_EQ(result.id(), 70) << c.why << ": the previous rules answer";
    CfgReleaseClosure_Run(&result.closure);
    // Every block the refused load allocated has been freed.
    EXPECT_EQ(live_rule_blocks(), blocks) << c.why << ": the new snapshot is gone";
  }
}

// Calls the loader directly with one fault per case. A null snapshot is refused as well, and the
// active snapshot's flag must stay clear.
TEST_F(TranslationRulesTest, TheLoaderRefusesWhatItsLayoutRefuses) {
  ASSERT_EQ(load_translation({}), STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  // A record that loads, so each case differs from it only in the pointer or the size.
  const Bytes sound = rule(1).build();
  struct Case {
    const char* why;
    const UCHAR* record;
    ULONG64 size;
  };
  const Case cases[] = {
      {"null record", nullptr, sound.size()},
      {"187 bytes", sound.data(), kTranslationRuleMinimumSize - 1},
      {"2^30 bytes", sound.data(), 0x40000000},
  };
  for (const Case& c : cases) EXPECT_EQ(TranslationRule_Load(cfg, c.record, c.size), STATUS_INVALID_PARAMETER) << c.why;
  EXPECT_EQ(TranslationRule_Load(nullptr, sound.data(), sound.size()), STATUS_INVALID_PARAMETER) << "no snapshot";
  // No refused call set the translation flag on the snapshot it was given.
  EXPECT_EQ(cfg->flags & AUTHMODCFG_FLAG_TRANSLATION_RULES, 0u);
  Config_Release_Cfg(&cfg);
}

// ---- Several threads during refreshes

constexpr char kValueA[] = "{00000000-0000-0000-0000-00000000000A}";
constexpr char kValueB[] = "{00000000-0000-0000-0000-00000000000B}";
// The minimum number of lookups each reading thread must complete.
constexpr int kLookupRounds = 200;
constexpr int kRefreshRounds = 20;

// Blob 1 translates A to B under rule 1, blob 2 to B2 under rule 2: a block handed out must name
// the rule whose endpoint came with it.
const TranslationEndpoint kB2 = endpoint(net_addr("172.16.0.6", 8080, kTcp), kMacB);

// Its own fixture name keeps the race test apart from the single-threaded ones.
class TranslationRaceTest : public TranslationRulesTest {};

// Value A holds rule 1 (A to B) and value B holds rule 2 (A to B2), and the race switches USN
// between them. Each handed-out block must match the endpoint returned with it.
TEST_F(TranslationRaceTest, LookupsOnSeveralThreadsDuringRefreshes) {
  auto blob = [](const TranslationRuleRecord& record) {
    ContainerBuilder container;
    container.add(record);
    return container.build();
  };
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kValueA, blob(rule(1))),
            platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kValueB, blob(rule(2).endpoint_b(kB2))),
            platform::RegStatus::Ok);
  // USN names value A, so the refresh below loads rule 1 before the race starts.
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", kValueA), platform::RegStatus::Ok);
  ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  const rules_testing::RefreshRace race =
      rules_testing::race_reads_against_refreshes(kValueA, kValueB, kRefreshRounds, kLookupRounds, 3, [] {
        TranslationEndpoint translated{};
        const UCHAR* actions = nullptr;
        CfgReleaseClosure closure = {};
        // Passes the whole kA endpoint, not a bare NetAddr.
        const NTSTATUS status = Config_TranslationRule_Lookup(&kTraffic, &kA, 1, &translated, &actions, &closure);
        // The block is read before the closure lets the snapshot go.
        const bool consistent =
            status == STATUS_SUCCESS && actions != nullptr &&
            ((actions[0] == 1 && same(translated, kB)) || (actions[0] == 2 && same(translated, kB2)));
        // Runs only after the block has been read, since running it may free the snapshot the
        // block lives in.
        CfgReleaseClosure_Run(&closure);
        return consistent;
      });
  // Each refresh must succeed, or the readers would not see both snapshots.
  EXPECT_EQ(race.refresh_failures, 0);
  for (size_t n = 0; n < race.reads.size(); ++n) {
    // Each reader completed at least kLookupRounds lookups, and none of them was inconsistent.
    EXPECT_GE(race.reads[n], kLookupRounds);
    EXPECT_EQ(race.wrong[n], 0);
  }
}

// The seeds of the fuzz target of the authentication and translation rule loaders. With
// NP_UPDATE_RULE_RECORD_SEEDS=1 in the environment the test writes them instead.
TEST(RuleRecordSeeds, TheFuzzSeedsAreTheSampleRecords) {
  // Compares the seed files in RULE_RECORD_SEED_DIR with the sample records, or rewrites them when
  // the named variable is set.
  testing_support::expect_seeds_are_samples(RULE_RECORD_SEED_DIR, ".record", "NP_UPDATE_RULE_RECORD_SEEDS",
                                            sd87_testing::sample_auth_and_translation_records());
}

}  // namespace
}  // namespace translation_rules_test
