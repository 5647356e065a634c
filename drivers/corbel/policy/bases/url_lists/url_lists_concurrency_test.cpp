// The URL lists under concurrent use: checks at DISPATCH_LEVEL on several threads while reloads
// replace the base they took.

#include <gtest/gtest.h>

#include <atomic>

#include "km/irql.h"
#include "km/status.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/kernel/background_thread.h"
#include "policy/bases/url_lists/url_lists.h"
#include "url_lists_test_support.h"

namespace {

using namespace url_lists_testing;

class URLBlackWhiteListsConcurrencyTest : public corbel_testing::CorbelTest {};

// Reloads alternate between a plain and a compressed black list, a white list on and off, and no
// lists at all; each base a checker holds answers as one of those states does, and stays whole
// until the checker lets it go.
TEST_F(URLBlackWhiteListsConcurrencyTest, ChecksAtDispatchLevelSeeWholeBasesWhileReloadsReplaceThem) {
  const Bytes plain = list_blob({{"c", "e", 1, "", kURLRulePathAnyUnder, 0}});
  const Bytes packed = list_blob({{"c", "e", 1, "", kURLRulePathAnyUnder, 0}}, compressed());
  publish(true, kWhiteName, list_blob({{"c", "w.e", 0, "", kURLRulePathAnyUnder, 0}}, compressed()));
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  const auto read = [&] {
    while (!done.load()) {
      Current current;
      KIRQL previous = 0;
      KeRaiseIrql(DISPATCH_LEVEL, &previous);
      const bool black = current.base != nullptr && current.base->black.has_lists != 0;
      const bool white = black && current.base->white.has_lists != 0;
      const ULONG listed = check(current.base, "e.c", "/x");
      const ULONG let_through = check(current.base, "w.e.c", "/");
      const ULONG other = check(current.base, "x.c", "/");
      KeLowerIrql(previous);
      const ULONG expected_listed = black ? kURLBlackListed : kURLNotListed;
      const ULONG expected_through = white ? kURLBlackAndWhiteListed : expected_listed;
      if (listed != expected_listed || let_through != expected_through || other != kURLNotListed) {
        faults.fetch_add(1);
      }
    }
  };
  {
    testing_support::BackgroundThread checker_a(read);
    testing_support::BackgroundThread checker_b(read);
    testing_support::BackgroundThread checker_c(read);
    testing_support::BackgroundThread reloader([&] {
      for (int round = 0; round < 20; ++round) {
        publish(false, round % 2 == 0 ? kBlackName : kOtherName, round % 2 == 0 ? plain : packed);
        if (URLBlackWhiteLists_Reload(nullptr, TRUE, round % 3 != 0) != STATUS_SUCCESS) faults.fetch_add(1);
        if (round % 5 == 4 && URLBlackWhiteLists_Reload(nullptr, FALSE, FALSE) != STATUS_SUCCESS) faults.fetch_add(1);
      }
      done.store(true);
    });
  }
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
