// What the state record's tests share: Corbel running, the doubles of the parts of the product the
// record asks about (components 6 and 15 of the filter driver, the file-system filter as component
// 8), configurations published as the policy service publishes them, and the record read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corbel/options.h"
#include "corbel/state_stats.h"
#include "fsfilter/fsfilter.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "sd87/writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/corbel/publish.h"
#include "testing/netpkt_control/netpkt_control_double.h"
#include "testing/vconn_helper/vconn_helper_double.h"

namespace state_stats_testing {

using Bytes = std::vector<UCHAR>;

// One call's outcome: the status, the size written and the whole buffer.
struct StateAnswer {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG64 size = 0;
  Bytes buffer;

  StateStatsRecord record() const {
    StateStatsRecord fixed = {};
    if (buffer.size() >= sizeof fixed) std::memcpy(&fixed, buffer.data(), sizeof fixed);
    return fixed;
  }
  // The bytes a reference points to; empty when it points outside the buffer.
  Bytes part(const StateStatsRef& ref) const {
    const ULONG64 begin = sizeof(StateStatsRecord) + ULONG64{ref.offset};
    if (begin + ref.length > buffer.size()) return {};
    return Bytes(buffer.begin() + static_cast<ptrdiff_t>(begin),
                 buffer.begin() + static_cast<ptrdiff_t>(begin + ref.length));
  }
  std::u16string text(const StateStatsRef& ref) const {
    const Bytes bytes = part(ref);
    std::u16string units(bytes.size() / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * 2);
    return units;
  }
  std::vector<StateStatsItemCounters> counters() const {
    const Bytes bytes = part(record().item_counters);
    std::vector<StateStatsItemCounters> entries(bytes.size() / sizeof(StateStatsItemCounters));
    if (!entries.empty()) std::memcpy(entries.data(), bytes.data(), entries.size() * sizeof(StateStatsItemCounters));
    return entries;
  }
  // Whether every byte from `offset` to the end is zero.
  bool zero_from(ULONG64 offset) const {
    for (ULONG64 n = offset; n < buffer.size(); ++n) {
      if (buffer[n] != 0) return false;
    }
    return true;
  }
};

inline StateAnswer query_state(ULONG64 size = 4096) {
  StateAnswer answer;
  answer.buffer.assign(size, 0xCC);
  answer.size = 0xDEADBEEF;
  answer.status = CommonDrv_GetStateAndStats(answer.buffer.data(), size, &answer.size);
  return answer;
}

class StateStatsTest : public corbel_testing::CorbelTest {
 protected:
  void TearDown() override {
    km::control::reset_pool_failures();
    // The doubles leave the registry before Corbel stops.
    fsfilter_.reset();
    netpkt_.reset();
    vconn_.reset();
    CorbelTest::TearDown();
  }

  // The three parts the slots depend on, registered and answering with blocks of their own.
  void install_doubles() {
    install_vconn_helper();
    install_netpkt_control();
    install_fsfilter();
  }
  void install_vconn_helper() {
    vconn_.emplace();
    ASSERT_EQ(vconn_->status(), STATUS_SUCCESS);
    vconn_->answer_status_snapshot(kVConnBlock);
  }
  void install_netpkt_control() {
    netpkt_.emplace();
    ASSERT_EQ(netpkt_->status(), STATUS_SUCCESS);
    netpkt_->answer(kNetPktBlock);
  }
  void install_fsfilter() {
    fsfilter_.emplace(peers::fsfilter::linked_corbel_routines());
    ASSERT_EQ(fsfilter_->register_component(), STATUS_SUCCESS);
  }

  vconn_helper_testing::VConnHelperDouble& vconn() { return *vconn_; }
  netpkt_control_testing::NetPktControlDouble& netpkt() { return *netpkt_; }
  void remove_vconn_helper() { vconn_.reset(); }
  void remove_netpkt_control() { netpkt_.reset(); }
  void remove_fsfilter() { fsfilter_.reset(); }

  // Publishes the blob under a new value name and refreshes.
  NTSTATUS publish(const sd87::writer::Bytes& blob) {
    char name[64];
    std::snprintf(name, sizeof name, "{00000000-0000-0000-0000-%012u}", ++generation_);
    const NTSTATUS status = corbel_testing::publish_configuration(name, blob);
    run_until_idle();
    return status;
  }

  static void set_word(ULONG option, ULONG value) { ASSERT_EQ(Option_Set_Value(option, sizeof value, &value), 0); }
  static void set_text(ULONG option, std::u16string_view text) {
    ASSERT_EQ(Option_Set_Value(option, text.size() * sizeof(char16_t), text.data()), 0);
  }

  static constexpr vconn_helper_testing::StatusBlock kVConnBlock = {1, 0x10, 0x20, 0,    0, 0, 0, 0, 0, 0x0F, 7,
                                                                    0, 0,    0,    0x99, 0, 0, 0, 0, 0, 0,    0xAB};
  static constexpr netpkt_control_testing::StatusBlock kNetPktBlock = {3, 3, 0xFF, 0, 0, 0, 5, 0, 0, 0, 0,
                                                                       0, 0, 0,    2, 0, 0, 0, 0, 0, 0, 0xCD};

 private:
  std::optional<vconn_helper_testing::VConnHelperDouble> vconn_;
  std::optional<netpkt_control_testing::NetPktControlDouble> netpkt_;
  std::optional<peers::fsfilter::FsFilter> fsfilter_;
  uint32_t generation_ = 0;
};

}  // namespace state_stats_testing
