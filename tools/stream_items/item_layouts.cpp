/*
 * Builds test items through the traffic filter's buffer and composite routines, turning each
 * failing status into a runtime_error via check. Each new item is wrapped in an ItemRef as soon as
 * it is created, so a throw during building releases the partial item. composite_over_copy makes
 * one padded linear item and cuts all its composite ranges from that single item.
 */
#include "stream_items/item_layouts.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace stream_items {
namespace {

void check(NTSTATUS status, const char* what) {
  if (!NT_SUCCESS(status)) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(status));
}

}  // namespace

ItemRef& ItemRef::operator=(ItemRef&& other) noexcept {
  if (this != &other) {
    // The self-assignment guard stops reset from dropping the very reference about to be kept.
    reset();
    item_ = other.item_;
    other.item_ = nullptr;
  }
  return *this;
}

FFDataItem* ItemRef::release() {
  FFDataItem* item = item_;
  item_ = nullptr;
  return item;
}

void ItemRef::reset() {
  if (item_ != nullptr) item_->ops->release(item_);
  item_ = nullptr;
}

ItemRef linear_item(std::span<const UCHAR> bytes, std::span<const uint64_t> chunks) {
  FFDataItem* created = nullptr;
  check(ff_data_buf_create(&created), "ff_data_buf_create");
  // Wrapping the item at once means every later throw releases it.
  ItemRef item(created);
  uint64_t done = 0;
  for (uint64_t length : chunks) {
    // Compared against the remaining bytes rather than as done + length, so a huge length cannot
    // wrap the sum.
    if (length > bytes.size() - done) throw std::runtime_error("the chunks are longer than the bytes");
    PUCHAR chunk = nullptr;
    check(ff_data_buf_alloc_back(item.get(), length, &chunk), "ff_data_buf_alloc_back");
    // A zero-length chunk is still allocated but nothing is copied into it.
    if (length != 0) std::memcpy(chunk, bytes.data() + done, length);
    done += length;
  }
  if (done != bytes.size()) throw std::runtime_error("the chunks are shorter than the bytes");
  return item;
}

ItemRef composite_item(std::span<const ItemRange> ranges) {
  FFDataItem* created = nullptr;
  check(ff_data_comp_create(&created), "ff_data_comp_create");
  ItemRef item(created);
  for (const ItemRange& range : ranges) {
    check(ff_data_comp_push_back(item.get(), range.item, range.offset, range.length), "ff_data_comp_push_back");
  }
  return item;
}

ItemRef composite_over_copy(std::span<const UCHAR> bytes, uint64_t pieces, uint64_t margin) {
  // Margins of 0xA5 in front and 0x5A behind show up if a range reads outside the bytes.
  std::vector<UCHAR> padded(margin, 0xA5);
  padded.insert(padded.end(), bytes.begin(), bytes.end());
  padded.resize(padded.size() + margin, 0x5A);
  const uint64_t whole[] = {padded.size()};
  ItemRef source = linear_item(padded, whole);
  std::vector<ItemRange> ranges;
  // Every piece but the last has `base` bytes, and the last takes the rest. For example, 10 bytes
  // in 3 pieces gives lengths 3, 3 and 4 at margin + 0, + 3 and + 6.
  const uint64_t base = bytes.size() / pieces;
  for (uint64_t i = 0, at = 0; i < pieces; ++i) {
    const uint64_t length = i + 1 < pieces ? base : bytes.size() - at;
    ranges.push_back({source.get(), margin + at, length});
    at += length;
  }
  return composite_item(ranges);
}

}  // namespace stream_items
