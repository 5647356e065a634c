// GetAddrInfoW, FreeAddrInfoW and GetNameInfoW (um/ws2tcpip.h) over the host's resolver
// (host_resolver.h) or the table of um/control/resolver.h. Each entry of a list is one
// allocation: the record, its socket address and, on the first, the canonical name.

#include "um/control/resolver.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "host_resolver.h"
#include "um/ws2tcpip.h"

namespace um {
namespace {

// A forward entry of the table. from_table matches its name case-insensitively, with one trailing
// dot dropped from both sides. It returns the addresses in the order kept here, and canonical_name
// when that is not empty, otherwise the name as the caller wrote it.
struct TableName {
  std::u16string name;
  std::vector<host::Address> addresses;
  std::u16string canonical_name;
};

// A reverse entry. GetNameInfoW takes the name of the first entry whose address bytes equal the
// socket address's; port and scope are not compared.
struct TableReverse {
  host::Address address;
  std::u16string name;
};

// Process-wide state. The mutex guards tableSet, names, reverse and queries; openLists is atomic
// because FreeAddrInfoW changes it without the mutex. While tableSet is true both lookups answer
// only from names and reverse, otherwise from the host resolver.
struct Resolver {
  std::mutex mutex;
  bool tableSet = false;
  std::vector<TableName> names;
  std::vector<TableReverse> reverse;
  // Every GetAddrInfoW question asked while the table is set, kept until the next
  // set_resolver_table or use_host_resolver.
  std::vector<control::ResolverQuery> queries;
  // Lists handed out by a successful GetAddrInfoW and not yet given to FreeAddrInfoW; a list
  // counts once however many entries it has.
  std::atomic<unsigned> openLists{0};
};

Resolver& resolver() {
  static Resolver instance;
  return instance;
}

// Sets the thread's last error and returns the same code, so a caller can write return fail(code)
// and both agree.
int fail(int error) {
  WSASetLastError(error);
  return error;
}

bool same_address(const host::Address& a, const host::Address& b) {
  // The byte count follows a's family, which the family test makes the same as b's: an IPv4
  // address compares 4 bytes, an IPv6 one 16.
  const size_t size = a.family == host::Family::kV6 ? 16 : 4;
  return a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), size) == 0;
}

// A name without its one trailing dot.
std::u16string_view without_dot(std::u16string_view name) {
  if (name.ends_with(u'.')) name.remove_suffix(1);
  return name;
}

bool family_wanted(int family, const host::Address& address) {
  // AF_UNSPEC takes every address, AF_INET only IPv4 ones, and any other family only non-IPv4
  // ones. GetAddrInfoW has already refused families other than these three.
  return family == AF_UNSPEC || (family == AF_INET) == (address.family == host::Family::kV4);
}

