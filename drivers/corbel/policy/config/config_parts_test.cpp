// The hooks through which other modules keep pieces of every snapshot, read their record types and
// complete a snapshot. These tests register parts of their own, apart from the modules' parts: a
// refresh runs inside a pass over a table the test supplies, which is what the store walks then.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/auto_init.h"
#include "config_store_internal.h"
#include "config_test_support.h"
#include "sd87/record_layout.h"
#include "testing/common/log_mask.h"
#include "testing/common/mem_test_support.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/sd87/faults.h"

namespace {

using config_testing::Bytes;
using config_testing::config_blob;
using config_testing::ConfigInformationRecord;
using config_testing::ConfigTest;
using config_testing::ContainerBuilder;
using config_testing::HeldCfg;
using sd87::writer::RecordBuilder;
using sd87_testing::RecordFault;

// What the test parts were asked to do, in order.
std::vector<std::string> events;

// How the test parts answer.
struct Answers {
  // The answers each hook gives. The defaults let every step succeed, and a test changes one field
  // before loading so that one part fails at one step.
  NTSTATUS create = STATUS_SUCCESS;
  BOOLEAN accept = TRUE;
  NTSTATUS finish = STATUS_SUCCESS;
};
// These are globals rather than fixture members because their addresses are template arguments of
// TestPart. That needs static storage, and SetUp resets them because they outlive each test.
Answers answers_a, answers_b;

// A part's piece: its name and the sizes of the records it was given.
struct TestPiece {
  // The sizes are kept in the order the part's read hook was called, so a test can check which
  // records reached which piece and how big each one was.
  std::string name;
  std::vector<ULONG64> record_sizes;
};

// Each instantiation is one part. The hooks are static so they fit the plain function pointers of
// ConfigPartHooks, and the template arguments tell the two parts apart.
template <Answers* answers, char Name>
struct TestPart {
  static std::string name() { return std::string(1, Name); }
  // The event is logged before the answer is checked, so a refused create still shows in events.
  // On refusal no piece is made and *part is left alone, so a failed create is never followed by a
  // destroy for that part.
  static NTSTATUS create(AuthModCfg*, PVOID* part) {
    events.push_back("create " + name());
    if (!NT_SUCCESS(answers->create)) return answers->create;
    *part = new TestPiece{name(), {}};
    return STATUS_SUCCESS;
  }
  static VOID destroy(AuthModCfg*, PVOID part) {
    events.push_back("destroy " + name());
    // Frees the TestPiece that create allocated for this part.
    delete static_cast<TestPiece*>(part);
  }
  // The size is recorded even when the answer refuses the record. The type is logged as a number,
  // so the expected events read "read A 2" for an access rule.
  static BOOLEAN read(AuthModCfg*, PVOID part, UCHAR type, const UCHAR*, ULONG64 size) {
    events.push_back("read " + name() + " " + std::to_string(type));
    static_cast<TestPiece*>(part)->record_sizes.push_back(size);
    return answers->accept;
  }
  // finish only reports the answer, which lets a test fail the step that completes the snapshot.
  static NTSTATUS finish(AuthModCfg*, PVOID) {
    events.push_back("finish " + name());
    return answers->finish;
  }
  // early and cleanup take no piece. Only the lifecycle test expects them.
  static VOID early() { events.push_back("early " + name()); }
  static VOID cleanup() { events.push_back("cleanup " + name()); }
};

using PartA = TestPart<&answers_a, 'A'>;
using PartB = TestPart<&answers_b, 'B'>;

// A reads access rules and auth rules; B stream filtration rules.
const ConfigPartHooks kPartA = {(1u << AUTHMODCFG_ACCESS_RULE) | (1u << AUTHMODCFG_AUTH_RULE),
                                PartA::create,
                                PartA::destroy,
                                PartA::read,
                                PartA::finish,
                                PartA::early,
                                PartA::cleanup};
// B claims a single type, so a stream filtration record never reaches A, and neither part claims
// translation rules (type 5).
const ConfigPartHooks kPartB = {1u << AUTHMODCFG_STREAM_FILTRATION_RULE,
                                PartB::create,
                                PartB::destroy,
                                PartB::read,
                                PartB::finish,
                                PartB::early,
                                PartB::cleanup};

// The step's init function calls the test body and always succeeds, so the pass goes on. The
// body's own result travels out through its captures.
NTSTATUS run_body(void* body, void*) {
  (*static_cast<std::function<void()>*>(body))();
  return STATUS_SUCCESS;
}
// The step's cleanup function, which has nothing to undo.
NTSTATUS nothing(void*, void*) { return STATUS_SUCCESS; }

// Runs `body` in a pass over a table that holds it and the two test parts, A then B.
void with_parts(std::function<void()> body) {
  // The step points at the local body, so the table is valid only for this call. The part entries
  // follow it in the same table that the store walks while the body runs.
  AutoInitStep step{run_body, nothing, &body};
  const AutoInitEntry entries[] = {{&AUTOINIT, &step},
                                   {&CONFIG_PART_MARKER, const_cast<ConfigPartHooks*>(&kPartA)},
                                   {&CONFIG_PART_MARKER, const_cast<ConfigPartHooks*>(&kPartB)}};
  const AutoInitEntry* const table[] = {&entries[0], &entries[1], &entries[2]};
  // The pass's own status is not checked; a failing load reports through the variable the body
  // captured.
  process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE);
}

