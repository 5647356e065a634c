// The anti-replay window of one association: numbers below, inside and above it, repeats, moves
// of the top that clear bytes or the whole ring, numbers near 2^32, the window's size from its
// option, and the association that checks nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corbel/options.h"
#include "netpkt/filter/filter_test_support.h"
#include "netpkt/filter/packet_transform.h"
#include "testing/kernel/background_thread.h"

namespace packet_filter_testing {
namespace {

constexpr uint32_t kWindowSpi = 0x5A5A0001;

class AntiReplayTest : public PacketFilterTest {
 protected:
  void TearDown() override {
    if (association_ != nullptr) obj_release(association_);
    GetFastOptionsTablePtr()->PacketIdWindowSize = saved_option_;
    PacketFilterTest::TearDown();
  }

  // An inbound association whose window the option `v` sizes.
  void add(ULONG option, bool no_replay_check = false) {
    GetFastOptionsTablePtr()->PacketIdWindowSize = option;
    association_records::RecordBuilder builder;
    builder.direction(1).cookie(0x77).spi(kWindowSpi).no_replay_check(no_replay_check)
        .local(ipv4_address(kLocalIp, 6, kLocalPort))
        .remote(ipv4_address(kRemoteIp, 6, kRemotePort));
    const association_records::Bytes record = builder.build();
    ASSERT_EQ(Config_Association_Add(association_records::as_record(record)), STATUS_SUCCESS);
    ASSERT_EQ(Config_Association_LookupByCookie(1, 0x77, &association_), STATUS_SUCCESS);
    ASSERT_NE(association_, nullptr);
  }

  SaDriverContext* window() const { return Config_Association_Get_Driver_Context(association_); }

  struct Checked {
    NTSTATUS status;
    ULONG stop_code;
    UCHAR auth_state;
  };
  // CheckPacketSequence of the number as a packet of the association carries it.
  Checked check(uint32_t sequence, UCHAR auth_state = 0) {
    UCHAR field[4] = {static_cast<UCHAR>(sequence >> 24), static_cast<UCHAR>(sequence >> 16),
                      static_cast<UCHAR>(sequence >> 8), static_cast<UCHAR>(sequence)};
    FilteringContext filtering = {};
    filtering.processing = &context();
    filtering.association = association_;
    filtering.transform_sequence = field;
    filtering.auth_state = auth_state;
    ULONG stop_code = kFilterStopNone;
    const NTSTATUS status = CheckPacketSequence(&filtering, &stop_code);
    return {status, stop_code, filtering.auth_state};
  }

