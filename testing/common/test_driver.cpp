// The identity of the driver that the common library's tests run as: its name and an order list
// that names only what the tests register themselves.

#include "common/auto_init.h"
#include "common/log.h"

const char* const gDriverName = "Test";
const GviOrder gGviOrder = {};