// Returns a well-formed access rule, or one spoiled by `fault` so that it fails its layout. The
// unspoiled one is 320 bytes, as the size checks show.
Bytes access_rule(RecordFault fault = RecordFault::None) { return broken(RecordBuilder(kLayoutAccessRule), fault); }

class ConfigPartsTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // events and the answers are globals that other tests change, so each test starts with an
    // empty log and parts that accept everything.
    events.clear();
    answers_a = answers_b = Answers{};
  }

  NTSTATUS load_with_parts(const Bytes& blob) {
    NTSTATUS status = STATUS_SUCCESS;
    // The load runs inside the body so the parts are registered during it. Its status is copied
    // out by reference because run_body always returns success.
    with_parts([&] { status = load(blob); });
    return status;
  }
};

TEST_F(ConfigPartsTest, EachRecordGoesToThePartThatReadsItsType) {
  const Bytes blob = ContainerBuilder()
                         .add(ConfigInformationRecord().active_features(4))
                         .add(AUTHMODCFG_ACCESS_RULE, access_rule())
                         .add(AUTHMODCFG_STREAM_FILTRATION_RULE, RecordBuilder(kLayoutStreamFiltrationRule).build())
                         .add(AUTHMODCFG_AUTH_RULE, RecordBuilder(kLayoutAuthRule).build())
                         .add(AUTHMODCFG_ACCESS_RULE, access_rule())
                         .build();
  ASSERT_EQ(load_with_parts(blob), STATUS_SUCCESS);
  // Parts are created in table order and records are read in blob order. Each record goes only to
  // the part whose mask holds its type, then finish runs for A and then B. The ConfigInformation
  // record is read by the store and reaches no part.
  EXPECT_EQ(events, (std::vector<std::string>{"create A", "create B", "read A 2", "read B 6", "read A 3", "read A 2",
                                              "finish A", "finish B"}));
  // The summary counts the access and auth rules and the store's own kinds; the stream filtration
  // record has no count in it.
  EXPECT_EQ(lines_at("info"), (std::vector<std::string>{"Loaded new configuration: AccessRules(2); AuthRules(1); "
                                                        "ServerAuthPolicies(0); CurrentServerPolicies(0); "
                                                        "ConfigInformationRecords(1)"}));

  HeldCfg cfg;
  // Config_GetPart looks a piece up by the address of its hook table, so the same constant used at
  // registration must be passed; nullptr finds nothing.
  const auto* piece_a = static_cast<const TestPiece*>(Config_GetPart(cfg.get(), &kPartA));
  const auto* piece_b = static_cast<const TestPiece*>(Config_GetPart(cfg.get(), &kPartB));
  ASSERT_NE(piece_a, nullptr);
  ASSERT_NE(piece_b, nullptr);
  // The sizes are 320 for each access rule and 208 for the auth rule, in the order A read them;
  // B's one stream filtration rule was 64 bytes.
  EXPECT_EQ(piece_a->record_sizes, (std::vector<ULONG64>{320, 208, 320}));
  EXPECT_EQ(piece_b->record_sizes, (std::vector<ULONG64>{64}));
  EXPECT_EQ(Config_GetPart(cfg.get(), nullptr), nullptr);

  // The pieces go with their snapshot, in list order, once nobody holds it.
  events.clear();
  // This load runs outside with_parts, so its snapshot has no test parts. The old snapshot, held
  // by cfg, keeps its pieces until it is released.
  ASSERT_EQ(load_and_settle(config_blob(5)), STATUS_SUCCESS);
  EXPECT_TRUE(events.empty()) << "the test still holds the old snapshot";
  cfg.release();
  EXPECT_EQ(events, (std::vector<std::string>{"destroy A", "destroy B"}));
}

