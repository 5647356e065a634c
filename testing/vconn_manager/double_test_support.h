// What the doubles' tests share: a kernel with the allocators the doubles use (packets "tcvp",
// work items "tbtw") and every log level on, a transport connection's control that counts what is
// done to it, and addresses.
#pragma once

#include <string>
#include <vector>

#include "common/log.h"
#include "km/status.h"
#include "testing/common/log_mask.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/vconn_manager/fake_control.h"
#include "vconn/vconn.h"

namespace vconn_double_testing {

class DoubleTest : public mem_testing::MemUtilsTest {
 protected:
  void SetUp() override {
    MemUtilsTest::SetUp();
    common_testing::set_log_mask(0x3F);
  }
  void TearDown() override {
    common_testing::set_log_mask(0);
    MemUtilsTest::TearDown();
  }
  std::vector<const char*> more_items() const override { return {"tcvp", "tbtw"}; }

  size_t lines_containing(const std::string& text) const {
    return corbel_testing::count_lines_containing(debug_lines(), text);
  }
};

using vconn_testing::FakeControl;
using vconn_testing::Injected;

// Addresses and a client to create connections with.
inline NetAddr address(UCHAR last, USHORT port) {
  NetAddr addr = {};
  addr.address[0] = last;
  addr.address[3] = 10;
  addr.protocol = 6;
  addr.port = port;
  addr.family = kNetAddrFamilyIPv4;
  return addr;
}

inline const NetAddr kLocal = address(1, 49152);
inline const NetAddr kRemote = address(2, 443);

inline ConnClientInfo client(ULONG pid) {
  ConnClientInfo info = {};
  info.filled = 1;
  info.process_id = pid;
  return info;
}

}  // namespace vconn_double_testing
