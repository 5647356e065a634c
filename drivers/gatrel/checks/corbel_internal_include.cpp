// Must not compile: Corbel's internal interfaces are not on Gatrel's include path (the test
// gatrel_include_boundary builds this file and expects the header to be missing).
#include "policy/config/config_store.h"
