// A stream handler scripted by a table of answers per call: each creation and each data call takes
// the next queued answer, then the standing one (or the answer function, given the call). It records
// every call with the bytes it was shown, hands each accepted stream a context of its own and counts
// the closes per context. Safe on any thread: its own mutex guards script and records, and it calls
// into a stream (an answer's injection) without holding it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "km/status.h"
#include "km/types.h"
#include "trafficflt/ff_stream.h"

namespace stream_testing {

struct CreateAnswer {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG action = kFFCreateHandle;
};

// What a data call answers; `bytes` unset: the chunk's size.
struct DataAnswer {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG action = kFFDataPermit;
  std::optional<ULONG64> bytes;
  // Injected through the stream before answering: these bytes in the chunk's direction, with these
  // chunk flags.
  std::optional<std::string> inject;
  ULONG inject_flags = 0;
};

// A data call: the chunk as the handler saw it.
struct DataCall {
  FFStream* stream;
  ULONG64 context;
  UCHAR in;
  ULONG flags;
  ULONG64 size;
  std::string bytes;
};

// The table helpers.
inline DataAnswer permit(std::optional<ULONG64> bytes = std::nullopt) { return {STATUS_SUCCESS, kFFDataPermit, bytes}; }
inline DataAnswer block(std::optional<ULONG64> bytes = std::nullopt) { return {STATUS_SUCCESS, kFFDataBlock, bytes}; }
inline DataAnswer abandon() { return {STATUS_SUCCESS, kFFDataAbandon, 0}; }
inline DataAnswer more_data(ULONG64 bytes) { return {STATUS_FF_MORE_DATA, kFFDataPermit, bytes}; }
inline DataAnswer fail(NTSTATUS status) { return {status, kFFDataPermit, 0}; }

class ScriptedHandler {
 public:
  explicit ScriptedHandler(std::string name, ULONG64 order_key = kFFHandlerOrderKey);
  ScriptedHandler(const ScriptedHandler&) = delete;
  ScriptedHandler& operator=(const ScriptedHandler&) = delete;

  const FFStreamHandler* descriptor() const { return &descriptor_.handler; }
  const std::string& name() const { return name_; }

  // ---- Scripts
  void create_next(const CreateAnswer& answer);
  void answer_creates(const CreateAnswer& answer);
  void data_next(std::vector<DataAnswer> answers);
  void answer_data(const DataAnswer& answer);
  // Called for each data call that no queued answer takes, under no lock of the handler's.
  void answer_data_with(std::function<DataAnswer(const DataCall&)> answer);
  // Runs before each data call's answer (a test's way to act while a call is under way).
  void on_data_call(std::function<void(const DataCall&)> hook);

  // ---- Records
  std::vector<FFStream*> created() const;   // the streams offered, in order
  std::vector<ULONG64> accepted() const;    // contexts handed out
  std::vector<DataCall> data_calls() const;
  size_t data_call_count() const;
  std::map<ULONG64, int> closes() const;    // per context
  int closes_of(ULONG64 context) const;
  // Contexts handed out and not closed yet.
  size_t open_streams() const;

 private:
  static ScriptedHandler* of(const FFStreamHandler* handler);
  static NTSTATUS on_stream_create(const FFStreamHandler* handler, FFStream* stream, ULONG value, ULONG* action,
                                   ULONG64* context);
  static NTSTATUS on_stream_close(const FFStreamHandler* handler, FFStream* stream, ULONG64 context);
  static NTSTATUS on_stream_data_item(const FFStreamHandler* handler, FFStream* stream, ULONG64 context,
                                      const FFDataChunk* chunk, ULONG* action, ULONG64* bytes);
  static const FFStreamHandlerCallbacks kCallbacks;

  struct Descriptor {
    FFStreamHandler handler;
    ScriptedHandler* owner;
  };

  const std::string name_;
  Descriptor descriptor_;
  mutable std::mutex mutex_;
  std::deque<CreateAnswer> create_queue_;
  CreateAnswer create_standing_;
  std::deque<DataAnswer> data_queue_;
  DataAnswer data_standing_;
  std::function<DataAnswer(const DataCall&)> data_function_;
  std::function<void(const DataCall&)> hook_;
  std::vector<FFStream*> created_;
  std::vector<ULONG64> accepted_;
  std::vector<DataCall> data_calls_;
  size_t data_call_count_ = 0;
  bool keep_data_calls_ = true;
  std::map<ULONG64, int> closes_;
  ULONG64 next_context_ = 0x1000;

 public:
  // Long runs keep the count of data calls only.
  void keep_data_calls(bool keep) { keep_data_calls_ = keep; }
};

}  // namespace stream_testing
