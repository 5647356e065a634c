/*
 * Test doubles for a stream-handler registry. RecordingHandler, RecordingProvider and
 * DoubleTrafficType each wrap the plain struct the registry sees as the first member of a record
 * that also holds a back pointer, so the static callbacks cast the pointer they receive back to
 * the record and reach the C++ object. The handler logs its three callbacks under a mutex, and the
 * provider logs the handlers it is given; both answer with statuses or values a test sets
 * beforehand. The traffic type hands out pool-allocated composites whose reference counts,
 * subhandlers and freed flag live in the owner's composites_ vector, so tests can still read them
 * after a composite is freed. A provider or type destroyed while still registered is reported as a
 * test failure and then unregistered.
 */
#include "testing/ff_registry/registry_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "km/pool.h"

namespace ff_testing {

// ---- RecordingHandler

const FFStreamHandlerCallbacks RecordingHandler::kCallbacks = {on_stream_create, on_stream_close,
                                                               on_stream_data_item};

// The descriptor's handler comes first and `this` second, so the handler's address is the record's
// address, which of() relies on.
RecordingHandler::RecordingHandler(const char* name, const GUID* type_guid, ULONG64 order_key)
    : descriptor_{{name, type_guid, order_key, &kCallbacks}, this} {}

RecordingHandler* RecordingHandler::of(const FFStreamHandler* handler) {
  // Valid only for handlers built by this class: the cast takes the FFStreamHandler as the first
  // member of a Descriptor and reads the owner stored after it.
  return reinterpret_cast<const Descriptor*>(handler)->owner;
}

std::vector<RecordingHandler::Call> RecordingHandler::calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so a test can read it while callbacks on other threads
  // keep appending.
  return calls_;
}

void RecordingHandler::answer_create(const Answer& answer) {
  std::lock_guard lock(mutex_);
  create_answer_ = answer;
}

void RecordingHandler::answer_data(const Answer& answer) {
  std::lock_guard lock(mutex_);
  data_answer_ = answer;
}

void RecordingHandler::answer_close(NTSTATUS status) {
  std::lock_guard lock(mutex_);
  close_status_ = status;
}

NTSTATUS RecordingHandler::on_stream_create(const FFStreamHandler* handler, FFStream* stream, ULONG value,
                                            ULONG* action, ULONG64* context) {
  RecordingHandler* self = of(handler);
  std::lock_guard lock(self->mutex_);
  // The call is logged before the answer is applied, so a failing answer still shows up in
  // calls(). A create logs its value; the context and chunk fields stay 0 and null.
  self->calls_.push_back({CallKind::kStreamCreate, stream, value, 0, nullptr});
  // The outputs are written only for a success status; on failure *action and *context keep
  // whatever the caller had in them.
  if (NT_SUCCESS(self->create_answer_.status)) {
    *action = self->create_answer_.action;
    *context = self->create_answer_.value;
  }
  return self->create_answer_.status;
}

NTSTATUS RecordingHandler::on_stream_close(const FFStreamHandler* handler, FFStream* stream, ULONG64 context) {
  RecordingHandler* self = of(handler);
  std::lock_guard lock(self->mutex_);
  // A close logs only the context it was given, and its status comes from answer_close regardless
  // of that context.
  self->calls_.push_back({CallKind::kStreamClose, stream, 0, context, nullptr});
  return self->close_status_;
}

NTSTATUS RecordingHandler::on_stream_data_item(const FFStreamHandler* handler, FFStream* stream, ULONG64 context,
                                               const FFDataChunk* chunk, ULONG* action, ULONG64* bytes) {
  RecordingHandler* self = of(handler);
  std::lock_guard lock(self->mutex_);
  // Only the chunk pointer is logged, not its bytes, so a test that reads them later needs the
  // chunk to still be alive.
  self->calls_.push_back({CallKind::kStreamDataItem, stream, 0, context, chunk});
  // As in create, *action and *bytes change only when the set answer succeeds.
  if (NT_SUCCESS(self->data_answer_.status)) {
    *action = self->data_answer_.action;
    *bytes = self->data_answer_.value;
  }
  return self->data_answer_.status;
}

// ---- RecordingProvider

const FFTrafficProviderOps RecordingProvider::kOps = {set_handler, get_handler};

RecordingProvider::RecordingProvider(const char* name, const GUID* type_guid, const GUID* provider_guid)
    : record_{{&kOps, name, type_guid, provider_guid, {}, nullptr}, this} {}

RecordingProvider::~RecordingProvider() {
  if (!registered()) return;
  ADD_FAILURE() << "provider '" << record_.provider.name << "' is still registered";
  // Reset to success first, so that any set_handler call made during unregistration stores the
  // handler instead of failing with a status a test left set.
  set_handler_status_ = STATUS_SUCCESS;
  ff_traffic_provider_unregister(&record_.provider);
}

RecordingProvider* RecordingProvider::of(FFTrafficProvider* provider) {
  return reinterpret_cast<Record*>(provider)->owner;
}

