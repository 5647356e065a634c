// Random connections and random handler answers for the stream framework's transparency tests,
// deterministic from the caller's seeded generator.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "km/types.h"
#include "testing/stream_harness/scripted_handler.h"

namespace stream_testing {

// One piece of a connection's stream: its direction, bytes and end flag (kFFChunkDisconnect or
// kFFChunkAbort on the last piece of its direction, else 0).
struct StreamEvent {
  bool inbound;
  std::string bytes;
  ULONG end;
};

// What a random connection sent per direction (index 1 inbound) and how each direction ended.
struct RandomConnection {
  std::vector<StreamEvent> events;
  std::string sent[2];
  ULONG ends[2];
};

// Both directions of random bytes cut into chunks of 1 byte to 64 KiB, interleaved; each direction
// ends with a FIN, or an RST one time in four, on its last data piece or alone (an empty piece), so
// one direction often ends (half-closes) long before the other. Tiny chunks keep their streams
// shorter (at most 8000 bytes; else `long_total`).
RandomConnection random_connection(std::mt19937_64& random, size_t long_total);

// A sub-handler answering at random without ever blocking: permit part, all or beyond what it was
// shown, or ask for more (for nothing more, or up to `most_wanted` bytes).
DataAnswer random_permit_or_wait(std::mt19937_64& random, const DataCall& call, ULONG64 most_wanted);

}  // namespace stream_testing
