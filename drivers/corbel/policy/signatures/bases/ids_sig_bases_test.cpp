// The IDS signature bases: the blob's records, the slots, the reload's cases (disabled, unchanged,
// safe mode, refused blobs that keep the current base) and the hand-over to a snapshot loaded
// through the configuration store.

#include "policy/signatures/bases/ids_sig_bases.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/registry.h"
#include "common/objects.h"
#include "corbel/config.h"
#include "fast_match/compiler.h"
#include "ids_sig_bases_test_support.h"
#include "km/control/pool.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/status.h"
#include "policy/signatures/ids/ids_signatures.h"
#include "sd87/writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/samples.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using namespace ids_bases_testing;
using sd87::writer::ContainerBuilder;
using sd87::writer::CurrentServerPolicyRecord;
using sd87::writer::IDSBaseInformationRecord;
using sd87::writer::IDSConfigRecord;
using sd87_testing::RecordFault;
using sd87_testing::SignatureFault;

// SetUp clears the debug lines so that count_lines sees only this test's output. TearDown undoes
// injected pool failures and safe boot mode so that they do not leak into later tests.
class IDSSigBasesTest : public corbel_testing::CorbelTest {
 protected:
  void SetUp() override {
    CorbelTest::SetUp();
    clear_debug_lines();
  }
  void TearDown() override {
    km::control::reset_pool_failures();
    km::control::set_safe_boot_mode(0);
    CorbelTest::TearDown();
  }

  // A sound base current under kFirstName, for the cases that must keep it.
  IDSSigBases* load_sound_base() {
    // The base holds the information record and one base with the pair {0, 0}. The returned
    // pointer serves the tests as the identity of the object that must stay current.
    EXPECT_EQ(load(kFirstName, ContainerBuilder().add(IDSBaseInformationRecord()).add(base_with({{0, 0}})).build()),
              STATUS_SUCCESS);
    Current current;
    return current.bases;
  }
};

// ---- Records

TEST_F(IDSSigBasesTest, AnUnknownRecordTypeRefusesTheBlob) {
  // Type 98 is neither the information nor the base type, so read_record returns FALSE for it. The
  // whole blob is then refused with STATUS_UNSUCCESSFUL, and nothing becomes current. The
  // deserialization line names the type.
  const Bytes blob = ContainerBuilder().add(IDSBaseInformationRecord()).add(98, IDSBaseRecord()).build();
  EXPECT_EQ(load(kFirstName, blob), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Current().bases, nullptr);
  EXPECT_EQ(count_lines("IDS bases deserialization error info: 11 {1-98}"), 1u);
  EXPECT_EQ(count_lines("DeserializeAuthModConfiguration failed: 0xC0000001"), 1u);
  EXPECT_EQ(count_lines("IDSSigBases_Reload failed: 0xC0000001"), 1u);
}

TEST_F(IDSSigBasesTest, ALoneInformationRecordLoadsAnEmptyBase) {
  // With no base record, the loader still installs an object, whose count is 0 and whose name is
  // set.
  EXPECT_EQ(load(kFirstName, ContainerBuilder().add(IDSBaseInformationRecord()).build()), STATUS_SUCCESS);
  Current current;
  ASSERT_NE(current.bases, nullptr);
  EXPECT_EQ(current.bases->count, 0u);
  EXPECT_EQ(std::u16string(current.bases->name.Buffer, current.bases->name.Length / sizeof(WCHAR)),
            u"{00000000-0000-0000-0000-000000000961}");
}