TEST_F(ConfigPartsTest, AClaimedRecordThatFailsItsLayoutNeverReachesThePart) {
  // A first load without the parts makes 9 the active features, so the last check can tell that
  // the old snapshot survived.
  ASSERT_EQ(load(config_blob(9)), STATUS_SUCCESS);
  clear_debug_lines();
  EXPECT_EQ(load_with_parts(ContainerBuilder()
                                .add(AUTHMODCFG_ACCESS_RULE, access_rule())
                                .add(AUTHMODCFG_ACCESS_RULE, access_rule(RecordFault::ReferenceBeyondEnd))
                                .build()),
            STATUS_UNSUCCESSFUL);
  // The faulty second access rule fails its layout before A's read hook is called, so only the
  // first is read. No finish runs, and both pieces go with the discarded snapshot.
  EXPECT_EQ(events, (std::vector<std::string>{"create A", "create B", "read A 2", "destroy A", "destroy B"}));
  // The braces hold the failing record's index and type, as the three refusals in this file show:
  // here record 1, of type 2.
  EXPECT_EQ(lines_at("dbg "), (std::vector<std::string>{"Auth configuration deserialization error info: 11 {1-2}"}));
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 9u);
}

TEST_F(ConfigPartsTest, APartThatRefusesARecordRefusesTheBlob) {
  // B is called for the record, answers FALSE, and the whole blob is refused without any finish.
  answers_b.accept = FALSE;
  EXPECT_EQ(
      load_with_parts(ContainerBuilder()
                          .add(AUTHMODCFG_STREAM_FILTRATION_RULE, RecordBuilder(kLayoutStreamFiltrationRule).build())
                          .build()),
      STATUS_UNSUCCESSFUL);
  EXPECT_EQ(events, (std::vector<std::string>{"create A", "create B", "read B 6", "destroy A", "destroy B"}));
  EXPECT_EQ(lines_at("dbg "), (std::vector<std::string>{"Auth configuration deserialization error info: 11 {0-6}"}));
}

TEST_F(ConfigPartsTest, TypesNoPartReadsAreStillRefused) {
  EXPECT_EQ(
      load_with_parts(
          ContainerBuilder().add(AUTHMODCFG_TRANSLATION_RULE, RecordBuilder(kLayoutTranslationRule).build()).build()),
      STATUS_UNSUCCESSFUL);
  // No registered part claims type 5, so read_part_record refuses the well-formed record before
  // any read hook runs.
  EXPECT_EQ(lines_at("dbg "), (std::vector<std::string>{"Auth configuration deserialization error info: 11 {0-5}"}));
}

