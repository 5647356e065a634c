// What the fixture plug-ins of the Kerberos tests did, in order: "<fixture> loaded" from a
// fixture's constructor, "<fixture> init", "<fixture> lookup" and "<fixture> fini" from its
// locator table. One log for the process (a shared library the tests and the fixtures link).
#pragma once

#include <string>
#include <vector>

extern "C" void np_plugin_log_record(const char* event);

namespace kerberos_testing {

std::vector<std::string> PluginEvents();
void ClearPluginEvents();

}  // namespace kerberos_testing
