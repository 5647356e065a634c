/*
 * Acts as a fake FFStream whose ops table the tests can strip of get_param or inject_data_item.
 * get_param counts queries per ID, returns a scripted failure when one is set, and otherwise
 * answers from the stream's direction and addresses. inject_data_item copies each chunk's bytes
 * into injected_ and the record, then returns inject_status_.
 */
#include "testing/smb/test_stream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "stream_items/stream_params.h"

namespace smb_testing {

// Points into `text` without copying, so the string must outlive the view; the length is in bytes,
// so 5 characters give 10.
UNICODE_STRING unicode_view(std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  return {bytes, bytes, text.data()};
}

SmbTestStream::SmbTestStream(const NetAddr& local_address, const NetAddr& remote_address, bool is_inbound)
    : inbound(is_inbound), local(local_address), remote(remote_address), object_{{&ops_}, this} {
  // Fills the ops table, which starts with both callbacks present.
  set_ops();
}

// A null op stands for a stream that lacks that service.
void SmbTestStream::set_ops() {
  ops_.get_param = has_get_param_ ? get_param : nullptr;
  ops_.inject_data_item = has_inject_ ? inject_data_item : nullptr;
}

// STATUS_SUCCESS removes the scripted failure for that ID; any other status is returned by later
// queries.
void SmbTestStream::fail_query(ULONG id, NTSTATUS status) {
  if (status == STATUS_SUCCESS) {
    failures_.erase(id);
  } else {
    failures_[id] = status;
  }
}

void SmbTestStream::lack_get_param() {
  has_get_param_ = false;
  set_ops();
}

void SmbTestStream::lack_inject() {
  has_inject_ = false;
  set_ops();
}

// Returns 0 for an ID never queried.
int SmbTestStream::queries(ULONG id) const {
  const auto found = queries_.find(id);
  return found != queries_.end() ? found->second : 0;
}

NTSTATUS SmbTestStream::get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer) {
  SmbTestStream* self = of(stream);
  // Counts a query before the failure check, so failed queries are counted too.
  ++self->queries_[id];
  if (const auto failure = self->failures_.find(id); failure != self->failures_.end()) return failure->second;
  const stream_items::StreamParams params = {static_cast<UCHAR>(self->inbound ? 1 : 0), self->local, self->remote};
  return stream_items::answer_stream_param(params, id, size, buffer);
}

NTSTATUS SmbTestStream::inject_data_item(FFStream* stream, const FFDataChunk* chunk) {
  SmbTestStream* self = of(stream);
  std::string bytes(chunk->size, '\0');
  // An unreadable chunk fails the test but is still recorded, as zero bytes of its size.
  if (chunk->size != 0 && !NT_SUCCESS(ff_data_read(chunk->item, chunk->offset, bytes.data(), chunk->size, nullptr))) {
    ADD_FAILURE() << "an injected chunk whose bytes cannot be read";
  }
  self->injected_.push_back({chunk->in, chunk->flags, std::move(bytes)});
  self->record_.add_chunk(*chunk);
  // The chunk is recorded even when the scripted status reports failure.
  return self->inject_status_;
}

}  // namespace smb_testing
