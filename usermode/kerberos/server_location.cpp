/*
 * Finds the addresses of a realm's Kerberos servers of one kind, either from the realm's entries
 * in the profile or by asking locator plug-ins. On the profile path, the kind maps to a relation
 * name and a default port. Each value is parsed as a host with an optional port and resolved, and
 * every address goes to the caller's callback until the callback asks to stop. On the plug-in
 * path, the directory is computed once per process under a mutex, opened once per LocatorPlugins
 * object, and each plug-in's function table is asked in turn until one answers. Default ports come
 * from GetServicePort, or for krb524 from the services database.
 */
#include "kerberos/server_location.h"

#include <krb5/locate_plugin.h>
#include <profile.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <vector>

#include "allocation.h"
#include "kerberos/config_discovery.h"
#include "kerberos/host_names.h"
#include "kerberos/host_socket.h"
#include "kerberos/service_ports.h"

namespace kerberos {
namespace {

// Returned for a kind that KindOf does not know; the tests expect 16 for it.
constexpr krb5_error_code kUnknownKind = EBUSY;

// The profile name of a server kind and its default port; none for an unknown kind.
struct KindRow {
  const char* profileName;
  uint16_t port;
};

// Ports are read afresh on every call, so a changed port setting applies at the next look-up.
// krb524 uses kKrb524DefaultPort when the services database has no udp entry for it.
std::optional<KindRow> KindOf(int kind) {
  switch (kind) {
    case kKdcServer:
      return KindRow{"kdc", static_cast<uint16_t>(GetServicePort(kKdcPortKey))};
    case kPrimaryKdcServer:
      return KindRow{"master_kdc", static_cast<uint16_t>(GetServicePort(kKdcPortKey))};
    case kAdminServer:
      return KindRow{"admin_server", static_cast<uint16_t>(GetServicePort(kAdminPortKey))};
    case kKrb524Server:
      return KindRow{"krb524_server", ServicesDatabasePort("krb524", "udp").value_or(kKrb524DefaultPort)};
    case kPasswordServer:
      return KindRow{"kpasswd_server", static_cast<uint16_t>(GetServicePort(kPasswordPortKey))};
    default:
      return std::nullopt;
  }
}

// Accepts only a whole decimal number from 1 to 65535. "88" gives 88, "88x" fails because parsing
// stops before the end, "+88" fails because from_chars takes no sign, and "0" and "65536" fall out
// of range. An empty text fails as well.
std::optional<uint16_t> PortNumber(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The realm's values of the name, in the profile's order.
krb5_error_code ProfileValues(krb5_context context, const std::string& realm, const char* name,
                              std::vector<std::string>& values) {
  profile_t profile = nullptr;
  if (const krb5_error_code error = krb5_get_profile(context, &profile); error != 0) return error;
  // profile_get_values expects a null-terminated path of section, subsection and relation.
  const char* path[] = {"realms", realm.c_str(), name, nullptr};
  char** found = nullptr;
  const long status = profile_get_values(profile, path, &found);
  // The profile is released straight after the query, while found stays owned here and is freed on
  // both the success path and the allocation-failure path.
  profile_release(profile);
  // A missing realm section or relation is success with no values, and the caller turns that into
  // KRB5_PLUGIN_NO_HANDLE.
  if (status == PROF_NO_SECTION || status == PROF_NO_RELATION) return 0;
  if (status != 0) return static_cast<krb5_error_code>(status);
  try {
    for (char** value = found; *value != nullptr; ++value) values.emplace_back(*value);
  } catch (const std::bad_alloc&) {
    profile_free_list(found);
    return kOutOfMemory;
  }
  profile_free_list(found);
  return 0;
}

// Resolves one entry and hands its addresses over; true when the callback asked to stop.
bool HandEntry(const ServerEntry& entry, int socktype, int winsockFamily, AddressCallback callback, void* data,
               bool& anyAddress) {
  ADDRINFOA hints{};
  hints.ai_family = winsockFamily;
  hints.ai_socktype = socktype;
  ADDRINFOA* found = nullptr;
  // A failed resolution is not fatal: this entry gives nothing and the caller moves on to the next
  // one.
  if (GetAddrInfoUtf8(entry.host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool stop = false;
  for (const ADDRINFOA* address = found; address != nullptr && !stop; address = address->ai_next) {
    std::optional<HostSocketAddress> host = ToHostSocketAddress(address->ai_addr, address->ai_addrlen);
    if (!host) continue;
    // The resolver was given no service, so each address takes the entry's port here.
    host->SetPort(entry.port);
    // Set before the callback runs, so an address counts even when it is the one that stops the
    // walk.
    anyAddress = true;
    // Any non-zero return from the callback ends the walk.
    stop = callback(data, socktype, host->get()) != 0;
  }
  FreeAddrInfoUtf8(found);
  return stop;
}

// The plug-in directory, computed once for the process.
struct PluginDirectoryOnce {
  std::mutex mutex;
  bool computed = false;
  std::optional<std::u16string> directory;
};

PluginDirectoryOnce& plugin_directory_once() {
  static PluginDirectoryOnce instance;
  return instance;
}

std::optional<std::u16string> PluginDirectoryOf(krb5_context context) {
  PluginDirectoryOnce& once = plugin_directory_once();
  std::lock_guard hold(once.mutex);
  if (!once.computed) {
    once.directory = GetPluginDirectory(context);
    once.computed = true;
  }
  return once.directory;
}

}  // namespace

namespace control {

// Lets the next PluginDirectoryOf call compute the directory again from its context.
void forget_plugin_directory() {
  PluginDirectoryOnce& once = plugin_directory_once();
  std::lock_guard hold(once.mutex);
  once.computed = false;
  once.directory.reset();
}

}  // namespace control

// An empty host refuses the entry, as with ":88" or "". When SplitHostPort gives no port,
// defaultPort is used; the tests show "host:" parsing that way. A port that is present but invalid
// refuses the whole entry rather than falling back.
std::optional<ServerEntry> ParseServerEntry(std::string_view text, uint16_t defaultPort) {
  const HostAndPort parts = SplitHostPort(text);
  if (parts.host.empty()) return std::nullopt;
  uint16_t port = defaultPort;
  if (parts.port) {
    const std::optional<uint16_t> given = PortNumber(*parts.port);
    if (!given) return std::nullopt;
    port = *given;
  }
  return ServerEntry{std::string(parts.host), port};
}

// Each line is cut at "#", then read as a service name, a "port/protocol" word and any aliases.
// The first line whose protocol matches, whose service or alias matches, and whose port is valid
// wins. For example, "krb5_524 4446/udp krb524" answers 4446 for krb524 over udp. A missing file
// yields no lines and so gives nullopt.
std::optional<uint16_t> ServicesDatabasePort(std::string_view name, std::string_view protocol) {
  std::ifstream database(HostPath(kServicesDatabase));
  for (std::string line; std::getline(database, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string service;
    std::string portAndProtocol;
    if (!(words >> service >> portAndProtocol)) continue;
    const size_t slash = portAndProtocol.find('/');
    if (slash == std::string::npos || std::string_view(portAndProtocol).substr(slash + 1) != protocol) continue;
    bool named = service == name;
    for (std::string alias; !named && words >> alias;) named = alias == name;
    if (!named) continue;
    if (const std::optional<uint16_t> port = PortNumber(std::string_view(portAndProtocol).substr(0, slash))) return port;
  }
  return std::nullopt;
}

krb5_error_code LocateServerViaProfile(krb5_context context, std::string_view realm, int kind, int socktype,
                                       int family, AddressCallback callback, void* data) {
  const std::optional<KindRow> row = KindOf(kind);
  if (!row) return kUnknownKind;
  std::vector<std::string> values;
  try {
    if (const krb5_error_code error = ProfileValues(context, std::string(realm), row->profileName, values); error != 0) {
      return error;
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  // A realm with no values for the kind is reported as not handled rather than as an error.
  if (values.empty()) return KRB5_PLUGIN_NO_HANDLE;
  const std::optional<int> winsockFamily = WinsockFamily(family);
  // A family that WinsockFamily cannot map is treated as an unresolvable realm.
  if (!winsockFamily) return KRB5_REALM_CANT_RESOLVE;
  bool anyAddress = false;
  for (const std::string& value : values) {
    const std::optional<ServerEntry> entry = ParseServerEntry(value, row->port);
    // Malformed values such as "bad:port" are skipped without failing the look-up.
    if (!entry) continue;
    if (HandEntry(*entry, socktype, *winsockFamily, callback, data, anyAddress)) return 0;
  }
  // Success needs at least one address handed over; entries that all failed to parse or resolve
  // give KRB5_REALM_CANT_RESOLVE.
  return anyAddress ? 0 : KRB5_REALM_CANT_RESOLVE;
}

krb5_error_code LocateServerViaPlugins(krb5_context context, LocatorPlugins& plugins, std::string_view realm, int kind,
                                       int socktype, int family, AddressCallback callback, void* data) {
  // The locator interface knows these kinds alone.
  if (kind < kKdcServer || kind > kPasswordServer) return KRB5_PLUGIN_NO_HANDLE;
  // opened is set only after a successful open, so a failed open is tried again on the next call.
  // The directory, however, stays cached for the whole process.
  if (!plugins.opened) {
    const std::optional<std::u16string> directory = PluginDirectoryOf(context);
    if (!directory) return KRB5_PLUGIN_NO_HANDLE;
    std::string errorInfo;
    try {
      if (OpenPluginDirectories({*directory}, plugins.plugins, errorInfo) != 0) return KRB5_PLUGIN_NO_HANDLE;
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
    plugins.opened = true;
  }
  std::string realmText;
  try {
    // The copy gives the plug-in's C interface a null-terminated realm.
    realmText.assign(realm);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  for (const LoadedPlugin& plugin : plugins.plugins) {
    const auto* table = static_cast<const krb5plugin_service_locate_ftable*>(plugin.Find(kServiceLocatorExport));
    // Plug-ins without the table, or without init or lookup, are passed by.
    if (table == nullptr || table->init == nullptr || table->lookup == nullptr) continue;
    void* state = nullptr;
    // Each plug-in gets fresh state for this look-up, which fini frees when fini is present.
    if (table->init(context, &state) != 0) continue;
    const krb5_error_code answer = table->lookup(state, static_cast<locate_service_type>(kind), realmText.c_str(),
                                                 socktype, family, callback, data);
    if (table->fini != nullptr) table->fini(state);
    // The first answer other than KRB5_PLUGIN_NO_HANDLE ends the search, whether it is a success
    // or an error.
    if (answer != KRB5_PLUGIN_NO_HANDLE) return answer;
  }
  return KRB5_PLUGIN_NO_HANDLE;
}

}  // namespace kerberos