  SecurityAssociation* association_ = nullptr;
  ULONG saved_option_ = GetFastOptionsTablePtr()->PacketIdWindowSize;
};

struct Step {
  uint32_t sequence;
  bool accepted;
  uint32_t top;   // afterwards
  uint32_t head;  // afterwards
};

// One association with W = 64 (B = 8 bytes), in this order.
const Step kSteps[] = {
    {100, true, 104, 0},         // the window spans 41..104
    {40, false, 104, 0},         // below it
    {41, true, 104, 0},          // its lowest number, once
    {41, false, 104, 0},         //
    {100, false, 104, 0},        // a repeat
    {104, true, 104, 0},         // the top itself
    {105, true, 112, 1},         // the top moves by one byte, which is cleared: 41..48 leave
    {48, false, 112, 1},         //
    {49, true, 112, 1},          // inside, not seen before
    {130, true, 136, 4},         // three bytes on
    {135, true, 136, 4},         //
    {136 + 64, true, 200, 0},    // a jump of W clears the ring, which restarts at head 0
    {136, false, 200, 0},        // now below the window
    {137, true, 200, 0},         // inside the cleared ring
    {0xFFFFFFF0u, true, 0xFFFFFFF0u, 0},
    {0xFFFFFFC8u, true, 0xFFFFFFF0u, 0},  // s + W passes 2^32: still inside
    {0xFFFFFFC8u, false, 0xFFFFFFF0u, 0},
    {0xFFFFFFF8u, true, 0xFFFFFFF8u, 1},  // the last number a window takes
    {0xFFFFFFF9u, false, 0xFFFFFFF8u, 1}, // no sender uses these: replays, the window kept
    {0xFFFFFFFFu, false, 0xFFFFFFF8u, 1},
    {0xFFFFFFB9u, true, 0xFFFFFFF8u, 1},  // the lowest number of the window after the move
    {0xFFFFFFB8u, false, 0xFFFFFFF8u, 1}, // just below it
    {0xFFFFFFF8u, false, 0xFFFFFFF8u, 1},
};

TEST_F(AntiReplayTest, NumbersAgainstAWindowOfSixtyFour) {
  add(57);
  ASSERT_EQ(window()->window_bits, 64u);
  ASSERT_EQ(window()->window_bytes, 8u);
  for (const Step& step : kSteps) {
    SCOPED_TRACE("sequence " + std::to_string(step.sequence));
    clear_debug_lines();
    const Checked checked = check(step.sequence, step.accepted ? 0 : kAuthStateNotReplay);
    if (step.accepted) {
      EXPECT_EQ(checked.status, STATUS_SUCCESS);
      EXPECT_EQ(checked.stop_code, kFilterStopNone);
      EXPECT_EQ(checked.auth_state, kAuthStateNotReplay);
    } else {
      EXPECT_EQ(checked.status, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(checked.stop_code, kFilterStopReplayed);
      EXPECT_EQ(checked.auth_state, 0) << "the not-replay bit is cleared";
      EXPECT_EQ(lines_with("Replayed packet detected, SPI=0x5A5A0001, sequence: " + std::to_string(step.sequence) +
                           ", current window [" + std::to_string(window()->window_top - 63) + ".." +
                           std::to_string(window()->window_top) + "]"),
                1u);
    }
    EXPECT_EQ(window()->window_top, step.top);
    EXPECT_EQ(window()->window_head, step.head);
  }
}

TEST_F(AntiReplayTest, AMoveOfTheTopClearsTheBytesThatLeaveAndAJumpClearsAll) {
  add(57);
  for (uint32_t sequence = 1; sequence <= 64; ++sequence) ASSERT_EQ(check(sequence).status, STATUS_SUCCESS);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(window()->window[i], 0xFF) << i;
  // 65..72 take the byte of 1..8, which holds only 65 then.
  ASSERT_EQ(check(65).status, STATUS_SUCCESS);
  EXPECT_EQ(window()->window_head, 1u);
  EXPECT_EQ(window()->window[0], 0x01);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(window()->window[i], 0xFF) << i;
  // Exactly W beyond the top: nothing of the old ring stays.
  ASSERT_EQ(check(72 + 64).status, STATUS_SUCCESS);
  EXPECT_EQ(window()->window_head, 0u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(window()->window[i], 0) << i;
  EXPECT_EQ(window()->window[7], 0x80);
  for (uint32_t sequence = 73; sequence < 136; ++sequence) EXPECT_EQ(check(sequence).status, STATUS_SUCCESS) << sequence;
}

TEST_F(AntiReplayTest, TheWindowsSizeComesFromItsOptionRoundedUpToBytes) {
  const struct {
    ULONG option;
    ULONG bits;
  } cases[] = {{0, 8}, {1, 8}, {2, 16}, {57, 64}, {58, 72}, {505, 512}, {506, 512}, {4096, 512}, {0xFFFFFFFF, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    add(c.option);
    EXPECT_EQ(window()->window_bits, c.bits);
    EXPECT_EQ(window()->window_bytes, c.bits / 8);
    // The number W below the top is the first one out.
    ASSERT_EQ(check(1000).status, STATUS_SUCCESS);
    EXPECT_EQ(check(1000 - c.bits).stop_code, kFilterStopReplayed);
    EXPECT_EQ(check(1000 - c.bits + 1).status, STATUS_SUCCESS);
    obj_release(association_);
    association_ = nullptr;
    Config_Association_DeleteByIntCookie(1, 0x77);
  }
}

TEST_F(AntiReplayTest, AnAssociationWithoutReplayChecksAcceptsRepeatsAndSetsItsBit) {
  add(57, true);
  for (uint32_t sequence : {5u, 5u, 0xFFFFFFFFu, 1u}) {
    const Checked checked = check(sequence);
    EXPECT_EQ(checked.status, STATUS_SUCCESS);
    EXPECT_EQ(checked.auth_state, kAuthStateNotReplay);
  }
  EXPECT_EQ(window()->window_top, 0u) << "the window is not touched";
}

// Threads checking the same numbers of two associations at once, through the one lock: each number
// is accepted exactly once, whatever the order.
TEST_F(AntiReplayTest, ThreadsCheckingOneWindowAcceptEachNumberOnce) {
  add(512);
  SecurityAssociation* first = association_;
  association_records::RecordBuilder builder;
  builder.direction(1).cookie(0x78).spi(kWindowSpi + 1)
      .local(ipv4_address(kLocalIp, 17, kLocalPort))
      .remote(ipv4_address(kRemoteIp, 17, kRemotePort));
  const association_records::Bytes record = builder.build();
  ASSERT_EQ(Config_Association_Add(association_records::as_record(record)), STATUS_SUCCESS);
  SecurityAssociation* second = nullptr;
  ASSERT_EQ(Config_Association_LookupByCookie(1, 0x78, &second), STATUS_SUCCESS);
  ASSERT_NE(second, nullptr);

  constexpr int kThreads = 4;
  constexpr uint32_t kNumbers = 512;
  std::atomic<int> accepted[2] = {0, 0};
  std::atomic<int> replays[2] = {0, 0};
  {
    std::vector<std::unique_ptr<testing_support::BackgroundThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<testing_support::BackgroundThread>([&, t] {
        std::vector<uint32_t> order(kNumbers);
        for (uint32_t i = 0; i < kNumbers; ++i) order[i] = i + 1;
        std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(t)));
        for (uint32_t sequence : order) {
          for (int which = 0; which < 2; ++which) {
            UCHAR field[4] = {static_cast<UCHAR>(sequence >> 24), static_cast<UCHAR>(sequence >> 16),
                              static_cast<UCHAR>(sequence >> 8), static_cast<UCHAR>(sequence)};
            FilteringContext filtering = {};
            filtering.association = which == 0 ? first : second;
            filtering.transform_sequence = field;
            ULONG stop_code = kFilterStopNone;
            if (NT_SUCCESS(CheckPacketSequence(&filtering, &stop_code))) {
              ++accepted[which];
            } else if (stop_code == kFilterStopReplayed) {
              ++replays[which];
            }
          }
        }
      }));
    }
  }
  for (int which = 0; which < 2; ++which) {
    EXPECT_EQ(accepted[which].load(), static_cast<int>(kNumbers)) << which;
    EXPECT_EQ(replays[which].load(), static_cast<int>(kNumbers) * (kThreads - 1)) << which;
  }
  obj_release(second);
}

}  // namespace
}  // namespace packet_filter_testing
