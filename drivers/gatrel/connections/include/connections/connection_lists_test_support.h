// What the tests of the connection lists share: connection descriptions by address, the manager's
// double installed for each test, and the requests the ALE and flow-established classifications
// make of the notification pump.
#pragma once

#include <optional>

#include "common/hash_list.h"
#include "connections/connection_test_support.h"
#include "connections/connection_lists.h"
#include "corbel/net_addr.h"
#include "testing/vconn_manager/vconn_manager_double.h"

namespace conn_lists_testing {

constexpr UCHAR kTcp = 6;
constexpr UCHAR kUdp = 17;

// An IPv4 endpoint as a NetAddr holds it: the address a.b.c.d as a host-order word.
inline NetAddr ipv4(UCHAR a, UCHAR b, UCHAR c, UCHAR d, USHORT port, UCHAR protocol = kTcp) {
  NetAddr address{};
  address.address[0] = d;
  address.address[1] = c;
  address.address[2] = b;
  address.address[3] = a;
  address.protocol = protocol;
  address.port = port;
  address.family = kNetAddrFamilyIPv4;
  return address;
}

// An IPv6 endpoint, its 16 bytes in network order.
inline NetAddr ipv6(const UCHAR (&bytes)[16], USHORT port, UCHAR protocol = kTcp) {
  NetAddr address{};
  for (int i = 0; i < 16; ++i) address.address[i] = bytes[i];
  address.protocol = protocol;
  address.port = port;
  address.family = kNetAddrFamilyIPv6;
  return address;
}

// A connection's description as a classification fills it (flags 0: a connection object's).
inline ConnectionInfo connection_info(const NetAddr& local, const NetAddr& remote, ULONG outbound = 1) {
  ConnectionInfo info{};
  info.protocol = remote.protocol;
  info.local = local;
  info.remote = remote;
  info.outbound = outbound;
  info.not_tcp = remote.protocol == kTcp ? 0 : 1;
  return info;
}

// Outgoing TCP from 192.0.2.10:<local_port> to 198.51.100.7:443.
inline ConnectionInfo tcp_connection(USHORT local_port) {
  return connection_info(ipv4(192, 0, 2, 10, local_port), ipv4(198, 51, 100, 7, 443));
}

// What the ALE classification (CONNECTING) and the flow-established one (CONNECTED) do: the request
// under pump_lock, then the pump unless it runs.
inline void request_step(ConnObj* connection, UCHAR ConnObj::*request_byte) {
  recursive_spinlock_acquire(&connection->pump_lock);
  const bool busy = connection->pump_busy != 0;
  connection->*request_byte = 1;
  recursive_spinlock_release(&connection->pump_lock);
  if (!busy) ProcessConnectionNotifications(connection);
}
inline void request_connecting(ConnObj* connection) { request_step(connection, &ConnObj::connecting_requested); }
inline void request_connected(ConnObj* connection) { request_step(connection, &ConnObj::connected_requested); }

inline ULONG64 cookie_of(ConnObj* connection) { return static_cast<ULONG64>(ReadNoFence64(&connection->conn_cookie)); }

// While it lives, the driver's hash list of that name puts every entry past its last bucket, so
// that it refuses each insertion (STATUS_INVALID_PARAMETER).
class RefusingHashList {
 public:
  explicit RefusingHashList(const char* name) {
    const GviRegistration* registration = mem_testing::find_registration(name);
    EXPECT_TRUE(registration != nullptr && registration->entry.marker == &HASH_LIST_MARKER) << name;
    if (registration == nullptr) return;
    list_ = static_cast<HashList*>(registration->entry.descriptor);
    hash_ = list_->hash;
    list_->hash = [](PVOID) { return ~ULONG64{0}; };
  }
  ~RefusingHashList() {
    if (list_ != nullptr) list_->hash = hash_;
  }
  RefusingHashList(const RefusingHashList&) = delete;
  RefusingHashList& operator=(const RefusingHashList&) = delete;

 private:
  HashList* list_ = nullptr;
  HashListHashRoutine hash_ = nullptr;
};

// The connection module's fixture with the manager's double installed for the test.
class ConnListsTest : public connection_testing::ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    manager_.emplace();
  }

  void TearDown() override {
    manager_.reset();
    ConnectionTest::TearDown();
  }

  vconn_testing::VconnManagerDouble& manager() { return *manager_; }

  // A connection held by the fixture and linked in the list.
  ConnObj* new_linked(const ConnectionInfo& info, ConnListId list = CONN_LIST_CONNECTING) {
    ConnObj* connection = new_connection(info);
    if (connection == nullptr) return nullptr;
    const NTSTATUS status = list == CONN_LIST_CONNECTING ? AddConnectionToConnectingList(connection)
                                                         : AddConnectionToConnectedList(connection);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return connection;
  }

 private:
  std::optional<vconn_testing::VconnManagerDouble> manager_;
};

}  // namespace conn_lists_testing
