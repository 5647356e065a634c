// The network interfaces' state and its notifications: the NICs, the change registrations, the
// queue of notifications and the system threads that deliver them, and the MIB tables handed
// out, all reset at each kernel start.
//
// One delivery thread at a time empties the queue, in order, and ends when it is empty; a
// notification asked for on two threads runs on a helper thread too, which the delivery thread
// waits for before it goes on.

#include "interface_store.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "km/bugcheck.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/object.h"
#include "km/process.h"
#include "km/status.h"
#include "km/thread.h"
#include "netio/control/interfaces.h"

namespace netio {
namespace {

using control::Nic;
using Row = std::variant<std::monostate, MIB_IPINTERFACE_ROW, MIB_UNICASTIPADDRESS_ROW>;

// Shared through std::shared_ptr by the registrations map and by every queued Delivery, so a
// registration erased by cancel_change_callback stays alive while a call of it is still running.
// Under the mutex, idle is cleared when running rises from 0 and set when it falls back to 0.
struct Registration {
  MibKind kind;
  ADDRESS_FAMILY family;
  // Kept untyped; call() casts it back to the callback type that matches kind.
  void* callback;
  PVOID context;
  bool cancelled = false;
  int running = 0;  // callbacks running now
  KEVENT idle;      // notification event, signalled while none runs
};

// One pending callback call: the registration to call, its own copy of the row, and the
// notification type.
struct Delivery {
  std::shared_ptr<Registration> registration;
  Row row;  // monostate for the initial notification
  MIB_NOTIFICATION_TYPE type;
};

// All of the store's state, guarded by one mutex; start_netio_interfaces resets it instead of
// building a new one.
struct State {
  std::mutex mutex;
  std::vector<Nic> nics;
  // Handles only grow, so the map's key order is registration order, and queue_locked queues each
  // change for older registrations first.
  std::map<UINT64, std::shared_ptr<Registration>> registrations;  // by handle, in registration order
  UINT64 next_handle = 1;
  std::deque<Delivery> queue;
  bool delivering = false;  // a delivery thread runs
  KEVENT delivered;         // notification event, signalled while no delivery thread runs
  std::vector<PETHREAD> threads;  // delivery threads, referenced, until they are seen ended
  // How many of the next deliveries run on two threads; deliver_on_two_threads sets it, and
  // delivery_thread counts it down by one per delivery.
  ULONG two_threads = 0;
  // Tables passed to mib_table_handed_out and not yet given to forget_mib_table.
  std::set<void*> tables;
};

// Allocated once and never deleted, so the same State serves every kernel start.
State& state() {
  static State* instance = new State;
  return *instance;
}

// The row must hold an interface or address row; queue_locked calls this only with Change rows,
// which always do.
ADDRESS_FAMILY family_of(const Row& row) {
  if (const auto* ip = std::get_if<MIB_IPINTERFACE_ROW>(&row)) return ip->Family;
  return std::get<MIB_UNICASTIPADDRESS_ROW>(row).Address.si_family;
}

bool valid_family(ADDRESS_FAMILY family) { return family == AF_INET || family == AF_INET6; }

// Compares only the family and the address bytes. Ports, flow info and scope id are ignored, so
// fe80::1 with scope 3 and fe80::1 with scope 4 count as one address.
bool same_address(const SOCKADDR_INET& a, const SOCKADDR_INET& b) {
  if (a.si_family != b.si_family) return false;
  if (a.si_family == AF_INET) return std::memcmp(a.Ipv4.sin_addr, b.Ipv4.sin_addr, 4) == 0;
  return std::memcmp(a.Ipv6.sin6_addr, b.Ipv6.sin6_addr, 16) == 0;
}

// Any family other than AF_INET selects the IPv6 slot. A reference is returned so callers can
// assign or reset the slot in place.
std::optional<MIB_IPINTERFACE_ROW>& ip_interface_of(Nic& nic, ADDRESS_FAMILY family) {
  return family == AF_INET ? nic.ipv4 : nic.ipv6;
}

// Caller holds the mutex.
Nic* nic_locked(State& s, NET_LUID luid, NET_IFINDEX index = 0) {
  // A nonzero LUID matches by LUID alone. With LUID 0 the index decides, and index 0 matches
  // nothing: (0, 3) finds the NIC with index 3, while (0, 0) finds none.
  for (Nic& nic : s.nics) {
    if (luid.Value != 0 ? nic.row.InterfaceLuid.Value == luid.Value
                        : index != 0 && nic.row.InterfaceIndex == index) {
      return &nic;
    }
  }
  return nullptr;
}

// A row as it sits in its NIC: the NIC's LUID and index (and an IP interface row's family).
void place(const MIB_IF_ROW2& nic_row, MIB_IPINTERFACE_ROW& row, ADDRESS_FAMILY family) {
  // Overwrites the key fields, so a row given with any LUID or index is stored and notified under
  // its NIC's.
  row.Family = family;
  row.InterfaceLuid = nic_row.InterfaceLuid;
  row.InterfaceIndex = nic_row.InterfaceIndex;
}

void place(const MIB_IF_ROW2& nic_row, MIB_UNICASTIPADDRESS_ROW& row) {
  row.InterfaceLuid = nic_row.InterfaceLuid;
  row.InterfaceIndex = nic_row.InterfaceIndex;
}

// The changes of one control call, in the order they are notified.
struct Change {
  Row row;
  MIB_NOTIFICATION_TYPE type;
};

void start_delivery_thread();

// True when the queue holds work and no delivery thread runs: the caller is to start one once
// it released the mutex (which it holds now).
bool claim_delivery_locked(State& s) {
  // Clears delivered under the mutex before the thread exists, so wait_for_notifications cannot
  // return in the gap between this claim and the thread's start.
  if (s.delivering || s.queue.empty()) return false;
  s.delivering = true;
  KeClearEvent(&s.delivered);
  return true;
}

// Queues each change for every registration of its kind and family; caller holds the mutex.
// True when a delivery thread must be started.
bool queue_locked(State& s, const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    // Example: one address registration for AF_UNSPEC and one for AF_INET6. An IPv4 address change
    // queues one delivery and an IPv6 change queues two, each with its own copy of the row.
    const MibKind kind = std::holds_alternative<MIB_IPINTERFACE_ROW>(change.row) ? MibKind::kIpInterface
                                                                                 : MibKind::kAddress;
    for (const auto& [handle, registration] : s.registrations) {
      if (registration->kind != kind) continue;
      if (registration->family != AF_UNSPEC && registration->family != family_of(change.row)) continue;
      s.queue.push_back({registration, change.row, change.type});
    }
  }
  return claim_delivery_locked(s);
}

// The caller locks first; the lock is released before start_delivery_thread, which creates a
// thread and takes the mutex itself.
void notify(std::unique_lock<std::mutex>& lock, const std::vector<Change>& changes) {
  const bool start = queue_locked(state(), changes);
  lock.unlock();
  if (start) start_delivery_thread();
}

void call(const Delivery& delivery) {
  // With two threads, each call copies the same Delivery, so a callback that writes its row
  // affects neither the queue nor the other call.
  Row row = delivery.row;  // the callback's own copy, valid during the call
  const Registration& r = *delivery.registration;
  if (r.kind == MibKind::kIpInterface) {
    // For MibInitialNotification the row is monostate, get_if yields null, and the callback gets a
    // null Row as the header promises.
    auto* ip = std::get_if<MIB_IPINTERFACE_ROW>(&row);
    reinterpret_cast<PIPINTERFACE_CHANGE_CALLBACK>(r.callback)(r.context, ip, delivery.type);
  } else {
    auto* address = std::get_if<MIB_UNICASTIPADDRESS_ROW>(&row);
    reinterpret_cast<PUNICAST_IPADDRESS_CHANGE_CALLBACK>(r.callback)(r.context, address, delivery.type);
  }
  km::require_irql_at_most(PASSIVE_LEVEL, "a NETIO.SYS change callback returned above PASSIVE_LEVEL");
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The call that brings running to 0 signals idle, which releases a cancel_change_callback
  // waiting on it.
  if (--delivery.registration->running == 0) KeSetEvent(&delivery.registration->idle, 0, FALSE);
}

// A new system thread, referenced; null when it has ended already.
PETHREAD create_system_thread(PKSTART_ROUTINE routine, PVOID context) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  CLIENT_ID id{};
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, SYNCHRONIZE, &attributes, nullptr, &id, routine, context))) {
    km::bugcheck(MANUALLY_INITIATED_CRASH, "NETIO.SYS could not start a notification thread");
  }
  ZwClose(handle);
  PETHREAD thread = nullptr;
  return NT_SUCCESS(PsLookupThreadByThreadId(id.UniqueThread, &thread)) ? thread : nullptr;
}

