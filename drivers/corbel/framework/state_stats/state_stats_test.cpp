// The state and statistics record: refused buffers, Corbel alone, the status slots with and
// without the other parts of the product, when the user-mode service counts as alive (virtual
// clock), the counts and the configuration's values, the per-item counters, and a record cut at
// each of its variable parts.

#include "corbel/state_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/registry.h"
#include "corbel/access_tokens.h"
#include "corbel/associations.h"
#include "corbel/components.h"
#include "corbel/driver.h"
#include "sd87/access_rule_writer.h"
#include "sd87/auth_rule_writer.h"
#include "sd87/pkt_signature_writer.h"
#include "state_stats_internal.h"
#include "state_stats_test_support.h"
#include "records/access_tokens.h"
#include "records/associations.h"
#include "testing/sd87/net_addr.h"

namespace state_stats_testing {
namespace {

using sd87::writer::AccessRuleRecord;
using sd87::writer::AuthRuleRecord;
using sd87::writer::config_information_item;
using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::CurrentServerPolicyRecord;
using sd87::writer::IDSConfigRecord;
using sd87::writer::PktSignatureSummaryRecord;
using sd87::writer::RuleActionsRecord;

// The variable parts' offsets count from the end of this fixed part, so a byte position in the
// answer is kFixed plus an offset, as every zero_from call below computes it.
constexpr ULONG kFixed = sizeof(StateStatsRecord);
constexpr ComponentDescriptor kAuthSvcService = {COMPONENT_AUTH_SVC_SERVICE, 0, 0};
// The flags every slot carries when none of the three peer parts is installed, as for Corbel
// alone.
constexpr ULONG kEveryPartMissing =
    STATE_STATS_SLOT_NO_VCONN_HELPER | STATE_STATS_SLOT_NO_NETPKT_CONTROL | STATE_STATS_SLOT_NO_FILE_SYSTEM_FILTER;
// One tick of the stand-in's clock: 15.625 ms.
constexpr platform::Time kTick = 156250;

// A length of 0 counts as all zero.
bool is_zero(const UCHAR* bytes, size_t length) {
  for (size_t n = 0; n < length; ++n) {
    if (bytes[n] != 0) return false;
  }
  return true;
}

// N comes from the record's array, so an expected block of another size does not compile.
template <size_t N>
bool is_block(const UCHAR (&block)[N], const std::array<UCHAR, N>& expected) {
  return std::equal(std::begin(block), std::end(block), expected.begin());
}

// Slot numbers 0 to 2 index the record's three slots; the text is read through the slot's offset
// and length in the variable part.
void expect_slot(const StateAnswer& answer, ULONG slot, ULONG status, ULONG flags, std::u16string_view text) {
  const StateStatsSlot seen = answer.record().slots[slot];
  EXPECT_EQ(ULONG{seen.status}, status) << "slot " << slot;
  EXPECT_EQ(ULONG{seen.flags}, flags) << "slot " << slot;
  EXPECT_EQ(answer.text(seen.text), text) << "slot " << slot;
  // An empty text must also leave the offset at 0, so a slot without text reserves nothing in the
  // variable part.
  if (text.empty()) {
    EXPECT_EQ(ULONG{seen.text.offset}, 0u) << "slot " << slot << ": no text, no reference";
  }
}

// ---- Refused

TEST_F(StateStatsTest, ABufferShortOfTheFixedSizeOrANullPointerIsRefusedAndLeftAsItIs) {
  // Each case leaves out one thing the call needs: enough buffer, the buffer pointer or the
  // pointer for the size.
  const struct {
    const char* what;
    bool buffer;
    ULONG64 size;
    bool size_out;
  } cases[] = {
      {"one byte short of the fixed part and a byte", true, kStateStatsMinimumSize - 1, true},
      {"empty", true, 0, true},
      {"no buffer", false, 4096, true},
      {"nowhere to write the size", true, 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer is filled with 0xAB and the size preset to 7, so any write the refusal makes
    // shows up as a difference.
    Bytes buffer(4096, 0xAB);
    ULONG64 size = 7;
    // All four cases give the same status.
    EXPECT_EQ(CommonDrv_GetStateAndStats(c.buffer ? buffer.data() : nullptr, c.size, c.size_out ? &size : nullptr),
              NTSTATUS_VALUE(0xC0000023));
    EXPECT_EQ(buffer, Bytes(4096, 0xAB));
    EXPECT_EQ(size, 7u);
  }
  // The boundary seen from the other side: one byte of variable part is enough for a successful
  // answer.
  EXPECT_EQ(query_state(kStateStatsMinimumSize).status, STATUS_SUCCESS) << "195 bytes take a record";
}

// ---- Corbel alone

TEST_F(StateStatsTest, CorbelAloneCountsAsAliveAndShowsEveryOtherPartMissing) {
  clear_debug_lines();
  const StateAnswer answer = query_state(4096);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  // The size reported back is the whole buffer, not only the bytes used.
  EXPECT_EQ(answer.size, 4096u);
  const StateStatsRecord record = answer.record();
  // The variable part's length is the buffer less the fixed part: 4096 - kFixed, as
  // StateStats_VariablePartLength works it out.
  EXPECT_EQ(ULONG{record.variable_length}, 4096u - kFixed);
  // No part is registered, so of the 20 component bytes only the alive byte is set, since the
  // service counts as alive in its first 300 seconds.
  for (ULONG number = 0; number < 20; ++number) {
    EXPECT_EQ(record.components[number], number == kStateStatsAliveByte ? 1 : 0) << number;
  }
  EXPECT_EQ(record.config_read, 1) << "the start-up snapshot is read like any other";
  EXPECT_EQ(
      ULONG{record.access_token_count} + record.association_count + record.access_rule_count + record.auth_rule_count,
      0u);
  // With nothing published, the copy is the zeroed start-up block, at offset 0 of the variable
  // part.
  EXPECT_EQ(ULONG{record.config_information.length}, kConfigInformationMinSize) << "the zeroed start-up block";
  EXPECT_EQ(ULONG{record.config_information.offset}, 0u);
  EXPECT_EQ(answer.part(record.config_information), Bytes(kConfigInformationMinSize, 0));
  EXPECT_EQ(ULONG{record.item_counters.length}, 0u);
  EXPECT_EQ(record.learning_mode_flags, 0) << "the default flags byte 8 has none of bits 0 to 2";
  EXPECT_TRUE(is_zero(record.vconn_helper_status, sizeof record.vconn_helper_status));
  EXPECT_TRUE(is_zero(record.netpkt_control_status, sizeof record.netpkt_control_status));
  // Each of the three slots gets the same status and all three missing-part flags, with no text.
  for (ULONG slot = 0; slot < 3; ++slot) expect_slot(answer, slot, 0x887A002D, kEveryPartMissing, u"");
  // Neither counters nor texts follow the start-up block.
  EXPECT_TRUE(answer.zero_from(kFixed + kConfigInformationMinSize)) << "nothing after the last part";

  // One debug line names all three missing parts at once, and each of the two peers whose query
  // routine is absent adds its own error line.
  EXPECT_EQ(count_lines("dbg  | Emergency status because component is not active: [WFP][LWF][FSFLT]"), 1u);
  EXPECT_EQ(count_lines("err  | Getting WFP query routine failed: 0xC0000225"), 1u);
  EXPECT_EQ(count_lines("err  | Getting LWF query routine failed: 0xC0000225"), 1u);
  // No live-status line while the service still counts as alive.
  EXPECT_EQ(count_lines_containing("AuthSvc live status"), 0u);
}

// ---- The status slots

TEST_F(StateStatsTest, WithEveryPartPresentOption6AndItsTextFillAllThreeSlots) {
  // Every part is installed here, so no slot falls back to the emergency status.
  install_doubles();
  set_word(OPTION_STATUS_6, 0xC00000BB);
  set_text(OPTION_STRING_12, u"Protection paused");
  // Overridden by option 6.
  set_word(OPTION_STATUS_14, 0x14);
  set_text(OPTION_STRING_15, u"fifteen");
  set_word(OPTION_STATUS_16, 0x16);
  set_word(OPTION_STATUS_18, 0x18);
  clear_debug_lines();

  const StateAnswer answer = query_state();
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  const StateStatsRecord record = answer.record();
  for (ULONG number = 0; number < 20; ++number) {
    // The components the installed parts register.
    const bool registered = number == 6 || number == 8 || number == 15 || number == 17;
    EXPECT_EQ(record.components[number], registered ? 1 : 0) << number;
  }
  EXPECT_TRUE(is_block(record.vconn_helper_status, kVConnBlock)) << "copied as it came";
  EXPECT_TRUE(is_block(record.netpkt_control_status, kNetPktBlock));
  for (ULONG slot = 0; slot < 3; ++slot) {
    expect_slot(answer, slot, 0xC00000BB, STATE_STATS_SLOT_OPTION_STATUS, u"Protection paused");
  }
  // The first text comes right after the ConfigInformation copy, at offset
  // kConfigInformationMinSize, and the other two follow it back to back.
  EXPECT_EQ(ULONG{record.slots[0].text.offset}, kConfigInformationMinSize)
      << "the texts follow the ConfigInformation copy";
  EXPECT_EQ(ULONG{record.slots[1].text.offset}, ULONG{record.slots[0].text.offset} + record.slots[0].text.length)
      << "each slot has its own copy";
  EXPECT_EQ(ULONG{record.slots[2].text.offset}, ULONG{record.slots[1].text.offset} + record.slots[1].text.length);
  // Nothing is written after the third text.
  EXPECT_TRUE(answer.zero_from(kFixed + record.slots[2].text.offset + record.slots[2].text.length));

  // Each query asks the connection helper for exactly one status snapshot.
  EXPECT_EQ(vconn().status_snapshot_requests(), 1u);
  EXPECT_EQ(netpkt().requests(), std::vector<ULONG64>{0}) << "read as a u64: the word after the code is 0";
  EXPECT_EQ(count_lines_containing("Emergency status"), 0u);
  EXPECT_EQ(count_lines_containing("failed"), 0u);
}

// With option 6 at 0, slot n is filled from the nth word and text option pair listed in words and
// texts below.
TEST_F(StateStatsTest, WithOption6ZeroOptions14To18FillTheirOwnSlots) {
  struct Word {
    ULONG status;
    std::u16string_view text;
  };
  const struct {
    const char* what;
    Word words[3];  // options 14 and 15, 16 and 17, 18 and 19
  } cases[] = {
      {"none", {{0, u""}, {0, u""}, {0, u""}}},
      {"only option 16", {{0, u""}, {0x80000016, u"sixteen"}, {0, u""}}},
      {"all three", {{0x14, u"fourteen"}, {0x16, u"sixteen"}, {0x18, u"eighteen"}}},
      {"a word without a text", {{0, u"unused"}, {0, u""}, {0x18, u""}}},
      {"a text without its word stays out", {{0x14, u"fourteen"}, {0, u"sixteen"}, {0, u""}}},
  };
  install_doubles();
  // Every case sets all six options, so values left from the case before cannot leak into it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ULONG words[3] = {OPTION_STATUS_14, OPTION_STATUS_16, OPTION_STATUS_18};
    const ULONG texts[3] = {OPTION_STRING_15, OPTION_STRING_17, OPTION_STRING_19};
    for (ULONG n = 0; n < 3; ++n) {
      set_word(words[n], c.words[n].status);
      set_text(texts[n], c.words[n].text);
    }
    const StateAnswer answer = query_state();
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    for (ULONG slot = 0; slot < 3; ++slot) {
      const Word& word = c.words[slot];
      // A zero word leaves its slot at 0, 0 and no text even when its text option is set; a
      // nonzero word with an empty text gives the status and flags with no text.
      if (word.status == 0) {
        expect_slot(answer, slot, 0, 0, u"");
      } else {
        expect_slot(answer, slot, word.status, STATE_STATS_SLOT_OPTION_STATUS, word.text);
      }
    }
  }
}

// Option 6 is set for every case, and still each slot shows the emergency status with only the
// missing part's flag.
TEST_F(StateStatsTest, AnyMissingPartGivesEverySlotTheEmergencyStatusWhateverTheOptions) {
  enum class Part { None, VConnHelper, VConnHelperFails, NetPktControl, NetPktControlFails, FileSystemFilter };
  const struct {
    const char* what;
    Part missing;
    ULONG flags;
    const char* emergency;
    const char* failure;  // the line of the part that did not answer; null: none
  } cases[] = {
      {"no connection helper", Part::VConnHelper, STATE_STATS_SLOT_NO_VCONN_HELPER, "[WFP]",
       "err  | Getting WFP query routine failed: 0xC0000225"},
      {"the connection helper fails", Part::VConnHelperFails, STATE_STATS_SLOT_NO_VCONN_HELPER, "[WFP]",
       "err  | Getting WFP stats failed: 0xC0000001"},
      {"no packet library", Part::NetPktControl, STATE_STATS_SLOT_NO_NETPKT_CONTROL, "[LWF]",
       "err  | Getting LWF query routine failed: 0xC0000225"},
      {"the packet library fails", Part::NetPktControlFails, STATE_STATS_SLOT_NO_NETPKT_CONTROL, "[LWF]",
       "err  | Getting LWF stats failed: 0xC000000D"},
      {"no file-system filter", Part::FileSystemFilter, STATE_STATS_SLOT_NO_FILE_SYSTEM_FILTER, "[FSFLT]", nullptr},
  };
  set_word(OPTION_STATUS_6, 0xC00000BB);
  set_text(OPTION_STRING_12, u"Protection paused");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case installs every part except the one it leaves out; the failing variants install the
    // part and then make its query fail.
    if (c.missing != Part::VConnHelper) install_vconn_helper();
    if (c.missing != Part::NetPktControl) install_netpkt_control();
    if (c.missing != Part::FileSystemFilter) install_fsfilter();
    if (c.missing == Part::VConnHelperFails) vconn().fail_status_snapshot(STATUS_UNSUCCESSFUL);
    if (c.missing == Part::NetPktControlFails) netpkt().fail(STATUS_INVALID_PARAMETER);
    clear_debug_lines();

    const StateAnswer answer = query_state();
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    for (ULONG slot = 0; slot < 3; ++slot) expect_slot(answer, slot, kStateStatsEmergencyStatus, c.flags, u"");
    const StateStatsRecord record = answer.record();
    // A peer that failed counts as one that is absent: its status block stays zero and its flag is
    // set.
    const bool helper_answered = c.flags != STATE_STATS_SLOT_NO_VCONN_HELPER;
    const bool library_answered = c.flags != STATE_STATS_SLOT_NO_NETPKT_CONTROL;
    EXPECT_EQ(is_block(record.vconn_helper_status, kVConnBlock), helper_answered);
    EXPECT_EQ(is_zero(record.vconn_helper_status, sizeof record.vconn_helper_status), !helper_answered);
    EXPECT_EQ(is_block(record.netpkt_control_status, kNetPktBlock), library_answered);
    EXPECT_EQ(is_zero(record.netpkt_control_status, sizeof record.netpkt_control_status), !library_answered);
    // Only the missing part is named in the emergency line.
    EXPECT_EQ(count_lines(std::string("dbg  | Emergency status because component is not active: ") + c.emergency), 1u);
    // An absent file-system filter logs no failure line; each other case logs exactly one.
    EXPECT_EQ(count_lines_containing("failed"), c.failure != nullptr ? 1u : 0u);
    if (c.failure != nullptr) {
      EXPECT_EQ(count_lines(c.failure), 1u);
    }
    // Nothing after the ConfigInformation copy: an emergency slot has no text.
    EXPECT_TRUE(answer.zero_from(kFixed + kConfigInformationMinSize)) << "no text for an emergency";

    // All three parts are removed so the next case starts from none and installs only what it
    // needs.
    remove_fsfilter();
    remove_netpkt_control();
    remove_vconn_helper();
  }
}

// ---- Whether the user-mode service is alive

TEST_F(StateStatsTest, TheServiceCountsAsAliveForItsFirst300SecondsWithoutAnyReport) {
  install_doubles();
  // The service's component gone: no report at all, only the driver's start.
  ASSERT_EQ(Component_Notify_Unloaded(&kAuthSvcService), STATUS_SUCCESS);
  clear_debug_lines();
  StateAnswer answer = query_state();
  // Within 300 seconds of the start the alive byte is set even without a registration.
  EXPECT_EQ(answer.record().components[kStateStatsAliveByte], 1) << "alive although not registered";
  // Slot 0 is empty because options 6 and 14 are left at 0.
  expect_slot(answer, 0, 0, 0, u"");

  // One tick before 300 seconds it is still alive; the next tick reaches 300 seconds and it is
  // not.
  advance(platform::seconds(300) - kTick);
  answer = query_state();
  EXPECT_EQ(answer.record().components[kStateStatsAliveByte], 1);
  advance(kTick);
  answer = query_state();
  EXPECT_EQ(answer.record().components[kStateStatsAliveByte], 0);
  expect_slot(answer, 0, kStateStatsEmergencyStatus, STATE_STATS_SLOT_SERVICE_NOT_ALIVE, u"");
  // The elapsed time from the report is 900000 ms: 600000 from boot to the start plus 300000
  // since.
  EXPECT_EQ(count_lines("dbg  | AuthSvc live status: status: 0; LastAliveTimeReportedAt: 0; "
                        "LastAliveTimeReportedAtTicks: 0; ElapsedFromLastReportMS: 900000; ElapsedFromDriverStart: "
                        "300000; ActiveAndAlive: 0; WaitingForStart: 0"),
            1u)
      << "without a stamp the report counts from boot, 600 s before the start";

  // Loads and activates the service's component again, undoing the unload above.
  ASSERT_EQ(Component_Notify_Loaded(&kAuthSvcService, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(Component_Notify_Changed_Status(&kAuthSvcService, COMPONENT_ACTIVATED), STATUS_SUCCESS);
}

TEST_F(StateStatsTest, AReportKeepsTheServiceAliveFor300SecondsLongAfterTheStart) {
  install_doubles();
  // 400 seconds after the start, with no report since, the service is not alive.
  advance(platform::seconds(400));
  EXPECT_EQ(query_state().record().components[kStateStatsAliveByte], 0);

  // The service reports itself by activating its component again.
  ASSERT_EQ(Component_Notify_Changed_Status(&kAuthSvcService, COMPONENT_ACTIVATED), STATUS_SUCCESS);
  clear_debug_lines();
  StateAnswer answer = query_state();
  EXPECT_EQ(answer.record().components[kStateStatsAliveByte], 1);
  expect_slot(answer, 0, 0, 0, u"");
  // The 300-second window now counts from the report, not from the start.
  advance(platform::seconds(300) - kTick);
  EXPECT_EQ(query_state().record().components[kStateStatsAliveByte], 1);
  // No live-status line is logged while the service is alive.
  EXPECT_EQ(count_lines_containing("AuthSvc live status"), 0u);
  advance(kTick);
  EXPECT_EQ(query_state().record().components[kStateStatsAliveByte], 0);
}

TEST_F(StateStatsTest, Exactly300SecondsAfterStartAndReportTheServiceIsNeither) {
  install_doubles();
  advance(platform::seconds(300) - kTick);
  clear_debug_lines();
  // 300 s less one 15.625 ms tick is 299984.375 ms, cut to 299984, still under the limit.
  EXPECT_EQ(query_state().record().components[kStateStatsAliveByte], 1) << "299984 ms";
  EXPECT_EQ(count_lines_containing("AuthSvc live status"), 0u);

  // After this tick both elapsed times are exactly 300000 ms, and neither counts as alive: the
  // limit is exclusive.
  advance(kTick);
  const StateAnswer answer = query_state();
  EXPECT_EQ(answer.record().components[kStateStatsAliveByte], 0);
  for (ULONG slot = 0; slot < 3; ++slot) {
    expect_slot(answer, slot, kStateStatsEmergencyStatus, STATE_STATS_SLOT_SERVICE_NOT_ALIVE, u"");
  }
  // Reported (activated) at the start: 600 s after boot, tick 38400, 2024-01-01 00:00:00 UTC.
  EXPECT_EQ(count_lines("dbg  | AuthSvc live status: status: 2; LastAliveTimeReportedAt: 133485408000000000; "
                        "LastAliveTimeReportedAtTicks: 38400; ElapsedFromLastReportMS: 300000; "
                        "ElapsedFromDriverStart: 300000; ActiveAndAlive: 0; WaitingForStart: 0"),
            1u);
  // The emergency line names only the service.
  EXPECT_EQ(count_lines("dbg  | Emergency status because component is not active: [AUTHSVC]"), 1u);
}

// ---- Counts and the configuration's values

// Two rules from the packet-signature base, counting 12 signatures; signatures switched on in the
// configuration's IDSConfig.
void publish_pkt_signature_base() {
  // Two access rules, one of them in group 5, and a summary counting 12 signatures.
  const sd87::writer::Bytes base =
      ContainerBuilder()
          .add(AccessRuleRecord().service(u"NDIS_IPS").directions({1}).group_id(5).actions(RuleActionsRecord()))
          .add(AccessRuleRecord().service(u"NDIS_IPS").directions({0}).actions(RuleActionsRecord()))
          .add(PktSignatureSummaryRecord().items({sd87::writer::pkt_signature_item(12)}))
          .build();
  const char* name = "{00000001-0000-0000-0000-000000000001}";
  // The base is stored as a binary value, and USN-PKTSIG holds that value's name, which is how it
  // is found.
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, base), platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-PKTSIG", name), platform::RegStatus::Ok);
}

// The IDSConfig switches the packet signatures on, which the base's two rules and its count of 12
// need to show in the record.
CurrentServerPolicyRecord learning_policy() {
  CurrentServerPolicyRecord policy;
  policy.IDSConfig(
      IDSConfigRecord().signature_intrusion_detection_on(true).packet_signatures_on(true).packet_signature_actions(2));
  const sd87::writer::Bytes head = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Bytes 110 to 125 are the head; 126 holds the flags, 127 an eight-byte value, and all of them
  // reach the record as set here.
  policy.set_bytes(110, head);
  policy.set_u8(126, 0xFA);  // bit 1 on (learning mode), bits 0 and 2 as they come
  policy.set_u64(127, 0x1122334455667788);
  policy.learning_mode_end_time(20991231235959);
  return policy;
}

// Two access tokens, three associations, five access rules (three published, two from the base)
// and two auth rules.
TEST_F(StateStatsTest, TheCountsAndTheConfigurationsValues) {
  for (const char16_t* user : {u"alice", u"bob"}) {
    const auto record = access_token_records::RecordBuilder().user_name(user).build();
    ASSERT_EQ(CreateNewAccessToken(reinterpret_cast<const AccessTokenRecord*>(record.data()), nullptr), STATUS_SUCCESS);
  }
  // Each association differs in cookie, SPI and local port.
  for (uint16_t port : {1000, 1001, 1002}) {
    const auto record = association_records::RecordBuilder()
                            .direction(1)
                            .cookie(port)
                            .spi(port)
                            .local(sd87_testing::net_addr("10.0.0.1", port, 6))
                            .remote(sd87_testing::net_addr("192.0.2.7", 80, 6))
                            .build();
    ASSERT_EQ(Config_Association_Add(association_records::as_record(record)), STATUS_SUCCESS);
  }
  publish_pkt_signature_base();
  // One item with id 4, which gives one counter entry.
  const ConfigInformationRecord information =
      ConfigInformationRecord().active_features(3).items({config_information_item(4)});
  ASSERT_EQ(publish(ContainerBuilder()
                        .add(information)
                        .add(learning_policy())
                        .add(AccessRuleRecord().service(u"TDI&WFP").rule_class(1))
                        .add(AccessRuleRecord().service(u"TDI&WFP").rule_class(1))
                        .add(AccessRuleRecord().service(u"TDI&WFP"))
                        .add(AuthRuleRecord().service(u"NDIS_Auth"))
                        .add(AuthRuleRecord().service(u"NDIS_Auth"))
                        .build()),
            STATUS_SUCCESS);
  // 0xFE has bit 0 clear, so option13 reads as 0; 0x03 reads as 1.
  const UCHAR option13 = 0xFE;
  const UCHAR option10 = 0x03;
  const USHORT option11 = 0xBEEF;
  ASSERT_EQ(Option_Set_Value(OPTION_13, 1, &option13), 0);
  ASSERT_EQ(Option_Set_Value(OPTION_10, 1, &option10), 0);
  ASSERT_EQ(Option_Set_Value(OPTION_11, 2, &option11), 0);

  const StateAnswer answer = query_state();
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  const StateStatsRecord record = answer.record();
  EXPECT_EQ(ULONG{record.access_token_count}, 2u);
  EXPECT_EQ(ULONG{record.association_count}, 3u);
  EXPECT_EQ(record.option13, 0) << "bit 0 of 0xFE";
  EXPECT_EQ(record.option10, 1);
  EXPECT_EQ(USHORT{record.option11}, 0xBEEF);
  EXPECT_EQ(record.config_read, 1);
  // The base's two rules are counted apart in pkt_signature_rule_count.
  EXPECT_EQ(ULONG{record.access_rule_count}, 3u) << "five rules, two of them from the packet-signature base";
  EXPECT_EQ(ULONG{record.auth_rule_count}, 2u);
  // The 12 from the base's signature summary.
  EXPECT_EQ(ULONG{record.pkt_signature_base_word}, 12u);
  EXPECT_EQ(ULONG{record.pkt_signature_rule_count}, 2u);
  EXPECT_EQ(answer.part(record.config_information), information.build()) << "the record as it came";
  const Bytes head = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(Bytes(std::begin(record.learning_mode_head), std::end(record.learning_mode_head)), head);
  // 0xFA is 11111010 in binary; its bits 0 to 2 are 010, which is 0x02.
  EXPECT_EQ(record.learning_mode_flags, 0x02) << "bits 0 to 2 of 0xFA";
  EXPECT_EQ(ULONG64{record.learning_mode_value127}, 0x1122334455667788u);
  EXPECT_EQ(ULONG64{record.learning_mode_end_time}, 20991231235959u);
  // One entry for the one item, with its id 4.
  const std::vector<StateStatsItemCounters> counters = answer.counters();
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(ULONG{counters[0].id}, 4u);
}

// ---- Per-item counters

TEST_F(StateStatsTest, PerItemCountersCountTheRulesOfEachLongEnoughItem) {
  // Access rules by group: 5 twice (base and published), 9 once, 7 once and one more from the
  // base; auth rules: 9 twice and 5 once.
  publish_pkt_signature_base();  // one of its rules is in group 5
  // Items 7 (40 bytes) and 8 (47) are too short and get no counters; id 0 counts every rule; an id
  // twice counts twice; nothing is in group 11.
  const std::vector<sd87::writer::Bytes> items = {
      config_information_item(5),     config_information_item(7, 40), config_information_item(0),
      config_information_item(9, 64), config_information_item(5),     config_information_item(8, 47),
      config_information_item(11),
  };
  ASSERT_EQ(publish(ContainerBuilder()
                        .add(ConfigInformationRecord().items(items))
                        .add(learning_policy())
                        .add(AccessRuleRecord().service(u"TDI&WFP").rule_class(1).group_id(5))
                        .add(AccessRuleRecord().service(u"TDI&WFP").rule_class(1).group_id(9))
                        .add(AccessRuleRecord().service(u"TDI&WFP").group_id(7))
                        .add(AuthRuleRecord().service(u"NDIS_Auth").group_id(9))
                        .add(AuthRuleRecord().service(u"NDIS_Auth").group_id(5))
                        .add(AuthRuleRecord().service(u"NDIS_Auth").group_id(9))
                        .build()),
            STATUS_SUCCESS);

  const StateAnswer answer = query_state();
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  const StateStatsRecord record = answer.record();
  // The counters start right where the ConfigInformation copy ends.
  EXPECT_EQ(ULONG{record.item_counters.offset}, ULONG{record.config_information.length}) << "right after the copy";
  const std::vector<StateStatsItemCounters> counters = answer.counters();
  struct Entry {
    ULONG id, access_rules, auth_rules;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> seen;
  for (const StateStatsItemCounters& entry : counters) seen.push_back({entry.id, entry.access_rules, entry.auth_rules});
  // Entries keep the items' order, repeats included; the short items 7 and 8 have none, so the
  // rule in group 7 shows up only under id 0.
  EXPECT_EQ(seen, (std::vector<Entry>{{5, 2, 1}, {0, 5, 3}, {9, 1, 2}, {5, 2, 1}, {11, 0, 0}}))
      << "every access rule counts, those from the packet-signature base too";
}

TEST_F(StateStatsTest, CountersThatCannotBeAllocatedCutTheRecordThere) {
  install_doubles();
  ASSERT_EQ(publish(ContainerBuilder().add(ConfigInformationRecord().items({config_information_item(1)})).build()),
            STATUS_SUCCESS);
  clear_debug_lines();
  // The first allocation with this tag fails, and the counters need one.
  km::control::fail_nth_allocation(km::pool_tag("tASt"), 1);
  const StateAnswer answer = query_state();
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  const StateStatsRecord record = answer.record();
  // The copy is written before the failed allocation; the counters, the peer blocks and the slots
  // after it are not.
  EXPECT_NE(ULONG{record.config_information.length}, 0u);
  EXPECT_EQ(ULONG{record.item_counters.length}, 0u);
  EXPECT_TRUE(is_zero(record.vconn_helper_status, sizeof record.vconn_helper_status));
  EXPECT_EQ(ULONG{record.slots[0].status}, 0u);
  // The connection helper is never queried once the record stops at the counters.
  EXPECT_EQ(vconn().status_snapshot_requests(), 0u) << "nobody is asked after the cut";
  // The variable part is zero from the end of the copy onward.
  EXPECT_TRUE(answer.zero_from(kFixed + record.config_information.length));
  // The allocator's failure is the cut; the next call has its counters again.
  EXPECT_EQ(query_state().counters().size(), 1u);
}

// ---- A record cut short

TEST_F(StateStatsTest, ARecordCutAtEachVariablePartStopsFillingThere) {
  // What the parts take: the ConfigInformation copy (44 bytes and its array: 8 for its one element,
  // 48 for the item), one counter entry, three copies of a 3-character text.
  constexpr ULONG kCopy = 100;
  // One counter entry takes 12 bytes; a 3-character UTF-16 text takes 6, with no terminator.
  constexpr ULONG kCounters = 12;
  constexpr ULONG kText = 6;
  // The parts in the order they are filled; each value means every earlier part fits too.
  enum Reached { kNone, kCopied, kCounted, kText0, kText1, kText2 };
  const struct {
    ULONG64 room;  // the variable part's bytes
    Reached reached;
  } cases[] = {
      {1, kNone},
      {kCopy - 1, kNone},
      {kCopy, kCopied},
      {kCopy + kCounters - 1, kCopied},
      {kCopy + kCounters, kCounted},
      {kCopy + kCounters + kText - 1, kCounted},
      {kCopy + kCounters + kText, kText0},
      {kCopy + kCounters + 2 * kText, kText1},
      {kCopy + kCounters + 3 * kText - 1, kText1},
      {kCopy + kCounters + 3 * kText, kText2},
      {4000, kText2},
  };
  install_doubles();
  set_word(OPTION_STATUS_6, 0xC00000BB);
  set_text(OPTION_STRING_12, u"abc");
  ASSERT_EQ(publish(ContainerBuilder()
                        .add(ConfigInformationRecord().items({config_information_item(0)}))
                        .add(learning_policy())
                        .add(AccessRuleRecord().service(u"TDI&WFP"))
                        .build()),
            STATUS_SUCCESS);
  // Confirms with the default buffer that the copy takes the 100 bytes the cases count on.
  ASSERT_EQ(ULONG{query_state().record().config_information.length}, kCopy);

  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "room " << c.room);
    clear_debug_lines();
    // Requests are counted across cases, so only this query's difference is checked.
    const size_t helper_requests = vconn().status_snapshot_requests();
    const StateAnswer answer = query_state(kFixed + c.room);
    ASSERT_EQ(answer.status, STATUS_SUCCESS) << "a cut record is still a success";
    EXPECT_EQ(answer.size, kFixed + c.room);
    const StateStatsRecord record = answer.record();
    EXPECT_EQ(ULONG{record.variable_length}, c.room);
    // Before any variable part.
    EXPECT_EQ(record.config_read, 1);
    EXPECT_EQ(ULONG{record.access_rule_count}, 1u);
    EXPECT_EQ(record.components[6], 1);

    EXPECT_EQ(ULONG{record.config_information.length}, c.reached >= kCopied ? kCopy : 0u);
    EXPECT_EQ(ULONG{record.item_counters.length}, c.reached >= kCounted ? kCounters : 0u);
    // The learning-mode end time and both peer blocks are filled only once the counters fit.
    EXPECT_EQ(ULONG64{record.learning_mode_end_time}, c.reached >= kCounted ? 20991231235959u : 0u);
    EXPECT_EQ(is_block(record.vconn_helper_status, kVConnBlock), c.reached >= kCounted);
    EXPECT_EQ(is_block(record.netpkt_control_status, kNetPktBlock), c.reached >= kCounted);
    EXPECT_EQ(vconn().status_snapshot_requests() - helper_requests, c.reached >= kCounted ? 1u : 0u);
    // A slot gets its status and flags before its text, and the slot after a text that did not fit
    // gets nothing.
    for (ULONG slot = 0; slot < 3; ++slot) {
      // Slot 0's status comes right after the counters, and slot n's status after slot n-1's text.
      // With room 118 (100 + 12 + 6), slot 0 has its text, slot 1 its status without text, and
      // slot 2 nothing.
      const Reached status_at = slot == 0 ? kCounted : static_cast<Reached>(kText0 + slot - 1);
      const Reached text_at = static_cast<Reached>(kText0 + slot);
      if (c.reached >= text_at) {
        expect_slot(answer, slot, 0xC00000BB, STATE_STATS_SLOT_OPTION_STATUS, u"abc");
      } else if (c.reached >= status_at) {
        expect_slot(answer, slot, 0xC00000BB, STATE_STATS_SLOT_OPTION_STATUS, u"");
      } else {
        expect_slot(answer, slot, 0, 0, u"");
      }
    }
    // Bytes the record uses: for kText1, 100 + 12 + 2 * 6 = 124.
    const ULONG used = (c.reached >= kCopied ? kCopy : 0) + (c.reached >= kCounted ? kCounters : 0) +
                       (c.reached >= kText0 ? (c.reached - kText0 + 1) * kText : 0);
    EXPECT_TRUE(answer.zero_from(kFixed + used));
  }
}

// ---- The arithmetic a test buffer cannot reach

TEST(StateStatsArithmeticTest, TheVariablePartLengthSaturatesInsteadOfWrapping) {
  // The fixed part is 194 bytes here: 195 gives 1, and 4096 gives 3902.
  const struct {
    ULONG64 buffer_size;
    ULONG length;
  } cases[] = {
      {195, 1},
      {4096, 4096 - 194},
      {194 + 0xFFFFFFFFULL, 0xFFFFFFFF},
      {194 + 0x100000000ULL, 0xFFFFFFFF},  // would read as 0
      {~0ULL, 0xFFFFFFFF},
  };
  // 194 + 0x100000000 would be 0 if cut to 32 bits; it and ~0 both saturate at 0xFFFFFFFF.
  for (const auto& c : cases) EXPECT_EQ(StateStats_VariablePartLength(c.buffer_size), c.length) << c.buffer_size;
}

// The ticks times the increment give 100-ns units, and dividing by 10000 gives milliseconds: 19200
// ticks * 156250 = 3000000000, which is 300000 ms.
TEST(StateStatsArithmeticTest, ElapsedMillisecondsAreUnsignedAndSaturate) {
  const struct {
    ULONG64 from, now;
    ULONG increment;
    ULONG64 ms;
  } cases[] = {
      {38400, 57600, 156250, 300000},
      {38400, 57599, 156250, 299984},
      {38400, 38400, 156250, 0},
      {0, 38400, 156250, 600000},
      {1, 0, 156250, ~0ULL},           // a stamp after now is long ago, not recent
      {0, 1ULL << 60, 156250, ~0ULL},  // too many ticks for 64 bits
      {0, ~0ULL / 156250, 156250, ~0ULL / 156250 * 156250 / 10000},
  };
  // 57599 gives 19199 * 156250 / 10000 = 299984.375, cut to 299984; from 1 to 0 the unsigned
  // difference is 2^64 - 1, whose product overflows and saturates; the last case is the largest
  // product that still fits, divided exactly as written.
  for (const auto& c : cases) {
    EXPECT_EQ(StateStats_ElapsedMs(c.from, c.now, c.increment), c.ms) << c.from << " to " << c.now;
  }
}

}  // namespace
}  // namespace state_stats_testing
