// The host's Ethernet NICs of the adapters file (--adapters, adapters_file.h), as the network
// stack (netio/control/interfaces.h) reports them, and Gatrel's adapters made of them: nphost adds
// the "lan" NICs before Gatrel loads; while it runs, Gatrel's adapter monitor turns each into an
// adapter, registered with Corbel as a LAN connection. nphost prints the adapters (read through
// Gatrel's host operations table and WFPAdapt_GetByLUID, as its hosted image exports them) after
// the load, after the added addresses, after the added NICs and after the removed ones.
#pragma once

#include <functional>
#include <vector>

#include "host/driver_image.h"
#include "inputs/adapters_file.h"
#include "netio/netioapi.h"

namespace nphost {

class HostNics {
 public:
  // Adds the "lan" NICs; std::runtime_error when the network stack refuses one.
  explicit HostNics(const AdaptersFile& file);
  // Removes the NICs still there.
  ~HostNics();
  HostNics(const HostNics&) = delete;
  HostNics& operator=(const HostNics&) = delete;

  // With Gatrel running: once the network stack's notifications are delivered, prints its
  // adapters, runs `with_adapters` (when given: while the lan NICs are all there), then adds the
  // addresses, adds the NICs and removes the NICs the file lists, printing after each step. False
  // when a step failed or the adapters do not match the NICs.
  bool while_gatrel_runs(const DriverImage& gatrel, const std::function<void()>& with_adapters = {});

  // The LUID of the file's NIC of that GUID.
  NET_LUID luid_of(const GUID& guid) const;

 private:
  // A NIC of the file and what it holds now.
  struct Nic {
    LanAdapter lan;
    NET_LUID luid = {};
    size_t ipv4_addresses = 1;
    size_t ipv6_addresses = 0;
    bool present = false;
    bool listed = false;  // added at some time: printed from then on
  };

  bool add(Nic* nic);
  Nic& find(const GUID& guid);
  const Nic& find(const GUID& guid) const;

  const AdaptersFile& file_;
  std::vector<Nic> nics_;
};

}  // namespace nphost