// Waits for a thread create_system_thread made to end, and lets it go.
void join(PETHREAD thread) {
  if (thread == nullptr) return;
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
}

// context points to delivery_thread's local Delivery, which stays alive because delivery_thread
// joins this thread before its loop continues.
VOID second_call_thread(PVOID context) { call(*static_cast<const Delivery*>(context)); }

VOID delivery_thread(PVOID) {
  State& s = state();
  for (;;) {
    Delivery delivery;
    bool twice = false;
    {
      std::lock_guard lock(s.mutex);
      while (!s.queue.empty() && s.queue.front().registration->cancelled) s.queue.pop_front();
      if (s.queue.empty()) {
        // Clearing delivering under the same mutex as the empty check means a later
        // claim_delivery_locked sees false and starts a new thread, so queued work is never left
        // without a thread.
        s.delivering = false;
        KeSetEvent(&s.delivered, 0, FALSE);
        return;
      }
      delivery = std::move(s.queue.front());
      s.queue.pop_front();
      twice = s.two_threads != 0;
      if (twice) --s.two_threads;
      Registration& r = *delivery.registration;
      if (r.running == 0) KeClearEvent(&r.idle);
      // A two-thread delivery adds 2, so idle is only set once both calls have returned.
      r.running += twice ? 2 : 1;
    }
    if (!twice) {
      call(delivery);
      continue;
    }
    // Both calls run at the same time. Joining keeps the Delivery alive for the second thread, and
    // the next delivery starts only after both calls return, so the queue order holds.
    PETHREAD second = create_system_thread(second_call_thread, &delivery);
    call(delivery);
    join(second);
  }
}