TEST_F(ConfigPartsTest, AFailedLoadStepFailsTheRefreshAndKeepsTheOldSnapshot) {
  ASSERT_EQ(load(config_blob(9)), STATUS_SUCCESS);
  clear_debug_lines();
  answers_a.finish = STATUS_NO_MEMORY;
  // A's finish fails, so B's finish is never called and the status is returned as it is.
  // config_blob(10) holds no record of the parts' types, hence there are no reads.
  EXPECT_EQ(load_with_parts(config_blob(10)), STATUS_NO_MEMORY);
  EXPECT_EQ(events, (std::vector<std::string>{"create A", "create B", "finish A", "destroy A", "destroy B"}));
  // 0xC0000017 is STATUS_NO_MEMORY, printed in hex.
  EXPECT_EQ(lines_at("err "), (std::vector<std::string>{"OnDeserializationFinished failed: 0xC0000017"}));
  // The blob with features 10 never became active.
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 9u);
}

TEST_F(ConfigPartsTest, APieceThatCannotBeBuiltFailsTheSnapshot) {
  answers_b.create = STATUS_INSUFFICIENT_RESOURCES;
  // B's create fails after A's succeeded. Only A's piece exists to be destroyed, no finish runs,
  // and the create status comes back unchanged.
  EXPECT_EQ(load_with_parts(config_blob(10)), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(events, (std::vector<std::string>{"create A", "create B", "destroy A"}));
  EXPECT_EQ(lines_at("err "), (std::vector<std::string>{"AuthModCfg_Create failed: 0xC000009A"}));
}

// The store's start and stop with a part registered: the start-up snapshot has its piece too, and
// the part's own state is looked after.
class ConfigPartsLifecycleTest : public testing_support::KernelTest {};

TEST_F(ConfigPartsLifecycleTest, TheStoreStartsAndStopsThePartsWithItself) {
  // This is a KernelTest, not a ConfigTest, so the globals are reset by hand. The log mask is put
  // back to 0 at the end so later tests see no lines from here.
  events.clear();
  answers_a = answers_b = Answers{};
  common_testing::set_log_mask(0x3F);
  // Published before the table runs, so Initialize_Config has a blob to load; its active features,
  // 3, are checked after the pass.
  config_testing::publish(config_blob(3), 1);

  // The common library's first steps, whose clean-up leaves nothing for the next test, then the
  // store's, with the security associations' list that its clean-up empties.
  std::vector<const char*> names = mem_testing::kMemUtilsTable;
  names.insert(names.end(), {"tAcf", "gvHashLists", "hlSAItems", "EarlyInitialize_Config", "Initialize_Config"});
  std::vector<const AutoInitEntry*> table = mem_testing::registered_table(names);
  // The part entry comes after all the store's steps in the same table, and its early hook is
  // still called during the pass.
  const AutoInitEntry part{&CONFIG_PART_MARKER, const_cast<ConfigPartHooks*>(&kPartA)};
  table.push_back(&part);

  UNICODE_STRING service_key;
  RtlInitUnicodeString(&service_key, kCorbelServiceKey);
  AutoInitArgs arguments{nullptr, &service_key};
  ASSERT_EQ(process_auto_init_table(table, AutoInitStepInit, &arguments, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 3u);
  // The two creates are for two snapshots, but only one finish follows them.
  EXPECT_EQ(events, (std::vector<std::string>{"early A", "create A", "create A", "finish A"}))
      << "the start-up snapshot's piece, then the loaded one's";

  events.clear();
  // The cleanup pass walks the same table; its status is not checked, only the events the part
  // logged.
  process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE);
  EXPECT_EQ(events, (std::vector<std::string>{"destroy A", "cleanup A", "destroy A", "cleanup A"}))
      << "Cleanup_Config: the loaded snapshot, the part's state; LateCleanup_Config: the start-up snapshot, the state";
  common_testing::set_log_mask(0);
}

}  // namespace