std::optional<uint16_t> port_number(std::u16string_view service) {
  const std::string text = platform::to_utf8(service);
  unsigned port = 0;
  // The whole text must be decimal digits that fit: "88" gives 88, while "", "kerberos", "88x" and
  // "65536" give nothing; the last fails by the range check, far larger numbers by from_chars
  // reporting overflow.
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size() || port > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

// Swaps the two bytes unconditionally, e.g. 88 = 0x0058 becomes 0x5800. Swapping twice restores
// the value, so read_address uses the same function to turn ports back.
uint16_t network_order(uint16_t port) { return static_cast<uint16_t>(port >> 8 | port << 8); }

// One lookup's answer: the addresses in the order entries are built, and the name that only the
// first entry may carry.
struct Found {
  std::vector<host::Address> addresses;
  std::u16string canonical_name;
};

// The loopback or wildcard addresses of a null node, IPv6 first.
std::vector<host::Address> local_addresses(int family, bool passive) {
  std::vector<host::Address> addresses;
  if (family != AF_INET) {
    host::Address v6;
    v6.family = host::Family::kV6;
    // Fifteen zero bytes then 1 is ::1; passive leaves all sixteen bytes zero, the wildcard ::.
    if (!passive) v6.bytes[15] = 1;
    addresses.push_back(v6);
  }
  if (family != AF_INET6) {
    host::Address v4;
    if (!passive) v4.bytes = {127, 0, 0, 1};
    addresses.push_back(v4);
  }
  return addresses;
}

// The table's answer; its lock is held.
int from_table(const Resolver& state, PCWSTR node, const ADDRINFOW& hints, Found& found) {
  // A null node only arrives with a service, since GetAddrInfoW refuses null for both; the caller
  // sets the port afterwards.
  if (node == nullptr) {
    found.addresses = local_addresses(hints.ai_family, (hints.ai_flags & AI_PASSIVE) != 0);
    return 0;
  }
  const std::u16string_view name(node);
  if (const std::optional<host::Address> literal = host::parse_literal(platform::to_utf8(name))) {
    if (!family_wanted(hints.ai_family, *literal)) return WSAHOST_NOT_FOUND;
    found.addresses.push_back(*literal);
    found.canonical_name = name;
    return 0;
  }
  // With AI_NUMERICHOST, a name that is no literal fails without the table being searched.
  if ((hints.ai_flags & AI_NUMERICHOST) != 0) return WSAHOST_NOT_FOUND;
  for (const TableName& entry : state.names) {
    // Dropping one dot from each side lets "ALPHA.Example.org." match "alpha.example.org".
    if (!platform::equal_nocase(without_dot(entry.name), without_dot(name))) continue;
    for (const host::Address& address : entry.addresses) {
      if (family_wanted(hints.ai_family, address)) found.addresses.push_back(address);
    }
    // The first matching entry decides: when none of its addresses has the wanted family the
    // lookup fails instead of trying later entries.
    if (found.addresses.empty()) return WSAHOST_NOT_FOUND;
    found.canonical_name = entry.canonical_name.empty() ? std::u16string(name) : entry.canonical_name;
    return 0;
  }
  return WSAHOST_NOT_FOUND;
}

int from_host(PCWSTR node, PCWSTR service, const ADDRINFOW& hints, Found& found) {
  // The optionals keep the UTF-8 text alive while host::resolve reads its c_str; a null node or
  // service stays null.
  const std::optional<std::string> nodeText = node != nullptr ? std::optional(platform::to_utf8(node)) : std::nullopt;
  const std::optional<std::string> serviceText =
      service != nullptr ? std::optional(platform::to_utf8(service)) : std::nullopt;
  // Only AF_UNSPEC reaches kAny, because GetAddrInfoW refused every other family.
  const host::Family family = hints.ai_family == AF_INET    ? host::Family::kV4
                              : hints.ai_family == AF_INET6 ? host::Family::kV6
                                                            : host::Family::kAny;
  const host::Answer answer =
      host::resolve(nodeText ? nodeText->c_str() : nullptr, serviceText ? serviceText->c_str() : nullptr, family,
                    hints.ai_socktype, hints.ai_protocol, (hints.ai_flags & AI_PASSIVE) != 0,
                    (hints.ai_flags & AI_CANONNAME) != 0, (hints.ai_flags & AI_NUMERICHOST) != 0);
  if (!answer.resolved) {
    // Each host failure maps to its Winsock code; kOther and any value not listed give
    // WSANO_RECOVERY.
    switch (answer.failure) {
      case host::Failure::kNotFound:
        return WSAHOST_NOT_FOUND;
      case host::Failure::kNoService:
        return WSATYPE_NOT_FOUND;
      case host::Failure::kAgain:
        return WSATRY_AGAIN;
      case host::Failure::kMemory:
        return WSA_NOT_ENOUGH_MEMORY;
      case host::Failure::kOther:
        break;
    }
    return WSANO_RECOVERY;
  }
  // Ports come with the host's answer; GetAddrInfoW does not overwrite them on this path.
  found.addresses = answer.resolved->addresses;
  found.canonical_name = platform::to_utf16(answer.resolved->canonical_name);
  return 0;
}

// One entry: the record, then its socket address, then the canonical name when it has one.
ADDRINFOW* new_entry(const ADDRINFOW& hints, const host::Address& address, const std::u16string* canonical) {
  const bool v6 = address.family == host::Family::kV6;
  const size_t addressSize = v6 ? sizeof(SOCKADDR_IN6) : sizeof(SOCKADDR_IN);
  // Counts the terminator too: a canonical name of 16 characters takes 17 units, placed after the
  // 16 or 28 bytes of the socket address.
  const size_t nameUnits = canonical != nullptr ? canonical->size() + 1 : 0;
  // calloc zeroes the block, so ai_next, ai_flags and, without a name, ai_canonname start as zero
  // or null.
  auto* block =
      static_cast<unsigned char*>(std::calloc(1, sizeof(ADDRINFOW) + addressSize + nameUnits * sizeof(WCHAR)));
  if (block == nullptr) return nullptr;
  auto* entry = reinterpret_cast<ADDRINFOW*>(block);
  entry->ai_family = v6 ? AF_INET6 : AF_INET;
  entry->ai_socktype = hints.ai_socktype;
  entry->ai_protocol = hints.ai_protocol;
  entry->ai_addrlen = addressSize;
  entry->ai_addr = reinterpret_cast<SOCKADDR*>(block + sizeof(ADDRINFOW));
  // The socket address is built in a local and copied bytewise into the block, with the port in
  // network order.
  if (v6) {
    SOCKADDR_IN6 socketAddress{};
    socketAddress.sin6_family = AF_INET6;
    socketAddress.sin6_port = network_order(address.port);
    socketAddress.sin6_scope_id = address.scope;
    std::memcpy(socketAddress.sin6_addr.u.Byte, address.bytes.data(), 16);
    std::memcpy(entry->ai_addr, &socketAddress, sizeof socketAddress);
  } else {
    SOCKADDR_IN socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = network_order(address.port);
    std::memcpy(&socketAddress.sin_addr, address.bytes.data(), 4);
    std::memcpy(entry->ai_addr, &socketAddress, sizeof socketAddress);
  }
  if (canonical != nullptr) {
    entry->ai_canonname = reinterpret_cast<WCHAR*>(block + sizeof(ADDRINFOW) + addressSize);
    // nameUnits includes the terminator, so the copied name ends in one.
    std::memcpy(entry->ai_canonname, canonical->c_str(), nameUnits * sizeof(WCHAR));
  }
  return entry;
}

void free_entries(ADDRINFOW* list) {
  // ai_next is read before the free. One free per entry suffices, because the record, its socket
  // address and its name share one block.
  while (list != nullptr) {
    ADDRINFOW* next = list->ai_next;
    std::free(list);
    list = next;
  }
}

// The address of a socket address of `length` bytes, or the error.
int read_address(const SOCKADDR* socketAddress, int length, host::Address& address) {
  // The length must cover the family field before that field is read, then the whole structure of
  // that family. An IPv4 address of 15 bytes gives WSAEFAULT; any family but AF_INET and AF_INET6
  // gives WSAEAFNOSUPPORT.
  if (socketAddress == nullptr || length < static_cast<int>(sizeof(ADDRESS_FAMILY))) return WSAEFAULT;
  ADDRESS_FAMILY family = 0;
  std::memcpy(&family, socketAddress, sizeof family);
  if (family == AF_INET) {
    if (length < static_cast<int>(sizeof(SOCKADDR_IN))) return WSAEFAULT;
    SOCKADDR_IN v4;
    std::memcpy(&v4, socketAddress, sizeof v4);
    std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
    address.port = network_order(v4.sin_port);
    return 0;
  }
  if (family == AF_INET6) {
    if (length < static_cast<int>(sizeof(SOCKADDR_IN6))) return WSAEFAULT;
    SOCKADDR_IN6 v6;
    std::memcpy(&v6, socketAddress, sizeof v6);
    address.family = host::Family::kV6;
    std::memcpy(address.bytes.data(), v6.sin6_addr.u.Byte, 16);
    address.port = network_order(v6.sin6_port);
    address.scope = v6.sin6_scope_id;
    return 0;
  }
  return WSAEAFNOSUPPORT;
}

// Copies the text with its terminator; the caller saw that it fits.
void put_text(std::u16string_view text, PWCHAR buffer) {
  std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
  buffer[text.size()] = u'\0';
}

}  // namespace