bool ended(PETHREAD thread) {
  // A zero timeout polls: STATUS_SUCCESS means the thread object is signalled, that is, ended.
  LARGE_INTEGER now{};
  return KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
}

// Starts a delivery thread, and lets go of those that have ended.
void start_delivery_thread() {
  // The list is swapped out so the polls run without the mutex. Threads still running go back
  // after any that other callers appended meanwhile.
  PETHREAD thread = create_system_thread(delivery_thread, nullptr);
  std::vector<PETHREAD> threads;
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (thread != nullptr) s.threads.push_back(thread);
    threads.swap(s.threads);
  }
  std::vector<PETHREAD> running;
  for (PETHREAD t : threads) {
    if (ended(t)) {
      ObDereferenceObject(t);
    } else {
      running.push_back(t);
    }
  }
  std::lock_guard lock(s.mutex);
  s.threads.insert(s.threads.end(), running.begin(), running.end());
}

void require_passive(const char* what) { km::require_irql_at_most(PASSIVE_LEVEL, what); }

}  // namespace

std::vector<MIB_IPINTERFACE_ROW> ip_interface_rows(ADDRESS_FAMILY family) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<MIB_IPINTERFACE_ROW> rows;
  // IPv4 rows of every NIC come first, then IPv6 rows, in NIC order. A family other than
  // AF_UNSPEC, AF_INET and AF_INET6 gives an empty vector.
  for (ADDRESS_FAMILY f : {AF_INET, AF_INET6}) {
    if (family != AF_UNSPEC && family != f) continue;
    for (Nic& nic : s.nics) {
      if (const auto& ip = ip_interface_of(nic, f)) rows.push_back(*ip);
    }
  }
  return rows;
}

std::vector<MIB_UNICASTIPADDRESS_ROW> address_rows(ADDRESS_FAMILY family) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  for (ADDRESS_FAMILY f : {AF_INET, AF_INET6}) {
    if (family != AF_UNSPEC && family != f) continue;
    for (const Nic& nic : s.nics) {
      for (const MIB_UNICASTIPADDRESS_ROW& row : nic.addresses) {
        if (row.Address.si_family == f) rows.push_back(row);
      }
    }
  }
  return rows;
}

// nullopt when no NIC matches or the NIC has no IP interface of the family.
std::optional<MIB_IPINTERFACE_ROW> find_ip_interface(ADDRESS_FAMILY family, NET_LUID luid, NET_IFINDEX index) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Nic* nic = nic_locked(s, luid, index);
  if (nic == nullptr) return std::nullopt;
  return ip_interface_of(*nic, family);
}

