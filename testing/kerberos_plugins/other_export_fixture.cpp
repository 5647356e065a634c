// A fixture plug-in without "service_locator": it exports another name and logs when it is loaded.
#include "testing/kerberos_plugins/plugin_log.h"

namespace {

__attribute__((constructor)) void Loaded() { np_plugin_log_record("other_export loaded"); }

}  // namespace

extern "C" {
extern int other_locator;
int other_locator = 1;
}
