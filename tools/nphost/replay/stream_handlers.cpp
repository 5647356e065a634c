/*
 * Registers one Gatrel stream handler per replay line through the image's HostedStreamHandler
 * routine. Each registration is a Descriptor whose first member is the FFStreamHandler Gatrel
 * receives, so the static callbacks cast back to find their Handler. Every new stream gets the
 * next context number. A replace line blocks each chunk of its direction, and on a stream's first
 * such chunk it injects its text as a TextItem, a one-piece reference-counted data item. The
 * context stays in `replaced` until the stream closes, so the text goes out once per stream.
 */
#include "stream_handlers.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include "output/report.h"

namespace nphost {
namespace {

// A stream data item over bytes of nphost's own (trafficflt/ff_data.h), for an injection: one
// piece, reference-counted, freed with its last reference.
struct TextItem {
  // The first member, so the FFDataItem pointer handed out is the item's own address and casts
  // back.
  FFDataItem header;
  // Starts at 1 for the creator's reference.
  std::atomic<LONG> references;
  std::string bytes;
};

TextItem* text_item(FFDataItem* item) { return reinterpret_cast<TextItem*>(item); }

// Returns the references left and deletes the item when none remain.
LONG text_release(FFDataItem* item) {
  const LONG left = --text_item(item)->references;
  if (left == 0) delete text_item(item);
  return left;
}

NTSTATUS text_add_ref(FFDataItem* item) {
  if (item == nullptr) return STATUS_INVALID_PARAMETER;
  ++text_item(item)->references;
  return STATUS_SUCCESS;
}

ULONG64 text_size(FFDataItem* item) { return text_item(item)->bytes.size(); }

ULONG text_flags(FFDataItem*) { return kFFDataAllFlags; }

// The whole text is a single piece: from `offset` to its end, with no release routine set. For a
// 10-byte text at offset 4 this gives 6 bytes from data+4; an offset at or past the end is end of
// data.
NTSTATUS text_piece_at(FFDataItem* item, ULONG64 offset, PUCHAR* data, ULONG64* length, FFPieceRelease*) {
  std::string& bytes = text_item(item)->bytes;
  if (offset >= bytes.size()) return STATUS_FF_END_OF_DATA;
  *data = reinterpret_cast<PUCHAR>(bytes.data()) + offset;
  *length = bytes.size() - offset;
  return STATUS_SUCCESS;
}

// Shares by handing back the same item with one more reference, not a copy.
NTSTATUS text_share(FFDataItem* item, PVOID, FFDataItem** shared) {
  text_add_ref(item);
  *shared = item;
  return STATUS_SUCCESS;
}

const FFDataItemOps kTextItemOps = {text_release, text_add_ref, text_size, text_flags, text_piece_at, text_share};

}  // namespace

struct StreamHandlers::Handler {
  // What Gatrel is given: the descriptor, through which the callbacks find their handler.
  struct Descriptor {
    FFStreamHandler handler;
    Handler* owner;
  };
  Descriptor descriptor;
  StreamHandlerLine line;
  std::mutex mutex;
  ULONG64 next_context = 0;
  std::set<ULONG64> replaced;  // the streams whose text went out

  // Valid because `handler` is the first member of Descriptor.
  static Handler* of(const FFStreamHandler* handler) { return reinterpret_cast<const Descriptor*>(handler)->owner; }

  // Numbers streams 1, 2, … under the mutex that close and data callbacks also take.
  static NTSTATUS on_stream_create(const FFStreamHandler* handler, FFStream*, ULONG, ULONG* action,
                                   ULONG64* context) {
    Handler* self = of(handler);
    std::lock_guard lock(self->mutex);
    *action = kFFCreateHandle;
    *context = ++self->next_context;
    return STATUS_SUCCESS;
  }

  static NTSTATUS on_stream_close(const FFStreamHandler* handler, FFStream*, ULONG64 context) {
    Handler* self = of(handler);
    std::lock_guard lock(self->mutex);
    // Forgetting the closed stream keeps `replaced` from growing.
    self->replaced.erase(context);
    return STATUS_SUCCESS;
  }

  static NTSTATUS on_stream_data_item(const FFStreamHandler* handler, FFStream* stream, ULONG64 context,
                                      const FFDataChunk* chunk, ULONG* action, ULONG64* bytes) {
    Handler* self = of(handler);
    *bytes = chunk->size;
    *action = kFFDataPermit;
    // Permit lines, and replace lines in the other direction, let the chunk through.
    if (self->line.kind != StreamHandlerLine::Kind::kReplace || (chunk->in != 0) != self->line.inbound) {
      return STATUS_SUCCESS;
    }
    *action = kFFDataBlock;
    {
      std::lock_guard lock(self->mutex);
      // Already injected on this stream: the chunk is still blocked, but nothing is injected
      // again.
      if (!self->replaced.insert(context).second) return STATUS_SUCCESS;
    }
    auto* item = new TextItem{{&kTextItemOps}, 1, self->line.text};
    const FFDataChunk injected = {chunk->in, 0, &item->header, 0, item->bytes.size()};
    const NTSTATUS status = stream->ops->inject_data_item(stream, &injected);
    // Drops this function's reference; the item outlives it only through references the stream
    // took.
    text_release(&item->header);
    return status;
  }
};

namespace {
const FFStreamHandlerCallbacks kCallbacks = {StreamHandlers::Handler::on_stream_create,
                                             StreamHandlers::Handler::on_stream_close,
                                             StreamHandlers::Handler::on_stream_data_item};
}  // namespace

StreamHandlers::StreamHandlers(const DriverImage& gatrel, const std::vector<StreamHandlerLine>& lines)
    : register_(lines.empty() ? nullptr : gatrel.routine<decltype(HostedStreamHandler)>("HostedStreamHandler")) {
  for (const StreamHandlerLine& line : lines) {
    auto handler = std::make_unique<Handler>();
    handler->line = line;
    handler->descriptor = {{line.kind == StreamHandlerLine::Kind::kReplace ? "nphost replace" : "nphost permit",
                            nullptr, kFFHandlerOrderKey, &kCallbacks},
                           handler.get()};
    // A second argument of 1 registers; 0, in unregister_all, unregisters.
    const NTSTATUS status = register_(&handler->descriptor.handler, 1);
    if (!NT_SUCCESS(status)) {
      // The destructor does not run when the constructor throws, so handlers registered before are
      // unregistered here; the refused one was never counted.
      unregister_all();
      throw std::runtime_error("the stream handler of line " + std::to_string(line.line) + " is refused: " +
                               status_text(status));
    }
    handlers_.push_back(std::move(handler));
    ++registered_;
  }
}

StreamHandlers::~StreamHandlers() { unregister_all(); }

// Decrements first, so the index names the last registered handler and the count stays true.
void StreamHandlers::unregister_all() {
  while (registered_ > 0) {
    --registered_;
    register_(&handlers_[registered_]->descriptor.handler, 0);
  }
}

}  // namespace nphost
