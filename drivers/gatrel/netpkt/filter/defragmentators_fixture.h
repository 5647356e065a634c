// The packet filter's tests with a pair of defragmentators over the stand-in adapter, as an adapter
// owns them: the per-frame processing hands them the fragments it stops.
#pragma once

#include <gtest/gtest.h>

#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/defrag/defragmentation.h"

namespace packet_filter_testing {

template <typename Base>
class WithDefragmentators : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    DefragmentatorSettings settings;
    DefragmentatorSettings_Init(&this->adapter(), FALSE, &settings);
    ASSERT_EQ(IPv4Defragmentator_Create(&defragmentators_.ipv4, &settings), STATUS_SUCCESS);
    ASSERT_EQ(IPv6Defragmentator_Create(&defragmentators_.ipv6, &settings), STATUS_SUCCESS);
  }
  void TearDown() override {
    IPv4Defragmentator_Destroy(&defragmentators_.ipv4);
    IPv6Defragmentator_Destroy(&defragmentators_.ipv6);
    Base::TearDown();
  }

  NetPktDefragmentators defragmentators_ = {};
};

}  // namespace packet_filter_testing
