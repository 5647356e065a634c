// A replay's per-frame packet filter lines (--filter-lines, docs/replay.md): what the packet filter
// of Gatrel's hosted image decided while each captured frame was fed (HostedPacketFilterObserver,
// hosted_gatrel/hosted_packet_filter.h), one line a frame and its "packet_filter" event.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/driver_image.h"
#include "hosted_gatrel/hosted_packet_filter.h"

namespace nphost {

class PacketFilterLines {
 public:
  // Installs the observer when `enabled` (std::runtime_error when the image has no such routine);
  // else does nothing at all.
  PacketFilterLines(const DriverImage& gatrel, bool enabled);
  // Removes the observer; Gatrel must still run.
  ~PacketFilterLines();
  PacketFilterLines(const PacketFilterLines&) = delete;
  PacketFilterLines& operator=(const PacketFilterLines&) = delete;

  // Prints what the filter told since the last call as the line of frame `number` of `capture`
  // ("nphost: frame 3: FastMatch filter; in; report NDIS_Norm denied; reject TCP RST+ACK, 54 bytes;
  // drop 0xC0000001") and records its event (the notes, and each reject's frame in hex); nothing
  // when it told nothing.
  void frame_done(const std::string& capture, size_t number);

  // The text of one note.
  static std::string text(const HostedPacketFilterNote& note);

 private:
  static VOID observe(PVOID context, const HostedPacketFilterNote* note);

  decltype(HostedPacketFilterObserver)* install_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> told_;
  std::vector<std::string> rejects_;  // each reject's frame in hex
};

}  // namespace nphost
