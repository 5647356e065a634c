// State records taken on several threads while the file-system filter registers and unregisters
// its component and option 12's text changes: every record is whole, its three slots alike.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "state_stats_test_support.h"
#include "testing/common/system_threads.h"

namespace state_stats_testing {
namespace {

constexpr ULONG kOptionStatus = 0xC00000BB;
constexpr std::u16string_view kTexts[] = {u"first text", u"the second, longer text"};

struct Racer {
  bool toggler;
  int rounds;
  std::atomic<bool>* done;
  int queries = 0;
  int wrong = 0;
};

// Either all three slots carry option 6 with one of the two texts, or all three the emergency
// status of a missing file-system filter, without text.
bool whole(const StateAnswer& answer) {
  if (answer.status != STATUS_SUCCESS) return false;
  const StateStatsRecord record = answer.record();
  const std::u16string first_text = answer.text(record.slots[0].text);
  for (const StateStatsSlot& slot : record.slots) {
    if (slot.status != record.slots[0].status || slot.flags != record.slots[0].flags) return false;
    if (answer.text(slot.text) != first_text) return false;
  }
  if (record.slots[0].status == kStateStatsEmergencyStatus) {
    return record.slots[0].flags == STATE_STATS_SLOT_NO_FILE_SYSTEM_FILTER && first_text.empty();
  }
  return record.slots[0].status == kOptionStatus && record.slots[0].flags == STATE_STATS_SLOT_OPTION_STATUS &&
         (first_text == kTexts[0] || first_text == kTexts[1]);
}

VOID race(PVOID context) {
  auto* racer = static_cast<Racer*>(context);
  if (racer->toggler) {
    peers::fsfilter::FsFilter filter(peers::fsfilter::linked_corbel_routines());
    for (int round = 0; round < racer->rounds; ++round) {
      if (!NT_SUCCESS(filter.register_component())) ++racer->wrong;
      const std::u16string_view text = kTexts[round % 2];
      if (!NT_SUCCESS(Option_Set_Value(OPTION_STRING_12, text.size() * sizeof(char16_t), text.data()))) ++racer->wrong;
      filter.unregister_component();
    }
    racer->done->store(true);
    return;
  }
  while (!racer->done->load() || racer->queries < racer->rounds) {
    if (!whole(query_state(1024))) ++racer->wrong;
    ++racer->queries;
  }
}

class StateStatsRaceTest : public StateStatsTest {};

TEST_F(StateStatsRaceTest, RecordsTakenWhileAPartComesAndGoesAreWhole) {
  install_vconn_helper();
  install_netpkt_control();
  set_word(OPTION_STATUS_6, kOptionStatus);
  set_text(OPTION_STRING_12, kTexts[0]);
  std::atomic<bool> done{false};
  std::vector<Racer> racers;
  racers.push_back({true, 100, &done});
  for (int n = 0; n < 4; ++n) racers.push_back({false, 50, &done});
  common_testing::run_system_threads(race, racers);

  for (size_t n = 0; n < racers.size(); ++n) {
    EXPECT_EQ(racers[n].wrong, 0) << "racer " << n;
    if (!racers[n].toggler) {
      EXPECT_GE(racers[n].queries, 50) << "racer " << n;
    }
  }
  EXPECT_FALSE(Component_Mgmt_Is_Component_Loaded(COMPONENT_FILE_SYSTEM_FILTER));
}

}  // namespace
}  // namespace state_stats_testing
