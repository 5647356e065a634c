// The fixture of a packet transform's tests: Gatrel loaded before each test, and the transform's
// sending side and its receiving side (the header's parse, then the check) over a packet with an
// association's context.
#pragma once

#include <gtest/gtest.h>

#include "km/status.h"
#include "netpkt/filter/packet_filter.h"
#include "settings/gatrel_test_support.h"
#include "testing/associations/transform_packets.h"

namespace association_testing {

struct TransformRoutines {
  NTSTATUS (*send)(PVOID packet, FilteringContext* filtering);
  NTSTATUS (*parse)(FilteringContext* filtering, ULONG* stop_code);
  NTSTATUS (*check)(PVOID packet, FilteringContext* filtering);
};

template <const TransformRoutines& kTransform>
class TransformTest : public gatrel_testing::GatrelTest {
 protected:
  void SetUp() override {
    GatrelTest::SetUp();
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  }

  // The transform applied to an outgoing packet with the association.
  static NTSTATUS send(const TransformPacket& packet, SecurityAssociation* association) {
    FilteringContext filtering = filtering_for(packet, association);
    return kTransform.send(packet.get(), &filtering);
  }

  // Parse and check of a received packet with the association; the context goes on.
  static NTSTATUS receive(const TransformPacket& packet, SecurityAssociation* association,
                          FilteringContext* filtering) {
    *filtering = filtering_for(packet, association);
    ULONG stop_code = 0;
    const NTSTATUS status = kTransform.parse(filtering, &stop_code);
    EXPECT_EQ(stop_code, 0u);
    return NT_SUCCESS(status) ? kTransform.check(packet.get(), filtering) : status;
  }
};

}  // namespace association_testing