namespace control {

bool set_resolver_table(const ResolverTable& table) {
  // Every entry is converted before the lock is taken. One address that is no literal therefore
  // returns false and leaves the old table and its recorded questions as they were.
  std::vector<TableName> names;
  for (const ResolverName& entry : table.names) {
    TableName converted{entry.name, {}, entry.canonical_name};
    for (const std::string& text : entry.addresses) {
      const std::optional<host::Address> address = host::parse_literal(text);
      if (!address) return false;
      converted.addresses.push_back(*address);
    }
    names.push_back(std::move(converted));
  }
  std::vector<TableReverse> reverse;
  for (const ReverseName& entry : table.reverse_names) {
    const std::optional<host::Address> address = host::parse_literal(entry.address);
    if (!address) return false;
    reverse.push_back({*address, entry.name});
  }
  Resolver& state = resolver();
  std::lock_guard hold(state.mutex);
  state.tableSet = true;
  state.names = std::move(names);
  state.reverse = std::move(reverse);
  state.queries.clear();
  return true;
}

// Drops table and questions; from now on both lookups go to the host resolver.
void use_host_resolver() {
  Resolver& state = resolver();
  std::lock_guard hold(state.mutex);
  state.tableSet = false;
  state.names.clear();
  state.reverse.clear();
  state.queries.clear();
}

std::vector<ResolverQuery> resolver_queries() {
  Resolver& state = resolver();
  std::lock_guard hold(state.mutex);
  // A copy taken under the lock, which the caller can read while other threads keep querying.
  return state.queries;
}

unsigned open_address_lists() { return resolver().openLists.load(); }

}  // namespace control
}  // namespace um

