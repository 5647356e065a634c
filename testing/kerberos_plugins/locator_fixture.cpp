// A fixture locator plug-in, built once per behaviour (FIXTURE_NAME and FIXTURE_ANSWER):
// "answers" hands 192.0.2.1 with the port 1000 + the server kind to the callback and succeeds;
// "not_handled" answers KRB5_PLUGIN_NO_HANDLE; "unreachable" answers KRB5_KDC_UNREACH;
// "init_fails" fails its init. Each step is logged (testing/kerberos_plugins/plugin_log.h).
#include <arpa/inet.h>
#include <krb5/locate_plugin.h>
#include <netinet/in.h>

#include "testing/kerberos_plugins/plugin_log.h"

namespace {

// FIXTURE_ANSWER 0 answers.
constexpr int kNotHandled = 1;
constexpr int kUnreachable = 2;
constexpr int kInitFails = 3;

__attribute__((constructor)) void Loaded() { np_plugin_log_record(FIXTURE_NAME " loaded"); }

krb5_error_code Init(krb5_context, void** state) {
  np_plugin_log_record(FIXTURE_NAME " init");
  *state = nullptr;
  return FIXTURE_ANSWER == kInitFails ? KRB5_PLUGIN_OP_NOTSUPP : 0;
}

void Fini(void*) { np_plugin_log_record(FIXTURE_NAME " fini"); }

krb5_error_code Lookup(void*, enum locate_service_type kind, const char*, int socktype, int,
                       int (*callback)(void*, int, struct sockaddr*), void* data) {
  np_plugin_log_record(FIXTURE_NAME " lookup");
  if (FIXTURE_ANSWER == kNotHandled) return KRB5_PLUGIN_NO_HANDLE;
  if (FIXTURE_ANSWER == kUnreachable) return KRB5_KDC_UNREACH;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(1000 + kind));
  inet_pton(AF_INET, "192.0.2.1", &address.sin_addr);
  callback(data, socktype, reinterpret_cast<sockaddr*>(&address));
  return 0;
}

}  // namespace

extern "C" {
extern krb5plugin_service_locate_ftable service_locator;
krb5plugin_service_locate_ftable service_locator = {0, Init, Fini, Lookup};
}
