// Doubles for the tests of the traffic filter's registry and of what registers with it:
// - RecordingHandler: a stream handler descriptor whose callbacks record each call and answer as
//   the test says;
// - RecordingProvider: a traffic provider that records every handler the registry gives it and
//   refuses them with a status the test sets;
// - DoubleTrafficType: a traffic type that builds composite handlers, each a pool block of its own
//   tag (kCompositeDoubleTag, so the kernel fixture reports one the registry never released) that
//   records its sub-handlers and references, with failures the test sets.
//
// Each double lives in the test's scope, inside the kernel fixture's; one that is still registered
// when it goes is reported and unregistered, so the registry never keeps a record that is gone.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "km/pool.h"
#include "km/status.h"
#include "trafficflt/ff_traffic.h"

namespace ff_testing {

// {6A3C0E51-1D7B-4E0F-9C2A-3B8D5E6F7A81}: the double traffic type's GUID.
inline constexpr GUID kDoubleTrafficGuid = {0x6A3C0E51, 0x1D7B, 0x4E0F, {0x9C, 0x2A, 0x3B, 0x8D, 0x5E, 0x6F, 0x7A, 0x81}};
// {0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}: a provider GUID of the tests' own.
inline constexpr GUID kDoubleProviderGuid = {0x0F1E2D3C, 0x4B5A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF9}};

// The pool tag of the composite doubles' blocks.
inline constexpr ULONG kCompositeDoubleTag = km::pool_tag("tTcd");

class RecordingHandler {
 public:
  enum class CallKind { kStreamCreate, kStreamClose, kStreamDataItem };
  struct Call {
    CallKind kind;
    FFStream* stream;
    ULONG value;      // on_stream_create's passed-through value
    ULONG64 context;  // the context given with close and data calls
    const FFDataChunk* chunk;
  };
  // What a callback answers: its status, and on success the action and the context (creation) or
  // byte count (data).
  struct Answer {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG action = 1;
    ULONG64 value = 0;
  };

  RecordingHandler(const char* name, const GUID* type_guid, ULONG64 order_key = kFFHandlerOrderKey);
  RecordingHandler(const RecordingHandler&) = delete;
  RecordingHandler& operator=(const RecordingHandler&) = delete;

  const FFStreamHandler* descriptor() const { return &descriptor_.handler; }
  std::vector<Call> calls() const;

  void answer_create(const Answer& answer);
  void answer_data(const Answer& answer);
  void answer_close(NTSTATUS status);

 private:
  static RecordingHandler* of(const FFStreamHandler* handler);
  static NTSTATUS on_stream_create(const FFStreamHandler* handler, FFStream* stream, ULONG value, ULONG* action,
                                   ULONG64* context);
  static NTSTATUS on_stream_close(const FFStreamHandler* handler, FFStream* stream, ULONG64 context);
  static NTSTATUS on_stream_data_item(const FFStreamHandler* handler, FFStream* stream, ULONG64 context,
                                      const FFDataChunk* chunk, ULONG* action, ULONG64* bytes);
  static const FFStreamHandlerCallbacks kCallbacks;

  // The callbacks find the double from the descriptor they are given.
  struct Descriptor {
    FFStreamHandler handler;
    RecordingHandler* owner;
  };

  Descriptor descriptor_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  Answer create_answer_;
  Answer data_answer_;
  NTSTATUS close_status_ = STATUS_SUCCESS;
};

class RecordingProvider {
 public:
  RecordingProvider(const char* name, const GUID* type_guid, const GUID* provider_guid = &kDoubleProviderGuid);
  ~RecordingProvider();
  RecordingProvider(const RecordingProvider&) = delete;
  RecordingProvider& operator=(const RecordingProvider&) = delete;

  FFTrafficProvider* record() { return &record_.provider; }
  bool registered() const { return record_.provider.link.Flink != nullptr; }
  // What get_handler answers: the last handler set_handler accepted.
  const FFStreamHandler* handler();
  // Every handler set_handler was called with, accepted or not, in order.
  const std::vector<const FFStreamHandler*>& given() const { return given_; }
  // set_handler answers this from now on; a failing call stores nothing.
  void fail_set_handler(NTSTATUS status) { set_handler_status_ = status; }

 private:
  static RecordingProvider* of(FFTrafficProvider* provider);
  static NTSTATUS set_handler(FFTrafficProvider* provider, const FFStreamHandler* handler);
  static NTSTATUS get_handler(FFTrafficProvider* provider, const FFStreamHandler** handler);
  static const FFTrafficProviderOps kOps;

  struct Record {
    FFTrafficProvider provider;
    RecordingProvider* owner;
  };

  Record record_;
  std::vector<const FFStreamHandler*> given_;
  NTSTATUS set_handler_status_ = STATUS_SUCCESS;
};

// What a composite double did; kept by its type after the composite is freed.
struct CompositeRecord {
  const FFStreamHandler* descriptor = nullptr;  // valid while the composite lives
  std::vector<const FFStreamHandler*> subhandlers;  // in the order they were added
  LONG references = 1;
  bool freed = false;
};

class DoubleTrafficType {
 public:
  explicit DoubleTrafficType(const char* name = "DoubleTraffic", const GUID* type_guid = &kDoubleTrafficGuid);
  ~DoubleTrafficType();
  DoubleTrafficType(const DoubleTrafficType&) = delete;
  DoubleTrafficType& operator=(const DoubleTrafficType&) = delete;

  FFTrafficType* record() { return &record_.type; }
  bool registered() const { return record_.type.link.Flink != nullptr; }
  // Every composite the type built, in order.
  const std::deque<CompositeRecord>& composites() const { return composites_; }

  // What the composites' operations answer from now on (remove_subhandler answers
  // STATUS_NOT_FOUND for a handler it does not hold, as the real one does).
  void fail_get_handler_ptr(NTSTATUS status) { get_handler_status_ = status; }
  void fail_add_subhandler(NTSTATUS status) { add_subhandler_status_ = status; }

 private:
  struct Composite;
  static NTSTATUS create_composite_handler(FFTrafficType* type, FFCompositeHandler** composite);
  static Composite* of(FFCompositeHandler* composite);
  static LONG release(FFCompositeHandler* composite);
  static LONG add_ref(FFCompositeHandler* composite);
  static NTSTATUS get_handler_ptr(FFCompositeHandler* composite, const FFStreamHandler** handler);
  static NTSTATUS add_subhandler(FFCompositeHandler* composite, const FFStreamHandler* handler);
  static NTSTATUS remove_subhandler(FFCompositeHandler* composite, const FFStreamHandler* handler);
  static const FFTrafficTypeOps kTypeOps;
  static const FFCompositeHandlerOps kCompositeOps;

  struct Record {
    FFTrafficType type;
    DoubleTrafficType* owner;
  };

  Record record_;
  std::deque<CompositeRecord> composites_;
  NTSTATUS get_handler_status_ = STATUS_SUCCESS;
  NTSTATUS add_subhandler_status_ = STATUS_SUCCESS;
};

}  // namespace ff_testing