std::optional<MIB_IF_ROW2> find_nic_row(NET_LUID luid, NET_IFINDEX index) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Nic* nic = nic_locked(s, luid, index);
  if (nic == nullptr) return std::nullopt;
  return nic->row;
}

HANDLE register_change_callback(MibKind kind, ADDRESS_FAMILY family, void* callback, PVOID context, bool initial) {
  // idle starts signalled because no call runs yet. Handles start at 1, so the first handles are
  // never null.
  auto registration = std::make_shared<Registration>(Registration{kind, family, callback, context, false, 0, {}});
  KeInitializeEvent(&registration->idle, NotificationEvent, TRUE);
  State& s = state();
  std::unique_lock lock(s.mutex);
  const UINT64 handle = s.next_handle++;
  s.registrations.emplace(handle, registration);
  // The initial notification queues behind pending deliveries of earlier changes.
  if (initial) s.queue.push_back({registration, std::monostate{}, MibInitialNotification});
  const bool start = claim_delivery_locked(s);
  lock.unlock();
  if (start) start_delivery_thread();
  return reinterpret_cast<HANDLE>(handle);
}

// The registration is marked, erased and purged from the queue under the mutex. The wait for idle
// happens after the mutex is released, since call() needs the mutex to decrement running. Returns
// false for an unknown or already cancelled handle.
bool cancel_change_callback(HANDLE handle) {
  State& s = state();
  std::shared_ptr<Registration> registration;
  {
    std::lock_guard lock(s.mutex);
    auto found = s.registrations.find(reinterpret_cast<UINT64>(handle));
    if (found == s.registrations.end()) return false;
    registration = found->second;
    registration->cancelled = true;
    s.registrations.erase(found);
    std::erase_if(s.queue, [&](const Delivery& d) { return d.registration == registration; });
  }
  KeWaitForSingleObject(&registration->idle, Executive, KernelMode, FALSE, nullptr);
  return true;
}

void mib_table_handed_out(void* table) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.tables.insert(table);
}

bool forget_mib_table(void* table) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // False for a pointer never handed out or already forgotten.
  return s.tables.erase(table) != 0;
}

}  // namespace netio

namespace km {

// At kernel start: no NICs, registrations, notifications or tables.
void start_netio_interfaces() {
  netio::State& s = netio::state();
  std::lock_guard lock(s.mutex);
  s.nics.clear();
  s.registrations.clear();
  s.next_handle = 1;
  s.queue.clear();
  s.delivering = false;
  // Signalled: no delivery thread runs yet.
  KeInitializeEvent(&s.delivered, NotificationEvent, TRUE);
  s.threads.clear();
  s.two_threads = 0;
  s.tables.clear();
}

// Drops the notifications still queued, waits for the delivery thread to end, and reports what
// drivers left: registrations, and tables (their blocks stay with the pool's leak accounting).
void stop_netio_interfaces(std::vector<std::string>& problems) {
  netio::State& s = netio::state();
  {
    std::lock_guard lock(s.mutex);
    if (!s.queue.empty()) {
      problems.push_back(std::to_string(s.queue.size()) + " notification(s) of NETIO.SYS still queued (dropped)");
      s.queue.clear();
    }
  }
  KeWaitForSingleObject(&s.delivered, Executive, KernelMode, FALSE, nullptr);
  std::vector<PETHREAD> threads;
  {
    std::lock_guard lock(s.mutex);
    threads.swap(s.threads);
  }
  for (PETHREAD thread : threads) netio::join(thread);
  std::lock_guard lock(s.mutex);
  if (!s.registrations.empty()) {
    problems.push_back(std::to_string(s.registrations.size()) +
                       " change notification registration(s) of NETIO.SYS not cancelled");
  }
  if (!s.tables.empty()) problems.push_back(std::to_string(s.tables.size()) + " MIB table(s) of NETIO.SYS not freed");
  s.nics.clear();
  s.registrations.clear();
  s.tables.clear();
}

}  // namespace km

