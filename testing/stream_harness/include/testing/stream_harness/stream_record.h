// What reaches the end of a stream, per direction: the bytes in order, each end marker (FIN or RST)
// with the number of bytes before it, the flags each piece came with; and the disconnects. Both the
// recording parent stream (the composite's tests) and the recording control (the provider's) keep
// one. Safe on any thread: its own mutex guards it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "km/status.h"
#include "km/types.h"
#include "trafficflt/ff_stream.h"
#include "vconn/vconn.h"

namespace stream_testing {

// An end of a direction's stream.
struct EndMarker {
  ULONG flag;   // kFFChunkDisconnect or kFFChunkAbort
  size_t after;  // bytes of that direction before it

  friend bool operator==(const EndMarker&, const EndMarker&) = default;
};

// One piece that arrived: its direction, flags, size.
struct Arrival {
  UCHAR in;
  ULONG flags;
  size_t size;
};

class StreamRecord {
 public:
  // A chunk: its bytes, then its end flags (FIN before RST when both are set).
  void add_chunk(const FFDataChunk& chunk);
  // A packet given to a connection: its bytes, then the end its flags carry.
  void add_packet(VconnAppPacketData* packet);
  void add_disconnect();

  std::string bytes(bool inbound) const;
  std::vector<EndMarker> markers(bool inbound) const;
  std::vector<Arrival> arrivals() const;
  int disconnects() const;
  // Whether the direction holds exactly `bytes` followed by one end marker of `flag`, nothing after.
  bool ends_once_after(bool inbound, const std::string& expected, ULONG flag) const;

 private:
  void add(UCHAR in, ULONG flags, std::string bytes, bool fin, bool rst);

  mutable std::mutex mutex_;
  std::string bytes_[2];
  std::vector<EndMarker> markers_[2];
  std::vector<Arrival> arrivals_;
  int disconnects_ = 0;
};

// A parent stream for the composite: it records every chunk injected through it and answers
// get_param with its own parameters.
class RecordingStream {
 public:
  RecordingStream();
  FFStream* stream() { return &object_.base; }
  StreamRecord& record() { return record_; }
  // What inject_data_item answers (after recording).
  void fail_injections_with(NTSTATUS status) { inject_status_ = status; }
  int get_params() const { return get_params_; }

  static constexpr UCHAR kInbound = 1;

 private:
  struct Object {
    FFStream base;
    RecordingStream* self;
  };
  static RecordingStream* of(FFStream* stream) { return reinterpret_cast<Object*>(stream)->self; }
  static NTSTATUS get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer);
  static NTSTATUS inject_data_item(FFStream* stream, const FFDataChunk* chunk);
  static const FFStreamOps kOps;

  Object object_;
  StreamRecord record_;
  NTSTATUS inject_status_ = STATUS_SUCCESS;
  int get_params_ = 0;
};

// A transport connection's control for the provider: it records what it is given to inject (at
// once, or queued until the test flushes it, holding a reference on each packet meanwhile) and
// counts disconnects and references.
class RecordingControl {
 public:
  RecordingControl() = default;
  ~RecordingControl();
  RecordingControl(const RecordingControl&) = delete;
  RecordingControl& operator=(const RecordingControl&) = delete;

  VConnControl* control() { return &object_.base; }
  StreamRecord& record() { return record_; }
  void queue_injections(bool queued) { queued_ = queued; }
  // Records the queued packets in order and gives back their references.
  void flush();
  size_t queued() const;
  LONG references() const { return references_; }

 private:
  struct Object {
    VConnControl base;
    RecordingControl* self;
  };
  static RecordingControl* of(VConnControl* control) { return reinterpret_cast<Object*>(control)->self; }
  static LONG release(VConnControl* control);
  static LONG add_ref(VConnControl* control);
  static NTSTATUS disconnect(VConnControl* control);
  static NTSTATUS inject_data(VConnControl* control, VconnAppPacketData* packet, ULONG64 reserved);
  static const VConnControlOps kOps;

  Object object_{{&kOps}, this};
  StreamRecord record_;
  bool queued_ = false;
  mutable std::mutex mutex_;
  std::vector<VconnAppPacketData*> queue_;
  std::atomic<LONG> references_{1};
};

// A stream-data packet as the transport hands it over: the bytes, kVconnPacketInbound for an
// inbound one, and the end flags asked for; one reference for the caller (release it).
VconnAppPacketData* make_packet(bool inbound, const std::string& bytes, ULONG flags = 0);

}  // namespace stream_testing
