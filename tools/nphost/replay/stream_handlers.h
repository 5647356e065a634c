// nphost's own stream handlers, registered in Gatrel's hosted image (HostedStreamHandler,
// hosted_gatrel/hosted_stream_handlers.h) as sub-handlers of the "StreamTraffic" composite that
// the stream provider hands every TCP connection's data: a replay's stream-handler lines
// (docs/replay.md). Each takes every stream; `permit` lets everything through, `replace` blocks
// every byte of one direction and injects its text in their place once per stream, ahead of them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/driver_image.h"
#include "host/host_description_file.h"
#include "hosted_gatrel/hosted_stream_handlers.h"
#include "trafficflt/ff_stream.h"

namespace nphost {

class StreamHandlers {
 public:
  // Registers one handler a line, in order (their order keys equal: the composite calls them in
  // that order); std::runtime_error when the image lacks the routine or refuses one (those
  // registered before are unregistered again).
  StreamHandlers(const DriverImage& gatrel, const std::vector<StreamHandlerLine>& lines);
  // Unregisters them, last first; Gatrel must still run.
  ~StreamHandlers();
  StreamHandlers(const StreamHandlers&) = delete;
  StreamHandlers& operator=(const StreamHandlers&) = delete;

  struct Handler;

 private:
  void unregister_all();

  decltype(HostedStreamHandler)* register_;
  std::vector<std::unique_ptr<Handler>> handlers_;
  size_t registered_ = 0;
};

}  // namespace nphost