// Each case breaks a layout that RecordLayout_Validate or signature_framing_holds checks before
// any signature is copied.
TEST_F(IDSSigBasesTest, RecordsThatBreakTheirLayoutsAreRefused) {
  struct Case {
    const char* name;
    Bytes blob;
  };
  const Case cases[] = {
      {"information below its minimum",
       ContainerBuilder()
           .add(IDSBaseInformationRecord::kType, broken(IDSBaseInformationRecord(), RecordFault::BelowMinimumSize))
           .build()},
      {"base below its minimum",
       ContainerBuilder().add(IDSBaseRecord::kType, broken(IDSBaseRecord(), RecordFault::BelowMinimumSize)).build()},
      {"signature array beyond the record",
       ContainerBuilder().add(IDSBaseRecord::kType, broken(base_with({}), RecordFault::ArrayElementBeyondEnd)).build()},
      {"assignments beyond the record",
       ContainerBuilder()
           .add(IDSBaseRecord::kType, broken(base_with({{0, 0}}), RecordFault::ReferenceBeyondEnd))
           .build()},
      {"signature below its layout",
       ContainerBuilder()
           .add(IDSBaseRecord().signatures({broken(base_signature(1), RecordFault::BelowMinimumSize)}))
           .build()},
      {"signature whose reference leaves it",
       ContainerBuilder()
           .add(IDSBaseRecord().signatures({broken(base_signature(1), RecordFault::ReferenceBeyondEnd)}))
           .build()},
  };
  for (const Case& c : cases) {
    clear_debug_lines();
    EXPECT_EQ(load(kFirstName, c.blob), STATUS_UNSUCCESSFUL) << c.name;
    EXPECT_EQ(Current().bases, nullptr) << c.name;
    // A zero count here shows that each refusal came from the framing checks, before
    // IDSSignature_CheckRecord ran in copy_signatures.
    EXPECT_EQ(count_lines("CheckSignature failed: 0xC00000E4"), 0u) << c.name;
  }
}

// ---- Slots

// Which slots share an object: -1 for none, else the same number for the same object.
struct SlotCase {
  const char* name;
  // pairs holds the (slot, index) assignments written into the record.
  std::vector<IDSBaseAssignment> pairs;
  // slots holds one entry per slot, kIDSBaseSlots in all, using the grouping numbers described
  // above.
  std::vector<int> slots;
};

