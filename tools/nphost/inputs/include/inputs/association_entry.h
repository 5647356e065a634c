// A security association the host-authentication double pushes: an association line of the checks
// list (access_check_list.h), or the pair of a life that has an association line.
#pragma once

#include <cstdint>
#include <string>

#include "corbel/net_addr.h"

namespace nphost {

struct AssociationEntry {
  uint8_t direction = 0;
  uint32_t flags = 0;
  uint32_t spi = 0;
  uint64_t cookie = 0;
  NetAddr local = {};
  NetAddr remote = {};
  std::string user;  // empty: no peer user
};

}  // namespace nphost