extern "C" {

INT GetAddrInfoW(PCWSTR node, PCWSTR service, const ADDRINFOW* hints, PADDRINFOW* result) {
  // Without a result pointer nothing else is checked and no question is recorded.
  if (result == nullptr) return um::fail(WSAEINVAL);
  *result = nullptr;
  // Null hints act as all-zero hints: AF_UNSPEC, no flags, socket type and protocol 0.
  ADDRINFOW asked{};
  if (hints != nullptr) asked = *hints;
  if (asked.ai_family != AF_UNSPEC && asked.ai_family != AF_INET && asked.ai_family != AF_INET6) {
    return um::fail(WSAEAFNOSUPPORT);
  }
  // Only AI_PASSIVE, AI_CANONNAME and AI_NUMERICHOST are taken; e.g. 0x100 gives WSAEINVAL.
  if ((asked.ai_flags & ~(AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST)) != 0) return um::fail(WSAEINVAL);
  if (node == nullptr && service == nullptr) return um::fail(WSAHOST_NOT_FOUND);
  um::Found found;
  um::Resolver& state = um::resolver();
  // The lock is held through recording, port parsing and the table lookup, so set_resolver_table
  // cannot swap the table in the middle of an answer.
  std::unique_lock hold(state.mutex);
  int error = 0;
  if (state.tableSet) {
    // Recorded before the service is checked, so failing questions are kept too; a null node or
    // service is recorded as an empty string.
    state.queries.push_back({node != nullptr ? node : u"", service != nullptr ? service : u"", asked.ai_family});
    uint16_t port = 0;
    // The table path takes only port numbers, no service names; without a service every port is 0.
    if (service != nullptr) {
      const std::optional<uint16_t> number = um::port_number(service);
      if (!number) return um::fail(WSATYPE_NOT_FOUND);
      port = *number;
    }
    error = um::from_table(state, node, asked, found);
    for (um::host::Address& address : found.addresses) address.port = port;
  } else {
    // The host resolver is asked without the lock, so a slow lookup does not block other threads;
    // its questions are not recorded.
    hold.unlock();
    error = um::from_host(node, service, asked, found);
  }
  if (error != 0) return um::fail(error);
  ADDRINFOW* first = nullptr;
  ADDRINFOW** link = &first;
  // link always points at the pointer the next entry goes into, which keeps the answer's order.
  for (const um::host::Address& address : found.addresses) {
    // Only the first entry carries the canonical name, and only when AI_CANONNAME was asked.
    const bool named = first == nullptr && (asked.ai_flags & AI_CANONNAME) != 0;
    *link = um::new_entry(asked, address, named ? &found.canonical_name : nullptr);
    if (*link == nullptr) {
      // A failed allocation frees what was built and leaves *result null and the count unchanged.
      um::free_entries(first);
      return um::fail(WSA_NOT_ENOUGH_MEMORY);
    }
    link = &(*link)->ai_next;
  }
  // Counted only for a list handed back; FreeAddrInfoW takes the count down again.
  ++state.openLists;
  *result = first;
  return 0;
}

VOID FreeAddrInfoW(PADDRINFOW list) {
  // A null list is not counted down, matching GetAddrInfoW, which counts no failed call.
  if (list == nullptr) return;
  um::free_entries(list);
  --um::resolver().openLists;
}

INT GetNameInfoW(const SOCKADDR* address, int address_length, PWCHAR node, DWORD node_size, PWCHAR service,
                 DWORD service_size, INT flags) {
  um::host::Address read;
  // The socket address is read before the flags are checked, so an unreadable address reports its
  // own error first.
  if (const int error = um::read_address(address, address_length, read); error != 0) return um::fail(error);
  // Only these four flags are taken; e.g. NI_NOFQDN gives WSAEINVAL.
  if ((flags & ~(NI_NUMERICHOST | NI_NAMEREQD | NI_NUMERICSERV | NI_DGRAM)) != 0) return um::fail(WSAEINVAL);
  // A buffer of size 0 counts as not asked for.
  const bool wantNode = node != nullptr && node_size != 0;
  const bool wantService = service != nullptr && service_size != 0;
  if (!wantNode && !wantService) return um::fail(WSAHOST_NOT_FOUND);
  std::optional<std::u16string> name;
  // The decimal port of the socket address; only the host path can replace it with a service name.
  std::u16string port = platform::to_utf16(std::to_string(read.port));
  um::Resolver& state = um::resolver();
  std::unique_lock hold(state.mutex);
  if (state.tableSet) {
    // With NI_NUMERICHOST no name is looked up. NI_NUMERICSERV and NI_DGRAM change nothing on this
    // path, where the service is always the number.
    if ((flags & NI_NUMERICHOST) == 0) {
      for (const um::TableReverse& entry : state.reverse) {
        if (um::same_address(entry.address, read)) {
          name = entry.name;
          break;
        }
      }
    }
    hold.unlock();
  } else {
    hold.unlock();
    const um::host::NameAnswer answer =
        um::host::name_of(read, (flags & NI_NUMERICHOST) != 0, (flags & NI_NAMEREQD) != 0,
                          (flags & NI_NUMERICSERV) != 0, (flags & NI_DGRAM) != 0);
    if (answer.found) {
      // A node that is just the address's own text is not taken as a name, so NI_NAMEREQD still
      // fails below. When the host finds nothing, the decimal port stays.
      if (answer.node != um::host::address_text(read)) name = platform::to_utf16(answer.node);
      port = platform::to_utf16(answer.service);
    }
  }
  // Without a name, NI_NAMEREQD fails; otherwise the numeric text is used. When no node is wanted,
  // name may stay empty, which the wantNode tests below guard.
  if (wantNode && !name) {
    if ((flags & NI_NAMEREQD) != 0) return um::fail(WSAHOST_NOT_FOUND);
    name = platform::to_utf16(um::host::address_text(read));
  }
  // Sizes count characters with the terminator. Both are checked before either buffer is written,
  // so a failure leaves both untouched: "alpha-rev.example.org" needs 22, the port "88" needs 3.
  if ((wantNode && name->size() + 1 > node_size) || (wantService && port.size() + 1 > service_size)) {
    return um::fail(WSAEFAULT);
  }
  if (wantNode) um::put_text(*name, node);
  if (wantService) um::put_text(port, service);
  return 0;
}

}  // extern "C"
