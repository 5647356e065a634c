// What the benchmarks of Gatrel's connection objects share: the module table that starts the
// objects, their lists and their stream injection by hand (without the rest of the driver), and a
// set of connected objects of a given size.
#pragma once

#include <vector>

#include "bench_modules.h"
#include "connections/connection_lists.h"
#include "km/status.h"

namespace bench_support {

// What the connection objects, their lists and their stream injection need of the library, and
// their own steps, in the driver's order.
constexpr const char* kConnectionModules[] = {
    "Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01", "tb20", "tb10", "tb02", "tbtf",
    "tb05", "tb40", "Initialize_Utils", "tbWp", "tbol", "tbtw", "tWco", "twic", "tcvp", "gvHashLists",
    "hlWFPConnConnected", "hlWFPConnConnecting", "gvObjListClasses", "WfpStreamHandler.InjectList",
    "gvDeferredThreads", "daConnectionsDefferedCleanup", "Initialize_DefferedCleanupSupport",
    "InitializeWfpStreamHandler", "Initialize_ConnLists", "gvThreadPools", "tpConnectionIncomingStreamActions"};

// The description of connection `i`: outgoing TCP from 192.0.2.10:<1024 + i> to
// 198.51.100.<i % 250 + 1>:443.
inline ConnectionInfo connection_description(size_t i) {
  ConnectionInfo info{};
  info.protocol = 6;
  info.local.address[0] = 10;  // host order
  info.local.address[1] = 2;
  info.local.address[2] = 0;
  info.local.address[3] = 192;
  info.local.protocol = 6;
  info.local.port = static_cast<USHORT>(1024 + i);
  info.local.family = kNetAddrFamilyIPv4;
  info.remote.address[0] = static_cast<UCHAR>(i % 250 + 1);
  info.remote.address[1] = 100;
  info.remote.address[2] = 51;
  info.remote.address[3] = 198;
  info.remote.protocol = 6;
  info.remote.port = 443;
  info.remote.family = kNetAddrFamilyIPv4;
  info.outbound = 1;
  return info;
}

// Objects in the connected list (each linked at its head, so the latest is found first by a walk),
// described by connection_description from `first` on; the list's reference keeps each.
class ConnectedSet {
 public:
  struct Connected {
    ConnectionInfo info;
    ULONG64 flow_cookie;
    ConnObj* object;
  };

  explicit ConnectedSet(size_t first = 0) : first_(first) {}
  ~ConnectedSet() { resize(0); }
  ConnectedSet(const ConnectedSet&) = delete;
  ConnectedSet& operator=(const ConnectedSet&) = delete;

  // Exactly `count` objects, the latest added removed first; false when one cannot be made.
  bool resize(size_t count) {
    while (connected_.size() > count) {
      RemoveConnectionFromConnectedList(connected_.back().object);
      connected_.pop_back();
    }
    while (connected_.size() < count) {
      const ConnectionInfo info = connection_description(first_ + connected_.size());
      ConnObj* connection = nullptr;
      if (!NT_SUCCESS(CreateConnection(&info, nullptr, &connection))) return false;
      const NTSTATUS status = AddConnectionToConnectedList(connection);
      obj_release(connection);
      if (!NT_SUCCESS(status)) return false;
      connected_.push_back({info, connection->flow_cookie, connection});
    }
    return true;
  }

  const std::vector<Connected>& connected() const { return connected_; }

 private:
  const size_t first_;
  std::vector<Connected> connected_;
};

}  // namespace bench_support
