// The relay's listeners. See relay_listeners.h.

#include "relay/relay_listeners.h"

#include "inputs/inputs.h"
#include "relay.h"

namespace nphost {

// Opens one nonblocking TCP listener for each relay line, in the lines' order, bound to that
// line's listen address. A failed socket, bind or listen throws an InputError that names the
// description, the line number and the system's error text.
std::vector<Descriptor> listen_on_relay_lines(const std::filesystem::path& description,
                                              const std::vector<RelayLine>& lines) {
  std::vector<Descriptor> listeners;
  for (const RelayLine& line : lines) {
    const bool v4 = line.listen.address.family == hostsim::kFamilyV4;
    Descriptor listener(socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const auto refused = [&](const std::string& what) {
      return InputError(description, "line " + std::to_string(line.line) + ": " + relaying::errno_text(what.c_str()));
    };
    if (!listener) throw refused("no socket to listen on");
    const int yes = 1;
    // Lets the port be bound again while earlier connections on it linger.
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // An IPv6 listener takes IPv6 only, so it leaves the IPv4 port alone.
    if (!v4) setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_storage address;
    const socklen_t length = relaying::socket_address(line.listen, &address);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
      throw refused("cannot listen on " + line.listen.text());
    }
    listeners.push_back(std::move(listener));
  }
  return listeners;
}

}  // namespace nphost
