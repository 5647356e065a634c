// Corbel running with Quillon's double as component 1, installed the first time a test asks for
// it (a test that never does runs without a message server) and removed before Corbel stops.
#pragma once

#include <memory>

#include "km/status.h"
#include "quillon/quillon.h"
#include "testing/corbel/corbel_fixture.h"

namespace corbel_testing {

class CorbelWithQuillonTest : public CorbelTest {
 protected:
  void TearDown() override {
    quillon_.reset();
    CorbelTest::TearDown();
  }

  peers::quillon::Quillon& quillon() {
    if (quillon_ == nullptr) {
      quillon_ = std::make_unique<peers::quillon::Quillon>(peers::quillon::linked_corbel_routines());
      EXPECT_EQ(quillon_->install(), STATUS_SUCCESS);
    }
    return *quillon_;
  }

  // The double when a test has installed it, else null.
  const peers::quillon::Quillon* installed_quillon() const { return quillon_.get(); }

 private:
  std::unique_ptr<peers::quillon::Quillon> quillon_;
};

}  // namespace corbel_testing