TEST_F(IDSSigBasesTest, AssignmentsFillTheSlots) {
  // One pair for all slots creates one automaton and assigns it to the other slots. Two pairs
  // always create two objects, even for the same index. Index 255, or an index past the
  // descriptions, releases the slot and leaves it null. Slot values other than 0 to 3 and
  // kIDSBaseAllSlots match no slot.
  const SlotCase cases[] = {
      {"none", {}, {-1, -1, -1, -1}},
      {"one pair for all slots", {{kIDSBaseAllSlots, 0}}, {0, 0, 0, 0}},
      {"two distinct pairs", {{0, 0}, {1, 1}}, {0, 1, -1, -1}},
      {"the same index twice makes two objects", {{2, 1}, {3, 1}}, {-1, -1, 0, 1}},
      {"index 255 empties", {{kIDSBaseAllSlots, 0}, {1, kIDSBaseNoAutomaton}}, {0, -1, 0, 0}},
      {"an index beyond the descriptions empties", {{kIDSBaseAllSlots, 1}, {2, 2}}, {0, 0, -1, 0}},
      {"a later pair replaces an earlier one", {{kIDSBaseAllSlots, 0}, {0, 1}}, {1, 0, 0, 0}},
      {"other slot values name nothing", {{4, 0}, {254, 1}}, {-1, -1, -1, -1}},
  };
  for (const SlotCase& c : cases) {
    // The disabled reload empties the name, so that the same value name loads again.
    ASSERT_EQ(IDSSigBases_Reload(nullptr, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(load(kFirstName, ContainerBuilder().add(base_with(c.pairs)).build()), STATUS_SUCCESS) << c.name;
    Current current;
    ASSERT_NE(current.bases, nullptr) << c.name;
    ASSERT_EQ(current.bases->count, 1u) << c.name;
    const IDSSigBase* base = current.bases->bases[0];
    // Every base_with record carries two signatures, whatever its pairs.
    EXPECT_EQ(base->signature_count, 2u) << c.name;
    std::map<int, PVOID> objects;
    std::map<PVOID, int> references;
    for (ULONG s = 0; s < kIDSBaseSlots; ++s) {
      const int expected = c.slots[s];
      if (expected < 0) {
        EXPECT_EQ(base->automata[s], nullptr) << c.name << " slot " << s;
        continue;
      }
      ASSERT_NE(base->automata[s], nullptr) << c.name << " slot " << s;
      // emplace keeps the first object seen for a group number, so each later slot of that group
      // must hold the same pointer.
      auto [at, inserted] = objects.emplace(expected, base->automata[s]);
      EXPECT_EQ(at->second, base->automata[s]) << c.name << " slot " << s;
      ++references[base->automata[s]];
    }
    // If two group numbers shared one object, references would have fewer keys than objects.
    EXPECT_EQ(references.size(), objects.size()) << c.name << ": distinct groups share an object";
    for (const auto& [object, count] : references) {
      // Each slot holds its own reference, because objex_assign adds one per extra slot and
      // replaced objects were released. In the all-slots case, the count is 4.
      EXPECT_EQ(obj_header(object)->count, count) << c.name << ": one reference per slot";
    }
  }
}

TEST_F(IDSSigBasesTest, AnOddTrailingAssignmentByteIsIgnored) {
  // Pairs are read while whole pairs remain, so bytes {1, 0, 2} give only the pair (slot 1,
  // automaton 0), and the trailing 2 is never read.
  const Bytes blob = ContainerBuilder().add(base_with({}).assignment_bytes(Bytes{1, 0, 2})).build();
  ASSERT_EQ(load(kFirstName, blob), STATUS_SUCCESS);
  Current current;
  const IDSSigBase* base = current.bases->bases[0];
  EXPECT_NE(base->automata[1], nullptr);
  EXPECT_EQ(base->automata[2], nullptr);
}

// ---- Refused bases keep the current one

TEST_F(IDSSigBasesTest, AMalformedSignatureIsRefusedAndTheCurrentBaseStays) {
  IDSSigBases* before = load_sound_base();
  const Bytes blob =
      ContainerBuilder()
          .add(IDSBaseRecord().signatures({broken(base_signature(1), SignatureFault::PatternBeyondContent)}))
          .build();
  // The signature passes the layout check but fails IDSSignature_CheckRecord. add_base_record does
  // not record STATUS_INTERNAL_DB_CORRUPTION as a failure, so the load returns the walk's
  // STATUS_UNSUCCESSFUL.
  EXPECT_EQ(load(kSecondName, blob), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count_lines("CheckSignature failed: 0xC00000E4"), 1u);
  EXPECT_EQ(Current().bases, before);
}

TEST_F(IDSSigBasesTest, AFailedSignatureCopyFailsTheRecordWithTheAllocatorsStatus) {
  IDSSigBases* before = load_sound_base();
  // The injected allocation failure makes copy_signatures return the allocator's status.
  // add_base_record stores it as load->failure, and load_bases returns that status in place of the
  // walk's.
  km::control::fail_nth_allocation(km::pool_tag("tAis"), 2);
  EXPECT_EQ(load(kSecondName, ContainerBuilder().add(base_with({{kIDSBaseAllSlots, 0}})).build()),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(count_lines("IDSSigBases_Reload failed: 0xC000009A"), 1u);
  EXPECT_EQ(Current().bases, before);
}

TEST_F(IDSSigBasesTest, ARefusedAutomatonKeepsTheCurrentBase) {
  struct Case {
    const char* name;
    Bytes description;
  };
  // The second case uses an output index of 2, which is out of range for two signatures, whose
  // valid indices are 0 and 1.
  const Case cases[] = {
      {"flags 2", root_only_automaton({}, 2)},
      {"an output equal to the signature count", root_only_automaton({2})},
  };
  IDSSigBases* before = load_sound_base();
  for (const Case& c : cases) {
    clear_debug_lines();
    const Bytes blob = ContainerBuilder()
                           .add(IDSBaseRecord()
                                    .signatures({base_signature(1).build(), base_signature(2).build()})
                                    .automata({c.description})
                                    .assignments({{0, 0}}))
                           .build();
    // A failure in assign_all_slots is not stored as load->failure, so the load returns the walk's
    // STATUS_UNSUCCESSFUL.
    EXPECT_EQ(load(kSecondName, blob), STATUS_UNSUCCESSFUL) << c.name;
    EXPECT_EQ(count_lines("FM_CreateObj failed: 0xC000000D"), 1u) << c.name;
    EXPECT_EQ(Current().bases, before) << c.name;
  }
}

TEST_F(IDSSigBasesTest, EveryBrokenDescriptionIsRefusedWithItsLineAndTheSlotsStay) {
  // The patterns are built into a broken description for every automaton kind from 1 to 6, with
  // and without folding, and for every refusal. Each refusal must log its own check line and one
  // FM_CreateObj line. The current base and its slot-0 automaton must stay as they were.
  const fast_match_compiling::Pattern patterns[] = {{"abc", 0}, {"bcd", 1}, {"cab", 1}, {"xyz", 0}};
  IDSSigBases* before = load_sound_base();
  const PVOID kept = before->bases[0]->automata[0];
  std::set<fast_match_compiling::Refusal> tried;
  for (uint32_t kind = 1; kind <= 6; ++kind) {
    for (const bool folded : {false, true}) {
      for (const fast_match_compiling::Refusal refusal : fast_match_compiling::all_refusals()) {
        const auto broken = fast_match_compiling::compile_broken({patterns, folded, kind}, refusal, 2);
        // compile_broken gives nothing when a refusal cannot be produced for this kind and
        // folding; such a combination is skipped.
        if (!broken) continue;
        tried.insert(refusal);
        const std::string what = std::string(fast_match_compiling::refusal_name(refusal)) + " kind " +
                                 std::to_string(kind) + (folded ? " folded" : "");
        clear_debug_lines();
        const Bytes blob = ContainerBuilder()
                               .add(IDSBaseRecord()
                                        .signatures({base_signature(1).build(), base_signature(2).build()})
                                        .automata({*broken})
                                        .assignments({{kIDSBaseAllSlots, 0}}))
                               .build();
        EXPECT_EQ(load(kSecondName, blob), STATUS_UNSUCCESSFUL) << what;
        EXPECT_EQ(
            count_lines(fast_match_compiling::refused_by_pre_check(refusal) ? "AhoCorasickPreCheck failed: 0xC000000D"
                                                                          : "AhoCorasickFullCheck failed: 0xC000000D"),
            1u)
            << what;
        EXPECT_EQ(count_lines("FM_CreateObj failed: 0xC000000D"), 1u) << what;
        Current current;
        EXPECT_EQ(current.bases, before) << what;
        EXPECT_EQ(current.bases->bases[0]->automata[0], kept) << what;
      }
    }
  }
  // This checks that every refusal was produced by at least one combination.
  EXPECT_EQ(tried.size(), fast_match_compiling::all_refusals().size()) << "every refusal reaches the loader";
}

// ---- The reload's cases

TEST_F(IDSSigBasesTest, DisabledReloads) {
  // A disabled reload with nothing current leaves nothing. Once a base is loaded, a disabled
  // reload swaps in a new empty object with count 0 and an empty name. A further disabled reload
  // keeps that same empty object.
  EXPECT_EQ(IDSSigBases_Reload(nullptr, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Current().bases, nullptr) << "no base stays no base";

  IDSSigBases* loaded = load_sound_base();
  EXPECT_EQ(IDSSigBases_Reload(nullptr, FALSE), STATUS_SUCCESS);
  IDSSigBases* empty = nullptr;
  {
    Current current;
    empty = current.bases;
    ASSERT_NE(empty, nullptr);
    EXPECT_NE(empty, loaded);
    EXPECT_EQ(empty->count, 0u);
    EXPECT_EQ(empty->name.Length, 0u);
  }
  EXPECT_EQ(IDSSigBases_Reload(nullptr, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Current().bases, empty) << "an empty base stays";
}

TEST_F(IDSSigBasesTest, AnUnchangedValueKeepsTheObject) {
  IDSSigBases* loaded = load_sound_base();
  // When the pointer value has not changed, an enabled reload keeps the loaded object. Loading a
  // different value name replaces it.
  EXPECT_EQ(IDSSigBases_Reload(nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(Current().bases, loaded);
  EXPECT_EQ(load(kSecondName, ContainerBuilder().add(base_with({})).build()), STATUS_SUCCESS);
  EXPECT_NE(Current().bases, loaded);
}

TEST_F(IDSSigBasesTest, AMissingPointerValueFailsTheReload) {
  // No pointer value was published, so the registry read fails and nothing becomes current.
  EXPECT_EQ(IDSSigBases_Reload(nullptr, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(count_lines("Config_ReadConfigValueFromRegistry failed: 0xC0000034"), 1u);
  EXPECT_EQ(Current().bases, nullptr);
}

TEST_F(IDSSigBasesTest, InSafeModeNothingIsLoaded) {
  // The blob is published, but with safe boot mode set to 1 an enabled reload installs nothing and
  // still succeeds.
  publish(kFirstName, ContainerBuilder().add(base_with({{0, 0}})).build());
  km::control::set_safe_boot_mode(1);
  EXPECT_EQ(IDSSigBases_Reload(nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("We are in safe mode => all rules are turned off"), 1u);
  EXPECT_EQ(Current().bases, nullptr);
}

TEST_F(IDSSigBasesTest, AbovePassiveLevelTheReloadIsRefused) {
  KIRQL irql = 0;
  // The IRQL is lowered before the check, so a failed expectation does not leave the thread
  // raised. The reload runs only at PASSIVE_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  const NTSTATUS status = IDSSigBases_Reload(nullptr, FALSE);
  KeLowerIrql(irql);
  EXPECT_EQ(status, STATUS_INVALID_LEVEL);
}

// ---- Snapshots

class IDSSigBasesConfigTest : public IDSSigBasesTest {
 protected:
  // Loads a configuration whose IDSConfig has bytes 129 and 176 as given.
  static void refresh(bool signatures_on, bool inspection_on) {
    // The configuration blob is stored under kConfigName, the USN value is pointed at it, and a
    // refresh builds a new active snapshot. snapshot_enables needs both byte 129 and byte 176 to
    // have their low bit set.
    IDSConfigRecord ids;
    ids.signature_intrusion_detection_on(signatures_on).inspection_flags(inspection_on ? 1 : 0);
    const Bytes blob = ContainerBuilder().add(CurrentServerPolicyRecord().IDSConfig(ids)).build();
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kConfigName, blob), platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", kConfigName), platform::RegStatus::Ok);
    ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  }
};

TEST_F(IDSSigBasesConfigTest, TwoBasesGiveAllSignaturesAndTheLastSlotOfEach) {
  // The second base points slot 1 at its own automaton and empties slot 2 with 255. The expected
  // slots show that its automaton replaces the first base's in slot 1, while its null slot 2
  // leaves the first base's automaton in place. The snapshot lists 2 + 1 = 3 signatures.
  const Bytes blob = ContainerBuilder()
                         .add(IDSBaseInformationRecord())
                         .add(base_with({{kIDSBaseAllSlots, 0}}))
                         .add(IDSBaseRecord()
                                  .signatures({base_signature(3, "def").build()})
                                  .automata({root_only_automaton({0})})
                                  .assignments({{1, 0}, {2, kIDSBaseNoAutomaton}}))
                         .build();
  publish(kFirstName, blob);
  refresh(true, true);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  const IDSSigBases* bases = IDSSigBases_OfConfig(cfg);
  ASSERT_NE(bases, nullptr);
  ASSERT_EQ(bases->count, 2u);
  EXPECT_EQ(SigIDS_SignatureCount(cfg), 3u);
  const IDSSigBase* first = bases->bases[0];
  const IDSSigBase* second = bases->bases[1];
  const PVOID expected[kIDSBaseSlots] = {first->automata[0], second->automata[1], first->automata[2],
                                         first->automata[3]};
  for (ULONG kind = 0; kind < kIDSBaseSlots; ++kind) {
    ULONG64 count = 0;
    IDSSignature** list = nullptr;
    PVOID object = nullptr;
    // kind selects the two flags: 0 gives (false, false), 1 gives (true, false), 2 gives (true,
    // true) and 3 gives (false, true). These match the slot order of expected.
    ASSERT_EQ(SigIDS_GetSignataturesForParser(cfg, 1, kind == 1 || kind == 2, kind == 2 || kind == 3, 0, &count, &list,
                                              &object),
              STATUS_SUCCESS);
    EXPECT_EQ(object, expected[kind]) << "direction kind " << kind;
    EXPECT_EQ(count, 3u) << "the table holds every base's signatures";
  }
  EXPECT_TRUE(SigIDS_StreamSearch_AreThreActiveSignaturesForParser(cfg, 1));
  Config_Release_Cfg(&cfg);
}

TEST_F(IDSSigBasesConfigTest, TheTableTakesBaseSignaturesOnlyWithTheIDSConfigBit) {
  struct Case {
    bool signatures_on;
    bool inspection_on;
    ULONG64 signatures;  // in the snapshot's list
    bool active;         // in its table
  };
  // With either bit off, snapshot_enables reports the base disabled, so nothing reaches the table.
  const Case cases[] = {
      {true, true, 2, true},
      {false, true, 0, false},  // the reload is disabled: an empty base replaces the loaded one
      {true, false, 0, false},
  };
  for (const Case& c : cases) {
    // A disabled reload at the start of each case empties the name, so that kFirstName loads
    // again.
    ASSERT_EQ(IDSSigBases_Reload(nullptr, FALSE), STATUS_SUCCESS);
    publish(kFirstName, ContainerBuilder().add(base_with({{0, 0}})).build());
    refresh(c.signatures_on, c.inspection_on);
    AuthModCfg* cfg = nullptr;
    ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
    EXPECT_EQ(SigIDS_SignatureCount(cfg), c.signatures) << c.signatures_on << c.inspection_on;
    EXPECT_EQ(SigIDS_StreamSearch_AreThreActiveSignaturesForParser(cfg, 1) != FALSE, c.active)
        << c.signatures_on << c.inspection_on;
    Config_Release_Cfg(&cfg);
  }
}

TEST_F(IDSSigBasesConfigTest, AReplacedBaseLivesOnWithItsSnapshot) {
  publish(kFirstName, ContainerBuilder().add(base_with({{0, 0}})).build());
  refresh(true, true);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  // The snapshot keeps its own reference, so the replaced object and its signatures and automata
  // stay whole until the snapshot is released.
  IDSSigBases* held = IDSSigBases_OfConfig(cfg);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(load(kSecondName, ContainerBuilder().add(base_with({})).build()), STATUS_SUCCESS);
  EXPECT_NE(Current().bases, held);
  EXPECT_EQ(held->bases[0]->signature_count, 2u);
  EXPECT_NE(held->bases[0]->automata[0], nullptr);
  Config_Release_Cfg(&cfg);
}

// ---- The writers' samples

TEST_F(IDSSigBasesTest, TheSamplesAreLoaded) {
  for (const auto& [name, sample] : sd87_testing::sample_ids_bases()) {
    // A disabled reload before each sample lets the same value name load a new object.
    ASSERT_EQ(IDSSigBases_Reload(nullptr, FALSE), STATUS_SUCCESS);
    const Bytes blob = ContainerBuilder().add(IDSBaseInformationRecord()).add(IDS_BASES_BASE, sample).build();
    EXPECT_EQ(load(kFirstName, blob), STATUS_SUCCESS) << name;
    Current current;
    ASSERT_NE(current.bases, nullptr) << name;
    EXPECT_EQ(current.bases->count, 1u) << name;
  }
}

// With NP_UPDATE_IDS_BASES_SEEDS=1 in the environment the test writes the seeds instead.
TEST(IDSBasesSeeds, TheFuzzSeedsAreTheSampleRecords) {
  // The seed files in IDS_BASES_SEED_DIR, with extension .record, are compared against the sample
  // records.
  testing_support::expect_seeds_are_samples(IDS_BASES_SEED_DIR, ".record", "NP_UPDATE_IDS_BASES_SEEDS",
                                            sd87_testing::sample_ids_bases());
}

}  // namespace