const FFStreamHandler* RecordingProvider::handler() {
  const FFStreamHandler* current = nullptr;
  // Reads through the ops table rather than the field, so the double's own get_handler path is
  // exercised and its status checked.
  EXPECT_EQ(record_.provider.ops->get_handler(&record_.provider, &current), STATUS_SUCCESS);
  return current;
}

NTSTATUS RecordingProvider::set_handler(FFTrafficProvider* provider, const FFStreamHandler* handler) {
  RecordingProvider* self = of(provider);
  // Every handler offered is logged, including ones refused by a failing set_handler_status_.
  self->given_.push_back(handler);
  // On failure the provider keeps its previous handler.
  if (NT_SUCCESS(self->set_handler_status_)) provider->handler = handler;
  return self->set_handler_status_;
}

NTSTATUS RecordingProvider::get_handler(FFTrafficProvider* provider, const FFStreamHandler** handler) {
  *handler = provider->handler;
  return STATUS_SUCCESS;
}

// ---- DoubleTrafficType

// One composite double: the interface the registry holds, the descriptor it hands out and where
// its record is.
struct DoubleTrafficType::Composite {
  FFCompositeHandler composite;
  FFStreamHandler descriptor;
  DoubleTrafficType* owner;
  // An index rather than a pointer, because push_back on composites_ may reallocate and move the
  // records.
  size_t index;  // in owner->composites_

  CompositeRecord& record() { return owner->composites_[index]; }
};

const FFTrafficTypeOps DoubleTrafficType::kTypeOps = {create_composite_handler};
const FFCompositeHandlerOps DoubleTrafficType::kCompositeOps = {release, add_ref, get_handler_ptr, add_subhandler,
                                                                remove_subhandler};

DoubleTrafficType::DoubleTrafficType(const char* name, const GUID* type_guid)
    : record_{{&kTypeOps, name, type_guid, {}, {}}, this} {}

DoubleTrafficType::~DoubleTrafficType() {
  if (!registered()) return;
  ADD_FAILURE() << "traffic type '" << record_.type.name << "' is still registered";
  ff_traffic_type_unregister(&record_.type);
}

NTSTATUS DoubleTrafficType::create_composite_handler(FFTrafficType* type, FFCompositeHandler** composite) {
  DoubleTrafficType* self = reinterpret_cast<Record*>(type)->owner;
  // Raw pool memory, filled by the aggregate assignment below; release() frees it with the same
  // tag.
  auto* made = static_cast<Composite*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Composite), kCompositeDoubleTag));
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *made = {{&kCompositeOps}, {"CompositeStreamHandler", type->type_guid, kFFHandlerOrderKey, nullptr}, self,
           self->composites_.size()};
  // The record starts with one reference for the caller, no subhandlers and not freed; its index
  // is the size taken just before this push, which matches the index stored in the composite.
  self->composites_.push_back({&made->descriptor, {}, 1, false});
  *composite = &made->composite;
  return STATUS_SUCCESS;
}

DoubleTrafficType::Composite* DoubleTrafficType::of(FFCompositeHandler* composite) {
  return reinterpret_cast<Composite*>(composite);
}

LONG DoubleTrafficType::release(FFCompositeHandler* composite) {
  Composite* self = of(composite);
  CompositeRecord& record = self->record();
  LONG references = --record.references;
  // At zero the record outlives the memory: freed is set and descriptor cleared so tests can
  // detect the release, and the composite itself must not be touched afterwards.
  if (references == 0) {
    record.freed = true;
    record.descriptor = nullptr;
    ExFreePoolWithTag(self, kCompositeDoubleTag);
  }
  return references;
}

LONG DoubleTrafficType::add_ref(FFCompositeHandler* composite) { return ++of(composite)->record().references; }

NTSTATUS DoubleTrafficType::get_handler_ptr(FFCompositeHandler* composite, const FFStreamHandler** handler) {
  Composite* self = of(composite);
  // A failing get_handler_status_ is returned without writing *handler.
  if (!NT_SUCCESS(self->owner->get_handler_status_)) return self->owner->get_handler_status_;
  *handler = &self->descriptor;
  return STATUS_SUCCESS;
}

NTSTATUS DoubleTrafficType::add_subhandler(FFCompositeHandler* composite, const FFStreamHandler* handler) {
  Composite* self = of(composite);
  if (!NT_SUCCESS(self->owner->add_subhandler_status_)) return self->owner->add_subhandler_status_;
  // Duplicates are appended again; nothing here checks for a handler already present.
  self->record().subhandlers.push_back(handler);
  return STATUS_SUCCESS;
}

NTSTATUS DoubleTrafficType::remove_subhandler(FFCompositeHandler* composite, const FFStreamHandler* handler) {
  std::vector<const FFStreamHandler*>& subhandlers = of(composite)->record().subhandlers;
  // Only the first match is erased, so a handler added twice needs two removals. A missing handler
  // gives STATUS_NOT_FOUND, and the owner's statuses play no part here.
  auto found = std::find(subhandlers.begin(), subhandlers.end(), handler);
  if (found == subhandlers.end()) return STATUS_NOT_FOUND;
  subhandlers.erase(found);
  return STATUS_SUCCESS;
}

}  // namespace ff_testing
