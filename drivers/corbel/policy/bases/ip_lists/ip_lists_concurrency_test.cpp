// The IP lists under concurrent use: checks at DISPATCH_LEVEL on several threads while reloads
// replace the base they took.

#include <gtest/gtest.h>

#include <atomic>

#include "policy/bases/ip_lists/ip_lists.h"
#include "ip_lists_test_support.h"
#include "km/irql.h"
#include "km/status.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/kernel/background_thread.h"

namespace {

using namespace ip_lists_testing;

class IPBlackWhiteListsConcurrencyTest : public corbel_testing::CorbelTest {};

// Reloads alternate between two blobs that list the same addresses, a disabled reload that empties
// the base, and a refused blob; each base a checker holds answers as a loaded or an empty base
// does, and stays whole until the checker lets it go.
TEST_F(IPBlackWhiteListsConcurrencyTest, ChecksAtDispatchLevelSeeWholeBasesWhileReloadsReplaceThem) {
  const Bytes loaded = black_and_white_blob();
  const Bytes refused = ContainerBuilder().add(IPListRecord()).add(18, IPListRecord()).build();
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::atomic<int> checks{0};
  const auto read = [&] {
    while (!done.load()) {
      Current current;
      KIRQL previous = 0;
      KeRaiseIrql(DISPATCH_LEVEL, &previous);
      const bool lists = current.base != nullptr && current.base->entry_count != 0;
      const IPBlackWhiteListEntry* entry = nullptr;
      const ULONG black = check(current.base, "198.51.100.9", nullptr, &entry);
      const ULONG white = check(current.base, "2001:db8::1");
      const ULONG neither = check(current.base, "203.0.113.1");
      const BOOLEAN allowed_black = allowed(current.base, "192.0.2.1");
      KeLowerIrql(previous);
      const bool right =
          lists ? black == kIPListBlackListed && entry == &current.base->entries[0] && white == kIPListWhiteListed &&
                      allowed_black == FALSE
                : black == kIPListNotListed && entry == nullptr && white == kIPListNotListed && allowed_black == TRUE;
      if (!right || neither != kIPListNotListed) faults.fetch_add(1);
      checks.fetch_add(1);
    }
  };
  {
    testing_support::BackgroundThread checker_a(read);
    testing_support::BackgroundThread checker_b(read);
    testing_support::BackgroundThread checker_c(read);
    testing_support::BackgroundThread reloader([&] {
      for (int round = 0; round < 20; ++round) {
        publish(round % 2 == 0 ? kFirstName : kSecondName, loaded);
        if (IPBlackWhiteLists_Reload(nullptr, TRUE) != STATUS_SUCCESS) faults.fetch_add(1);
        publish(kRefusedName, refused);
        if (IPBlackWhiteLists_Reload(nullptr, TRUE) != STATUS_UNSUCCESSFUL) faults.fetch_add(1);
        if (round % 5 == 4 && IPBlackWhiteLists_Reload(nullptr, FALSE) != STATUS_SUCCESS) faults.fetch_add(1);
      }
      done.store(true);
    });
  }
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(checks.load(), 0);
}

}  // namespace
