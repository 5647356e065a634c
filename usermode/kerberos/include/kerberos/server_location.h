// Where the servers of a realm are: the two steps the product changes in the library's server
// location. The plug-in step asks the product's locator plug-ins (kerberos/plugins.h) through the
// library's public locator interface (krb5/locate_plugin.h); the profile step reads the realm's
// [realms] entries with the product's default ports (kerberos/service_ports.h). Both hand each
// address to the caller's callback in the host's socket layout (kerberos/host_socket.h), the port
// in network byte order.
#pragma once

#include <krb5.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kerberos/plugins.h"

struct sockaddr;

namespace kerberos {

// The locator interface's callback: nonzero stops the look-up (which still succeeds).
using AddressCallback = int (*)(void* data, int socktype, sockaddr* address);

// Server kinds as the library numbers them (enum locate_service_type).
inline constexpr int kKdcServer = 1;
inline constexpr int kPrimaryKdcServer = 2;
inline constexpr int kAdminServer = 3;
inline constexpr int kKrb524Server = 4;
inline constexpr int kPasswordServer = 5;

// The krb524 port when the services database has no "krb524" entry for "udp".
inline constexpr uint16_t kKrb524DefaultPort = 4444;
// The services database, read as Windows reads it (through the file sandbox when there is one).
inline constexpr const char* kServicesDatabase = "C:\\Windows\\System32\\drivers\\etc\\services";

// One [realms] entry: "host", "host:port", "[address]" or "[address]:port".
struct ServerEntry {
  std::string host;
  uint16_t port;
};
// The host and the port of an entry (kerberos/host_names.h's split), `defaultPort` when it gives
// none; none for an empty host or a port that is not a decimal number from 1 to 65535.
std::optional<ServerEntry> ParseServerEntry(std::string_view text, uint16_t defaultPort);

// The port of a services-database entry ("name port/protocol aliases... # comment"), by name or
// alias; none without one.
std::optional<uint16_t> ServicesDatabasePort(std::string_view name, std::string_view protocol);

// The profile step: each [realms] entry of the kind's name ("kdc", "master_kdc", "admin_server",
// "krb524_server", "kpasswd_server") in the realm, with the kind's default port, resolved for the
// family (the host's AF_UNSPEC, AF_INET or AF_INET6) and handed to `callback` with `socktype`, in
// the profile's order. 0; 16 (EBUSY) for an unknown kind; KRB5_PLUGIN_NO_HANDLE when the realm has
// no such entry; KRB5_REALM_CANT_RESOLVE when no entry gave an address; the profile's error.
krb5_error_code LocateServerViaProfile(krb5_context context, std::string_view realm, int kind, int socktype,
                                       int family, AddressCallback callback, void* data);

// The plug-in step: the "service_locator" table of each plug-in in `plugins` (opened from the
// plug-in directory at the first call with an empty, unopened list; the directory is computed once
// per process) is asked in order: init, lookup, fini. The first lookup answering other than
// KRB5_PLUGIN_NO_HANDLE decides (0 success, else its error); a failing init skips the plug-in.
// KRB5_PLUGIN_NO_HANDLE when none answers, there are none or they cannot be opened, or for a kind
// the locator interface does not know (none is asked); 12 when memory runs out.
struct LocatorPlugins {
  bool opened = false;
  PluginList plugins;
};
krb5_error_code LocateServerViaPlugins(krb5_context context, LocatorPlugins& plugins, std::string_view realm, int kind,
                                       int socktype, int family, AddressCallback callback, void* data);

}  // namespace kerberos
