// nphost's example security associations: the host-authentication double pushes those of the
// checks list (see examples/checks/base.txt) once their users' tokens exist, prints Corbel's
// answers and the events it hears, lists what Corbel holds (newest first) and, at the end, clears
// them again. The example checks whose user is "association" take their peer user from the
// association of their address pair, as the virtual-connection manager does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "corbel/net_addr.h"
#include "host/driver_image.h"
#include "hostauth/hostauth.h"
#include "inputs/association_entry.h"
#include "record_text/endpoint_text.h"

namespace nphost {

class ExampleAssociations {
 public:
  // Subscribes the double to spAssociationMgr.
  explicit ExampleAssociations(const DriverImage& corbel);
  ExampleAssociations(const ExampleAssociations&) = delete;
  ExampleAssociations& operator=(const ExampleAssociations&) = delete;

  // Pushes each entry with the access token `token_of` gives its user (0 for none), then prints
  // the events heard and what Corbel holds. False when a step failed.
  bool push(const std::vector<AssociationEntry>& entries, const std::function<ULONG64(const std::string&)>& token_of);

  // The access token of the peer user of the pair's association, as the virtual-connection
  // manager asks for it (selector 50 and direction 1 for inbound traffic, 13 and 0 otherwise); 0
  // when there is none or it carries no user. Prints what it found.
  ULONG64 peer_token(bool inbound, const NetAddr& local, const NetAddr& remote) const;

  // Clears the associations and prints the removals heard. False when a step failed.
  bool clear();

 private:
  void print_events();

  const DriverImage& corbel_;
  peers::hostauth::HostAuth double_;
};

}  // namespace nphost
