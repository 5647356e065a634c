// The product's server locator for the Kerberos library: a shared object exporting
// "service_locator" through the library's public locator interface (krb5/locate_plugin.h). Each
// look-up asks the product's locator plug-ins first (kerberos/server_location.h; this file is
// never one of them), then reads the realm's [realms] entries with the product's default ports.
// The library loads it from its own plug-in directory (docs/kerberos.md).
#include <krb5/locate_plugin.h>

#include <new>

#include "kerberos/config_discovery.h"
#include "kerberos/server_location.h"

namespace {

// One per context: the context and the plug-ins opened at its first look-up.
struct LocatorState {
  krb5_context context;
  kerberos::LocatorPlugins plugins;
};

krb5_error_code Init(krb5_context context, void** state) {
  *state = new (std::nothrow) LocatorState{context, {}};
  return *state != nullptr ? 0 : kerberos::kOutOfMemory;
}

void Fini(void* state) { delete static_cast<LocatorState*>(state); }

krb5_error_code Lookup(void* state, enum locate_service_type kind, const char* realm, int socktype, int family,
                       int (*callback)(void*, int, struct sockaddr*), void* data) {
  auto* locator = static_cast<LocatorState*>(state);
  const krb5_error_code answer = kerberos::LocateServerViaPlugins(locator->context, locator->plugins, realm, kind,
                                                                  socktype, family, callback, data);
  if (answer != KRB5_PLUGIN_NO_HANDLE) return answer;
  return kerberos::LocateServerViaProfile(locator->context, realm, kind, socktype, family, callback, data);
}

}  // namespace

extern "C" {
extern krb5plugin_service_locate_ftable service_locator;
krb5plugin_service_locate_ftable service_locator = {0, Init, Fini, Lookup};
}
