// The IDS signature bases under concurrent use: reloads that swap the current object while other
// threads take and read it.

#include <gtest/gtest.h>

#include <atomic>

#include "policy/signatures/bases/ids_sig_bases.h"
#include "ids_sig_bases_test_support.h"
#include "km/status.h"
#include "sd87/writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/kernel/background_thread.h"

namespace {

using namespace ids_bases_testing;
using sd87::writer::ContainerBuilder;

class IDSSigBasesConcurrencyTest : public corbel_testing::CorbelTest {};

// Reloads alternate between two blobs and an empty base while readers take the current object:
// each object a reader holds is whole (an empty one, or one base with its signatures and slots),
// and stays so until the reader lets it go.
TEST_F(IDSSigBasesConcurrencyTest, ReadersSeeWholeObjectsWhileReloadsSwapThem) {
  const Bytes first = ContainerBuilder().add(base_with({{kIDSBaseAllSlots, 0}})).build();
  const Bytes second = ContainerBuilder().add(base_with({{0, 1}, {1, 0}})).build();
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  const auto read = [&] {
    while (!done.load()) {
      Current current;
      if (current.bases == nullptr) continue;
      if (current.bases->count == 0) continue;
      const IDSSigBase* base = current.bases->bases[0];
      if (current.bases->count != 1 || base->signature_count != 2 || base->automata[0] == nullptr ||
          base->automata[1] == nullptr) {
        faults.fetch_add(1);
      }
    }
  };
  {
    testing_support::BackgroundThread reader_a(read);
    testing_support::BackgroundThread reader_b(read);
    testing_support::BackgroundThread reloader([&] {
      for (int round = 0; round < 20; ++round) {
        if (load(round % 2 == 0 ? kFirstName : kSecondName, round % 2 == 0 ? first : second) != STATUS_SUCCESS) {
          faults.fetch_add(1);
        }
        if (round % 5 == 4 && IDSSigBases_Reload(nullptr, FALSE) != STATUS_SUCCESS) faults.fetch_add(1);
      }
      done.store(true);
    });
  }
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