namespace netio::control {
namespace {

bool unique_key(const State& s, const MIB_IF_ROW2& row) {
  return std::none_of(s.nics.begin(), s.nics.end(), [&](const Nic& n) {
    // A NIC clashes when either its LUID or its index is already taken.
    return n.row.InterfaceLuid.Value == row.InterfaceLuid.Value || n.row.InterfaceIndex == row.InterfaceIndex;
  });
}

// The address's place in the NIC, or null.
MIB_UNICASTIPADDRESS_ROW* address_in(Nic& nic, const SOCKADDR_INET& address) {
  for (MIB_UNICASTIPADDRESS_ROW& row : nic.addresses) {
    if (same_address(row.Address, address)) return &row;
  }
  return nullptr;
}

// Removes the NIC's addresses of a family, noting their deletion.
void remove_addresses(Nic& nic, ADDRESS_FAMILY family, std::vector<Change>& changes) {
  // Records one MibDeleteInstance per removed address, in address order.
  std::erase_if(nic.addresses, [&](const MIB_UNICASTIPADDRESS_ROW& row) {
    if (row.Address.si_family != family) return false;
    changes.push_back({row, MibDeleteInstance});
    return true;
  });
}

}  // namespace

// The NIC is checked and keyed on a copy before the mutex is taken. Every failure returns false
// with nothing stored or queued. The changes run: the IPv4 interface, the IPv6 interface, then the
// addresses in order.
bool add_nic(const Nic& given) {
  require_passive("add_nic above PASSIVE_LEVEL");
  if (given.row.InterfaceLuid.Value == 0 || given.row.InterfaceIndex == 0) return false;
  Nic nic = given;
  std::vector<Change> changes;
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    if (auto& ip = ip_interface_of(nic, family)) {
      place(nic.row, *ip, family);
      changes.push_back({*ip, MibAddInstance});
    }
  }
  for (size_t i = 0; i < nic.addresses.size(); ++i) {
    MIB_UNICASTIPADDRESS_ROW& row = nic.addresses[i];
    // An address is rejected if its family is invalid, the NIC lacks an IP interface of that
    // family, or it repeats an earlier address of the NIC.
    if (!valid_family(row.Address.si_family) || !ip_interface_of(nic, row.Address.si_family)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (same_address(nic.addresses[j].Address, row.Address)) return false;
    }
    place(nic.row, row);
    changes.push_back({row, MibAddInstance});
  }
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (!unique_key(s, nic.row)) return false;
  s.nics.push_back(std::move(nic));
  notify(lock, changes);
  return true;
}

// Found by LUID only; LUID 0 fails. Address deletions come first, IPv4 then IPv6, followed by the
// IP interface deletions, so no interface is reported gone before its addresses.
bool remove_nic(NET_LUID luid) {
  require_passive("remove_nic above PASSIVE_LEVEL");
  State& s = state();
  std::unique_lock lock(s.mutex);
  Nic* nic = luid.Value != 0 ? nic_locked(s, luid) : nullptr;
  if (nic == nullptr) return false;
  std::vector<Change> changes;
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) remove_addresses(*nic, family, changes);
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    if (const auto& ip = ip_interface_of(*nic, family)) changes.push_back({*ip, MibDeleteInstance});
  }
  std::erase_if(s.nics, [&](const Nic& n) { return n.row.InterfaceLuid.Value == luid.Value; });
  notify(lock, changes);
  return true;
}

// The LUID is the key and the stored index is kept. The NIC row itself is not notified: each IP
// interface gets a MibParameterNotification, and a NIC with none notifies nothing.
bool set_nic_row(const MIB_IF_ROW2& row) {
  require_passive("set_nic_row above PASSIVE_LEVEL");
  State& s = state();
  std::unique_lock lock(s.mutex);
  Nic* nic = row.InterfaceLuid.Value != 0 ? nic_locked(s, row.InterfaceLuid) : nullptr;
  if (nic == nullptr) return false;
  const NET_IFINDEX index = nic->row.InterfaceIndex;
  nic->row = row;
  nic->row.InterfaceIndex = index;
  std::vector<Change> changes;
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    if (const auto& ip = ip_interface_of(*nic, family)) changes.push_back({*ip, MibParameterNotification});
  }
  notify(lock, changes);
  return true;
}

bool set_ip_interface(const MIB_IPINTERFACE_ROW& row) {
  require_passive("set_ip_interface above PASSIVE_LEVEL");
  if (!valid_family(row.Family)) return false;
  State& s = state();
  std::unique_lock lock(s.mutex);
  Nic* nic = row.InterfaceLuid.Value != 0 ? nic_locked(s, row.InterfaceLuid) : nullptr;
  if (nic == nullptr) return false;
  auto& ip = ip_interface_of(*nic, row.Family);
  // MibAddInstance when the family's slot was empty, otherwise MibParameterNotification for the
  // replaced row.
  const MIB_NOTIFICATION_TYPE type = ip ? MibParameterNotification : MibAddInstance;
  ip = row;
  place(nic->row, *ip, row.Family);
  notify(lock, {{*ip, type}});
  return true;
}

