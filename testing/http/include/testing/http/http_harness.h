// A harness for the HTTP stream handler: a stream with settable parameters that records the chunks
// injected through it, and a connection that feeds a handler as the composite handler does. The
// stream, a handler's creation call and a gate's status serve the IP black-list handler's tests too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "corbel/net_addr.h"
#include "corbel/vconn_helper.h"
#include "km/status.h"
#include "km/types.h"
#include "trafficflt/ff_proxy_component.h"
#include "trafficflt/ff_stream.h"

namespace http_testing {

// One chunk injected through the stream.
struct Injected {
  UCHAR in;
  ULONG flags;
  std::string bytes;
};

// A stream whose parameters the test sets; one parameter may be made to fail, and injection may be
// made to fail.
class TestStream {
 public:
  TestStream();
  FFStream* stream() { return &object_.base; }

  UCHAR inbound = 0;
  NetAddr local;
  NetAddr remote;
  ConnClientInfo client = {};
  ULONG failing_param = 0;
  NTSTATUS inject_status = STATUS_SUCCESS;
  std::vector<Injected> injected;

 private:
  struct Object {
    FFStream base;
    TestStream* self;
  };
  static TestStream* of(FFStream* stream) { return reinterpret_cast<Object*>(stream)->self; }
  static NTSTATUS get_param(FFStream* stream, ULONG id, ULONG64 size, PVOID buffer);
  static NTSTATUS inject(FFStream* stream, const FFDataChunk* chunk);
  static const FFStreamOps kOps;
  Object object_;
};

// A handler's creation call for the stream: its status, with the action and context (both 0xEE
// before the call).
NTSTATUS create(const FFStreamHandler& handler, TestStream& stream, ULONG* action, ULONG64* context);
// A gate's component status; COMPONENT_UNLOADED when the component is not registered.
ULONG status_of(FFProxyComponent& component);

// A handler's connection fed the way the composite feeds its sub-handlers: each piece is appended
// to what the direction still holds, the handler is called with all of it (one item piece per
// piece sent) and the bytes it finished are taken off; a success for part of the data calls it
// again with the rest, "more data" waits for the next piece, a failure ends the connection.
class HttpConnection {
 public:
  // Creates the stream at the handler; created() tells whether the handler took it.
  HttpConnection(const FFStreamHandler* handler, TestStream& stream);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  NTSTATUS create_status() const { return create_status_; }
  bool created() const { return context_ != 0; }

  // Sends the pieces one call after the other in the direction (in: received by the host). The
  // last call's status.
  NTSTATUS send(bool in, const std::vector<std::string>& pieces);
  NTSTATUS send(bool in, const std::string& bytes) { return send(in, std::vector<std::string>{bytes}); }
  // Appends all the pieces, then calls the handler once: what reaches it after it waited for more.
  NTSTATUS send_together(bool in, const std::vector<std::string>& pieces);
  // The connection's requests and responses: requests go out of a client and into a server.
  NTSTATUS send_request(const std::vector<std::string>& pieces) { return send(stream_.inbound != 0, pieces); }
  NTSTATUS send_request(const std::string& bytes) { return send(stream_.inbound != 0, bytes); }
  NTSTATUS send_response(const std::vector<std::string>& pieces) { return send(stream_.inbound == 0, pieces); }
  NTSTATUS send_response(const std::string& bytes) { return send(stream_.inbound == 0, bytes); }
  // Sends the bytes with the direction's end (kFFChunkDisconnect or kFFChunkAbort) in one call:
  // what the handler still waits on then passes, as the composite lets it.
  NTSTATUS send_end(bool in, const std::string& bytes, ULONG flags = kFFChunkDisconnect);
  NTSTATUS end_request(const std::string& bytes, ULONG flags = kFFChunkDisconnect) {
    return send_end(stream_.inbound != 0, bytes, flags);
  }

  // What was permitted and blocked of each direction, and what is still held.
  const std::string& passed(bool in) const { return passed_[in]; }
  const std::string& blocked(bool in) const { return blocked_[in]; }
  std::string held(bool in) const;
  // The first failing status (success while none came), and every status answered, in order.
  NTSTATUS failure() const { return failure_; }
  const std::vector<NTSTATUS>& answers() const { return answers_; }
  // Closes the stream at the handler (the destructor does it when the test did not).
  void close();

 private:
  NTSTATUS call(bool in, ULONG flags = 0);

  const FFStreamHandler* handler_;
  TestStream& stream_;
  ULONG64 context_ = 0;
  NTSTATUS create_status_ = STATUS_SUCCESS;
  NTSTATUS failure_ = STATUS_SUCCESS;
  std::vector<std::string> pending_[2];
  std::string passed_[2];
  std::string blocked_[2];
  std::vector<NTSTATUS> answers_;
};

}  // namespace http_testing
