// The Quillon double: its registration as component 1 and the user-control routine that records
// and answers Corbel's messages. The routine runs on each sender's thread, for several senders at
// once. Code-0 answers that take time block there through stand-in waits, so virtual time sees
// the sender waiting; code-1 replies that take time come from a timer's DPC or from the test's
// release, both completing the sender's block under the double's lock.

#include "quillon/quillon.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "km/km.h"
#include "peers/corbel_lookup.h"

namespace peers::quillon {

namespace {

// The double Corbel's calls reach: one per process, as there is one component 1.
std::atomic<Quillon*> installed_double{nullptr};

// The first ULONG of a response buffer is its size field; memcpy tolerates an unaligned buffer.
ULONG read_size_field(const void* response) {
  ULONG size;
  std::memcpy(&size, response, sizeof size);
  return size;
}

// deliver and send_async reject a size field below 4, so room never underflows. With response_size
// 24, a 20-byte payload fills the buffer, and a 30-byte one is cut to 20.
void write_payload(PVOID response, ULONG response_size, const std::vector<UCHAR>& payload) {
  const size_t room = response_size - sizeof(ULONG);
  std::copy_n(payload.begin(), std::min(room, payload.size()), static_cast<UCHAR*>(response) + sizeof(ULONG));
}

// The reply of a code-1 waiter, in the order its block asks for: the reply buffer and status,
// then the arrival flag and the event, and clearing `waiter_active` as the last touch.
void write_reply(KmToUmTransportBlock& block, ULONG response_size, const Answer& answer) {
  // A failure sets only the status; the reply buffer keeps what the sender put there.
  if (answer.mode == Answer::Mode::failure) {
    block.reply_status = answer.status;
  } else {
    write_payload(block.reply, response_size, answer.payload);
    // wrong_size writes its size field after the payload, overwriting the sender's.
    if (answer.mode == Answer::Mode::wrong_size) std::memcpy(block.reply, &answer.size_field, sizeof answer.size_field);
    block.reply_status = STATUS_SUCCESS;
  }
  InterlockedExchange(&block.reply_arrived, 1);
  KeSetEvent(&block.reply_event, IO_NO_INCREMENT, FALSE);
  InterlockedExchange8(&block.waiter_active, 0);
}

}  // namespace

// A sender parked by a held answer; it lives on the sender's stack until `released` is set.
struct Quillon::Parked {
  KEVENT released;
  Answer answer;
};

// A code-1 reply due after a delay: its timer's DPC completes the waiter if it is still kept.
struct Quillon::LateReply {
  // Owned by late_. Its address is the DPC context, so it must outlive the timer; the destructor
  // cancels and flushes before it frees any.
  KTIMER timer;
  KDPC dpc;
  Quillon* quillon;
  KmToUmTransportBlock* block;
  ULONG64 number;
  Answer answer;

