#include "kerberos/context.h"

#include <mutex>
#include <new>
#include <set>

#include "base/text.h"
#include "kerberos/config_discovery.h"
#include "kerberos/trace.h"
#include "um/winsock.h"

namespace kerberos {
namespace {

// The contexts that started Winsock, each ending its start when freed.
struct StartedContexts {
  std::mutex mutex;
  std::set<krb5_context> contexts;
};

StartedContexts& started_contexts() {
  static StartedContexts started;
  return started;
}

// The library calls it with each message (ending in a line feed), and with no message when the
// callback is replaced or the context freed.
void KRB5_CALLCONV TraceToLog(krb5_context, const krb5_trace_info* info, void*) {
  if (info == nullptr || info->message == nullptr) return;
  WriteKerberosTraceLine(u"", platform::to_utf16(info->message));
}

}  // namespace

krb5_error_code MakeKerberosContext(krb5_flags flags, krb5_context* context) {
  if (context == nullptr) return EINVAL;
  *context = nullptr;
  WSADATA winsock{};
  if (const int error = WSAStartup(MAKEWORD(1, 1), &winsock); error != 0) return error;
  profile_t profile = nullptr;
  krb5_error_code error =
      InitProfilePaths((flags & KRB5_INIT_CONTEXT_SECURE) != 0, (flags & KRB5_INIT_CONTEXT_KDC) != 0, &profile);
  krb5_context made = nullptr;
  if (error == 0) {
    error = krb5_init_context_profile(profile, flags, &made);
    profile_release(profile);
  }
  if (error == 0) {
    error = krb5_set_trace_callback(made, TraceToLog, nullptr);
    // A library built without tracing still makes contexts; they just write no traces.
    if (error == KRB5_TRACE_NOSUPP) error = 0;
  }
  if (error == 0) {
    try {
      StartedContexts& started = started_contexts();
      std::lock_guard hold(started.mutex);
      started.contexts.insert(made);
    } catch (const std::bad_alloc&) {
      error = kOutOfMemory;
    }
  }
  if (error != 0) {
    if (made != nullptr) krb5_free_context(made);
    WSACleanup();
    return error;
  }
  *context = made;
  return 0;
}

void FreeKerberosContext(krb5_context context) {
  if (context == nullptr) return;
  bool startedWinsock = false;
  {
    StartedContexts& started = started_contexts();
    std::lock_guard hold(started.mutex);
    startedWinsock = started.contexts.erase(context) == 1;
  }
  krb5_free_context(context);
  if (startedWinsock) WSACleanup();
}

}  // namespace kerberos
