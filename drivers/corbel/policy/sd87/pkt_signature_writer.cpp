// The packet-signature base's summary items.

#include "sd87/pkt_signature_writer.h"

namespace sd87::writer {

Bytes pkt_signature_item(uint32_t count, uint32_t length) {
  Bytes item(length);
  if (length >= kPktSignatureSummaryCountedItemSize) write_le32(item.data() + kPktSignatureSummaryCountOffset, count);
  return item;
}

}  // namespace sd87::writer
