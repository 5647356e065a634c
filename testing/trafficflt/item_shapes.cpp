// Stream data items of any shape holding given bytes.

#include "testing/trafficflt/item_shapes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

namespace trafficflt_testing {

namespace {

// The test item: its own table of operations, so that options can leave slots empty.
struct TestItem {
  // header must come first: as_test_item casts an FFDataItem pointer back to the TestItem that
  // begins with it.
  FFDataItem header;
  FFDataItemOps ops;
  // Starts at 1 for the reference test_item hands out. Reaching 0 in test_release deletes the
  // item.
  std::atomic<LONG> references{1};
  std::vector<UCHAR> bytes;
  PieceLedger* ledger;
  TestItemOptions options;
};

TestItem* as_test_item(FFDataItem* item) { return reinterpret_cast<TestItem*>(item); }

LONG test_release(FFDataItem* item) {
  TestItem* test = as_test_item(item);
  const LONG left = --test->references;
  if (left == 0) {
    // Counted in the ledger, so items_created minus items_destroyed gives the items still alive.
    ++test->ledger->items_destroyed;
    delete test;
  }
  return left;
}

NTSTATUS test_add_ref(FFDataItem* item) {
  if (item == nullptr) return STATUS_INVALID_PARAMETER;
  ++as_test_item(item)->references;
  return STATUS_SUCCESS;
}

ULONG64 test_size(FFDataItem* item) { return as_test_item(item)->bytes.size(); }
ULONG test_flags(FFDataItem* item) { return as_test_item(item)->options.flags; }

NTSTATUS test_piece_at(FFDataItem* item, ULONG64 offset, PUCHAR* data, ULONG64* length, FFPieceRelease* release) {
  TestItem* test = as_test_item(item);
  const TestItemOptions& options = test->options;
  // Past fails_from, a failure status is returned as is. STATUS_SUCCESS instead gives a
  // zero-length piece, which still hands out a release record the ledger expects to run.
  if (options.fails_from && offset >= *options.fails_from) {
    if (!NT_SUCCESS(options.failure)) return options.failure;
    *data = test->bytes.data();
    *length = 0;
    *release = test->ledger->hand_out();
    return STATUS_SUCCESS;
  }
  // An offset at or past the end gives end-of-data, so a 10-byte item answers offsets 0 to 9 only.
  if (offset >= test->bytes.size()) return STATUS_FF_END_OF_DATA;
  *data = test->bytes.data() + offset;
  *length = std::min<ULONG64>(test->bytes.size() - offset, options.max_piece);
  *release = test->ledger->hand_out();
  return STATUS_SUCCESS;
}

NTSTATUS test_share(FFDataItem* item, PVOID, FFDataItem** shared) {
  // Sharing hands back the same item with one more reference, not a copy.
  test_add_ref(item);
  *shared = item;
  return STATUS_SUCCESS;
}

// `total` cut at random places into `count` lengths (0 allowed).
std::vector<uint64_t> random_cuts(uint64_t total, uint64_t count, std::mt19937_64& rng) {
  // Marks 0 and total bound the cuts. count-1 random marks between them, sorted, give count
  // lengths summing to total. For total 10, count 3 and marks 7 and 2, the sorted marks 0, 2, 7,
  // 10 give lengths 2, 5, 3.
  std::vector<uint64_t> marks = {0, total};
  std::uniform_int_distribution<uint64_t> anywhere(0, total);
  for (uint64_t i = 1; i < count; ++i) marks.push_back(anywhere(rng));
  std::sort(marks.begin(), marks.end());
  std::vector<uint64_t> lengths;
  for (size_t i = 1; i < marks.size(); ++i) lengths.push_back(marks[i] - marks[i - 1]);
  return lengths;
}

std::vector<UCHAR> random_bytes(uint64_t count, std::mt19937_64& rng) {
  std::vector<UCHAR> bytes(count);
  for (UCHAR& byte : bytes) byte = static_cast<UCHAR>(rng());
  return bytes;
}

}  // namespace

FFPieceRelease PieceLedger::hand_out() {
  // Each piece starts with 0 releases. give_back increments that count, which outstanding and
  // released_twice read.
  pieces_.push_back({this, 0});
  return {give_back, &pieces_.back()};
}

VOID PieceLedger::give_back(PVOID context) { ++static_cast<Piece*>(context)->releases; }

uint64_t PieceLedger::outstanding() const {
  return std::count_if(pieces_.begin(), pieces_.end(), [](const Piece& piece) { return piece.releases == 0; });
}

uint64_t PieceLedger::released_twice() const {
  return std::count_if(pieces_.begin(), pieces_.end(), [](const Piece& piece) { return piece.releases > 1; });
}

ItemRef test_item(std::span<const UCHAR> bytes, PieceLedger& ledger, const TestItemOptions& options) {
  auto* item = new TestItem;
  // Slots for add_ref, flags and piece_at are left null when the options turn them off. Release,
  // size and share are always set.
  item->ops = {test_release,
               options.has_add_ref ? test_add_ref : nullptr,
               test_size,
               options.has_flags ? test_flags : nullptr,
               options.has_piece_at ? test_piece_at : nullptr,
               test_share};
  item->header.ops = &item->ops;
  item->bytes.assign(bytes.begin(), bytes.end());
  item->ledger = &ledger;
  item->options = options;
  ++ledger.items_created;
  return ItemRef(&item->header);
}

ItemRef random_item(std::span<const UCHAR> bytes, std::mt19937_64& rng, int depth, PieceLedger& ledger) {
  // At depth 0 the composite kind is excluded, which ends the recursion.
  const int kinds = depth > 0 ? 3 : 2;
  switch (std::uniform_int_distribution<int>(0, kinds - 1)(rng)) {
    case 0: {
      const uint64_t chunks = std::uniform_int_distribution<uint64_t>(1, 6)(rng);
      return linear_item(bytes, random_cuts(bytes.size(), chunks, rng));
    }
    case 1: {
      TestItemOptions options;
      // max_piece ranges up to one past the size, so sometimes one look-up gives all the bytes. An
      // empty span gives max_piece 1.
      options.max_piece = std::uniform_int_distribution<uint64_t>(1, bytes.size() + 1)(rng);
      return test_item(bytes, ledger, options);
    }
    default:
      break;
  }
  // A composite: the bytes cut into ranges, consecutive ranges grouped onto one source item that
  // holds them with other bytes before, between and after.
  const std::vector<uint64_t> ranges =
      random_cuts(bytes.size(), std::uniform_int_distribution<uint64_t>(1, 5)(rng), rng);
  std::uniform_int_distribution<uint64_t> gap(0, 4);
  std::vector<ItemRef> sources;
  std::vector<ItemRange> pieces;
  uint64_t done = 0;
  for (size_t first = 0; first < ranges.size();) {
    // Each source item takes a random run of at least one consecutive range, so the loop always
    // advances.
    const size_t count = std::uniform_int_distribution<size_t>(1, ranges.size() - first)(rng);
    std::vector<UCHAR> source_bytes;
    std::vector<ItemRange> placed;
    for (size_t i = first; i < first + count; ++i) {
      const std::vector<UCHAR> other = random_bytes(gap(rng), rng);
      source_bytes.insert(source_bytes.end(), other.begin(), other.end());
      // The range starts in the source right after the gap bytes just added. Its item is filled in
      // once the source exists.
      placed.push_back({nullptr, source_bytes.size(), ranges[i]});
      source_bytes.insert(source_bytes.end(), bytes.begin() + done, bytes.begin() + done + ranges[i]);
      done += ranges[i];
    }
    const std::vector<UCHAR> after = random_bytes(gap(rng), rng);
    source_bytes.insert(source_bytes.end(), after.begin(), after.end());
    // The source gets its own random shape, one level shallower, so composites nest.
    sources.push_back(random_item(source_bytes, rng, depth - 1, ledger));
    // Ranges point at the source through get(); sources keeps the ref alive until composite_item
    // is built.
    for (ItemRange& range : placed) range.item = sources.back().get();
    pieces.insert(pieces.end(), placed.begin(), placed.end());
    first += count;
  }
  // done walked bytes front to back, so the ranges in order reproduce bytes exactly.
  return composite_item(pieces);
}

}  // namespace trafficflt_testing
