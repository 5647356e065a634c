/*
 * A stream handler whose answers a test scripts. Its static callbacks find the owning object from
 * the handler pointer. Create and data calls take one-shot answers from a queue first, then a
 * standing answer, or for data a function. Streams created, contexts accepted, data calls and
 * closes per context are recorded under one mutex, so a test can read them from another thread.
 */
#include "testing/stream_harness/scripted_handler.h"

#include <stdexcept>

namespace stream_testing {

const FFStreamHandlerCallbacks ScriptedHandler::kCallbacks = {
    ScriptedHandler::on_stream_create, ScriptedHandler::on_stream_close, ScriptedHandler::on_stream_data_item};

ScriptedHandler::ScriptedHandler(std::string name, ULONG64 order_key)
    : name_(std::move(name)), descriptor_{{name_.c_str(), &kFFStreamTrafficGuid, order_key, &kCallbacks}, this} {}

ScriptedHandler* ScriptedHandler::of(const FFStreamHandler* handler) {
  // The handler the callbacks receive begins a Descriptor, and the owning object follows it there.
  return reinterpret_cast<const Descriptor*>(handler)->owner;
}

void ScriptedHandler::create_next(const CreateAnswer& answer) {
  std::lock_guard lock(mutex_);
  create_queue_.push_back(answer);
}

void ScriptedHandler::answer_creates(const CreateAnswer& answer) {
  std::lock_guard lock(mutex_);
  create_standing_ = answer;
}

void ScriptedHandler::data_next(std::vector<DataAnswer> answers) {
  std::lock_guard lock(mutex_);
  data_queue_.insert(data_queue_.end(), answers.begin(), answers.end());
}

void ScriptedHandler::answer_data(const DataAnswer& answer) {
  std::lock_guard lock(mutex_);
  data_standing_ = answer;
  // Setting a standing answer cancels any answer_data_with function.
  data_function_ = nullptr;
}

void ScriptedHandler::answer_data_with(std::function<DataAnswer(const DataCall&)> answer) {
  std::lock_guard lock(mutex_);
  // The function is consulted only while no one-shot data answer is queued.
  data_function_ = std::move(answer);
}

void ScriptedHandler::on_data_call(std::function<void(const DataCall&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<FFStream*> ScriptedHandler::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::vector<ULONG64> ScriptedHandler::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::vector<DataCall> ScriptedHandler::data_calls() const {
  std::lock_guard lock(mutex_);
  return data_calls_;
}

size_t ScriptedHandler::data_call_count() const {
  std::lock_guard lock(mutex_);
  return data_call_count_;
}

std::map<ULONG64, int> ScriptedHandler::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

int ScriptedHandler::closes_of(ULONG64 context) const {
  std::lock_guard lock(mutex_);
  auto found = closes_.find(context);
  return found == closes_.end() ? 0 : found->second;
}

size_t ScriptedHandler::open_streams() const {
  std::lock_guard lock(mutex_);
  size_t open = 0;
  // Counts accepted contexts that have no close yet. A context closed twice still counts as closed
  // once.
  for (ULONG64 context : accepted_) open += closes_.count(context) == 0 ? 1 : 0;
  return open;
}

NTSTATUS ScriptedHandler::on_stream_create(const FFStreamHandler* handler, FFStream* stream, ULONG, ULONG* action,
                                           ULONG64* context) {
  ScriptedHandler* self = of(handler);
  std::lock_guard lock(self->mutex_);
  self->created_.push_back(stream);
  // One-shot answers win; the standing answer applies once the queue is empty.
  CreateAnswer answer = self->create_standing_;
  if (!self->create_queue_.empty()) {
    answer = self->create_queue_.front();
    self->create_queue_.pop_front();
  }
  // A failing status leaves action and context untouched and uses up no context number.
  if (!NT_SUCCESS(answer.status)) return answer.status;
  *action = answer.action;
  *context = ++self->next_context_;
  // Only handling actions count as accepted, so open_streams ignores declined streams even though
  // they got a context.
  if (answer.action == kFFCreateHandle || answer.action == kFFCreateHandleAbsorbing) {
    self->accepted_.push_back(*context);
  }
  return answer.status;
}

NTSTATUS ScriptedHandler::on_stream_close(const FFStreamHandler* handler, FFStream*, ULONG64 context) {
  ScriptedHandler* self = of(handler);
  std::lock_guard lock(self->mutex_);
  ++self->closes_[context];
  return STATUS_SUCCESS;
}

NTSTATUS ScriptedHandler::on_stream_data_item(const FFStreamHandler* handler, FFStream* stream, ULONG64 context,
                                              const FFDataChunk* chunk, ULONG* action, ULONG64* bytes) {
  ScriptedHandler* self = of(handler);
  // The chunk's bytes are copied before the lock is taken, so the hook and the answer function see
  // a plain string.
  DataCall call{stream, context, chunk->in, chunk->flags, chunk->size, std::string(chunk->size, '\0')};
  if (chunk->size > 0 && ff_data_read(chunk->item, chunk->offset, call.bytes.data(), chunk->size, nullptr) != 0) {
    throw std::runtime_error("a chunk's bytes could not be read");
  }
  // Hook, function and answer are copied out under the lock and run after it is released, so they
  // can call this object's getters without locking its mutex twice.
  std::function<void(const DataCall&)> hook;
  std::function<DataAnswer(const DataCall&)> function;
  std::optional<DataAnswer> answer;
  {
    std::lock_guard lock(self->mutex_);
    ++self->data_call_count_;
    if (self->keep_data_calls_) self->data_calls_.push_back(call);
    hook = self->hook_;
    if (!self->data_queue_.empty()) {
      answer = self->data_queue_.front();
      self->data_queue_.pop_front();
    } else if (!self->data_function_) {
      answer = self->data_standing_;
    } else {
      function = self->data_function_;
    }
  }
  if (hook) hook(call);
  if (!answer) answer = function(call);
  if (answer->inject) {
    FFDataItem* item = nullptr;
    PUCHAR data = nullptr;
    if (ff_data_buf_create(&item) != STATUS_SUCCESS ||
        (!answer->inject->empty() && ff_data_buf_alloc_back(item, answer->inject->size(), &data) != STATUS_SUCCESS)) {
      throw std::runtime_error("no item to inject");
    }
    if (data != nullptr) std::copy(answer->inject->begin(), answer->inject->end(), data);
    // The injected chunk goes in the same direction as the chunk being answered and covers the
    // whole new buffer from offset 0.
    const FFDataChunk injected = {chunk->in, answer->inject_flags, item, 0, answer->inject->size()};
    NTSTATUS status = stream->ops->inject_data_item(stream, &injected);
    // This releases the reference from ff_data_buf_create. A failed injection is returned before
    // action and bytes are set.
    item->ops->release(item);
    if (!NT_SUCCESS(status)) return status;
  }
  *action = answer->action;
  *bytes = answer->bytes.value_or(chunk->size);
  // Without an explicit byte count the whole chunk is reported: a 1460-byte chunk gives *bytes =
  // 1460.
  return answer->status;
}

}  // namespace stream_testing
