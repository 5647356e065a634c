// The protected host's own addresses while a capture plays: its NICs' addresses (an IPv4 one with
// the broadcast address of its /24) pushed through the host-authentication double as the outside
// driver pushes the machine's local addresses, so that what asks Corbel whether an address is the
// host's own (AddrInfo_IsLocalAddress_*) hears what the host would answer. An empty list replaces
// them when the capture has played.
#pragma once

#include "host/driver_image.h"
#include "host/host_description_file.h"
#include "hostauth/hostauth.h"

namespace nphost {

class ReplayLocalAddresses {
 public:
  ReplayLocalAddresses(const DriverImage& corbel, const HostDescription& host);
  ~ReplayLocalAddresses();
  ReplayLocalAddresses(const ReplayLocalAddresses&) = delete;
  ReplayLocalAddresses& operator=(const ReplayLocalAddresses&) = delete;

  // Whether the push worked.
  bool ok() const { return ok_; }

 private:
  peers::hostauth::HostAuth double_;
  bool ok_ = true;
};

}  // namespace nphost
