// The HTTP stream handler's harness.

#include "testing/http/http_harness.h"

#include <cstring>
#include <numeric>

#include "corbel/components.h"
#include "testing/sd87/net_addr.h"
#include "trafficflt/ff_data.h"

namespace http_testing {

// The ops table every TestStream's object_ points at; get_param and inject receive only the
// FFStream pointer and reach the TestStream back through of().
const FFStreamOps TestStream::kOps = {TestStream::get_param, TestStream::inject};

// object_ holds the FFStream first and the owner pointer second, which is what lets of() cast a
// stream pointer back to Object and read self.
TestStream::TestStream()
    : local(sd87_testing::net_addr("10.0.0.1", 40000, 6)),
      remote(sd87_testing::net_addr("192.0.2.7", 80, 6)),
      object_{{&kOps}, this} {}

// Copies a parameter only when size is exactly its length: asking for the local address with
// sizeof(NetAddr) + 1 gives STATUS_INVALID_BUFFER_SIZE and copies nothing. failing_param is
// checked before the switch, so even a known id answers STATUS_NOT_FOUND.
NTSTATUS TestStream::get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer) {
  TestStream* self = of(stream);
  if (id == self->failing_param) return STATUS_NOT_FOUND;
  const void* source = nullptr;
  ULONG64 wanted = 0;
  switch (id) {
    case kFFStreamParamIsInbound:
      source = &self->inbound;
      wanted = sizeof(self->inbound);
      break;
    case kFFStreamParamLocalAddr:
      source = &self->local;
      wanted = sizeof(NetAddr);
      break;
    case kFFStreamParamRemoteAddr:
      source = &self->remote;
      wanted = sizeof(NetAddr);
      break;
    case kFFStreamParamClientInfo:
      source = &self->client;
      wanted = sizeof(ConnClientInfo);
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (size < wanted) return STATUS_BUFFER_TOO_SMALL;
  if (size > wanted) return STATUS_INVALID_BUFFER_SIZE;
  std::memcpy(buffer, source, wanted);
  return STATUS_SUCCESS;
}

// Records direction, flags and the chunk's bytes read from its item at its offset, or
// "<unreadable>" when the read fails. inject_status is returned in every case, so a failing
// injection is still recorded.
NTSTATUS TestStream::inject(FFStream* stream, const FFDataChunk* chunk) {
  TestStream* self = of(stream);
  std::string bytes(chunk->size, '\0');
  if (ff_data_read(chunk->item, chunk->offset, bytes.data(), chunk->size, nullptr) != STATUS_SUCCESS) {
    bytes = "<unreadable>";
  }
  self->injected.push_back({chunk->in, chunk->flags, bytes});
  return self->inject_status;
}

// context_ stays 0 unless creation succeeds with kFFCreateHandle; every send checks context_, so a
// stream the handler did not take is never fed.
HttpConnection::HttpConnection(const FFStreamHandler* handler, TestStream& stream)
    : handler_(handler), stream_(stream) {
  ULONG action = 0;
  ULONG64 context = 0;
  create_status_ = handler_->callbacks->on_stream_create(handler_, stream_.stream(), 0, &action, &context);
  if (create_status_ == STATUS_SUCCESS && action == kFFCreateHandle) context_ = context;
}

HttpConnection::~HttpConnection() { close(); }

// Zeroing context_ makes a second close, or the destructor after close, do nothing.
void HttpConnection::close() {
  if (context_ == 0) return;
  handler_->callbacks->on_stream_close(handler_, stream_.stream(), context_);
  context_ = 0;
}

std::string HttpConnection::held(bool in) const {
  return std::accumulate(pending_[in].begin(), pending_[in].end(), std::string());
}

// status starts as failure_, so an empty piece list, or a connection already failed or never
// created, returns failure_ without calling the handler.
NTSTATUS HttpConnection::send(bool in, const std::vector<std::string>& pieces) {
  NTSTATUS status = failure_;
  for (const std::string& piece : pieces) {
    if (failure_ != STATUS_SUCCESS || context_ == 0) break;
    pending_[in].push_back(piece);
    status = call(in);
  }
  return status;
}

NTSTATUS HttpConnection::send_together(bool in, const std::vector<std::string>& pieces) {
  if (failure_ != STATUS_SUCCESS || context_ == 0) return failure_;
  pending_[in].insert(pending_[in].end(), pieces.begin(), pieces.end());
  return call(in);
}

NTSTATUS HttpConnection::send_end(bool in, const std::string& bytes, ULONG flags) {
  if (failure_ != STATUS_SUCCESS || context_ == 0) return failure_;
  pending_[in].push_back(bytes);
  return call(in, flags);
}

// Each pass sends everything held as one chunk. Example: "GET " and "/ HTTP" held (10 bytes),
// success with bytes 4 and a permitting action: "GET " is passed, "/ HTTP" stays as one piece and
// the loop calls again with 6 bytes.
NTSTATUS HttpConnection::call(bool in, ULONG flags) {
  const bool ended = (flags & kFFChunkEndFlags) != 0;
  for (;;) {
    FFDataItem* item = nullptr;
    if (ff_data_buf_create(&item) != STATUS_SUCCESS) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG64 total = 0;
    // Empty pieces add no item piece, though they stay in pending_.
    for (const std::string& piece : pending_[in]) {
      if (piece.empty()) continue;
      PUCHAR data = nullptr;
      ff_data_buf_alloc_back(item, piece.size(), &data);
      std::memcpy(data, piece.data(), piece.size());
      total += piece.size();
    }
    const FFDataChunk chunk = {static_cast<UCHAR>(in ? 1 : 0), flags, item, 0, total};
    // 0xEE marks outputs the handler left unset.
    ULONG action = 0xEE;
    ULONG64 bytes = 0xEE;
    const NTSTATUS status =
        handler_->callbacks->on_stream_data_item(handler_, stream_.stream(), context_, &chunk, &action, &bytes);
    item->ops->release(item);
    answers_.push_back(status);
    // A handler that waits at its direction's end has the rest passed.
    const auto pass_rest_at_end = [&] {
      if (!ended) return;
      passed_[in] += held(in);
      pending_[in].clear();
    };
    // On "more data" everything stays held, unless the direction ended; then it is all passed.
    if (status == STATUS_FF_MORE_DATA) {
      pass_rest_at_end();
      return status;
    }
    // A failure leaves the held data in place and stops every later send through failure_.
    if (status != STATUS_SUCCESS) {
      failure_ = status;
      return status;
    }
    const std::string all = held(in);
    // The min keeps a count larger than what was sent from taking more than is held.
    const size_t done = static_cast<size_t>(std::min<ULONG64>(bytes, total));
    (action == kFFDataBlock ? blocked_[in] : passed_[in]) += all.substr(0, done);
    pending_[in].clear();
    if (done < all.size()) pending_[in].push_back(all.substr(done));
    // A success that takes no bytes ends the loop; the held data then waits for the next send, or
    // passes when the direction ended.
    if (done == 0) pass_rest_at_end();
    if (done == 0 || pending_[in].empty()) return status;
  }
}

// The outputs are preset to 0xEE so a test sees which of them the handler wrote.
NTSTATUS create(const FFStreamHandler& handler, TestStream& stream, ULONG* action, ULONG64* context) {
  *action = 0xEE;
  *context = 0xEE;
  return handler.callbacks->on_stream_create(&handler, stream.stream(), 0, action, context);
}

// When the status query fails, the preset 0xFF is never returned; COMPONENT_UNLOADED is.
ULONG status_of(FFProxyComponent& component) {
  ULONG status = 0xFF;
  if (!NT_SUCCESS(Component_Mgmt_Get_Status(&component.descriptor, &status))) return COMPONENT_UNLOADED;
  return status;
}

}  // namespace http_testing
