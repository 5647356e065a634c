// A fixture plug-in that only imports "service_locator" (an undefined dynamic symbol that another
// object would have to define) and logs when it is loaded.
#include "testing/kerberos_plugins/plugin_log.h"

extern "C" {
extern int service_locator;
const int* imported_locator();
const int* imported_locator() { return &service_locator; }
}

namespace {

__attribute__((constructor)) void Loaded() { np_plugin_log_record("import_only loaded"); }

}  // namespace
