// The endpoint tables' contents and accounting: the entries, the read failures switched on and the
// tables handed out, all reset at each kernel start.

#include "endpoint_store.h"

#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "km/status.h"
#include "netio/control/endpoints.h"

namespace netio {
namespace {

struct ReadFailure {
  ULONG count = 0;
  NTSTATUS status = STATUS_SUCCESS;
  control::ReadKind kind = control::ReadKind::kAny;
};

struct Store {
  std::mutex mutex;
  control::EntryId next_id = 1;
  // By id, so the order of addition is the order of the ids.
  std::map<control::EntryId, std::variant<control::TcpEntry, control::UdpEntry>> entries;
  ReadFailure failure;
  // Each part handed out and the table it belongs to; each table and its parts not yet freed.
  std::map<void*, UINT64> table_of_part;
  std::map<UINT64, size_t> parts_left;
  UINT64 next_table = 1;
};

Store& store() {
  static Store instance;
  return instance;
}

template <typename Entry>
control::EntryId add(const Entry& entry) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  const control::EntryId id = s.next_id++;
  s.entries.emplace(id, entry);
  return id;
}

template <typename Entry>
std::vector<Entry> entries_of_kind() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  std::vector<Entry> out;
  for (const auto& [id, entry] : s.entries) {
    if (const Entry* e = std::get_if<Entry>(&entry)) out.push_back(*e);
  }
  return out;
}

}  // namespace

NTSTATUS take_read_failure(control::ReadKind kind) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  ReadFailure& failure = s.failure;
  if (failure.count == 0 || (failure.kind != control::ReadKind::kAny && failure.kind != kind)) {
    return STATUS_SUCCESS;
  }
  --failure.count;
  return failure.status;
}

void table_handed_out(const std::vector<void*>& parts) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  const UINT64 table = s.next_table++;
  for (void* part : parts) s.table_of_part.emplace(part, table);
  s.parts_left.emplace(table, parts.size());
}

bool forget_table_part(void* part) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  auto found = s.table_of_part.find(part);
  if (found == s.table_of_part.end()) return false;
  auto left = s.parts_left.find(found->second);
  if (--left->second == 0) s.parts_left.erase(left);
  s.table_of_part.erase(found);
  return true;
}

}  // namespace netio

namespace km {

// Registers NETIO.SYS's exports (nsi_routines.cpp) for the module list the kernel builds next.
void register_netio_routines();
// The network interfaces and their notifications (interface_store.cpp).
void start_netio_interfaces();
void stop_netio_interfaces(std::vector<std::string>& problems);

// At kernel start: empty tables, no failure, nothing handed out.
void start_netio() {
  register_netio_routines();
  start_netio_interfaces();
  netio::Store& s = netio::store();
  std::lock_guard lock(s.mutex);
  s.entries.clear();
  s.failure = {};
  s.table_of_part.clear();
  s.parts_left.clear();
}

// Reports the tables still handed out and forgets them (their blocks stay with the pool's leak
// accounting), and what drivers left of the interfaces' notifications.
void stop_netio(std::vector<std::string>& problems) {
  stop_netio_interfaces(problems);
  netio::Store& s = netio::store();
  std::lock_guard lock(s.mutex);
  if (!s.parts_left.empty()) {
    problems.push_back(std::to_string(s.parts_left.size()) + " endpoint table(s) of NETIO.SYS not freed");
  }
  s.entries.clear();
  s.table_of_part.clear();
  s.parts_left.clear();
}

}  // namespace km

namespace netio::control {

SocketAddress SocketAddress::v4(UINT8 a, UINT8 b, UINT8 c, UINT8 d, USHORT port) {
  SocketAddress address;
  address.family = kFamilyV4;
  address.port = port;
  address.address = {a, b, c, d};
  return address;
}

SocketAddress SocketAddress::v6(const std::array<UINT8, 16>& bytes, USHORT port) {
  SocketAddress address;
  address.family = kFamilyV6;
  address.port = port;
  address.address = bytes;
  return address;
}

EntryId add_tcp_entry(const TcpEntry& entry) { return add(entry); }
EntryId add_udp_entry(const UdpEntry& entry) { return add(entry); }

bool remove_entry(EntryId id) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return s.entries.erase(id) != 0;
}

std::vector<TcpEntry> tcp_entries() { return entries_of_kind<TcpEntry>(); }
std::vector<UdpEntry> udp_entries() { return entries_of_kind<UdpEntry>(); }

void fail_next_reads(ULONG count, NTSTATUS status, ReadKind kind) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.failure = {count, status, kind};
}

size_t tables_outstanding() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return s.parts_left.size();
}

}  // namespace netio::control
