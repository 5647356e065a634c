/*
 * Builds random two-sided connections for stream tests. Each side gets random bytes, cut into
 * chunks no larger than a randomly picked maximum, and ends with an abort or a disconnect flag.
 * The two sides' events are then interleaved at random, keeping each side's own order. It also
 * picks a random data answer: ask for more data, permit part of the call's bytes, permit more than
 * them, or permit without a count.
 */
#include "testing/stream_harness/random_streams.h"

#include <algorithm>

namespace stream_testing {

RandomConnection random_connection(std::mt19937_64& random, size_t long_total) {
  RandomConnection connection;
  std::vector<StreamEvent> sides[2];
  for (int side = 0; side < 2; ++side) {
    const size_t max_chunk = std::vector<size_t>{1, 9, 1460, 65536}[random() % 4];
    // About a third of sides send fewer than 64 bytes. With a maximum chunk of 1 or 9, the total
    // stays below 8000, which bounds the number of events.
    const size_t total = random() % 3 == 0 ? random() % 64 : random() % (max_chunk < 100 ? 8000 : long_total);
    std::string bytes(total, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    connection.sent[side] = bytes;
    for (size_t at = 0; at < total;) {
      const size_t size = std::min<size_t>(total - at, 1 + random() % max_chunk);
      sides[side].push_back({side == 1, bytes.substr(at, size), 0});
      at += size;
    }
    connection.ends[side] = random() % 4 == 0 ? kFFChunkAbort : kFFChunkDisconnect;
    // Half the time the end flag rides on the last data event. Otherwise, and always for an empty
    // side, a separate empty event carries it.
    if (!sides[side].empty() && random() % 2 == 0) {
      sides[side].back().end = connection.ends[side];
    } else {
      sides[side].push_back({side == 1, "", connection.ends[side]});
    }
  }
  size_t taken[2] = {0, 0};
  while (taken[0] < sides[0].size() || taken[1] < sides[1].size()) {
    int side = static_cast<int>(random() % 2);
    // When the drawn side is used up, the other must still have events, because the loop runs only
    // while either side does.
    if (taken[side] == sides[side].size()) side = 1 - side;
    connection.events.push_back(sides[side][taken[side]++]);
  }
  return connection;
}

DataAnswer random_permit_or_wait(std::mt19937_64& random, const DataCall& call, ULONG64 most_wanted) {
  switch (random() % 4) {
    case 0:
      return more_data(random() % 2 == 0 ? 0 : random() % most_wanted);
    case 1:
      return permit(call.size == 0 ? 0 : 1 + random() % call.size);
    case 2:
      return permit(call.size + random() % 4000);
    default:
      return permit();
  }
}

}  // namespace stream_testing
