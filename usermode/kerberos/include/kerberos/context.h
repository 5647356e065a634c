// Every Kerberos context of ours is made by MakeKerberosContext and freed by FreeKerberosContext:
// Winsock is started once for the context and cleaned up once when it goes, its profile is opened
// from our configuration list (kerberos/config_discovery.h), and the library's traces reach the
// module's log (kerberos/trace.h). Contexts the library makes for itself keep its own discovery.
#pragma once

#include <krb5.h>

#include <memory>
#include <type_traits>

namespace kerberos {

// `flags`: KRB5_INIT_CONTEXT_SECURE skips the sources a secure context must not read,
// KRB5_INIT_CONTEXT_KDC puts the KDC profile in front. `*context` is null on failure: the
// Winsock error of its start, InitProfilePaths's or the library's code.
krb5_error_code MakeKerberosContext(krb5_flags flags, krb5_context* context);

// Frees a context MakeKerberosContext made and ends its Winsock start; null does nothing.
void FreeKerberosContext(krb5_context context);

struct KerberosContextDeleter {
  void operator()(krb5_context context) const { FreeKerberosContext(context); }
};
using KerberosContext = std::unique_ptr<std::remove_pointer_t<krb5_context>, KerberosContextDeleter>;

}  // namespace kerberos
