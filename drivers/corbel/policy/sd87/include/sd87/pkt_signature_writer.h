// Builders of the packet-signature base ("USN-PKTSIG"): its summary record (type 64) and the
// items it counts. Its access rules (type 2) are AccessRuleRecord (sd87/access_rule_writer.h),
// which must carry a RuleActions block there:
//
//   ContainerBuilder()
//       .add(AccessRuleRecord().service(u"NDIS_IPS").directions({1}).actions(RuleActionsRecord()))
//       .add(PktSignatureSummaryRecord().items({pkt_signature_item(12)}))
//       .build();
//
// Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <cstdint>
#include <vector>

#include "sd87/writer.h"

namespace sd87::writer {

// A summary item of `length` bytes (at least 37) whose u32 at 32 is `count`; shorter items are
// zeroes that the base does not count.
Bytes pkt_signature_item(uint32_t count, uint32_t length = kPktSignatureSummaryCountedItemSize);

class PktSignatureSummaryRecord : public NamedRecord<PktSignatureSummaryRecord> {
 public:
  static constexpr uint8_t kType = PKT_SIGNATURE_SUMMARY;
  PktSignatureSummaryRecord() : NamedRecord(kLayoutPktSignatureSummary) {}

  PktSignatureSummaryRecord& items(const std::vector<Bytes>& items) {
    array(kPktSignatureSummaryItemsRef, items);
    return *this;
  }
};

}  // namespace sd87::writer