  // complete_waiter compares the message number, so a reply that comes due for a block now reused
  // by a later send does nothing.
  static VOID due(KDPC*, PVOID context, PVOID, PVOID) {
    const auto* reply = static_cast<const LateReply*>(context);
    reply->quillon->complete_waiter(reply->block, reply->number, reply->answer);
  }
};

CorbelRoutines CorbelRoutines::by_name(const std::function<void*(const char* name)>& lookup) {
  CorbelRoutines routines;
  routines.notify_loaded = find_routine<decltype(routines.notify_loaded)>(lookup, "Component_Notify_Loaded");
  routines.notify_changed_status =
      find_routine<decltype(routines.notify_changed_status)>(lookup, "Component_Notify_Changed_Status");
  routines.notify_unloaded = find_routine<decltype(routines.notify_unloaded)>(lookup, "Component_Notify_Unloaded");
  return routines;
}

// late and wrong_size build on immediate, so they carry the payload; every other field keeps its
// default.
Answer Answer::immediate(std::vector<UCHAR> payload) {
  Answer answer;
  answer.payload = std::move(payload);
  return answer;
}

Answer Answer::late(platform::Time delay, std::vector<UCHAR> payload) {
  Answer answer = immediate(std::move(payload));
  answer.mode = Mode::late;
  answer.delay = delay;
  return answer;
}

Answer Answer::held() {
  Answer answer;
  answer.mode = Mode::held;
  return answer;
}

Answer Answer::failure(NTSTATUS status) {
  Answer answer;
  answer.mode = Mode::failure;
  answer.status = status;
  return answer;
}

Answer Answer::wrong_size(ULONG size_field, std::vector<UCHAR> payload) {
  Answer answer = immediate(std::move(payload));
  answer.mode = Mode::wrong_size;
  answer.size_field = size_field;
  return answer;
}

// header.size counts the head plus the payload; every other header field stays zero.
std::vector<UCHAR> make_message(ULONG type, const std::vector<UCHAR>& payload) {
  KmToUmMessageHeader header = {};
  header.size = static_cast<ULONG>(sizeof header + payload.size());
  header.type = type;
  std::vector<UCHAR> bytes(header.size);
  std::memcpy(bytes.data(), &header, sizeof header);
  std::copy(payload.begin(), payload.end(), bytes.begin() + sizeof header);
  return bytes;
}

Quillon::Quillon(CorbelRoutines corbel) : corbel_(corbel) {}

Quillon::~Quillon() {
  {
    // From now on every message is answered STATUS_CANCELLED: nothing new is parked, kept as a
    // waiter or timed, so what is released below is all there is.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  while (held_count() != 0) release_held(Answer::failure(STATUS_CANCELLED));
  std::list<std::unique_ptr<LateReply>> late;
  {
    std::lock_guard lock(mutex_);
    // The records are taken out under the lock, but the timers are cancelled outside it:
    // KeFlushQueuedDpcs waits for DPCs that call complete_waiter, which locks mutex_.
    late.swap(late_);
  }
  if (!late.empty()) {
    for (const auto& reply : late) KeCancelTimer(&reply->timer);
    KeFlushQueuedDpcs();  // a reply already due completes before its record goes
  }
  {
    std::lock_guard lock(mutex_);
    // This covers held and late waiters whose replies never came, cancelled timers included; each
    // gets a STATUS_CANCELLED reply.
    for (const auto& [block, waiter] : waiters_)
      write_reply(*block, waiter.response_size, Answer::failure(STATUS_CANCELLED));
    waiters_.clear();
  }
  if (installed_) uninstall();
}

NTSTATUS Quillon::install() {
  Quillon* none = nullptr;
  // The global slot is claimed before Corbel is called, so a second double fails without touching
  // the registry. Every failure path below clears the slot again.
  if (!installed_double.compare_exchange_strong(none, this)) return STATUS_OBJECT_NAME_COLLISION;
  const ComponentControl control = {nullptr, nullptr, &Quillon::user_control};
  NTSTATUS status = corbel_.notify_loaded(&kDescriptor, &control);
  if (NT_SUCCESS(status)) {
    status = corbel_.notify_changed_status(&kDescriptor, COMPONENT_ACTIVATED);
    // If activation fails, the component is unloaded, so Corbel is not left with it loaded but
    // inactive.
    if (!NT_SUCCESS(status)) corbel_.notify_unloaded(&kDescriptor);
  }
  if (!NT_SUCCESS(status)) {
    installed_double = nullptr;
    return status;
  }
  installed_ = true;
  return status;
}

NTSTATUS Quillon::uninstall() {
  if (!installed_) return STATUS_NOT_FOUND;
  const NTSTATUS status = corbel_.notify_unloaded(&kDescriptor);
  // Corbel has waited for the senders that held component 1, so no call can reach this double
  // any more.
  installed_ = false;
  // The slot is cleared only after notify_unloaded returns, because Corbel waits there for the
  // senders still using the component.
  installed_double = nullptr;
  return status;
}

bool Quillon::installed() const { return installed_; }

void Quillon::script(ULONG message_type, Answer answer) {
  std::lock_guard lock(mutex_);
  // Scripted answers for a type are used first in, first out.
  scripted_[message_type].push_back(std::move(answer));
}

void Quillon::respond(ULONG message_type, Responder responder) {
  std::lock_guard lock(mutex_);
  if (responder) {
    responders_[message_type] = std::move(responder);
  } else {
    responders_.erase(message_type);
  }
}

void Quillon::set_default_answer(Answer answer) {
  std::lock_guard lock(mutex_);
  default_answer_ = std::move(answer);
}

void Quillon::set_subscribed(ULONG message_type, bool subscribed) {
  std::lock_guard lock(mutex_);
  subscribed_[message_type] = subscribed;
  // Clearing the failure lets queries about this type be answered again.
  query_failures_.erase(message_type);
}

void Quillon::fail_subscriber_query(ULONG message_type, NTSTATUS status) {
  if (NT_SUCCESS(status)) throw std::invalid_argument("a failing query needs a failure status");
  std::lock_guard lock(mutex_);
  query_failures_[message_type] = status;
}

void Quillon::on_message(std::function<void(const ReceivedMessage&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<ReceivedMessage> Quillon::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<ULONG> Quillon::subscriber_queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

size_t Quillon::held_count() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void Quillon::release_held(Answer answer) {
  // Releasing with held would park the sender again, so it is refused.
  if (answer.mode == Answer::Mode::held) throw std::invalid_argument("a held sender is released with another answer");
  Held held;
  {
    std::lock_guard lock(mutex_);
    if (held_.empty()) throw std::logic_error("no sender is held");
    held = held_.front();
    held_.pop_front();
  }
  // A null sender marks a held code-1 reply; complete_waiter drops it if code 2 cancelled its
  // waiter meanwhile.
  if (held.sender == nullptr) {
    complete_waiter(held.block, held.number, answer);
    return;
  }
  // The answer must be stored before the event is set, because once set, the Parked on the
  // sender's stack may be gone.
  held.sender->answer = std::move(answer);
  KeSetEvent(&held.sender->released, IO_NO_INCREMENT, FALSE);  // the sender may return and free it now
}

size_t Quillon::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::vector<ULONG64> Quillon::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

NTSTATUS Quillon::user_control(const ComponentDescriptor* request_code, PVOID request) {
  // The pointer is read once, so one call uses one double throughout.
  Quillon* installed = installed_double.load();
  if (request == nullptr || installed == nullptr) return STATUS_INVALID_PARAMETER;
  // The request code arrives in the descriptor parameter and is compared with
  // KmToUmRequestCodeArgument of each code.
  if (request_code == KmToUmRequestCodeArgument(KMTOUM_CODE_REQUEST)) {
    return installed->serve(*static_cast<KmToUmRequest*>(request));
  }
  if (request_code == KmToUmRequestCodeArgument(KMTOUM_CODE_SEND_ASYNC)) {
    return installed->send_async(*static_cast<KmToUmTransportBlock*>(request));
  }
  if (request_code == KmToUmRequestCodeArgument(KMTOUM_CODE_CANCEL_WAITER)) {
    return installed->cancel_waiter(*static_cast<KmToUmTransportBlock*>(request));
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS Quillon::serve(KmToUmRequest& request) {
  switch (request.kind) {
    case KMTOUM_REQUEST_SEND:
      return request.send == nullptr ? STATUS_INVALID_PARAMETER : deliver(*request.send);
    case KMTOUM_REQUEST_SUBSCRIBER_QUERY: {
      KmToUmSubscriberQuery& query = request.query;
      std::lock_guard lock(mutex_);
      queries_.push_back(query.message_type);
      const auto failure = query_failures_.find(query.message_type);
      // A failing query returns before `subscribed` is written.
      if (failure != query_failures_.end()) return failure->second;
      const auto found = subscribed_.find(query.message_type);
      // A type set_subscribed never named reads as not subscribed.
      query.subscribed = found != subscribed_.end() && found->second ? 1 : 0;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS Quillon::deliver(const KmToUmSendPair& pair) {
  const KmToUmMessageHeader* message = pair.message;
  if (message == nullptr || message->size < sizeof(KmToUmMessageHeader)) return STATUS_INVALID_PARAMETER;
  const ULONG response_size = pair.response == nullptr ? 0 : read_size_field(pair.response);
  if (pair.response != nullptr && response_size < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;

  const auto* bytes = reinterpret_cast<const UCHAR*>(message);
  // The message is recorded before it is answered, so messages() also lists the ones whose answer
  // is still held.
  const Answer answer = receive({message->type, {bytes, bytes + message->size}, response_size});
  return apply(answer, pair.response, response_size);
}

NTSTATUS Quillon::send_async(KmToUmTransportBlock& block) {
  KmToUmMessageHeader* message = block.message;
  if (message == nullptr || message->size < sizeof(KmToUmMessageHeader)) return STATUS_INVALID_PARAMETER;
  const ULONG response_size = block.reply == nullptr ? 0 : read_size_field(block.reply);
  if (block.reply != nullptr && response_size < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  ULONG64 number;
  {
    std::lock_guard lock(mutex_);
    // A block whose waiter is still kept is refused before a number is taken, so no number is used
    // up.
    if (waiters_.contains(&block)) return STATUS_INVALID_PARAMETER;
    number = ++last_number_;
  }
  // The number is written before receive, so the recorded bytes and any responder see it.
  std::memcpy(message->zero, &number, sizeof number);

  const auto* bytes = reinterpret_cast<const UCHAR*>(message);
  const Answer answer =
      receive({message->type, {bytes, bytes + message->size}, response_size, KMTOUM_CODE_SEND_ASYNC, number});
  // This also covers a message that came in after closing_ was set, since receive answers those
  // STATUS_CANCELLED.
  if (answer.mode == Answer::Mode::failure) return answer.status;
  if (block.reply == nullptr) return STATUS_SUCCESS;

  std::lock_guard lock(mutex_);
  // Both flags are set before any completion path runs; write_reply clears waiter_active at the
  // end.
  block.reply_registered = 1;
  InterlockedExchange8(&block.waiter_active, 1);
  // closing_ may have been set after receive. In that case the reply is cancelled at once, and no
  // waiter or timer is kept for the destructor to miss.
  if (closing_) {
    write_reply(block, response_size, Answer::failure(STATUS_CANCELLED));
    return STATUS_SUCCESS;
  }
  switch (answer.mode) {
    case Answer::Mode::held:
      // The waiter and the held entry are added under one lock, so release_held always finds the
      // waiter unless code 2 removed it.
      waiters_[&block] = {number, response_size};
      held_.push_back({nullptr, &block, number});
      break;
    case Answer::Mode::late: {
      waiters_[&block] = {number, response_size};
      auto reply = std::make_unique<LateReply>();
      KeInitializeTimer(&reply->timer);
      KeInitializeDpc(&reply->dpc, &LateReply::due, reply.get());
      reply->quillon = this;
      reply->block = &block;
      reply->number = number;
      reply->answer = answer;
      LARGE_INTEGER due;
      // A negative due time is relative to now.
      due.QuadPart = -answer.delay;
      KeSetTimer(&reply->timer, due, &reply->dpc);
      // The record stays in late_ after its timer fires and is freed only by the destructor.
      late_.push_back(std::move(reply));
      break;
    }
    case Answer::Mode::immediate:
    case Answer::Mode::wrong_size:
    case Answer::Mode::failure:
      write_reply(block, response_size, answer);
      break;
  }
  return STATUS_SUCCESS;
}

// Running under mutex_, this cannot interleave with a timer DPC or a release completing the same
// block. The timer stays set, and its DPC finds no waiter.
NTSTATUS Quillon::cancel_waiter(KmToUmTransportBlock& block) {
  std::lock_guard lock(mutex_);
  const auto found = waiters_.find(&block);
  if (found == waiters_.end()) return STATUS_NOT_FOUND;
  cancelled_.push_back(found->second.number);
  waiters_.erase(found);
  InterlockedExchange8(&block.waiter_active, 0);
  return STATUS_SUCCESS;
}

Answer Quillon::receive(const ReceivedMessage& received) {
  Answer answer;
  Responder responder;
  std::function<void(const ReceivedMessage&)> observer;
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(received);
    // operator[] creates an empty queue for a type not seen before.
    auto& queue = scripted_[received.type];
    // While closing, every message is still recorded, and the scripted answers are left unused.
    if (closing_) {
      answer = Answer::failure(STATUS_CANCELLED);
    } else if (!queue.empty()) {
      answer = std::move(queue.front());
      queue.pop_front();
    } else if (const auto found = responders_.find(received.type); found != responders_.end()) {
      responder = found->second;
    } else {
      answer = default_answer_;
    }
    observer = observer_;
  }
  // The observer and the responder are copies, called after the lock is released, so they can call
  // Corbel or this double without deadlocking.
  if (observer) observer(received);
  if (responder) answer = responder(received);
  return answer;
}

void Quillon::complete_waiter(KmToUmTransportBlock* block, ULONG64 number, const Answer& answer) {
  std::lock_guard lock(mutex_);
  const auto found = waiters_.find(block);
  // A number mismatch means the block now belongs to a later send, so this earlier reply is
  // dropped as well.
  if (found == waiters_.end() || found->second.number != number) return;  // cancelled: the reply is dropped
  const ULONG response_size = found->second.response_size;
  waiters_.erase(found);
  write_reply(*block, response_size, answer);
}

NTSTATUS Quillon::apply(const Answer& answer, PVOID response, ULONG response_size) {
  switch (answer.mode) {
    case Answer::Mode::held:
      // After release, apply runs again with the released answer, which may be late or failure but
      // never held.
      return park_until_released(response, response_size);
    case Answer::Mode::failure:
      return answer.status;
    case Answer::Mode::late: {
      LARGE_INTEGER interval;
      interval.QuadPart = -answer.delay;
      // The sender's own thread sleeps for the delay, then the payload is copied.
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
      break;
    }
    case Answer::Mode::immediate:
    case Answer::Mode::wrong_size:
      break;
  }
  // A notification has nothing to copy into.
  if (response == nullptr) return STATUS_SUCCESS;
  write_payload(response, response_size, answer.payload);
  if (answer.mode == Answer::Mode::wrong_size) std::memcpy(response, &answer.size_field, sizeof answer.size_field);
  return STATUS_SUCCESS;
}

NTSTATUS Quillon::park_until_released(PVOID response, ULONG response_size) {
  Parked parked;
  KeInitializeEvent(&parked.released, NotificationEvent, FALSE);
  {
    std::lock_guard lock(mutex_);
    // The check shares a lock with the destructor's closing_, so every sender parked here is one
    // the destructor's release loop can see.
    if (closing_) return STATUS_CANCELLED;
    held_.push_back({&parked, nullptr, 0});
  }
  // There is no timeout; only release_held wakes the sender, called by a test or by the
  // destructor.
  KeWaitForSingleObject(&parked.released, Executive, KernelMode, FALSE, nullptr);
  return apply(parked.answer, response, response_size);
}

}  // namespace peers::quillon