bool remove_ip_interface(NET_LUID luid, ADDRESS_FAMILY family) {
  require_passive("remove_ip_interface above PASSIVE_LEVEL");
  if (!valid_family(family)) return false;
  State& s = state();
  std::unique_lock lock(s.mutex);
  Nic* nic = luid.Value != 0 ? nic_locked(s, luid) : nullptr;
  if (nic == nullptr || !ip_interface_of(*nic, family)) return false;
  std::vector<Change> changes;
  // The family's addresses go first, so their deletions are notified before the interface's.
  remove_addresses(*nic, family, changes);
  auto& ip = ip_interface_of(*nic, family);
  changes.push_back({*ip, MibDeleteInstance});
  ip.reset();
  notify(lock, changes);
  return true;
}

bool set_address(const MIB_UNICASTIPADDRESS_ROW& row) {
  require_passive("set_address above PASSIVE_LEVEL");
  if (!valid_family(row.Address.si_family)) return false;
  State& s = state();
  std::unique_lock lock(s.mutex);
  Nic* nic = row.InterfaceLuid.Value != 0 ? nic_locked(s, row.InterfaceLuid) : nullptr;
  if (nic == nullptr || !ip_interface_of(*nic, row.Address.si_family)) return false;
  MIB_UNICASTIPADDRESS_ROW* held = address_in(*nic, row.Address);
  // The address is found by address bytes within the NIC. A known one is replaced whole; a new one
  // is appended.
  const MIB_NOTIFICATION_TYPE type = held != nullptr ? MibParameterNotification : MibAddInstance;
  if (held == nullptr) held = &nic->addresses.emplace_back();
  *held = row;
  place(nic->row, *held);
  notify(lock, {{*held, type}});
  return true;
}

bool remove_address(NET_LUID luid, const SOCKADDR_INET& address) {
  require_passive("remove_address above PASSIVE_LEVEL");
  State& s = state();
  std::unique_lock lock(s.mutex);
  Nic* nic = luid.Value != 0 ? nic_locked(s, luid) : nullptr;
  MIB_UNICASTIPADDRESS_ROW* held = nic != nullptr ? address_in(*nic, address) : nullptr;
  if (held == nullptr) return false;
  // Copied before erasing, because erasing invalidates held.
  const MIB_UNICASTIPADDRESS_ROW removed = *held;
  std::erase_if(nic->addresses, [&](const MIB_UNICASTIPADDRESS_ROW& r) { return same_address(r.Address, address); });
  notify(lock, {{removed, MibDeleteInstance}});
  return true;
}

// Queues the row as given, for registrations whose kind and family match. The stored NICs stay
// untouched.
void notify_ip_interface(const MIB_IPINTERFACE_ROW& row, MIB_NOTIFICATION_TYPE type) {
  require_passive("notify_ip_interface above PASSIVE_LEVEL");
  std::unique_lock lock(state().mutex);
  notify(lock, {{row, type}});
}

void notify_address(const MIB_UNICASTIPADDRESS_ROW& row, MIB_NOTIFICATION_TYPE type) {
  require_passive("notify_address above PASSIVE_LEVEL");
  std::unique_lock lock(state().mutex);
  notify(lock, {{row, type}});
}

std::vector<Nic> nics() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.nics;
}

std::optional<Nic> nic(NET_LUID luid) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Nic* found = luid.Value != 0 ? nic_locked(s, luid) : nullptr;
  if (found == nullptr) return std::nullopt;
  return *found;
}

// The next count deliveries each run twice at once; this replaces any count still pending.
void deliver_on_two_threads(ULONG count) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.two_threads = count;
}

// Returns once no delivery thread runs, or at once when none was started.
void wait_for_notifications() {
  KeWaitForSingleObject(&state().delivered, Executive, KernelMode, FALSE, nullptr);
}

size_t registrations() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.registrations.size();
}

size_t notifications_queued() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.queue.size();
}

size_t mib_tables_outstanding() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.tables.size();
}

}  // namespace netio::control
