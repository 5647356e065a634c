// What the packet pipeline's tests share: Gatrel loaded for every case.
#pragma once

#include <gtest/gtest.h>

#include "km/status.h"
#include "settings/gatrel_test_support.h"

namespace netpkt_testing {

class NetPktTest : public gatrel_testing::GatrelTest {
 protected:
  void SetUp() override {
    GatrelTest::SetUp();
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  }
};

}  // namespace netpkt_testing
