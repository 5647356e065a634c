// The security associations a replay's host description names (its association lines): while a
// capture plays, each association user has an access token in Corbel, and each conversation with
// that peer gets its pair's association, pushed by the host-authentication double as an
// authenticated peer's would be, its peer user that token. The flows of its transform lines have
// their transforming associations for the whole capture. All go when the capture has played.
#pragma once

#include <vector>

#include "corbel/net_addr.h"
#include "host/driver_image.h"
#include "host/host_description_file.h"
#include "hostauth/hostauth.h"

namespace nphost {

class ReplayAssociations {
 public:
  // Makes the users' tokens (a failure is reported, and the peer's conversations get none) and
  // pushes the transform lines' associations.
  ReplayAssociations(const DriverImage& corbel, const HostDescription& host);
  // Removes the associations pushed and the tokens.
  ~ReplayAssociations();
  ReplayAssociations(const ReplayAssociations&) = delete;
  ReplayAssociations& operator=(const ReplayAssociations&) = delete;

  // Pushes the association of a conversation with the peer of `recorded`, when an association line
  // names it: direction byte 1 and flags 0x2 for an inbound pair, 0 and 0x1 for an outbound one.
  // False when the push failed.
  bool push(const hostsim::Address& recorded, bool inbound, const NetAddr& local, const NetAddr& remote);

  // Whether every step so far worked.
  bool ok() const { return ok_; }

 private:
  struct Token {
    const HostAssociation* association;
    ULONG64 id;
  };

  ULONG64 token_of(const HostAssociation* association) const;
  void push_transform(const HostTransform& transform);

  const DriverImage& corbel_;
  const HostDescription& host_;
  peers::hostauth::HostAuth double_;
  std::vector<Token> tokens_;
  ULONG next_spi_ = 0x7001;
  bool pushed_ = false;
  bool ok_ = true;
};

}  // namespace nphost
